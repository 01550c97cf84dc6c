#include "plugins/qt4/LogGrid.h"

#include <log4cpp/Priority.hh>

#include <QAction>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

const char* const headers[LogModel::COLUMNS] = {"id", "time", "priority", "category", "thread", "ndc", "message"};

} // namespace

LogModel::LogModel() = default;

void LogModel::add(const LogEvent& event) {
    const int row = static_cast<int>(events.size());
    beginInsertRows(QModelIndex(), row, row);
    events.push_back(event);
    endInsertRows();
}

void LogModel::clear() {
    if (events.empty())
        return;
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(events.size()) - 1);
    events.clear();
    endRemoveRows();
}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(events.size());
}

int LogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole || index.row() < 0 ||
        index.row() >= static_cast<int>(events.size()) || index.column() < 0 || index.column() >= COLUMNS)
        return QVariant();
    const LogEvent& event = events[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
    case 0:
        return QVariant(static_cast<qlonglong>(event.id));
    case 1:
        return QVariant(static_cast<qlonglong>(event.time));
    case 2:
        return QString::fromStdString(log4cpp::Priority::getPriorityName(event.priority));
    case 3:
        return event.category;
    case 4:
        return event.thread;
    case 5:
        return event.ndc;
    default:
        return event.message;
    }
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return QVariant();
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < COLUMNS ? QVariant(QString::fromLatin1(headers[section])) : QVariant();
    return section >= 0 && section < static_cast<int>(events.size()) ? QVariant(section + 1) : QVariant();
}

LogGrid::LogGrid(QWidget* parent) : QWidget(parent) {
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(3, 3, 3, 3);

    QSortFilterProxyModel* proxy = new QSortFilterProxyModel(this);
    proxy->setSourceModel(&_model);
    proxy->setFilterKeyColumn(-1);

    QToolBar* toolBar = new QToolBar(this);
    toolBar->layout()->setContentsMargins(3, 3, 3, 3);
    layout->addWidget(toolBar);

    QAction* clear = new QAction(QStringLiteral("clear"), this);
    toolBar->addAction(clear);
    connect(clear, &QAction::triggered, &_model, &LogModel::clear);

    QLineEdit* filter = new QLineEdit(this);
    toolBar->addWidget(filter);
    connect(filter, &QLineEdit::textChanged, proxy, &QSortFilterProxyModel::setFilterWildcard);

    _view = new QTreeView(this);
    _view->setModel(proxy);
    _view->setIndentation(0);
    _view->setSelectionBehavior(QAbstractItemView::SelectRows);
    _view->setSortingEnabled(true);
    _view->setAlternatingRowColors(true);
    layout->addWidget(_view);
}

LogGrid::~LogGrid() {
    // The model is a member and goes before the Qt children that show it.
    delete _view;
    for (QSortFilterProxyModel* proxy : findChildren<QSortFilterProxyModel*>(Qt::FindDirectChildrenOnly))
        delete proxy;
}

QByteArray LogGrid::saveState() const { return _view->header()->saveState(); }

void LogGrid::restoreState(const QByteArray& state) { _view->header()->restoreState(state); }

void LogGrid::add(LogEvent event) { _model.add(event); }

} // namespace qt4
} // namespace plugins
} // namespace kivo
