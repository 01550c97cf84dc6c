#pragma once

#include "plugins/math/vector.h"

namespace kivo {
namespace plugins {
namespace math {

// All points p with dot(normal, p) == distance; the side the normal points
// to is the inner one.
template <class T>
class PlaneT {
public:
    PlaneT() {}

    Vector<T, 3> normal;
    T distance;
};

// The normal follows the right-hand rule over a, b, c.
template <class T>
PlaneT<T> planeFromPoints(const Vector<T, 3>& a, const Vector<T, 3>& b, const Vector<T, 3>& c) {
    PlaneT<T> plane;
    plane.normal = cross(b - a, c - a);
    plane.normal.normalize();
    plane.distance = dot(plane.normal, a);
    return plane;
}

} // namespace math
} // namespace plugins
} // namespace kivo
