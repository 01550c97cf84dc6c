/*
 * A toolbar sits above a tree view of the shared ManagerGroupModel. "refresh" resets the view,
 * "reload" passes the current index to the model's reload, and a double click on a row whose edit
 * data is a ResourcePair re-emits that pair.
 */
#include "plugins/qt4/Resources.h"

#include "plugins/qt4/ManagerGroupModel.h"
#include "plugins/qt4/guard.h"

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.qt4.resources");

} // namespace

Resources::Resources(QWidget* parent, ManagerGroupModel* model) : QWidget(parent), _model(model) {
    QVBoxLayout* layout = new QVBoxLayout(this);
    _view = new QTreeView(this);
    _view->setModel(model);
    QToolBar* tools = new QToolBar(this);
    // A reset makes the view query the model again, and each usage cell asks its manager again.
    connect(tools->addAction(QStringLiteral("refresh")), &QAction::triggered, _view, &QAbstractItemView::reset);
    connect(tools->addAction(QStringLiteral("reload")), &QAction::triggered, this, &Resources::reload);
    layout->addWidget(tools);
    layout->addWidget(_view);
    connect(_view, &QAbstractItemView::doubleClicked, this, &Resources::doubleClicked);
}

QByteArray Resources::saveState() const { return _view->header()->saveState(); }

void Resources::restoreState(const QByteArray& state) { _view->header()->restoreState(state); }

void Resources::reload() {
    // The current index, not the selection. It is invalid when nothing is current, and then the
    // model only cleans up.
    const QModelIndex current = _view->selectionModel()->currentIndex();
    guarded(logger, [&] { _model->reload(current); });
}

void Resources::doubleClicked(const QModelIndex& index) {
    const QVariant value = _view->model()->data(index, Qt::EditRole);
    // Only resource rows give a ResourcePair; manager rows and invalid indexes give an empty
    // QVariant and stop here.
    if (value.metaType() != QMetaType::fromType<ResourcePair>())
        return;
    const ResourcePair resource = value.value<ResourcePair>();
    guarded(logger, [&] { Q_EMIT resourceDoubleClicked(resource); });
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
