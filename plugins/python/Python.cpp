#include "plugins/python/Python.h"

namespace kivo {
namespace plugins {
namespace python {

Python::~Python() = default;

PythonLock::PythonLock(Python& python)
    : _loading(python._loadingLock.mutex(), boost::try_to_lock), _python(python.mutex(), boost::defer_lock) {
    // Uncontended or already held by this thread: no wait, GIL untouched.
    if (_loading.owns_lock())
        _python.try_lock();
    if (!_python.owns_lock()) {
        // Python code calling native code that needs a PythonLock, or a
        // thread that Python itself started, lets the GIL go while it waits:
        // the holder of the awaited lock may need the GIL to finish.
        GILReleaseIfHeld wait;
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
