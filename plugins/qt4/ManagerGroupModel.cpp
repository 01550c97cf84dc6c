/*
 * Builds the resource tree from a manager group. The constructor holds the group's lock while it
 * adds a row for each manager already there and subscribes to the group's added and removed
 * signals; add in turn subscribes to each manager's change and removal signals before it reads
 * that manager's keys. Every report passes through the Relay, which emits a defer_ signal that is
 * connected queued, so add, add_item and remove_item run in the model's thread under the model's
 * own lock. Rows are only appended: a removal just re-marks a row's kind. The destructor detaches
 * the relay before it drops the connections.
 */
#include "plugins/qt4/ManagerGroupModel.h"

#include "plugins/python/Script.h"

#include <log4cpp/Category.hh>

#include <boost/any.hpp>
#include <boost/weak_ptr.hpp>

#include <filesystem>
#include <mutex>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

// Same category name as the resource browser's logger, so both widgets log under one name.
log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.qt4.resources");

typedef resources::ManagerBase<>::ptr ManagerPtr;
typedef resources::ManagerBase<>::identifier_type Identifier;

// Bounds index and headerData and sets the last column of dataChanged; headers needs exactly one
// entry per column.
const int columns = 3;

const char* const headers[columns] = {"name/id", "type/value", "usage"};

// Plain decimal text, so 3 owners show as "3".
QString count(long owners) { return QStringLiteral("%1").arg(owners); }

// Every script manager has the same id: what tells two of them apart is
// where their files are. Empty for a manager that reads no folder.
QString fileOf(const ManagerPtr& manager, const Identifier& identifier) {
    // The cast is empty for any other filesystem type, and also when filesystem() is empty; either
    // way the result is an empty string and so no tool tip.
    const boost::shared_ptr<resources::DefaultFileSystem> files =
        boost::dynamic_pointer_cast<resources::DefaultFileSystem>(manager->filesystem());
    if (!files)
        return QString();
    // lexically_normal only rewrites the text and never touches the disk: "a/./b/../c" becomes
    // "a/c".
    return QString::fromStdString(std::filesystem::path(files->where(identifier)).lexically_normal().string());
}

} // namespace

ManagerGroupModelItem::ManagerGroupModelItem(ManagerGroupModelItem* parent, int kind) : parent(parent), kind(kind) {}

// Any row at or past the end gives an empty pointer, which index turns into an invalid index.
ManagerGroupModelItem::ptr ManagerGroupModelItem::child(unsigned row) const {
    return row < children.size() ? children[row] : ptr();
}

// A linear search of the siblings, run each time indexOf builds an index. The root, and an item
// its parent no longer lists, both give 0.
int ManagerGroupModelItem::row() const {
    if (!parent)
        return 0;
    for (std::size_t i = 0; i < parent->children.size(); ++i)
        if (parent->children[i].get() == this)
            return static_cast<int>(i);
    return 0;
}

// What the group's and the managers' slots reach the model through. They
// run in any thread, and a signal may still be calling one while the
// model is destroyed in the GUI thread; the destructor clears the model
// pointer under the mutex, so a report either finishes emitting before
// the model goes or finds it gone.
class ManagerGroupModel::Relay {
public:
    explicit Relay(ManagerGroupModel* model) : _model(model) {}

    // The model's own connections to defer_add are queued, so this emit only posts an event.
    // Holding the mutex across it is what lets detach wait until the emit is done.
    void added(const ManagerPtr& manager) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_model)
            Q_EMIT _model->defer_add(manager);
    }

    void removed(const ManagerPtr& manager) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_model)
            Q_EMIT _model->defer_remove(manager);
    }

    void itemAdded(const ManagerPtr& manager, const Identifier& identifier) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_model)
            Q_EMIT _model->defer_add_item(manager, identifier);
    }

    void itemRemoved(const ManagerPtr& manager, const Identifier& identifier) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_model)
            Q_EMIT _model->defer_remove_item(manager, identifier);
    }

    // Returns only after any report already holding the mutex has emitted. After that every report
    // does nothing, even while a slot still keeps the relay alive through its lock().
    void detach() {
        std::lock_guard<std::mutex> lock(_mutex);
        _model = nullptr;
    }

private:
    std::mutex _mutex;
    ManagerGroupModel* _model;
};

ManagerGroupModel::ManagerGroupModel(QObject* parent, boost::shared_ptr<Group> group)
    : QAbstractItemModel(parent), _group(group), _root(new Item(nullptr, Item::ROOT)), _relay(new Relay(this)) {
    // Queued even when the emitting thread is the model's own, so a slot always runs later in the
    // model's thread and never inside the emit.
    connect(this, &ManagerGroupModel::defer_add, this, &ManagerGroupModel::add, Qt::QueuedConnection);
    connect(this, &ManagerGroupModel::defer_add_item, this, &ManagerGroupModel::add_item, Qt::QueuedConnection);
    connect(this, &ManagerGroupModel::defer_remove, this, &ManagerGroupModel::remove, Qt::QueuedConnection);
    connect(this, &ManagerGroupModel::defer_remove_item, this, &ManagerGroupModel::remove_item,
            Qt::QueuedConnection);

    // A manager that another thread adds meanwhile is in the snapshot, or
    // reported, or (when the group announces it after the snapshot) both;
    // never neither.
    core::Lockable::ScopedLock lock(*_group);
    for (const ManagerPtr& manager : _group->managers())
        add(manager);
    // The slots keep the relay only weakly: once the model's shared pointer is gone, lock() fails
    // and the report is dropped.
    const boost::weak_ptr<Relay> relay = _relay;
    _connections.emplace_back(_group->managerAdded().connect([relay](ManagerPtr manager) {
        if (boost::shared_ptr<Relay> alive = relay.lock())
            alive->added(manager);
    }));
    _connections.emplace_back(_group->managerRemoved().connect([relay](ManagerPtr manager) {
        if (boost::shared_ptr<Relay> alive = relay.lock())
            alive->removed(manager);
    }));
}

// Detaching first makes a report that is already inside the relay finish before the model goes.
// Clearing the scoped connections then disconnects every slot from the group and from the
// managers.
ManagerGroupModel::~ManagerGroupModel() {
    _relay->detach();
    _connections.clear();
}

// Called directly by the constructor, under the group's lock, and queued through defer_add. An
// empty pointer adds nothing.
void ManagerGroupModel::add(ManagerPtr manager) {
    if (!manager)
        return;
    if (logger.isDebugEnabled())
        logger.debug("new reousrce manager: " + manager->id() + " / " + manager->type());
    core::Lockable::ScopedLock lock(*this);
    // The new manager goes last: with two manager rows it becomes row 2.
    const int row = static_cast<int>(_root->children.size());
    // The push happens between begin and end, so views see the row count change exactly there.
    beginInsertRows(QModelIndex(), row, row);
    Item::ptr item(new Item(_root.get(), Item::MANAGER));
    item->manager = manager;
    _root->children.push_back(item);
    endInsertRows();

    // Connected before the keys are read: a resource loaded meanwhile is
    // then reported (perhaps as well), never lost. The slots hold the
    // manager weakly; the signal lives in the manager.
    const boost::weak_ptr<Relay> relay = _relay;
    const boost::weak_ptr<resources::ManagerBase<>> weakManager = manager;
    _connections.emplace_back(
        manager->resourceChangedAny().connect([relay, weakManager](const Identifier& identifier, boost::any) {
            boost::shared_ptr<Relay> alive = relay.lock();
            ManagerPtr reporting = weakManager.lock();
            if (alive && reporting)
                alive->itemAdded(reporting, identifier);
        }));
    _connections.emplace_back(manager->resourceRemoved().connect([relay, weakManager](const Identifier& identifier) {
        boost::shared_ptr<Relay> alive = relay.lock();
        ManagerPtr reporting = weakManager.lock();
        if (alive && reporting)
            alive->itemRemoved(reporting, identifier);
    }));
    // A key that a signal also reported is matched by mark in add_item and keeps a single row.
    for (const Identifier& identifier : manager->ids())
        add_item(manager, identifier);
}

// Reports for a manager that has no row, or for an empty pointer, are dropped because managerItem
// returns null.
void ManagerGroupModel::add_item(ManagerPtr manager, Identifier identifier) {
    if (logger.isDebugEnabled())
        logger.debug("resource loaded: " + (manager ? manager->id() : std::string()) + " / " + identifier);
    core::Lockable::ScopedLock lock(*this);
    Item* owner = managerItem(manager);
    if (!owner)
        return;
    // A row that shows a loaded resource already is left alone: its usage
    // cell loads an expired resource again, and telling the view would
    // redraw it, load it and be told again, for ever.
    if (mark(owner, identifier, Item::RESOURCE))
        return;
    const int row = static_cast<int>(owner->children.size());
    // Keys hang off the manager's column 0 index, the only column rowCount gives children to.
    beginInsertRows(indexOf(owner, 0), row, row);
    Item::ptr item(new Item(owner, Item::RESOURCE));
    item->identifier = identifier;
    owner->children.push_back(item);
    endInsertRows();
}

// Only logs: the manager's row and its keys are left as they are.
void ManagerGroupModel::remove(ManagerPtr manager) {
    if (logger.isDebugEnabled())
        logger.debug("resource manager removed, its rows stay: " + (manager ? manager->id() : std::string()));
}

// A key that has no row is ignored here; mark returns false and no row is added for it.
void ManagerGroupModel::remove_item(ManagerPtr manager, Identifier identifier) {
    if (logger.isDebugEnabled())
        logger.debug("resource removed: " + (manager ? manager->id() : std::string()) + " / " + identifier);
    core::Lockable::ScopedLock lock(*this);
    Item* owner = managerItem(manager);
    if (owner)
        mark(owner, identifier, Item::REMOVED_RESOURCE);
}

// The first child with the identifier wins. A REMOVED_RESOURCE row reported as loaded again turns
// back into RESOURCE and is redrawn; a row that already has the kind sends no dataChanged.
bool ManagerGroupModel::mark(Item* owner, const Identifier& identifier, Item::Kind kind) {
    for (const Item::ptr& child : owner->children) {
        if (child->identifier == identifier) {
            if (child->kind != kind) {
                child->kind = kind;
                changed(child.get());
            }
            return true;
        }
    }
    return false;
}

// An invalid index stands for the root. Any valid one carries the Item pointer that index or
// indexOf gave createIndex.
ManagerGroupModel::Item* ManagerGroupModel::itemOf(const QModelIndex& index) const {
    return index.isValid() ? static_cast<Item*>(index.internalPointer()) : _root.get();
}

// Compares shared pointers, so only the very manager object matches, not another manager with the
// same id.
ManagerGroupModel::Item* ManagerGroupModel::managerItem(const ManagerPtr& manager) const {
    if (!manager)
        return nullptr;
    for (const Item::ptr& child : _root->children)
        if (child->manager == manager)
            return child.get();
    return nullptr;
}

// Qt treats an invalid index as the top-level parent, which is why the root maps to one.
QModelIndex ManagerGroupModel::indexOf(Item* item, int column) const {
    if (!item || item == _root.get())
        return QModelIndex();
    return createIndex(item->row(), column, item);
}

// Spans column 0 through columns - 1, so all three cells of the row are redrawn.
void ManagerGroupModel::changed(Item* item) {
    Q_EMIT dataChanged(indexOf(item, 0), indexOf(item, columns - 1));
}

QModelIndex ManagerGroupModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= columns)
        return QModelIndex();
    Item* owner = itemOf(parent);
    const Item::ptr child = owner->child(static_cast<unsigned>(row));
    return child ? createIndex(row, column, child.get()) : QModelIndex();
}

// A manager row's parent is the root, so it gets an invalid index; a key row gets its manager's
// column 0 index.
QModelIndex ManagerGroupModel::parent(const QModelIndex& index) const {
    if (!index.isValid())
        return QModelIndex();
    return indexOf(itemOf(index)->parent, 0);
}

int ManagerGroupModel::rowCount(const QModelIndex& parent) const {
    // Only the first column has children, as Qt's views expect.
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return static_cast<int>(itemOf(parent)->children.size());
}

int ManagerGroupModel::columnCount(const QModelIndex&) const { return columns; }

QVariant ManagerGroupModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return QVariant();
    const Item* item = itemOf(index);
    // Removed keys still count as resource rows: they keep their name, their tool tip and their
    // ResourcePair.
    const bool resource = item->kind == Item::RESOURCE || item->kind == Item::REMOVED_RESOURCE;
    // This is the ResourcePair that the browser's double click reads and emits.
    if (role == Qt::EditRole && resource)
        return QVariant::fromValue(ResourcePair{item->parent->manager, item->identifier});
    if (role == Qt::ToolTipRole && (resource || item->kind == Item::MANAGER)) {
        // A manager row passes an empty identifier to get the path for the whole manager rather
        // than for one key.
        const QString file = resource ? fileOf(item->parent->manager, item->identifier) : fileOf(item->manager, Identifier());
        return file.isEmpty() ? QVariant() : QVariant(file);
    }
    if (role != Qt::DisplayRole)
        return QVariant();
    if (item->kind == Item::MANAGER) {
        switch (index.column()) {
        case 0:
            return QString::fromStdString(item->manager->id());
        case 1:
            return QString::fromStdString(item->manager->type());
        case 2:
            // The count includes the row's own copy of the pointer.
            return count(item->manager.use_count());
        }
        return QVariant();
    }
    if (!resource)
        return QVariant();
    if (index.column() == 0)
        return QString::fromStdString(item->identifier);
    if (index.column() != 2)
        return QVariant();
    // Set by remove_item; no manager is asked for a key that it dropped.
    if (item->kind == Item::REMOVED_RESOURCE)
        return QStringLiteral("-1");
    try {
        // May load the key again, as the header notes. A value that is not a script falls through
        // to an empty cell.
        const boost::any value = item->parent->manager->getAny(item->identifier);
        if (const boost::shared_ptr<python::Script>* held = boost::any_cast<boost::shared_ptr<python::Script>>(&value)) {
            const boost::shared_ptr<python::Script> copy = *held;
            // The count includes the local copy and the pointer held inside value.
            return count(copy.use_count());
        }
    } catch (const std::exception& e) {
        // Drawn over and over: a file that is gone or does not compile shows
        // an empty cell and is reported by reload, not by every paint.
        if (logger.isDebugEnabled())
            logger.debug("no usage for " + item->identifier + ": " + e.what());
    }
    return QVariant();
}

QVariant ManagerGroupModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columns)
        return QVariant();
    return QString::fromLatin1(headers[section]);
}

// Every manager cleans up first; only after that is the current row reloaded, and only when it is
// RESOURCE, so a removed or manager row triggers no reload. Exceptions from the managers pass to
// the caller.
void ManagerGroupModel::reload(const QModelIndex& current) {
    for (const ManagerPtr& manager : _group->managers())
        manager->cleanup();
    if (!current.isValid())
        return;
    const Item* item = itemOf(current);
    if (item->kind == Item::RESOURCE)
        item->parent->manager->reload(item->identifier);
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
