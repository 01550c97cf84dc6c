/*
 * Runs and evaluates Python in the main namespace of the fixture core's Python plug-in, and binds
 * opengl, gl and glu there for each test's code. run and text take the PythonLock themselves but
 * value does not, so text holds it across both the evaluation and the conversion to a string.
 */
#include "tests/plugins/opengl/PythonHarness.h"

#include <chrono>
#include <sstream>

namespace kivo {
namespace test {

namespace bp = boost::python;

OpenGLPythonTest::OpenGLPythonTest() : watchdog(std::chrono::seconds(90), "opengl python test") {
    opengl = core->plugin<plugins::opengl::OpenGL>();
    python = core->plugin<plugins::python::Python>();
    // Python code reaches GL through the published objects.
    run("opengl = kivo.plugins.opengl.OpenGL\ngl = kivo.plugins.opengl.gl\nglu = kivo.plugins.opengl.glu");
}

void OpenGLPythonTest::run(const std::string& code) {
    PythonLock lock(*python);
    python->exec(code, bp::object(), plugins::python::OutputStream::ptr(), plugins::python::OutputStream::ptr());
}

bp::object OpenGLPythonTest::value(const std::string& expression) {
    return python->eval(expression, bp::object(), plugins::python::OutputStream::ptr(),
                        plugins::python::OutputStream::ptr());
}

std::string OpenGLPythonTest::text(const std::string& expression) {
    PythonLock lock(*python);
    return bp::extract<std::string>(bp::str(value(expression)));
}

std::string OpenGLPythonTest::failure(const std::string& code) {
    try {
        run(code);
    } catch (const plugins::python::PythonErrorMessage& e) {
        // The frames are indented; the exception's own line is not.
        std::istringstream traceback(e.what());
        std::string line;
        // The first line is the traceback header and the frame lines after it are indented, so the
        // first unindented line, such as "RuntimeError: window has no drawing surface", is the
        // exception; a message with no such line is returned whole.
        std::getline(traceback, line);
        while (std::getline(traceback, line))
            if (!line.empty() && line[0] != ' ')
                return line;
        return e.what();
    }
    return "";
}

bool OpenGLPythonTest::errorPending() {
    PythonLock lock(*python);
    return PyErr_Occurred() != nullptr;
}

} // namespace test
} // namespace kivo
