#include "plugins/scene/Node.h"

#include "core/error.h"
#include "plugins/scene/CullingContext.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <exception>
#include <typeinfo>

namespace kivo {
namespace plugins {
namespace scene {

namespace {

// Node destructors running on this thread, one inside the other.
thread_local unsigned destroying = 0;
// Past this many, a dying node leaves its children here, last first, for
// the destructor at that depth to release; so a deep chain is released one
// node after the other (a child's subtree still before its later siblings)
// instead of one destructor inside the other. Shallow trees go as ever.
const unsigned kNestedDestructors = 16;
thread_local std::vector<boost::shared_ptr<Object>> orphans;

} // namespace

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
    if (destroying >= kNestedDestructors) {
        for (auto child = _childs.rbegin(); child != _childs.rend(); ++child)
            orphans.push_back(std::move(*child));
        _childs.clear();
        return;
    }
    ++destroying;
    const std::size_t below = orphans.size();
    _childs.clear();
    while (orphans.size() > below) {
        boost::shared_ptr<Object> next = std::move(orphans.back());
        orphans.pop_back();
        next.reset();
    }
    --destroying;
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
    // Whole by now, the child shows its class: the passes walk into a
    // plain Node's children themselves, and call a derived class's
    // overrides.
    child->_node = typeid(*child) == typeid(Node);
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

// A node of an update pass whose children are being updated: what its call
// of update would hold while it waits for them.
struct Node::UpdateFrame : boost::noncopyable {
    explicit UpdateFrame(Node& node) : pass(node), node(&node) {}
    UpdatePass pass;
    // Made once the node's controllers ran; its end removes the entries
    // detached meanwhile.
    boost::optional<Walk> walk;
    Node* node;
    // Where the walk over its children stands.
    std::size_t next = 0;
    std::size_t count = 0;
    bool changed = false;
    bool childChanged = false;
};

// The nodes of this thread's update passes, outermost first. A pass that a
// controller starts stacks its nodes on those of the pass that runs it.
std::deque<Node::UpdateFrame>& Node::updateFrames() {
    thread_local std::deque<UpdateFrame> frames;
    return frames;
}

// Walks the nodes below with updateFrames in place of calls: each node's
// frame stays while its children are updated, as each call would, and an
// exception leaves every frame on the way as each call's handler would. The
// walk of the node at hand runs on local variables; its frame keeps them
// while a child node's children are walked.
bool Node::update(const double& timeStep, bool force) {
    std::deque<UpdateFrame>& frames = updateFrames();
    const std::size_t base = frames.size();
    try {
        Node* node = this;
        frames.emplace_back(*node);
        bool changed = node->updateTransformation(timeStep, force);
        frames.back().walk.emplace(*node);
        // Children attached by these updates wait for the next pass.
        std::size_t next = 0, count = node->_childs.size();
        bool childChanged = false;
        for (;;) {
            if (next < count) {
                Object* child = node->_childs[next++].get();
                if (!child)
                    continue;
                if (!child->_node) {
                    if (child->update(timeStep, changed))
                        childChanged = true;
                    continue;
                }
                UpdateFrame& parent = frames.back();
                parent.next = next;
                parent.count = count;
                parent.changed = changed;
                parent.childChanged = childChanged;
                node = static_cast<Node*>(child);
                frames.emplace_back(*node);
                changed = node->updateTransformation(timeStep, changed);
                frames.back().walk.emplace(*node);
                next = 0;
                count = node->_childs.size();
                childChanged = false;
                continue;
            }
            frames.back().walk.reset();
            // The children that changed may all have left the list meanwhile.
            if (childChanged) {
                if (node->_childs.empty())
                    node->_localBoundingVolume.reset();
                else
                    node->combineBoundingVolume();
            }
            const bool result = changed || childChanged;
            if (result)
                node->updateBoundingVolume();
            frames.pop_back();
            if (frames.size() == base)
                return result;
            const UpdateFrame& parent = frames.back();
            node = parent.node;
            next = parent.next;
            count = parent.count;
            changed = parent.changed;
            childChanged = parent.childChanged || result;
        }
    } catch (...) {
        // From the innermost node out: one whose children were being
        // updated gathers its bound and is marked, then its walk ends; one
        // whose own controllers failed just ends. An exception on the way
        // takes the place of the one before, as a handler's would.
        std::exception_ptr error = std::current_exception();
        while (frames.size() > base) {
            UpdateFrame& frame = frames.back();
            if (frame.walk) {
                try {
                    frame.node->_stale = true;
                    frame.node->combineBoundingVolume();
                    frame.node->updateBoundingVolume();
                } catch (...) {
                    error = std::current_exception();
                }
            }
            frames.pop_back();
        }
        std::rethrow_exception(error);
    }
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

namespace {

// A node of a culling pass whose child node is being culled: where its walk
// stands and the mask it puts back after each child.
struct CullFrame {
    const boost::shared_ptr<Object>* next;
    const boost::shared_ptr<Object>* end;
    unsigned int mask;
};

thread_local std::vector<CullFrame> cullFrames;

} // namespace

// Walks the nodes below with cullFrames in place of calls, as update does.
bool Node::cull(CullingContext& ctx) {
    if (Object::cull(ctx))
        return true;
    std::vector<CullFrame>& frames = cullFrames;
    const std::size_t base = frames.size();
    struct Unwind {
        std::vector<CullFrame>& frames;
        std::size_t base;
        ~Unwind() { frames.resize(base); }
    } unwind{frames, base};
    const boost::shared_ptr<Object>* next = _childs.data();
    const boost::shared_ptr<Object>* end = next + _childs.size();
    unsigned int mask = ctx.planeMask;
    for (;;) {
        if (next == end) {
            if (frames.size() == base)
                return false;
            const CullFrame& parent = frames.back();
            next = parent.next;
            end = parent.end;
            mask = parent.mask;
            frames.pop_back();
            ctx.planeMask = mask;
            continue;
        }
        Object* child = (next++)->get();
        if (!child)
            continue;
        if (child->_node) {
            if (!child->Object::cull(ctx)) {
                frames.push_back({next, end, mask});
                const Node& node = static_cast<const Node&>(*child);
                next = node._childs.data();
                end = next + node._childs.size();
                mask = ctx.planeMask;
                continue;
            }
        } else {
            child->cull(ctx);
        }
        ctx.planeMask = mask;
    }
}

} // namespace scene
} // namespace plugins
} // namespace kivo
