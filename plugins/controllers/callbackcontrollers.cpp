/*
 * Implements the three callback controllers. Each one stores its object, its input device if it
 * has one, and its callback, and required refuses any empty one at construction. Each update
 * passes the controller's own stored object to the callback, whatever object the update pass hands
 * in. The mouse controller also records the pointer position after every callback, so the next
 * call receives the previous one.
 */
#include "plugins/controllers/KeyboardController.h"
#include "plugins/controllers/MouseController.h"
#include "plugins/controllers/SimpleNodeController.h"

#include "core/error.h"

namespace kivo {
namespace plugins {
namespace controllers {

namespace {

// Each of these is used on every update pass without further checks, so an
// empty one is refused when the controller is made rather than crashing a
// later frame.
template <class P>
P required(P pointer, const char* message) {
    // This relies only on the value's boolean test, so one template serves shared_ptr, raw
    // pointers and function pointers.
    if (!pointer)
        throw core::error(message);
    return pointer;
}

} // namespace

KeyboardController::KeyboardController(boost::shared_ptr<scene::Object> object, opengl::Keyboard* keyboard,
                                       Callback callback)
    : _object(required(object, "controller without an object")),
      _keyboard(required(keyboard, "controller without a keyboard")),
      _callback(required(callback, "controller without a callback")) {}

KeyboardController::~KeyboardController() = default;

bool KeyboardController::update(scene::Object&, const double& timeStep) {
    return _callback(_object, _keyboard, timeStep);
}

MouseController::MouseController(boost::shared_ptr<scene::Object> object, opengl::Mouse* mouse, Callback callback)
    : _object(required(object, "controller without an object")),
      _mouse(required(mouse, "controller without a mouse")),
      _lastX(mouse->x()),
      _lastY(mouse->y()),
      _callback(required(callback, "controller without a callback")) {}

MouseController::~MouseController() = default;

bool MouseController::update(scene::Object&, const double& timeStep) {
    const bool changed = _callback(_object, _mouse, timeStep, _lastX, _lastY);
    // This is read after the callback, so the next call's previous position is where the pointer
    // stood at the end of this update.
    _lastX = _mouse->x();
    _lastY = _mouse->y();
    return changed;
}

SimpleNodeController::SimpleNodeController(boost::shared_ptr<scene::Object> object, Callback callback)
    : _object(required(object, "controller without an object")),
      _callback(required(callback, "controller without a callback")) {}

SimpleNodeController::~SimpleNodeController() = default;

bool SimpleNodeController::update(scene::Object&, const double& timeStep) { return update(timeStep); }

bool SimpleNodeController::update(const double& timeStep) { return _callback(_object, timeStep); }

} // namespace controllers
} // namespace plugins
} // namespace kivo
