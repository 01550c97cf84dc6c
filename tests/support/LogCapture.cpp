/*
 * Lowers the root log4cpp category's priority and attaches an in-memory appender to it for as long
 * as the capture lives. Tests get copies of the recorded events to search by category, priority
 * and message. The destructor detaches the appender, restores the old priority and then deletes
 * the appender.
 */
#include "tests/support/LogCapture.h"

#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>

namespace kivo {
namespace test {

class LogCapture::Appender : public log4cpp::AppenderSkeleton {
public:
    Appender() : log4cpp::AppenderSkeleton("kivo-test-capture") {}

    void close() override {}
    bool requiresLayout() const override { return false; }
    // A layout handed in is deleted at once, since this appender takes it and never uses it.
    void setLayout(log4cpp::Layout* layout) override { delete layout; }

    // Returns a copy taken under the lock, so a caller can walk it while other threads keep
    // logging.
    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }

protected:
    void _append(const log4cpp::LoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(_mutex);
        // Events can arrive from any thread that logs, hence the lock around the vector.
        _lines.push_back({event.categoryName, event.priority, event.message, event.ndc});
    }

private:
    mutable std::mutex _mutex;
    std::vector<LogLine> _lines;
};

LogCapture::LogCapture(int priority) : _appender(new Appender) {
    log4cpp::Category& root = log4cpp::Category::getRoot();
    _previousPriority = root.getPriority();
    root.setPriority(priority);
    // Attached by reference: the category does not own it, so a logging
    // shutdown detaches it without deleting it.
    root.addAppender(*_appender);
}

LogCapture::~LogCapture() {
    log4cpp::Category& root = log4cpp::Category::getRoot();
    // Detached before it is deleted, so no later event reaches a freed appender.
    root.removeAppender(_appender);
    root.setPriority(_previousPriority);
    delete _appender;
}

std::vector<LogLine> LogCapture::lines() const { return _appender->lines(); }

std::vector<std::string> LogCapture::messages(const std::string& category) const {
    std::vector<std::string> out;
    // Each call works on a fresh copy of the lines, so lines logged while it runs are not seen.
    for (const LogLine& line : lines())
        if (category.empty() || line.category == category)
            out.push_back(line.message);
    return out;
}

bool LogCapture::contains(const std::string& category, int priority, const std::string& message) const {
    for (const LogLine& line : lines())
        if (line.category == category && line.priority == priority && line.message == message)
            return true;
    return false;
}

void LogCapture::clear() { _appender->clear(); }

} // namespace test
} // namespace kivo
