/*
 * Tests compiled Python scripts that run against dictionaries supplied by the caller. A script's
 * variables live in whichever dict it is called with, and its code and source can be swapped in
 * place. Failures come back as PythonErrorMessage texts that name the file and line. Dropping the
 * last pointer off-thread must not disturb Python, and Python code cannot get a Script back from
 * Python.compile. Every test but the drop test holds a PythonLock on the fixture's `python` for
 * its whole body.
 */
#include "tests/plugins/python/PythonFixture.h"

#include "plugins/python/Script.h"

#include <thread>

using kivo::plugins::python::PythonErrorMessage;
using kivo::plugins::python::Script;
using kivo::test::PythonTest;
namespace bp = boost::python;

namespace {

// Counts its own runs inside the dictionary it executes in. The first run in a dict finds no
// `count` and sets it to 1, and each later run adds one, so two dicts keep separate totals.
const char* const counter =
    "try:\n"
    "    count += 1\n"
    "except NameError:\n"
    "    count = 1\n";

// Reads the counter back. A missing key or a non-int value makes the Boost.Python lookup or
// extract fail with an exception.
int count(bp::dict& locals) { return bp::extract<int>(locals["count"]); }

} // namespace

TEST_F(PythonTest, ScriptKeepsStateInOneDictionaryAndCanBeReplaced) {
    PythonLock lock(*python);
    Script::ptr script = python->compile(counter, "counter.py");
    EXPECT_EQ(script->source(), counter);

    bp::dict kept, other;
    // Three runs in `kept` and one in `other` give 3 and 1, which shows the state belongs to the
    // dictionary, not to the script. Each call returns None, as module code does.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE((*script)(kept).is_none());
    (*script)(other);
    EXPECT_EQ(count(kept), 3);
    EXPECT_EQ(count(other), 1);

    const std::string replacement = "count = count * 100\n";
    // code() installs a new code object and source on the same Script. Run in `kept`, it turns the
    // stored 3 into 300, so the dict's state survives the swap.
    script->code(python->compileCode(replacement, "replaced.py"), replacement);
    (*script)(kept);
    EXPECT_EQ(count(kept), 300);
    EXPECT_EQ(script->source(), replacement);
}

TEST_F(PythonTest, ScriptErrorsCarryTheTracebackAndTheFileName) {
    PythonLock lock(*python);
    // Saved so the end of the test can show that a failing run leaves sys.stdout as it was.
    PyObject* before = PySys_GetObject("stdout");
    try {
        python->compile("def broken(:\n", "broken.py");
        ADD_FAILURE() << "compiled";
    } catch (const PythonErrorMessage& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("File \"broken.py\", line 1"), std::string::npos) << text;
        EXPECT_NE(text.find("SyntaxError"), std::string::npos) << text;
    }

    Script::ptr script = python->compile("x = 1\nraise RuntimeError('in script')\n", "raising.py");
    bp::dict locals;
    try {
        (*script)(locals);
        ADD_FAILURE() << "ran";
    } catch (const PythonErrorMessage& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("File \"raising.py\", line 2, in <module>"), std::string::npos) << text;
        EXPECT_NE(text.find("RuntimeError: in script"), std::string::npos) << text;
    }
    EXPECT_EQ(bp::extract<int>(locals["x"])(), 1);
    EXPECT_EQ(PySys_GetObject("stdout"), before);
    // Both errors became C++ exceptions, so no Python error indicator may remain set.
    EXPECT_FALSE(PyErr_Occurred());
}

// The script's code object is freed on a thread that holds no lock; the
// debug allocator run of this suite aborts if that happens without the GIL.
TEST_F(PythonTest, ScriptMayBeDroppedOnAnyThread) {
    Script::ptr script;
    {
        PythonLock lock(*python);
        script = python->compile("y = [1, 2, 3]\n", "drop.py");
    }
    // The lambda drops the only reference on a new thread that holds no PythonLock.
    std::thread([&] { script.reset(); }).join();
    EXPECT_EQ(text("len(kivo.globals)"), "0");
}

TEST_F(PythonTest, CompileFromPythonNeedsTheScriptClass) {
    PythonLock lock(*python);
    bp::dict locals;
    python->exec(
        "try:\n"
        "    kivo.plugins.python.Python.compile('x = 1', 'f.py')\n"
        "    outcome = 'returned'\n"
        "except TypeError as e:\n"
        "    outcome = str(e)\n",
        locals, Sink(), Sink());
    const std::string outcome = bp::extract<std::string>(locals["outcome"]);
    // The test expects the TypeError raised for a result type with no to_python converter, so
    // `outcome` holds that message rather than "returned".
    EXPECT_NE(outcome.find("No to_python"), std::string::npos) << outcome;
}
