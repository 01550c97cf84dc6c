// The resources plug-in as Python code meets it.

#include "tests/plugins/resources/ScriptFixture.h"

#include <gtest/gtest.h>

namespace res = kivo::plugins::resources;
using namespace kivo::test;

// The Python Resources object and the C++ resources share one default group, so a manager added
// natively shows through both R.defaultGroup() and the g fetched earlier.
TEST_F(ScriptManagerTest, ThePublishedPluginHandsOutOneGroupAndItsManagers) {
    run("R = kivo.plugins.resources.Resources\ng = R.defaultGroup()");
    EXPECT_EQ(text("[c.__name__ for c in type(R).__mro__][:2]"),
              "['kivo.plugins.resources.Resources', 'kivo.core.Plugin']");
    // Nothing is in the group before the fixture's manager is added.
    EXPECT_EQ(text("len(g.managers())"), "0");
    EXPECT_EQ(resources->defaultGroup(), resources->defaultGroup());
    EXPECT_EQ(core->plugin<res::Resources>(), resources);

    // Added after g was taken, yet the rows below see it through g, so g is not a snapshot.
    resources->defaultGroup()->add(manager);
    const struct {
        const char* expression;
        const char* expected;
    } rows[] = {
        {"len(g.managers())", "1"},
        {"len(R.defaultGroup().managers())", "1"},
        {"type(g.managers()).__name__", "kivo.plugins.resources.ManagerBaseVector"},
        {"type(g.managers()[0]).__name__", "kivo.plugins.resources.ScriptManager"},
        {"[c.__name__ for c in type(g.managers()[0]).__mro__][:2]",
         "['kivo.plugins.resources.ScriptManager', 'kivo.plugins.resources.ManagerBase']"},
        {"g.managers()[0].id()", "::kivo::plugins::resources::ScriptManager"},
        {"g.managers()[0].type()", "::kivo::plugins::python::Script"},
        {"[m.id() for m in g.managers()]", "['::kivo::plugins::resources::ScriptManager']"},
        {"g.managers()[0] in g.managers()", "True"},
        {"len(g.managers()[0:1])", "1"},
    };
    // Each row compares the str of an expression; ids are fully qualified C++ names, and a slice
    // with step 1 works while other steps raise, as checked in the next test.
    for (const auto& row : rows)
        EXPECT_EQ(text(row.expression), row.expected) << row.expression;
}

TEST_F(ScriptManagerTest, PythonGetsReloadsAndRunsScripts) {
    // The script counts its runs in one dict: on the first run n is missing and set to 1, on the
    // second it becomes 2.
    script("count.py", "n = n + 1 if 'n' in dir() else 1\nresult = n\n");
    resources->defaultGroup()->add(manager);
    // s1 and s2 both run against d, so n reaches 2 only when the two runs share d's state.
    run("m = kivo.plugins.resources.Resources.defaultGroup().managers()[0]\n"
        "s1 = m.get('count.py')\n"
        "s2 = m.get('count.py')\n"
        "d = {}\n"
        "s1.run(d)\n"
        "s2.run(d)\n");
    EXPECT_EQ(text("d['n']"), "2");
    EXPECT_EQ(text("type(s1).__name__"), "kivo.plugins.python.Script");
    // Both are the one native script: a reload reaches both.
    EXPECT_EQ(manager->ids(), (std::set<std::string>{"count.py"}));
    // The file is rewritten first, so the reload below has new source to read.
    script("count.py", "result = 'reloaded'\n");
    run("m.reload('count.py')\ne = {}\ns2.run(e)\nf = {}\ns1.run(f)");
    EXPECT_EQ(text("(e['result'], f['result'])"), "('reloaded', 'reloaded')");
    EXPECT_EQ(manager->get("count.py").use_count(), 3);
}

TEST_F(ScriptManagerTest, PythonCallersSeeErrorsAsExceptions) {
    // Source with a syntax error, to see how compile failures reach Python.
    script("broken.py", "def (:\n");
    resources->defaultGroup()->add(manager);
    // failure gives the exception's type and the first line of its message, or 'no error'; message
    // gives a RuntimeError's full text, None when nothing is raised, and lets other exceptions
    // pass.
    run("m = kivo.plugins.resources.Resources.defaultGroup().managers()[0]\n"
        "def failure(f):\n"
        "    try:\n"
        "        f()\n"
        "    except Exception as e:\n"
        "        return type(e).__name__ + ': ' + str(e).splitlines()[0]\n"
        "    return 'no error'\n"
        "def message(f):\n"
        "    try:\n"
        "        f()\n"
        "    except RuntimeError as e:\n"
        "        return str(e)\n");
    const struct {
        const char* call;
        const char* expected;
    } rows[] = {
        {"lambda: m.get('missing.py')", "RuntimeError: unable to open: ../scripts/missing.py"},
        {"lambda: m.reload('missing.py')", "RuntimeError: unable to open: ../scripts/missing.py"},
        {"lambda: m.get('../../outside.py')", "RuntimeError: invalid name: ../../outside.py"},
        {"lambda: m.get(5)", "ArgumentError: Python argument types in"},
        {"lambda: kivo.plugins.resources.Resources.defaultGroup().managers()[::2]",
         "IndexError: slice step size not supported."},
        {"lambda: type(m)()", "RuntimeError: This class cannot be instantiated from Python"},
    };
    // The streamed call names the failing row.
    for (const auto& row : rows)
        EXPECT_EQ(text(std::string("failure(") + row.call + ")"), row.expected) << row.call;
    // Only checks that SyntaxError appears in the RuntimeError's text.
    EXPECT_NE(text("message(lambda: m.get('broken.py'))").find("SyntaxError"), std::string::npos);
    // No failed get or reload leaves an id behind in the manager.
    EXPECT_TRUE(manager->ids().empty());
}
