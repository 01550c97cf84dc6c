#include "plugins/python/Python.h"

namespace kivo {
namespace plugins {
namespace python {

Python::~Python() = default;

namespace {

// Lets the GIL go while the thread waits, if the thread holds it: Python
// code calling native code that needs a PythonLock, or a thread that
// Python itself started. Otherwise the holder of the awaited lock could
// never get the GIL it needs to finish.
class WaitWithoutGIL : boost::noncopyable {
public:
    WaitWithoutGIL() : _state(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~WaitWithoutGIL() {
        if (_state)
            PyEval_RestoreThread(_state);
    }

private:
    PyThreadState* _state;
};

} // namespace

PythonLock::PythonLock(Python& python)
    : _loading(python._loadingLock.mutex(), boost::try_to_lock), _python(python.mutex(), boost::defer_lock) {
    // Uncontended or already held by this thread: no wait, GIL untouched.
    if (_loading.owns_lock())
        _python.try_lock();
    if (!_python.owns_lock()) {
        WaitWithoutGIL wait;
        if (!_loading.owns_lock())
            _loading.lock();
        _python.lock();
    }
    _gil = PyGILState_Ensure();
}

PythonLock::~PythonLock() {
    PyGILState_Release(_gil);
}

} // namespace python
} // namespace plugins
} // namespace kivo
