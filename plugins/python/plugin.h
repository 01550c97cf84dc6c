#pragma once

// The Python plug-in object; private to the library.

#include "core/Core.h"
#include "plugins/python/Python.h"
#include "plugins/python/Script.h"

#include <boost/enable_shared_from_this.hpp>

namespace kivo {
namespace plugins {
namespace python {

class Plugin : public Python, public boost::enable_shared_from_this<Plugin> {
public:
    explicit Plugin(boost::shared_ptr<core::Core> core);
    virtual ~Plugin();

    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;

    object exec(const std::string& code, object locals, OutputStream::ptr out, OutputStream::ptr err) override;
    object eval(const std::string& expression, object locals, OutputStream::ptr out, OutputStream::ptr err) override;
    object evalCompiled(object code, object locals, OutputStream::ptr out, OutputStream::ptr err) override;
    object execFunctor(boost::function<object()> functor, OutputStream::ptr out, OutputStream::ptr err) override;
    object execFile(const std::string& filename, object locals, OutputStream::ptr out, OutputStream::ptr err) override;
    void set(const std::string& path, object value) override;
    object get(const std::string& path) override;
    Script::ptr compile(const std::string& code, const std::string& filename) override;
    object compileCode(const std::string& code, const std::string& filename) override;

    // The namespaces code runs in; see _scope.
    struct Scope {
        object globals;
        object locals;
    };

    // These three need a PythonLock held by the caller.
    object mainNamespace();
    object newTreeObject();
    object exec_file(const std::string& filename, object locals);

private:
    void _setUp();
    void _makeExitWork();
    object execute(boost::function<object()> f, OutputStream::ptr out, OutputStream::ptr err);
    [[noreturn]] void _raise(const OutputStream::ptr& err);
    std::string _takeError();
    void _set(const std::string& path, object value);
    object _walk(const std::string& path, std::string& leaf);
    Scope _scope(object locals);

    GuardedObject<> _mainNamespace;
    GuardedObject<> _treeObjectClass;
    GuardedObject<> _stdout;
    GuardedObject<> _stderr;
    GuardedObject<> _streamCatcher;
    // The builtins module's dictionary, and the class of the "__builtins__"
    // given to code that runs in a namespace of its own.
    GuardedObject<> _builtins;
    GuardedObject<> _moduleBuiltins;
};

// Registers the Python classes of the core and of this plug-in and publishes
// "core.Core", "plugins.python.Logger" and "plugins.python.Python"; returns
// None. Under a PythonLock.
boost::python::object register_python_bindings(boost::shared_ptr<Plugin> python, boost::shared_ptr<core::Core> core);

// Registers "kivo.plugins.python.Logger" with its "Level" enumeration and
// returns the class object. Under a PythonLock.
boost::python::object create_logger_bindings();

} // namespace python
} // namespace plugins
} // namespace kivo
