#pragma once

#include "plugins/qt4/LogEvent.h"

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/PatternLayout.hh>

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace log4cpp {
class Category;
}

namespace kivo {
namespace plugins {
namespace qt4 {

// A log4cpp appender that hands every event to Qt as a LogEvent record
// and as one line in the pattern "%d [%-6p] [%t] [%c] [%x] %m%n".
//
// The thread that logs only numbers the event and queues it; the adapter's
// own thread (the GUI thread that made it) takes what has queued up in one
// go and emits it as one batch (sigEvents) with the line of its newest
// event (sigLatestMessage). One queued call and one batch per turn of the
// event loop, however many threads log how fast: a queued call or a row
// insert per event let a flood of logging bury the GUI thread and grow
// without bound. A batch brings at most capacity() events, the newest;
// older ones that came before the GUI thread took them are dropped (at
// most twice capacity() ever wait) and the batch says how many. Ids are
// never reused, also not by dropped events.
//
// sigEvent and sigMessage still come for every event, in the thread that
// logs, for receivers that need each one; they cost nothing unless
// something is connected to them.
//
// Qt owns the adapter (it is a child of its parent); log4cpp must not. So
// it goes onto a category with attach(), never with the pointer form of
// Category::addAppender, which would hand it to log4cpp as well and have it
// deleted twice. Its destructor takes it off every category it was
// attached to; a category calls its appenders under its own lock, so once
// the destructor is past that step no call is in flight or can come. A
// batch still queued for the GUI thread goes with the adapter.
//
// log4cpp's clean-up at exit (or Category::shutdown) takes the adapter off
// every category first: it then forgets them and is left out of what that
// clean-up deletes. So a process that ends with exit() while its window
// lives ends cleanly, whichever of the window and log4cpp's clean-up goes
// first.
class LoggingAdapter : public QObject, public log4cpp::AppenderSkeleton {
    Q_OBJECT
public:
    static const int DEFAULT_CAPACITY = 100000;

    LoggingAdapter(QObject* parent, const QString& name);
    ~LoggingAdapter() override;

    // Adds the adapter to the category's appenders without handing it over.
    void attach(log4cpp::Category& category);

    // How many events a batch brings at most (the newest); at least 1,
    // else kivo::core::error. Lowering it drops the oldest waiting events
    // now.
    void setCapacity(int events);
    int capacity() const;

    void close() override;
    bool requiresLayout() const override;
    // The adapter always formats with its own pattern.
    void setLayout(log4cpp::Layout* layout) override;

Q_SIGNALS:
    // In the thread that logs, one per event.
    void sigEvent(LogEvent event);
    void sigMessage(const QString& message);
    // In the adapter's thread: the events that came since the last batch,
    // oldest first, after `dropped` older ones that did not fit.
    void sigEvents(const QList<LogEvent>& events, quint64 dropped);
    // In the adapter's thread, after each batch: its newest event's line.
    void sigLatestMessage(const QString& message);

protected:
    void _append(const log4cpp::LoggingEvent& event) override;

private:
    // Registers the adapter for forgetLog4cpp (and that with log4cpp).
    static void enlist(LoggingAdapter* adapter);
    // log4cpp's shutdown handler.
    static void forgetLog4cpp();
    void deliver();
    // Drops the oldest waiting events beyond `keep`.
    void trim(std::size_t keep);
    // Under _appendMutex.
    QString format(const log4cpp::LoggingEvent& event);

    // Numbering, queueing and the per-event signals happen under it, so
    // that events logged by several threads at once get distinct ids and
    // arrive in id order.
    mutable std::mutex _appendMutex;
    quint32 _nextId = 1;
    QList<LogEvent> _pending;
    quint64 _dropped = 0;
    bool _deliveryPosted = false;
    int _capacity = DEFAULT_CAPACITY;
    std::unique_ptr<log4cpp::PatternLayout> _layout;
    // _layout's pattern on either side of "%t".
    std::unique_ptr<log4cpp::PatternLayout> _beforeThread;
    std::unique_ptr<log4cpp::PatternLayout> _afterThread;
    // Under the lock of the adapters alive (see enlist).
    std::vector<log4cpp::Category*> _attached;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
