#pragma once

#include "core/ref_ptr.h"
#include "plugins/math/boundingvolume.h"
#include "plugins/math/transformation.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cassert>
#include <vector>

namespace kivo {
namespace plugins {
namespace python {
class Python;
}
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
//
// Controllers may change the tree while a pass runs over it (attach and
// detach children and controllers, anywhere). The pass walks each list as
// it finds it when it gets there: an entry attached to a list that the pass
// is walking waits for the next pass, one attached to a list that the pass
// has yet to reach takes part at once, and a detached entry takes no
// further part. While a pass walks a list, a detached entry stays in its
// place, emptied (null) but still owning what it held, and the end of the
// walk removes it; code that reads the lists skips empty entries. Change
// the lists through attach and detach only.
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
    // Removes every listing of c; refuses one that is not attached here.
    void detachController(boost::shared_ptr<Controller> c);

    // Runs the controllers; when one of them changed the object or force is
    // set, composes the global transformation. Returns whether it did.
    // Refuses a time step that is not finite. A controller's exception
    // leaves the object to be recomputed in full by its next update.
    bool updateTransformation(const double& timeStep, bool force);

    Object* _parent;
    CullingMode _cullingMode;
    // In world space.
    boost::scoped_ptr<math::BoundingVolume> _boundingVolume;
    math::TransformationT<float, 4> _localTransformation;
    math::TransformationT<float, 4> _globalTransformation;
    std::vector<boost::shared_ptr<Controller>> _controllers;

protected:
    // Marks a walk over the object's lists (its controllers, a node's
    // children) for its length. While one runs, detaching empties entries
    // in place; the outermost walk's end removes them.
    class Walk : boost::noncopyable {
    public:
        explicit Walk(Object& object) : _object(object) { ++_object._walks; }
        ~Walk() {
            if (--_object._walks == 0 && _object._emptied)
                _object.removeEmptied();
        }

    private:
        Object& _object;
    };

    // Removes the emptied entries of the lists.
    virtual void removeEmptied();

    // How many child lists hold the object (each listing counts).
    unsigned _listings;
    // Walks running over the lists.
    unsigned short _walks;
    // Bits, so that the object stays as large as it was (the passes are
    // bound by how many cache lines each object takes).
    // Whether a walk left emptied entries.
    bool _emptied : 1;
    // Set when an exception ended an update: the next one runs as forced.
    bool _stale : 1;
    // A Node itself, not a class derived from one, as attach found it: the
    // passes walk into its children themselves instead of calling it.
    bool _node : 1;

    friend class Node;
};

// The Python lock as an update pass meets it. A Python controller needs the
// Python lock, and taking it costs far more than the call when the thread
// holds no Python thread state (a host's render thread). So within a pass
// run by native code the lock, once taken by a Python controller, is kept
// for the Python controllers that follow, and let go before native code of
// the pass that may wait (any other controller, drawables' updates) and at
// the end of the pass: nothing but Python runs under it. A pass that Python
// called runs under the Python lock as a whole anyway; a pass begun below a
// tree's root keeps nothing, each of its Python controllers takes the lock
// for itself.
class UpdatePass : boost::noncopyable {
public:
    // Made by the update of a tree's root for the length of the pass; the
    // update of an object with a parent makes none.
    explicit UpdatePass(const Object& object) : _root(!object.hasParent()) {
        if (_root)
            begin();
    }
    ~UpdatePass() {
        if (_root)
            end();
    }

    // Before native code of the pass that may wait: the lock goes.
    static void native() {
        // Most passes keep no lock; they learn it from one shared counter.
        if (_keeping.load(std::memory_order_relaxed))
            letGo();
    }
    // Whether c runs Python (the plug-in's Python controllers).
    static bool runsPython(const Controller& c);
    // For the plug-in's Python controllers in a native pass: this thread
    // keeps the lock it takes from python until native code or the end of
    // the pass lets it go.
    static void keep(python::Python& python);

private:
    static void begin();
    static void end();
    static void letGo();
    // Threads keeping the lock.
    static std::atomic<unsigned> _keeping;
    bool _root;
};

} // namespace scene
} // namespace plugins
} // namespace kivo
