/*
 * Exposes the plug-in to Python through Boost.Python. register_python_bindings takes the Python
 * plug-in from the core and holds its lock while it registers the context, OpenGL, window and
 * plug-in classes, then the GL/GLU wrappers and Cg. Last, it publishes the plug-in object. Calls
 * that can wait on the controller thread drop the GIL while they run. Windows handed to Python
 * carry a deleter that also drops the GIL for the final release. Every GL or GLU entry is a static
 * method that refuses to run without a current context.
 */
#include "plugins/opengl/plugin.h"

#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/Cg.h"
#include "plugins/opengl/windowimpl.h"
#include "plugins/python/Python.h"

#include <boost/python.hpp>

#include <GL/gl.h>
#include <GL/glu.h>

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.bindings");

// The level is checked first so that a disabled debug log costs no call into log4cpp.
void debug(const char* message) {
    if (logger.isDebugEnabled())
        logger.debug(message);
}

using python::GILRelease;
using python::GILReleaseIfHeld;

// The deleter of the pointer a Python window object holds. Destroying a
// window waits for the window controller's thread; the GIL goes first, so
// that dropping the last Python reference cannot stall other Python threads
// or deadlock with a thread the controller waits for.
struct DestroyWithoutGIL {
    // The owning reference; the pointer Python holds only shares the raw address.
    boost::shared_ptr<Window> window;

    // The argument is the same address as window and is not used. Swapping ownership into a local
    // means the last release runs inside the GIL-free scope, not later when the deleter object
    // itself is destroyed.
    void operator()(Window*) {
        boost::shared_ptr<Window> last;
        last.swap(window);
        GILReleaseIfHeld release;
        last.reset();
    }
};

// An empty pointer passes through unchanged, so Python sees None rather than an object with a
// deleter.
boost::shared_ptr<Window> heldByPython(const boost::shared_ptr<Window>& window) {
    if (!window)
        return window;
    // Same raw pointer with a new control block: Python's last reference runs DestroyWithoutGIL,
    // which drops the original reference.
    return boost::shared_ptr<Window>(window.get(), DestroyWithoutGIL{window});
}

// The bound operations that wait (for the controller's thread, a window's
// lock, the display) do so without the GIL; each calls its virtual slot.
boost::shared_ptr<Window> createWindow(OpenGL& opengl, unsigned int width, unsigned int height,
                                       const std::string& title, bool fullscreen) {
    boost::shared_ptr<Window> window;
    {
        // The scope ends before heldByPython, so the GIL is back before the result is wrapped and
        // handed to Python.
        GILRelease release;
        window = opengl.createWindow(width, height, title, fullscreen);
    }
    return heldByPython(window);
}

boost::shared_ptr<Context> createContext(OpenGL& opengl, boost::shared_ptr<Window> window) {
    // The GIL is released for the whole virtual call and comes back when release goes out of
    // scope, before Boost.Python converts the result.
    GILRelease release;
    return opengl.createContext(window);
}

void swapBuffers(Context& context, boost::shared_ptr<Window> window) {
    GILRelease release;
    context.swapBuffers(window);
}

unsigned int width(Window& window) { return window.width(); }
unsigned int height(Window& window) { return window.height(); }

// The classes that carry the GL and GLU wrappers.
struct GLWrapperType {};
struct GLUWrapperType {};

// A GL or GLU call from Python. Without a current context GL would drop the
// call silently; Python is told instead.
template <auto F>
struct GLCall;

// The partial specialization takes the parameter types from F's own type, so call has F's exact
// signature for Boost.Python's argument conversion. Only functions returning void match; any other
// F hits the primary template, which is never defined.
template <class... Args, void (*F)(Args...)>
struct GLCall<F> {
    static void call(Args... args) {
        // Checked on every call, because the current context belongs to the calling thread.
        if (!contextCurrent())
            throw core::error("no gl context made current on this thread");
        F(args...);
    }
};

} // namespace

void register_gl_bindings(boost::shared_ptr<core::Core> core, boost::shared_ptr<python::Python> python) {
    using namespace boost::python;
    // Each def is followed by staticmethod, so Python calls these on the class without an
    // instance; the setattr lines add the enum values as class attributes.
    object gl = class_<GLWrapperType>("kivo.plugins.opengl.GL", init<>())
                    .def("Viewport", &GLCall<&glViewport>::call)
                    .staticmethod("Viewport")
                    .def("MatrixMode", &GLCall<&glMatrixMode>::call)
                    .staticmethod("MatrixMode")
                    .def("LoadIdentity", &GLCall<&glLoadIdentity>::call)
                    .staticmethod("LoadIdentity")
                    .def("ClearColor", &GLCall<&glClearColor>::call)
                    .staticmethod("ClearColor")
                    .def("Enable", &GLCall<&glEnable>::call)
                    .staticmethod("Enable")
                    .def("Disable", &GLCall<&glDisable>::call)
                    .staticmethod("Disable")
                    .def("Color3f", &GLCall<&glColor3f>::call)
                    .staticmethod("Color3f")
                    .def("Vertex3f", &GLCall<&glVertex3f>::call)
                    .staticmethod("Vertex3f")
                    .def("Clear", &GLCall<&glClear>::call)
                    .staticmethod("Clear")
                    .def("Translatef", &GLCall<&glTranslatef>::call)
                    .staticmethod("Translatef")
                    .def("Rotatef", &GLCall<&glRotatef>::call)
                    .staticmethod("Rotatef")
                    .def("Begin", &GLCall<&glBegin>::call)
                    .staticmethod("Begin")
                    .def("End", &GLCall<&glEnd>::call)
                    .staticmethod("End")
                    .setattr("GL_PROJECTION", GL_PROJECTION)
                    .setattr("GL_MODELVIEW", GL_MODELVIEW)
                    .setattr("GL_DEPTH_TEST", GL_DEPTH_TEST)
                    .setattr("GL_CULL_FACE", GL_CULL_FACE)
                    .setattr("GL_COLOR_BUFFER_BIT", GL_COLOR_BUFFER_BIT)
                    .setattr("GL_DEPTH_BUFFER_BIT", GL_DEPTH_BUFFER_BIT)
                    .setattr("GL_TRIANGLES", GL_TRIANGLES);
    object glu = class_<GLUWrapperType>("kivo.plugins.opengl.GLU", init<>())
                     .def("Perspective", &GLCall<&gluPerspective>::call)
                     .staticmethod("Perspective");
    // Scripts reach the wrappers through these names rather than through the class names.
    python->set("plugins.opengl.gl", gl);
    python->set("plugins.opengl.glu", glu);
}

void register_python_bindings(boost::shared_ptr<core::Core> core, boost::shared_ptr<Plugin> self) {
    using namespace boost::python;
    debug("registering python bindings");
    // The Python plug-in is taken from the core; the header notes it is loaded if nothing has
    // loaded it yet.
    boost::shared_ptr<python::Python> python = core->plugin<python::Python>();
    debug("locking python mutex");
    // Every registration below runs while this lock is held.
    python::PythonLock lock(*python);
    // Contexts are held by boost::shared_ptr and cannot be made from Python (no_init); swapBuffers
    // goes through the GIL-releasing wrapper.
    class_<Context, boost::shared_ptr<Context>, boost::noncopyable>("kivo.plugins.opengl.Context", no_init)
        .def("makeCurrent", &Context::makeCurrent)
        .def("swapBuffers", &swapBuffers);
    // core::Plugin as a base lets the plug-in object also be used where a core plug-in is
    // expected.
    class_<OpenGL, boost::shared_ptr<OpenGL>, bases<core::Plugin>, boost::noncopyable>(
        "kivo.plugins.opengl.OpenGL", no_init)
        .def("createContext", &createContext)
        .def("createCg", &OpenGL::createCg)
        .def("createWindow", &createWindow);
    class_<Window, boost::shared_ptr<Window>, bases<core::Lockable>, boost::noncopyable>(
        "kivo.plugins.opengl.Window", no_init)
        .def("width", &width)
        .def("height", &height);
    // Registering WindowImpl with Window as its base lets a WindowImpl from createPlatformWindow
    // convert to a Window in Python.
    class_<WindowImpl, boost::shared_ptr<WindowImpl>, bases<Window>, boost::noncopyable>(
        "kivo.plugins.opengl.WindowImpl", no_init);
    class_<Plugin, boost::shared_ptr<Plugin>, bases<OpenGL>, boost::noncopyable>("kivo.plugins.opengl.Plugin",
                                                                                  no_init);
    register_gl_bindings(core, python);
    register_cg_bindings(core, python);
    debug("registering opengl python object");
    // Comes last: converting self needs the Plugin class chain above to be registered already.
    python->set("plugins.opengl.OpenGL", object(self));
}

} // namespace opengl
} // namespace plugins
} // namespace kivo
