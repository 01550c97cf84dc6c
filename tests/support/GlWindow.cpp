/*
 * Opens an X display and picks a double-buffered RGBA frame buffer configuration with a 16-bit
 * depth buffer. It maps a window for that configuration, then creates a GL 4.5 compatibility
 * context through glXCreateContextAttribsARB and makes it current on the constructing thread. All
 * X and GLX handles sit in a State behind a pointer, so the header includes nothing from X.
 * destroy() frees whatever was made, in reverse order, for both the destructor and the
 * constructor's failure path.
 */
#include "tests/support/GlWindow.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

#include <stdexcept>

// The Cg layer remembers things per GL context by address; an owner tells it
// before destroying a context (as the OpenGL plug-in does), so that a new
// context at the same address starts afresh. Weak, so that suites without
// the Cg layer need not link it.
extern "C" void kivoCgGLForgetContext(const void* glContext) __attribute__((weak));

namespace kivo {
namespace test {

namespace {

// The signature of glXCreateContextAttribsARB, which is reached only through glXGetProcAddress.
typedef GLXContext (*CreateContextAttribs)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

const int GLX_CONTEXT_MAJOR = 0x2091;         // GLX_CONTEXT_MAJOR_VERSION_ARB
const int GLX_CONTEXT_MINOR = 0x2092;         // GLX_CONTEXT_MINOR_VERSION_ARB
const int GLX_CONTEXT_PROFILE = 0x9126;       // GLX_CONTEXT_PROFILE_MASK_ARB
const int GLX_COMPATIBILITY_PROFILE = 0x0002; // GLX_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB

} // namespace

// Every handle starts null or zero, so destroy() frees only what the constructor got as far as
// making.
struct GlWindow::State {
    Display* display = nullptr;
    Window window = 0;
    Colormap colormap = 0;
    GLXContext context = nullptr;
};

GlWindow::GlWindow(int width, int height) : _state(new State), _width(width), _height(height) {
    State& s = *_state;
    try {
        s.display = XOpenDisplay(nullptr);
        if (!s.display)
            throw std::runtime_error("GlWindow: cannot open the display");
        const int attributes[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_DOUBLEBUFFER,
                                  True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DEPTH_SIZE, 16,
                                  None};
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(s.display, DefaultScreen(s.display), attributes, &count);
        if (!configs || count == 0)
            throw std::runtime_error("GlWindow: no GLX frame buffer configuration");
        // Only the first matching configuration is used, and only its handle is kept, so the array
        // is freed here.
        const GLXFBConfig config = configs[0];
        XFree(configs);
        XVisualInfo* visual = glXGetVisualFromFBConfig(s.display, config);
        if (!visual)
            throw std::runtime_error("GlWindow: no visual");
        const Window root = RootWindow(s.display, visual->screen);
        // The window gets a colormap made for the chosen visual, passed with CWColormap below.
        s.colormap = XCreateColormap(s.display, root, visual->visual, AllocNone);
        XSetWindowAttributes windowAttributes = {};
        windowAttributes.colormap = s.colormap;
        // StructureNotifyMask is what lets the MapNotify wait below receive the event.
        windowAttributes.event_mask = StructureNotifyMask;
        s.window = XCreateWindow(s.display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                 0, visual->depth, InputOutput, visual->visual, CWColormap | CWEventMask,
                                 &windowAttributes);
        XFree(visual);
        XMapWindow(s.display, s.window);
        // Blocks until this window's MapNotify arrives, skipping other structure events, so the
        // window is mapped before the context is created and made current.
        XEvent event;
        do
            XWindowEvent(s.display, s.window, StructureNotifyMask, &event);
        while (event.type != MapNotify);

        const auto create = reinterpret_cast<CreateContextAttribs>(
            glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
        if (!create)
            throw std::runtime_error("GlWindow: glXCreateContextAttribsARB missing");
        const int contextAttributes[] = {GLX_CONTEXT_MAJOR, 4, GLX_CONTEXT_MINOR, 5, GLX_CONTEXT_PROFILE,
                                         GLX_COMPATIBILITY_PROFILE, None};
        // No context to share lists with (nullptr), and direct rendering is asked for (True).
        s.context = create(s.display, config, nullptr, True, contextAttributes);
        if (!s.context)
            throw std::runtime_error("GlWindow: no GL 4.5 compatibility context");
        makeCurrent();
    } catch (...) {
        destroy();
        throw;
    }
}

GlWindow::~GlWindow() {
    destroy();
}

void GlWindow::destroy() {
    if (!_state)
        return;
    State& s = *_state;
    if (s.display) {
        if (s.context) {
            // A context current on this thread is released before it is destroyed, so the thread
            // is not left with a destroyed context current.
            if (glXGetCurrentContext() == s.context)
                glXMakeCurrent(s.display, None, nullptr);
            // The weak symbol's address is null when the Cg layer is not linked, so the call is
            // skipped then.
            if (kivoCgGLForgetContext)
                kivoCgGLForgetContext(s.context);
            glXDestroyContext(s.display, s.context);
        }
        if (s.window)
            XDestroyWindow(s.display, s.window);
        if (s.colormap)
            XFreeColormap(s.display, s.colormap);
        // The display closes last because the context, window and colormap are all freed through
        // it.
        XCloseDisplay(s.display);
    }
    delete _state;
    // With _state null, a further call returns at once.
    _state = nullptr;
}

const void* GlWindow::glContext() const { return _state->context; }

void GlWindow::makeCurrent() {
    // Throws rather than let a test draw without a current context.
    if (!glXMakeCurrent(_state->display, _state->window, _state->context))
        throw std::runtime_error("GlWindow: glXMakeCurrent failed");
}

void GlWindow::release() {
    glXMakeCurrent(_state->display, None, nullptr);
}

} // namespace test
} // namespace kivo
