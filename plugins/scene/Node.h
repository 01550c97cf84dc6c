#pragma once

#include "plugins/scene/Object.h"

#include <deque>

namespace kivo {
namespace plugins {
namespace scene {

// An object with children, which it owns.
//
// The passes and the destructor do not recurse once per level of the tree:
// a chain of nodes as deep as attach builds (hundreds of thousands of
// levels) would overflow any thread's stack. The passes walk the plain
// nodes below with a stack of their own, in the order and with the effects
// of one call per node, and call the other objects' update and cull. A
// class derived from Node may override update and cull: the passes call
// its override like any other object's, and the subtree below it (entered
// when the override calls Node's) is walked from there, one call deeper.
class Node : public Object {
public:
    explicit Node(CullingMode mode = CULL_FRUSTUM);
    // Children outliving the node (shared elsewhere) forget it as parent.
    // A node dying inside more than a few other nodes' destructors leaves
    // its children to the outermost of those few, which releases them one
    // after the other instead of one inside the other.
    ~Node() override;

    // An exception from a child still leaves the node's bound gathered from
    // its children as they are, so what moved before it is culled where it
    // is now; the node and its subtree are recomputed in full by its next
    // update.
    bool update(const double& timeStep, bool force) override;
    const math::BoundingVolume* localBoundingVolume() const override { return _localBoundingVolume.get(); }
    bool cull(CullingContext& ctx) override;

    // Appends the child and becomes its parent. Refuses an empty pointer and
    // a child that would close a cycle (this node or one of its ancestors).
    void attach(boost::shared_ptr<Object> child);
    // Removes every listing of the child; the child forgets this node as
    // parent. Refuses an object that is not a child.
    void detach(boost::shared_ptr<Object> child);

    // The local bound becomes the union of the children's bounds moved by
    // their local transformations (none when no child has a bound).
    void combineBoundingVolume();
    // The world bound becomes the local bound moved by the global
    // transformation.
    void updateBoundingVolume();

    boost::scoped_ptr<math::BoundingVolume> _localBoundingVolume;
    std::vector<boost::shared_ptr<Object>> _childs;

protected:
    void removeEmptied() override;

private:
    bool closesCycle(const Object* child) const;

    struct UpdateFrame;
    static std::deque<UpdateFrame>& updateFrames();
};

} // namespace scene
} // namespace plugins
} // namespace kivo
