#pragma once

#include "core/Core.h"
#include "plugins/python/OutputStream.h"
#include "plugins/python/Python.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"

#include <boost/python.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace test {

// A sink that keeps the lines it is handed.
struct Lines : plugins::python::LineMaker {
    std::vector<std::string> lines;
    void onLine(const std::string& line) override { lines.push_back(line); }
};

// A real core in its own run folder, the Python plug-in loaded through it,
// and every log event captured from before the load on.
class PythonTest : public ::testing::Test {
protected:
    typedef plugins::python::PythonLock PythonLock;
    typedef plugins::python::OutputStream::ptr Sink;

    RunFolder folder;
    boost::shared_ptr<core::Core> core{new core::Core};
    LogCapture log;
    boost::shared_ptr<plugins::python::Python> python = core->plugin<plugins::python::Python>();

    // str() of an expression evaluated with fresh locals and default sinks.
    std::string text(const std::string& expression) {
        PythonLock lock(*python);
        boost::python::dict locals;
        const boost::python::object value = python->eval(expression, locals, Sink(), Sink());
        return boost::python::extract<std::string>(boost::python::str(value));
    }

    // Runs statements with fresh locals and default sinks.
    void run(const std::string& code) {
        PythonLock lock(*python);
        boost::python::dict locals;
        python->exec(code, locals, Sink(), Sink());
    }

    bool errorPending() {
        PythonLock lock(*python);
        return PyErr_Occurred() != nullptr;
    }
};

} // namespace test
} // namespace kivo
