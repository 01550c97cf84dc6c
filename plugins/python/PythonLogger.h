#pragma once

#include "core/LogLevel.h"

#include <string>

namespace log4cpp {
class Category;
}

namespace kivo {
namespace plugins {
namespace python {

// Lets Python code log through log4cpp on "kivo.plugins.python.pythonlogger."
// followed by a name of its choosing, and set or read the root level.
class PythonLogger {
public:
    explicit PythonLogger(const std::string& name);

    void debug(const std::string& message);
    void info(const std::string& message);
    void notice(const std::string& message);
    void warn(const std::string& message);
    void error(const std::string& message);
    void crit(const std::string& message);
    void alert(const std::string& message);
    void fatal(const std::string& message);

    static void set_level(core::LogLevel::Level level);
    static core::LogLevel::Level get_level();

private:
    log4cpp::Category* _category;
};

} // namespace python
} // namespace plugins
} // namespace kivo
