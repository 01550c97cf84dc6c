#include "plugins/opengl/Cg.h"
#include "plugins/opengl/OpenGL.h"

// The interface classes' destructors live here, in the plug-in library, so
// that every library sees one type identity for them.

namespace kivo {
namespace plugins {
namespace opengl {

Device::Device() = default;
Device::~Device() = default;
OpenGL::~OpenGL() = default;
View::~View() = default;
Window::~Window() = default;
Keyboard::~Keyboard() = default;
Mouse::~Mouse() = default;
Context::~Context() = default;
Cg::~Cg() = default;

std::string OpenGL::pluginName() { return "kivo.plugins.opengl"; }

} // namespace opengl
} // namespace plugins
} // namespace kivo
