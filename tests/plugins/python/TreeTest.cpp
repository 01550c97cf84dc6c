/*
 * Tests the object tree that Python sees as `kivo`. python->set and python->get take dotted paths.
 * set creates missing parents and replaces leaves. Both fail with a PythonErrorMessage carrying
 * the Python error text and leave no error pending. The table steps act in order on one tree, and
 * after each step text() evaluates a check expression.
 */
#include "tests/plugins/python/PythonFixture.h"

using kivo::plugins::python::PythonErrorMessage;
using kivo::test::PythonTest;
namespace bp = boost::python;

// The steps run in order on one tree; each either succeeds and leaves the
// tree as `check` shows, or fails with a text ending in `error`. Nothing is
// ever left pending.
TEST_F(PythonTest, TreePathsCreateParentsReplaceLeavesAndFailCleanly) {
    struct Step {
        const char* op;       // "set" or "get"
        std::string path;
        std::string value;    // Python expression for set
        std::string error;    // empty: succeeds
        std::string check, expected;
    } steps[] = {
        {"get", "plugins.controllers", "", "AttributeError: 'kivo.plugins.python.TreeObject' object has no attribute 'controllers'\n",
         "type(kivo.plugins).__name__", "kivo.plugins.python.TreeObject"},
        {"get", "a.b.c", "", "AttributeError: 'kivo.plugins.python.TreeObject' object has no attribute 'c'\n", "hasattr(kivo.a, 'b')", "True"},
        {"get", "a.b", "", "", "type(kivo.a.b).__name__", "kivo.plugins.python.TreeObject"},
        {"set", "x", "1", "", "kivo.x", "1"},
        {"set", "x", "'two'", "", "kivo.x", "two"},
        {"set", "deep.new.leaf", "3", "", "kivo.deep.new.leaf", "3"},
        {"get", "deep.new.leaf", "", "", "kivo.deep.new.leaf", "3"},
        {"set", "p", "5", "", "kivo.p", "5"},
        {"set", "p.q", "1", "AttributeError: 'int' object has no attribute 'q'\n", "kivo.p", "5"},
        {"set", "p.q.r", "1", "AttributeError: 'int' object has no attribute 'q'\n", "kivo.p", "5"},
        {"set", "", "1", "ValueError: empty tree path\n", "kivo.x", "two"},
        {"get", "", "", "ValueError: empty tree path\n", "kivo.x", "two"},
    };
    // The table also shows what a failure leaves behind. A get of a.b.c that fails still leaves
    // a.b in place, and a set below the int leaf p fails and leaves p at 5.
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.op) + " " + step.path);
        std::string failure;
        {
            PythonLock lock(*python);
            try {
                if (std::string(step.op) == "set") {
                    bp::dict locals;
                    // The value comes from evaluating a Python expression in a fresh dict, so
                    // "'two'" stores a string and "1" stores an int.
                    python->set(step.path, python->eval(step.value, locals, Sink(), Sink()));
                } else {
                    python->get(step.path);
                }
            } catch (const PythonErrorMessage& e) {
                failure = e.what();
            }
            EXPECT_FALSE(PyErr_Occurred());
        }
        // `failure` stays empty on success, which matches rows whose error is empty.
        EXPECT_EQ(failure, step.error);
        EXPECT_EQ(text(step.check), step.expected);
    }

    // The root itself gone: the same clean failure.
    run("import __main__\ndel __main__.kivo");
    PythonLock lock(*python);
    EXPECT_THROW(python->get("x"), PythonErrorMessage);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(PythonTest, GetReturnsThePublishedObject) {
    PythonLock lock(*python);
    bp::list value;
    python->set("test.list", value);
    // The pointers are equal, so get returns the very object that set stored.
    EXPECT_EQ(python->get("test.list").ptr(), value.ptr());
    EXPECT_EQ(bp::extract<std::string>(python->get("globals").attr("__class__").attr("__name__"))(), "dict");
}
