// Vertex-buffer geometry on Mesa's GL under a real X server, through a
// context of the OpenGL plug-in, read back from the frame buffer.

#include "plugins/visuals/Geometry.h"
#include "tests/plugins/visuals/GlFixture.h"

#include <cmath>
#include <thread>

namespace math = kivo::plugins::math;
using kivo::plugins::visuals::Geometry;
using kivo::test::GlFixture;

namespace {

// Re-exports the protected _count and _vertexBuffer for checking; sphere() must only be called
// after a successful createVertexBuffer, since boundingVolume() is null before one.
struct OpenGeometry : Geometry {
    using Geometry::_count;
    using Geometry::_vertexBuffer;
    const math::BoundingSphere& sphere() const {
        return dynamic_cast<const math::BoundingSphere&>(*boundingVolume());
    }
};

class GeometryTest : public GlFixture {
protected:
    // The base fixture has already made the context current, so this colour is current for every
    // draw; red lit pixels read as kRed.
    GeometryTest() { glColor3f(1.0f, 0.0f, 0.0f); }

    // Clears to blue, draws, and reads the back buffer.
    void drawFrame(Geometry& geometry) {
        // Clearing to blue makes any pixel the geometry does not cover read as kBlue.
        glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        geometry.draw();
        glFinish();
    }
};

const unsigned kRed = 0xff0000, kBlue = 0x0000ff;

} // namespace

// The matrices are identity, so object x and y are device coordinates: (0.25, 0.25) lies inside
// the triangle because 0.5 < 1, and (0.75, 0.75) lies outside because 1.5 > 1.
TEST_F(GeometryTest, DrawsItsTrianglesAndBoundsThem) {
    float triangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    OpenGeometry geometry;
    geometry.createVertexBuffer(triangle, 3);
    EXPECT_EQ(geometry._count, 3u);
    EXPECT_TRUE(glIsBuffer(geometry._vertexBuffer));
    EXPECT_FLOAT_EQ(geometry.sphere()._center[0], 0.5f);
    EXPECT_FLOAT_EQ(geometry.sphere()._center[1], 0.5f);
    EXPECT_FLOAT_EQ(geometry.sphere()._center[2], 0.0f);
    // The centre (0.5, 0.5, 0) is sqrt(0.25 + 0.25) from each corner, hence radius sqrt(0.5).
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
    // Two triangles covering the square from (-1, -1) to (0, 0), so its centre is (-0.5, -0.5).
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

    // With one point the bounding sphere sits on it and its radius is exactly zero.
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
    // Zero points and a null array are refused with the same message, before the former buffer is
    // touched.
    EXPECT_EQ(errorOf([&] { geometry->createVertexBuffer(triangle, 0); }),
              "createVertexBuffer needs at least one point");
    EXPECT_EQ(errorOf([&] { geometry->createVertexBuffer(nullptr, 3); }),
              "createVertexBuffer needs at least one point");
    std::string elsewhere;
    // The context is current only on the test's thread, so both calls on another thread must throw
    // and leave the buffer, count and sphere as they were.
    std::thread([&] { elsewhere = errorOf([&] { geometry->createVertexBuffer(triangle, 3); }); }).join();
    EXPECT_EQ(elsewhere, "no gl context made current on this thread");
    std::thread([&] { elsewhere = errorOf([&] { geometry->draw(); }); }).join();
    EXPECT_EQ(elsewhere, "no gl context made current on this thread");

    EXPECT_EQ(geometry->_vertexBuffer, buffer);
    EXPECT_EQ(geometry->_count, 3u);
    EXPECT_NEAR(geometry->sphere()._radius, std::sqrt(0.5f), 1e-6);
    drawFrame(*geometry);
    EXPECT_EQ(pixel(0.25f, 0.25f), kRed);

    // Releasing the only shared_ptr destroys the geometry, which must delete its vertex buffer.
    geometry.reset();
    EXPECT_FALSE(glIsBuffer(buffer));
}
