/*
 * Checks BoundingSphere's combine, update, set, visible and planeTest against geometry worked out
 * by hand. The helpers sample points over a sphere's surface and assert that a result encloses
 * them, with a slack that grows with magnitude. Transformations built from column lists drive the
 * update and combine cases. TestFrustum builds the six planes of a camera frustum from its eight
 * corners for the visibility tests. In those tests, visible's mask marks the planes a sphere is
 * known to clear, and a bit that is already set makes visible skip that plane. OtherKind is an
 * inert BoundingVolume, used to check that sphere operations reject other kinds and leave the
 * sphere as it was.
 */
#include "plugins/math/boundingvolume.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using kivo::plugins::math::BoundingConstVisitor;
using kivo::plugins::math::BoundingSphere;
using kivo::plugins::math::BoundingVisitor;
using kivo::plugins::math::BoundingVolume;
using kivo::plugins::math::Frustum;
using kivo::plugins::math::Matrix;
using kivo::plugins::math::PlaneT;
using kivo::plugins::math::TransformationT;
using kivo::plugins::math::Vector;

typedef Matrix<float, 4> Matrix4;
typedef Vector<float, 3> Vector3;
typedef TransformationT<float, 4> Transformation;

namespace {

BoundingSphere sphere(float x, float y, float z, float r) {
    BoundingSphere s;
    s._center = Vector3(x, y, z);
    s._radius = r;
    return s;
}

double distance(const Vector3& a, const Vector3& b) {
    // Differences are taken in double, so float rounding cannot hide a small excess over the
    // radius.
    const double dx = double(a[0]) - b[0], dy = double(a[1]) - b[1], dz = double(a[2]) - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Points spread evenly over the sphere's surface, plus its centre.
std::vector<Vector3> surface(const BoundingSphere& s, unsigned count = 300) {
    // The centre comes first, so the result holds count + 1 points.
    std::vector<Vector3> points(1, s._center);
    // The golden angle: each point turns by it about the y axis, which spreads the points without
    // lining them up.
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (unsigned i = 0; i < count; ++i) {
        // y steps through (-1, 1) at half-step offsets. With count = 300, the first y is 1 -
        // 1/300. The ring radius sqrt(1 - y²) makes every direction unit length.
        const double y = 1.0 - 2.0 * (i + 0.5) / count;
        const double ring = std::sqrt(1.0 - y * y);
        const Vector3 direction(float(ring * std::cos(golden * i)), float(y), float(ring * std::sin(golden * i)));
        points.push_back(s._center + direction * s._radius);
    }
    return points;
}

void expectEncloses(const BoundingSphere& outer, const std::vector<Vector3>& points) {
    // The slack is relative to the sphere's size and its distance from the origin. For the "far
    // from the origin" case, (1732 + 0.75) · 1e-6 gives about 1.7e-3.
    const double slack = 1e-6 * (distance(outer._center, Vector3::Zero()) + outer._radius) + 1e-7;
    // ASSERT returns from this function at the first point outside, so only that point is
    // reported.
    for (const Vector3& p : points)
        ASSERT_LE(distance(outer._center, p), outer._radius + slack)
            << "point " << p[0] << " " << p[1] << " " << p[2];
}

// Elements go to m[0], m[1], … in order. The cases list them column by column, so elements 12–14
// hold the translation.
Transformation fromColumns(std::initializer_list<float> elements) {
    Matrix4 m;
    unsigned k = 0;
    for (float e : elements)
        m[k++] = e;
    return Transformation(m, true);
}

struct OtherKind : BoundingVolume {
    void combine(const BoundingVolume&) override {}
    void combine(const BoundingVolume&, const Transformation&) override {}
    float planeTest(PlaneT<float>&) const override { return 0; }
    void update(BoundingVolume&, const Transformation&) const override {}
    void set(const BoundingVolume&) override {}
    bool visible(const Frustum&, unsigned int&) const override { return true; }
    void accept(BoundingConstVisitor&) const override {}
    void accept(BoundingVisitor&) override {}
};

} // namespace

TEST(BoundingSphere, CombineEnclosesBothAndNoMore) {
    struct Case {
        const char* name;
        BoundingSphere a, b;
        float radius; // of the smallest enclosing sphere
    };
    // Each expected radius is half the span along the line through the centres. "Apart": -1 to 12
    // gives 6.5. "Overlapping": (√2 + 2 + 2) / 2. "Two points": distance 5 gives 2.5. "Far": (0.5
    // + 0.5 + 0.5) / 2 = 0.75.
    const Case cases[] = {
        {"apart", sphere(0, 0, 0, 1), sphere(10, 0, 0, 2), 6.5f},
        {"overlapping", sphere(0, 0, 0, 2), sphere(1, 1, 0, 2), float(2 + std::sqrt(2.0) / 2)},
        {"other inside", sphere(0, 0, 0, 5), sphere(1, 0, 0, 1), 5.0f},
        {"this inside", sphere(1, 0, 0, 1), sphere(0, 0, 0, 5), 5.0f},
        {"equal", sphere(2, 3, 4, 1), sphere(2, 3, 4, 1), 1.0f},
        {"two points", sphere(0, 0, 0, 0), sphere(0, 3, 4, 0), 2.5f},
        {"far from the origin", sphere(1000, 1000, 1000, 0.5f), sphere(1000.5f, 1000, 1000, 0.5f), 0.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundingSphere combined = c.a;
        combined.combine(c.b);
        expectEncloses(combined, surface(c.a));
        expectEncloses(combined, surface(c.b));
        EXPECT_NEAR(combined._radius, c.radius, 1e-5 * (1 + c.radius));
    }
}

// When one sphere already encloses the other, the enclosing one must come out bit for bit the
// same, whichever side combine is called on.
TEST(BoundingSphere, CombineKeepsASphereThatAlreadyEnclosesExactly) {
    BoundingSphere big = sphere(0.1f, 0.2f, 0.3f, 5.0f);
    big.combine(sphere(1, 1, 1, 0.5f));
    EXPECT_EQ(big._center[0], 0.1f);
    EXPECT_EQ(big._center[2], 0.3f);
    EXPECT_EQ(big._radius, 5.0f);

    BoundingSphere small = sphere(1, 1, 1, 0.5f);
    small.combine(sphere(0.1f, 0.2f, 0.3f, 5.0f));
    EXPECT_EQ(small._center[1], 0.2f);
    EXPECT_EQ(small._radius, 5.0f);
}

namespace {

struct MoveCase {
    const char* name;
    Transformation t;
    float stretch; // the largest factor t lengthens any direction by
};

std::vector<MoveCase> moveCases() {
    // Its axis scales are 3, 1 and 0.5; the rotations around it keep lengths, so "uneven scale
    // turned" stretches by 3.
    const Transformation scale3 = fromColumns({3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1});
    return {
        {"identity", Transformation::Identity(), 1.0f},
        {"translation", Transformation::translation(Vector3(4, -5, 6)), 1.0f},
        {"rotation and translation",
         Transformation::rotation(2, 1, 0.7f) * Transformation::translation(Vector3(1, 2, 3)), 1.0f},
        {"uniform scale", fromColumns({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1}), 2.0f},
        {"uneven scale turned",
         Transformation::rotation(0, 1, 0.4f) * scale3 * Transformation::rotation(2, 0, 1.1f), 3.0f},
        // x += 1.5 y stretches by (1.5 + sqrt(1.5² + 4)) / 2 = 2.
        {"shear", fromColumns({1, 0, 0, 0, 1.5f, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), 2.0f},
        {"flattening", fromColumns({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), 1.0f},
    };
}

std::vector<Vector3> moved(const Transformation& t, const std::vector<Vector3>& points) {
    std::vector<Vector3> result;
    for (const Vector3& p : points)
        result.push_back(transformPoint(t, p));
    return result;
}

} // namespace

TEST(BoundingSphere, UpdateMovesTheSphereAndGrowsItByTheLargestStretch) {
    const BoundingSphere local = sphere(1, -2, 0.5f, 1.5f);
    for (const MoveCase& c : moveCases()) {
        SCOPED_TRACE(c.name);
        // world starts as an arbitrary sphere, so the checks show that update overwrites the
        // target rather than combining into it.
        BoundingSphere world = sphere(9, 9, 9, 9);
        local.update(world, c.t);
        // update is const, so the source's radius must stay 1.5.
        EXPECT_EQ(local._radius, 1.5f);
        EXPECT_LE(distance(world._center, transformPoint(c.t, local._center)), 1e-5);
        EXPECT_NEAR(world._radius, 1.5f * c.stretch, 1e-5);
        expectEncloses(world, moved(c.t, surface(local)));

        // Updating a sphere into itself must give the same radius as updating into a separate
        // target.
        BoundingSphere self = local;
        self.update(self, c.t);
        EXPECT_EQ(self._radius, world._radius);
    }
}

TEST(BoundingSphere, CombineUnderATransformationEnclosesTheMovedSphere) {
    const BoundingSphere other = sphere(1, -2, 0.5f, 1.5f);
    for (const MoveCase& c : moveCases()) {
        SCOPED_TRACE(c.name);
        // The starts are a tiny sphere inside the moved one's reach, a distant one, and one that
        // already encloses everything.
        for (const BoundingSphere& start : {sphere(0, 0, 0, 0.25f), sphere(20, 0, 0, 3), sphere(0, 0, 0, 40)}) {
            BoundingSphere combined = start;
            combined.combine(other, c.t);
            expectEncloses(combined, surface(start));
            expectEncloses(combined, moved(c.t, surface(other)));
            BoundingSphere target;
            other.update(target, c.t);
            const double d = distance(start._center, target._center);
            // This is the radius of the smallest sphere around both. If one sphere contains the
            // other, d plus the smaller radius is at most the larger radius, so the max picks the
            // larger radius. Otherwise (d + r1 + r2) / 2 is the largest of the three.
            const double tightest = std::max({double(start._radius), double(target._radius),
                                              (d + start._radius + target._radius) / 2});
            EXPECT_LE(combined._radius, tightest + 1e-4);
        }
    }
}

TEST(BoundingSphere, SetCopiesAndOtherKindsAreRefused) {
    BoundingSphere s;
    // A default sphere is the unit sphere at the origin.
    EXPECT_EQ(s._radius, 1.0f);
    EXPECT_EQ(s._center[0], 0.0f);
    s.set(sphere(1, 2, 3, 4));
    EXPECT_EQ(s._center[1], 2.0f);
    EXPECT_EQ(s._radius, 4.0f);

    OtherKind other;
    const Transformation t = Transformation::translation(Vector3(1, 0, 0));
    // Each operation is given a non-sphere volume. Each must throw this error, and the sphere must
    // be unchanged afterwards; that is checked after every call, thrown or not.
    const std::function<void()> uses[] = {
        [&] { s.combine(other); },
        [&] { s.combine(other, t); },
        [&] { s.set(other); },
        [&] { s.update(other, t); },
    };
    for (const auto& use : uses) {
        try {
            use();
            ADD_FAILURE() << "accepted a volume that is not a sphere";
        } catch (const kivo::core::error& e) {
            EXPECT_STREQ(e.what(), "bounding volume is not a sphere");
        }
        EXPECT_EQ(s._center[0], 1.0f);
        EXPECT_EQ(s._radius, 4.0f);
    }
}

namespace {

// The frustum a camera at the origin looking down -z builds: near 1, far
// 100, half extents tan(0.785) · distance, aspect 1.33; normals inward.
struct TestFrustum {
    Frustum frustum;
    Vector3 corners[8];
    static const unsigned faces[6][4];

    TestFrustum() {
        // Corners 0–3 lie on the near plane (top-right, bottom-right, top-left, bottom-left) and
        // 4–7 on the far plane in the same order.
        const Vector3 d(0, 0, -1), u(0, 1, 0), r(1, 0, 0);
        const float nH = std::tan(0.785f), nW = nH * 1.33f, fH = std::tan(0.785f) * 100.0f, fW = 1.33f * fH;
        corners[0] = d * 1.0f + r * nW + u * nH;
        corners[1] = corners[0] - u * (2 * nH);
        corners[2] = corners[0] - r * (2 * nW);
        corners[3] = corners[2] - u * (2 * nH);
        corners[4] = d * 100.0f + r * fW + u * fH;
        corners[5] = corners[4] - u * (2 * fH);
        corners[6] = corners[4] - r * (2 * fW);
        corners[7] = corners[6] - u * (2 * fH);
        // Planes in index order: near, far, right, left, top, bottom. Each triple's winding sets
        // which side the normal faces.
        const unsigned order[6][3] = {{0, 1, 2}, {4, 6, 5}, {0, 4, 1}, {2, 3, 6}, {0, 2, 4}, {1, 5, 3}};
        for (unsigned i = 0; i < 6; ++i)
            frustum.planes[i] = planeFromPoints(corners[order[i][0]], corners[order[i][1]], corners[order[i][2]]);
    }

    Vector3 faceCentre(unsigned plane) const {
        Vector3 sum = Vector3::Zero();
        for (unsigned k = 0; k < 4; ++k)
            sum += corners[faces[plane][k]];
        // The mean of a face's four corners lies on that face's plane.
        return sum / 4.0f;
    }
};

const unsigned TestFrustum::faces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 4, 5},
                                           {2, 3, 6, 7}, {0, 2, 4, 6}, {1, 3, 5, 7}};

// Six bits, one per plane index.
const unsigned ALL_PLANES = 0x3f;

} // namespace

TEST(BoundingSphere, VisibleAgainstEachPlaneOfAFrustum) {
    const TestFrustum f;
    // Both frustums expect the same answers, so the results must not depend on the normals'
    // length.
    Frustum scaled = f.frustum; // same planes, normals three times as long
    for (auto& plane : scaled.planes) {
        plane.normal = plane.normal * 3.0f;
        plane.distance *= 3.0f;
    }
    const float radius = 0.3f;
    struct Placement {
        const char* name;
        float offset; // along the plane's inward normal, in radii
        bool visible;
        bool maskHasPlane;
    };
    const Placement placements[] = {
        {"inside", 1.5f, true, true},
        {"just inside", 1.01f, true, true},
        {"straddling", 0.0f, true, false},
        {"grazing from outside", -0.99f, true, false},
        {"just outside", -1.01f, false, false},
        {"outside", -1.5f, false, false},
    };
    for (unsigned plane = 0; plane < 6; ++plane)
        for (const Placement& p : placements) {
            SCOPED_TRACE(testing::Message() << "plane " << plane << ", " << p.name);
            BoundingSphere s;
            // With radius 0.3 and offset 1.01, the centre sits 0.303 inward, so the whole sphere
            // is on the inner side. With offset -0.99, it sits 0.297 outside, close enough to
            // still touch the plane.
            s._center = f.faceCentre(plane) + f.frustum.planes[plane].normal * (p.offset * radius);
            s._radius = radius;
            for (const Frustum* frustum : {static_cast<const Frustum*>(&f.frustum), static_cast<const Frustum*>(&scaled)}) {
                unsigned int mask = 0;
                EXPECT_EQ(s.visible(*frustum, mask), p.visible);
                const unsigned expected =
                    !p.visible ? 0u : p.maskHasPlane ? ALL_PLANES : ALL_PLANES & ~(1u << plane);
                EXPECT_EQ(mask, expected);
            }
            // A set bit means the plane is already known to be clear.
            unsigned int cleared = 1u << plane;
            // Even the outside placements pass, because the only plane they fail is skipped.
            EXPECT_TRUE(s.visible(f.frustum, cleared));
        }
    unsigned int mask = 0;
    // Centre z = 50 with radius 10 lies wholly beyond the near plane at z = -1. The huge sphere
    // straddles every plane, so no bit is set.
    EXPECT_FALSE(sphere(0, 0, 50, 10).visible(f.frustum, mask)) << "behind the camera";
    EXPECT_TRUE(sphere(0, 0, 0, 1000).visible(f.frustum, mask)) << "around the whole frustum";
    EXPECT_EQ(mask, 0u);
}

TEST(BoundingSphere, MaskInheritedFromAParentGivesTheSameAnswers) {
    const TestFrustum f;
    // A fixed seed makes every run draw the same spheres.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto inside = [&](const BoundingSphere& parent) {
        // A sphere within the parent, often touching its surface.
        const Vector3 direction(unit(random) - 0.5f, unit(random) - 0.5f, unit(random) - 0.5f);
        const float radius = parent._radius * unit(random) * 0.9f;
        // In about 30% of draws, the child reaches 0.999 of the room left, so it nearly touches
        // the parent's surface.
        const float reach = (parent._radius - radius) * (unit(random) < 0.3f ? 0.999f : unit(random));
        const float length = direction.length();
        BoundingSphere child;
        child._radius = radius;
        // A zero direction leaves the child concentric with its parent.
        child._center = parent._center + (length > 0 ? direction * (reach / length) : Vector3::Zero());
        return child;
    };
    unsigned tested = 0, skipped = 0;
    for (int trial = 0; trial < 400; ++trial) {
        BoundingSphere root;
        // x and y range over [-150, 150], z over [-200, 50] and the radius over [1, 81], so roots
        // are culled, straddling or inside.
        root._center = Vector3(unit(random) * 300 - 150, unit(random) * 300 - 150, unit(random) * 250 - 200);
        root._radius = 1 + unit(random) * 80;
        unsigned int rootMask = 0;
        if (!root.visible(f.frustum, rootMask))
            continue;
        for (int c = 0; c < 5; ++c) {
            const BoundingSphere child = inside(root);
            // A child lies within its parent, so any plane the parent clears the child clears too.
            // Starting from the parent's mask must therefore give the same answer as a fresh mask.
            unsigned int childMask = rootMask, fresh = 0;
            const bool childVisible = child.visible(f.frustum, childMask);
            ASSERT_EQ(childVisible, child.visible(f.frustum, fresh));
            // This counts the plane tests that inherited bits spare.
            skipped += __builtin_popcount(rootMask);
            ++tested;
            if (!childVisible)
                continue;
            for (int g = 0; g < 3; ++g) {
                const BoundingSphere grandchild = inside(child);
                unsigned int inherited = childMask, zero = 0;
                ASSERT_EQ(grandchild.visible(f.frustum, inherited), grandchild.visible(f.frustum, zero));
                ++tested;
            }
        }
    }
    // These thresholds show that the random draws reached enough visible parents and set bits.
    EXPECT_GT(tested, 500u);
    EXPECT_GT(skipped, 100u) << "the parents' masks should spare some plane tests";
}

TEST(BoundingSphere, PlaneTestGivesTheClearance) {
    PlaneT<float> floor;
    floor.normal = Vector3(0, 0, 1);
    floor.distance = 1;
    struct Case {
        float z, expected;
    };
    // The plane is z = 1 and the radius is 1. At z = 6, the centre is 5 above the plane, and minus
    // the radius that gives 4. At z = -4, it is -5 + 1 = -4. Centres within one radius, including
    // touching at z = 2, give 0.
    const Case cases[] = {{6, 4}, {-4, -4}, {1.5f, 0}, {2, 0}, {0, 0}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(sphere(3, 3, c.z, 1).planeTest(floor), c.expected) << "z " << c.z;
}
