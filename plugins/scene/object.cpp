#include "plugins/scene/Object.h"

#include "core/error.h"
#include "plugins/scene/CullingContext.h"
#include "plugins/scene/SceneGraph.h"

#include <algorithm>
#include <cmath>

namespace kivo {
namespace plugins {
namespace scene {

Controller::~Controller() = default;
SceneGraph::~SceneGraph() = default;

Object::Object(CullingMode mode)
    : _parent(nullptr), _cullingMode(mode), _boundingVolume(new math::BoundingSphere),
      _localTransformation(math::TransformationT<float, 4>::Identity()),
      _globalTransformation(math::TransformationT<float, 4>::Identity()), _listings(0), _walks(0), _emptied(false),
      _stale(false), _node(false) {}

Object::~Object() = default;

void Object::attachController(boost::shared_ptr<Controller> c) {
    if (!c)
        throw core::error("cannot attach an empty controller");
    _controllers.push_back(c);
}

void Object::detachController(boost::shared_ptr<Controller> c) {
    bool found = false;
    for (boost::shared_ptr<Controller>& entry : _controllers) {
        if (!c || entry.get() != c.get())
            continue;
        found = true;
        if (_walks) {
            // The controller may be running right now: the emptied entry
            // keeps it alive until the walk ends.
            entry = boost::shared_ptr<Controller>(entry, static_cast<Controller*>(nullptr));
            _emptied = true;
        }
    }
    if (!found)
        throw core::error("cannot detach a controller that is not attached");
    if (!_walks)
        _controllers.erase(std::remove(_controllers.begin(), _controllers.end(), c), _controllers.end());
}

void Object::removeEmptied() {
    _emptied = false;
    _controllers.erase(std::remove_if(_controllers.begin(), _controllers.end(),
                                      [](const boost::shared_ptr<Controller>& c) { return !c; }),
                       _controllers.end());
}

bool Object::updateTransformation(const double& timeStep, bool force) {
    // A step that is not finite would turn every transformation it touches
    // into NaN for good.
    if (!std::isfinite(timeStep))
        throw core::error("invalid time step");
    if (_stale) {
        _stale = false;
        force = true;
    }
    if (!_controllers.empty()) {
        Walk walk(*this);
        try {
            // Controllers attached by these calls wait for the next pass.
            for (std::size_t i = 0, n = _controllers.size(); i < n; ++i) {
                Controller* c = _controllers[i].get();
                if (!c)
                    continue;
                if (!UpdatePass::runsPython(*c))
                    UpdatePass::native();
                if (c->update(*this, timeStep))
                    force = true;
            }
        } catch (...) {
            // The controllers that ran may have moved the object.
            _stale = true;
            throw;
        }
    }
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
