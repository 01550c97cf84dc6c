/*
 * Keeps compiled Python code with its source text and runs the code through the shared Python
 * object. code(), source() and each run take a PythonLock, so replacing the code never overlaps a
 * run.
 */
#include "plugins/python/Script.h"

namespace kivo {
namespace plugins {
namespace python {

Script::Script(boost::shared_ptr<Python> python, boost::python::object code, const std::string& source)
    : _python(python), _code(*python, code), _source(source) {}

Script::~Script() = default;

void Script::code(boost::python::object code, const std::string& source) {
    PythonLock lock(*_python);
    _code = code;
    _source = source;
}

std::string Script::source() const {
    // code() replaces the source under the same lock.
    PythonLock lock(*_python);
    return _source;
}

boost::python::object Script::operator()(boost::python::object locals) {
    PythonLock lock(*_python);
    // Null streams make execute fall back to the plug-in's own stdout and stderr sinks.
    return _python->evalCompiled(*_code, locals, OutputStream::ptr(), OutputStream::ptr());
}

} // namespace python
} // namespace plugins
} // namespace kivo
