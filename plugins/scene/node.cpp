#include "plugins/scene/Node.h"

#include "core/error.h"
#include "plugins/scene/CullingContext.h"

namespace kivo {
namespace plugins {
namespace scene {

namespace {

// Whether target is root or lies below it.
bool reaches(const Object* root, const Object* target) {
    if (root == target)
        return true;
    const Node* node = dynamic_cast<const Node*>(root);
    if (!node)
        return false;
    for (const boost::shared_ptr<Object>& child : node->_childs)
        if (reaches(child.get(), target))
            return true;
    return false;
}

} // namespace

Node::Node(CullingMode mode) : Object(mode) {}

Node::~Node() {
    // A child that lives on must not compose with a freed parent.
    for (const boost::shared_ptr<Object>& child : _childs)
        if (child->_parent == this)
            child->parent(nullptr);
}

void Node::attach(boost::shared_ptr<Object> child) {
    if (!child)
        throw core::error("cannot attach an empty object");
    // A cycle would make every pass recurse without end.
    if (reaches(child.get(), this))
        throw core::error("cannot attach an object to itself or below itself");
    _childs.push_back(child);
    child->parent(this);
}

bool Node::update(const double& timeStep, bool force) {
    const bool changed = updateTransformation(timeStep, force);
    bool childChanged = false;
    for (const boost::shared_ptr<Object>& child : _childs)
        if (child->update(timeStep, changed))
            childChanged = true;
    if (childChanged)
        combineBoundingVolume();
    const bool result = changed || childChanged;
    if (result)
        updateBoundingVolume();
    return result;
}

void Node::combineBoundingVolume() {
    assert(!_childs.empty());
    std::vector<boost::shared_ptr<Object>>::const_iterator it = _childs.begin();
    while (it != _childs.end() && !(*it)->localBoundingVolume())
        ++it;
    if (it == _childs.end()) {
        _localBoundingVolume.reset();
        return;
    }
    if (!_localBoundingVolume)
        _localBoundingVolume.reset(new math::BoundingSphere);
    (*it)->localBoundingVolume()->update(*_localBoundingVolume, (*it)->localTransformation());
    for (++it; it != _childs.end(); ++it)
        if (const math::BoundingVolume* bound = (*it)->localBoundingVolume())
            _localBoundingVolume->combine(*bound, (*it)->localTransformation());
}

void Node::updateBoundingVolume() {
    if (_localBoundingVolume)
        _localBoundingVolume->update(*_boundingVolume, _globalTransformation);
}

bool Node::cull(CullingContext& ctx) {
    if (Object::cull(ctx))
        return true;
    const unsigned int mask = ctx.planeMask;
    for (const boost::shared_ptr<Object>& child : _childs) {
        child->cull(ctx);
        ctx.planeMask = mask;
    }
    return false;
}

} // namespace scene
} // namespace plugins
} // namespace kivo
