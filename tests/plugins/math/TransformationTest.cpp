/*
 * Checks that transformations keep three flags, identity, linear and affine, in step with their
 * matrix, whether built by a factory, from a raw matrix, recomputed after direct writes or
 * produced by a product. Elements are addressed as (column, row) over the same array layout as
 * Matrix, with the translation in column 3. Further cases fix the sense of a positive rotation,
 * the order in which a product applies its operands, checked on random inputs, and the row-by-row
 * printed form.
 */
#include "plugins/math/transformation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <sstream>
#include <vector>

using kivo::plugins::math::Matrix;
using kivo::plugins::math::TransformationT;
using kivo::plugins::math::Vector;

typedef Matrix<float, 4> Matrix4;
typedef Vector<float, 3> Vector3;
typedef TransformationT<float, 4> Transformation;

namespace {

// One entry written over the identity through operator()(column, row).
struct Element {
    unsigned column, row;
    float value;
};

// A factory result, the entries in which it differs from the identity, and the three flags it must
// carry.
struct FactoryCase {
    const char* name;
    Transformation t;
    std::vector<Element> elements; // the rest equal the identity's
    bool identity, linear, affine;
};

// Reads the flag fields directly rather than through the accessors, which assert in debug builds
// when a flag lies.
void expectFlags(const Transformation& t, bool identity, bool linear, bool affine) {
    EXPECT_EQ(t._identity, identity);
    EXPECT_EQ(t._linear, linear);
    EXPECT_EQ(t._affine, affine);
}

// No set flag may claim what the matrix does not have.
void expectHonestFlags(const Transformation& t) {
    if (t._identity) {
        EXPECT_TRUE(static_cast<const Matrix4&>(t) == Matrix4::Identity());
    }
    if (t._affine) {
        EXPECT_TRUE(t._check_affine());
    }
    if (t._linear) {
        // Linear also requires zero translation: column 3, rows 0 to 2.
        EXPECT_TRUE(t._check_affine() && t(3, 0) == 0 && t(3, 1) == 0 && t(3, 2) == 0);
    }
}

void expectNear(const Vector3& a, const Vector3& b, float tolerance) {
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], tolerance) << "element " << i;
}

} // namespace

TEST(Transformation, FactoriesSetElementsAndFlags) {
    const float a = 0.7f, s = std::sin(a), c = std::cos(a);
    // The zero translation equals the identity matrix, yet it is expected to carry only the affine
    // flag.
    const FactoryCase cases[] = {
        {"identity", Transformation::Identity(), {}, true, true, true},
        {"translation", Transformation::translation(Vector3(5, 6, 7)), {{3, 0, 5}, {3, 1, 6}, {3, 2, 7}},
         false, false, true},
        {"zero translation", Transformation::translation(Vector3(0, 0, 0)), {}, false, false, true},
        {"rotation z-x", Transformation::rotation(2, 0, a), {{2, 2, c}, {0, 0, c}, {2, 0, s}, {0, 2, -s}},
         false, true, true},
        {"rotation z-y", Transformation::rotation(2, 1, a), {{2, 2, c}, {1, 1, c}, {2, 1, s}, {1, 2, -s}},
         false, true, true},
        {"rotation x-y", Transformation::rotation(0, 1, a), {{0, 0, c}, {1, 1, c}, {0, 1, s}, {1, 0, -s}},
         false, true, true},
        {"same axis twice", Transformation::rotation(1, 1, a), {{1, 1, -s}}, false, true, true},
    };
    for (const FactoryCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        Matrix4 expected = Matrix4::Identity();
        for (const Element& e : fc.elements)
            expected(e.column, e.row) = e.value;
        // All 16 array elements are compared exactly, so the sine and cosine must sit at the
        // stated (column, row) places.
        for (unsigned k = 0; k < 16; ++k)
            EXPECT_EQ(fc.t[k], expected[k]) << "array element " << k;
        expectFlags(fc.t, fc.identity, fc.linear, fc.affine);
        EXPECT_EQ(fc.t.isIdentity(), fc.identity);
        EXPECT_EQ(fc.t.isAffine(), fc.affine);
    }
}

// The turn writes into row or column 3; the flags must follow.
TEST(Transformation, RotationInvolvingTheFourthAxisLeavesNoLyingFlags) {
    struct Case {
        unsigned axis1, axis2;
        float angle;
        bool affine, linear;
    };
    // rotation(3, 2, 0.0f) writes cos 0 = 1 onto the diagonal and sin 0 = 0 off it, so its matrix
    // is the identity and it stays affine and linear; the other rows, each turning with axis 3 by
    // a nonzero angle, must drop both flags.
    const Case cases[] = {
        {3, 0, 0.5f, false, false}, {0, 3, 0.5f, false, false}, {1, 3, -1.2f, false, false},
        {3, 3, 0.5f, false, false}, {3, 2, 0.0f, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rotation(" << c.axis1 << ", " << c.axis2 << ", " << c.angle << ")");
        const Transformation t = Transformation::rotation(c.axis1, c.axis2, c.angle);
        expectHonestFlags(t);
        EXPECT_FALSE(t._identity);
        EXPECT_EQ(t._affine, c.affine);
        EXPECT_EQ(t._linear, c.linear);
        EXPECT_EQ(t.isAffine(), c.affine); // asserts in debug builds if the flag lied
    }
}

TEST(Transformation, BuiltFromAMatrixWithoutUpdateHasItsFlagsCleared) {
    // Storage full of set bytes: flags left uninitialised would read true.
    alignas(Transformation) unsigned char storage[sizeof(Transformation)];
    std::memset(storage, 1, sizeof storage);
    Matrix4 m(0.0f);
    m(0, 0) = 2.0f;
    // Placement new builds over the set bytes; passing false must still clear all three flags
    // rather than leave them.
    const Transformation* t = new (storage) Transformation(m, false);
    expectFlags(*t, false, false, false);
    EXPECT_FALSE(t->isAffine());
    // Placement new needs the destructor called by hand.
    t->~Transformation();
}

TEST(Transformation, UpdateFlagsReadsTheMatrix) {
    struct Case {
        const char* name;
        std::vector<Element> elements; // written over the identity
        bool identity, linear, affine;
    };
    // (2, 3) and (3, 3) sit in the bottom row, so a change there leaves the result neither affine
    // nor linear; (3, 1) is a translation, affine but not linear.
    const Case cases[] = {
        {"identity", {}, true, true, true},
        {"scale", {{0, 0, 2}}, false, true, true},
        {"translation", {{3, 1, 4}}, false, false, true},
        {"projective", {{2, 3, -1}}, false, false, false},
        {"corner", {{3, 3, 2}}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix4 m = Matrix4::Identity();
        for (const Element& e : c.elements)
            m(e.column, e.row) = e.value;
        // true makes the constructor derive the flags from the matrix.
        const Transformation fresh(m, true);
        expectFlags(fresh, c.identity, c.linear, c.affine);

        // Starts from a translation, so its affine-only flags are stale after the raw writes until
        // _update_flags recomputes them.
        Transformation rewritten = Transformation::translation(Vector3(1, 2, 3));
        for (unsigned k = 0; k < 16; ++k)
            rewritten[k] = m[k];
        rewritten._update_flags();
        expectFlags(rewritten, c.identity, c.linear, c.affine);
    }
}

TEST(Transformation, CompositionWithTheIdentityKeepsTheOtherOperand) {
    const Transformation x = Transformation::translation(Vector3(1, 2, 3));
    // Either order with the identity must give back x's matrix and x's flags.
    for (const Transformation& r : {Transformation::Identity() * x, x * Transformation::Identity()}) {
        EXPECT_TRUE(static_cast<const Matrix4&>(r) == x);
        expectFlags(r, false, false, true);
    }
    const Transformation both = Transformation::rotation(2, 0, 0.3f) * Transformation::translation(Vector3(1, 0, 0));
    // A turn composed with a translation is affine, and two turns are linear, yet both are
    // expected with every flag clear.
    expectFlags(both, false, false, false);
    const Transformation twoTurns = Transformation::rotation(2, 0, 0.3f) * Transformation::rotation(0, 1, 0.2f);
    expectFlags(twoTurns, false, false, false);
}

// The turn that the header promises: rotation(a, b, +90 degrees) takes axis
// a to +b and b to -a, for points and directions alike.
TEST(Transformation, APositiveRotationTurnsTheFirstAxisTowardTheSecond) {
    const float quarter = float(M_PI / 2);
    const Vector3 axes[3] = {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};
    const struct {
        unsigned a, b;
        float angle;
        Vector3 aTo, bTo;
    } cases[] = {
        {0, 1, quarter, Vector3(0, 1, 0), Vector3(-1, 0, 0)},
        {1, 2, quarter, Vector3(0, 0, 1), Vector3(0, -1, 0)},
        {2, 0, quarter, Vector3(1, 0, 0), Vector3(0, 0, -1)},
        {1, 0, quarter, Vector3(1, 0, 0), Vector3(0, -1, 0)},
        {0, 1, -quarter, Vector3(0, -1, 0), Vector3(1, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rotation(" << c.a << ", " << c.b << ", " << c.angle << ")");
        const Transformation t = Transformation::rotation(c.a, c.b, c.angle);
        // rotation(0, 1, +90°) takes x to +y and y to -x; swapping the axes or negating the angle
        // reverses the sense.
        expectNear(transformPoint(t, axes[c.a]), c.aTo, 1e-6f);
        expectNear(transformPoint(t, axes[c.b]), c.bTo, 1e-6f);
        // The same turn applied as a direction, where no translation is involved, must agree.
        expectNear(transformDirection(t, axes[c.a]), c.aTo, 1e-6f);
    }
}

TEST(Transformation, RotationThenTranslationMovesTheOriginToTheOffset) {
    const Vector3 offset(0, 200, 5);
    const Transformation t = Transformation::rotation(2, 1, -30.0f) * Transformation::translation(offset);
    // The turn leaves the origin fixed and the translation then moves it exactly to the offset,
    // hence zero tolerance.
    expectNear(transformPoint(t, Vector3::Zero()), offset, 0.0f);
    // Directions ignore the translation.
    const Vector3 direction = transformDirection(t, Vector3(1, 0, 0));
    // rotation(2, 1) turns in the z-y plane, so x is untouched.
    expectNear(direction, Vector3(1, 0, 0), 1e-6f);
}

TEST(Transformation, ProductAppliesTheFirstOperandFirst) {
    // A fixed seed makes a failing trial repeat with the same inputs.
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
    std::uniform_real_distribution<float> angle(-3.2f, 3.2f);
    std::uniform_int_distribution<unsigned> axis(0, 2);
    auto randomTranslation = [&] {
        const float x = coordinate(random), y = coordinate(random), z = coordinate(random);
        return Transformation::translation(Vector3(x, y, z));
    };
    auto randomRotation = [&] {
        const unsigned a1 = axis(random);
        // Adding 1 or 2 modulo 3 picks one of the other two axes, never a1 itself.
        const unsigned a2 = (a1 + 1 + random() % 2) % 3;
        return Transformation::rotation(a1, a2, angle(random));
    };
    auto randomTransformation = [&] {
        switch (random() % 3) {
        case 0:
            return randomTranslation();
        case 1:
            return randomRotation();
        default:
            return randomRotation() * randomTranslation();
        }
    };
    for (int trial = 0; trial < 200; ++trial) {
        const Transformation a = randomTransformation();
        const Transformation b = randomTransformation();
        const Vector3 p(coordinate(random), coordinate(random), coordinate(random));
        SCOPED_TRACE(testing::Message() << "trial " << trial << " a " << a << " b " << b);
        // a * b must equal applying a and then b, for points and, below, for p taken as a
        // direction.
        expectNear(transformPoint(a * b, p), transformPoint(b, transformPoint(a, p)), 1e-4f);
        expectNear(transformDirection(a * b, p), transformDirection(b, transformDirection(a, p)), 1e-4f);
    }
}

TEST(Transformation, PrintsRowByRow) {
    Matrix4 counting;
    // Storage index k holds k + 1, so row 0 reads 1, 5, 9, 13 across the columns.
    for (unsigned k = 0; k < 16; ++k)
        counting[k] = float(k + 1);
    struct Case {
        Transformation t;
        const char* text;
    };
    const Case cases[] = {
        {Transformation::Identity(), "TransformationT<1,0,0,0|0,1,0,0|0,0,1,0|0,0,0,1>"},
        {Transformation::translation(Vector3(5, 6, 7)), "TransformationT<1,0,0,5|0,1,0,6|0,0,1,7|0,0,0,1>"},
        {Transformation(counting, true), "TransformationT<1,5,9,13|2,6,10,14|3,7,11,15|4,8,12,16>"},
        {Transformation::translation(Vector3(0.5f, -2.25f, 1e-7f)),
         "TransformationT<1,0,0,0.5|0,1,0,-2.25|0,0,1,1e-07|0,0,0,1>"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        out << c.t;
        // A translation shows as the last value of each printed row, and 1e-7 prints as 1e-07 in
        // default stream formatting.
        EXPECT_EQ(out.str(), c.text);
    }
}
