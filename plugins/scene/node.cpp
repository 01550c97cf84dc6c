#include "plugins/scene/Node.h"

#include "core/error.h"
#include "plugins/scene/CullingContext.h"

#include <algorithm>

namespace kivo {
namespace plugins {
namespace scene {

Node::Node(CullingMode mode) : Object(mode) {}

Node::~Node() {
    // A child that lives on must not compose with a freed parent.
    for (const boost::shared_ptr<Object>& child : _childs) {
        if (!child)
            continue;
        --child->_listings;
        if (child->_parent == this)
            child->parent(nullptr);
    }
}

// Whether attaching child here would make child its own ancestor. Two
// searches run in step, and the first to finish answers: up from here
// through the parents, and down through the child's subtree. Either alone
// makes some way of building a deep chain quadratic: from the bottom up for
// the search down, from the top down for the search up. The parent pointers
// name only the latest parent, so the search up can answer only while every
// object on its way is listed once, by the parent it names; past any other
// object it stops and leaves the answer to the search down.
bool Node::closesCycle(const Object* child) const {
    const Object* up = this;
    std::vector<const Object*> down(1, child);
    for (;;) {
        if (up) {
            if (up == child)
                return true;
            if (up->_listings == 0)
                return false;
            up = up->_listings == 1 ? up->_parent : nullptr;
        }
        if (down.empty())
            return false;
        const Node* node = dynamic_cast<const Node*>(down.back());
        down.pop_back();
        if (node == this)
            return true;
        if (node)
            for (const boost::shared_ptr<Object>& c : node->_childs)
                if (c)
                    down.push_back(c.get());
    }
}

void Node::attach(boost::shared_ptr<Object> child) {
    if (!child)
        throw core::error("cannot attach an empty object");
    // A cycle would make every pass recurse without end.
    if (closesCycle(child.get()))
        throw core::error("cannot attach an object to itself or below itself");
    _childs.push_back(child);
    ++child->_listings;
    child->parent(this);
}

void Node::detach(boost::shared_ptr<Object> child) {
    unsigned removed = 0;
    for (boost::shared_ptr<Object>& entry : _childs) {
        if (!child || entry.get() != child.get())
            continue;
        ++removed;
        if (_walks) {
            // The child may be updating right now: the emptied entry keeps
            // it alive until the walk ends.
            entry = boost::shared_ptr<Object>(entry, static_cast<Object*>(nullptr));
            _emptied = true;
        }
    }
    if (!removed)
        throw core::error("cannot detach an object that is not a child");
    child->_listings -= removed;
    if (child->_parent == this)
        child->parent(nullptr);
    if (!_walks)
        _childs.erase(std::remove(_childs.begin(), _childs.end(), child), _childs.end());
}

void Node::removeEmptied() {
    Object::removeEmptied();
    _childs.erase(
        std::remove_if(_childs.begin(), _childs.end(), [](const boost::shared_ptr<Object>& c) { return !c; }),
        _childs.end());
}

bool Node::update(const double& timeStep, bool force) {
    UpdatePass pass(*this);
    const bool changed = updateTransformation(timeStep, force);
    bool childChanged = false;
    {
        Walk walk(*this);
        try {
            // Children attached by these updates wait for the next pass.
            for (std::size_t i = 0, n = _childs.size(); i < n; ++i) {
                Object* child = _childs[i].get();
                if (child && child->update(timeStep, changed))
                    childChanged = true;
            }
        } catch (...) {
            _stale = true;
            combineBoundingVolume();
            updateBoundingVolume();
            throw;
        }
    }
    // The children that changed may all have left the list meanwhile.
    if (childChanged) {
        if (_childs.empty())
            _localBoundingVolume.reset();
        else
            combineBoundingVolume();
    }
    const bool result = changed || childChanged;
    if (result)
        updateBoundingVolume();
    return result;
}

void Node::combineBoundingVolume() {
    assert(!_childs.empty());
    std::vector<boost::shared_ptr<Object>>::const_iterator it = _childs.begin();
    while (it != _childs.end() && !(*it && (*it)->localBoundingVolume()))
        ++it;
    if (it == _childs.end()) {
        _localBoundingVolume.reset();
        return;
    }
    if (!_localBoundingVolume)
        _localBoundingVolume.reset(new math::BoundingSphere);
    (*it)->localBoundingVolume()->update(*_localBoundingVolume, (*it)->localTransformation());
    for (++it; it != _childs.end(); ++it)
        if (*it)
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
        if (!child)
            continue;
        child->cull(ctx);
        ctx.planeMask = mask;
    }
    return false;
}

} // namespace scene
} // namespace plugins
} // namespace kivo
