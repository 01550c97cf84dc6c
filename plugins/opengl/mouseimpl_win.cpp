/*
 * Implements the plug-in's mouse on top of the process-wide window controller. Button codes come
 * from a fixed table indexed by MouseButton. Grabbing and warping go to the controller along with
 * the window's device handle. The grab state is kept in an atomic flag, and a grab still held when
 * the object is destroyed is released. createPlatformMouse is the factory.
 */
#include "plugins/opengl/mouseimpl.h"

#include "core/error.h"
#include "plugins/opengl/win/Controller.h"

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.mouseimpl_win");

// Button codes of the buttons, by button value.
const int buttonCodes[] = {0, 12, 13, 14, 15, 16};

class MouseImplWin : public MouseImpl {
public:
    explicit MouseImplWin(Window* window) : MouseImpl(window), _grabbing(false) {}

    // A grab still held is given back here; a failure is only logged, because an exception must
    // not leave a destructor.
    ~MouseImplWin() override {
        if (!_grabbing.load())
            return;
        try {
            setGrabbing(false);
        } catch (const std::exception& e) {
            logger.error(std::string("unable to release the pointer: ") + e.what());
        }
    }

    ButtonCode buttonCode(MouseButton button) override {
        // A value outside MB_LEFT..MB_X2 would index past buttonCodes, so it is rejected before
        // the lookup.
        if (button < MB_LEFT || button > MB_X2)
            throw core::error("unknown MouseButton");
        return buttonCodes[button];
    }

    std::string buttonName(ButtonCode code) override {
        // Numbers codes from the left button's code: that code gives MOUSE_BUTTON_1, and a code
        // two above it gives MOUSE_BUTTON_3.
        return "MOUSE_BUTTON_" + std::to_string(code - buttonCode(MB_LEFT) + 1);
    }

    bool setGrabbing(bool grab) override {
        // Asking for the mode already in force only warns; the controller is still asked.
        if (grab == _grabbing.load())
            logger.warn("no grabbing mode change needed");
        if (!win::Controller::instance()->mouse_grab(_window->device()->hwnd, grab)) {
            logger.warn(grab ? "unable to grab the pointer" : "unable to release the pointer");
            return false;
        }
        // The flag changes only after the controller has reported success.
        _grabbing.store(grab);
        return true;
    }

    bool grabbing() override { return _grabbing.load(); }

    // Integer halves: an 801 by 600 window sends the pointer to 400, 300.
    void center() override { warp(static_cast<int>(_window->width() / 2), static_cast<int>(_window->height() / 2)); }

    void warp(int x, int y) override {
        std::lock_guard<std::mutex> lock(_warpLock);
        // While grabbing, the stored position restarts at zero under the warp lock, before the
        // pointer moves.
        if (grabbing()) {
            _x.store(0);
            _y.store(0);
        }
        win::Controller::instance()->warp(_window->device()->hwnd, x, y);
    }

private:
    std::uint64_t warpCount() override { return win::Controller::instance()->warps(); }

    std::atomic<bool> _grabbing;
};

} // namespace

MouseImpl* createPlatformMouse(Window* window) { return new MouseImplWin(window); }

} // namespace opengl
} // namespace plugins
} // namespace kivo
