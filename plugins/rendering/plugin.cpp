/*
 * Implements the rendering plug-in object. createPluginObject, named in the plug-in entry point,
 * builds a Plugin; its initialize registers the Python bindings with the plug-in itself as self,
 * and createRenderer hands out renderers.
 */
#include "plugins/rendering/plugin.h"

#include "plugins/rendering/rendererimpl.h"

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace rendering {

namespace {
log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.rendering");
}

Rendering::~Rendering() = default;

Plugin::Plugin(boost::shared_ptr<core::Core>) {}
Plugin::~Plugin() = default;

void Plugin::initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) {
    if (logger.isInfoEnabled())
        logger.info("registering python bindings");
    register_python_bindings(core, self);
}

// Every call makes a new RendererImpl, so callers never share one through this method.
boost::shared_ptr<Renderer> Plugin::createRenderer() { return boost::shared_ptr<Renderer>(new RendererImpl); }

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core) {
    return boost::shared_ptr<core::Plugin>(new Plugin(core));
}

} // namespace rendering
} // namespace plugins
} // namespace kivo

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_rendering_plugin__, kivo::plugins::rendering::createPluginObject)
