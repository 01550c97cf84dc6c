#pragma once

// A real core in a run folder with the resources plug-in loaded by name
// (which loads the Python plug-in), and a script manager over the run
// folder's "scripts" folder.

#include "core/Core.h"
#include "plugins/python/Python.h"
#include "plugins/python/Script.h"
#include "plugins/resources/Resources.h"
#include "plugins/resources/ScriptManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"

#include <boost/python.hpp>

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace test {

class ScriptManagerTest : public ::testing::Test {
protected:
    typedef plugins::python::PythonLock PythonLock;

    ScriptManagerTest();

    // Writes a script below the manager's root.
    void script(const std::string& name, const std::string& source) { folder.write("scripts/" + name, source); }
    // Runs the script with fresh locals and returns str() of their "result".
    std::string result(const boost::shared_ptr<plugins::python::Script>& script);
    // Runs statements in the main namespace.
    void run(const std::string& code);
    // str() of an expression in the main namespace.
    std::string text(const std::string& expression);

    RunFolder folder;
    boost::shared_ptr<core::Core> core{new core::Core};
    LogCapture log;
    boost::shared_ptr<plugins::resources::Resources> resources;
    boost::shared_ptr<plugins::python::Python> python;
    boost::shared_ptr<plugins::resources::ScriptManager> manager;
};

} // namespace test
} // namespace kivo
