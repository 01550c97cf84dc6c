/*
 * Checks the math plug-in's storage and arithmetic: matrix elements sit in one array indexed
 * column * 4 + row, products compose in a fixed order, vectors support the usual operations and
 * norms, and planes built from three points take their normal by the right-hand rule. In debug
 * builds it also checks that bad indexes, zero-length normalisation and flags that disagree with
 * their matrix abort with an assertion message naming the header and the failed expression. Each
 * fault runs in a child process, so the abort ends only that child.
 */
#include "plugins/math/matrix.h"
#include "plugins/math/plane.h"
#include "plugins/math/transformation.h"
#include "plugins/math/vector.h"

#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

using kivo::plugins::math::Matrix;
using kivo::plugins::math::PlaneT;
using kivo::plugins::math::TransformationT;
using kivo::plugins::math::Vector;

typedef Matrix<float, 4> Matrix4;
typedef Vector<float, 3> Vector3;
typedef TransformationT<float, 4> Transformation;

TEST(Matrix, IdentityHasOnesOnTheDiagonalOfTheArray) {
    const Matrix4 identity = Matrix4::Identity();
    // In a 4 x 4 array the diagonal is at k = 0, 5, 10, 15, whichever index is the column.
    for (unsigned k = 0; k < 16; ++k)
        EXPECT_EQ(identity[k], (k == 0 || k == 5 || k == 10 || k == 15) ? 1.0f : 0.0f) << k;
    EXPECT_EQ(identity.data(), &identity[0]);
}

TEST(Matrix, FirstIndexIsTheColumn) {
    Matrix4 m(0.0f);
    // (3, 1) lands at 3 * 4 + 1 = 13 and (2, 0) at 8, so the first index is the column.
    m.set(3, 1, 7.0f);
    m(2, 0) = 5.0f;
    EXPECT_EQ(m[13], 7.0f);
    EXPECT_EQ(m[8], 5.0f);
    EXPECT_EQ(m(3, 1), 7.0f);
    EXPECT_FALSE(m == Matrix4::Zero());
    m[13] = 0.0f;
    m[8] = 0.0f;
    EXPECT_TRUE(m == Matrix4::Zero());
}

TEST(Matrix, ProductOfKnownMatricesIsBTimesAInColumnNotation) {
    // a scales x by 2, b moves by (1, 0, 0): a * b scales first, then moves.
    Matrix4 a = Matrix4::Identity();
    a(0, 0) = 2.0f;
    Matrix4 b = Matrix4::Identity();
    b(3, 0) = 1.0f;
    // ab keeps the offset 1 unscaled; ba below doubles it.
    const Matrix4 ab = a * b;
    EXPECT_EQ(ab(0, 0), 2.0f);
    EXPECT_EQ(ab(3, 0), 1.0f);
    const Matrix4 ba = b * a;
    EXPECT_EQ(ba(3, 0), 2.0f); // moved first, so the offset is scaled too
}

TEST(Vector, ArithmeticAndNorms) {
    const Vector3 x(1, 0, 0), y(0, 1, 0);
    const Vector3 z = cross(x, y);
    EXPECT_EQ(z[0], 0.0f);
    EXPECT_EQ(z[1], 0.0f);
    EXPECT_EQ(z[2], 1.0f);
    // 1*4 + 2*(-5) + 3*6 = 12.
    EXPECT_EQ(dot(Vector3(1, 2, 3), Vector3(4, -5, 6)), 12.0f);

    Vector3 v(3, 0, 4);
    EXPECT_EQ(v.length(), 5.0f);
    EXPECT_EQ(kivo::plugins::math::squaredNorm(v.begin(), v.end()), 25.0f);
    // normalize returns the length before dividing, 5, and leaves (0.6, 0, 0.8).
    EXPECT_EQ(v.normalize(), 5.0f);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[2], 0.8f);

    // (1,2,3) + (2,2,2) - (3,4,5) is zero in every element, so adding the filled 0.5 vector gives
    // 0.5 throughout.
    Vector3 sum = Vector3(1, 2, 3) + Vector3(1, 1, 1) * 2 - Vector3(6, 8, 10) / 2;
    sum += Vector3(0.5f);
    EXPECT_EQ(sum[0], 0.5f);
    EXPECT_EQ(sum[1], 0.5f);
    EXPECT_EQ(sum[2], 0.5f);
    EXPECT_EQ(Vector3::Zero()[1], 0.0f);
}

TEST(Plane, FromPointsFollowsTheRightHandRule) {
    const PlaneT<float> floor = planeFromPoints(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0));
    EXPECT_EQ(floor.normal[2], 1.0f);
    EXPECT_EQ(floor.distance, 0.0f);
    // Taking y before x reverses the normal to -z, and distance = dot(n, point) = -1 * 5 = -5.
    const PlaneT<float> ceiling = planeFromPoints(Vector3(0, 0, 5), Vector3(0, 1, 5), Vector3(1, 0, 5));
    EXPECT_EQ(ceiling.normal[2], -1.0f);
    EXPECT_EQ(ceiling.distance, -5.0f);
    // The origin lies on the inner side of the ceiling: dot(n, p) >= distance.
    EXPECT_GE(dot(ceiling.normal, Vector3::Zero()), ceiling.distance);
}

#ifndef NDEBUG
struct AssertionCase {
    const char* name;
    const char* file;
    const char* expression;
    std::function<void()> fault;
};

TEST(MathAssertions, NameFileAndExpression) {
    // volatile makes each out-of-range index a run-time read rather than a visible constant.
    volatile unsigned three = 3, four = 4, sixteen = 16;
    const AssertionCase cases[] = {
        {"normalise zero", "plugins/math/vector.h", "l!=T(0)", [] { Vector3::Zero().normalize(); }},
        {"vector index", "plugins/math/vector.h", "index<size", [&] { Vector3 v(0.0f); v[three] = 1; }},
        {"matrix index", "plugins/math/matrix.h", "index<SIZE", [&] { Matrix4 m(0.0f); m[sixteen] = 1; }},
        {"matrix column", "plugins/math/matrix.h", "i < COLS", [&] { Matrix4 m(0.0f); m(four, 0) = 1; }},
        {"matrix row", "plugins/math/matrix.h", "j < ROWS", [&] { Matrix4 m(0.0f); m.set(0, four, 1); }},
        {"rotation axis", "plugins/math/transformation.h", "axis1<size",
         [&] { Transformation::rotation(four, 0, 1.0f); }},
        {"second rotation axis", "plugins/math/transformation.h", "axis2<size",
         [&] { Transformation::rotation(0, four, 1.0f); }},
        {"collinear plane", "plugins/math/vector.h", "l!=T(0)",
         [] { planeFromPoints(Vector3(0, 0, 0), Vector3(1, 1, 1), Vector3(2, 2, 2)); }},
        {"false identity", "plugins/math/transformation.h", "(*this==Matrix<T,size>::Identity()) == value",
         [] { Transformation t = Transformation::translation(Vector3(1, 0, 0)); t._set_identity(true); }},
        {"false affine", "plugins/math/transformation.h", "_check_affine() == value",
         [] { Transformation t(Matrix4(2.0f), false); t._set_affine(true); }},
        {"false linear", "plugins/math/transformation.h", "_check_linear() == value",
         [] { Transformation t = Transformation::translation(Vector3(1, 0, 0)); t._set_linear(true); }},
    };
    for (const AssertionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A child process takes the abort, so the test binary survives to check the next case.
        const kivo::test::ProcessResult result = kivo::test::runInChild([&] {
            c.fault();
            return 0;
        });
        EXPECT_EQ(result.signal, SIGABRT);
        EXPECT_NE(result.err.find(c.file), std::string::npos) << result.err;
        // The standard assert message quotes the failing expression verbatim, so these strings
        // must match the header's spelling character for character.
        EXPECT_NE(result.err.find(std::string("Assertion `") + c.expression + "' failed"), std::string::npos)
            << result.err;
    }
}
#endif
