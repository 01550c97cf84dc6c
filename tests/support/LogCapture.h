#pragma once

#include <log4cpp/AppenderSkeleton.hh>

#include <mutex>
#include <string>
#include <vector>

namespace kivo {
namespace test {

struct LogLine {
    std::string category;
    int priority;
    std::string message;
    std::string ndc;
};

// Collects every log event of the root category in memory while it lives,
// with the root level lowered to DEBUG unless told otherwise. Attach it after
// the core exists: the core's configuration replaces the root's appenders.
class LogCapture {
public:
    explicit LogCapture(int priority = 700);
    ~LogCapture();

    std::vector<LogLine> lines() const;
    // Messages of one category (all categories when empty), in order.
    std::vector<std::string> messages(const std::string& category = "") const;
    bool contains(const std::string& category, int priority, const std::string& message) const;
    void clear();

private:
    class Appender;
    Appender* _appender;
    int _previousPriority;
};

} // namespace test
} // namespace kivo
