#pragma once

#include "core/ref_ptr.h"
#include "plugins/math/boundingvolume.h"
#include "plugins/math/transformation.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <cassert>
#include <vector>

namespace kivo {
namespace plugins {
namespace scene {

class Object;
struct CullingContext;

// Changes an object over time; update returns true when it changed the
// object's local transformation.
class Controller : public core::ref_ptr<Controller> {
public:
    virtual ~Controller();
    virtual bool update(Object& object, const double& timeStep) = 0;
};

// An element of a scene tree. The tree is updated, culled and drawn by one
// thread at a time; nothing here takes a lock.
class Object : public core::ref_ptr<Object>, public boost::enable_shared_from_this<Object> {
public:
    enum CullingMode { CULL_FRUSTUM = 0, CULL_ALWAYS = 1, CULL_NEVER = 2 };

    explicit Object(CullingMode mode = CULL_FRUSTUM);
    virtual ~Object();

    // Runs the controllers and recomputes what changed below; true when
    // anything did.
    virtual bool update(const double& timeStep, bool force) = 0;
    // The bound in the object's own space, null for none.
    virtual const math::BoundingVolume* localBoundingVolume() const = 0;
    // True when culled.
    virtual bool cull(CullingContext& ctx);

    Object* parent() {
        assert(_parent);
        return _parent;
    }
    void parent(Object* p) { _parent = p; }
    bool hasParent() const { return _parent != nullptr; }

    math::TransformationT<float, 4> globalTransformation() const { return _globalTransformation; }
    math::TransformationT<float, 4>& localTransformation() { return _localTransformation; }
    void culling(CullingMode mode) { _cullingMode = mode; }

    // Refuses an empty pointer.
    void attachController(boost::shared_ptr<Controller> c);

    // Runs the controllers; when one of them changed the object or force is
    // set, composes the global transformation. Returns whether it did.
    bool updateTransformation(const double& timeStep, bool force);

    Object* _parent;
    CullingMode _cullingMode;
    // In world space.
    boost::scoped_ptr<math::BoundingVolume> _boundingVolume;
    math::TransformationT<float, 4> _localTransformation;
    math::TransformationT<float, 4> _globalTransformation;
    std::vector<boost::shared_ptr<Controller>> _controllers;
};

} // namespace scene
} // namespace plugins
} // namespace kivo
