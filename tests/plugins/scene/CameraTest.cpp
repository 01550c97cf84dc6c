// The camera's pose, frustum planes and corners, and the camera node.

#include "core/error.h"
#include "plugins/scene/CameraNode.h"
#include "plugins/scene/Node.h"
#include "tests/plugins/scene/SceneFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace scene = kivo::plugins::scene;
namespace math = kivo::plugins::math;
using namespace kivo::test;

namespace {

// Compares the three components within the tolerance, naming the vector and index on failure; a
// tolerance of 0 demands exact equality.
void expectVector(const V& actual, const V& expected, double tolerance, const std::string& what) {
    for (unsigned k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << what << " [" << k << "]";
}

// A point counts as inside only if it lies on the positive side of all six planes (dot(normal, p)
// >= distance). For the near plane, normal (0,0,-1) and distance 1, z = -5 gives 5 >= 1 and is
// inside, while z = 0 gives 0 < 1 and is outside.
bool inside(const math::Frustum& f, const V& p) {
    for (const math::PlaneT<float>& plane : f.planes)
        if (math::dot(plane.normal, p) < plane.distance)
            return false;
    return true;
}

V normalized(V v) {
    v.normalize();
    return v;
}

} // namespace

TEST(Camera, IdentityPoseFrustumPlanesAndCorners) {
    scene::Camera camera;
    camera.update(T::Identity());
    expectVector(camera.position(), V(0, 0, 0), 0, "position");
    expectVector(camera._direction, V(0, 0, -1), 0, "direction");
    expectVector(camera._up, V(0, 1, 0), 0, "up");
    expectVector(camera._right, V(1, 0, 0), 0, "right");

    // The expected values assume a near plane at distance 1 and a far plane at 100000. Half-height
    // there is tan(0.785), and half-width is 1.33 times the half-height.
    const float nH = std::tan(0.785f), nW = nH * 1.33f, fH = std::tan(0.785f) * 100000.0f, fW = 1.33f * fH;
    EXPECT_NEAR(nH, 0.9992f, 1e-4);
    const math::Frustum f = camera.frustum();

    // The four near corners come first, then the four far ones, each set ordered (+x,+y), (+x,-y),
    // (-x,+y), (-x,-y). Far corners get a tolerance of 1 because floats near 1e5 lose precision.
    const V corners[8] = {V(nW, nH, -1),       V(nW, -nH, -1),       V(-nW, nH, -1),       V(-nW, -nH, -1),
                          V(fW, fH, -100000), V(fW, -fH, -100000), V(-fW, fH, -100000), V(-fW, -fH, -100000)};
    for (unsigned k = 0; k < 8; ++k)
        expectVector(camera._corners[k], corners[k], k < 4 ? 1e-5 : 1.0, "corner " + std::to_string(k));

    struct Plane {
        const char* name;
        V normal;
        float distance;
        double tolerance;
    };
    // Normals face inward. Near (-z >= 1) keeps z <= -1, and far (z >= -100000) bounds the depth.
    // The side planes pass through the eye, so their distance is 0: the right corner (nW,0,-1)
    // gives -nW + nW = 0 on (-1,0,-nW).
    const Plane planes[6] = {
        {"near", V(0, 0, -1), 1.0f, 1e-5},
        {"far", V(0, 0, 1), -100000.0f, 1.0},
        {"right", normalized(V(-1, 0, -nW)), 0.0f, 1e-4},
        {"left", normalized(V(1, 0, -nW)), 0.0f, 1e-4},
        {"top", normalized(V(0, -1, -nH)), 0.0f, 1e-4},
        {"bottom", normalized(V(0, 1, -nH)), 0.0f, 1e-4},
    };
    for (unsigned k = 0; k < 6; ++k) {
        expectVector(f.planes[k].normal, planes[k].normal, 1e-4, planes[k].name);
        EXPECT_NEAR(f.planes[k].distance, planes[k].distance, planes[k].tolerance) << planes[k].name;
    }

    // The checks read the rectangle as largest x, largest z, smallest x and smallest z over the
    // eight corners. Here the near corners give z = -1 and the far ones x = ±fW.
    float rect[4];
    camera.frustumRect(rect);
    EXPECT_NEAR(rect[0], fW, 1.0);
    EXPECT_FLOAT_EQ(rect[1], -1.0f);
    EXPECT_NEAR(rect[2], -fW, 1.0);
    EXPECT_FLOAT_EQ(rect[3], -100000.0f);
}

TEST(Camera, AMovedAndTurnedCameraSeesWhatLiesAheadOfIt) {
    scene::Camera camera;
    // A quarter turn that takes -z to -x, then a move to x = 10.
    camera.update(T::rotation(2, 0, 1.5707963f) * translation(10, 0, 0));
    expectVector(camera.position(), V(10, 0, 0), 1e-5, "position");
    expectVector(camera._direction, V(-1, 0, 0), 1e-5, "direction");
    expectVector(camera._right, V(0, 0, -1), 1e-5, "right");
    const math::Frustum f = camera.frustum();
    struct Case {
        V point;
        bool inside;
    };
    // The eye is at x = 10, looking toward -x. The point (-500,0,400) is 510 ahead, where the
    // half-width is about 510 × 1.33 ≈ 678, so z = 400 passes and z = 700 fails. x = 9.5 is nearer
    // than the near plane. At 10 ahead the half-height is about 9.99, so y = 9 passes and y = 11
    // fails. The far plane lies at x = -99990.
    const Case cases[] = {
        {V(0, 0, 0), true},       {V(-500, 0, 400), true},  {V(-500, 0, 700), false}, {V(9.5f, 0, 0), false},
        {V(20, 0, 0), false},     {V(0, 9, 0), true},       {V(0, 11, 0), false},     {V(-99989, 0, 0), true},
        {V(-99991, 0, 0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inside(f, c.point), c.inside) << c.point[0] << ", " << c.point[1] << ", " << c.point[2];

    // The rectangle follows the corners: near ones at x = 9, far ones at
    // x = -99990.
    float rect[4];
    camera.frustumRect(rect);
    EXPECT_FLOAT_EQ(rect[0], 9.0f);
    EXPECT_NEAR(rect[2], -99990.0f, 1.0);
    EXPECT_NEAR(rect[1], -rect[3], 1.0);
}

TEST(CameraNode, TheCameraFollowsTheNodeOnlyWhenItMoves) {
    boost::shared_ptr<scene::Node> root(new scene::Node);
    boost::shared_ptr<scene::CameraNode> node(new scene::CameraNode);
    boost::shared_ptr<scene::Camera> camera(new scene::Camera);
    node->camera(camera);
    root->attach(node);
    EXPECT_EQ(node->localBoundingVolume(), nullptr);
    node->localTransformation() = translation(0, 3, 5);

    camera->position() = V(7, 7, 7);
    // A pass that is neither forced nor reports a controller change leaves the camera where it was
    // set.
    EXPECT_FALSE(node->update(0.0, false));
    expectVector(camera->position(), V(7, 7, 7), 0, "untouched camera");

    // A forced pass from the root copies the node's global translation into the camera.
    EXPECT_TRUE(root->update(0.0, true));
    expectVector(camera->position(), V(0, 3, 5), 1e-6, "camera at the node");
    // A camera node adds nothing to its parent's bound.
    EXPECT_EQ(root->localBoundingVolume(), nullptr);

    // The controller returns true, so an unforced pass still counts as a change and moves the
    // camera by one more unit along x.
    node->attachController(controller([](scene::Object& o) {
        o.localTransformation() = o.localTransformation() * translation(1, 0, 0);
        return true;
    }));
    EXPECT_TRUE(root->update(0.0, false));
    expectVector(camera->position(), V(1, 3, 5), 1e-6, "camera after the controller");
}

TEST(CameraNode, AChangingUpdateWithoutACameraIsRefused) {
    boost::shared_ptr<scene::Node> root(new scene::Node);
    boost::shared_ptr<scene::CameraNode> node(new scene::CameraNode);
    root->attach(node);
    // Without a camera, an unforced pass has nothing to do and raises nothing; only the forced
    // pass from the root must throw.
    EXPECT_FALSE(node->update(0.0, false));
    try {
        root->update(0.0, true);
        ADD_FAILURE() << "accepted";
    } catch (const kivo::core::error& e) {
        EXPECT_STREQ(e.what(), "camera node has no camera");
    }
}
