#include "plugins/netconsole/plugin.h"

#include <log4cpp/Category.hh>

#include <boost/python.hpp>

namespace kivo {
namespace plugins {
namespace netconsole {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.netconsole.python");

// Python passes any integer; checking it here gives negative and huge
// numbers the same error as the ones that fit an unsigned int.
void startChecked(NetConsole& console, long long port) {
    checkPort(port);
    console.start(static_cast<unsigned int>(port));
}

} // namespace

void Plugin::register_python_bindings(boost::shared_ptr<core::Core> core) {
    using namespace boost::python;
    if (logger.isInfoEnabled())
        logger.info("registering netconsole python bindings");
    const boost::shared_ptr<python::Python> python = core->plugin<python::Python>();
    python::PythonLock lock(*python);
    class_<NetConsole, boost::shared_ptr<NetConsole>, bases<core::Plugin>, boost::noncopyable>(
        "kivo.plugins.netconsole.NetConsole", no_init)
        .def("start", &startChecked);
    class_<Plugin, boost::shared_ptr<Plugin>, bases<NetConsole>, boost::noncopyable>(
        "kivo.plugins.netconsole.NetConsoleImpl", no_init);
    python->set("plugins.netconsole.NetConsole", object(shared_from_this()));
}

} // namespace netconsole
} // namespace plugins
} // namespace kivo
