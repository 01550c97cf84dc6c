// The plug-in as a host meets it: loaded by name through the core.

#include "core/Core.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/opengl/plugin.h"
#include "tests/plugins/opengl/Harness.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

namespace gl = kivo::plugins::opengl;
using namespace kivo::test;

// Asking by type or by name returns one shared instance, while createPluginObject builds a fresh
// object each call; the threads are counted after that second object exists, so building it must
// not start them again.
TEST(Plugin, LoadsOnceByNameAndStartsTheThreadsOncePerProcess) {
    XServer server;
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    boost::shared_ptr<gl::OpenGL> first = core->plugin<gl::OpenGL>();
    EXPECT_EQ(core->plugin<gl::OpenGL>(), first);
    EXPECT_EQ(core->plugin("kivo.plugins.opengl"), first);
    EXPECT_EQ(first->core(), core);
    boost::shared_ptr<kivo::core::Plugin> second = gl::createPluginObject(core);
    EXPECT_NE(second, first);
    EXPECT_EQ(threadsNamed("kivo-controller"), 1);
    EXPECT_EQ(threadsNamed("kivo-input"), 1);
}

// What a host does: a window, a context made current once, then per frame
// the keyboard's state, drawing and a swap.
TEST(Plugin, AHostOpensAWindowDrawsAndReadsTheKeyboard) {
    // The 320 by 240 screen holds the 200 by 150 window at its corner, so pixel (20, 20) read
    // below falls inside the window.
    XServer server(320, 240);
    Watchdog watchdog(std::chrono::seconds(60), "host pattern");
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    auto plugin = core->plugin<gl::OpenGL>();
    auto window = plugin->createWindow(200, 150, "host", false);
    ASSERT_NE(window->keyboard(), nullptr);
    ASSERT_NE(window->mouse(), nullptr);
    EXPECT_EQ(window->width(), 200u);
    EXPECT_EQ(window->height(), 150u);
    auto context = plugin->createContext(window);
    context->makeCurrent(window);

    server.xdotool("keydown space");
    bool spaceSeen = false;
    // Space is held before the first frame; the loop ends right after the frame that saw it is
    // cleared to red plus blue and swapped, or after 1000 frames.
    for (int frame = 0; frame < 1000 && !spaceSeen; ++frame) {
        spaceSeen = window->keyboard()->keyDown(gl::Keyboard::KS_SPACE);
        glClearColor(spaceSeen ? 1.0f : 0.0f, 0.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        context->swapBuffers(window);
    }
    server.xdotool("keyup space");
    EXPECT_TRUE(spaceSeen);
    // Red 1, green 0 and blue 1 from that last frame read back as 0xff00ff.
    EXPECT_TRUE(waitFor([&] { return server.pixel(20, 20) == 0xff00ff; }));
    EXPECT_TRUE(waitFor([&] { return !window->keyboard()->keyDown(gl::Keyboard::KS_SPACE); }));
}
