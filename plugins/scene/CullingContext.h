#pragma once

#include "plugins/math/frustum.h"

#include <vector>

namespace kivo {
namespace plugins {
namespace scene {

class GeometryNode;

// What one culling pass fills. The nodes are not owned; they stay valid
// while the tree is unchanged.
struct CullingContext {
    CullingContext() : planeMask(0), acceptAll(false) {}

    std::vector<GeometryNode*> visibleNodes;
    math::Frustum frustum;
    // In/out mask of BoundingVolume::visible: planes known to be passed.
    unsigned int planeMask;
    bool acceptAll;
};

} // namespace scene
} // namespace plugins
} // namespace kivo
