#pragma once

#include "plugins/qt4/LogEvent.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QWidget>

#include <deque>

class QTreeView;

namespace kivo {
namespace plugins {
namespace qt4 {

// Every log event received since the last clear, oldest first, as a table
// of seven columns: "id", "time", "priority", "category", "thread", "ndc",
// "message". "id" and "time" are 64-bit integers, so they sort as numbers.
class LogModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static const int COLUMNS = 7;

    LogModel();

    void add(const LogEvent& event);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Horizontal: the column names; vertical: the row number from 1.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

public Q_SLOTS:
    void clear();

private:
    std::deque<LogEvent> events;
};

// The log view: a "clear" action and a filter field (a case-sensitive
// wildcard pattern tried on every column) above a sortable table.
class LogGrid : public QWidget {
    Q_OBJECT
public:
    explicit LogGrid(QWidget* parent);
    ~LogGrid() override;

    // The table header's column sizes, order and sort indicator.
    QByteArray saveState() const;
    void restoreState(const QByteArray& state);

public Q_SLOTS:
    void add(LogEvent event);

private:
    LogModel _model;
    QTreeView* _view;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
