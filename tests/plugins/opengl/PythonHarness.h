#pragma once

// The OpenGL plug-in as Python code meets it: a real core loads the plug-in
// (which loads the Python plug-in), under a private X server.

#include "core/Core.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/python/Python.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <boost/python.hpp>

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace test {

class OpenGLPythonTest : public ::testing::Test {
protected:
    typedef plugins::python::PythonLock PythonLock;

    OpenGLPythonTest();

    // Runs statements in the main namespace; a Python error fails with its
    // traceback as a PythonErrorMessage.
    void run(const std::string& code);
    // str() of an expression evaluated in the main namespace.
    std::string text(const std::string& expression);
    // An expression's value; under the caller's PythonLock.
    boost::python::object value(const std::string& expression);
    // The first line of the exception that the statements end with, empty
    // when they succeed.
    std::string failure(const std::string& code);
    bool errorPending();

    XServer server{320, 240};
    Watchdog watchdog;
    RunFolder folder;
    boost::shared_ptr<core::Core> core{new core::Core};
    LogCapture log;
    boost::shared_ptr<plugins::opengl::OpenGL> opengl;
    boost::shared_ptr<plugins::python::Python> python;
};

} // namespace test
} // namespace kivo
