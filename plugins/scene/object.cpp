#include "plugins/scene/Object.h"

#include "core/error.h"
#include "plugins/scene/CullingContext.h"
#include "plugins/scene/SceneGraph.h"

namespace kivo {
namespace plugins {
namespace scene {

Controller::~Controller() = default;
SceneGraph::~SceneGraph() = default;

Object::Object(CullingMode mode)
    : _parent(nullptr), _cullingMode(mode), _boundingVolume(new math::BoundingSphere),
      _localTransformation(math::TransformationT<float, 4>::Identity()),
      _globalTransformation(math::TransformationT<float, 4>::Identity()) {}

Object::~Object() = default;

void Object::attachController(boost::shared_ptr<Controller> c) {
    if (!c)
        throw core::error("cannot attach an empty controller");
    _controllers.push_back(c);
}

bool Object::updateTransformation(const double& timeStep, bool force) {
    for (const boost::shared_ptr<Controller>& c : _controllers)
        if (c->update(*this, timeStep))
            force = true;
    // The local transformation applies first, then the parent's global one:
    // a child rotates and moves with its parent.
    if (force && _parent)
        _globalTransformation = _localTransformation * _parent->_globalTransformation;
    return force;
}

bool Object::cull(CullingContext& ctx) {
    if (_cullingMode == CULL_ALWAYS)
        return true;
    if (_cullingMode == CULL_NEVER)
        ctx.acceptAll = true;
    if (ctx.acceptAll)
        return false;
    return !_boundingVolume->visible(ctx.frustum, ctx.planeMask);
}

} // namespace scene
} // namespace plugins
} // namespace kivo
