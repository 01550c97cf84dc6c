#pragma once

// The Python plug-in's public face, and the one rule for touching Python.
//
// THE INTERPRETER-LOCK RULE (every module follows it)
//
// One interpreter serves the whole process, and Python 3 has a global
// interpreter lock (GIL). The plug-in releases the GIL once start-up is
// done; from then on a thread touches Python only inside a PythonLock:
//
//     PythonLock lock(*python);        // python: boost::shared_ptr<Python>
//     boost::python::dict locals;
//     python->exec("x = 1", locals, out, err);
//
// "Touching" means anything that reads, creates, copies or drops a Python
// object: running code, set/get in the tree, registering classes with
// Boost.Python (class_, enum_, def), publishing, calling a Python callable,
// and the destructor of every boost::python::object that native code
// keeps. Passing an object to one of the operations below copies it, and
// the returned object has to be dropped, so callers hold the lock around
// the whole call even though the operations take it themselves (it nests).
// A Python object kept as a member of a native object goes into a
// GuardedObject, which drops it under the lock whatever thread destroys the
// owner.
//
// A PythonLock takes, in this fixed order: the core's loading lock, the
// Python plug-in's recursive lock, then the GIL. Both locks are recursive,
// so nesting on one thread is free. Taking the core's lock first is what
// keeps loading and Python apart without deadlock: a plug-in's initialize
// runs under the core's lock and may take a PythonLock, while Python code
// may ask the core for a plug-in; with one order for both there is no
// cycle. Consequently:
//   - never take the Python plug-in's Lockable (Python::ScopedLock, lock())
//     directly; always use PythonLock;
//   - never wait for anything while holding the GIL. Native code called from
//     Python that may block (a lock, a condition, another thread) releases
//     the GIL for the wait with GILRelease. PythonLock itself releases the
//     GIL when it has to wait for its locks;
//   - a thread inside a PythonLock (all Python code runs inside one) must not
//     wait for another thread that may itself need a PythonLock or the
//     core's lock, such as a worker that calls Python callables.
//
// At exit (a return from main, or exit()) the interpreter is not finalised,
// but the threads that Python code started are frozen: the exiting thread
// runs the exit work registered with atExit, then takes the locks and the
// GIL for good, before the static objects that those threads could call
// into are destroyed. Holding them, it first runs Python's own exit work:
// the handlers registered with Python's atexit, then the standard streams
// and the files still open flushed. Exit work of a module that needs Python to end its
// own threads (threads that run Python code) is registered with atExit,
// not std::atexit, so that it runs before the freeze.
//
// Registering classes: register under the full dotted name, without a
// module scope, inside a PythonLock:
//     boost::python::class_<Object, boost::shared_ptr<Object>, boost::noncopyable>(
//         "kivo.plugins.scene.Object", boost::python::no_init) ...;
// Enumerations need a __module__ on Python 3, or printing a value breaks the
// interpreter; register them with registerEnum below. Boost.Python gives a
// native object the Python class registered for its exact dynamic type, or
// else the class of the static type it is passed as.

#include "core/Lockable.h"
#include "core/Plugin.h"
#include "core/error.h"
#include "plugins/python/OutputStream.h"

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/python/enum.hpp>
#include <boost/python/object.hpp>
#include <boost/python/scope.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace python {

class Script;

// Python code failed and its traceback went to the caller's error sink.
struct PythonError : core::error {
    explicit PythonError(const std::string& message) : core::error(message) {}
};

// Python code failed; what() is the traceback text.
struct PythonErrorMessage : PythonError {
    explicit PythonErrorMessage(const std::string& traceback) : PythonError(traceback) {}
};

// The Python plug-in's interface; the Lockable is the Python lock (take it
// only through PythonLock). Null sinks select the plug-in's default ones,
// which log. With a null error sink a Python error arrives as
// PythonErrorMessage carrying the traceback; with an error sink the
// traceback goes there and PythonError "<unknown>" is thrown. The tree
// operations set and get throw PythonErrorMessage for a Python failure and
// leave no Python error pending.
// Code run with a locals dictionary runs as module code with that
// dictionary as its namespace: the names it binds land there and are seen
// by the functions, classes and comprehensions it defines; the main
// namespace (the kivo tree) and the builtins stay visible behind it.
class Python : public core::Plugin, public core::Lockable {
public:
    typedef boost::python::object object;

    static std::string pluginName() { return "kivo.plugins.python"; }

    virtual ~Python();

    virtual object exec(const std::string& code, object locals, OutputStream::ptr out, OutputStream::ptr err) = 0;
    virtual object eval(const std::string& expression, object locals, OutputStream::ptr out, OutputStream::ptr err) = 0;
    virtual object evalCompiled(object code, object locals, OutputStream::ptr out, OutputStream::ptr err) = 0;
    virtual object execFunctor(boost::function<object()> functor, OutputStream::ptr out, OutputStream::ptr err) = 0;
    virtual object execFile(const std::string& filename, object locals, OutputStream::ptr out, OutputStream::ptr err) = 0;
    virtual void set(const std::string& path, object value) = 0;
    virtual object get(const std::string& path) = 0;
    virtual boost::shared_ptr<Script> compile(const std::string& code, const std::string& filename) = 0;
    virtual object compileCode(const std::string& code, const std::string& filename) = 0;

protected:
    // loadingLock: the core's lock, which PythonLock takes first.
    explicit Python(core::Lockable& loadingLock) : _loadingLock(loadingLock) {}

private:
    friend class PythonLock;
    core::Lockable& _loadingLock;
};

// The guard of the rule above: the core's loading lock, the Python lock,
// then the GIL, released in reverse order.
class PythonLock : boost::noncopyable {
public:
    explicit PythonLock(Python& python);
    ~PythonLock();

private:
    boost::unique_lock<boost::recursive_mutex> _loading;
    boost::unique_lock<boost::recursive_mutex> _python;
    PyGILState_STATE _gil;
};

// Runs `work` on the thread that ends the process, before Python threads
// are frozen (see above); the works run in the reverse order of their
// registration, outside any PythonLock. Only once the Python plug-in is
// loaded.
void atExit(void (*work)());

// Releases the calling thread's GIL for a scope, for native code called
// from Python that waits. Only on a thread that holds the GIL.
class GILRelease : boost::noncopyable {
public:
    GILRelease() : _state(PyEval_SaveThread()) {}
    ~GILRelease() { PyEval_RestoreThread(_state); }

private:
    PyThreadState* _state;
};

// Releases the GIL for a scope when the calling thread holds it, and does
// nothing otherwise: for waits on threads that may or may not be inside
// Python (a lock's waiter, the last owner of a native object).
class GILReleaseIfHeld : boost::noncopyable {
public:
    GILReleaseIfHeld() : _state(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~GILReleaseIfHeld() {
        if (_state)
            PyEval_RestoreThread(_state);
    }

private:
    PyThreadState* _state;
};

// A Python object kept by native code. Its destructor drops the reference
// under a PythonLock, so the owner may be destroyed on any thread. Read,
// copy and assign it only inside a PythonLock. The Python plug-in must
// outlive it (keep its shared pointer in a member declared earlier).
template <class T = boost::python::object>
class GuardedObject : boost::noncopyable {
public:
    explicit GuardedObject(Python& python) : _python(python) {}
    GuardedObject(Python& python, const T& value) : _python(python), _value(value) {}

    ~GuardedObject() {
        if (_value) {
            PythonLock lock(_python);
            _value.reset();
        }
    }

    GuardedObject& operator=(const T& value) {
        _value = value;
        return *this;
    }

    bool empty() const { return !_value; }
    T& operator*() { return *_value; }
    const T& operator*() const { return *_value; }
    T* operator->() { return &*_value; }
    const T* operator->() const { return &*_value; }

private:
    Python& _python;
    boost::optional<T> _value;
};

// Registers an enumeration as the attribute `name` of the class `owner`,
// with the owner's name as its __module__, so that Python prints its values
// as e.g. "kivo.plugins.python.Logger.Level.WARN". Inside a PythonLock.
template <class E>
boost::python::enum_<E> registerEnum(boost::python::object owner, const char* name) {
    boost::python::scope inOwner(owner);
    boost::python::enum_<E> registered(name);
    registered.attr("__module__") = owner.attr("__name__");
    return registered;
}

} // namespace python
} // namespace plugins
} // namespace kivo
