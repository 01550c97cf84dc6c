#pragma once

#include "plugins/qt4/LogEvent.h"

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/PatternLayout.hh>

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

// A log4cpp appender that hands every event to Qt: as a LogEvent record
// (sigEvent) and as one line in the pattern
// "%d [%-6p] [%t] [%c] [%x] %m%n" (sigMessage). Both signals are emitted in
// the thread that logs; connect them queued to reach the GUI thread.
//
// Qt owns the adapter (it is a child of its parent); log4cpp must not. So
// it goes onto a category with attach(), never with the pointer form of
// Category::addAppender, which would hand it to log4cpp as well and have it
// deleted twice. Its destructor takes it off every category it was
// attached to; a category calls its appenders under its own lock, so once
// the destructor is past that step no call is in flight or can come.
class LoggingAdapter : public QObject, public log4cpp::AppenderSkeleton {
    Q_OBJECT
public:
    LoggingAdapter(QObject* parent, const QString& name);
    ~LoggingAdapter() override;

    // Adds the adapter to the category's appenders without handing it over.
    void attach(log4cpp::Category& category);

    void close() override;
    bool requiresLayout() const override;
    // The adapter always formats with its own pattern.
    void setLayout(log4cpp::Layout* layout) override;

Q_SIGNALS:
    void sigEvent(LogEvent event);
    void sigMessage(const QString& message);

protected:
    void _append(const log4cpp::LoggingEvent& event) override;

private:
    // Numbering and emitting happen under it, so that events logged by
    // several threads at once get distinct ids and are sent in id order.
    std::mutex _appendMutex;
    quint32 _nextId = 1;
    std::unique_ptr<log4cpp::PatternLayout> _layout;
    std::vector<log4cpp::Category*> _attached;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
