// Vertex-buffer geometry on Mesa's GL under a real X server, through a
// context of the OpenGL plug-in, read back from the frame buffer.

#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/visuals/Geometry.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <GL/glew.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace gl = kivo::plugins::opengl;
namespace math = kivo::plugins::math;
using kivo::plugins::visuals::Geometry;
using namespace kivo::test;

namespace {

struct OpenGeometry : Geometry {
    using Geometry::_count;
    using Geometry::_vertexBuffer;
    const math::BoundingSphere& sphere() const {
        return dynamic_cast<const math::BoundingSphere&>(*boundingVolume());
    }
};

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const kivo::core::error& e) {
        return e.what();
    }
    return "";
}

class GeometryTest : public ::testing::Test {
protected:
    GeometryTest() : server(320, 240), watchdog(std::chrono::seconds(60), "geometry test"), core(new kivo::core::Core) {
        plugin = core->plugin<gl::OpenGL>();
        window = plugin->createWindow(100, 100, "geometry", false);
        context = plugin->createContext(window);
        context->makeCurrent(window);
        glViewport(0, 0, 100, 100);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glColor3f(1.0f, 0.0f, 0.0f);
    }

    // Clears to blue, draws, and reads the back buffer.
    void drawFrame(Geometry& geometry) {
        glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        geometry.draw();
        glFinish();
    }

    // The colour at a point given in normalised device coordinates.
    unsigned pixel(float x, float y) {
        unsigned char rgb[3] = {0, 0, 0};
        glReadPixels(int((x + 1) * 50), int((y + 1) * 50), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
        return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
    }

    XServer server;
    Watchdog watchdog;
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core;
    boost::shared_ptr<gl::OpenGL> plugin;
    boost::shared_ptr<gl::Window> window;
    boost::shared_ptr<gl::Context> context;
};

const unsigned kRed = 0xff0000, kBlue = 0x0000ff;

} // namespace

TEST_F(GeometryTest, DrawsItsTrianglesAndBoundsThem) {
    float triangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    OpenGeometry geometry;
    geometry.createVertexBuffer(triangle, 3);
    EXPECT_EQ(geometry._count, 3u);
    EXPECT_TRUE(glIsBuffer(geometry._vertexBuffer));
    EXPECT_FLOAT_EQ(geometry.sphere()._center[0], 0.5f);
    EXPECT_FLOAT_EQ(geometry.sphere()._center[1], 0.5f);
    EXPECT_FLOAT_EQ(geometry.sphere()._center[2], 0.0f);
    EXPECT_NEAR(geometry.sphere()._radius, std::sqrt(0.5f), 1e-6);

    drawFrame(geometry);
    EXPECT_EQ(pixel(0.25f, 0.25f), kRed);
    EXPECT_EQ(pixel(0.75f, 0.75f), kBlue);
    EXPECT_EQ(pixel(-0.5f, -0.5f), kBlue);
    // The vertex array is off again; the buffer stays bound.
    EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
    GLint bound = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
    EXPECT_EQ(GLuint(bound), geometry._vertexBuffer);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GeometryTest, ASecondBufferReplacesTheFirstAndAPointHasNoRadius) {
    float triangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    float square[18] = {-1, -1, 0, 0, -1, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0, -1, 0, 0};
    float point[3] = {2, -3, 4};
    OpenGeometry geometry;
    geometry.createVertexBuffer(triangle, 3);
    const GLuint first = geometry._vertexBuffer;

    geometry.createVertexBuffer(square, 6);
    EXPECT_FALSE(glIsBuffer(first));
    EXPECT_EQ(geometry._count, 6u);
    EXPECT_FLOAT_EQ(geometry.sphere()._center[0], -0.5f);
    EXPECT_FLOAT_EQ(geometry.sphere()._center[1], -0.5f);
    drawFrame(geometry);
    EXPECT_EQ(pixel(-0.5f, -0.5f), kRed);
    EXPECT_EQ(pixel(0.25f, 0.25f), kBlue);

    geometry.createVertexBuffer(point, 1);
    EXPECT_EQ(geometry._count, 1u);
    EXPECT_FLOAT_EQ(geometry.sphere()._center[0], 2.0f);
    EXPECT_FLOAT_EQ(geometry.sphere()._center[1], -3.0f);
    EXPECT_FLOAT_EQ(geometry.sphere()._center[2], 4.0f);
    EXPECT_EQ(geometry.sphere()._radius, 0.0f);
}

TEST_F(GeometryTest, RefusalsKeepTheFormerBufferAndDestructionFreesIt) {
    float triangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    boost::shared_ptr<OpenGeometry> geometry(new OpenGeometry);
    // Nothing loaded yet: drawing draws nothing.
    drawFrame(*geometry);
    EXPECT_EQ(pixel(0.25f, 0.25f), kBlue);
    EXPECT_EQ(geometry->boundingVolume(), nullptr);

    geometry->createVertexBuffer(triangle, 3);
    const GLuint buffer = geometry->_vertexBuffer;
    EXPECT_EQ(errorOf([&] { geometry->createVertexBuffer(triangle, 0); }),
              "createVertexBuffer needs at least one point");
    EXPECT_EQ(errorOf([&] { geometry->createVertexBuffer(nullptr, 3); }),
              "createVertexBuffer needs at least one point");
    std::string elsewhere;
    std::thread([&] { elsewhere = errorOf([&] { geometry->createVertexBuffer(triangle, 3); }); }).join();
    EXPECT_EQ(elsewhere, "no gl context made current on this thread");
    std::thread([&] { elsewhere = errorOf([&] { geometry->draw(); }); }).join();
    EXPECT_EQ(elsewhere, "no gl context made current on this thread");

    EXPECT_EQ(geometry->_vertexBuffer, buffer);
    EXPECT_EQ(geometry->_count, 3u);
    EXPECT_NEAR(geometry->sphere()._radius, std::sqrt(0.5f), 1e-6);
    drawFrame(*geometry);
    EXPECT_EQ(pixel(0.25f, 0.25f), kRed);

    geometry.reset();
    EXPECT_FALSE(glIsBuffer(buffer));
}
