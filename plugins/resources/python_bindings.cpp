#include "plugins/resources/ScriptManager.h"
#include "plugins/resources/plugin.h"

#include <boost/python.hpp>
#include <boost/python/suite/indexing/vector_indexing_suite.hpp>

#include <vector>

namespace kivo {
namespace plugins {
namespace resources {

namespace {

typedef ManagerBase<>::ptr ManagerPtr;
typedef std::vector<ManagerPtr> ManagerBaseVector;

// The group's lock may be held by a thread that needs the GIL.
ManagerBaseVector managers(ManagerGroup<>& group) {
    python::GILRelease release;
    const std::set<ManagerPtr> held = group.managers();
    return ManagerBaseVector(held.begin(), held.end());
}

// reload announces the new code to slots that may wait; get releases the
// GIL on its own (ScriptManager.h).
void reload(ScriptManager& manager, const std::string& name) {
    python::GILRelease release;
    manager.reload(name);
}

boost::python::object run(python::Script& script, boost::python::object locals) { return script(locals); }

} // namespace

void register_python_bindings(boost::shared_ptr<python::Python> python, boost::shared_ptr<Resources> resources) {
    using namespace boost::python;
    python::PythonLock lock(*python);
    class_<ManagerBase<>, ManagerPtr, boost::noncopyable>("kivo.plugins.resources.ManagerBase", no_init)
        .def("id", &ManagerBase<>::id)
        .def("type", &ManagerBase<>::type);
    // NoProxy: elements are the managers themselves, shown as their most
    // derived registered class.
    class_<ManagerBaseVector>("kivo.plugins.resources.ManagerBaseVector")
        .def(vector_indexing_suite<ManagerBaseVector, true>());
    class_<ManagerGroup<>, boost::shared_ptr<ManagerGroup<>>, boost::noncopyable>("kivo.plugins.resources.ManagerGroup",
                                                                                  no_init)
        .def("managers", &managers);
    class_<ScriptManager, boost::shared_ptr<ScriptManager>, bases<ManagerBase<>>, boost::noncopyable>(
        "kivo.plugins.resources.ScriptManager", no_init)
        .def("get", &ScriptManager::get)
        .def("reload", &reload);
    class_<python::Script, boost::shared_ptr<python::Script>, boost::noncopyable>("kivo.plugins.python.Script", no_init)
        .def("run", &run);
    class_<Resources, boost::shared_ptr<Resources>, bases<core::Plugin>, boost::noncopyable>(
        "kivo.plugins.resources.Resources", no_init)
        .def("defaultGroup", &Resources::defaultGroup);
    python->set("plugins.resources.Resources", object(resources));
}

} // namespace resources
} // namespace plugins
} // namespace kivo
