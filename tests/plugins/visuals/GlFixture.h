#pragma once

// A 100x100 window of the OpenGL plug-in on its own X server with its
// context current, identity matrices, and helpers to read pixels back.

#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/OpenGL.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <GL/glew.h>

#include <chrono>
#include <functional>
#include <string>

namespace kivo {
namespace test {

class GlFixture : public ::testing::Test {
protected:
    GlFixture() : server(320, 240), watchdog(std::chrono::seconds(60), "visuals test"), core(new core::Core) {
        plugin = core->plugin<plugins::opengl::OpenGL>();
        window = plugin->createWindow(100, 100, "visuals", false);
        context = plugin->createContext(window);
        context->makeCurrent(window);
        glViewport(0, 0, 100, 100);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
    }

    void clear() {
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    // The colour (0xRRGGBB) at a point given in normalised device
    // coordinates.
    unsigned pixel(float x, float y) {
        glFinish();
        unsigned char rgb[3] = {0, 0, 0};
        glReadPixels(int((x + 1) * 50), int((y + 1) * 50), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
        return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
    }

    static std::string errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    XServer server;
    Watchdog watchdog;
    RunFolder folder;
    boost::shared_ptr<core::Core> core;
    boost::shared_ptr<plugins::opengl::OpenGL> plugin;
    boost::shared_ptr<plugins::opengl::Window> window;
    boost::shared_ptr<plugins::opengl::Context> context;
};

} // namespace test
} // namespace kivo
