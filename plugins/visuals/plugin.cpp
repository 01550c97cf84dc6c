/*
 * Defines the visuals plug-in object and the entry point through which the core creates it. On
 * initialize it fetches the Python plug-in from the core and registers the Python bindings for
 * itself.
 */
#include "plugins/visuals/plugin.h"

#include "core/Core.h"
#include "core/error.h"
#include "plugins/python/Python.h"
#include "plugins/visuals/Drawable.h"

namespace kivo {
namespace plugins {
namespace visuals {

Drawable::~Drawable() = default;
Visuals::~Visuals() = default;
Plugin::~Plugin() = default;

void Plugin::initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) {
    boost::shared_ptr<python::Python> python = core->plugin<python::Python>();
    // self is the shared pointer the core holds to this object; casting it, rather than wrapping
    // this, keeps one shared owner count.
    boost::shared_ptr<Visuals> visuals = boost::dynamic_pointer_cast<Visuals>(self);
    if (!visuals)
        throw core::error("invalid plugin conversion");
    register_python_bindings(python, visuals);
}

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core>) {
    return boost::shared_ptr<core::Plugin>(new Plugin);
}

} // namespace visuals
} // namespace plugins
} // namespace kivo

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_visuals_plugin__, kivo::plugins::visuals::createPluginObject)
