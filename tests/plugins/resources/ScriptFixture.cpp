/*
 * Builds a ScriptManager fixture from the core's resources and python plugins, with scripts read
 * from ../scripts/ through the default file system. Each helper holds a PythonLock for the whole
 * call and returns Python's str of the value as text.
 */
#include "tests/plugins/resources/ScriptFixture.h"

#include "plugins/resources/FileSystem.h"

namespace kivo {
namespace test {

namespace bp = boost::python;
using plugins::python::OutputStream;

ScriptManagerTest::ScriptManagerTest() {
    resources = core->plugin<plugins::resources::Resources>();
    python = core->plugin<plugins::python::Python>();
    manager.reset(
        new plugins::resources::ScriptManager(python, plugins::resources::DefaultFileSystem::create("../scripts/")));
}

// The script runs with a fresh dict of locals, and the variable result is read back from it. If
// the script never sets result, get yields None, so the text is "None".
std::string ScriptManagerTest::result(const boost::shared_ptr<plugins::python::Script>& script) {
    PythonLock lock(*python);
    bp::dict locals;
    (*script)(locals);
    return bp::extract<std::string>(bp::str(locals.get("result")));
}

void ScriptManagerTest::run(const std::string& code) {
    PythonLock lock(*python);
    python->exec(code, bp::object(), OutputStream::ptr(), OutputStream::ptr());
}

std::string ScriptManagerTest::text(const std::string& expression) {
    PythonLock lock(*python);
    return bp::extract<std::string>(
        bp::str(python->eval(expression, bp::object(), OutputStream::ptr(), OutputStream::ptr())));
}

} // namespace test
} // namespace kivo
