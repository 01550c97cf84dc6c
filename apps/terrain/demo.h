#pragma once

// The terrain demo's scene content: the camera's starting pose, its
// fly-through path and keyboard control, and how a failure is described.
// The program and its tests both build on these, so the tests drive exactly
// what the program runs, without a window.

#include "plugins/controllers/InterpolateController.h"
#include "plugins/controllers/KeyboardController.h"
#include "plugins/math/transformation.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/scene/Object.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace kivo {
namespace apps {

typedef plugins::math::TransformationT<float, 4> Transformation;

// At (0, 200, 5), turned in the z-y plane by -30 (radians, as given). The
// path's first action replaces it in the first frame with a positive step.
Transformation startingTransformation();

// The looping fly-through over the terrain: twenty actions, 86.5 seconds a
// pass. Not attached.
boost::shared_ptr<plugins::controllers::InterpolateController> createPath(
    boost::shared_ptr<plugins::scene::Object> camera);

// Pushes and turns the camera on top of the path while keys are held:
// keypad 8/2 forward along the view / along the world's +z, keypad 4/6 and
// the arrow keys sideways, keypad 1/3 and 7/9 turns, keypad -/+ down and
// up. True when any of its keys was down.
bool keyboardCallback(boost::shared_ptr<plugins::scene::Object> object, plugins::opengl::Keyboard* keyboard,
                      const double& step);

// Two callbacks for a simple node controller that the program keeps but
// does not use: ten units a second along the world's +z, and a turn in the
// z-x plane at one radian a second.
bool moveCallback(boost::shared_ptr<plugins::scene::Object> object, const double& step);
bool turnCallback(boost::shared_ptr<plugins::scene::Object> object, const double& step);

// The camera node's two controllers, in the order they were made; released
// in reverse.
struct CameraControllers {
    boost::shared_ptr<plugins::controllers::KeyboardController> keyboard;
    boost::shared_ptr<plugins::controllers::InterpolateController> path;
};

// Gives the camera node its starting transformation, makes the keyboard
// controller and the path and attaches the path first, so that every
// update runs the path and then the keyboard.
CameraControllers setUpCamera(boost::shared_ptr<plugins::scene::Object> cameraNode,
                              plugins::opengl::Keyboard* keyboard);

// The message of the exception being handled, whatever its type: what() of
// a std::exception, the type and text of a pending Python error, or the
// type's name. Only inside a catch block.
std::string failureText();

} // namespace apps
} // namespace kivo
