#pragma once

// Private to the library.

#include <boost/python/detail/wrap_python.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace qt4 {

// The pending Python error as "Type: message", cleared, so that none stays
// pending once the Python lock is let go. Inside a PythonLock.
inline std::string takePythonError() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = "python error";
    if (type && PyType_Check(type))
        text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (value) {
        if (PyObject* message = PyObject_Str(value)) {
            if (const char* utf8 = PyUnicode_AsUTF8(message))
                text += std::string(": ") + utf8;
            Py_DECREF(message);
        }
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
