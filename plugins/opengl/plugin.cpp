/*
 * Implements the plug-in object. The constructor keeps the core and makes the window system.
 * initialize gives the Python bindings a typed pointer to the plug-in. The create methods build
 * contexts, Cg objects and windows; a window whose input setup fails is taken out of the window
 * system's registry before the error goes on.
 */
#include "plugins/opengl/plugin.h"

#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/cgimpl.h"
#include "plugins/opengl/windowimpl.h"

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.plugin");

} // namespace

// The window system is made in the initializer list, so a failure there leaves no Plugin behind.
Plugin::Plugin(boost::shared_ptr<core::Core> core) : _core(core), _windowSystem(createWindowSystem()) {
    logger.debug("Plugin()");
}

Plugin::~Plugin() = default;

void Plugin::initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) {
    // The bindings need the derived type, so a self that is not this Plugin ends in an error.
    boost::shared_ptr<Plugin> plugin = boost::dynamic_pointer_cast<Plugin>(self);
    if (!plugin)
        throw core::error("invalid plugin conversion");
    register_python_bindings(core, plugin);
}

boost::shared_ptr<Context> Plugin::createContext(boost::shared_ptr<Window> window) {
    return createPlatformContext(window);
}

boost::shared_ptr<Cg> Plugin::createCg() { return boost::shared_ptr<Cg>(new CgImpl()); }

boost::shared_ptr<Window> Plugin::createWindow(unsigned int width, unsigned int height, const std::string& title,
                                               bool fullscreen) {
    // shared_from_this needs the Plugin to be owned by a boost::shared_ptr, which
    // createPluginObject arranges.
    boost::shared_ptr<WindowImpl> window =
        createPlatformWindow(shared_from_this(), _windowSystem, width, height, title, fullscreen);
    try {
        window->createInput();
    } catch (...) {
        // A window that never became ready takes its registry entry along.
        _windowSystem->unregisterWindow(window.get());
        throw;
    }
    return window;
}

boost::shared_ptr<core::Core> Plugin::core() { return _core; }

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core) {
    return boost::shared_ptr<core::Plugin>(new Plugin(core));
}

} // namespace opengl
} // namespace plugins
} // namespace kivo

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_opengl_plugin__, kivo::plugins::opengl::createPluginObject)
