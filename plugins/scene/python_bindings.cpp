#include "plugins/scene/plugin.h"

#include "core/error.h"
#include "plugins/python/Python.h"

#include <boost/mpl/vector.hpp>
#include <boost/optional.hpp>
#include <boost/python.hpp>

#include <typeinfo>

namespace kivo {
namespace plugins {
namespace scene {

namespace {

namespace bp = boost::python;
using python::PythonLock;

// The pending Python error as traceback text; clears it.
std::string takeTraceback() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    bp::object t(bp::handle<>(bp::allow_null(type)));
    bp::object v(bp::handle<>(bp::allow_null(value)));
    bp::object tb(bp::handle<>(bp::allow_null(traceback)));
    try {
        bp::object lines = bp::import("traceback").attr("format_exception")(t, v, tb);
        return bp::extract<std::string>(bp::str("").join(lines));
    } catch (const bp::error_already_set&) {
        PyErr_Clear();
        return "<unknown>";
    }
}

// How this thread's update passes meet the Python lock (see UpdatePass).
struct PassState {
    // Passes begun by a root's update and not ended.
    unsigned passes = 0;
    // Python code on this thread's stack that reached scene code: a pass
    // that Python called, the call of a Python controller. While there is
    // any, the thread runs under the Python lock anyway.
    unsigned python = 0;
    // The lock a native pass keeps across consecutive Python controllers.
    boost::optional<PythonLock> kept;
    // A native pass holds on to the Python thread state that its first
    // Python controller made for the thread (see UpdatePass::keep).
    python::Python* parkedWith = nullptr;
    PyGILState_STATE parked;
};
thread_local PassState state;

// Python code is on the stack for its length.
struct InPython : boost::noncopyable {
    InPython() { ++state.python; }
    ~InPython() { --state.python; }
};

// A controller that calls a Python callable with the object and the time
// step; a true result reports a change.
class PythonController final : public Controller {
public:
    PythonController(boost::shared_ptr<python::Python> python, bp::object callable)
        : _python(python), _callable(*python, callable) {}

    bool update(Object& object, const double& timeStep) override {
        // Called from Python, the error goes back to Python as it stands; a
        // native caller gets the plug-in's error with the traceback, and no
        // error is left pending on a thread that has no Python code to see
        // it. Whether a host holds the Python lock around the pass makes no
        // difference.
        const bool fromPython = state.python > 0;
        boost::optional<PythonLock> own;
        if (fromPython || !state.passes)
            own.emplace(*_python);
        else if (!state.kept)
            UpdatePass::keep(*_python);
        InPython inPython;
        // Dropped before the lock goes: it may be the object's last owner.
        boost::shared_ptr<Object> self = object.shared_from_this();
        try {
            bp::object target(self);
            bp::object step(timeStep);
            PyObject* result = PyObject_CallFunctionObjArgs(_callable->ptr(), target.ptr(), step.ptr(), nullptr);
            if (!result)
                bp::throw_error_already_set();
            bp::handle<> owned(result);
            const int truth = PyObject_IsTrue(result);
            if (truth < 0)
                bp::throw_error_already_set();
            return truth != 0;
        } catch (const bp::error_already_set&) {
            if (fromPython)
                throw;
            throw python::PythonErrorMessage(takeTraceback());
        }
    }

private:
    boost::shared_ptr<python::Python> _python;
    python::GuardedObject<> _callable;
};

// Boost.Python hands native code a pointer whose deleter drops a Python
// reference, without the GIL. What the tree keeps is released under the
// Python lock instead, whichever thread drops it.
template <class T>
boost::shared_ptr<T> keptByTree(const boost::shared_ptr<python::Python>& python, const boost::shared_ptr<T>& value) {
    if (!value)
        return value;
    struct Release {
        boost::shared_ptr<python::Python> python;
        boost::shared_ptr<T> held;
        void operator()(T*) {
            boost::shared_ptr<T> last;
            last.swap(held);
            PythonLock lock(*python);
            last.reset();
        }
    };
    return boost::shared_ptr<T>(value.get(), Release{python, value});
}

struct AttachObject {
    boost::shared_ptr<python::Python> python;
    void operator()(Node& node, boost::shared_ptr<Object> child) const { node.attach(keptByTree(python, child)); }
};

struct AttachDrawable {
    boost::shared_ptr<python::Python> python;
    void operator()(GeometryNode& node, boost::shared_ptr<visuals::Drawable> d) const {
        node.attach(keptByTree(python, d));
    }
};

struct AttachController {
    boost::shared_ptr<python::Python> python;
    void operator()(Object& object, boost::shared_ptr<Controller> c) const {
        object.attachController(keptByTree(python, c));
    }
};

struct CreateController {
    boost::shared_ptr<python::Python> python;
    boost::shared_ptr<Controller> operator()(Scene&, bp::object callable) const {
        // Refused now rather than by the first pass that would call it.
        if (!PyCallable_Check(callable.ptr()))
            throw core::error("cannot create a controller without a callable");
        return boost::shared_ptr<Controller>(new PythonController(python, callable));
    }
};

bool update(Object& object, const double& timeStep, bool force) {
    InPython fromPython;
    return object.update(timeStep, force);
}
void detach(Node& node, boost::shared_ptr<Object> child) { node.detach(child); }
void detachController(Object& object, boost::shared_ptr<Controller> c) { object.detachController(c); }
bool hasParent(Object& object) { return object.hasParent(); }
void draw(GeometryNode& node) { node.draw(); }
boost::shared_ptr<Node> createNode(Scene& scene) { return scene.createNode(); }
boost::shared_ptr<GeometryNode> createGeometryNode(Scene& scene) { return scene.createGeometryNode(); }

} // namespace

std::atomic<unsigned> UpdatePass::_keeping{0};

void UpdatePass::begin() { ++state.passes; }

void UpdatePass::end() {
    if (--state.passes == 0 && state.parkedWith) {
        // The thread state goes with the last hold on it, which needs the
        // lock.
        if (!state.kept)
            keep(*state.parkedWith);
        PyGILState_Release(state.parked);
        state.parkedWith = nullptr;
    }
    letGo();
}

void UpdatePass::keep(python::Python& python) {
    state.kept.emplace(python);
    ++_keeping;
    if (!state.parkedWith) {
        // On a thread without a Python thread state, taking the lock makes
        // one and letting it go destroys it, which costs a hundred times
        // the call of a controller. One more hold on it for the rest of the
        // pass keeps it across native code, so taking the lock again after
        // a drawable or a native controller costs little.
        state.parked = PyGILState_Ensure();
        state.parkedWith = &python;
    }
}

void UpdatePass::letGo() {
    if (state.kept && !state.python) {
        state.kept.reset();
        --_keeping;
    }
}

bool UpdatePass::runsPython(const Controller& c) { return typeid(c) == typeid(PythonController); }

void register_python_bindings(boost::shared_ptr<python::Python> python, boost::shared_ptr<Scene> scene) {
    using namespace boost::python;
    using boost::mpl::vector3;
    PythonLock lock(*python);
    const default_call_policies policies;
    class_<Object, boost::shared_ptr<Object>, boost::noncopyable>("kivo.plugins.scene.Object", no_init)
        .def("hasParent", &hasParent)
        .def("update", &update)
        .def("attachController", make_function(AttachController{python}, policies,
                                                vector3<void, Object&, boost::shared_ptr<Controller>>()))
        .def("detachController", &detachController);
    class_<Node, boost::shared_ptr<Node>, bases<Object>, boost::noncopyable>("kivo.plugins.scene.Node", no_init)
        .def("attach", make_function(AttachObject{python}, policies, vector3<void, Node&, boost::shared_ptr<Object>>()))
        .def("detach", &detach);
    class_<GeometryNode, boost::shared_ptr<GeometryNode>, bases<Object>, boost::noncopyable>(
        "kivo.plugins.scene.GeometryNode", no_init)
        .def("attach", make_function(AttachDrawable{python}, policies,
                                     vector3<void, GeometryNode&, boost::shared_ptr<visuals::Drawable>>()))
        .def("draw", &draw);
    class_<Controller, boost::shared_ptr<Controller>, boost::noncopyable>("kivo.plugins.scene.Controller", no_init);
    class_<Scene, boost::shared_ptr<Scene>, bases<core::Plugin>, boost::noncopyable>("kivo.plugins.scene.Scene",
                                                                                      no_init)
        .def("createNode", &createNode)
        .def("createGeometryNode", &createGeometryNode)
        .def("createController",
             make_function(CreateController{python}, policies, vector3<boost::shared_ptr<Controller>, Scene&, object>()));
    python->set("plugins.scene.Scene", object(scene));
}

} // namespace scene
} // namespace plugins
} // namespace kivo
