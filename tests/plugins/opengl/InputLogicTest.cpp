// Key tables, key and button state, queue and signal order, and the
// pointer arithmetic of grabbing: the input logic that needs no display.

#include "core/error.h"
#include "plugins/opengl/keyboardimpl.h"
#include "plugins/opengl/mouseimpl.h"
#include "plugins/opengl/win/keymap.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

using namespace kivo::plugins::opengl;
using kivo::core::error;

namespace {

// A window of a given size; the mouse reads nothing else from it.
class SizedWindow : public Window {
public:
    // A Window whose only meaningful answers are its size; every other member returns zero, null
    // or an empty pointer, which is all the mouse arithmetic below needs.
    SizedWindow(unsigned int width, unsigned int height) : _width(width), _height(height) {}
    unsigned int width() override { return _width; }
    unsigned int height() override { return _height; }
    int x() override { return 0; }
    int y() override { return 0; }
    boost::shared_ptr<Window> window() override { return {}; }
    boost::shared_ptr<View> createView(int, int, unsigned int, unsigned int) override { return {}; }
    Keyboard* keyboard() override { return nullptr; }
    Mouse* mouse() override { return nullptr; }
    Device* device() override { return nullptr; }
    boost::shared_ptr<WindowSystem> windowSystem() override { return {}; }

private:
    unsigned int _width, _height;
};

// The portable mouse with grabbing switched by hand.
class GrabbableMouse : public MouseImpl {
public:
    // MouseImpl with the platform parts replaced: every button code is 12, every name empty, and
    // setGrabbing only records the flag and reports success.
    explicit GrabbableMouse(Window* window) : MouseImpl(window) {}
    ButtonCode buttonCode(MouseButton) override { return 12; }
    std::string buttonName(ButtonCode) override { return ""; }
    bool setGrabbing(bool grab) override {
        _grab = grab;
        return true;
    }
    bool grabbing() override { return _grab; }
    // Warps to half the window's size, 320,240 for 640x480, the centre that grabbed motion below
    // is measured from.
    void center() override { warp(static_cast<int>(_window->width() / 2), static_cast<int>(_window->height() / 2)); }
    // Resets the position as the platform's warp does, and counts the warp.
    void warp(int, int) override {
        // While grabbing, a warp resets the recorded position to 0,0; the count rises on every
        // warp, grabbing or not, and the warp test passes it to motionEvent as the count a
        // position was read at.
        std::lock_guard<std::mutex> lock(_warpLock);
        if (_grab) {
            _x = 0;
            _y = 0;
        }
        ++_warps;
    }
    void setPosition(int x, int y) {
        _x = x;
        _y = y;
    }
    // Public access to warpCount, which the class overrides as private.
    std::uint64_t warps() { return warpCount(); }

private:
    std::uint64_t warpCount() override { return _warps; }

    bool _grab = false;
    std::uint64_t _warps = 0;
};

// A platform keyboard made with a null argument, owned by the caller.
std::unique_ptr<KeyboardImpl> keyboard() { return std::unique_ptr<KeyboardImpl>(createPlatformKeyboard(nullptr)); }

} // namespace

// Names match case-sensitively: "AC01" gives 30 but "ac01" gives 0, and unknown or empty names
// also give 0.
TEST(KeyMap, XkbKeyNamesGiveScanCodes) {
    const std::pair<const char*, int> rows[] = {
        {"ESC", 1},    {"AE01", 2},   {"AC01", 30},  {"UP", 200},   {"DOWN", 208}, {"KP8", 72},
        {"KP0", 82},   {"KPDL", 83},  {"RCTL", 157}, {"LCTL", 29},  {"KPEN", 156}, {"RTRN", 28},
        {"KPDV", 181}, {"KPMU", 55},  {"RALT", 184}, {"SPCE", 57},  {"FK11", 87},  {"FK12", 88},
        {"PRSC", 183}, {"PAUS", 197}, {"DELE", 211}, {"LWIN", 219}, {"I123", 0},   {"", 0},
        {"ac01", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(win::scanCodeForKeyName(row.first), row.second) << row.first;
}

// X buttons 1, 3 and 2 give 12, 13 and 14, so button 3 matches MB_RIGHT's 13 below. Wheel buttons
// 4 to 7, button 13 and button 0 give 0; 8 and 9 give 15 and 16, and 12 gives 19.
TEST(KeyMap, PointerButtonsGiveButtonCodesAndTheWheelNone) {
    const std::pair<unsigned int, int> rows[] = {
        {1, 12}, {3, 13}, {2, 14}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 15}, {9, 16}, {12, 19}, {13, 0}, {0, 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(win::buttonCodeForXButton(row.first), row.second) << row.first;
}

// A non-empty name is returned as it is; a null or empty name falls back to "KEY_CODE_" followed
// by the code.
TEST(KeyMap, NamesFallBackToTheCode) {
    EXPECT_EQ(win::keyNameText(30, "a"), "a");
    EXPECT_EQ(win::keyNameText(99, nullptr), "KEY_CODE_99");
    EXPECT_EQ(win::keyNameText(0, ""), "KEY_CODE_0");
}

// Digits don't follow their symbols' order: 1 gives 2, 9 gives 10 and 0 gives 11. F11 and F12 give
// 87 and 88, not the codes after F10's 68. The keypad 8 entry is written as 79 - 7, that is 72.
TEST(Keyboard, KeySymbolsGiveScanCodes) {
    auto k = keyboard();
    const std::pair<Keyboard::KeySym, int> rows[] = {
        {Keyboard::KS_ESCAPE, 1},     {Keyboard::KS_TAB, 15},       {Keyboard::KS_RCONTROL, 157},
        {Keyboard::KS_RALT, 184},     {Keyboard::KS_SPACE, 57},     {Keyboard::KS_UP, 200},
        {Keyboard::KS_PAGEDOWN, 209}, {Keyboard::KS_INSERT, 210},   {Keyboard::KS_F1, 59},
        {Keyboard::KS_F10, 68},       {Keyboard::KS_F11, 87},       {Keyboard::KS_F12, 88},
        {Keyboard::KS_0, 11},         {Keyboard::KS_1, 2},          {Keyboard::KS_9, 10},
        {Keyboard::KS_A, 30},         {Keyboard::KS_M, 50},         {Keyboard::KS_Z, 44},
        {Keyboard::KS_KP_0, 82},      {Keyboard::KS_KP_8, 79 - 7},  {Keyboard::KS_KP_DIVIDE, 181},
        {Keyboard::KS_KP_SUBTRACT, 74}, {Keyboard::KS_KP_ENTER, 156},
    };
    for (const auto& row : rows)
        EXPECT_EQ(k->keyCode(row.first), row.second) << row.first;
}

// Values 0, 86 and -1 each give 0 and log "unknown KeySym: " with the value under the
// keyboardimpl_win logger at level 400.
TEST(Keyboard, ValuesThatAreNoKeySymbolWarnAndGiveZero) {
    kivo::test::LogCapture log;
    auto k = keyboard();
    for (int value : {0, 86, -1}) {
        EXPECT_EQ(k->keyCode(static_cast<Keyboard::KeySym>(value)), 0);
        EXPECT_TRUE(log.contains("kivo.plugins.opengl.keyboardimpl_win", 400,
                                 "unknown KeySym: " + std::to_string(value)));
    }
}

// keyDown must throw error with exactly the row's message; reaching ADD_FAILURE means nothing was
// thrown.
TEST(Keyboard, PrintAndBreakAreRefused) {
    auto k = keyboard();
    for (auto row : {std::make_pair(Keyboard::KS_PRINT, "KS_PRINT not supported on win"),
                     std::make_pair(Keyboard::KS_BREAK, "KS_BREAK not supported on win")}) {
        try {
            k->keyDown(row.first);
            ADD_FAILURE() << row.second;
        } catch (const error& e) {
            EXPECT_STREQ(e.what(), row.second);
        }
    }
}

// Only changes fire: the second press and the second release of code 30 do nothing, so two signals
// fire. The slot sees queue lengths 1 and 2, so each change is queued before the signal; the slot
// takes the queue lock because eventQueue refuses to be read without it.
TEST(Keyboard, ChangesFireOnceAndAreQueuedBeforeTheSignal) {
    auto k = keyboard();
    k->setQueueing(true);
    std::vector<std::tuple<int, bool, size_t>> fired;  // code, pressed, queue length seen by the slot
    k->keySignal().connect([&](int code, bool pressed) {
        Keyboard::QueueLock::ScopedLock lock(k->queueLock());
        fired.emplace_back(code, pressed, k->eventQueue().size());
    });

    k->keyEvent(30, true);
    EXPECT_TRUE(k->keyDown(Keyboard::KS_A));
    k->keyEvent(30, true);  // the same state again: nothing
    k->keyEvent(30, false);
    k->keyEvent(30, false);
    EXPECT_FALSE(k->keyDown(Keyboard::KS_A));

    const std::vector<std::tuple<int, bool, size_t>> expected = {{30, true, 1}, {30, false, 2}};
    EXPECT_EQ(fired, expected);
    Keyboard::QueueLock::ScopedLock lock(k->queueLock());
    ASSERT_EQ(k->eventQueue().size(), 2u);
    EXPECT_TRUE(k->eventQueue()[0].pressed);
    EXPECT_FALSE(k->eventQueue()[1].pressed);
}

// Switching queueing off keeps the queued press, but the release after it is not queued, so one
// event with code 57 remains.
TEST(Keyboard, TurningQueueingOffKeepsWhatIsQueued) {
    auto k = keyboard();
    k->setQueueing(true);
    k->keyEvent(57, true);
    k->setQueueing(false);
    k->keyEvent(57, false);
    Keyboard::QueueLock::ScopedLock lock(k->queueLock());
    ASSERT_EQ(k->eventQueue().size(), 1u);
    EXPECT_EQ(k->eventQueue()[0].code, 57);
}

// Codes outside 0 to 255 throw from keyEvent and codeDown alike and never fire the signal; every
// valid code starts up, and 255, the top of the range, is accepted.
TEST(Keyboard, CodesOutsideTheTableAreRefused) {
    auto k = keyboard();
    int fired = 0;
    k->keySignal().connect([&](int, bool) { ++fired; });
    for (int code : {-1, 256, 1000, -256}) {
        EXPECT_THROW(k->keyEvent(code, true), error) << code;
        EXPECT_THROW(k->codeDown(code), error) << code;
    }
    EXPECT_EQ(fired, 0);
    for (int code = 0; code < KeyboardImpl::MAX_KEYS; ++code)
        EXPECT_FALSE(k->codeDown(code));
    k->keyEvent(255, true);
    EXPECT_TRUE(k->codeDown(255));
}

// Reading eventQueue without holding queueLock throws error with the message "assert_locked
// failed!!!".
TEST(Keyboard, TheQueueNeedsItsLock) {
    auto k = keyboard();
    try {
        k->eventQueue();
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_STREQ(e.what(), "assert_locked failed!!!");
    }
}

// MB_LEFT to MB_X2 give 12 to 16, and values outside the enum throw "unknown MouseButton". A
// name's number is the code minus 11: 12 gives MOUSE_BUTTON_1, 19 gives MOUSE_BUTTON_8. A new
// mouse is not grabbing.
TEST(Mouse, ButtonsCodesAndNames) {
    SizedWindow window(640, 480);
    std::unique_ptr<MouseImpl> m(createPlatformMouse(&window));
    const std::pair<Mouse::MouseButton, int> rows[] = {
        {Mouse::MB_LEFT, 12}, {Mouse::MB_RIGHT, 13}, {Mouse::MB_MIDDLE, 14}, {Mouse::MB_X1, 15}, {Mouse::MB_X2, 16},
    };
    for (const auto& row : rows)
        EXPECT_EQ(m->buttonCode(row.first), row.second);
    for (int value : {0, 6, -1}) {
        try {
            m->buttonCode(static_cast<Mouse::MouseButton>(value));
            ADD_FAILURE() << value;
        } catch (const error& e) {
            EXPECT_STREQ(e.what(), "unknown MouseButton");
        }
    }
    EXPECT_EQ(m->buttonName(12), "MOUSE_BUTTON_1");
    EXPECT_EQ(m->buttonName(19), "MOUSE_BUTTON_8");
    EXPECT_FALSE(m->grabbing());
}

// Free rows record the reported position and report its difference from the last: 50,60 to 40,70
// gives -10,10, and no change fires nothing. Grabbed rows on 640x480 record the offset from the
// centre 320,240 and report its difference from the recorded position: 300,260 records -20,20,
// which from 10,10 is -30,10. A report exactly on the centre records 0,0 without firing.
TEST(Mouse, MotionReportsPositionsAndDeltas) {
    struct Row {
        const char* name;
        bool grabbing;
        int fromX, fromY;  // the recorded position before
        int x, y;          // the reported client position
        bool fires;
        int recordedX, recordedY, dx, dy;
    } rows[] = {
        {"first move", false, 0, 0, 10, 20, true, 10, 20, 10, 20},
        {"move back", false, 50, 60, 40, 70, true, 40, 70, -10, 10},
        {"same position", false, 40, 70, 40, 70, false, 40, 70, 0, 0},
        {"grabbed after centring", true, 0, 0, 330, 250, true, 10, 10, 10, 10},
        {"grabbed further out", true, 10, 10, 300, 260, true, -20, 20, -30, 10},
        {"grabbed on the centre", true, 5, 5, 320, 240, false, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SizedWindow window(640, 480);
        GrabbableMouse m(&window);
        m.setGrabbing(row.grabbing);
        m.setPosition(row.fromX, row.fromY);
        std::vector<std::vector<int>> fired;
        m.motionSignal().connect([&](int x, int y, int dx, int dy) { fired.push_back({x, y, dx, dy}); });
        m.motionEvent(row.x, row.y);
        EXPECT_EQ(m.x(), row.recordedX) << row.name;
        EXPECT_EQ(m.y(), row.recordedY) << row.name;
        if (row.fires) {
            ASSERT_EQ(fired.size(), 1u) << row.name;
            EXPECT_EQ(fired[0], (std::vector<int>{row.recordedX, row.recordedY, row.dx, row.dy})) << row.name;
        } else {
            EXPECT_TRUE(fired.empty()) << row.name;
        }
    }
}

// Unlike keys, buttons fire before they are queued: the slot sees queue lengths 0 and 1. The
// repeated press neither fires nor queues, and the queued press keeps its position 5,6.
TEST(Mouse, ButtonsFireBeforeTheyAreQueued) {
    SizedWindow window(640, 480);
    GrabbableMouse m(&window);
    m.setQueueing(true);
    std::vector<std::tuple<int, bool, size_t>> fired;
    m.buttonSignal().connect([&](int code, bool pressed, int, int) {
        Mouse::QueueLock::ScopedLock lock(m.queueLock());
        fired.emplace_back(code, pressed, m.eventQueue().size());
    });
    m.buttonEvent(12, true, 5, 6);
    m.buttonEvent(12, true, 5, 6);
    m.buttonEvent(12, false, 5, 6);
    const std::vector<std::tuple<int, bool, size_t>> expected = {{12, true, 0}, {12, false, 1}};
    EXPECT_EQ(fired, expected);
    Mouse::QueueLock::ScopedLock lock(m.queueLock());
    ASSERT_EQ(m.eventQueue().size(), 2u);
    EXPECT_EQ(m.eventQueue()[0].x, 5);
    EXPECT_EQ(m.eventQueue()[0].y, 6);
}

// The input thread reads the pointer's position and records it a moment
// later; a warp in between must not be undone by the position from before it.
TEST(Mouse, APositionReadBeforeAWarpIsNotRecordedAfterIt) {
    // Grabbing, a position read before the warp is dropped: the warp left 0,0 and nothing fires.
    // Read after the warp, 330,250 counts as 10,10 from the centre. Not grabbing, the warp resets
    // nothing and the stale count makes no difference, so 330,250 is recorded as it is.
    struct Row {
        const char* name;
        bool grabbing;
        bool readBeforeTheWarp;
        int recordedX, recordedY;
        bool fires;
    } rows[] = {
        {"grabbing, read before", true, true, 0, 0, false},
        {"grabbing, read after", true, false, 10, 10, true},
        {"free, read before", false, true, 330, 250, true},
    };
    for (const Row& row : rows) {
        SizedWindow window(640, 480);
        GrabbableMouse m(&window);
        m.setGrabbing(row.grabbing);
        // Moves away from the centre before the slot is connected, so this move is not counted in
        // fired.
        m.motionEvent(630, 470);
        int fired = 0;
        m.motionSignal().connect([&](int, int, int, int) { ++fired; });
        // The count before center is what a position read before the warp carries; after center it
        // is one higher.
        const std::uint64_t before = m.warps();
        m.center();
        m.motionEvent(330, 250, row.readBeforeTheWarp ? before : m.warps());
        EXPECT_EQ(m.x(), row.recordedX) << row.name;
        EXPECT_EQ(m.y(), row.recordedY) << row.name;
        EXPECT_EQ(fired, row.fires ? 1 : 0) << row.name;
    }
}

// While grabbing, 330,250 records 10,10; a button reported at that position passes it through
// unchanged and leaves the recorded position as it was.
TEST(Mouse, AButtonWhileGrabbingKeepsTheCentreRelativePosition) {
    SizedWindow window(640, 480);
    GrabbableMouse m(&window);
    m.setGrabbing(true);
    m.motionEvent(330, 250);
    std::vector<int> fired;
    m.buttonSignal().connect([&](int, bool, int x, int y) { fired = {x, y}; });
    m.buttonEvent(13, true, m.x(), m.y());
    EXPECT_EQ(fired, (std::vector<int>{10, 10}));
    EXPECT_EQ(m.x(), 10);
    EXPECT_EQ(m.y(), 10);
}

// Codes -1, 255, 256 and 100000 throw "invalid ButtonCode" from buttonDown and an error from
// buttonEvent, while 254 is accepted, so the top button code is 254, one below the keyboard's 255.
TEST(Mouse, CodesOutsideTheTableAreRefused) {
    SizedWindow window(640, 480);
    GrabbableMouse m(&window);
    for (int code : {-1, 255, 256, 100000}) {
        try {
            m.buttonDown(code);
            ADD_FAILURE() << code;
        } catch (const error& e) {
            EXPECT_STREQ(e.what(), "invalid ButtonCode");
        }
        EXPECT_THROW(m.buttonEvent(code, true, 0, 0), error) << code;
    }
    m.buttonEvent(254, true, 0, 0);
    EXPECT_TRUE(m.buttonDown(254));
}

// The mouse's queue is guarded the same way: reading it without queueLock throws.
TEST(Mouse, TheQueueNeedsItsLock) {
    SizedWindow window(640, 480);
    GrabbableMouse m(&window);
    EXPECT_THROW(m.eventQueue(), error);
}
