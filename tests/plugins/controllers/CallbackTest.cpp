// The controllers that hand each update to an application callback, fed by
// the OpenGL plug-in's own keyboard and mouse objects through the event
// operations its input thread calls.

#include "core/error.h"
#include "plugins/controllers/KeyboardController.h"
#include "plugins/controllers/MouseController.h"
#include "plugins/controllers/SimpleNodeController.h"
#include "plugins/opengl/keyboardimpl.h"
#include "plugins/opengl/mouseimpl.h"
#include "tests/plugins/controllers/Fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace controllers = kivo::plugins::controllers;
namespace opengl = kivo::plugins::opengl;
namespace scene = kivo::plugins::scene;
using namespace kivo::test;

namespace {

// What a callback was called with. The callbacks are plain functions, so
// they report here.
struct Call {
    scene::Object* object;
    // Holds whichever device the callback received, keyboard or mouse, so the tests can compare
    // pointers.
    void* device;
    double timeStep;
    int previousX;
    int previousY;
    // Filled only by the keyboard callback, and mouseX only by the mouse callback; both stay at
    // their defaults otherwise.
    bool keyADown;
    int mouseX;
};

// Globals, because plain function callbacks have nowhere else to report; SetUp resets them so no
// test sees another's calls or answer.
std::vector<Call> calls;
bool answer = false;
// Where the mouse callback moves the pointer, when set.
opengl::MouseImpl* moveDuringCallback = nullptr;

bool keyboardCallback(boost::shared_ptr<scene::Object> object, opengl::Keyboard* keyboard, const double& timeStep) {
    calls.push_back({object.get(), keyboard, timeStep, 0, 0, keyboard->keyDown(opengl::Keyboard::KS_A), 0});
    // Whatever the test sets in answer is what update must pass back.
    return answer;
}

bool mouseCallback(boost::shared_ptr<scene::Object> object, opengl::Mouse* mouse, const double& timeStep,
                   int previousX, int previousY) {
    calls.push_back({object.get(), mouse, timeStep, previousX, previousY, false, mouse->x()});
    // Moves the pointer 100 to the right while the controller is inside its update.
    if (moveDuringCallback)
        moveDuringCallback->motionEvent(mouse->x() + 100, mouse->y());
    return answer;
}

bool simpleCallback(boost::shared_ptr<scene::Object> object, const double& timeStep) {
    calls.push_back({object.get(), nullptr, timeStep, 0, 0, false, 0});
    return answer;
}

class CallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        answer = false;
        moveDuringCallback = nullptr;
    }

    std::unique_ptr<opengl::KeyboardImpl> keyboard{opengl::createPlatformKeyboard(nullptr)};
    std::unique_ptr<opengl::MouseImpl> mouse{opengl::createPlatformMouse(nullptr)};
    // The controllers are built with mine, while other is passed to update, so a call that records
    // mine shows the callback gets the controller's own object and not the one given to update.
    boost::shared_ptr<Body> mine = body();
    Body other;
};

} // namespace

TEST_F(CallbackTest, KeyboardCallbackGetsTheControllersObjectKeyboardAndStepAndDecides) {
    controllers::KeyboardController controller(mine, keyboard.get(), keyboardCallback);
    for (bool result : {false, true}) {
        answer = result;
        // The first pass releases A and the second presses it, so the state the callback reads
        // follows result.
        keyboard->keyEvent(keyboard->keyCode(opengl::Keyboard::KS_A), result);
        EXPECT_EQ(controller.update(other, 0.25), result);
    }
    ASSERT_EQ(calls.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].object, mine.get()) << "call " << i;
        EXPECT_EQ(calls[i].device, keyboard.get()) << "call " << i;
        EXPECT_EQ(calls[i].timeStep, 0.25) << "call " << i;
    }
    // The callback reads the state the input events left.
    EXPECT_FALSE(calls[0].keyADown);
    EXPECT_TRUE(calls[1].keyADown);
}

TEST_F(CallbackTest, MouseCallbackGetsThePositionAfterThePreviousUpdate) {
    mouse->motionEvent(10, 20);
    controllers::MouseController controller(mine, mouse.get(), mouseCallback);
    struct Case {
        int moveToX, moveToY; // before the update
        int previousX, previousY;
    };
    // The previous position is where the pointer was when the last update ended, or at
    // construction for the first update; mouseX is where it is now.
    const Case cases[] = {
        {10, 20, 10, 20}, // the first update: the position at construction
        {15, 27, 10, 20}, // moved by (5, 7): the callback compares with the last update's end
        {15, 27, 15, 27},
        {-3, 4, 15, 27},
    };
    for (const Case& row : cases) {
        mouse->motionEvent(row.moveToX, row.moveToY);
        // Flipping the answer on each row checks that update returns each answer in turn, not a
        // fixed value.
        answer = !answer;
        EXPECT_EQ(controller.update(other, 0.5), answer);
    }
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].object, mine.get()) << "call " << i;
        EXPECT_EQ(calls[i].device, mouse.get()) << "call " << i;
        EXPECT_EQ(calls[i].timeStep, 0.5) << "call " << i;
        EXPECT_EQ(calls[i].previousX, cases[i].previousX) << "call " << i;
        EXPECT_EQ(calls[i].previousY, cases[i].previousY) << "call " << i;
        EXPECT_EQ(calls[i].mouseX, cases[i].moveToX) << "call " << i;
    }
}

TEST_F(CallbackTest, MousePositionIsReadAfterTheCallback) {
    mouse->motionEvent(1, 2);
    controllers::MouseController controller(mine, mouse.get(), mouseCallback);
    moveDuringCallback = mouse.get();
    controller.update(other, 0.1);
    // The first update starts at x 1 and the callback moves the pointer to 101; a second call
    // reporting 101 as its previous x shows the position is stored after the callback returns, not
    // before.
    controller.update(other, 0.1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].previousX, 101);
    EXPECT_EQ(calls[1].previousY, 2);
}

TEST_F(CallbackTest, SimpleNodeCallbackRunsThroughEitherUpdate) {
    controllers::SimpleNodeController controller(mine, simpleCallback);
    answer = true;
    EXPECT_TRUE(controller.update(0.125));
    answer = false;
    // Through the base class, update(object, step) reaches the same callback as update(step),
    // still with the controller's own object.
    EXPECT_FALSE(static_cast<scene::Controller&>(controller).update(other, 0.75));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].object, mine.get());
    EXPECT_EQ(calls[0].timeStep, 0.125);
    EXPECT_EQ(calls[1].object, mine.get());
    EXPECT_EQ(calls[1].timeStep, 0.75);
}

TEST_F(CallbackTest, ControllersRefuseWhatTheyCannotCall) {
    const boost::shared_ptr<Body> none;
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* message;
    };
    const Case cases[] = {
        {"keyboard, no object", [&] { controllers::KeyboardController(none, keyboard.get(), keyboardCallback); },
         "controller without an object"},
        {"keyboard, no keyboard", [&] { controllers::KeyboardController(mine, nullptr, keyboardCallback); },
         "controller without a keyboard"},
        {"keyboard, no callback", [&] { controllers::KeyboardController(mine, keyboard.get(), nullptr); },
         "controller without a callback"},
        {"mouse, no object", [&] { controllers::MouseController(none, mouse.get(), mouseCallback); },
         "controller without an object"},
        {"mouse, no mouse", [&] { controllers::MouseController(mine, nullptr, mouseCallback); },
         "controller without a mouse"},
        {"mouse, no callback", [&] { controllers::MouseController(mine, mouse.get(), nullptr); },
         "controller without a callback"},
        {"simple, no object", [&] { controllers::SimpleNodeController(none, simpleCallback); },
         "controller without an object"},
        {"simple, no callback", [&] { controllers::SimpleNodeController(mine, nullptr); },
         "controller without a callback"},
    };
    // Each constructor must refuse a null object, device or callback with its own message.
    for (const Case& row : cases) {
        try {
            row.make();
            ADD_FAILURE() << row.name << ": accepted";
        } catch (const kivo::core::error& e) {
            EXPECT_STREQ(e.what(), row.message) << row.name;
        }
    }
    // No callback ran while the controllers were being refused.
    EXPECT_TRUE(calls.empty());
}
