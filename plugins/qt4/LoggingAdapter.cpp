#include "plugins/qt4/LoggingAdapter.h"

#include "core/error.h"

#include <log4cpp/Category.hh>
#include <log4cpp/HierarchyMaintainer.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/TimeStamp.hh>

#include <QMetaMethod>

#include <mutex>
#include <set>
#include <string>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

LogEvent recordOf(const log4cpp::LoggingEvent& event) {
    LogEvent record;
    record.category = QString::fromStdString(event.categoryName);
    record.message = QString::fromStdString(event.message);
    record.ndc = QString::fromStdString(event.ndc);
    record.thread = QString::fromStdString(event.threadName);
    record.time = static_cast<qint64>(event.timeStamp.getSeconds()) * 1000000 + event.timeStamp.getMicroSeconds();
    record.priority = event.priority;
    return record;
}

// The event back from its record, for the one line a batch shows, in the
// GUI thread. Its thread name is that of the thread that makes it, and
// log4cpp lets nobody change it: the line takes the record's thread name
// between the two halves of the pattern instead.
log4cpp::LoggingEvent eventOf(const LogEvent& record) {
    log4cpp::LoggingEvent event(record.category.toStdString(), record.message.toStdString(), record.ndc.toStdString(),
                                record.priority);
    event.timeStamp = log4cpp::TimeStamp(static_cast<unsigned>(record.time / 1000000),
                                         static_cast<unsigned>(record.time % 1000000));
    return event;
}

// The adapters alive, for log4cpp's clean-up. Never freed: it is used
// while the static objects go at exit.
struct Live {
    std::mutex mutex;
    std::set<LoggingAdapter*> adapters;
    bool handlerRegistered = false;
};

Live& liveAdapters() {
    static Live* const adapters = new Live;
    return *adapters;
}

// An appender that only comes and goes: see LoggingAdapter::forgetLog4cpp.
struct NameTaker : log4cpp::AppenderSkeleton {
    explicit NameTaker(const std::string& name) : log4cpp::AppenderSkeleton(name) {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

protected:
    void _append(const log4cpp::LoggingEvent&) override {}
};

void requireCapacity(int events) {
    if (events < 1)
        throw core::error("a log capacity must be at least 1 event, not " + std::to_string(events));
}

} // namespace

LoggingAdapter::LoggingAdapter(QObject* parent, const QString& name)
    : QObject(parent), log4cpp::AppenderSkeleton(name.toStdString()), _layout(new log4cpp::PatternLayout),
      _beforeThread(new log4cpp::PatternLayout), _afterThread(new log4cpp::PatternLayout) {
    _layout->setConversionPattern("%d [%-6p] [%t] [%c] [%x] %m%n");
    _beforeThread->setConversionPattern("%d [%-6p] [");
    _afterThread->setConversionPattern("] [%c] [%x] %m%n");
    enlist(this);
}

LoggingAdapter::~LoggingAdapter() {
    Live& adapters = liveAdapters();
    std::lock_guard<std::mutex> lock(adapters.mutex);
    adapters.adapters.erase(this);
    for (log4cpp::Category* category : _attached)
        category->removeAppender(this);
}

void LoggingAdapter::attach(log4cpp::Category& category) {
    Live& adapters = liveAdapters();
    std::lock_guard<std::mutex> lock(adapters.mutex);
    category.addAppender(*this);
    _attached.push_back(&category);
}

// log4cpp's clean-up at exit (its hierarchy's destructor) takes every
// appender off every category, runs the shutdown handlers, deletes the
// categories, and then deletes every appender still alive, as if it owned
// them all. The adapter, which its window owns, then took itself off
// categories already freed. The handler runs before the categories go: each
// adapter forgets them, since they no longer hold it, and leaves log4cpp's
// table of appenders, so that log4cpp does not delete it either.
void LoggingAdapter::forgetLog4cpp() {
    Live& adapters = liveAdapters();
    std::lock_guard<std::mutex> lock(adapters.mutex);
    std::set<std::string> names;
    for (LoggingAdapter* adapter : adapters.adapters) {
        adapter->_attached.clear();
        names.insert(adapter->getName());
    }
    // log4cpp's table is by name, and an appender that goes takes its name
    // out of it: one of the same name, made and destroyed, takes the
    // adapter's.
    for (const std::string& name : names)
        NameTaker taker(name);
}

void LoggingAdapter::enlist(LoggingAdapter* adapter) {
    Live& adapters = liveAdapters();
    std::lock_guard<std::mutex> lock(adapters.mutex);
    adapters.adapters.insert(adapter);
    if (!adapters.handlerRegistered) {
        log4cpp::HierarchyMaintainer::getDefaultMaintainer().register_shutdown_handler(&LoggingAdapter::forgetLog4cpp);
        adapters.handlerRegistered = true;
    }
}

void LoggingAdapter::setCapacity(int events) {
    requireCapacity(events);
    std::lock_guard<std::mutex> lock(_appendMutex);
    _capacity = events;
    trim(static_cast<std::size_t>(_capacity));
}

int LoggingAdapter::capacity() const {
    std::lock_guard<std::mutex> lock(_appendMutex);
    return _capacity;
}

void LoggingAdapter::close() {}

bool LoggingAdapter::requiresLayout() const { return false; }

void LoggingAdapter::setLayout(log4cpp::Layout*) {}

void LoggingAdapter::_append(const log4cpp::LoggingEvent& event) {
    LogEvent record = recordOf(event);
    const bool perEvent = isSignalConnected(QMetaMethod::fromSignal(&LoggingAdapter::sigEvent)) ||
                          isSignalConnected(QMetaMethod::fromSignal(&LoggingAdapter::sigMessage));
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(_appendMutex);
        record.id = _nextId++;
        if (perEvent) {
            Q_EMIT sigEvent(record);
            Q_EMIT sigMessage(format(event));
        }
        _pending.append(std::move(record));
        // Dropped a capacity at a time, not one for every new event: a list
        // that is full moves all it holds to make room at its end.
        if (_pending.size() >= 2 * static_cast<qsizetype>(_capacity))
            trim(static_cast<std::size_t>(_capacity));
        post = !_deliveryPosted;
        _deliveryPosted = true;
    }
    // One call on the way at a time: it takes everything queued until it
    // runs.
    if (post)
        QMetaObject::invokeMethod(this, &LoggingAdapter::deliver, Qt::QueuedConnection);
}

void LoggingAdapter::deliver() {
    QList<LogEvent> events;
    quint64 dropped = 0;
    QString latest;
    {
        std::lock_guard<std::mutex> lock(_appendMutex);
        _deliveryPosted = false;
        trim(static_cast<std::size_t>(_capacity));
        events.swap(_pending);
        // The next batch is likely as long as this one: the loggers then
        // append without growing the list step by step under the lock.
        _pending.reserve(events.size());
        dropped = _dropped;
        _dropped = 0;
        if (!events.isEmpty()) {
            const LogEvent& newest = events.constLast();
            log4cpp::LoggingEvent event = eventOf(newest);
            latest = QString::fromStdString(_beforeThread->format(event)) + newest.thread +
                     QString::fromStdString(_afterThread->format(event));
        }
    }
    if (events.isEmpty())
        return;
    Q_EMIT sigEvents(events, dropped);
    Q_EMIT sigLatestMessage(latest);
}

void LoggingAdapter::trim(std::size_t keep) {
    const std::size_t size = static_cast<std::size_t>(_pending.size());
    if (size > keep) {
        // From the front of a QList only the dropped events are touched.
        _pending.remove(0, static_cast<qsizetype>(size - keep));
        _dropped += size - keep;
    }
}

QString LoggingAdapter::format(const log4cpp::LoggingEvent& event) {
    return QString::fromStdString(_layout->format(event));
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
