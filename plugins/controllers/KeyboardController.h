#pragma once

#include "plugins/opengl/OpenGL.h"
#include "plugins/scene/Object.h"

#include <boost/shared_ptr.hpp>

namespace kivo {
namespace plugins {
namespace controllers {

// Hands every update to an application callback together with a window's
// keyboard. Attached to its own object it keeps that object alive, which
// makes a reference cycle the host breaks by dropping the controllers.
class KeyboardController : public scene::Controller {
public:
    // Returns whether it changed the object's local transformation.
    typedef bool (*Callback)(boost::shared_ptr<scene::Object> object, opengl::Keyboard* keyboard,
                             const double& timeStep);

    // The keyboard is not owned. Refuses an empty object, keyboard or
    // callback.
    KeyboardController(boost::shared_ptr<scene::Object> object, opengl::Keyboard* keyboard, Callback callback);
    ~KeyboardController() override;

    // The callback always gets the controller's own object, whatever object
    // the pass hands in.
    bool update(scene::Object& object, const double& timeStep) override;

private:
    boost::shared_ptr<scene::Object> _object;
    opengl::Keyboard* _keyboard;
    Callback _callback;
};

} // namespace controllers
} // namespace plugins
} // namespace kivo
