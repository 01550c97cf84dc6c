#pragma once

// A header class: compiled into every deliverable that uses it.

#include "core/error.h"
#include "plugins/scene/Camera.h"
#include "plugins/scene/Object.h"

namespace kivo {
namespace plugins {
namespace scene {

// Carries a camera along the tree: the camera takes the node's global
// transformation whenever it changes. Never listed as visible.
class CameraNode : public Object {
public:
    CameraNode() : Object(CULL_FRUSTUM) { culling(CULL_ALWAYS); }
    ~CameraNode() override {}

    void camera(boost::shared_ptr<Camera> c) { _camera = c; }

    bool update(const double& timeStep, bool force) override {
        UpdatePass pass(*this);
        if (!updateTransformation(timeStep, force))
            return false;
        if (!_camera)
            throw core::error("camera node has no camera");
        _camera->update(_globalTransformation);
        return true;
    }

    // Adds nothing to the parent's bound.
    const math::BoundingVolume* localBoundingVolume() const override { return nullptr; }

    boost::shared_ptr<Camera> _camera;
};

} // namespace scene
} // namespace plugins
} // namespace kivo
