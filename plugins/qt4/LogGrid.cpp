/*
 * Keeps the newest log events in a bounded table model and shows them in a sortable, filterable
 * view. LogModel appends each event or batch to a deque, trims the oldest rows beyond its
 * capacity, and reports the first loss since it was made or cleared through droppingChanged.
 * LogGrid puts the model behind a proxy that sorts and filters on every column, then a tree view.
 * The grid turns droppingChanged into a status note, and its destructor tears the view down before
 * the member model.
 */
#include "plugins/qt4/LogGrid.h"

#include "core/error.h"

#include <log4cpp/Priority.hh>

#include <QAction>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <string>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

const char* const headers[LogModel::COLUMNS] = {"id", "time", "priority", "category", "thread", "ndc", "message"};

} // namespace

LogModel::LogModel() = default;

void LogModel::add(const LogEvent& event) { add(QList<LogEvent>{event}); }

// Worked example: with capacity 100, a batch of 150 gives skipped 50 and count 100. If 30 rows are
// already held, 30 + 100 > 100 drops those 30, so the 100 new rows go in at rows 0 to 99.
void LogModel::add(const QList<LogEvent>& batch, quint64 dropped) {
    // Of a batch longer than the capacity only its newest events count.
    const std::size_t skipped = batch.size() > static_cast<qsizetype>(_capacity) ? batch.size() - _capacity : 0;
    const std::size_t count = static_cast<std::size_t>(batch.size()) - skipped;
    if (dropped > 0 || skipped > 0)
        noteLoss();
    // An empty batch still reports the events dropped upstream, but it must not open an insert,
    // since row to row - 1 is no valid range for Qt.
    if (count == 0)
        return;
    // The trim comes before row is taken, so the insert starts at the size left after the removal.
    if (events.size() + count > _capacity)
        dropOldest(events.size() + count - _capacity);
    const int row = static_cast<int>(events.size());
    beginInsertRows(QModelIndex(), row, row + static_cast<int>(count) - 1);
    events.insert(events.end(), batch.begin() + static_cast<qsizetype>(skipped), batch.end());
    endInsertRows();
}

void LogModel::setCapacity(int rows) {
    if (rows < 1)
        throw core::error("a log capacity must be at least 1 event, not " + std::to_string(rows));
    _capacity = static_cast<std::size_t>(rows);
    if (events.size() > _capacity)
        dropOldest(events.size() - _capacity);
}

int LogModel::capacity() const { return static_cast<int>(_capacity); }

bool LogModel::dropping() const { return _dropping; }

// Callers pass only the excess over capacity, so rows is at least 1 and at most events.size().
void LogModel::dropOldest(std::size_t rows) {
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(rows) - 1);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(rows));
    endRemoveRows();
    noteLoss();
}

// Only the change from not dropping to dropping is signalled, so further losses add no repeated
// notes.
void LogModel::noteLoss() {
    if (_dropping)
        return;
    _dropping = true;
    Q_EMIT droppingChanged(true);
}

// Emits false only when a loss had been reported; LogGrid turns that into an empty note.
void LogModel::clear() {
    if (!events.empty()) {
        beginRemoveRows(QModelIndex(), 0, static_cast<int>(events.size()) - 1);
        events.clear();
        endRemoveRows();
    }
    if (_dropping) {
        _dropping = false;
        Q_EMIT droppingChanged(false);
    }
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
    // Id and time are returned as qlonglong rather than text, so the proxy sorts them as numbers.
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
    // Vertical headers count the model's rows from 1.
    return section >= 0 && section < static_cast<int>(events.size()) ? QVariant(section + 1) : QVariant();
}

LogGrid::LogGrid(QWidget* parent) : QWidget(parent) {
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(3, 3, 3, 3);

    QSortFilterProxyModel* proxy = new QSortFilterProxyModel(this);
    proxy->setSourceModel(&_model);
    // A key column of -1 makes the wildcard match against every column.
    proxy->setFilterKeyColumn(-1);

    QToolBar* toolBar = new QToolBar(this);
    toolBar->layout()->setContentsMargins(3, 3, 3, 3);
    layout->addWidget(toolBar);

    QAction* clear = new QAction(QStringLiteral("clear"), this);
    toolBar->addAction(clear);
    connect(clear, &QAction::triggered, &_model, &LogModel::clear);
    connect(&_model, &LogModel::droppingChanged, this,
            [this](bool dropping) { Q_EMIT sigDropNote(dropping ? dropNote() : QString()); });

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

// Dropping is read before the change. If lowering the capacity starts the loss, droppingChanged
// already sends a note with the new number. Only a note shown earlier is sent again. A rows below
// 1 throws from the model and changes nothing.
void LogGrid::setCapacity(int rows) {
    const bool noted = _model.dropping();
    const int before = _model.capacity();
    _model.setCapacity(rows);
    // A note already shown names the capacity it was said with; left alone
    // it would go on naming one the view no longer keeps.
    if (noted && rows != before)
        Q_EMIT sigDropNote(dropNote());
}

QString LogGrid::dropNote() const {
    return QStringLiteral("log view: older events dropped, keeping the newest %1").arg(_model.capacity());
}

int LogGrid::capacity() const { return _model.capacity(); }

void LogGrid::add(LogEvent event) { _model.add(event); }

// A nonzero dropped marks the loss even when every event in the batch fits.
void LogGrid::addEvents(const QList<LogEvent>& events, quint64 dropped) { _model.add(events, dropped); }

} // namespace qt4
} // namespace plugins
} // namespace kivo
