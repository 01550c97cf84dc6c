#pragma once

#include "plugins/qt4/ResourcePair.h"

#include <QByteArray>
#include <QModelIndex>
#include <QWidget>

class QTreeView;

namespace kivo {
namespace plugins {
namespace qt4 {

class ManagerGroupModel;

// The resource browser: "refresh" and "reload" above the tree of a
// ManagerGroupModel. A double click on a resource row emits its pair.
class Resources : public QWidget {
    Q_OBJECT
public:
    // The model is not the widget's; it must outlive it.
    Resources(QWidget* parent, ManagerGroupModel* model);

    // The tree header's column sizes and order.
    QByteArray saveState() const;
    void restoreState(const QByteArray& state);

Q_SIGNALS:
    void resourceDoubleClicked(::kivo::plugins::qt4::ResourcePair resource);

protected Q_SLOTS:
    // Drops what nobody holds and reloads the selected resource. A manager
    // that fails (a file gone, a script that does not compile) is logged at
    // ERROR as "exception: " and its text.
    void reload();
    void doubleClicked(const QModelIndex& index);

private:
    QTreeView* _view;
    ManagerGroupModel* _model;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
