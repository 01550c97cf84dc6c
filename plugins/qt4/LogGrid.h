#pragma once

#include "plugins/qt4/LogEvent.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QList>
#include <QWidget>

#include <deque>

class QTreeView;

namespace kivo {
namespace plugins {
namespace qt4 {

// The newest log events received since the last clear, at most
// capacity() of them, oldest first, as a table of seven columns: "id",
// "time", "priority", "category", "thread", "ndc", "message". "id" and
// "time" are 64-bit integers, so they sort as numbers.
class LogModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static const int COLUMNS = 7;
    static const int DEFAULT_CAPACITY = 100000;

    LogModel();

    void add(const LogEvent& event);
    // Appends a batch (one insert for all of it), after `dropped` older
    // events that never reached the model, and drops the oldest rows
    // beyond capacity().
    void add(const QList<LogEvent>& events, quint64 dropped = 0);

    // At least 1, else kivo::core::error. Lowering it drops the oldest
    // rows now.
    void setCapacity(int rows);
    int capacity() const;
    // Whether events were lost to the capacity since the last clear.
    bool dropping() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Horizontal: the column names; vertical: the row number from 1.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

public Q_SLOTS:
    void clear();

Q_SIGNALS:
    // True once events are first lost to the capacity since the model was
    // made or last cleared; false when a clear ends that.
    void droppingChanged(bool dropping);

private:
    void dropOldest(std::size_t rows);
    void noteLoss();

    std::deque<LogEvent> events;
    std::size_t _capacity = DEFAULT_CAPACITY;
    bool _dropping = false;
};

// The log view: a "clear" action and a filter field (a case-sensitive
// wildcard pattern tried on every column) above a sortable table of the
// newest capacity() events.
class LogGrid : public QWidget {
    Q_OBJECT
public:
    explicit LogGrid(QWidget* parent);
    ~LogGrid() override;

    void setCapacity(int rows);
    int capacity() const;

    // The table header's column sizes, order and sort indicator.
    QByteArray saveState() const;
    void restoreState(const QByteArray& state);

public Q_SLOTS:
    void add(LogEvent event);
    void addEvents(const QList<LogEvent>& events, quint64 dropped);

Q_SIGNALS:
    // A note for the status line, said once when the view starts dropping
    // its oldest events, said again with a new capacity, and taken back
    // (an empty text) by "clear".
    void sigDropNote(const QString& note);

private:
    QString dropNote() const;

    LogModel _model;
    QTreeView* _view;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
