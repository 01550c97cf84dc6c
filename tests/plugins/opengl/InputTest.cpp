// Real key and pointer input, sent through the X server with xdotool,
// reaching the keyboard and mouse of the focused window.

#include "core/error.h"
#include "tests/plugins/opengl/Harness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <tuple>
#include <vector>

using namespace kivo::plugins::opengl;
using namespace kivo::test;

namespace {

typedef std::pair<int, bool> Key;
typedef std::tuple<int, bool, int, int> Button;
typedef std::tuple<int, int, int, int> Motion;

// A window at the screen's corner with everything its input fires recorded.
class InputTest : public ::testing::Test {
protected:
    InputTest() : watchdog(std::chrono::seconds(60), "input test") {
        system = createWindowSystem();
        window = openWindow(system, 320, 240);
        record(window, keys, buttons, motions);
        id = std::to_string(window->device()->hwnd);
    }

    static void record(const boost::shared_ptr<WindowImpl>& w, Recorder<Key>& k, Recorder<Button>& b,
                       Recorder<Motion>& m) {
        w->keyboard()->keySignal().connect([&k](int code, bool pressed) { k.add(Key(code, pressed)); });
        w->mouse()->buttonSignal().connect(
            [&b](int code, bool pressed, int x, int y) { b.add(Button(code, pressed, x, y)); });
        w->mouse()->motionSignal().connect([&m](int x, int y, int dx, int dy) { m.add(Motion(x, y, dx, dy)); });
    }

    // The changes of one key code, in order.
    static std::vector<bool> changesOf(const Recorder<Key>& recorder, int code) {
        std::vector<bool> changes;
        for (const Key& key : recorder.entries())
            if (key.first == code)
                changes.push_back(key.second);
        return changes;
    }

    // Types a key and waits until its press and release have arrived.
    bool typed(const std::string& key, int code) {
        const size_t before = changesOf(keys, code).size();
        server.xdotool("key " + key);
        return waitFor([&] { return changesOf(keys, code).size() >= before + 2; });
    }

    XServer server;
    Watchdog watchdog;
    boost::shared_ptr<WindowSystem> system;
    boost::shared_ptr<WindowImpl> window;
    std::string id;
    Recorder<Key> keys;
    Recorder<Button> buttons;
    Recorder<Motion> motions;
};

} // namespace

TEST_F(InputTest, KeysArriveWithTheirCodesAndNames) {
    struct Row {
        const char* key;
        int code;
        const char* name;
    } rows[] = {
        {"a", 30, "a"},
        {"Up", 200, "Up"},
        {"KP_8", 72, "KP_Up"},  // with NumLock on: the same key, the same code
        {"KP_Up", 72, "KP_Up"},
        {"Control_R", 157, "Control_R"},
        {"KP_Enter", 156, "KP_Enter"},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(typed(row.key, row.code)) << row.key;
        EXPECT_EQ(changesOf(keys, row.code).back(), false) << row.key;
        EXPECT_FALSE(window->keyboard()->codeDown(row.code)) << row.key;
        EXPECT_EQ(window->keyboard()->keyName(row.code), row.name) << row.key;
    }
}

TEST_F(InputTest, AHeldKeyIsDownAndPressedOnceHoweverOftenItRepeats) {
    setAutoRepeat(server.display(), 20, 10);
    RepeatCounter counter(server.display(), window->device()->hwnd);
    server.xdotool("keydown a");
    EXPECT_TRUE(waitFor([&] { return window->keyboard()->keyDown(Keyboard::KS_A); }));
    EXPECT_TRUE(waitFor([&] { return counter.repeats() >= 5; }));
    EXPECT_TRUE(window->keyboard()->keyDown(Keyboard::KS_A));
    server.xdotool("keyup a");
    EXPECT_TRUE(waitFor([&] { return !window->keyboard()->keyDown(Keyboard::KS_A); }));
    EXPECT_EQ(changesOf(keys, 30), (std::vector<bool>{true, false}));
}

TEST_F(InputTest, PointerMovesAndButtonsButNotTheWheel) {
    server.xdotool("mousemove --window " + id + " 50 60");
    ASSERT_TRUE(waitFor([&] {
        auto moved = motions.entries();
        return !moved.empty() && std::get<0>(moved.back()) == 50 && std::get<1>(moved.back()) == 60;
    }));
    EXPECT_EQ(window->mouse()->x(), 50);
    EXPECT_EQ(window->mouse()->y(), 60);
    motions.clear();

    // The wheel turns between two clicks: nothing of it arrives.
    server.xdotool("click 1 click 4 click 5 click 3 click 2");
    ASSERT_TRUE(waitFor([&] { return buttons.size() == 6; })) << buttons.size();
    const std::vector<Button> expected = {
        Button(12, true, 50, 60), Button(12, false, 50, 60), Button(13, true, 50, 60),
        Button(13, false, 50, 60), Button(14, true, 50, 60), Button(14, false, 50, 60),
    };
    EXPECT_EQ(buttons.entries(), expected);
    EXPECT_TRUE(motions.entries().empty());
    EXPECT_FALSE(window->mouse()->buttonDown(12));
}

TEST_F(InputTest, AGrabKeepsThePointerInsideAndReportsFromTheCentre) {
    LogCapture log;
    ASSERT_TRUE(window->mouse()->setGrabbing(true));
    EXPECT_TRUE(window->mouse()->grabbing());
    EXPECT_TRUE(window->mouse()->setGrabbing(true));
    EXPECT_TRUE(window->mouse()->grabbing());
    EXPECT_EQ(log.messages("kivo.plugins.opengl.mouseimpl_win"),
              (std::vector<std::string>{"no grabbing mode change needed"}));

    server.xdotool("mousemove 700 500");
    int x = 0, y = 0;
    pointerPosition(server.display(), x, y);
    EXPECT_LT(x, 320);
    EXPECT_LT(y, 240);
    // The window reports the pointer held at its corner from the centre.
    // Waiting for that report keeps it from arriving after the warp below.
    ASSERT_TRUE(waitFor([&] {
        auto moved = motions.entries();
        return !moved.empty() && std::get<0>(moved.back()) == 159 && std::get<1>(moved.back()) == 119;
    }));
    EXPECT_EQ(window->mouse()->x(), 159);

    window->mouse()->center();
    EXPECT_TRUE(waitFor([&] {
        pointerPosition(server.display(), x, y);
        return x == 160 && y == 120;
    }));
    EXPECT_EQ(window->mouse()->x(), 0);
    EXPECT_EQ(window->mouse()->y(), 0);
    motions.clear();
    server.xdotool("mousemove --window " + id + " 170 130");
    ASSERT_TRUE(waitFor([&] { return !motions.entries().empty(); }));
    EXPECT_EQ(motions.entries().back(), Motion(10, 10, 10, 10));
    EXPECT_EQ(window->mouse()->x(), 10);

    // A button while grabbing reports the centre-relative position.
    server.xdotool("click 1");
    ASSERT_TRUE(waitFor([&] { return buttons.size() == 2; }));
    EXPECT_EQ(buttons.entries()[0], Button(12, true, 10, 10));

    ASSERT_TRUE(window->mouse()->setGrabbing(false));
    EXPECT_FALSE(window->mouse()->grabbing());
    server.xdotool("mousemove 700 500");
    pointerPosition(server.display(), x, y);
    EXPECT_EQ(x, 700);
    EXPECT_EQ(y, 500);
}

TEST_F(InputTest, AGrabThatTheServerRefusesIsReported) {
    PointerGrab other(server.display());
    EXPECT_FALSE(window->mouse()->setGrabbing(true));
    EXPECT_FALSE(window->mouse()->grabbing());
}

TEST_F(InputTest, DestroyingAGrabbingWindowFreesThePointer) {
    ASSERT_TRUE(window->mouse()->setGrabbing(true));
    window.reset();
    // The input thread may be handing the window an event and so hold it a
    // moment longer: the window is gone once the server has no such window.
    ASSERT_TRUE(waitFor([&] { return countPluginWindows(server.display()) == 0; }));
    ASSERT_EQ(server.xdotool("mousemove 700 500"), 0);
    int x = 0, y = 0;
    pointerPosition(server.display(), x, y);
    EXPECT_EQ(x, 700);
    EXPECT_EQ(y, 500);
}

TEST_F(InputTest, InputFollowsTheFocus) {
    ASSERT_TRUE(typed("a", 30));

    // Another program's window takes the focus: nothing reaches ours.
    PlainWindow other(server.display(), 400, 300, 100, 100);
    ASSERT_EQ(server.xdotool("windowfocus --sync " + std::to_string(other.id())), 0);
    server.xdotool("key b mousemove --window " + id + " 30 40 click 1");

    // A second window of ours takes it back: its keyboard gets the keys.
    auto second = openWindow(system, 100, 100, "second");
    Recorder<Key> secondKeys;
    Recorder<Button> secondButtons;
    Recorder<Motion> secondMotions;
    record(second, secondKeys, secondButtons, secondMotions);
    server.xdotool("key c");
    ASSERT_TRUE(waitFor([&] { return changesOf(secondKeys, 46).size() == 2; }));

    EXPECT_TRUE(changesOf(keys, 48).empty());
    EXPECT_TRUE(changesOf(keys, 46).empty());
    EXPECT_TRUE(buttons.entries().empty());
    EXPECT_TRUE(changesOf(secondKeys, 48).empty());
}

TEST_F(InputTest, KeysHeldWhenTheFocusGoesAreReleased) {
    server.xdotool("keydown Up");
    ASSERT_TRUE(waitFor([&] { return window->keyboard()->keyDown(Keyboard::KS_UP); }));
    PlainWindow other(server.display(), 400, 300, 100, 100);
    server.xdotool("windowfocus --sync " + std::to_string(other.id()));
    EXPECT_TRUE(waitFor([&] { return !window->keyboard()->keyDown(Keyboard::KS_UP); }));
    server.xdotool("keyup Up");
    EXPECT_EQ(changesOf(keys, 200), (std::vector<bool>{true, false}));

    // Back in focus, keys arrive again without anything done by the host.
    server.xdotool("windowfocus --sync " + id);
    EXPECT_TRUE(typed("a", 30));
}
