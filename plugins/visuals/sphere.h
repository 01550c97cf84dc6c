#pragma once

// Internal to the plug-in: the bounding sphere its drawables give a point set.

#include "plugins/math/boundingvolume.h"

namespace kivo {
namespace plugins {
namespace visuals {

// The smallest sphere around the axis-aligned box of count points (three
// floats each, count > 0); the caller owns the result.
math::BoundingSphere* sphereAround(const float* values, unsigned int count);

} // namespace visuals
} // namespace plugins
} // namespace kivo
