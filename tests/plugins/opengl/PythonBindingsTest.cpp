// Windows, contexts and the GL/GLU wrapper from Python, drawn for real and
// read back from the X server.

#include "plugins/opengl/plugin.h"
#include "tests/plugins/opengl/Harness.h"
#include "tests/plugins/opengl/PythonHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

namespace gl = kivo::plugins::opengl;
namespace bp = boost::python;
using namespace kivo::test;

namespace {

struct Expectation {
    const char* expression;
    const char* value;
};

} // namespace

TEST_F(OpenGLPythonTest, LoadingThePluginPublishesItAndTheWrappers) {
    // The Python plug-in came in with the OpenGL plug-in.
    EXPECT_TRUE(log.contains("kivo.Core", 600, "request for unknown plugin 'kivo.plugins.python', loading..."));
    const Expectation expectations[] = {
        {"[c.__name__ for c in type(kivo.plugins.opengl.OpenGL).__mro__][:3]",
         "['kivo.plugins.opengl.Plugin', 'kivo.plugins.opengl.OpenGL', 'kivo.core.Plugin']"},
        {"type(kivo.core.Core.plugin('kivo.plugins.opengl')).__name__", "kivo.plugins.opengl.Plugin"},
        {"gl.__name__", "kivo.plugins.opengl.GL"},
        {"glu.__name__", "kivo.plugins.opengl.GLU"},
        {"gl.GL_TRIANGLES", "4"},
        {"gl.GL_PROJECTION", "5889"},
        {"gl.GL_MODELVIEW", "5888"},
        {"gl.GL_DEPTH_TEST", "2929"},
        {"gl.GL_CULL_FACE", "2884"},
        {"gl.GL_COLOR_BUFFER_BIT", "16384"},
        {"gl.GL_DEPTH_BUFFER_BIT", "256"},
        // The wrappers can be instantiated; their functions are static.
        {"gl().Clear is gl.Clear, gl().GL_TRIANGLES", "(True, 4)"},
        {"type(glu()).__name__", "kivo.plugins.opengl.GLU"},
    };
    for (const Expectation& e : expectations)
        EXPECT_EQ(text(e.expression), e.value) << e.expression;

    std::vector<std::string> registration;
    for (const LogLine& line : log.lines())
        if (line.category == "kivo.plugins.opengl.bindings" || line.category == "kivo.plugins.opengl.cg_bindings")
            registration.push_back(line.message);
    EXPECT_EQ(registration, (std::vector<std::string>{"registering python bindings", "locking python mutex",
                                                      "register_cg_bindings", "~register_cg_bindings",
                                                      "registering opengl python object"}));
}

// A frame drawn only through the wrappers: a clear to blue and a red
// triangle in perspective over the window's middle, drawn pointing down and
// turned a quarter turn counter-clockwise, so that it points right.
const char* const kDrawFrame = R"(
w = opengl.createWindow(200, 150, "python", False)
c = opengl.createContext(w)
c.makeCurrent(w)
gl.Viewport(0, 0, w.width(), w.height())
gl.MatrixMode(gl.GL_PROJECTION)
gl.LoadIdentity()
glu.Perspective(60.0, w.width() / w.height(), 0.5, 10.0)
gl.MatrixMode(gl.GL_MODELVIEW)
gl.LoadIdentity()
gl.Enable(gl.GL_DEPTH_TEST)
gl.Disable(gl.GL_CULL_FACE)
gl.ClearColor(0.0, 0.0, 1.0, 1.0)
gl.Clear(gl.GL_COLOR_BUFFER_BIT | gl.GL_DEPTH_BUFFER_BIT)
gl.Translatef(0.0, 0.0, -2.0)
gl.Rotatef(90.0, 0.0, 0.0, 1.0)
gl.Begin(gl.GL_TRIANGLES)
gl.Color3f(1.0, 0.0, 0.0)
gl.Vertex3f(-0.5, 0.5, 0.0)
gl.Vertex3f(0.5, 0.5, 0.0)
gl.Vertex3f(0.0, -0.5, 0.0)
gl.End()
c.swapBuffers(w)
size = (w.width(), w.height())
)";

// The window sits at the screen's corner: its middle is the triangle's, its
// corners keep the clear colour. Left of the middle and low lies the turned
// triangle's broad end, where the unturned one is narrow; right and high,
// the other way round.
void expectFrame(const XServer& server) {
    EXPECT_TRUE(waitFor([&] { return server.pixel(100, 75) == 0xff0000; })) << std::hex << server.pixel(100, 75);
    EXPECT_EQ(server.pixel(74, 97), 0xff0000u);
    EXPECT_EQ(server.pixel(126, 52), 0x0000ffu);
    EXPECT_EQ(server.pixel(5, 5), 0x0000ffu);
    EXPECT_EQ(server.pixel(195, 145), 0x0000ffu);
}

TEST_F(OpenGLPythonTest, PythonDrawsAFrameThroughTheWrappers) {
    run(kDrawFrame);
    EXPECT_EQ(text("size"), "(200, 150)");
    EXPECT_EQ(text("type(w).__name__, type(c).__name__"),
              "('kivo.plugins.opengl.Window', 'kivo.plugins.opengl.Context')");
    expectFrame(server);
    EXPECT_EQ(countPluginWindows(server.display()), 1);
    run("del w, c");
    EXPECT_EQ(countPluginWindows(server.display()), 0);
}

TEST_F(OpenGLPythonTest, AThreadOtherThanTheLoaderOpensDrawsAndClosesAWindow) {
    std::string failure;
    std::thread drawer([&] {
        try {
            run(kDrawFrame);
            expectFrame(server);
            run("del w, c");
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    drawer.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(countPluginWindows(server.display()), 0);
    // The loading thread has no GL context of its own meanwhile.
    EXPECT_FALSE(glContextCurrent());
}

// Python code that waits for the window controller or for a window's lock
// lets other Python threads run meanwhile. The controller (or the lock) is
// held until a byte arrives on a pipe, and only a Python thread writes that
// byte: a wait that kept the GIL would never end.
namespace {

enum class Holder { Controller, WindowLock };

struct WaitCase {
    const char* name;
    const char* setUp;
    Holder holder;
    const char* statement;
    const char* check;
    const char* expected;
};

const WaitCase kWaitCases[] = {
    {"window creation", "", Holder::Controller, "w = opengl.createWindow(64, 64, 'gil', False)", "w.width()", "64"},
    {"window destruction", "w = opengl.createWindow(64, 64, 'gil', False)", Holder::Controller, "del w",
     "'w' in globals()", "False"},
    {"context creation", "w = opengl.createWindow(64, 64, 'gil', False)", Holder::WindowLock,
     "c = opengl.createContext(w)", "type(c).__name__", "kivo.plugins.opengl.Context"},
};

const char* const kPythonWriter = R"(
import os, threading
go = threading.Event()
def writer(go, fd):
    go.wait()
    os.write(fd, b'x')
writer_thread = threading.Thread(target=writer, args=(go, release_fd))
writer_thread.start()
go.set()
)";

} // namespace

TEST_F(OpenGLPythonTest, WaitsInNativeCodeLetOtherPythonThreadsRun) {
    for (const WaitCase& c : kWaitCases) {
        SCOPED_TRACE(c.name);
        run(c.setUp);
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        run("release_fd = " + std::to_string(pipe[1]));

        std::atomic<bool> holding{false};
        auto holdUntilReleased = [&] {
            holding = true;
            char byte;
            while (::read(pipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
        };
        std::thread holder;
        if (c.holder == Holder::Controller) {
            holder = std::thread([&] { ControllerAccess::get()->defer(holdUntilReleased); });
        } else {
            gl::Window* window;
            {
                PythonLock lock(*python);
                window = bp::extract<gl::Window*>(value("w"));
            }
            holder = std::thread([&, window] {
                gl::Window::ScopedLock lock(*window);
                holdUntilReleased();
            });
        }
        ASSERT_TRUE(waitFor([&] { return holding.load(); }));
        run(std::string(kPythonWriter) + c.statement + "\nwriter_thread.join()");
        holder.join();
        ::close(pipe[0]);
        ::close(pipe[1]);
        EXPECT_EQ(text(c.check), c.expected);
    }
}

// What native code throws reaches Python as an exception with its text, and
// the interpreter goes on. No GL context is current on this thread.
namespace {

struct ErrorCase {
    const char* statement;
    const char* error;
};

const ErrorCase kErrorCases[] = {
    {"type(w)()", "RuntimeError: This class cannot be instantiated from Python"},
    {"type(c)()", "RuntimeError: This class cannot be instantiated from Python"},
    {"type(opengl)()", "RuntimeError: This class cannot be instantiated from Python"},
    {"w.unlock()", "RuntimeError: unlock called, but no lock on stack!"},
    {"opengl.createContext(None)", "RuntimeError: window has no drawing surface"},
    {"c.makeCurrent(None)", "RuntimeError: window has no drawing surface"},
    {"gl.Clear(gl.GL_COLOR_BUFFER_BIT)", "RuntimeError: no gl context made current on this thread"},
    {"glu.Perspective(60.0, 1.0, 0.5, 10.0)", "RuntimeError: no gl context made current on this thread"},
    {"gl.Enable(-1)", "OverflowError: can't convert negative value to unsigned int"},
    {"opengl.createWindow(-1, 10, 'x', False)", "OverflowError: can't convert negative value to unsigned int"},
};

} // namespace

TEST_F(OpenGLPythonTest, NativeFailuresBecomePythonExceptions) {
    run("w = opengl.createWindow(64, 64, 'errors', False)\nc = opengl.createContext(w)");
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE(c.statement);
        EXPECT_EQ(failure(c.statement), c.error);
        EXPECT_FALSE(errorPending());
        EXPECT_EQ(text("w.width()"), "64");
    }
    // A balanced lock and unlock from Python.
    run("w.lock()\nw.unlock()");
    EXPECT_EQ(countPluginWindows(server.display()), 1);
}

// A swap on a window the context is not current on raises by itself; the
// next call does not inherit its X error.
TEST_F(OpenGLPythonTest, AFailedSwapRaisesAndTheNextMakeCurrentSucceeds) {
    run("w = opengl.createWindow(64, 64, 'one', False)\n"
        "w2 = opengl.createWindow(64, 64, 'two', False)\n"
        "c = opengl.createContext(w)\n"
        "c.makeCurrent(w)");
    EXPECT_EQ(failure("c.swapBuffers(w2)"), "RuntimeError: unable to swap buffers");
    EXPECT_TRUE(log.contains("kivo.plugins.opengl.context_win", 300, "swap_buffers failed"));
    EXPECT_EQ(failure("c.makeCurrent(w2)\nc.swapBuffers(w2)"), "");
}

// A script that asks the published core for the plug-in loads it from
// inside Python; the plug-in registers under the lock the script holds.
TEST(OpenGLPythonLoading, ScriptLoadsThePluginThroughThePublishedCore) {
    XServer server(320, 240);
    Watchdog watchdog(std::chrono::seconds(60), "python loads the plug-in");
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    auto python = core->plugin<kivo::plugins::python::Python>();
    kivo::plugins::python::PythonLock lock(*python);
    const kivo::plugins::python::OutputStream::ptr sinks;
    python->exec(R"(
loaded = kivo.core.Core.plugin('kivo.plugins.opengl')
w = kivo.plugins.opengl.OpenGL.createWindow(64, 48, 'loaded', False)
result = str((type(loaded).__name__, w.width(), w.height()))
)",
                 bp::object(), sinks, sinks);
    EXPECT_EQ(bp::extract<std::string>(python->eval("result", bp::object(), sinks, sinks))(),
              "('kivo.plugins.opengl.Plugin', 64, 48)");
    const boost::shared_ptr<gl::OpenGL> loaded =
        bp::extract<boost::shared_ptr<gl::OpenGL>>(python->eval("loaded", bp::object(), sinks, sinks));
    EXPECT_EQ(loaded.get(), core->plugin<gl::OpenGL>().get());
}
