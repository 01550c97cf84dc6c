/*
 * Checks the Python plug-in's start-up and the objects it publishes to Python. One test loads the
 * plug-in through a fresh Core and compares the logged start-up steps. The rest use the PythonTest
 * fixture, whose core, python, log, run and text serve to run Python code and compare results.
 * They cover the class tree Python sees, core errors turned into Python exceptions, stopping the
 * core's run from Python, and the Python Logger's categories and levels.
 */
#include "tests/plugins/python/PythonFixture.h"

#include "core/LogLevel.h"
#include "tests/support/Wait.h"

#include <log4cpp/Category.hh>

#include <atomic>
#include <thread>

using kivo::core::LogLevel;
using kivo::test::PythonTest;
using kivo::test::RunFolder;
namespace bp = boost::python;

// The whole start-up must log exactly these steps, in this order, in the plug-in's category, plus
// one step in the outputstream category; the first step is logged at priority 600.
TEST(PythonStartUp, LoadingLogsEachStepAndPublishesTheTree) {
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    kivo::test::LogCapture log;
    core->plugin("kivo.plugins.python");
    const std::vector<std::string> expected = {
        "initializing python runtime()",
        "Py_Initialize()",
        "generating __main__ module and main namespace",
        "creating tree object maker",
        "creating kivo node",
        "importing sys",
        "rewriting sys.stdout",
        "rewriting sys.stderr",
        "creating stream catcher",
        "creating kivo.globals",
        "done",
        "::kivo::plugins::python::Plugin::initialize",
        "registering core",
        "registering python logger",
    };
    EXPECT_EQ(log.messages("kivo.plugins.python"), expected);
    EXPECT_EQ(log.messages("kivo.plugins.python.outputstream"), std::vector<std::string>{"creating outputstream bindings"});
    EXPECT_TRUE(log.contains("kivo.plugins.python", 600, "initializing python runtime()"));
}

// Each expression's result must match its text; the class lists show the first entries of the
// method resolution order, derived class first.
TEST_F(PythonTest, PythonSeesTheCoreThePluginAndTheirClasses) {
    struct Row {
        std::string expression, expected;
    } rows[] = {
        {"type(kivo.core.Core).__name__", "kivo.core.Core"},
        {"[c.__name__ for c in type(kivo.core.Core).__mro__[:2]]", "['kivo.core.Core', 'kivo.core.Lockable']"},
        {"[c.__name__ for c in type(kivo.plugins.python.Python).__mro__[:3]]",
         "['kivo.plugins.python.PythonImpl', 'kivo.plugins.python.Python', 'kivo.core.Plugin']"},
        {"kivo.plugins.python.Logger.__name__", "kivo.plugins.python.Logger"},
        {"type(kivo.globals).__name__", "dict"},
        {"type(kivo.core.Core.plugin('kivo.plugins.python')).__name__", "kivo.plugins.python.PythonImpl"},
        {"type(kivo.core.Core.plugin('kivo.plugins.timing')).__name__", "kivo.core.Plugin"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(text(row.expression), row.expected) << row.expression;
    // The load from Python went through the real core and stays cached there.
    EXPECT_TRUE(core->plugin("kivo.plugins.timing"));
}

// failure runs a call and returns its exception as type and text. A missing plug-in and an unlock
// with no lock left both reach Python as RuntimeError with the core's own text, while the balanced
// lock and unlock before them raise nothing.
TEST_F(PythonTest, CoreFailuresReachPythonAsExceptionsWithTheirText) {
    PythonLock lock(*python);
    bp::dict locals;
    python->exec(
        "def failure(call):\n"
        "    try:\n"
        "        call()\n"
        "    except Exception as e:\n"
        "        return type(e).__name__ + ': ' + str(e)\n"
        "core = kivo.core.Core\n"
        "missing = failure(lambda: kivo.core.Core.plugin('kivo.test.nosuchplugin'))\n"
        "core.lock()\n"
        "core.unlock()\n"
        "extra = failure(core.unlock)\n",
        locals, Sink(), Sink());
    EXPECT_EQ(bp::extract<std::string>(locals["missing"])(), "RuntimeError: load library failed");
    EXPECT_EQ(bp::extract<std::string>(locals["extra"])(), "RuntimeError: unlock called, but no lock on stack!");
}

// run blocks on its own thread until a stop arrives; each poll stops again and then checks whether
// run has returned.
TEST_F(PythonTest, StopFromPythonWakesTheCoresRun) {
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        core->run();
        returned = true;
    });
    // A stop before run() waits is not remembered, so keep stopping.
    EXPECT_TRUE(kivo::test::waitFor([&] {
        run("kivo.core.Core.stop()");
        return returned.load();
    }));
    waiter.join();
}

// Both Loggers named tools write to the same category. Each method name maps to a priority, from
// 700 for debug down to 0 for fatal, and warn on the second object gives 400 again.
TEST_F(PythonTest, LoggerLogsOnItsOwnCategoryAtEachLevel) {
    run("tools = kivo.plugins.python.Logger('tools')\n"
        "again = kivo.plugins.python.Logger('tools')\n"
        "for name in ('debug', 'info', 'notice', 'warn', 'error', 'crit', 'alert', 'fatal'):\n"
        "    getattr(tools, name)(name)\n"
        "again.warn('same category')\n");
    const std::vector<std::pair<std::string, int>> expected = {
        {"debug", 700}, {"info", 600}, {"notice", 500}, {"warn", 400}, {"error", 300},
        {"crit", 200},  {"alert", 100}, {"fatal", 0},   {"same category", 400},
    };
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& line : log.lines())
        if (line.category == "kivo.plugins.python.pythonlogger.tools")
            seen.emplace_back(line.message, line.priority);
    EXPECT_EQ(seen, expected);
}

// set_level sets the root category's priority, so a warn under ERROR is dropped and only the error
// line appears. Levels print as their enumerator and convert to ints, DEBUG being 700; 650 matches
// no enumerator and prints as Level(650).
TEST_F(PythonTest, LoggerLevelSetsTheRootAndPrintsAsItsEnumeration) {
    run("Logger = kivo.plugins.python.Logger\n"
        "Logger.set_level(Logger.Level.ERROR)\n"
        "assert Logger.get_level() == Logger.Level.ERROR\n"
        "Logger('quiet').warn('not logged')\n"
        "Logger('quiet').error('logged')\n");
    EXPECT_EQ(log.messages("kivo.plugins.python.pythonlogger.quiet"), std::vector<std::string>{"logged"});
    EXPECT_EQ(log4cpp::Category::getRoot().getPriority(), LogLevel::ERROR);

    EXPECT_EQ(text("repr(kivo.plugins.python.Logger.Level.WARN)"), "kivo.plugins.python.Logger.Level.WARN");
    EXPECT_EQ(text("repr(kivo.plugins.python.Logger.get_level())"), "kivo.plugins.python.Logger.Level.ERROR");
    EXPECT_EQ(text("int(kivo.plugins.python.Logger.Level.DEBUG)"), "700");
    // A root level that is no enumerator still prints.
    log4cpp::Category::getRoot().setPriority(650);
    EXPECT_EQ(text("repr(kivo.plugins.python.Logger.get_level())"), "kivo.plugins.python.Logger.Level(650)");
}
