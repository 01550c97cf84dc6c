#pragma once

#include "plugins/opengl/OpenGL.h"
#include "plugins/scene/Object.h"

#include <boost/shared_ptr.hpp>

namespace kivo {
namespace plugins {
namespace controllers {

// Hands every update to an application callback together with a window's
// mouse and the pointer position read at the end of the previous update, so
// the callback can work with the pointer's movement.
class MouseController : public scene::Controller {
public:
    // Returns whether it changed the object's local transformation.
    typedef bool (*Callback)(boost::shared_ptr<scene::Object> object, opengl::Mouse* mouse, const double& timeStep,
                             int previousX, int previousY);

    // The mouse is not owned. The first update's previous position is the
    // pointer's position at construction. Refuses an empty object, mouse or
    // callback.
    MouseController(boost::shared_ptr<scene::Object> object, opengl::Mouse* mouse, Callback callback);
    ~MouseController() override;

    bool update(scene::Object& object, const double& timeStep) override;

private:
    boost::shared_ptr<scene::Object> _object;
    opengl::Mouse* _mouse;
    int _lastX;
    int _lastY;
    Callback _callback;
};

} // namespace controllers
} // namespace plugins
} // namespace kivo
