// The demo's camera without a window: its keyboard callback on a keyboard
// fed key events, the path and the keys together on a camera node in a
// root, and the description of whatever ends the program.

#include <boost/python/errors.hpp>

#include "apps/terrain/demo.h"
#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/keyboardimpl.h"
#include "plugins/python/Python.h"
#include "plugins/scene/CameraNode.h"
#include "plugins/scene/Node.h"
#include "tests/support/RunFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace apps = kivo::apps;
namespace opengl = kivo::plugins::opengl;
namespace scene = kivo::plugins::scene;
using kivo::apps::Transformation;
typedef kivo::plugins::math::Vector<float, 3> V;
typedef opengl::Keyboard K;

namespace {

// Where a transformation puts a camera and where it looks.
struct Pose {
    explicit Pose(const Transformation& t)
        : position(kivo::plugins::math::transformPoint(t, V::Zero())),
          direction(kivo::plugins::math::transformDirection(t, V(0, 0, -1))),
          right(kivo::plugins::math::transformDirection(t, V(1, 0, 0))),
          up(kivo::plugins::math::transformDirection(t, V(0, 1, 0))) {}
    V position, direction, right, up;
};

// Relative tolerance: the path reaches hundreds of thousands of units.
void expectVector(const V& actual, const V& expected, const std::string& what) {
    for (unsigned k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], 2e-4f * (1.0f + std::fabs(expected[k]))) << what << " [" << k << "]";
}

// A window's keyboard as the input thread drives it.
struct Keys {
    std::unique_ptr<opengl::KeyboardImpl> keyboard{opengl::createPlatformKeyboard(nullptr)};
    void set(K::KeySym key, bool down) { keyboard->keyEvent(keyboard->keyCode(key), down); }
    void press(const std::vector<K::KeySym>& keys) {
        for (K::KeySym key : keys)
            set(key, true);
    }
};

// A bare scene object for the callback alone.
struct Body : scene::Object {
    bool update(const double& step, bool force) override { return updateTransformation(step, force); }
    const kivo::plugins::math::BoundingVolume* localBoundingVolume() const override { return nullptr; }
};

} // namespace

// Each key on its own, as the camera sees it: a move along the world's or
// its own axes, or a turn in one of its own planes, at 1000 units, 1 unit
// or 1 radian a second. Keys held together apply in a fixed order, each
// building on the one before; pairs of opposite keys cancel.
TEST(KeyboardCallback, EachKeyMovesOrTurnsTheCameraAndKeysComposeInOrder) {
    const double s = 0.25;
    const float c = std::cos(float(s)), n = std::sin(float(s));
    const Transformation start = Transformation::rotation(2, 0, 0.4f) * Transformation::rotation(2, 1, 0.3f) *
                                 Transformation::translation(V(100, 50, -20));
    const Pose p0(start);
    const V P = p0.position, D = p0.direction, R = p0.right, U = p0.up;

    struct Row {
        const char* name;
        std::vector<K::KeySym> keys;
        bool changed;
        V position;
        V direction;
    };
    const Row rows[] = {
        {"no key", {}, false, P, D},
        {"keypad 2: world +z", {K::KS_KP_2}, true, P + V(0, 0, 250), D},
        {"keypad 8: forward", {K::KS_KP_8}, true, P + D * 250.0f, D},
        {"keypad 4: own left", {K::KS_KP_4}, true, P - R * 250.0f, D},
        {"keypad 6: own right", {K::KS_KP_6}, true, P + R * 250.0f, D},
        {"right arrow", {K::KS_RIGHT}, true, P - R * 0.25f, D},
        {"left arrow", {K::KS_LEFT}, true, P + R * 0.25f, D},
        {"keypad 1: turn left", {K::KS_KP_1}, true, P, D * c - R * n},
        {"keypad 3: turn right", {K::KS_KP_3}, true, P, D * c + R * n},
        {"keypad 7: turn down", {K::KS_KP_7}, true, P, D * c - U * n},
        {"keypad 9: turn up", {K::KS_KP_9}, true, P, D * c + U * n},
        {"keypad minus: world down", {K::KS_KP_SUBTRACT}, true, P - V(0, 250, 0), D},
        {"keypad plus: world up", {K::KS_KP_ADD}, true, P + V(0, 250, 0), D},
        {"another key", {K::KS_A, K::KS_UP}, false, P, D},
        // The move comes before the turn, so it follows the old direction.
        {"keypad 8 and 1", {K::KS_KP_1, K::KS_KP_8}, true, P + D * 250.0f, D * c - R * n},
        // The turn down is applied inside the turn left.
        {"keypad 1 and 7", {K::KS_KP_7, K::KS_KP_1}, true, P, D * (c * c) - R * (n * c) - U * n},
        {"all twelve", {K::KS_KP_2, K::KS_KP_8, K::KS_KP_4, K::KS_KP_6, K::KS_RIGHT, K::KS_LEFT, K::KS_KP_1,
                        K::KS_KP_3, K::KS_KP_7, K::KS_KP_9, K::KS_KP_SUBTRACT, K::KS_KP_ADD},
         true, P + V(0, 0, 250) + D * 250.0f, D},
    };
    for (const Row& row : rows) {
        Keys keys;
        keys.press(row.keys);
        boost::shared_ptr<Body> object(new Body);
        object->localTransformation() = start;
        EXPECT_EQ(apps::keyboardCallback(object, keys.keyboard.get(), s), row.changed) << row.name;
        const Pose after(object->localTransformation());
        expectVector(after.position, row.position, std::string(row.name) + ": position");
        expectVector(after.direction, row.direction, std::string(row.name) + ": direction");
    }
}

namespace {

// The program's camera: a camera node under a root, set up as the program
// does, with a keyboard of its own.
struct Flight {
    Flight() {
        cameraNode->camera(camera);
        controllers = apps::setUpCamera(cameraNode, keys.keyboard.get());
        root->attach(cameraNode);
        root->update(0.0, true);
    }
    ~Flight() {
        // The controllers and the camera node hold each other.
        cameraNode->_controllers.clear();
    }
    void fly(double step, int times = 1) {
        for (int i = 0; i < times; ++i)
            root->update(step, false);
    }
    Transformation pose() const { return cameraNode->globalTransformation(); }

    Keys keys;
    boost::shared_ptr<scene::Node> root{new scene::Node(scene::Object::CULL_NEVER)};
    boost::shared_ptr<scene::CameraNode> cameraNode{new scene::CameraNode};
    boost::shared_ptr<scene::Camera> camera{new scene::Camera};
    apps::CameraControllers controllers;
};

const V kPathStart(30693, 1474, -8631);

// The path's first action puts the camera here; the second turns it down
// by 0.25 radians a second.
V lookingDown(double seconds) {
    const float a = float(0.25 * seconds);
    return V(0, -std::sin(a), -std::cos(a));
}

} // namespace

TEST(Path, TheFirstStepPlacesTheCameraAtThePathsStartWhateverItsPose) {
    struct Row {
        const char* name;
        bool otherPose;
        double step;
    } rows[] = {{"starting transformation, short step", false, 0.5},
                {"starting transformation, long step", false, 1.9},
                {"another pose", true, 1.0}};
    for (const Row& row : rows) {
        Flight flight;
        expectVector(Pose(flight.pose()).position, V(0, 200, 5), std::string(row.name) + ": before");
        if (row.otherPose)
            flight.cameraNode->localTransformation() =
                Transformation::rotation(0, 1, 2.0f) * Transformation::translation(V(-5, 7, 9));
        flight.fly(row.step);
        expectVector(flight.camera->position(), kPathStart, row.name);
        expectVector(flight.camera->_direction, lookingDown(row.step), row.name);
    }
}

// The flight plan leg by leg: where each timed action has left the camera
// by its end, worked out whole from what the action does (a turn about the
// camera's own axes, a move along the world's, a move along its own z) and
// compared with the camera flown there in half-second steps. A wrong
// angle, distance or duration shows at that leg's end or at a later one.
TEST(Path, EachLegEndsWhereItsActionTakesTheCamera) {
    enum Kind { Turn, Move, Ahead };
    struct Leg {
        Kind kind;
        double duration;
        unsigned axis2;  // of a turn; the first axis is always z
        float amount;    // a turn's angle, the distance ahead
        V offset;        // a move's
    };
    const Leg legs[] = {
        {Turn, 2.0, 1, 0.5f, {}},
        {Move, 2.0, 0, 0, V(0, 4000, 0)},
        {Ahead, 2.0, 0, -8000, {}},
        {Turn, 2.0, 1, -0.5f, {}},
        {Turn, 2.0, 0, 0.5f, {}},
        {Ahead, 5.0, 0, -20000, {}},
        {Turn, 2.0, 0, 0.5f, {}},
        {Move, 2.0, 0, 0, V(1000, 1000, 1000)},
        {Turn, 2.0, 0, 1.5f, {}},
        {Turn, 2.0, 1, 0.5f, {}},
        {Move, 5.0, 0, 0, V(-100000, 0, 100000)},
        {Turn, 2.0, 1, 1.0f, {}},
        {Move, 5.0, 0, 0, V(0, 50000, 0)},
        {Turn, 0.5, 1, -0.15f, {}},
        {Ahead, 5.0, 0, -30000, {}},
        {Turn, 0.5, 1, -0.2f, {}},
        {Ahead, 5.0, 0, -20000, {}},
        {Turn, 0.5, 1, -1.0f, {}},
        {Move, 40.0, 0, 0, V(-1000000, 0, 1000000)},
    };
    Transformation expected = Transformation::translation(kPathStart);
    Flight flight;
    double flown = 0, end = 0;
    int leg = 1;
    for (const Leg& l : legs) {
        ++leg;
        end += l.duration;
        if (l.kind == Turn)
            expected = Transformation::rotation(2, l.axis2, l.amount) * expected;
        else if (l.kind == Move)
            expected = expected * Transformation::translation(l.offset);
        else
            expected = Transformation::translation(V(0, 0, l.amount)) * expected;
        for (; flown < end; flown += 0.5)
            flight.fly(0.5);
        const Pose want(expected), got(flight.pose());
        const std::string what = "action " + std::to_string(leg) + " at " + std::to_string(end) + " s: ";
        expectVector(got.position, want.position, what + "position");
        expectVector(got.direction, want.direction, what + "direction");
        expectVector(got.up, want.up, what + "up");
    }
    EXPECT_DOUBLE_EQ(end, 86.5);
}

// Keypad 8 during one update: the path's step, then 1000 units a second
// along the direction the path left the camera in.
TEST(Path, AKeyMovesTheCameraOnTopOfThePath) {
    Flight path, pushed;
    path.fly(0.5);
    pushed.fly(0.5);
    pushed.keys.set(K::KS_KP_8, true);
    path.fly(0.5);
    pushed.fly(0.5);
    const V direction = path.camera->_direction;
    expectVector(direction, lookingDown(1.0), "the path's direction");
    expectVector(pushed.camera->_direction, direction, "direction");
    expectVector(pushed.camera->position(), path.camera->position() + direction * 500.0f, "position");
}

// Keys held early keep their effect through the rest of the pass; the
// path's restart after 86.5 seconds puts the camera back on the path.
TEST(Path, TheWrapAfterOnePassDiscardsWhatTheKeysChanged) {
    Flight path, steered;
    steered.keys.press({K::KS_KP_ADD, K::KS_KP_1});
    steered.fly(0.5, 20);
    path.fly(0.5, 20);
    steered.keys.set(K::KS_KP_ADD, false);
    steered.keys.set(K::KS_KP_1, false);

    steered.fly(0.5, 152);
    path.fly(0.5, 152);
    // 86 seconds: the last action still runs.
    const V apart = Pose(steered.pose()).position - Pose(path.pose()).position;
    EXPECT_GT(std::sqrt(kivo::plugins::math::dot(apart, apart)), 1000.0f);

    steered.fly(0.5, 2);
    path.fly(0.5, 2);
    // 87 seconds: half a second into the next pass, for both.
    for (Flight* flight : {&path, &steered}) {
        expectVector(flight->camera->position(), kPathStart, "position");
        expectVector(flight->camera->_direction, lookingDown(0.5), "direction");
    }
}

// The path stays above the ground all the way, with room to spare. Under
// the camera the terrain draws the cell of its coarsest refilled level
// (every 4096th sample of the build's tile, wrapped) as the finer levels
// interpolate it, bilinearly, and the tile's 0..512 eight times as high.
TEST(Path, StaysAboveTheGroundOfTheBuildsTile) {
    std::ifstream dem(kivo::test::dataDir() + "/strm30/W020N40.DEM", std::ios::binary);
    std::vector<char> raw(6000u * 4800u * 2u);
    dem.read(raw.data(), std::streamsize(raw.size()));
    ASSERT_EQ(dem.gcount(), std::streamsize(raw.size()));
    const auto sample = [&](size_t i) { return int(int16_t(uint16_t(uint8_t(raw[i]) << 8 | uint8_t(raw[i + 1])))); };
    int highest = 0;
    for (size_t i = 0; i < raw.size(); i += 2)
        highest = std::max(highest, sample(i));
    ASSERT_GT(highest, 0);
    // The drawn height of lattice point (m, n), world (4096 m, 4096 n).
    const auto drawn = [&](long long m, long long n) {
        const long long x = ((4096 * m) % 4800 + 4800) % 4800, z = ((4096 * n) % 6000 + 6000) % 6000;
        return 8.0 * std::floor(sample(size_t(z * 4800 + x) * 2) * 512.0 / highest);
    };
    Flight flight;
    double lowest = 1e9, at = 0;
    for (int step = 1; step <= 1730; ++step) {
        flight.fly(0.05);
        const V p = flight.camera->position();
        const double fx = p[0] / 4096.0, fz = p[2] / 4096.0;
        const long long m = (long long)std::floor(fx), n = (long long)std::floor(fz);
        const double tx = fx - double(m), tz = fz - double(n);
        const double ground = (1 - tz) * ((1 - tx) * drawn(m, n) + tx * drawn(m + 1, n)) +
                              tz * ((1 - tx) * drawn(m, n + 1) + tx * drawn(m + 1, n + 1));
        if (p[1] - ground < lowest) {
            lowest = p[1] - ground;
            at = step * 0.05;
        }
    }
    EXPECT_GT(lowest, 300.0) << "at " << at << " s";
}

namespace {

struct Oddity {};

} // namespace

// Whatever ends the program is described by one line: what() for the
// standard exceptions, the Python error that was pending for the scripting
// library's, the type's name for anything else.
TEST(FailureText, EveryKindOfExceptionIsDescribed) {
    kivo::test::RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    boost::shared_ptr<kivo::plugins::python::Python> python = core->plugin<kivo::plugins::python::Python>();
    auto pythonFailure = [&python](PyObject* type, const char* message) {
        {
            kivo::plugins::python::PythonLock lock(*python);
            if (type)
                PyErr_SetString(type, message);
        }
        throw boost::python::error_already_set();
    };

    struct Row {
        const char* name;
        std::function<void()> fail;
        std::string expected;
    } rows[] = {
        {"runtime error", [] { throw std::runtime_error("invalid enumerant"); }, "invalid enumerant"},
        {"kivo error", [] { throw kivo::core::error("load library failed"); }, "load library failed"},
        {"Python error", [&] { pythonFailure(PyExc_ZeroDivisionError, "division by zero"); },
         "ZeroDivisionError: division by zero"},
        {"Python error without text", [&] { pythonFailure(PyExc_KeyboardInterrupt, ""); }, "KeyboardInterrupt"},
        {"Python error already taken", [&] { pythonFailure(nullptr, nullptr); }, "Python error"},
        {"int", [] { throw 7; }, "exception of type int"},
        {"class", [] { throw Oddity(); }, "exception of type (anonymous namespace)::Oddity"},
    };
    for (const Row& row : rows) {
        std::string text;
        try {
            row.fail();
        } catch (...) {
            text = apps::failureText();
        }
        EXPECT_EQ(text, row.expected) << row.name;
    }
    kivo::plugins::python::PythonLock lock(*python);
    EXPECT_FALSE(PyErr_Occurred());
}
