/*
 * Test helpers that inspect and drive an X server from outside the plug-in under test. Most
 * helpers open their own short-lived Xlib connection by display name through connect, whose
 * unique_ptr deleter closes it on every return or throw, so their requests are separate from the
 * plug-in's connection. The free functions that change server state call XSync before their
 * connection closes. PlainWindow, PointerGrab and RepeatCounter instead release a connection from
 * connect and keep it for their lifetime, closing it in their destructors, to act as another
 * client. Resizer drives its own connection on a background thread until stopped.
 */
#include "tests/plugins/opengl/Harness.h"


#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>

#include <GL/glx.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kivo {
namespace test {

namespace {

// Deleter that lets unique_ptr close an Xlib connection, so the helpers below close theirs on
// every return, including when a later call throws.
struct Closer {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Throws runtime_error naming the display instead of returning null, so callers never check for a
// failed open.
std::unique_ptr<Display, Closer> connect(const std::string& name) {
    std::unique_ptr<Display, Closer> display(XOpenDisplay(name.c_str()));
    if (!display)
        throw std::runtime_error("cannot open display " + name);
    return display;
}

// Calls f on each child of the root window, that is each top-level window, in the order XQueryTree
// lists them. When the query fails f is never called; the child list is freed afterwards.
template <class F>
void forEachTopLevel(Display* display, F f) {
    ::Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i)
        f(children[i]);
    if (children)
        XFree(children);
}

} // namespace

// Creates the window through the platform factory with an empty plugin pointer, then creates its
// input before returning, so callers get a window whose keyboard and mouse exist.
boost::shared_ptr<plugins::opengl::WindowImpl> openWindow(const boost::shared_ptr<plugins::opengl::WindowSystem>& system,
                                                          unsigned int width, unsigned int height,
                                                          const std::string& title, bool fullscreen) {
    boost::shared_ptr<plugins::opengl::WindowImpl> window =
        plugins::opengl::createPlatformWindow(boost::shared_ptr<plugins::opengl::Plugin>(), system, width, height,
                                              title, fullscreen);
    window->createInput();
    return window;
}

bool glContextCurrent() { return glXGetCurrentContext() != nullptr; }

// Counts top-level windows whose WM_CLASS class part is exactly "kivo.plugins.opengl.window";
// windows without a class hint are skipped, and both strings XGetClassHint allocates are freed for
// each hinted window.
int countPluginWindows(const std::string& name) {
    auto display = connect(name);
    int found = 0;
    forEachTopLevel(display.get(), [&](::Window window) {
        XClassHint hint = {};
        if (XGetClassHint(display.get(), window, &hint)) {
            if (hint.res_class && std::string(hint.res_class) == "kivo.plugins.opengl.window")
                ++found;
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    });
    return found;
}

bool hasFullscreenState(const std::string& name, unsigned long window) {
    auto display = connect(name);
    const Atom state = XInternAtom(display.get(), "_NET_WM_STATE", False);
    const Atom fullscreen = XInternAtom(display.get(), "_NET_WM_STATE_FULLSCREEN", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool found = false;
    // The length 16 is in 32-bit units, so at most the first 16 atoms of _NET_WM_STATE are read;
    // count is how many came back. found becomes true once any of them is the full-screen atom,
    // and a window without the property gives false.
    if (XGetWindowProperty(display.get(), window, state, 0, 16, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            found = found || atoms[i] == fullscreen;
        XFree(data);
    }
    return found;
}

// Compares each top-level window's WM_NAME with title exactly; when several match, the last one
// XQueryTree lists wins, and 0 means none.
unsigned long findWindowNamed(const std::string& name, const std::string& title) {
    auto display = connect(name);
    unsigned long found = 0;
    forEachTopLevel(display.get(), [&](::Window window) {
        char* windowName = nullptr;
        if (XFetchName(display.get(), window, &windowName) && windowName) {
            if (title == windowName)
                found = window;
            XFree(windowName);
        }
    });
    return found;
}

// Reads the size on a fresh connection, so it is what the server holds at the moment of the call.
void windowSize(const std::string& name, unsigned long window, int& width, int& height) {
    auto display = connect(name);
    XWindowAttributes attributes = {};
    XGetWindowAttributes(display.get(), window, &attributes);
    width = attributes.width;
    height = attributes.height;
}

// Stops and joins the thread so a destroyed Resizer never leaves a joinable std::thread behind,
// which would terminate the program.
Resizer::~Resizer() { stop(); }

// Clears the stop flag, then starts a thread with its own connection; name and window are captured
// by copy, so the caller's string need not outlive the thread.
void Resizer::start(const std::string& name, unsigned long window) {
    _stop.store(false);
    _thread = std::thread([this, name, window] {
        auto display = connect(name);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Width cycles through 100 to 149: i = 0 gives 100, i = 49 gives 149, i = 50 gives 100
        // again, while height stays 100. The loop ends on stop or after ten seconds, whichever
        // comes first.
        for (int i = 0; !_stop.load() && std::chrono::steady_clock::now() < end; ++i) {
            XResizeWindow(display.get(), window, static_cast<unsigned int>(100 + i % 50), 100);
            // XSync waits for the server to process each resize before the next, so the rate is
            // what the server takes and a stop is seen within one round trip.
            XSync(display.get(), False);
        }
    });
}

// Sets the flag the loop checks each round, then waits for the thread; calling it twice or before
// start only sets the flag, since join runs only on a joinable thread.
void Resizer::stop() {
    _stop.store(true);
    if (_thread.joinable())
        _thread.join();
}

// Offers a mode of the given size on the first RandR output; throws when the server reports no
// output.
void addScreenMode(const std::string& name, int width, int height) {
    auto display = connect(name);
    const ::Window root = DefaultRootWindow(display.get());
    XRRScreenResources* resources = XRRGetScreenResources(display.get(), root);
    if (!resources || resources->noutput < 1)
        throw std::runtime_error("no output to add a mode to");
    std::string modeName = std::to_string(width) + "x" + std::to_string(height);
    XRRModeInfo mode = {};
    mode.width = static_cast<unsigned int>(width);
    mode.height = static_cast<unsigned int>(height);
    // The other timings derive from the size: for 800x600, hSyncStart 816, hSyncEnd 912, hTotal
    // 960, vSyncStart 610, vSyncEnd 612, vTotal 645, and the name is "800x600".
    mode.dotClock = 25175000;
    mode.hSyncStart = mode.width + 16;
    mode.hSyncEnd = mode.width + 112;
    mode.hTotal = mode.width + 160;
    mode.vSyncStart = mode.height + 10;
    mode.vSyncEnd = mode.height + 12;
    mode.vTotal = mode.height + 45;
    mode.name = &modeName[0];
    mode.nameLength = static_cast<unsigned int>(modeName.size());
    const RRMode id = XRRCreateMode(display.get(), root, &mode);
    // The mode is only added to outputs[0]'s list, not switched to, so the screen size stays as it
    // was.
    XRRAddOutputMode(display.get(), resources->outputs[0], id);
    XRRFreeScreenResources(resources);
    XSync(display.get(), False);
}

// Picks the RandR size entry at the current configuration index, which is the size the server is
// set to rather than the root window's geometry.
void currentScreenSize(const std::string& name, int& width, int& height) {
    auto display = connect(name);
    XRRScreenConfiguration* config = XRRGetScreenInfo(display.get(), DefaultRootWindow(display.get()));
    int count = 0;
    XRRScreenSize* sizes = XRRConfigSizes(config, &count);
    Rotation rotation;
    const int current = XRRConfigCurrentConfiguration(config, &rotation);
    width = sizes[current].width;
    height = sizes[current].height;
    XRRFreeScreenConfigInfo(config);
}

// The outer connection only supplies the root window id; windowSize opens a second connection to
// read the root's size.
void screenSize(const std::string& name, int& width, int& height) {
    auto display = connect(name);
    windowSize(name, DefaultRootWindow(display.get()), width, height);
}

// Builds the WM_PROTOCOLS client message with WM_DELETE_WINDOW in its first data word, the ICCCM
// form a window manager sends for a close box. With an empty event mask XSendEvent delivers it to
// the client that created the window, and XSync pushes it out before the connection closes.
void sendCloseRequest(const std::string& name, unsigned long window) {
    auto display = connect(name);
    XEvent close = {};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), window, False, NoEventMask, &close);
    XSync(display.get(), False);
}

// True only when the attributes are read and the map state is IsViewable, which needs the window
// and all its ancestors mapped.
bool isViewable(const std::string& name, unsigned long window) {
    auto display = connect(name);
    XWindowAttributes attributes = {};
    return XGetWindowAttributes(display.get(), window, &attributes) && attributes.map_state == IsViewable;
}

// Counts the threads whose /proc/self/task/<id>/comm line equals name; getline drops the trailing
// newline. Linux keeps at most 15 characters of a thread name, so a longer name never matches.
int threadsNamed(const std::string& name) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++found;
    }
    return found;
}

// x and y receive root-window coordinates; the other outputs are discarded.
void pointerPosition(const std::string& name, int& x, int& y) {
    auto display = connect(name);
    ::Window root, child;
    int wx, wy;
    unsigned int mask;
    XQueryPointer(display.get(), DefaultRootWindow(display.get()), &root, &child, &x, &y, &wx, &wy, &mask);
}

// The connection is released from connect's unique_ptr and owned by the object, which closes it in
// the destructor.
PlainWindow::PlainWindow(const std::string& name, int x, int y, int width, int height)
    : _display(connect(name).release()) {
    _window = XCreateSimpleWindow(_display, DefaultRootWindow(_display), x, y, static_cast<unsigned int>(width),
                                  static_cast<unsigned int>(height), 0, 0, 0);
    XStoreName(_display, _window, "plain");
    // StructureNotifyMask makes the server report MapNotify; the loop drops every other event
    // until it arrives, so the window is mapped when the constructor returns. The name "plain"
    // lets findWindowNamed find it.
    XSelectInput(_display, _window, StructureNotifyMask);
    XMapWindow(_display, _window);
    XEvent event;
    do
        XNextEvent(_display, &event);
    while (event.type != MapNotify);
}

PlainWindow::~PlainWindow() {
    XDestroyWindow(_display, _window);
    XCloseDisplay(_display);
}

// Grabs the pointer on the root window, so no other client, the plug-in included, can grab it
// while this object lives; any result other than GrabSuccess throws.
PointerGrab::PointerGrab(const std::string& name) : _display(connect(name).release()) {
    if (XGrabPointer(_display, DefaultRootWindow(_display), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                     None, None, CurrentTime) != GrabSuccess)
        throw std::runtime_error("grab failed");
    XSync(_display, False);
}

PointerGrab::~PointerGrab() {
    XUngrabPointer(_display, CurrentTime);
    XCloseDisplay(_display);
}

// The XInput extension's major opcode is kept to recognise its generic events in repeats().
// XIQueryVersion announces XI 2.0 support, which the server needs before XISelectEvents accepts
// XI2 masks.
RepeatCounter::RepeatCounter(const std::string& name, unsigned long window) : _display(connect(name).release()) {
    int event = 0, error = 0;
    XQueryExtension(_display, "XInputExtension", &_opcode, &event, &error);
    int major = 2, minor = 0;
    XIQueryVersion(_display, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    // Selects only XI_KeyPress from every master device on the window; XSync makes the selection
    // take effect before the constructor returns.
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask = {XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(_display, window, &mask, 1);
    XSync(_display, False);
}

RepeatCounter::~RepeatCounter() { XCloseDisplay(_display); }

// Drains the events already pending; each XI key press flagged XIKeyRepeat adds one and other
// events are discarded. The count accumulates, so it is the total since construction, not since
// the last call.
int RepeatCounter::repeats() {
    while (XPending(_display)) {
        XEvent event;
        XNextEvent(_display, &event);
        if (event.type == GenericEvent && event.xcookie.extension == _opcode &&
            XGetEventData(_display, &event.xcookie)) {
            const XIDeviceEvent* key = static_cast<XIDeviceEvent*>(event.xcookie.data);
            if (key->flags & XIKeyRepeat)
                ++_repeats;
            XFreeEventData(_display, &event.xcookie);
        }
    }
    return _repeats;
}

// XkbUseCoreKbd applies the rate to the core keyboard, delay and interval in milliseconds; XSync
// applies it before returning.
void setAutoRepeat(const std::string& name, unsigned int delay, unsigned int interval) {
    auto display = connect(name);
    XkbSetAutoRepeatRate(display.get(), XkbUseCoreKbd, delay, interval);
    XSync(display.get(), False);
}

} // namespace test
} // namespace kivo
