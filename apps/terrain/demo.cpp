// Python's header must come first.
#include <boost/python/errors.hpp>

#include "apps/terrain/demo.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace kivo {
namespace apps {

namespace {

namespace controllers = plugins::controllers;
namespace scene = plugins::scene;
typedef plugins::math::Vector<float, 3> V;
typedef plugins::opengl::Keyboard Keyboard;

// Narrows each coordinate to float, the vector type the transformation is built from.
Transformation translation(double x, double y, double z) {
    return Transformation::translation(V(float(x), float(y), float(z)));
}

void fill(float* v, float x, float y, float z) {
    v[0] = x;
    v[1] = y;
    v[2] = z;
}

// The pending Python error as the last line of its traceback would show
// it. The set-up has unwound by now, and with it whatever held the Python
// plug-in, so the GIL is taken directly; the error is kept in this thread's
// state, which outlives the Python plug-in's lock.
std::string pythonErrorText() {
    if (!Py_IsInitialized())
        return "Python error";
    // Every path from here on reaches the matching PyGILState_Release, so the GIL is never left
    // held.
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // PyErr_Fetch hands over the three references and clears the pending error, which is why each
    // is released with Py_XDECREF below.
    PyErr_Fetch(&type, &value, &traceback);
    std::string text = "Python error";
    if (type) {
        // Normalising turns a raw value into an exception instance, so that its str() is the
        // message a traceback would print.
        PyErr_NormalizeException(&type, &value, &traceback);
        // tp_name is the type's name. A ValueError raised with "bad size" gives "ValueError: bad
        // size", and an empty message gives just "ValueError".
        text = PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Python error";
        if (PyObject* message = value ? PyObject_Str(value) : nullptr) {
            const char* utf8 = PyUnicode_AsUTF8(message);
            if (utf8 && *utf8)
                text += std::string(": ") + utf8;
            Py_DECREF(message);
        }
        // A message that cannot be turned into text leaves only the type.
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyGILState_Release(gil);
    return text;
}

std::string typeName(const std::type_info* type) {
    if (!type)
        return "unknown exception";
    int status = 0;
    // __cxa_demangle allocates its result with malloc and sets status to 0 only on success.
    // Otherwise the mangled name from type->name() is shown.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                     std::free);
    return std::string("exception of type ") + (status == 0 && demangled ? demangled.get() : type->name());
}

} // namespace

Transformation startingTransformation() {
    return Transformation::rotation(2, 1, -30.0f) * translation(0, 200, 5);
}

boost::shared_ptr<controllers::InterpolateController> createPath(boost::shared_ptr<scene::Object> camera) {
    boost::shared_ptr<controllers::InterpolateController> path(new controllers::InterpolateController(camera));
    // Axes {2, 1} are the z-y plane, the plane the starting transformation turns in.
    int axes[2] = {2, 1};
    float v[3];
    fill(v, 30693, 1474, -8631);
    path->add(axes, 0.0f, v);
    path->add(2.0, axes, 0.5f);
    fill(v, 0, 4000, 0);
    path->add(2.0, v);
    path->add(2.0, -8000.0f);
    path->add(2.0, axes, -0.5f);
    // From here the turns act in the z-x plane, until axes[1] is set back to 1 below.
    axes[1] = 0;
    path->add(2.0, axes, 0.5f);
    path->add(5.0, -20000.0f);
    path->add(2.0, axes, 0.5f);
    fill(v, 1000, 1000, 1000);
    path->add(2.0, v);
    path->add(2.0, axes, 1.5f);
    axes[1] = 1;
    path->add(2.0, axes, 0.5f);
    fill(v, -100000, 0, 100000);
    path->add(5.0, v);
    path->add(2.0, axes, 1.0f);
    fill(v, 0, 50000, 0);
    path->add(5.0, v);
    path->add(0.5, axes, -0.15f);
    path->add(5.0, -30000.0f);
    path->add(0.5, axes, -0.2f);
    path->add(5.0, -20000.0f);
    path->add(0.5, axes, -1.0f);
    fill(v, -1000000, 0, 1000000);
    // The path's durations add up to 86.5: 2+2+2+2+2+5+2+2+2+2+5+2+5+0.5+5+0.5+5+0.5+40.
    path->add(40.0, v);
    return path;
}

bool keyboardCallback(boost::shared_ptr<scene::Object> object, Keyboard* keyboard, const double& step) {
    // A reference, so each change is written straight into the node's transformation.
    Transformation& local = object->localTransformation();
    bool changed = false;
    // A change before the local transformation acts along the camera's own
    // axes, one after it along the world's.
    auto own = [&](Keyboard::KeySym key, const Transformation& change) {
        if (keyboard->keyDown(key)) {
            local = change * local;
            changed = true;
        }
    };
    auto world = [&](Keyboard::KeySym key, const Transformation& change) {
        if (keyboard->keyDown(key)) {
            local = local * change;
            changed = true;
        }
    };
    // The rates are per second of step. With a 0.02 s step, keypad 8 moves 20 units, an arrow key
    // 0.02 units, and a turn key 0.02 radians.
    const double s = step;
    world(Keyboard::KS_KP_2, translation(0, 0, 1000 * s));
    own(Keyboard::KS_KP_8, translation(0, 0, -1000 * s));
    own(Keyboard::KS_KP_4, translation(-1000 * s, 0, 0));
    own(Keyboard::KS_KP_6, translation(1000 * s, 0, 0));
    // Arrow keys move a thousandth as fast as keypad 4/6, and in the opposite direction: right
    // moves towards -x.
    own(Keyboard::KS_RIGHT, translation(-s, 0, 0));
    own(Keyboard::KS_LEFT, translation(s, 0, 0));
    own(Keyboard::KS_KP_1, Transformation::rotation(2, 0, float(s)));
    own(Keyboard::KS_KP_3, Transformation::rotation(2, 0, float(-s)));
    own(Keyboard::KS_KP_7, Transformation::rotation(2, 1, float(s)));
    own(Keyboard::KS_KP_9, Transformation::rotation(2, 1, float(-s)));
    world(Keyboard::KS_KP_SUBTRACT, translation(0, -1000 * s, 0));
    world(Keyboard::KS_KP_ADD, translation(0, 1000 * s, 0));
    return changed;
}

bool moveCallback(boost::shared_ptr<scene::Object> object, const double& step) {
    Transformation& local = object->localTransformation();
    // Multiplied after the local transformation, so the motion is along the world's z.
    local = local * translation(0, 0, 10 * step);
    return true;
}

bool turnCallback(boost::shared_ptr<scene::Object> object, const double& step) {
    Transformation& local = object->localTransformation();
    // Multiplied before it, so the turn is about the node's own axes.
    local = Transformation::rotation(2, 0, float(step)) * local;
    return true;
}

CameraControllers setUpCamera(boost::shared_ptr<scene::Object> cameraNode, Keyboard* keyboard) {
    // Replaces whatever transformation the node had before.
    cameraNode->localTransformation() = startingTransformation();
    CameraControllers made;
    made.keyboard.reset(new controllers::KeyboardController(cameraNode, keyboard, keyboardCallback));
    made.path = createPath(cameraNode);
    cameraNode->attachController(made.path);
    cameraNode->attachController(made.keyboard);
    return made;
}

std::string failureText() {
    try {
        // Rethrows the exception being handled. Called outside a catch block, this throw would
        // call std::terminate.
        throw;
    } catch (const boost::python::error_already_set&) {
        return pythonErrorText();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // This is the type of the exception caught by catch (...), or null when there is none,
        // which gives "unknown exception".
        return typeName(abi::__cxa_current_exception_type());
    }
}

} // namespace apps
} // namespace kivo
