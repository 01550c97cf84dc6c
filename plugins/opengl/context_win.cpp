#include "plugins/opengl/GlewContext.h"
#include "plugins/opengl/plugin.h"

#include "core/error.h"
#include "plugins/opengl/win/Controller.h"
#include "plugins/opengl/win/x11.h"
#include "standins/cg/CgGL.h"

#include <boost/thread/mutex.hpp>
#include <boost/thread/tss.hpp>

#include <GL/glew.h>
#include <GL/glx.h>

#include <log4cpp/Category.hh>

#include <iterator>
#include <map>
#include <thread>

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.context_win");

// GLEW's entry points are global: one initialisation at a time.
boost::mutex glewMutex;

std::string glString(GLenum name) {
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

} // namespace

// Per thread, the record made current last. Each thread holds a share of
// it, so a record stays readable (and refuses use) after its context is
// gone.
boost::thread_specific_ptr<boost::shared_ptr<GLEWContextStruct>> glew_thread_storage;

namespace {

void makeRecordCurrent(const boost::shared_ptr<GLEWContextStruct>& record) {
    glew_thread_storage.reset(new boost::shared_ptr<GLEWContextStruct>(record));
}

// Which thread each context is current on. GLX (through the vendor-neutral
// dispatch) lets a second thread bind a context that another thread holds,
// so the plug-in keeps the rule itself: one thread per context.
boost::mutex bindingMutex;
std::map<GLXContext, std::thread::id>& owners() {
    static auto* table = new std::map<GLXContext, std::thread::id>();
    return *table;
}

void forgetThread(std::thread::id thread) {
    auto& table = owners();
    for (auto it = table.begin(); it != table.end();)
        it = it->second == thread ? table.erase(it) : std::next(it);
}

// A thread that ends lets go of the context it held.
struct ThreadBinding {
    ~ThreadBinding() {
        boost::mutex::scoped_lock lock(bindingMutex);
        forgetThread(std::this_thread::get_id());
    }
};
boost::thread_specific_ptr<ThreadBinding> threadBinding;

// Binds the context to the calling thread (none: unbinds the thread's).
// GLX may also report success without binding: what counts is what is
// current afterwards.
bool bind(Display* display, WindowHandle drawable, GLXContext context) {
    boost::mutex::scoped_lock lock(bindingMutex);
    const std::thread::id self = std::this_thread::get_id();
    if (context) {
        auto owner = owners().find(context);
        if (owner != owners().end() && owner->second != self)
            return false;
    }
    if (win::connectionLost(display))
        return false;
    win::ErrorTrap trap(display);
    const bool bound = glXMakeCurrent(display, drawable, context) && !trap.error() &&
                       glXGetCurrentContext() == context && (!context || glXGetCurrentDrawable() == drawable);
    if (!bound)
        return false;
    forgetThread(self);
    if (context) {
        owners()[context] = self;
        if (!threadBinding.get())
            threadBinding.reset(new ThreadBinding());
    }
    return true;
}

void destroyContext(Display* display, GLXContext context) {
    win::OwnCall own;
    // The Cg runtime keys what it keeps per GL context by the context's
    // address, which a later context may get again; it lets go while the
    // address is still this context's.
    kivoCgGLForgetContext(context);
    boost::mutex::scoped_lock lock(bindingMutex);
    owners().erase(context);
    // On a lost connection the context is left as it is: GLX would talk to
    // the dead server.
    if (!win::connectionLost(display))
        glXDestroyContext(display, context);
}

struct ContextImpl : Context {
    explicit ContextImpl(Display* display) : _display(display) {}

    ~ContextImpl() override {
        // A thread that still has the record current is refused from now on,
        // instead of reading freed memory.
        if (_glewContext)
            _glewContext->alive.store(false);
        if (_hglrc)
            destroyContext(_display, _hglrc);
    }

    void makeCurrent(boost::shared_ptr<Window> window) override;
    void release() override;
    void swapBuffers(boost::shared_ptr<Window> window) override;

    Display* _display;
    GLXContext _hglrc = nullptr;
    boost::shared_ptr<GLEWContextStruct> _glewContext;
};

WindowHandle drawableOf(const boost::shared_ptr<Window>& window) {
    Device* device = window ? window->device() : nullptr;
    if (!device || !device->hwnd)
        throw core::error("window has no drawing surface");
    return device->hwnd;
}

void ContextImpl::makeCurrent(boost::shared_ptr<Window> window) {
    win::OwnCall own;
    makeRecordCurrent(_glewContext);
    const WindowHandle drawable = drawableOf(window);
    // Current or not, a context whose server is gone draws nowhere: a
    // render loop learns it here or at its next swap.
    if (win::connectionLost(_display))
        throw core::error("unable to make rendering_context current");
    if (glXGetCurrentContext() == _hglrc && glXGetCurrentDrawable() == drawable)
        return;
    logger.debug("makeCurrent - setting context required!");
    if (!bind(_display, drawable, _hglrc))
        throw core::error("unable to make rendering_context current");
}

void ContextImpl::release() {
    win::OwnCall own;
    if (!bind(_display, None, nullptr))
        throw core::error("make Current failed (release)");
}

void ContextImpl::swapBuffers(boost::shared_ptr<Window> window) {
    win::OwnCall own;
    const WindowHandle drawable = drawableOf(window);
    win::ErrorTrap trap(_display);
    // The trap also tells of a server that went away before or during the
    // swap; from then on the connection is left alone.
    if (!win::connectionLost(_display))
        glXSwapBuffers(_display, drawable);
    if (trap.error()) {
        logger.error("swap_buffers failed");
        throw core::error("unable to swap buffers");
    }
}

} // namespace

bool contextCurrent() { return glXGetCurrentContext() != nullptr; }

boost::shared_ptr<Context> createPlatformContext(boost::shared_ptr<Window> window) {
    win::OwnCall own;
    const WindowHandle drawable = drawableOf(window);
    Window::ScopedLock lock(*window);
    Display* display = win::Controller::instance()->glDisplay();
    if (win::connectionLost(display))
        throw core::error("unable to create rendering context");
    boost::shared_ptr<ContextImpl> context(new ContextImpl(display));

    const int wanted[] = {GLX_FBCONFIG_ID, window->device()->fbconfig, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), wanted, &count);
    if (configs && count > 0) {
        win::ErrorTrap trap(display);
        context->_hglrc = glXCreateNewContext(display, configs[0], GLX_RGBA_TYPE, nullptr, True);
        if (trap.error() && context->_hglrc) {
            if (!win::connectionLost(display))
                glXDestroyContext(display, context->_hglrc);
            context->_hglrc = nullptr;
        }
    }
    if (configs)
        XFree(configs);
    if (!context->_hglrc)
        throw core::error("unable to create rendering context");

    if (!bind(display, drawable, context->_hglrc))
        throw core::error("wglMakeCurrent failed! (create)");

    // The record becomes the thread's only once it is complete; a failure
    // leaves the thread's previous record in place.
    boost::shared_ptr<GLEWContextStruct> record(new GLEWContextStruct());
    {
        boost::mutex::scoped_lock glewLock(glewMutex);
        if (glewInit() != GLEW_OK) {
            bind(display, None, nullptr);
            throw core::error("glewInit failed!");
        }
        record->version = glString(GL_VERSION);
        record->renderer = glString(GL_RENDERER);
        record->framebufferObject = GLEW_EXT_framebuffer_object;
        record->vertexBufferObject = GLEW_ARB_vertex_buffer_object;
        record->textureFloat = GLEW_ARB_texture_float;
    }
    context->_glewContext = record;
    makeRecordCurrent(record);

    if (!bind(display, None, nullptr))
        throw core::error("wglMakeCurrent failed! (create - release)");
    return context;
}

} // namespace opengl
} // namespace plugins
} // namespace kivo

GLEWContextStruct* glewGetContext() {
    boost::shared_ptr<GLEWContextStruct>* held = kivo::plugins::opengl::glew_thread_storage.get();
    if (!held || !*held)
        throw kivo::core::error("no gl context made current on this thread");
    if (!(*held)->alive.load())
        throw kivo::core::error("the gl context of this thread was destroyed");
    return held->get();
}
