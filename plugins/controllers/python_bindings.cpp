/*
 * Enters the plugins.controllers object as the boost::python scope while a PythonLock is held.
 * Locals are destroyed in reverse order, so the scope is left first.
 */
#include "plugins/controllers/plugin.h"

#include "plugins/python/Python.h"

#include <boost/python/scope.hpp>

namespace kivo {
namespace plugins {
namespace controllers {

void register_python_bindings(boost::shared_ptr<python::Python> python) {
    python::PythonLock lock(*python);
    const boost::python::object module = python->get("plugins.controllers");
    boost::python::scope inModule(module);
}

} // namespace controllers
} // namespace plugins
} // namespace kivo
