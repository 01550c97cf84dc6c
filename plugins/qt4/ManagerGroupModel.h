#pragma once

#include "core/Lockable.h"
#include "core/ref_ptr.h"
#include "plugins/qt4/ResourcePair.h"
#include "plugins/resources/Manager.h"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include <QAbstractItemModel>

#include <string>
#include <vector>

namespace kivo {
namespace plugins {
namespace qt4 {

// One row of the resource tree: the root, a manager, or one key of a
// manager (loaded or changed, or reported removed from its cache). A parent
// owns its children.
class ManagerGroupModelItem : public core::ref_ptr<ManagerGroupModelItem> {
public:
    enum Kind { ROOT = 0, MANAGER = 1, RESOURCE = 2, REMOVED_RESOURCE = 3 };

    ManagerGroupModelItem(ManagerGroupModelItem* parent, int kind);

    // Empty when there is no such row.
    ptr child(unsigned row) const;
    // The position in the parent's children.
    int row() const;

    ManagerGroupModelItem* parent;
    int kind;
    resources::ManagerBase<>::ptr manager;
    resources::ManagerBase<>::identifier_type identifier;
    std::vector<ptr> children;
};

// The managers of a group as a tree: a row per manager ("name/id": its id,
// "type/value": its type, "usage": the owners of its shared pointer) with a
// row per key it reported ("usage": the owners of a script, "-1" once the
// manager dropped it). Rows are only ever added; a key dropped and loaded
// again goes back to a normal row. For a manager over a DefaultFileSystem,
// the tool tip of its row is its folder and that of a key's row its file,
// which tells apart managers of the same id.
//
// The group and the managers report from whatever thread adds, loads or
// cleans up; each report becomes one of the defer_ signals, connected to
// this model queued, so the tree changes only in the GUI thread, where the
// views learn of every row inserted and every row changed.
class ManagerGroupModel : public QAbstractItemModel, public core::Lockable {
    Q_OBJECT
public:
    typedef resources::ManagerGroup<std::string> Group;
    typedef ManagerGroupModelItem Item;

    ManagerGroupModel(QObject* parent, boost::shared_ptr<Group> group);
    ~ManagerGroupModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // Display: the columns above; edit, on a resource row: its ResourcePair.
    // The usage of a script row asks its manager for it, which loads it
    // again when nobody holds it any more.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Every manager drops what nobody holds; then, when current is a loaded
    // resource's row, its manager reloads it. Failures are the managers'.
    void reload(const QModelIndex& current);

Q_SIGNALS:
    void defer_add(::kivo::plugins::resources::ManagerBase<>::ptr manager);
    void defer_add_item(::kivo::plugins::resources::ManagerBase<>::ptr manager,
                        ::kivo::plugins::resources::ManagerBase<>::identifier_type identifier);
    void defer_remove(::kivo::plugins::resources::ManagerBase<>::ptr manager);
    void defer_remove_item(::kivo::plugins::resources::ManagerBase<>::ptr manager,
                           ::kivo::plugins::resources::ManagerBase<>::identifier_type identifier);

protected Q_SLOTS:
    void add(::kivo::plugins::resources::ManagerBase<>::ptr manager);
    void add_item(::kivo::plugins::resources::ManagerBase<>::ptr manager,
                  ::kivo::plugins::resources::ManagerBase<>::identifier_type identifier);
    // Nothing removes managers from a group; a report is logged and the
    // manager's rows stay.
    void remove(::kivo::plugins::resources::ManagerBase<>::ptr manager);
    void remove_item(::kivo::plugins::resources::ManagerBase<>::ptr manager,
                     ::kivo::plugins::resources::ManagerBase<>::identifier_type identifier);

private:
    class Relay;

    Item* itemOf(const QModelIndex& index) const;
    Item* managerItem(const resources::ManagerBase<>::ptr& manager) const;
    QModelIndex indexOf(Item* item, int column) const;
    void changed(Item* item);
    // Gives the owner's row of the identifier the kind, telling the views
    // only when it changes; false when the owner has no such row.
    bool mark(Item* owner, const resources::ManagerBase<>::identifier_type& identifier, Item::Kind kind);

    boost::shared_ptr<Group> _group;
    Item::ptr _root;
    boost::shared_ptr<Relay> _relay;
    std::vector<boost::signals2::scoped_connection> _connections;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
