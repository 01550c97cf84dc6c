#include "plugins/qt4/LoggingAdapter.h"

#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>

namespace kivo {
namespace plugins {
namespace qt4 {

LoggingAdapter::LoggingAdapter(QObject* parent, const QString& name)
    : QObject(parent), log4cpp::AppenderSkeleton(name.toStdString()), _layout(new log4cpp::PatternLayout) {
    _layout->setConversionPattern("%d [%-6p] [%t] [%c] [%x] %m%n");
}

LoggingAdapter::~LoggingAdapter() {
    for (log4cpp::Category* category : _attached)
        category->removeAppender(this);
}

void LoggingAdapter::attach(log4cpp::Category& category) {
    category.addAppender(*this);
    _attached.push_back(&category);
}

void LoggingAdapter::close() {}

bool LoggingAdapter::requiresLayout() const { return false; }

void LoggingAdapter::setLayout(log4cpp::Layout*) {}

void LoggingAdapter::_append(const log4cpp::LoggingEvent& event) {
    LogEvent record;
    record.category = QString::fromStdString(event.categoryName);
    record.message = QString::fromStdString(event.message);
    record.ndc = QString::fromStdString(event.ndc);
    record.thread = QString::fromStdString(event.threadName);
    record.time = static_cast<qint64>(event.timeStamp.getSeconds()) * 1000000 + event.timeStamp.getMicroSeconds();
    record.priority = event.priority;

    std::lock_guard<std::mutex> lock(_appendMutex);
    record.id = _nextId++;
    Q_EMIT sigEvent(record);
    Q_EMIT sigMessage(QString::fromStdString(_layout->format(event)));
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
