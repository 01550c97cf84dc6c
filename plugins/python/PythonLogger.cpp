/*
 * Gives Python code log4cpp logging under a category named for it. The constructor looks the
 * category up once and keeps a pointer to it, and each message method forwards to the priority of
 * the same name.
 */
#include "plugins/python/PythonLogger.h"

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace python {

PythonLogger::PythonLogger(const std::string& name)
    : _category(&log4cpp::Category::getInstance("kivo.plugins.python.pythonlogger." + name)) {}

void PythonLogger::debug(const std::string& message) { _category->debug(message); }
void PythonLogger::info(const std::string& message) { _category->info(message); }
void PythonLogger::notice(const std::string& message) { _category->notice(message); }
void PythonLogger::warn(const std::string& message) { _category->warn(message); }
void PythonLogger::error(const std::string& message) { _category->error(message); }
void PythonLogger::crit(const std::string& message) { _category->crit(message); }
void PythonLogger::alert(const std::string& message) { _category->alert(message); }
void PythonLogger::fatal(const std::string& message) { _category->fatal(message); }

// This is static and acts on the root category, so it changes every category that inherits the
// root's priority. The level value is handed to log4cpp unconverted, and get_level casts it back
// the same way.
void PythonLogger::set_level(core::LogLevel::Level level) {
    log4cpp::Category::getRoot().setPriority(level);
}

core::LogLevel::Level PythonLogger::get_level() {
    return static_cast<core::LogLevel::Level>(log4cpp::Category::getRoot().getPriority());
}

} // namespace python
} // namespace plugins
} // namespace kivo
