// The convex hull drawable stepped by the hull algorithm and drawn on Mesa's
// GL, and the bounding-volume drawable, read back from the frame buffer.

#include "plugins/visuals/BoundingVolume.h"
#include "plugins/visuals/Convexhull.h"
#include "plugins/visuals/Geometry.h"
#include "tests/plugins/visuals/GlFixture.h"

#include <cmath>
#include <vector>

namespace math = kivo::plugins::math;
namespace visuals = kivo::plugins::visuals;
using kivo::test::GlFixture;

namespace {

struct OpenHull : visuals::Convexhull {
    using Convexhull::_colourBuffer;
    using Convexhull::_indexBuffer;
    using Convexhull::_indexCount;
    using Convexhull::_uploadCount;
    using Convexhull::_vertexBuffer;
};

GLint bufferSize(GLuint buffer) {
    GLint size = -1;
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    return size;
}

// Points evenly spread over a sphere: every one is a corner of the hull.
std::vector<float> sphere(unsigned n) {
    std::vector<float> points;
    for (unsigned i = 0; i < n; ++i) {
        const double y = 1 - (i + 0.5) * 2 / n, r = std::sqrt(1 - y * y), a = i * 2.399963;
        points.insert(points.end(), {float(r * std::cos(a)), float(y), float(r * std::sin(a))});
    }
    return points;
}

// Projected onto the screen (x, y): the outline A-B-C with D behind A, E
// inside the tetrahedron; lines run along y = -0.79, x = -0.79 and x + y = 0.
std::vector<float> tetrahedron() {
    return {-0.79f, -0.79f, -0.5f, 0.79f, -0.79f, -0.5f, -0.79f, 0.79f, -0.5f, -0.79f, -0.79f, 0.5f};
}

const unsigned kBlack = 0, kWhite = 0xffffff, kRed = 0xff0000, kBlue = 0x0000ff;

class ConvexhullTest : public GlFixture {};

} // namespace

TEST_F(ConvexhullTest, UploadsGrowInTenthsOfTheCapacityAndStopAtIt) {
    std::vector<float> flat = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    for (int i = 0; i < 7; ++i)
        flat.insert(flat.end(), {0.1f * i - 0.3f, -0.2f + 0.05f * i, 0});
    struct Case {
        const char* name;
        std::vector<float> points;
        unsigned firstIndices, firstUpload, lastIndices, lastUpload;
    } cases[] = {
        // capacity 12, step 1
        {"tetrahedron", tetrahedron(), 12, 12, 12, 12},
        // capacity 48, step 4: the flat hull's 6 indices load 8
        {"ten in a plane", flat, 6, 8, 6, 8},
        // capacity 54, step 5: whole steps would reach 55
        {"eleven on a sphere", sphere(11), 12, 15, 54, 54},
        // capacity 228, step 22
        {"forty on a sphere", sphere(40), 12, 22, 228, 228},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenHull hull;
        std::vector<float> points = c.points;
        const unsigned n = unsigned(points.size() / 3);
        hull.createVertexBuffer(points.data(), n);
        EXPECT_EQ(hull._indexCount, c.firstIndices);
        EXPECT_EQ(hull._uploadCount, c.firstUpload);
        EXPECT_EQ(bufferSize(hull._indexBuffer), GLint(4 * c.firstUpload));
        EXPECT_EQ(bufferSize(hull._colourBuffer), GLint(12 * n));
        EXPECT_EQ(bufferSize(hull._vertexBuffer), GLint(12 * n));
        unsigned upload = hull._uploadCount;
        for (unsigned step = 0; step < n; ++step) {
            hull.nextStep();
            EXPECT_GE(hull._uploadCount, upload);
            EXPECT_GE(hull._uploadCount, hull._indexCount);
            EXPECT_LE(hull._uploadCount, 6 * n - 12);
            EXPECT_EQ(bufferSize(hull._indexBuffer), GLint(4 * hull._uploadCount));
            upload = hull._uploadCount;
        }
        EXPECT_EQ(hull._indexCount, c.lastIndices);
        EXPECT_EQ(hull._uploadCount, c.lastUpload);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

TEST_F(ConvexhullTest, DrawsTheHullAsWireframeAndThePointsInTheirColours) {
    std::vector<float> points = tetrahedron();
    points.insert(points.end(), {-0.39f, -0.39f, -0.2f});   // inside
    points.insert(points.end(), {0.59f, 0.59f, -0.4f});     // outside the first hull
    OpenHull hull;
    hull.createVertexBuffer(points.data(), 6);
    EXPECT_FALSE(hull.showPoints());
    glColor3f(1, 1, 1);

    clear();
    hull.draw();
    EXPECT_EQ(pixel(0.0f, -0.79f), kWhite);   // edge A-B
    EXPECT_EQ(pixel(-0.79f, 0.2f), kWhite);   // edge A-C
    EXPECT_EQ(pixel(0.3f, -0.5f), kBlack);    // inside a face: only lines
    EXPECT_EQ(pixel(-0.39f, -0.39f), kBlack); // no dots
    EXPECT_EQ(pixel(0.59f, 0.59f), kBlack);
    EXPECT_EQ(pixel(0.35f, 0.35f), kBlack);   // nothing reaches the outer point yet

    hull.showPoints(true);
    EXPECT_TRUE(hull.showPoints());
    clear();
    hull.draw();
    EXPECT_EQ(pixel(-0.39f, -0.39f), kBlue);  // inside
    EXPECT_EQ(pixel(0.59f, 0.59f), kRed);     // still outside

    // The step takes in the outer point: lines now run to it and cover its
    // dot.
    hull.nextStep();
    clear();
    hull.draw();
    EXPECT_EQ(pixel(0.59f, 0.59f), kWhite);
    EXPECT_EQ(pixel(0.35f, 0.35f), kWhite);   // edge A-F
    EXPECT_EQ(pixel(0.69f, -0.1f), kWhite);   // edge B-F

    // Drawing leaves the arrays off and polygons filled.
    EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
    EXPECT_FALSE(glIsEnabled(GL_COLOR_ARRAY));
    GLint modes[2] = {0, 0};
    glGetIntegerv(GL_POLYGON_MODE, modes);
    EXPECT_EQ(modes[0], GL_FILL);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(ConvexhullTest, ANewPointSetReplacesEverythingAndBadOnesChangeNothing) {
    std::vector<float> first = sphere(11), second = tetrahedron();
    OpenHull hull;
    // Nothing to step or draw yet.
    hull.nextStep();
    hull.updateIndexBuffer();
    clear();
    hull.draw();
    EXPECT_EQ(hull.boundingVolume(), nullptr);

    hull.createVertexBuffer(first.data(), 11);
    const GLuint buffers[3] = {hull._vertexBuffer, hull._colourBuffer, hull._indexBuffer};
    hull.createVertexBuffer(second.data(), 4);
    for (GLuint buffer : buffers)
        EXPECT_FALSE(glIsBuffer(buffer));
    EXPECT_EQ(hull._uploadCount, 12u);
    const auto& bound = dynamic_cast<const math::BoundingSphere&>(*hull.boundingVolume());
    EXPECT_FLOAT_EQ(bound._center[0], 0.0f);
    EXPECT_FLOAT_EQ(bound._center[2], 0.0f);
    EXPECT_NEAR(bound._radius, std::sqrt(2 * 0.79f * 0.79f + 0.25f), 1e-5);

    // Too few points would make the capacity wrap; a point the algorithm
    // refuses must not leave it with more points than the arrays hold.
    std::vector<float> bad = sphere(11);
    bad[7] = NAN;
    const GLuint vertices = hull._vertexBuffer;
    EXPECT_EQ(errorOf([&] { hull.createVertexBuffer(first.data(), 3); }), "Convexhull needs at least 4 points");
    EXPECT_EQ(errorOf([&] { hull.createVertexBuffer(nullptr, 11); }), "Convexhull needs at least 4 points");
    EXPECT_NE(errorOf([&] { hull.createVertexBuffer(bad.data(), 11); }), "");
    EXPECT_EQ(hull._vertexBuffer, vertices);
    hull.nextStep();
    EXPECT_EQ(hull._indexCount, 12u);
    glColor3f(1, 1, 1);
    clear();
    hull.draw();
    EXPECT_EQ(pixel(0.0f, -0.79f), kWhite);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(ConvexhullTest, BoundingVolumeDrawsACopyOfTheDrawablesSphere) {
    glMatrixMode(GL_PROJECTION);
    glOrtho(-10, 10, -10, 10, -10, 10);
    glMatrixMode(GL_MODELVIEW);
    // The sphere around these two points: centre (1, 2, 3), radius 4.
    float ends[6] = {-3, 2, 3, 5, 2, 3};
    float elsewhere[6] = {-9, -9, -9, -8, -8, -8};
    boost::shared_ptr<visuals::Geometry> geometry(new visuals::Geometry);
    EXPECT_EQ(errorOf([&] { visuals::BoundingVolume empty(geometry); }),
              "BoundingVolume needs a drawable with a bounding sphere");
    EXPECT_EQ(errorOf([&] { visuals::BoundingVolume none((boost::shared_ptr<visuals::Drawable>())); }),
              "BoundingVolume needs a drawable with a bounding sphere");
    geometry->createVertexBuffer(ends, 2);
    visuals::BoundingVolume volume(geometry);
    geometry->createVertexBuffer(elsewhere, 2);

    const auto& bound = dynamic_cast<const math::BoundingSphere&>(*volume.boundingVolume());
    EXPECT_FLOAT_EQ(bound._center[0], 1.0f);
    EXPECT_FLOAT_EQ(bound._center[1], 2.0f);
    EXPECT_FLOAT_EQ(bound._center[2], 3.0f);
    EXPECT_FLOAT_EQ(bound._radius, 4.0f);
    GLint mode = 0;
    glGetTexGeniv(GL_S, GL_TEXTURE_GEN_MODE, &mode);
    EXPECT_EQ(mode, GL_SPHERE_MAP);

    clear();
    glColor3f(1, 0, 0);
    volume.draw();
    // One unit is five pixels; device x = world x / 10.
    struct Probe {
        float x, y;
        unsigned colour;
    } probes[] = {
        {1, 2, kWhite}, {4.5f, 2, kWhite}, {-2.5f, 2, kWhite}, {1, 5.5f, kWhite}, {1, -1.5f, kWhite},
        {5.6f, 2, kBlack}, {-3.6f, 2, kBlack}, {1, 6.6f, kBlack}, {1, -2.6f, kBlack},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(pixel(p.x / 10, p.y / 10), p.colour) << p.x << ", " << p.y;

    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
    GLfloat colour[4], matrix[16];
    glGetFloatv(GL_CURRENT_COLOR, colour);
    EXPECT_EQ(colour[0], 1.0f);
    EXPECT_EQ(colour[1], 1.0f);
    EXPECT_EQ(colour[3], 1.0f);
    glGetFloatv(GL_MODELVIEW_MATRIX, matrix);
    EXPECT_EQ(matrix[12], 0.0f);
    EXPECT_EQ(matrix[13], 0.0f);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
