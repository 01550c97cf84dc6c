// The example drawers plug-in loaded by name through a real core: the
// icosahedron drawn on Mesa's GL under a real X server and read back, its
// turn timed by the timing plug-in, and the same body as vertex buffers.

#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/stuff/IkosaederGeometry.h"
#include "plugins/stuff/Stuff.h"
#include "standins/timing/Timing.h"
#include "tests/plugins/opengl/Harness.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <GL/glew.h>

#include <array>
#include <functional>
#include <string>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

namespace gl = kivo::plugins::opengl;
namespace stuff = kivo::plugins::stuff;
using kivo::plugins::timing::Timing;
using namespace kivo::test;

namespace {

// The face colours in face order.
const float kFaceColours[20][3] = {
    {0, 0, 1},       {0, 1, 0},       {1, 0, 0},       {1, 1, 0},       {1, 0, 1},       {0, 1, 1},
    {1, .5f, .5f},   {.5f, 1, .5f},   {.5f, .5f, 1},   {1, 1, .5f},     {1, 1, .5f},     {1, .5f, 1},
    {.5f, .5f, .5f}, {.3f, .8f, .3f}, {.8f, .3f, .3f}, {.3f, .3f, .8f}, {.8f, .8f, .3f}, {.8f, .3f, .8f},
    {.3f, .8f, .8f}, {.8f, .8f, .8f}};

// The body as it should be: twelve corners, and the twenty faces in
// drawing order, each listing its corners in drawing order.
const double kA = 0.7, kB = 0.7 / 1.618034;
const double kCorners[12][3] = {{kB, kA, 0},  {-kB, kA, 0},  {-kB, -kA, 0}, {kB, -kA, 0},
                                {0, kB, kA},  {0, -kB, kA},  {0, -kB, -kA}, {0, kB, -kA},
                                {kA, 0, kB},  {kA, 0, -kB},  {-kA, 0, -kB}, {-kA, 0, kB}};
const int kFaces[20][3] = {{0, 1, 4},  {0, 1, 7},   {2, 3, 5},   {2, 3, 6},  {4, 5, 8},  {4, 5, 11}, {6, 7, 9},
                           {6, 7, 10}, {8, 9, 0},   {8, 9, 3},   {10, 11, 1}, {10, 11, 2}, {0, 4, 8}, {2, 6, 10},
                           {1, 7, 10}, {3, 6, 9},   {3, 5, 8},   {0, 7, 9},  {2, 5, 11}, {1, 4, 11}};

typedef std::array<unsigned char, 3> Rgb;

// The face whose colour this is, or -1.
int faceColourOf(const Rgb& rgb) {
    for (int f = 0; f < 20; ++f) {
        bool same = true;
        for (int i = 0; i < 3; ++i)
            same = same && std::abs(int(rgb[i]) - int(std::lround(kFaceColours[f][i] * 255))) <= 1;
        if (same)
            return f;
    }
    return -1;
}

struct OpenIkosaeder : stuff::IkosaederGeometry {
    using IkosaederGeometry::_colourVertexBuffer;
    using IkosaederGeometry::_count;
    using IkosaederGeometry::_vertexBuffer;
};

std::vector<float> bufferContents(GLuint buffer, size_t floats) {
    std::vector<float> values(floats);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glGetBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(floats * sizeof(float)), values.data());
    return values;
}

std::array<float, 16> matrix(GLenum which) {
    std::array<float, 16> m;
    glGetFloatv(which, m.data());
    return m;
}

// The x and y turn (degrees) of a model-view matrix translate * rx * ry.
void turnOf(const std::array<float, 16>& m, double& x, double& y) {
    const double toDegrees = 180.0 / M_PI;
    x = std::atan2(m[6], m[5]) * toDegrees;
    y = std::atan2(m[8], m[0]) * toDegrees;
}

class StuffTest : public ::testing::Test {
protected:
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core{new kivo::core::Core};
};

class DrawerTest : public StuffTest {
protected:
    DrawerTest() : server(640, 480), watchdog(std::chrono::seconds(60), "drawer test") {
        opengl = core->plugin<gl::OpenGL>();
        window = opengl->createWindow(500, 400, "stuff", false);
        context = opengl->createContext(window);
        context->makeCurrent(window);
        view = window->createView(10, 20, 400, 300);
        timing = core->plugin<Timing>();
        plugin = boost::dynamic_pointer_cast<stuff::Stuff>(core->plugin("kivo.plugins.stuff"));
    }

    // Whites the whole window, past any scissor box.
    void whiteOut() {
        glDisable(GL_SCISSOR_TEST);
        glClearColor(1, 1, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }

    Rgb pixel(int x, int y) {
        Rgb rgb = {0, 0, 0};
        glReadPixels(x, y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        return rgb;
    }

    std::vector<Rgb> viewPixels() {
        glFinish();
        std::vector<Rgb> image(400 * 300);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(10, 20, 400, 300, GL_RGB, GL_UNSIGNED_BYTE, image.data());
        return image;
    }

    // Lets the timing plug-in's clock move on by at least seconds.
    void letTimePass(double seconds) {
        const double until = timing->time() + seconds;
        ASSERT_TRUE(waitFor([&] { return timing->time() >= until; }));
    }

    XServer server;
    Watchdog watchdog;
    boost::shared_ptr<gl::OpenGL> opengl;
    boost::shared_ptr<gl::Window> window;
    boost::shared_ptr<gl::Context> context;
    boost::shared_ptr<gl::View> view;
    boost::shared_ptr<Timing> timing;
    boost::shared_ptr<stuff::Stuff> plugin;
};

const Rgb kWhite = {255, 255, 255}, kBlack = {0, 0, 0};

Rgb faceRgb(int face) {
    Rgb rgb;
    for (int i = 0; i < 3; ++i)
        rgb[i] = static_cast<unsigned char>(std::lround(kFaceColours[face][i] * 255));
    return rgb;
}

bool near(const Rgb& a, const Rgb& b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > 1)
            return false;
    return true;
}

struct Vec {
    double x, y, z;
};

Vec centreOf(int face) {
    Vec c = {0, 0, 0};
    for (int corner : kFaces[face]) {
        c.x += kCorners[corner][0] / 3;
        c.y += kCorners[corner][1] / 3;
        c.z += kCorners[corner][2] / 3;
    }
    return c;
}

// Positive when the face's corners run counter-clockwise seen from outside.
double windingOf(int face) {
    const double* p = kCorners[kFaces[face][0]];
    const double* q = kCorners[kFaces[face][1]];
    const double* r = kCorners[kFaces[face][2]];
    const double u[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    const double v[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
    const Vec n = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const Vec c = centreOf(face);
    return n.x * c.x + n.y * c.y + n.z * c.z;
}

// The face parallel to this one on the far side.
int oppositeOf(int face) {
    const Vec c = centreOf(face);
    for (int other = 0; other < 20; ++other) {
        const Vec o = centreOf(other);
        if (std::abs(o.x + c.x) < 1e-6 && std::abs(o.y + c.y) < 1e-6 && std::abs(o.z + c.z) < 1e-6)
            return other;
    }
    return -1;
}

} // namespace

TEST_F(StuffTest, HandsOutOnlyTheIkosaederByItsExactName) {
    boost::shared_ptr<stuff::Stuff> plugin = boost::dynamic_pointer_cast<stuff::Stuff>(core->plugin("kivo.plugins.stuff"));
    ASSERT_TRUE(plugin);
    struct Case {
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"ikosaeder", ""},
        {"Ikosaeder", "no such example drawer"},
        {"", "no such example drawer"},
        {"ikosaeder ", "no such example drawer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<stuff::DrawingExample> drawer;
        EXPECT_EQ(errorOf([&] { drawer = plugin->exampleDrawer(c.name); }), c.error);
        EXPECT_EQ(bool(drawer), std::string(c.error).empty());
    }
    // Each call makes a new drawer, turning from the start.
    boost::shared_ptr<stuff::DrawingExample> first = plugin->exampleDrawer("ikosaeder");
    boost::shared_ptr<stuff::DrawingExample> second = plugin->exampleDrawer("ikosaeder");
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->isRotating());
    first->setRotating(false);
    EXPECT_FALSE(first->isRotating());
    EXPECT_TRUE(second->isRotating());

    // Without a view there is nothing to set up; no GL call is made.
    EXPECT_EQ(errorOf([&] { second->render(boost::shared_ptr<gl::View>(), boost::shared_ptr<void>()); }),
              "no view to draw into");
    EXPECT_EQ(errorOf([&] { second->setupFrame(boost::shared_ptr<gl::View>(), boost::shared_ptr<void>()); }),
              "no view to draw into");
}

TEST_F(DrawerTest, AFrameFillsOnlyItsViewWithTheBodyOnBlack) {
    ASSERT_TRUE(plugin);
    boost::shared_ptr<stuff::DrawingExample> drawer = plugin->exampleDrawer("ikosaeder");
    drawer->setRotating(false);
    whiteOut();
    drawer->render(view, boost::shared_ptr<void>());
    glFinish();

    GLint viewport[4], scissor[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_SCISSOR_BOX, scissor);
    EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{10, 20, 400, 300}));
    EXPECT_EQ(std::vector<GLint>(scissor, scissor + 4), (std::vector<GLint>{10, 20, 400, 300}));
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));

    // 60 degrees of view upright, at the view's aspect; the body 2 ahead.
    const std::array<float, 16> projection = matrix(GL_PROJECTION_MATRIX);
    EXPECT_NEAR(projection[5], 1 / std::tan(M_PI / 6), 1e-5);
    EXPECT_NEAR(projection[5] / projection[0], 400.0 / 300.0, 1e-5);
    const std::array<float, 16> modelview = matrix(GL_MODELVIEW_MATRIX);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(modelview[i], i == 14 ? -2.0f : (i % 5 == 0 ? 1.0f : 0.0f), 1e-6) << i;

    EXPECT_EQ(pixel(5, 5), kWhite);
    EXPECT_EQ(pixel(450, 350), kWhite);
    EXPECT_EQ(pixel(9, 100), kWhite);
    EXPECT_EQ(pixel(12, 22), kBlack);
    EXPECT_EQ(pixel(407, 317), kBlack);
    EXPECT_NE(faceColourOf(pixel(210, 170)), -1);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(DrawerTest, TheTurnFollowsTheTimingPluginsClock) {
    ASSERT_TRUE(plugin);
    const double beforeMaking = timing->time();
    boost::shared_ptr<stuff::DrawingExample> drawer = plugin->exampleDrawer("ikosaeder");
    const double afterMaking = timing->time();
    letTimePass(0.25);

    // The first step runs from the drawer's making to its first frame, at
    // 10 degrees per second about x and 30 about y.
    double beforeFrame = timing->time();
    drawer->setupFrame(view, boost::shared_ptr<void>());
    double afterFrame = timing->time();
    double x = 0, y = 0;
    turnOf(matrix(GL_MODELVIEW_MATRIX), x, y);
    EXPECT_NEAR(y, 3 * x, 1e-3);
    EXPECT_GE(x / 10, beforeFrame - afterMaking - 1e-4);
    EXPECT_LE(x / 10, afterFrame - beforeMaking + 1e-4);

    // Frozen, the angles stay however long the frames take.
    drawer->setRotating(false);
    drawer->setupFrame(view, boost::shared_ptr<void>());
    const std::array<float, 16> frozen = matrix(GL_MODELVIEW_MATRIX);
    letTimePass(0.1);
    drawer->setupFrame(view, boost::shared_ptr<void>());
    const std::array<float, 16> later = matrix(GL_MODELVIEW_MATRIX);
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(later[i], frozen[i]) << i;

    // Set and added angles apply about x, then y, then z.
    drawer->setRotation(1, 2, 3);
    drawer->rotate(1, 1, 1);
    const double beforePrevious = timing->time();
    drawer->setupFrame(view, boost::shared_ptr<void>());
    const double afterPrevious = timing->time();
    const std::array<float, 16> turned = matrix(GL_MODELVIEW_MATRIX);
    glLoadIdentity();
    glTranslatef(0, 0, -2);
    glRotatef(2, 1, 0, 0);
    glRotatef(3, 0, 1, 0);
    glRotatef(4, 0, 0, 1);
    const std::array<float, 16> expected = matrix(GL_MODELVIEW_MATRIX);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(turned[i], expected[i], 1e-6) << i;

    // Turning again, the step runs from the last frozen frame.
    letTimePass(0.2);
    drawer->setRotation(0, 0, 0);
    drawer->setRotating(true);
    beforeFrame = timing->time();
    drawer->setupFrame(view, boost::shared_ptr<void>());
    afterFrame = timing->time();
    turnOf(matrix(GL_MODELVIEW_MATRIX), x, y);
    EXPECT_NEAR(y, 3 * x, 1e-3);
    EXPECT_GE(x / 10, beforeFrame - afterPrevious - 1e-4);
    EXPECT_LE(x / 10, afterFrame - beforePrevious + 1e-4);
}

TEST_F(DrawerTest, TheVertexBufferBodyMatchesTheImmediateOne) {
    ASSERT_TRUE(plugin);
    boost::shared_ptr<OpenIkosaeder> geometry(new OpenIkosaeder);
    ASSERT_EQ(geometry->_count, 60u);
    const auto& sphere = dynamic_cast<const kivo::plugins::math::BoundingSphere&>(*geometry->boundingVolume());
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(sphere._center[i], 0.0f, 1e-6);
    EXPECT_NEAR(sphere._radius, 0.7 * std::sqrt(3.0), 1e-5);

    // Records of colour and position: the positions of the position buffer,
    // each face in its own colour.
    const std::vector<float> positions = bufferContents(geometry->_vertexBuffer, 180);
    const std::vector<float> records = bufferContents(geometry->_colourVertexBuffer, 360);
    for (int k = 0; k < 60; ++k) {
        SCOPED_TRACE(k);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(records[6 * k + 3 + i], positions[3 * k + i]);
            EXPECT_FLOAT_EQ(records[6 * k + i], kFaceColours[k / 3][i]);
        }
    }
    // A regular icosahedron: twelve corners at one distance from the
    // centre, every face with three equal edges.
    std::set<std::array<float, 3>> corners;
    const double b = 0.7 / 1.618034;
    for (int k = 0; k < 60; ++k) {
        const float* p = &positions[3 * k];
        corners.insert({p[0], p[1], p[2]});
        EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), std::sqrt(0.49 + b * b), 1e-5) << k;
        const float* q = &positions[3 * (k % 3 == 2 ? k - 2 : k + 1)];
        EXPECT_NEAR(std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]), 2 * b, 1e-5) << k;
    }
    EXPECT_EQ(corners.size(), 12u);

    // The same turn drawn both ways gives the same picture.
    boost::shared_ptr<stuff::DrawingExample> drawer = plugin->exampleDrawer("ikosaeder");
    drawer->setRotating(false);
    drawer->setRotation(20, 30, 10);
    drawer->render(view, boost::shared_ptr<void>());
    const std::vector<Rgb> immediate = viewPixels();
    drawer->setupFrame(view, boost::shared_ptr<void>());
    geometry->draw();
    const std::vector<Rgb> buffered = viewPixels();
    EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
    EXPECT_FALSE(glIsEnabled(GL_COLOR_ARRAY));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    size_t differing = 0, foreign = 0;
    std::set<int> faces;
    for (size_t i = 0; i < immediate.size(); ++i) {
        differing += immediate[i] != buffered[i];
        if (immediate[i] == kBlack)
            continue;
        const int face = faceColourOf(immediate[i]);
        foreign += face < 0;
        faces.insert(face);
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(foreign, 0u);
    // The body stands clear of the view's edge, and shows several faces.
    EXPECT_EQ(immediate.front(), kBlack);
    EXPECT_EQ(immediate.back(), kBlack);
    EXPECT_GE(faces.size(), 6u);

    // Made without a context it refuses; destroyed, it frees both buffers.
    std::string elsewhere;
    std::thread([&] { elsewhere = errorOf([] { stuff::IkosaederGeometry other; }); }).join();
    EXPECT_EQ(elsewhere, "no gl context made current on this thread");
    const GLuint colours = geometry->_colourVertexBuffer, vertices = geometry->_vertexBuffer;
    geometry.reset();
    EXPECT_FALSE(glIsBuffer(colours));
    EXPECT_FALSE(glIsBuffer(vertices));
}

// Each face turned to face the viewer, its centre on the view's centre line:
// the pixel there shows that face's colour, or with culling the face that
// the face's winding leaves, so the corners, their order in each face and
// each face's colour are what the tables say, drawn both ways.
TEST_F(DrawerTest, EachFaceHasItsPlaceWindingAndColour) {
    ASSERT_TRUE(plugin);
    boost::shared_ptr<stuff::DrawingExample> drawer = plugin->exampleDrawer("ikosaeder");
    drawer->setRotating(false);
    boost::shared_ptr<stuff::IkosaederGeometry> geometry(new stuff::IkosaederGeometry);
    struct Way {
        const char* name;
        std::function<void()> draw;
    };
    const Way ways[] = {
        {"immediate", [&] { drawer->drawGeometry(view, boost::shared_ptr<void>()); }},
        {"vertex buffers", [&] { geometry->draw(); }},
    };
    const double toDegrees = 180.0 / M_PI;
    for (const Way& way : ways) {
        for (int face = 0; face < 20; ++face) {
            const Vec c = centreOf(face);
            // About y first, into the y-z plane; then about x, onto +z.
            const double aboutY = std::atan2(-c.x, c.z);
            const double aboutX = std::atan2(c.y, std::hypot(c.x, c.z));
            drawer->setRotation(float(aboutX * toDegrees), float(aboutY * toDegrees), 0);

            const int far = oppositeOf(face);
            ASSERT_GE(far, 0);
            // Seen from the viewer the near face keeps its winding, the far
            // one (seen from inside) has it reversed.
            const bool nearFront = windingOf(face) > 0, farFront = windingOf(far) < 0;
            struct Cull {
                const char* name;
                GLenum mode; // 0: no culling
                Rgb expected;
            };
            const Cull culls[] = {
                {"none", 0, faceRgb(face)},
                {"back", GL_BACK, nearFront ? faceRgb(face) : farFront ? faceRgb(far) : kBlack},
                {"front", GL_FRONT, !nearFront ? faceRgb(face) : !farFront ? faceRgb(far) : kBlack},
            };
            for (const Cull& cull : culls) {
                SCOPED_TRACE(std::string(way.name) + ", face " + std::to_string(face) + ", cull " + cull.name);
                drawer->setupFrame(view, boost::shared_ptr<void>());
                if (cull.mode) {
                    glEnable(GL_CULL_FACE);
                    glCullFace(cull.mode);
                }
                way.draw();
                glDisable(GL_CULL_FACE);
                const Rgb seen = pixel(210, 170);
                EXPECT_TRUE(near(seen, cull.expected))
                    << int(seen[0]) << "," << int(seen[1]) << "," << int(seen[2]) << " instead of "
                    << int(cull.expected[0]) << "," << int(cull.expected[1]) << "," << int(cull.expected[2]);
            }
        }
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
