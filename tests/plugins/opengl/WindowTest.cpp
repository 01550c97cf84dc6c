// The window controller and the windows, on a real X server.

#include "core/error.h"
#include "tests/plugins/opengl/Harness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace kivo::plugins::opengl;
using namespace kivo::test;
using kivo::core::error;

namespace {

// Time limit handed to each Watchdog, together with a label naming the step that could hang.
const std::chrono::seconds guard(60);

} // namespace

// Eight threads each defer fifty tasks, 400 in all. Each task records whether it ran off the
// controller thread and sets a variable on its caller's stack, so the check after defer shows that
// defer waits for the task before it returns.
TEST(Controller, DeferRunsEveryTaskOnTheControllerThreadAndReturns) {
    XServer server;
    Watchdog watchdog(guard, "defer from many threads");
    ControllerAccess* controller = ControllerAccess::get();
    const int threads = 8, perThread = 50;
    std::atomic<int> ran(0), elsewhere(0);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                // Lives on the calling thread's stack and is written by reference from the
                // controller thread, which works only because defer does not return before the
                // task has run.
                int value = 0;
                controller->defer([&] {
                    if (!controller->isControllerThread())
                        ++elsewhere;
                    value = 1;
                    ++ran;
                });
                // The task has run by the time defer returns.
                EXPECT_EQ(value, 1);
            }
        });
    // All callers must finish before the totals are read; joining also makes their increments
    // visible here.
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(ran.load(), threads * perThread);
    // Counts tasks that ran on any thread other than the controller's; there must be none.
    EXPECT_EQ(elsewhere.load(), 0);
}

// A core error thrown in a task reaches the caller with its text, and a standard exception keeps
// its type. A later defer still runs its task, so the controller thread outlived both failures.
TEST(Controller, DeferCarriesAFailureToItsCallerAndGoesOn) {
    XServer server;
    Watchdog watchdog(guard, "defer failure");
    ControllerAccess* controller = ControllerAccess::get();
    EXPECT_EQ(errorOf([&] { controller->defer([] { throw error("task failed"); }); }), "task failed");
    EXPECT_THROW(controller->defer([] { throw std::runtime_error("other"); }), std::runtime_error);
    bool ran = false;
    controller->defer([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// A task that defers again. The order 1, 2, 3 shows the inner task ran at once inside the outer
// one; had it been queued behind it, it would wait on the very thread that is waiting for it.
TEST(Controller, DeferOnTheControllerThreadRunsAtOnce) {
    XServer server;
    Watchdog watchdog(guard, "nested defer");
    ControllerAccess* controller = ControllerAccess::get();
    std::vector<int> order;
    controller->defer([&] {
        order.push_back(1);
        controller->defer([&] { order.push_back(2); });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Three window systems in one process share a single controller thread and a single input thread,
// counted here by name.
TEST(Controller, OneControllerAndOneInputThreadPerProcess) {
    XServer server;
    std::vector<boost::shared_ptr<WindowSystem>> systems;
    for (int i = 0; i < 3; ++i)
        systems.push_back(createWindowSystem());
    EXPECT_EQ(threadsNamed("kivo-controller"), 1);
    EXPECT_EQ(threadsNamed("kivo-input"), 1);
}

// Inside the table, 30 and 200 have names, while 0 and 84 get the KEY_CODE_ fallback with their
// number; -1 and 256 lie outside it and raise an error.
TEST(Controller, KeyNamesOutsideTheTableAreRefused) {
    XServer server;
    auto* controller = win::Controller::instance();
    EXPECT_EQ(controller->key_name(30), "a");
    EXPECT_EQ(controller->key_name(200), "Up");
    EXPECT_EQ(controller->key_name(0), "KEY_CODE_0");
    EXPECT_EQ(controller->key_name(84), "KEY_CODE_84");
    for (int code : {-1, 256})
        EXPECT_EQ(errorOf([&] { controller->key_name(code); }), "invalid KeyCode");
}

// The failed warp must show up as a logged X error in the x11 category. The check polls because X
// errors come back asynchronously, and opening a window afterwards shows the controller survived
// the error.
TEST(Controller, XErrorsAreLoggedAndTheProcessGoesOn) {
    XServer server;
    LogCapture log;
    auto system = createWindowSystem();
    // A pointer move into a window that does not exist: the server refuses.
    win::Controller::instance()->warp(0x7ffff0, 1, 1);
    EXPECT_TRUE(waitFor([&] {
        // rfind from position 0 only looks at the start, so this matches messages that begin with
        // the BadWindow text.
        for (const std::string& message : log.messages("kivo.plugins.opengl.win32.x11"))
            if (message.rfind("X error: BadWindow", 0) == 0)
                return true;
        return false;
    }));
    auto window = openWindow(system, 64, 64);
    EXPECT_EQ(window->width(), 64u);
}

// Two threads each open and release four windows whose sizes differ by thread and round, for
// example 121x82 for thread 1 in round 2, and gather the native handles.
TEST(Windows, TwoThreadsCreateAndDestroyWindows) {
    XServer server;
    Watchdog watchdog(guard, "windows from two threads");
    auto system = createWindowSystem();
    std::mutex mutex;
    std::set<WindowHandle> handles;
    auto work = [&](int id) {
        for (int i = 0; i < 4; ++i) {
            auto window = openWindow(system, 120 + id, 80 + i, "w" + std::to_string(id));
            EXPECT_EQ(window->width(), 120u + id);
            EXPECT_EQ(window->height(), 80u + i);
            std::lock_guard<std::mutex> lock(mutex);
            // Taken under the mutex because both threads insert into the same set.
            handles.insert(window->device()->hwnd);
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    // Each window is released at the end of its round, so handles need not stay distinct across
    // rounds; only two different ones are demanded.
    EXPECT_GE(handles.size(), 2u);
    // Every window was released, so none of the plugin's windows may remain on the server.
    EXPECT_EQ(countPluginWindows(server.display()), 0);
}

// Position starts at 0,0. A resize done from outside the program through xdotool must reach width
// and height, and the check polls because the change arrives through the server's events.
TEST(Windows, ClientSizeAfterCreationAndAfterAResize) {
    XServer server;
    auto system = createWindowSystem();
    auto window = openWindow(system, 320, 240);
    EXPECT_EQ(window->width(), 320u);
    EXPECT_EQ(window->height(), 240u);
    EXPECT_EQ(window->x(), 0);
    EXPECT_EQ(window->y(), 0);
    // A failed xdotool run ends the test here rather than in a pointless wait.
    ASSERT_EQ(server.xdotool("windowsize " + std::to_string(window->device()->hwnd) + " 400 300"), 0);
    EXPECT_TRUE(waitFor([&] { return window->width() == 400 && window->height() == 300; }));
}

// A close request from outside is logged at priority 700 and ignored: the window stays viewable
// and is still the only plugin window.
TEST(Windows, TheCloseBoxLeavesTheWindowOpen) {
    XServer server;
    auto system = createWindowSystem();
    auto window = openWindow(system, 200, 100);
    const WindowHandle handle = window->device()->hwnd;
    LogCapture log;
    sendCloseRequest(server.display(), handle);
    EXPECT_TRUE(waitFor([&] { return log.contains("kivo.plugins.opengl.win32.window_class", 700, "close request ignored"); }));
    EXPECT_TRUE(isViewable(server.display(), handle));
    EXPECT_EQ(countPluginWindows(server.display()), 1);
}

// Zero width, zero height, and an over-large width or height each fail with the same error, and
// they leave behind neither a server window nor a registry entry.
TEST(Windows, ImpossibleSizesAreRefusedAndLeaveNothingBehind) {
    XServer server;
    auto system = createWindowSystem();
    const std::pair<unsigned int, unsigned int> sizes[] = {{0, 240}, {320, 0}, {40000, 240}, {320, 70000}};
    for (const auto& size : sizes) {
        EXPECT_EQ(errorOf([&] { openWindow(system, size.first, size.second); }), "unable to create window")
            << size.first << "x" << size.second;
    }
    EXPECT_EQ(countPluginWindows(server.display()), 0);
    // _windows is the system's registry; a failed creation must not leave an entry there.
    EXPECT_TRUE(system->_windows.empty());
    // The controller still serves.
    auto window = openWindow(system, 64, 64);
    EXPECT_EQ(window->width(), 64u);
}

// A view keeps its own offset and size inside the window and points back to it; a window is its
// own window() and knows the system that created it.
TEST(Windows, ViewsAreRectanglesOfTheirWindow) {
    XServer server;
    auto system = createWindowSystem();
    auto window = openWindow(system, 200, 100);
    auto view = window->createView(10, 20, 100, 50);
    EXPECT_EQ(view->x(), 10);
    EXPECT_EQ(view->y(), 20);
    EXPECT_EQ(view->width(), 100u);
    EXPECT_EQ(view->height(), 50u);
    EXPECT_EQ(view->window(), window);
    EXPECT_EQ(window->window(), window);
    EXPECT_EQ(window->windowSystem(), system);
}

// The registry lists a window from its creation, but findWindow returns it only once createInput
// has run and only while it is alive.
TEST(Windows, TheRegistryFindsOnlyLiveReadyWindows) {
    XServer server;
    auto system = createWindowSystem();
    EXPECT_FALSE(system->findWindow(12345));

    // Created without a plugin and, as its title says, not ready, so it is registered but not yet
    // findable.
    auto window = createPlatformWindow(boost::shared_ptr<Plugin>(), system, 100, 100, "not ready", false);
    const WindowHandle handle = window->device()->hwnd;
    EXPECT_FALSE(system->findWindow(handle));
    EXPECT_EQ(system->_windows.count(handle), 1u);

    window->createInput();
    EXPECT_EQ(system->findWindow(handle), window);

    // Dropping the only owner destroys the window, yet its registry entry stays: the registry does
    // not keep the window alive, and the dead entry is erased only by the lookup that finds it.
    window.reset();
    EXPECT_EQ(system->_windows.count(handle), 1u);
    EXPECT_FALSE(system->findWindow(handle));
    EXPECT_EQ(system->_windows.count(handle), 0u);
}

// Sums the slot counts of the four controller signals; a window system adds four slots in all and
// must take all of them away when it is destroyed.
TEST(Windows, ADestroyedWindowSystemLetsGoOfTheControllersSignals) {
    XServer server;
    auto* controller = win::Controller::instance();
    const size_t before = controller->key_signal.num_slots() + controller->size_signal.num_slots() +
                          controller->motion_signal.num_slots() + controller->button_signal.num_slots();
    auto system = createWindowSystem();
    EXPECT_EQ(controller->key_signal.num_slots() + controller->size_signal.num_slots() +
                  controller->motion_signal.num_slots() + controller->button_signal.num_slots(),
              before + 4);
    system.reset();
    EXPECT_EQ(controller->key_signal.num_slots() + controller->size_signal.num_slots() +
                  controller->motion_signal.num_slots() + controller->button_signal.num_slots(),
              before);
    // Firing with no window system left reaches nobody and harms nothing.
    controller->key_signal(1, 30, true);
}

// On a screen that does not have the size, the question decides: a window,
// or a frameless full-screen one on the unchanged screen.
TEST(Fullscreen, TheQuestionIsAnsweredByClickingItsButtons) {
    struct Row {
        const char* name;
        int buttonOffset;  // from the dialog's middle to the button's
        bool fullscreen;
    } rows[] = {{"yes", -48, false}, {"no", 48, true}};
    // A 1024x768 screen without the 800x600 size, so the full-screen request asks the question.
    XServer server(1024, 768);
    Watchdog watchdog(guard, "full-screen question");
    auto system = createWindowSystem();
    for (const Row& row : rows) {
        boost::shared_ptr<WindowImpl> window;
        // openWindow waits for the answer, so it runs on its own thread while this one finds the
        // dialog and answers it.
        std::thread opener([&] { window = openWindow(system, 800, 600, "full", true); });
        unsigned long dialog = 0;
        // The assignment inside the predicate keeps the dialog's id once it appears.
        EXPECT_TRUE(waitFor([&] { return (dialog = findWindowNamed(server.display(), "Tovu GL")) != 0; }))
            << row.name;
        int width = 0, height = 0;
        windowSize(server.display(), dialog, width, height);
        const std::string id = std::to_string(dialog);
        // The id printed by getwindowfocus must equal the dialog's, with grep -qx matching the
        // whole line, before anything is clicked.
        EXPECT_TRUE(waitFor([&] { return server.xdotool("getwindowfocus | grep -qx " + id) == 0; })) << row.name;
        // Clicks at half the width plus the row's offset, 33 above the bottom; a 300-wide dialog,
        // for instance, is clicked at x 102 for yes and 198 for no.
        server.xdotool("mousemove --window " + id + " " + std::to_string(width / 2 + row.buttonOffset) + " " +
                       std::to_string(height - 33) + " click 1");
        // The answer lets openWindow return, so the join ends.
        opener.join();
        ASSERT_TRUE(window) << row.name;
        EXPECT_EQ(window->width(), 800u) << row.name;
        EXPECT_EQ(window->height(), 600u) << row.name;
        // Whatever the answer, the client size is the requested 800x600, the dialog is gone and
        // the screen keeps its 1024 width; only the full-screen state differs.
        EXPECT_EQ(hasFullscreenState(server.display(), window->device()->hwnd), row.fullscreen) << row.name;
        EXPECT_EQ(findWindowNamed(server.display(), "Tovu GL"), 0u) << row.name;
        int screenWidth = 0, screenHeight = 0;
        screenSize(server.display(), screenWidth, screenHeight);
        EXPECT_EQ(screenWidth, 1024) << row.name;
    }
}

TEST(Fullscreen, TheQuestionAlsoTakesKeys) {
    XServer server(1024, 768);
    Watchdog watchdog(guard, "full-screen question by key");
    auto system = createWindowSystem();
    // Each key with the full-screen state it should give: n gives full screen, y gives a window,
    // and Return answers like y.
    for (const auto& row : {std::make_pair("n", true), std::make_pair("y", false), std::make_pair("Return", false)}) {
        boost::shared_ptr<WindowImpl> window;
        std::thread opener([&] { window = openWindow(system, 640, 480, "full", true); });
        unsigned long dialog = 0;
        EXPECT_TRUE(waitFor([&] { return (dialog = findWindowNamed(server.display(), "Tovu GL")) != 0; }));
        const std::string id = std::to_string(dialog);
        EXPECT_TRUE(waitFor([&] { return server.xdotool("getwindowfocus | grep -qx " + id) == 0; }));
        server.xdotool(std::string("key ") + row.first);
        opener.join();
        ASSERT_TRUE(window);
        EXPECT_EQ(hasFullscreenState(server.display(), window->device()->hwnd), row.second) << row.first;
    }
}

// The question can also end without an answer: its window destroyed by
// another program, or its connection killed. Both count as yes, the answer
// that asks the screen for nothing, and the window is made. A close request
// answers nothing: the question stays for the key that follows.
TEST(Fullscreen, TheQuestionEndsWhenItsWindowGoes) {
    // Removing the dialog from outside or killing its connection gives a window; a close request
    // followed by n still gives full screen, so the request was not taken as an answer.
    struct Row {
        const char* name;
        std::string action;  // xdotool's arguments, with %d for the question
        bool closeRequestFirst;
        bool fullscreen;
    } rows[] = {
        {"destroyed by another program", "windowclose %d", false, false},
        {"its connection killed", "windowkill %d", false, false},
        {"a close request, then no", "key n", true, true},
    };
    XServer server(1024, 768);
    for (const Row& row : rows) {
        // The child writes one byte here once it runs; O_CLOEXEC keeps the descriptors out of
        // programs started later by exec.
        int started[2];
        ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
        // createWindow waits for the question in a child: one that never
        // ends hangs only the child, which is then killed.
        std::future<ProcessResult> child = std::async(std::launch::async, [&started] {
            return runInChild(
                [&started]() -> int {
                    const char ready = 1;
                    // Exit code 3 tells a failed start signal apart from the other failures.
                    if (::write(started[1], &ready, 1) != 1)
                        return 3;
                    auto system = createWindowSystem();
                    auto window = openWindow(system, 800, 600, "full", true);
                    // The parent compares this line of width, height and full-screen flag, for
                    // example 800x600 1.
                    std::printf("%ux%u %d\n", window->width(), window->height(),
                                hasFullscreenState(std::getenv("DISPLAY"), window->device()->hwnd));
                    return 0;
                },
                std::chrono::seconds(30));
        });
        // Nothing here allocates until the child runs: a fork while another
        // thread allocates can leave the sanitizer's allocator locked in the
        // child for ever.
        pollfd ready = {started[0], POLLIN, 0};
        // Waits at most 30000 milliseconds for the start byte; poll returns 1 when the read end is
        // ready.
        EXPECT_EQ(::poll(&ready, 1, 30000), 1) << row.name;
        ::close(started[0]);
        ::close(started[1]);
        unsigned long dialog = 0;
        EXPECT_TRUE(waitFor([&] { return (dialog = findWindowNamed(server.display(), "Tovu GL")) != 0; }))
            << row.name;
        const std::string id = std::to_string(dialog);
        EXPECT_TRUE(waitFor([&] { return server.xdotool("getwindowfocus | grep -qx " + id) == 0; })) << row.name;
        if (row.closeRequestFirst)
            sendCloseRequest(server.display(), dialog);
        // The first %d becomes the dialog's id, so windowclose %d turns into windowclose 123 for a
        // dialog with id 123; key n has no %d and stays as it is.
        std::string action = row.action;
        const size_t at = action.find("%d");
        if (at != std::string::npos)
            action.replace(at, 2, id);
        server.xdotool(action);
        // Blocks until the child has exited, or has been killed after its 30 seconds.
        const ProcessResult result = child.get();
        EXPECT_FALSE(result.timedOut) << row.name;
        EXPECT_EQ(result.signal, 0) << row.name << result.err;
        EXPECT_EQ(result.exitCode, 0) << row.name << result.err;
        EXPECT_EQ(result.out, std::string("800x600 ") + (row.fullscreen ? "1" : "0") + "\n") << row.name;
        // The dialog must be gone in every case, whoever ended it.
        EXPECT_EQ(findWindowNamed(server.display(), "Tovu GL"), 0u) << row.name;
    }
}

// On a screen already of the requested size, full screen is set at once and no dialog appears.
TEST(Fullscreen, AScreenOfTheRequestedSizeAsksNothing) {
    XServer server(800, 600);
    Watchdog watchdog(guard, "full screen without question");
    auto system = createWindowSystem();
    auto window = openWindow(system, 800, 600, "full", true);
    EXPECT_TRUE(hasFullscreenState(server.display(), window->device()->hwnd));
    EXPECT_EQ(window->width(), 800u);
    EXPECT_EQ(window->height(), 600u);
    EXPECT_EQ(findWindowNamed(server.display(), "Tovu GL"), 0u);
}

// A screen that offers the size changes to it for a full-screen window and
// back when the window goes.
TEST(Fullscreen, TheScreenSizeChangesAndComesBack) {
    // addScreenMode offers 640x480 on the 1024x768 screen; the full-screen window switches to it,
    // and releasing the window switches back.
    XServer server(1024, 768);
    addScreenMode(server.display(), 640, 480);
    auto system = createWindowSystem();
    auto window = openWindow(system, 640, 480, "full", true);
    int width = 0, height = 0;
    currentScreenSize(server.display(), width, height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_TRUE(hasFullscreenState(server.display(), window->device()->hwnd));
    EXPECT_EQ(findWindowNamed(server.display(), "Tovu GL"), 0u);
    window.reset();
    currentScreenSize(server.display(), width, height);
    EXPECT_EQ(width, 1024);
    EXPECT_EQ(height, 768);
}

// A process that ends with its full-screen window still open gives the
// screen its size back as well.
TEST(Exit, TheScreenSizeComesBackAtExit) {
    XServer server(1024, 768);
    addScreenMode(server.display(), 640, 480);
    // std::exit does not unwind the stack, so the destructors of window and system never run, and
    // the restored size is not their work.
    ProcessResult result = runInChild([]() -> int {
        auto system = createWindowSystem();
        auto window = openWindow(system, 640, 480, "full", true);
        std::exit(0);
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    int width = 0, height = 0;
    currentScreenSize(server.display(), width, height);
    EXPECT_EQ(width, 1024);
    EXPECT_EQ(height, 768);
}

// The controller and input threads never end on their own; leaving the
// process must not trip over them: idle, busy with events while the
// process's static objects go, or with the server already gone.
TEST(Exit, TheThreadsDoNotHinderTheProcessEnd) {
    // Three ways to end: with the threads idle, with the controller busy handling resizes, and
    // after the X server is gone.
    enum Case { IDLE, BUSY, SERVER_GONE };
    XServer server(320, 240);
    for (Case c : {IDLE, BUSY, SERVER_GONE}) {
        ProcessResult result = runInChild(
            [c] {
                // Only in the SERVER_GONE case does the child own a second server; resetting it
                // below takes it away while the window system is connected to it.
                std::unique_ptr<XServer> gone(c == SERVER_GONE ? new XServer(320, 240) : nullptr);
                LogCapture log;
                auto system = createWindowSystem();
                auto window = openWindow(system, 100, 100);
                window->mouse()->setGrabbing(true);
                if (c == BUSY) {
                    // Keeps the controller thread handling (and logging)
                    // events right through the end of the process.
                    (new Resizer)->start(std::getenv("DISPLAY"), window->device()->hwnd);
                    // Returns 4 if no resize was seen; the distinct codes 2, 3 and 4 tell which
                    // step of the child failed.
                    if (!waitFor([&] { return window->width() != 100; }))
                        return 4;
                }
                if (c == SERVER_GONE) {
                    gone.reset();
                    if (!waitFor([&] {
                            return log.contains("kivo.plugins.opengl.win32.controller_message_loop", 300,
                                                "window controller stopped: lost the connection to the X server");
                        }))
                        return 2;
                    // Nobody waits for a controller that is gone.
                    if (errorOf([] { ControllerAccess::get()->defer([] {}); }) != "window controller is not running")
                        return 3;
                    window.reset();
                }
                std::exit(0);
            },
            std::chrono::seconds(60));
        // Streaming c prints the case as its number, 0 to 2, in a failure message.
        EXPECT_EQ(result.signal, 0) << c << result.err;
        EXPECT_EQ(result.exitCode, 0) << c << result.err;
        EXPECT_FALSE(result.timedOut) << c;
    }
}
