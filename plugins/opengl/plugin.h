#pragma once

#include "plugins/opengl/OpenGL.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

namespace kivo {
namespace plugins {
namespace python {
class Python;
}
namespace opengl {

// The plug-in object: windows through the window system, contexts.
class Plugin : public OpenGL, public boost::enable_shared_from_this<Plugin> {
public:
    // The first one in the process starts the window controller and the
    // input thread.
    explicit Plugin(boost::shared_ptr<core::Core> core);
    virtual ~Plugin();

    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;
    boost::shared_ptr<Context> createContext(boost::shared_ptr<Window> window) override;
    boost::shared_ptr<Cg> createCg() override;
    boost::shared_ptr<Window> createWindow(unsigned int width, unsigned int height, const std::string& title,
                                           bool fullscreen) override;
    boost::shared_ptr<core::Core> core() override;

private:
    boost::shared_ptr<core::Core> _core;
    boost::shared_ptr<WindowSystem> _windowSystem;
};

// The plug-in's factory.
boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core);

// A GL context for the window, with its own extension record, which becomes
// the calling thread's; no context is current on the thread afterwards.
boost::shared_ptr<Context> createPlatformContext(boost::shared_ptr<Window> window);

// Whether the calling thread has a GL context current.
bool contextCurrent();

// The plug-in's Python face: the classes of contexts, the plug-in and
// windows, the GL and GLU wrappers ("plugins.opengl.gl", "plugins.opengl.glu")
// and the Cg classes, then the plug-in object itself as
// "plugins.opengl.OpenGL". Loads the Python plug-in when nothing has yet and
// registers under its lock.
void register_python_bindings(boost::shared_ptr<core::Core> core, boost::shared_ptr<Plugin> self);
// Both under the Python lock, from register_python_bindings.
void register_gl_bindings(boost::shared_ptr<core::Core> core, boost::shared_ptr<python::Python> python);
void register_cg_bindings(boost::shared_ptr<core::Core> core, boost::shared_ptr<python::Python> python);

} // namespace opengl
} // namespace plugins
} // namespace kivo
