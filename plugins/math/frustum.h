#pragma once

#include "plugins/math/plane.h"

namespace kivo {
namespace plugins {
namespace math {

// Six planes with their normals pointing inwards.
class Frustum {
public:
    Frustum() {}

    // 0 near, 1 far, 2 right, 3 left, 4 top, 5 bottom.
    PlaneT<float> planes[6];
};

} // namespace math
} // namespace plugins
} // namespace kivo
