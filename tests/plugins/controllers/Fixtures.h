#pragma once

// A bare scene object to drive, and comparisons of transformations.

#include "plugins/scene/Object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kivo {
namespace test {

typedef plugins::math::Vector<float, 3> V;
typedef plugins::math::TransformationT<float, 4> T;

// An object without children or bound: only its transformations and its
// controllers matter here.
struct Body : plugins::scene::Object {
    bool update(const double& timeStep, bool force) override { return updateTransformation(timeStep, force); }
    const plugins::math::BoundingVolume* localBoundingVolume() const override { return nullptr; }
};

inline boost::shared_ptr<Body> body() { return boost::shared_ptr<Body>(new Body); }

inline T translation(float x, float y, float z) { return T::translation(V(x, y, z)); }

// Relative tolerance: the timelines reach thousands of units.
inline void expectTransformation(const T& actual, const T& expected, const std::string& what) {
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c) {
            const float e = expected(r, c);
            EXPECT_NEAR(actual(r, c), e, 1e-4f * (1.0f + std::fabs(e))) << what << " at (" << r << "," << c << ")";
        }
}

inline V position(const T& t) { return plugins::math::transformPoint(t, V::Zero()); }

inline void expectPosition(const T& t, const V& expected, const std::string& what) {
    const V p = position(t);
    for (unsigned k = 0; k < 3; ++k)
        EXPECT_NEAR(p[k], expected[k], 1e-3f * (1.0f + std::fabs(expected[k]))) << what << " [" << k << "]";
}

} // namespace test
} // namespace kivo
