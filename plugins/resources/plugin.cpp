/*
 * Builds the resources plug-in for the core through the entry point at the end; on initialisation
 * it starts DevIL, then registers the Python classes and publishes this object. The default
 * manager group is made with the object and handed out shared.
 */
#include "plugins/resources/plugin.h"

#include "core/error.h"
#include "plugins/resources/devil.h"

namespace kivo {
namespace plugins {
namespace resources {

Resources::~Resources() = default;

Plugin::Plugin(boost::shared_ptr<core::Core>) : _defaultGroup(new ManagerGroup<std::string>) {}

Plugin::~Plugin() = default;

void Plugin::initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) {
    initialiseDevil();
    // Python is given `self`, the pointer the core already holds, rather than a new one made from
    // `this`.
    boost::shared_ptr<Resources> resources = boost::dynamic_pointer_cast<Plugin>(self);
    if (!resources)
        throw core::error("invalid plugin conversion");
    boost::shared_ptr<python::Python> python = core->plugin<python::Python>();
    register_python_bindings(python, resources);
}

boost::shared_ptr<ManagerGroup<std::string>> Plugin::defaultGroup() { return _defaultGroup; }

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core) {
    return boost::shared_ptr<core::Plugin>(new Plugin(core));
}

} // namespace resources
} // namespace plugins
} // namespace kivo

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_resources_plugin__, kivo::plugins::resources::createPluginObject)
