/*
 * Exposes the rendering plug-in to the embedded Python. With the Python plug-in's lock held, it
 * declares the Rendering interface and the Plugin class, neither of which Python can construct,
 * and publishes the given plug-in object under a global name.
 */
#include "plugins/rendering/plugin.h"

#include "core/Core.h"
#include "plugins/python/Python.h"

#include <boost/python.hpp>

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace rendering {

namespace {
[[maybe_unused]] log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.rendering.bindings");
}

void register_python_bindings(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) {
    using namespace boost::python;
    boost::shared_ptr<python::Python> python = core->plugin<python::Python>();
    // The lock is held for every boost.python call below and is released when the function
    // returns.
    python::PythonLock lock(*python);
    class_<Rendering, boost::shared_ptr<Rendering>, bases<core::Plugin>, boost::noncopyable>(
        "kivo.plugins.rendering.Rendering", no_init);
    class_<Plugin, boost::shared_ptr<Plugin>, bases<Rendering>, boost::noncopyable>(
        "kivo.plugins.rendering.RenderingImpl", no_init);
    python->set("plugins.rendering.Rendering", object(self));
}

} // namespace rendering
} // namespace plugins
} // namespace kivo
