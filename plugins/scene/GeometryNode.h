#pragma once

// A header class: compiled into every deliverable that uses it.

#include "core/error.h"
#include "plugins/scene/CullingContext.h"
#include "plugins/scene/Object.h"
#include "plugins/visuals/Drawable.h"

#include <GL/gl.h>

namespace kivo {
namespace plugins {
namespace scene {

// An object that owns drawables and draws them with its global
// transformation.
class GeometryNode : public Object {
public:
    explicit GeometryNode(CullingMode mode) : Object(mode) {}
    ~GeometryNode() override {}

    // Appends the drawable; its bound, if any, joins the local bound.
    // Refuses an empty pointer.
    void attach(boost::shared_ptr<visuals::Drawable> d) {
        if (!d)
            throw core::error("cannot attach an empty drawable");
        _drawables.push_back(d);
        const math::BoundingVolume* bound = d->boundingVolume();
        if (!bound)
            return;
        if (!_localBoundingVolume) {
            _localBoundingVolume.reset(new math::BoundingSphere);
            _localBoundingVolume->set(*bound);
        } else {
            _localBoundingVolume->combine(*bound);
        }
    }

    // The caller has loaded the view transformation.
    void draw() {
        glPushMatrix();
        const math::TransformationT<float, 4> global = _globalTransformation;
        glMultMatrixf(global.data());
        for (const boost::shared_ptr<visuals::Drawable>& d : _drawables)
            d->draw();
        glPopMatrix();
    }

    // A node that moved updates its world bound; one that did not lets its
    // drawables update.
    bool update(const double& timeStep, bool force) override {
        UpdatePass pass(*this);
        if (updateTransformation(timeStep, force)) {
            updateBoundingVolume();
            return true;
        }
        if (!_drawables.empty()) {
            UpdatePass::native();
            for (const boost::shared_ptr<visuals::Drawable>& d : _drawables)
                d->update();
        }
        return false;
    }

    const math::BoundingVolume* localBoundingVolume() const override { return _localBoundingVolume.get(); }

    bool cull(CullingContext& ctx) override {
        if (Object::cull(ctx))
            return true;
        ctx.visibleNodes.push_back(this);
        return false;
    }

    void updateBoundingVolume() {
        if (_localBoundingVolume)
            _localBoundingVolume->update(*_boundingVolume, _globalTransformation);
    }

    std::vector<boost::shared_ptr<visuals::Drawable>> _drawables;
    boost::scoped_ptr<math::BoundingVolume> _localBoundingVolume;
};

} // namespace scene
} // namespace plugins
} // namespace kivo
