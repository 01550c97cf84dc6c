// The X server goes away under a host that renders: every later call that
// would need the dead connection fails with the plug-in's error, and the
// host ends without a crash or a hang. Each case runs in a child process
// with a server of its own, which it ends itself.

#include "core/error.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/opengl/plugin.h"
#include "tests/plugins/opengl/Harness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <GL/gl.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace gl = kivo::plugins::opengl;
namespace win = kivo::plugins::opengl::win;
using gl::WindowImpl;
using gl::WindowSystem;
using kivo::core::error;
using namespace kivo::test;

// The X server goes away while a host renders as fast as it can: the next
// call of its render loop fails with the plug-in's error instead of handing
// GL work to a dead connection, and the host then shuts down as usual. The
// server may die at any moment of a frame, inside a swap too: ten runs.
TEST(ServerLoss, TheRenderLoopEndsWithAnErrorAndTheHostShutsDown) {
    using namespace std::chrono_literals;
    for (int run = 0; run < 10; ++run) {
        const ProcessResult result = runInChild(
            []() -> int {
                std::unique_ptr<XServer> server(new XServer(320, 240));
                auto system = gl::createWindowSystem();
                boost::shared_ptr<gl::Window> window = openWindow(system, 160, 120, "render");
                auto context = gl::createPlatformContext(window);
                std::atomic<int> frames(0);
                std::thread killer([&] {
                    waitFor([&] { return frames.load() >= 20; }, 20s);
                    server.reset();
                });
                std::string failure = "(none)";
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                try {
                    while (std::chrono::steady_clock::now() < deadline) {
                        context->makeCurrent(window);
                        glClearColor(0, frames.load() & 1, 1, 1);
                        glClear(GL_COLOR_BUFFER_BIT);
                        context->swapBuffers(window);
                        ++frames;
                    }
                } catch (const error& e) {
                    failure = e.what();
                }
                killer.join();
                context.reset();
                window.reset();
                system.reset();
                std::printf("%s\n", failure.c_str());
                std::exit(0);
            },
            40s);
        SCOPED_TRACE("run " + std::to_string(run));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The swap, or the frame's drawing when the driver met the loss
        // first.
        EXPECT_TRUE(result.out == "unable to swap buffers\n" ||
                    result.out == "lost the connection to the X server\n")
            << result.out;
        EXPECT_EQ(result.err.find("Xlib:"), std::string::npos) << result.err;
    }
}

namespace {

// What a host holds when its server goes away.
struct Host {
    boost::shared_ptr<WindowSystem> system;
    boost::shared_ptr<WindowImpl> window;
    boost::shared_ptr<WindowImpl> other;
    boost::shared_ptr<gl::Context> context;
};

// A call of the host's on the plug-in and the error it fails with once the
// server is gone ("" for none).
struct Call {
    const char* name;
    std::function<void(Host&)> call;
    const char* error;
};

// The calls that need the server whichever of them meets the loss first.
std::vector<Call> callsThatNeedTheServer() {
    return {
        {"swapBuffers", [](Host& h) { h.context->swapBuffers(h.window); }, "unable to swap buffers"},
        {"release", [](Host& h) { h.context->release(); }, "make Current failed (release)"},
        {"createContext", [](Host& h) { gl::createPlatformContext(h.window); }, "unable to create rendering context"},
    };
}

} // namespace

// Once the server is gone, the call that meets the loss fails with it, even
// a GL call of the host's that the driver turned into a request; each later
// call that would need the server fails with its own error without touching
// the connection, and the host's objects go quietly.
TEST(ServerLoss, EveryLaterCallFailsWithItsError) {
    using namespace std::chrono_literals;
    std::vector<Call> rows = {
        {"makeCurrent", [](Host& h) { h.context->makeCurrent(h.window); }, "unable to make rendering_context current"},
    };
    const std::vector<Call> needTheServer = callsThatNeedTheServer();
    rows.insert(rows.end(), needTheServer.begin(), needTheServer.end());
    rows.insert(rows.end(), {
        {"createWindow", [](Host& h) { openWindow(h.system, 100, 100); }, "window controller is not running"},
        {"context destroyed", [](Host& h) { h.context.reset(); }, ""},
        {"window destroyed", [](Host& h) { h.window.reset(); }, ""},
        // What the driver of another drawing thread still asks on the lost
        // connection returns at once: Xlib does not keep it locked for the
        // thread that found the loss.
        {"another thread's request",
         [](Host&) { std::thread([] { XSync(win::Controller::instance()->glDisplay(), False); }).join(); }, ""},
    });
    const ProcessResult result = runInChild(
        [&rows]() -> int {
            std::unique_ptr<XServer> server(new XServer(320, 240));
            LogCapture log;
            Host host;
            host.system = gl::createWindowSystem();
            host.window = openWindow(host.system, 160, 120, "render");
            host.context = gl::createPlatformContext(host.window);
            host.context->makeCurrent(host.window);
            host.context->swapBuffers(host.window);
            server.reset();
            // The first drawing after a swap has the driver ask the server
            // for the window's size: that GL call meets the loss.
            std::printf("drawing: %s\n", errorOf([] { glClear(GL_COLOR_BUFFER_BIT); }).c_str());
            // The controller stops by itself.
            if (!waitFor([&] {
                    return log.contains("kivo.plugins.opengl.win32.controller_message_loop", 300,
                                        "window controller stopped: lost the connection to the X server");
                }, 20s))
                return 2;
            for (const Call& row : rows)
                std::printf("%s: %s\n", row.name, errorOf([&] { row.call(host); }).c_str());
            std::printf("destroy logged: %d\n",
                        log.contains("kivo.plugins.opengl.impl_win", 300,
                                     "unable to destroy window: window controller is not running"));
            host.system.reset();
            std::exit(0);
        },
        60s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0) << result.err;
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string expected = "drawing: lost the connection to the X server\n";
    for (const Call& row : rows)
        expected += std::string(row.name) + ": " + row.error + "\n";
    EXPECT_EQ(result.out, expected + "destroy logged: 1\n");
    EXPECT_EQ(result.err.find("Xlib:"), std::string::npos) << result.err;
}

// The loss met first inside one of the plug-in's own calls rather than in
// a GL call of the host's: the call fails with its own error once Xlib and
// GLX have returned, instead of throwing from inside them, and nothing it
// does after the loss asks the dead connection for more. A second window
// made current is the case where GLX would have to set up a new drawable
// on the connection. The host then shuts down without a hang.
TEST(ServerLoss, TheFirstCallToMeetTheLossFailsWithItsOwnError) {
    using namespace std::chrono_literals;
    std::vector<Call> rows = callsThatNeedTheServer();
    rows.push_back({"makeCurrent on another window", [](Host& h) { h.context->makeCurrent(h.other); },
                    "unable to make rendering_context current"});
    for (const Call& row : rows) {
        const ProcessResult result = runInChild(
            [&row]() -> int {
                std::unique_ptr<XServer> server(new XServer(320, 240));
                Host host;
                host.system = gl::createWindowSystem();
                host.window = openWindow(host.system, 160, 120, "render");
                host.other = openWindow(host.system, 160, 120, "other");
                host.context = gl::createPlatformContext(host.window);
                host.context->makeCurrent(host.window);
                glClear(GL_COLOR_BUFFER_BIT);
                glFinish();
                server.reset();
                // Twice: the second time the loss is known beforehand.
                std::printf("%s\n", errorOf([&] { row.call(host); }).c_str());
                std::printf("%s\n", errorOf([&] { row.call(host); }).c_str());
                host.context.reset();
                host.other.reset();
                host.window.reset();
                host.system.reset();
                std::exit(0);
            },
            40s);
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, std::string(row.error) + "\n" + row.error + "\n");
        EXPECT_EQ(result.err.find("Xlib:"), std::string::npos) << result.err;
    }
}

// The thread whose GL call met the loss neither calls the plug-in again nor
// ends: it waits for another thread that still asks the GL connection
// something (its driver drawing on a second context, say). That request
// returns at once instead of waiting for a lock the first thread kept.
TEST(ServerLoss, AThreadThatMetTheLossInDrawingHoldsUpNoOther) {
    using namespace std::chrono_literals;
    const ProcessResult result = runInChild(
        []() -> int {
            std::unique_ptr<XServer> server(new XServer(320, 240));
            Host host;
            host.system = gl::createWindowSystem();
            host.window = openWindow(host.system, 160, 120, "render");
            host.context = gl::createPlatformContext(host.window);
            std::atomic<int> stage(0);
            std::thread renderer([&] {
                host.context->makeCurrent(host.window);
                host.context->swapBuffers(host.window);
                stage = 1;
                waitFor([&] { return stage.load() == 2; }, 20s);
                std::printf("drawing: %s\n", errorOf([] { glClear(GL_COLOR_BUFFER_BIT); }).c_str());
                std::fflush(stdout);
                stage = 3;
                // Longer than the child may run: a thread that ends lets
                // go of what it holds.
                waitFor([&] { return stage.load() == 4; }, 120s);
            });
            waitFor([&] { return stage.load() == 1; }, 20s);
            server.reset();
            stage = 2;
            waitFor([&] { return stage.load() == 3; }, 20s);
            XSync(win::Controller::instance()->glDisplay(), False);
            std::printf("the other thread's request returned\n");
            std::fflush(stdout);
            stage = 4;
            renderer.join();
            host.context.reset();
            host.window.reset();
            host.system.reset();
            std::exit(0);
        },
        60s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "drawing: lost the connection to the X server\n"
                          "the other thread's request returned\n");
}

namespace {

std::atomic<int> ownHandlerCalls(0);
void ownHandler(int) { ++ownHandlerCalls; }

} // namespace

// A request written to the socket of a server that just went away raises
// SIGPIPE, which by default ends the process before Xlib can report the
// loss: with the plug-in's connections open a process that left SIGPIPE at
// its default survives such a write; one with a handler of its own keeps it.
TEST(ServerLoss, AWriteToAClosedSocketEndsNothing) {
    for (bool own : {false, true}) {
        XServer server(320, 240);
        const ProcessResult result = runInChild([own]() -> int {
            if (own)
                std::signal(SIGPIPE, ownHandler);
            auto system = gl::createWindowSystem();
            int ends[2];
            if (pipe(ends) != 0)
                return 2;
            ::close(ends[0]);
            const char byte = 0;
            const bool failed = ::write(ends[1], &byte, 1) < 0 && errno == EPIPE;
            std::printf("%d %d\n", failed, ownHandlerCalls.load());
            return 0;
        });
        EXPECT_EQ(result.signal, 0) << own;
        EXPECT_EQ(result.exitCode, 0) << own << result.err;
        EXPECT_EQ(result.out, own ? "1 1\n" : "1 0\n") << own;
    }
}
