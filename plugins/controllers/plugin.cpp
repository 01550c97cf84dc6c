/*
 * Defines the controllers plug-in object and its factory, which KIVO_PLUGIN_ENTRY at the end
 * exports. Initializing the plug-in runs the Python binding registration against the core's Python
 * plug-in.
 */
#include "plugins/controllers/plugin.h"

#include "core/Core.h"
#include "plugins/python/Python.h"

namespace kivo {
namespace plugins {
namespace controllers {

Controllers::~Controllers() = default;
Plugin::~Plugin() = default;

void Plugin::initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin>) {
    register_python_bindings(core->plugin<python::Python>());
}

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core>) {
    return boost::shared_ptr<core::Plugin>(new Plugin);
}

} // namespace controllers
} // namespace plugins
} // namespace kivo

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_controllers_plugin__, kivo::plugins::controllers::createPluginObject)
