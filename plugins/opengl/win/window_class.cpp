/*
 * Creates, tracks and destroys the GL windows of the controller thread and handles their X events.
 * do_create_window picks a GLX frame-buffer configuration on the GL connection and makes a window
 * with its visual on the controller's connection. It then sets the window's properties, registers
 * it with the input thread and waits for it to be shown. _window_info and _cursor_visible record
 * each window made here until do_destroy_window or a failed creation removes it. window_proc turns
 * size, focus and close events into signals, and do_mouse_grab holds the pointer through the input
 * connection while hiding the cursor on this one.
 */
#include "plugins/opengl/win/Controller.h"

#include "core/error.h"
#include "plugins/opengl/win/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <GL/glx.h>

#include <log4cpp/Category.hh>

#include <chrono>
#include <cstring>

#include <poll.h>

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

// Used as both the instance name and the class name of the WM_CLASS hint that every window gets.
const char* window_class_name = "kivo.plugins.opengl.window";

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.win32.window_class");

// The largest size the protocol can carry.
const unsigned int maxWindowSize = 32767;
// How long wait_for_map waits for the server to show a new window before giving up on focusing it.
const std::chrono::seconds mapTimeout(5);

// Focus moves between the pointer's windows or into children do not change
// which of our windows has the keyboard.
bool isFocusChange(const XFocusChangeEvent& event) {
    return event.detail != NotifyPointer && event.detail != NotifyInferior;
}

} // namespace

// Handles one event read by the controller thread. Handled cases return; the rest reach only the
// debug log.
void Controller::window_proc(XEvent& event) {
    switch (event.type) {
    case ConfigureNotify: {
        const XConfigureEvent& configure = event.xconfigure;
        auto it = _window_info.find(configure.window);
        if (it == _window_info.end())
            return;
        const unsigned int width = static_cast<unsigned int>(configure.width);
        const unsigned int height = static_cast<unsigned int>(configure.height);
        // ConfigureNotify also comes for moves and restacking, and only a changed size fires a
        // signal. A 640 by 480 window moved from 0,0 to 10,10 fires nothing.
        if (it->second.width == width && it->second.height == height)
            return;
        it->second.width = width;
        it->second.height = height;
        fire([this, &configure, width, height] { size_signal(configure.window, width, height); });
        return;
    }
    case FocusIn:
    case FocusOut:
        if (isFocusChange(event.xfocus))
            fire([this, &event] { focus_signal(event.xfocus.window, event.type == FocusIn); });
        return;
    case Expose:
        return;
    case ClientMessage:
        // The close box does nothing: the window is not closed.
        if (event.xclient.message_type == _wm_protocols &&
            static_cast<unsigned long>(event.xclient.data.l[0]) == _wm_delete_window) {
            logger.debug("close request ignored");
            return;
        }
        break;
    default:
        break;
    }
    if (logger.isDebugEnabled())
        logger.debug("calling DefWindowProc with message: " + event_name(event.type));
}

void Controller::do_create_window(boost::shared_ptr<Device> device, unsigned int width, unsigned int height,
                                  const std::string& title, bool fullscreen) {
    // Any zero side, or any side above the protocol's limit, is refused before a single request is
    // sent.
    if (width == 0 || height == 0 || width > maxWindowSize || height > maxWindowSize)
        throw core::error("unable to create window");
    OwnCall own;
    // A window needs all three connections: its own, GL's for its visual and
    // the input thread's for its events.
    for (_XDisplay* display : {_display, _gl_display, _input_display})
        if (connectionLost(display))
            throw core::error("unable to create window");

    // The frame-buffer configuration comes first: the window must be made
    // with its visual for GL to draw into it.
    const int screen = DefaultScreen(_display);
    // Asks for a double-buffered, true-colour RGBA window with at least one bit per colour and a
    // 16-bit depth buffer; the first matching configuration is taken.
    const int attributes[] = {GLX_X_RENDERABLE, True,         GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE,
                              GLX_RGBA_BIT,     GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR, GLX_DOUBLEBUFFER, True,
                              GLX_RED_SIZE,     1,            GLX_GREEN_SIZE,    1,              GLX_BLUE_SIZE,
                              1,                GLX_DEPTH_SIZE, 16,              None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(_gl_display, screen, attributes, &count);
    if (!configs || count == 0) {
        if (configs)
            XFree(configs);
        throw core::error("unable to choose pixel format");
    }
    // The configuration's id goes to the device, and its visual id selects the visual on the
    // controller's connection, since the GLXFBConfig array is freed here.
    int fbconfig = 0, visualId = 0;
    glXGetFBConfigAttrib(_gl_display, configs[0], GLX_FBCONFIG_ID, &fbconfig);
    glXGetFBConfigAttrib(_gl_display, configs[0], GLX_VISUAL_ID, &visualId);
    XFree(configs);

    XVisualInfo wanted = {};
    wanted.visualid = static_cast<VisualID>(visualId);
    wanted.screen = screen;
    int visuals = 0;
    // Looked up by id and screen on _display, the connection where the window is made.
    XVisualInfo* visual = XGetVisualInfo(_display, VisualIDMask | VisualScreenMask, &wanted, &visuals);
    if (!visual)
        throw core::error("unable to set pixel format");

    // The trap collects the asynchronous errors of every request made from here on. The XSync
    // before each check makes those errors arrive first.
    ErrorTrap trap(_display);
    const ::Window root = RootWindow(_display, screen);
    const Colormap colormap = XCreateColormap(_display, root, visual->visual, AllocNone);
    XSetWindowAttributes settings = {};
    settings.colormap = colormap;
    settings.background_pixmap = None;
    settings.border_pixel = 0;
    // Structure, focus and exposure events come to the controller thread. Keys, buttons and motion
    // are selected on the input connection by directx_add_window.
    settings.event_mask = StructureNotifyMask | FocusChangeMask | ExposureMask;
    const ::Window window = XCreateWindow(_display, root, 0, 0, width, height, 0, visual->depth, InputOutput,
                                          visual->visual, CWColormap | CWBackPixmap | CWBorderPixel | CWEventMask,
                                          &settings);
    XFree(visual);
    XSync(_display, False);

    // Undoes a partial creation. The records go first; then, unless the connection is lost, the
    // window and colormap are freed with errors silenced, such as for a window that is already
    // missing.
    auto cleanUp = [this, window, colormap] {
        _cursor_visible.erase(window);
        _window_info.erase(window);
        if (connectionLost(_display))
            return;
        ErrorTrap quiet(_display);
        if (window)
            XDestroyWindow(_display, window);
        XFreeColormap(_display, colormap);
        XSync(_display, False);
    };
    if (trap.error() || !window) {
        cleanUp();
        throw core::error("unable to create window");
    }

    // Properties are set before mapping, so a window manager sees the title, class, protocols and
    // fullscreen state when it takes the window on.
    set_window_properties(window, title, fullscreen);
    _cursor_visible[window] = true;
    _window_info[window] = WindowInfo{colormap, width, height};
    try {
        directx_add_window(window);
    } catch (...) {
        cleanUp();
        throw;
    }

    XMapRaised(_display, window);
    // There may be no window manager to hand out the focus: the new window
    // takes it once the server shows it.
    if (wait_for_map(window))
        XSetInputFocus(_display, window, RevertToParent, CurrentTime);
    else
        logger.warn("window was not shown in time");
    XSync(_display, False);
    // Catches errors from the mapping, the focus and the property requests, which the earlier
    // check could not see.
    if (trap.error()) {
        cleanUp();
        throw core::error("unable to create window");
    }
    // The device gets the window only once every step has succeeded.
    device->hwnd = window;
    device->fbconfig = fbconfig;
}

void Controller::set_window_properties(WindowHandle window, const std::string& title, bool fullscreen) {
    XStoreName(_display, window, title.c_str());
    const Atom utf8 = XInternAtom(_display, "UTF8_STRING", False);
    XChangeProperty(_display, window, XInternAtom(_display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));

    XClassHint classHint;
    std::string name = window_class_name;
    // XClassHint takes non-const pointers, hence the local copy; both fields point at the same
    // string.
    classHint.res_name = &name[0];
    classHint.res_class = &name[0];
    XSetClassHint(_display, window, &classHint);

    // Listing WM_DELETE_WINDOW makes a window manager send a ClientMessage for the close box,
    // which window_proc then ignores.
    Atom protocols[] = {_wm_delete_window};
    XSetWMProtocols(_display, window, protocols, 1);

    if (fullscreen) {
        // Frameless at the screen's corner; a window manager that knows the
        // state keeps it above its panels.
        XSizeHints hints = {};
        hints.flags = USPosition | PPosition;
        XSetWMNormalHints(_display, window, &hints);
        const long motif[5] = {2 /* decorations given */, 0, 0 /* none */, 0, 0};
        const Atom motifAtom = XInternAtom(_display, "_MOTIF_WM_HINTS", False);
        XChangeProperty(_display, window, motifAtom, motifAtom, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(motif), 5);
        const Atom state = XInternAtom(_display, "_NET_WM_STATE_FULLSCREEN", False);
        XChangeProperty(_display, window, XInternAtom(_display, "_NET_WM_STATE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&state), 1);
    }
}

// Takes this window's MapNotify out of the queue and leaves every other
// event where it is.
bool Controller::wait_for_map(WindowHandle window) {
    // Polls the socket for the time left and checks the queue again after each wake, so an
    // unrelated event costs one more check, not the full timeout.
    const auto deadline = std::chrono::steady_clock::now() + mapTimeout;
    XEvent event;
    while (!XCheckTypedWindowEvent(_display, window, MapNotify, &event)) {
        if (_display_lost.load())
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd = {ConnectionNumber(_display), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    return true;
}

// Clears the records, device->hwnd and holdsDisplayMode even without a server. Only then does the
// thrown error tell the caller that the controller has stopped.
void Controller::do_destroy_window(boost::shared_ptr<Device> device) {
    // With the server gone the window went with it: only the records go.
    const bool lost = connectionLost(_display);
    if (device->hwnd) {
        const WindowHandle window = device->hwnd;
        _cursor_visible.erase(window);
        auto info = _window_info.find(window);
        if (!lost)
            XDestroyWindow(_display, window);
        if (info != _window_info.end()) {
            if (!lost)
                XFreeColormap(_display, info->second.colormap);
            _window_info.erase(info);
        }
        if (!lost)
            XSync(_display, False);
        device->hwnd = 0;
    }
    // The display mode is given back only by the device that holds it, and the flag is cleared
    // even when the connection is lost.
    if (device->holdsDisplayMode) {
        device->holdsDisplayMode = false;
        if (!lost)
            do_release_display_mode();
    }
    if (lost)
        throw core::error("window controller is not running");
}

// Returns false for a window not made here, a lost connection or a refused grab. Otherwise
// _cursor_visible records whether the cursor now shows.
bool Controller::do_mouse_grab(WindowHandle window, bool grab) {
    auto entry = _cursor_visible.find(window);
    if (entry == _cursor_visible.end() || connectionLost(_display) || connectionLost(_input_display))
        return false;
    // The grab confines the pointer to the window and shows the invisible cursor while it is held.
    if (grab) {
        // The grab belongs to the input thread's connection, so that the
        // pointer's events keep reaching it while the pointer is held.
        const int status =
            XGrabPointer(_input_display, window, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                         GrabModeAsync, GrabModeAsync, window, _invisible_cursor, CurrentTime);
        // The grab's round trip on the input connection may read events into Xlib's queue, which
        // does not make the socket readable. The wake makes the input thread look at that queue.
        wake(_input_wake_fd);
        if (status != GrabSuccess) {
            if (logger.isWarnEnabled())
                logger.warn("pointer grab refused: " + std::to_string(status));
            return false;
        }
        entry->second = false;
        XDefineCursor(_display, window, _invisible_cursor);
    } else {
        XUngrabPointer(_input_display, CurrentTime);
        XFlush(_input_display);
        wake(_input_wake_fd);
        entry->second = true;
        XUndefineCursor(_display, window);
    }
    // Sends the cursor change made on the controller's connection.
    XFlush(_display);
    return true;
}

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
