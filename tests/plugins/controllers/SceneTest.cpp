// Controllers attached to a real scene tree, run by its update pass the way
// a host flies a camera: the timeline first, the keyboard on top.

#include "plugins/controllers/InterpolateController.h"
#include "plugins/controllers/KeyboardController.h"
#include "plugins/opengl/keyboardimpl.h"
#include "plugins/scene/Node.h"
#include "tests/plugins/controllers/Fixtures.h"

#include <gtest/gtest.h>

#include <memory>

namespace controllers = kivo::plugins::controllers;
namespace opengl = kivo::plugins::opengl;
namespace scene = kivo::plugins::scene;
using namespace kivo::test;

namespace {

// Keypad 8 pushes the object forward along its own view direction (-z).
bool forward(boost::shared_ptr<scene::Object> object, opengl::Keyboard* keyboard, const double& step) {
    if (!keyboard->keyDown(opengl::Keyboard::KS_KP_8))
        return false;
    object->localTransformation() = translation(0, 0, static_cast<float>(-1000 * step)) * object->localTransformation();
    return true;
}

class SceneTest : public ::testing::Test {
protected:
    SceneTest() {
        root->attach(rig);
        rig->attach(camera);
        rig->localTransformation() = translation(0, 0, 50);
        int axes[] = {2, 1};
        float position[] = {10, 20, 30};
        path->add(axes, 0.0f, position);
        path->add(2.0, axes, 0.5f);
        camera->attachController(path);
        camera->attachController(keys);
        root->update(0.0, true);
    }
    ~SceneTest() override {
        // The controllers keep the camera alive; break the cycle.
        camera->_controllers.clear();
    }

    std::unique_ptr<opengl::KeyboardImpl> keyboard{opengl::createPlatformKeyboard(nullptr)};
    boost::shared_ptr<scene::Node> root{new scene::Node};
    boost::shared_ptr<scene::Node> rig{new scene::Node};
    boost::shared_ptr<scene::Node> camera{new scene::Node};
    boost::shared_ptr<controllers::InterpolateController> path{new controllers::InterpolateController(camera)};
    boost::shared_ptr<controllers::KeyboardController> keys{
        new controllers::KeyboardController(camera, keyboard.get(), forward)};
};

} // namespace

TEST_F(SceneTest, TheUpdatePassRunsThePathThenTheKeyboardAndMovesTheCamera) {
    const T pose = translation(10, 20, 30);
    struct Case {
        bool keyDown;
        double step;
        T expectedLocal; // after the update
    };
    const Case cases[] = {
        // The set replaces any earlier pose, then the path turns it.
        {false, 1.0, T::rotation(2, 1, 0.25f) * pose},
        // The keyboard's push lands on top of the path's step.
        {true, 0.5, translation(0, 0, -500) * T::rotation(2, 1, 0.125f) * T::rotation(2, 1, 0.25f) * pose},
        // The wrap puts the camera back at the set's pose and drops the push.
        {false, 1.0, T::rotation(2, 1, 0.125f) * pose},
    };
    camera->localTransformation() = translation(1, 2, 3);
    for (const Case& row : cases) {
        keyboard->keyEvent(keyboard->keyCode(opengl::Keyboard::KS_KP_8), row.keyDown);
        EXPECT_TRUE(root->update(row.step, false));
        expectTransformation(camera->localTransformation(), row.expectedLocal, "local");
        expectTransformation(camera->globalTransformation(), row.expectedLocal * translation(0, 0, 50), "global");
    }
}
