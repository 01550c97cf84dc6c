/*
 * Creates the plug-in's windows and forwards input and resize events from the window controller to
 * them. A WindowSystemImpl connects to four of the controller's signals. Each slot looks up the
 * registered window by its handle and passes the event to that window's size, keyboard or mouse.
 * createPlatformWindow may switch the display mode for fullscreen. It then has the controller
 * create the device, takes the client size, and registers the window with the system.
 * WindowImplWin owns the device and has the controller destroy it when the window goes.
 */
#include "plugins/opengl/windowimpl.h"

#include "plugins/opengl/win/Controller.h"
#include "plugins/opengl/win/dialog.h"

#include <boost/bind/bind.hpp>
#include <boost/signals2/connection.hpp>

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.impl_win");

const char* const fullscreenTitle = "Tovu GL";
const char* const fullscreenQuestion =
    "The Requested Fullscreen Mode Is Not Supported By\nYour Video Card. Use Windowed Mode Instead?";

// Forwards the controller's window events to the window they concern.
struct WindowSystemImpl : WindowSystem {
    WindowSystemImpl() : _controller(win::Controller::instance()) {}

    // The slots track the window system itself: it stays alive while one of
    // them runs on another thread, and its connections end with it.
    void connect(const boost::shared_ptr<WindowSystemImpl>& self) {
        using namespace boost::placeholders;
        typedef win::Controller C;
        // Each connection is kept in a scoped_connection member, so it is dropped when the window
        // system is destroyed.
        _size = _controller->size_signal.connect(
            C::size_signal_type::slot_type(&WindowSystemImpl::onResize, this, _1, _2, _3).track(self));
        _key = _controller->key_signal.connect(
            C::key_signal_type::slot_type(&WindowSystemImpl::onKey, this, _1, _2, _3).track(self));
        _motion = _controller->motion_signal.connect(
            C::motion_signal_type::slot_type(&WindowSystemImpl::onMotion, this, _1, _2, _3, _4).track(self));
        _button = _controller->button_signal.connect(
            C::button_signal_type::slot_type(&WindowSystemImpl::onButton, this, _1, _2, _3).track(self));
    }

    // Only the recorded size changes; an event for a handle with no registered window is ignored.
    void onResize(WindowHandle hwnd, unsigned int width, unsigned int height) {
        if (boost::shared_ptr<WindowImpl> window = findWindow(hwnd)) {
            window->setWidth(width);
            window->setHeight(height);
        }
    }

    void onKey(WindowHandle hwnd, int code, bool pressed) {
        if (boost::shared_ptr<WindowImpl> window = findWindow(hwnd))
            window->keyboardImpl()->keyEvent(code, pressed);
    }

    void onMotion(WindowHandle hwnd, int x, int y, std::uint64_t warpsBefore) {
        if (boost::shared_ptr<WindowImpl> window = findWindow(hwnd))
            window->mouseImpl()->motionEvent(x, y, warpsBefore);
    }

    // The controller gives no position with a button, so the mouse's recorded position is passed
    // on; buttonEvent then sees no movement and fires no motion.
    void onButton(WindowHandle hwnd, int code, bool pressed) {
        if (boost::shared_ptr<WindowImpl> window = findWindow(hwnd)) {
            MouseImpl* mouse = window->mouseImpl();
            mouse->buttonEvent(code, pressed, mouse->x(), mouse->y());
        }
    }

    // The controller is a process-wide instance; createPlatformWindow reaches it through here.
    win::Controller* _controller;
    boost::signals2::scoped_connection _size;
    boost::signals2::scoped_connection _key;
    boost::signals2::scoped_connection _motion;
    boost::signals2::scoped_connection _button;
};

struct WindowImplWin : WindowImpl {
    WindowImplWin(boost::shared_ptr<Plugin> plugin, boost::shared_ptr<WindowSystemImpl> system)
        : WindowImpl(plugin, system) {}

    // Member order matters here: the input objects are reset before the device is handed back to
    // the controller.
    ~WindowImplWin() override {
        // Keyboard and mouse go while the X window still exists, so that a
        // pointer grab ends first.
        _keyboard.reset();
        _mouse.reset();
        // A window whose device was never created has nothing to destroy.
        if (!_device)
            return;
        // A failure is logged and swallowed, because a destructor that lets an exception escape
        // ends the program.
        try {
            win::Controller::instance()->destroyWindow(_device);
        } catch (const std::exception& e) {
            logger.error(std::string("unable to destroy window: ") + e.what());
        }
    }

    Device* device() override { return _device.get(); }

    boost::shared_ptr<Device> _device;
};

} // namespace

// The connections need the owning pointer for tracking, so they are made here after construction,
// not in the constructor.
boost::shared_ptr<WindowSystem> createWindowSystem() {
    boost::shared_ptr<WindowSystemImpl> system(new WindowSystemImpl());
    system->connect(system);
    return system;
}

boost::shared_ptr<WindowImpl> createPlatformWindow(boost::shared_ptr<Plugin> plugin,
                                                   boost::shared_ptr<WindowSystem> system, unsigned int width,
                                                   unsigned int height, const std::string& title,
                                                   bool fullscreen) {
    // The cast assumes the system came from createWindowSystem.
    boost::shared_ptr<WindowSystemImpl> systemImpl = boost::static_pointer_cast<WindowSystemImpl>(system);
    boost::shared_ptr<WindowImplWin> window(new WindowImplWin(plugin, systemImpl));
    win::Controller* controller = systemImpl->_controller;

    // True only when this call switched the display mode, so only then is the mode given back on
    // failure and marked on the device.
    bool holdsMode = false;
    if (fullscreen) {
        switch (controller->changeDisplayMode(width, height)) {
        case win::Controller::MODE_CHANGED:
            holdsMode = true;
            break;
        case win::Controller::MODE_UNCHANGED:
            break;
        case win::Controller::MODE_UNAVAILABLE:
            // If the user agrees, a plain window is made. If not, fullscreen is still asked of the
            // controller at the unavailable size.
            if (win::askYesNo(controller->displayName(), fullscreenTitle, fullscreenQuestion))
                fullscreen = false;
            break;
        }
    }
    try {
        window->_device = controller->createWindow(width, height, title, fullscreen);
    } catch (...) {
        if (holdsMode)
            controller->releaseDisplayMode();
        throw;
    }
    window->_device->holdsDisplayMode = holdsMode;

    // The size stored on the window is the client size the controller reports, not the requested
    // width and height.
    unsigned int clientWidth = 0, clientHeight = 0;
    controller->clientSize(window->_device->hwnd, clientWidth, clientHeight);
    window->setWidth(clientWidth);
    window->setHeight(clientHeight);
    // Registration comes last, so a failure earlier leaves no half-made window registered.
    system->registerWindow(window);
    return window;
}

} // namespace opengl
} // namespace plugins
} // namespace kivo
