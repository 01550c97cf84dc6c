// Scenes drawn for real on Mesa under an X server: the camera's matrices,
// and a frame made the way the host makes one (update, cull against the
// camera's frustum, draw the visible geometry nodes), from C++ and from
// Python.

#include "plugins/scene/CameraNode.h"
#include "plugins/scene/GeometryNode.h"
#include "plugins/scene/Node.h"
#include "plugins/scene/Scene.h"
#include "plugins/visuals/Geometry.h"
#include "tests/plugins/opengl/PythonHarness.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cmath>

namespace scene = kivo::plugins::scene;
namespace math = kivo::plugins::math;
using namespace kivo::test;
typedef math::Vector<float, 3> V;
typedef math::TransformationT<float, 4> T;

namespace {

// Each test gets a current 100x100 context made from Python, with the plugins loaded and a
// fixed-function state set: blue clear colour, red drawing colour and an identity modelview.
class SceneGlTest : public OpenGLPythonTest {
protected:
    SceneGlTest() {
        run("kivo.core.Core.plugin('kivo.plugins.scene')\n"
            "kivo.core.Core.plugin('kivo.plugins.visuals')\n"
            "s = kivo.plugins.scene.Scene\n"
            "v = kivo.plugins.visuals.Visuals\n"
            "w = opengl.createWindow(100, 100, 'scene', False)\n"
            "c = opengl.createContext(w)\n"
            "c.makeCurrent(w)\n");
        // The viewport matches the window, so pixel() can map normalised device coordinates
        // straight to window pixels.
        glViewport(0, 0, 100, 100);
        // Depth testing and face culling are off, so a triangle shows whatever its depth or
        // winding.
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glColor3f(1.0f, 0.0f, 0.0f);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
    }

    // Drops the Python names c and w that the constructor bound.
    ~SceneGlTest() override { run("del c, w"); }

    // The back buffer at a point in normalised device coordinates.
    unsigned pixel(float x, float y) {
        glFinish();
        unsigned char rgb[3] = {0, 0, 0};
        // Maps [-1, 1] onto the 100 pixels: x = 0 gives column 50, x = 0.9 gives column 95.
        glReadPixels(int((x + 1) * 50), int((y + 1) * 50), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
        // Packs the colour as 0xRRGGBB, the form kRed and kBlue use.
        return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
    }

    static std::vector<float> matrix(GLenum which) {
        std::vector<float> m(16);
        // OpenGL returns the matrix column-major, so a translation sits in elements 12 to 14, as
        // the expected arrays below list it.
        glGetFloatv(which, m.data());
        return m;
    }

    template <class N>
    boost::shared_ptr<N> native(const std::string& expression) {
        PythonLock lock(*python);
        // The Python lock is held while the shared_ptr held by the Python object is read, and the
        // returned copy shares ownership with it.
        return boost::python::extract<boost::shared_ptr<N>&>(value(expression))();
    }
};

const unsigned kRed = 0xff0000, kBlue = 0x0000ff;

void expectMatrix(const std::vector<float>& actual, const float (&expected)[16], const char* what) {
    for (unsigned k = 0; k < 16; ++k)
        EXPECT_NEAR(actual[k], expected[k], 1e-4) << what << " [" << k << "]";
}

} // namespace

TEST_F(SceneGlTest, TheCameraLoadsItsProjectionAndView) {
    scene::Camera camera;
    // projection() must leave the matrix mode at GL_MODELVIEW, which the next lines check.
    camera.projection();
    GLint mode = 0;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    EXPECT_EQ(mode, GL_MODELVIEW);
    // gluPerspective with 0.785 * 180 / 3.14 = 45 degrees in all.
    const float f = 1.0f / std::tan(float(0.785f * 180.0 / 3.14f) * 3.14159265f / 360.0f);
    EXPECT_NEAR(f, 2.41421f, 1e-4);
    const float n = 1.0f, far = 100000.0f;
    // The x scale is f divided by the aspect ratio 1.33, with the near plane at 1 and the far
    // plane at 100000.
    const float projection[16] = {f / 1.33f, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + n) / (n - far), -1,
                                  0,         0, 2 * far * n / (n - far), 0};
    expectMatrix(matrix(GL_PROJECTION_MATRIX), projection, "projection");

    // At (1, 2, 3) looking down -z: the view only moves the world back.
    camera.update(T::translation(V(1, 2, 3)));
    glLoadIdentity();
    camera.view();
    // The camera sits at (1, 2, 3), so the view is the inverse translation (-1, -2, -3) in
    // elements 12 to 14.
    const float moved[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, -2, -3, 1};
    expectMatrix(matrix(GL_MODELVIEW_MATRIX), moved, "view");

    // Turned to look down -x from x = 10: the world's origin lies 10 ahead.
    camera.update(T::rotation(2, 0, 1.5707963f) * T::translation(V(10, 0, 0)));
    glLoadIdentity();
    camera.view();
    const float turned[16] = {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, -10, 1};
    expectMatrix(matrix(GL_MODELVIEW_MATRIX), turned, "turned view");
}

TEST_F(SceneGlTest, AFrameIsUpdatedCulledAndDrawnThroughTheCamera) {
    float triangle[9] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    boost::shared_ptr<scene::Node> root(new scene::Node);
    boost::shared_ptr<scene::CameraNode> cameraNode(new scene::CameraNode);
    boost::shared_ptr<scene::Camera> camera(new scene::Camera);
    cameraNode->camera(camera);
    root->attach(cameraNode);
    std::vector<boost::shared_ptr<scene::GeometryNode>> nodes;
    // The camera stays at the origin looking down -z, so the triangle at z = -5 lies ahead of it
    // and the one at z = 5 behind it.
    for (float z : {-5.0f, 5.0f}) {
        boost::shared_ptr<kivo::plugins::visuals::Geometry> geometry(new kivo::plugins::visuals::Geometry);
        geometry->createVertexBuffer(triangle, 3);
        boost::shared_ptr<scene::GeometryNode> node(new scene::GeometryNode(scene::Object::CULL_FRUSTUM));
        node->attach(geometry);
        node->localTransformation() = T::translation(V(0, 0, z));
        root->attach(node);
        nodes.push_back(node);
    }
    // A forced update sets the global transformations and world bounds that the cull tests against
    // the frustum.
    ASSERT_TRUE(root->update(0.0, true));

    scene::CullingContext ctx;
    ctx.frustum = camera->frustum();
    root->cull(ctx);
    // The triangle behind the camera is culled.
    ASSERT_EQ(ctx.visibleNodes, std::vector<scene::GeometryNode*>{nodes[0].get()});
    camera->projection();
    glLoadIdentity();
    camera->view();
    for (scene::GeometryNode* node : ctx.visibleNodes)
        node->draw();
    // The apex at y = 1 and z = -5 projects to y = 2.414 / 5 = 0.48, so the point 0.9 stays blue;
    // the corner at x = -1 projects to -0.36, so (-0.9, -0.9) stays blue as well.
    EXPECT_EQ(pixel(0.0f, 0.0f), kRed);
    EXPECT_EQ(pixel(0.0f, 0.9f), kBlue);
    EXPECT_EQ(pixel(-0.9f, -0.9f), kBlue);
    // The node put the matrix back.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // A camera at the origin has an identity view, so after the draw the modelview must still be
    // identity.
    expectMatrix(matrix(GL_MODELVIEW_MATRIX), identity, "modelview after the draw");
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(SceneGlTest, PythonBuildsAndDrawsAGeometryNode) {
    run("root = s.createNode()\n"
        "g = s.createGeometryNode()\n"
        "g.attach(v.createVertexBuffer([0, 0, 0, 1, 0, 0, 0, 1, 0]))\n"
        "root.attach(g)\n");
    // Python has no access to transformations; the host moves the node.
    native<scene::GeometryNode>("g")->localTransformation() = T::translation(V(-1, -1, 0));
    run("changed = root.update(0.0, True)\n"
        "g.draw()\n");
    EXPECT_EQ(text("changed"), "True");
    EXPECT_EQ(pixel(-0.75f, -0.75f), kRed);
    EXPECT_EQ(pixel(0.25f, 0.25f), kBlue);
    run("c.swapBuffers(w)");
    // The X server counts rows from the top: the device point -0.75 falls in GL row 12, which is
    // window row 99 - 12 = 87, and 0.25 falls in column 62 and row 37.
    EXPECT_TRUE(waitFor([&] { return server.pixel(12, 87) == kRed; })) << std::hex << server.pixel(12, 87);
    EXPECT_EQ(server.pixel(62, 37), kBlue);
    // Drops the node names before the destructor drops c and w.
    run("del root, g");
}
