/*
 * Registers the core's and the Python plug-in's C++ classes with boost.python, then publishes the
 * core, a logger class and the plug-in itself under dotted paths through Plugin::set. Classes are
 * defined before the objects that need them are set. Core's plugin lookup and Lockable's lock and
 * unlock go through wrappers that give up the GIL while they block, so a thread they wait on can
 * run Python meanwhile.
 */
#include "plugins/python/PythonLogger.h"
#include "plugins/python/plugin.h"

#include <log4cpp/Category.hh>

#include <boost/python.hpp>

namespace kivo {
namespace plugins {
namespace python {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.python");

// The three may wait for another thread (which may need Python to finish),
// so they run without the GIL.
boost::shared_ptr<core::Plugin> plugin(core::Core& core, const std::string& name) {
    // The GIL is released only for this scope and taken back before the result returns to Python.
    GILRelease release;
    return core.plugin(name);
}

void lock(core::Lockable& lockable) {
    GILRelease release;
    lockable.lock();
}

void unlock(core::Lockable& lockable) {
    GILRelease release;
    lockable.unlock();
}

} // namespace

boost::python::object create_logger_bindings() {
    using namespace boost::python;
    using core::LogLevel;
    // set_level and get_level are static, so scripts call them on the class; the Level enumeration
    // below becomes an attribute of this class object.
    object logger = class_<PythonLogger>("kivo.plugins.python.Logger", init<std::string>())
        .def("debug", &PythonLogger::debug)
        .def("info", &PythonLogger::info)
        .def("notice", &PythonLogger::notice)
        .def("warn", &PythonLogger::warn)
        .def("error", &PythonLogger::error)
        .def("crit", &PythonLogger::crit)
        .def("alert", &PythonLogger::alert)
        .def("fatal", &PythonLogger::fatal)
        .def("set_level", &PythonLogger::set_level)
        .staticmethod("set_level")
        .def("get_level", &PythonLogger::get_level)
        .staticmethod("get_level");
    registerEnum<LogLevel::Level>(logger, "Level")
        .value("DEBUG", LogLevel::DEBUG)
        .value("INFO", LogLevel::INFO)
        .value("NOTICE", LogLevel::NOTICE)
        .value("WARN", LogLevel::WARN)
        .value("ERROR", LogLevel::ERROR)
        .value("CRIT", LogLevel::CRIT)
        .value("ALERT", LogLevel::ALERT)
        .value("FATAL", LogLevel::FATAL);
    return logger;
}

boost::python::object register_python_bindings(boost::shared_ptr<Plugin> python, boost::shared_ptr<core::Core> core) {
    using namespace boost::python;
    class_<core::Lockable, boost::noncopyable>("kivo.core.Lockable", no_init)
        .def("lock", &lock)
        .def("unlock", &unlock);
    // Core has a shared_ptr holder so that object(core) below can wrap the shared pointer;
    // Lockable is registered first because it is named as a base here.
    class_<core::Core, boost::shared_ptr<core::Core>, bases<core::Lockable>, boost::noncopyable>("kivo.core.Core", no_init)
        .def("plugin", &plugin)
        .def("stop", &core::Core::stop);
    class_<core::Plugin, boost::shared_ptr<core::Plugin>, boost::noncopyable>("kivo.core.Plugin", no_init);
    python->set("core.Core", object(core));

    if (logger.isDebugEnabled())
        logger.debug("registering python logger");
    python->set("plugins.python.Logger", create_logger_bindings());

    class_<Python, boost::shared_ptr<Python>, bases<core::Plugin>, boost::noncopyable>("kivo.plugins.python.Python", no_init);
    // exec_file needs a PythonLock held by its caller, which a call from Python code already
    // holds.
    class_<Plugin, boost::shared_ptr<Plugin>, bases<Python>, boost::noncopyable>("kivo.plugins.python.PythonImpl", no_init)
        .def("exec_file", &Plugin::exec_file)
        .def("compile", &Python::compile);
    python->set("plugins.python.Python", object(python));
    // The caller receives None.
    return object();
}

} // namespace python
} // namespace plugins
} // namespace kivo
