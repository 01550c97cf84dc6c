// The visuals plug-in as Python code meets it: loaded by name through the
// published core, geometry made from a list and drawn for real.

#include "tests/plugins/opengl/PythonHarness.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kivo::test;

namespace {

class VisualsPythonTest : public OpenGLPythonTest {
protected:
    VisualsPythonTest() {
        run("visuals = kivo.core.Core.plugin('kivo.plugins.visuals')\n"
            "v = kivo.plugins.visuals.Visuals");
    }
};

// A window at the screen's corner with an identity projection, so that
// normalised coordinates map straight onto it.
const char* const kWindow = R"(
w = opengl.createWindow(100, 100, "visuals", False)
c = opengl.createContext(w)
c.makeCurrent(w)
gl.Viewport(0, 0, 100, 100)
gl.MatrixMode(gl.GL_PROJECTION)
gl.LoadIdentity()
gl.MatrixMode(gl.GL_MODELVIEW)
gl.LoadIdentity()
gl.Disable(gl.GL_DEPTH_TEST)
gl.Disable(gl.GL_CULL_FACE)
gl.ClearColor(0.0, 0.0, 1.0, 1.0)
gl.Clear(gl.GL_COLOR_BUFFER_BIT)
gl.Color3f(1.0, 0.0, 0.0)
)";

} // namespace

TEST_F(VisualsPythonTest, LoadingPublishesThePluginAndItsClasses) {
    EXPECT_TRUE(log.contains("kivo.Core", 600, "request for unknown plugin 'kivo.plugins.visuals', loading..."));
    EXPECT_EQ(text("[c.__name__ for c in type(v).__mro__][:2]"), "['kivo.plugins.visuals.Visuals', 'kivo.core.Plugin']");
    EXPECT_EQ(text("kivo.core.Core.plugin('kivo.plugins.visuals') is not None"), "True");
    EXPECT_EQ(failure("type(v)()"), "RuntimeError: This class cannot be instantiated from Python");
}

TEST_F(VisualsPythonTest, ATriangleFromNineNumbersIsDrawn) {
    run(kWindow);
    run("d = v.createVertexBuffer([0, 0, 0, 1, 0, 0, 0, 1.0, 0])\n"
        "d.draw()\n"
        "c.swapBuffers(w)");
    EXPECT_EQ(text("type(d).__name__"), "kivo.plugins.visuals.Drawable");
    // Window rows count from the top.
    EXPECT_TRUE(waitFor([&] { return server.pixel(62, 37) == 0xff0000; })) << std::hex << server.pixel(62, 37);
    EXPECT_EQ(server.pixel(87, 12), 0x0000ffu);
    EXPECT_EQ(server.pixel(25, 75), 0x0000ffu);
    run("del d, c, w");
}

TEST_F(VisualsPythonTest, BadCoordinatesAreRefusedWithTheirError) {
    run(kWindow);
    struct Case {
        const char* argument;
        const char* error; // the start of the exception's line
    };
    const Case cases[] = {
        {"[0, 0, 0, 1]", "RuntimeError: length%3==0"},
        {"[]", "RuntimeError: createVertexBuffer needs at least one point"},
        {"[0, 0, 'a']", "TypeError: No registered converter was able to produce a C++ rvalue of type float"},
        {"5", "TypeError: object of type 'int' has no len()"},
        {"None", "TypeError: object of type 'NoneType' has no len()"},
    };
    for (const Case& c : cases) {
        const std::string line = failure(std::string("v.createVertexBuffer(") + c.argument + ")");
        EXPECT_EQ(line.substr(0, std::string(c.error).size()), c.error) << c.argument << ": " << line;
        EXPECT_FALSE(errorPending()) << c.argument;
    }
    // A thread without a current context makes nothing.
    std::string line;
    std::thread([&] { line = failure("v.createVertexBuffer([0, 0, 0])"); }).join();
    EXPECT_EQ(line, "RuntimeError: no gl context made current on this thread");
}
