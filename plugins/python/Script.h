#pragma once

#include "core/ref_ptr.h"
#include "plugins/python/Python.h"

#include <boost/python/object.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace python {

// Python statements compiled once (Python::compile) and run many times with
// a caller's locals. Names the code binds land in those locals, so a caller
// that passes the same dictionary each time keeps the script's state. Pass
// and drop the Python objects inside a PythonLock (see Python.h).
class Script : public core::ref_ptr<Script> {
public:
    Script(boost::shared_ptr<Python> python, boost::python::object code, const std::string& source);
    virtual ~Script();

    // Replaces what runs, keeping this object's identity.
    void code(boost::python::object code, const std::string& source);
    std::string source() const;

    // Runs the code with `locals` as local namespace and the default sinks;
    // returns None. A Python error arrives as PythonErrorMessage.
    boost::python::object operator()(boost::python::object locals);

private:
    boost::shared_ptr<Python> _python;
    GuardedObject<> _code;
    std::string _source;
};

} // namespace python
} // namespace plugins
} // namespace kivo
