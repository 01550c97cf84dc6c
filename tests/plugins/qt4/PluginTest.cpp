/*
 * Tests the qt4 plugin through embedded Python: loading it by name, making developer windows and
 * driving their time bars, refusing use off the GUI thread, raising once a window is deleted, and
 * needing a QApplication. Each PluginTest runs Python through a Session, which keeps one locals
 * dict across runs, so names bound in one run are seen by the next. windows() finds the windows
 * Python made by scanning Qt's top-level widgets, and the fixture's destructor deletes whatever is
 * left. last() reduces a run's traceback to its final line, or "(ran)" when nothing was written,
 * so each expectation compares one string.
 */
#include "plugins/qt4/ConsoleConnector.h"
#include "plugins/qt4/DeveloperWindow.h"
#include "tests/plugins/python/PythonFixture.h"
#include "tests/plugins/qt4/WindowFixture.h"
#include "tests/support/Errors.h"

#include <QApplication>
#include <QMetaType>

#include <thread>

using kivo::plugins::qt4::DeveloperWindow;
using kivo::plugins::qt4::Qt4;
using kivo::test::Lines;
using kivo::test::processEventsUntil;

namespace {

// Finds windows with qobject_cast over the top-level widgets, so it sees every parentless
// DeveloperWindow whoever made it, in the order QApplication::topLevelWidgets() gives.
std::vector<DeveloperWindow*> windows() {
    std::vector<DeveloperWindow*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (DeveloperWindow* window = qobject_cast<DeveloperWindow*>(widget))
            found.push_back(window);
    return found;
}

// Python code run with one set of locals for the whole test, as a host's
// script would run.
class Session {
public:
    // _locals is first built from the Python object and then given a fresh dict under PythonLock,
    // as every other use of _locals in this class is.
    explicit Session(boost::shared_ptr<kivo::plugins::python::Python> python) : _python(python), _locals(*python) {
        kivo::plugins::python::PythonLock lock(*_python);
        _locals = boost::python::dict();
    }

    // The traceback's lines when the code fails; nothing when it runs.
    std::vector<std::string> run(const std::string& code) {
        // The error stream collects the traceback's lines, and a PythonError is caught so the test
        // reads those lines instead of failing on the exception.
        boost::shared_ptr<Lines> err(new Lines);
        kivo::plugins::python::PythonLock lock(*_python);
        try {
            // The null output pointer means output is not captured; only the error stream is kept.
            _python->exec(code, *_locals, kivo::plugins::python::OutputStream::ptr(), err);
        } catch (const kivo::plugins::python::PythonError&) {
        }
        return err->lines;
    }

    // Evaluates in the same locals and returns Python's str() of the result, for example "(False,
    // True)" for a tuple of two booleans; unlike run, an error here is not caught.
    std::string text(const std::string& expression) {
        kivo::plugins::python::PythonLock lock(*_python);
        const boost::python::object value =
            _python->eval(expression, *_locals, kivo::plugins::python::OutputStream::ptr(),
                          kivo::plugins::python::OutputStream::ptr());
        return boost::python::extract<std::string>(boost::python::str(value));
    }

private:
    boost::shared_ptr<kivo::plugins::python::Python> _python;
    kivo::plugins::python::GuardedObject<boost::python::dict> _locals;
};

// For example, a traceback ending in "AttributeError: ..." gives that line, and an empty one gives
// "(ran)".
std::string last(const std::vector<std::string>& lines) { return lines.empty() ? "(ran)" : lines.back(); }

class PluginTest : public kivo::test::QtPythonTest {
protected:
    // Python owns no window: whatever it made goes here.
    ~PluginTest() override {
        // The destructor body runs before the base fixture and python_ are destroyed, so the
        // windows are deleted while both still exist.
        for (DeveloperWindow* window : windows())
            delete window;
    }

    // Built from the base fixture's python member, which is already set because bases are
    // constructed before members.
    Session python_{python};
};

} // namespace

// Loading by name from Python publishes Qt4 as an object whose type derives from kivo.core.Plugin.
// The bindings log shows registration entered and left. Each listed type name is registered with
// Qt's meta-type system.
TEST_F(PluginTest, LoadingItByNameFromPythonPublishesThePlugin) {
    EXPECT_EQ(last(python_.run("loaded = kivo.core.Core.plugin('kivo.plugins.qt4')")), "(ran)");
    EXPECT_EQ(python_.text("type(kivo.plugins.qt4.Qt4).__name__"), "kivo.plugins.qt4.Qt4");
    EXPECT_EQ(python_.text("type(kivo.plugins.qt4.Qt4).__bases__[0].__name__"), "kivo.core.Plugin");
    EXPECT_EQ(log.messages("kivo.plugins.qt4.python"),
              (std::vector<std::string>{"register_python_bindings()", "~register_python_bindings()"}));
    // Each name is checked on its own, and streaming it into the expectation reports which one
    // failed.
    for (const char* name : {"LogEvent", "ResourcePair", "::boost::any", "::kivo::plugins::resources::ManagerBase<>::ptr",
                             "::kivo::plugins::resources::ManagerBase<>::identifier_type",
                             "::kivo::plugins::qt4::ResourcePair"})
        EXPECT_TRUE(QMetaType::fromName(name).isValid()) << name;
}

TEST_F(PluginTest, PythonMakesWindowsOnTheGuiThreadAndRunsTheirTimeBars) {
    // count.py adds one to a counter in the window's developerWindowContext on each run; the
    // counter shows how many steps took place.
    script("count.py", "developerWindowContext['steps'] = developerWindowContext.get('steps', 0) + 1\n");
    // Makes two windows and records the first bar's state before starting it. It gives only the
    // first window count.py through its scriptManager, shows only the first, then starts its bar.
    EXPECT_EQ(last(python_.run("kivo.core.Core.plugin('kivo.plugins.qt4')\n"
                               "qt4 = kivo.plugins.qt4.Qt4\n"
                               "first = qt4.createDeveloperWindow()\n"
                               "second = qt4.createDeveloperWindow()\n"
                               "bar = first.timeBar()\n"
                               "stopped = bar.get_running()\n"
                               "first.setStepScript(first.pythonLocals({})['scriptManager'].get('count.py'))\n"
                               "first.show()\n"
                               "bar.set_running(True)\n")),
              "(ran)");
    EXPECT_EQ(python_.text("stopped, bar.get_running()"), "(False, True)");
    EXPECT_EQ(python_.text("type(first).__name__, type(first).__bases__[0].__name__, type(bar).__name__"),
              "('kivo.plugins.qt4.DeveloperWindow', 'kivo.plugins.qt4.native.QWidget', 'kivo.plugins.qt4.TimeBar')");
    // The time bar is not exposed as a widget, so asking it for show raises.
    EXPECT_EQ(last(python_.run("bar.show()")),
              "AttributeError: 'kivo.plugins.qt4.TimeBar' object has no attribute 'show'");

    const std::vector<DeveloperWindow*> made = windows();
    ASSERT_EQ(made.size(), 2u);
    // Exactly one window is visible; the two are compared with each other because the order of
    // top-level widgets is not fixed.
    EXPECT_NE(made[0]->isVisible(), made[1]->isVisible());
    EXPECT_EQ(resources->defaultGroup()->managers().size(), 2u);
    // Processes events until the first window's counter reaches 3, which shows the running bar
    // drives its step script; the second window has no script, so it stays at 0.
    EXPECT_TRUE(processEventsUntil(
        [&] { return std::stoi(python_.text("first.pythonLocals({})['developerWindowContext'].get('steps', 0)")) >= 3; }));
    EXPECT_EQ(python_.text("second.pythonLocals({})['developerWindowContext'].get('steps', 0)"), "0");

    EXPECT_EQ(last(python_.run("bar.set_running(False)")), "(ran)");
    EXPECT_EQ(python_.text("bar.get_running()"), "False");
}

// The same session runs code on a plain std::thread, where creating a window, showing one and
// starting a bar are each refused. Afterwards only the window made on the GUI thread exists, and
// it stayed hidden.
TEST_F(PluginTest, PythonOnAnotherThreadIsRefused) {
    ASSERT_EQ(last(python_.run("kivo.core.Core.plugin('kivo.plugins.qt4')\n"
                               "existing = kivo.plugins.qt4.Qt4.createDeveloperWindow()\n"
                               "bar = existing.timeBar()\n")),
              "(ran)");
    const std::string refused = "RuntimeError: a developer window can only be used on the Qt GUI thread";
    std::vector<std::vector<std::string>> tracebacks;
    // The tracebacks are filled only inside the thread and read after join, so the gtest checks
    // run on the test's own thread and nothing reads the vector while it grows.
    std::thread([&] {
        for (const char* code : {"kivo.plugins.qt4.Qt4.createDeveloperWindow()", "existing.show()",
                                 "bar.set_running(True)"})
            tracebacks.push_back(python_.run(code));
    }).join();
    for (const std::vector<std::string>& traceback : tracebacks)
        EXPECT_EQ(last(traceback), refused);
    EXPECT_EQ(windows().size(), 1u);
    EXPECT_FALSE(windows().front()->isVisible());
}

// Python only refers to a window; once its owner has deleted it, every use
// raises instead of reaching freed memory.
TEST_F(PluginTest, AWindowThatIsGoneRaisesInPython) {
    // held is the window as its own locals expose it, a second Python reference to the same
    // window.
    ASSERT_EQ(last(python_.run("kivo.core.Core.plugin('kivo.plugins.qt4')\n"
                               "window = kivo.plugins.qt4.Qt4.createDeveloperWindow()\n"
                               "bar = window.timeBar()\n"
                               "held = window.pythonLocals({})['developerWindow']\n")),
              "(ran)");
    // The windows are deleted from C++ while Python still holds window, held and bar.
    for (DeveloperWindow* window : windows())
        delete window;

    struct Row {
        const char* code;
        const char* raised;
    } rows[] = {
        {"window.show()", "RuntimeError: the developer window is gone"},
        {"window.timeBar()", "RuntimeError: the developer window is gone"},
        {"window.updateGlWidget()", "RuntimeError: the developer window is gone"},
        {"window.pythonLocals({})", "RuntimeError: the developer window is gone"},
        {"held.setStepScript(None)", "RuntimeError: the developer window is gone"},
        {"bar.get_running()", "RuntimeError: the time bar is gone"},
    };
    // Each row, whether it goes through window, held or bar, must raise its own message.
    for (const Row& row : rows)
        EXPECT_EQ(last(python_.run(row.code)), row.raised) << row.code;
}

// Python that runs while a window is being deleted (finalizers of objects
// that the window's Python objects hold) finds the window gone, and the
// window's Python objects are let go once: a finalizer that asked for the
// window's context while the context was being freed had it freed twice,
// and a later Python run crashed.
TEST_F(PluginTest, PythonThatRunsWhileAWindowIsDeletedFindsItGone) {
    // record calls method and stores in kivo.globals['deleting'] either the error's text or a note
    // that the call reached the window. kivo.globals outlives the window's context, so the test
    // can read the result after deletion.
    const std::string record = "import weakref\n"
                               "class X: pass\n"
                               "def record(method, *arguments):\n"
                               "    try:\n"
                               "        method(*arguments)\n"
                               "        kivo.globals['deleting'] = 'reached the window'\n"
                               "    except RuntimeError as error:\n"
                               "        kivo.globals['deleting'] = str(error)\n"
                               // For the console, whose own functions would
                               // keep its locals alive in a cycle.
                               "kivo.globals['record'] = record\n"
                               "kivo.globals['X'] = X\n";
    // host runs in the test's session, with w bound to the new window; console is sent to the
    // window's console; gone is the text record is expected to store.
    struct Row {
        std::string name;
        std::string host;
        std::string console;
        std::string gone;
    } rows[] = {
        {"a finalizer in the window's context asks for the context",
         "x = X()\n"
         "weakref.finalize(x, w.pythonLocals, {})\n"
         "weakref.finalize(x, record, w.pythonLocals, {})\n"
         "w.pythonLocals({})['developerWindowContext']['x'] = x\n"
         "del x\n",
         "", "the developer window is gone"},
        {"a finalizer in the console's locals calls another window method", "",
         "import weakref\n"
         "x = kivo.globals['X']()\n"
         "kept = weakref.finalize(x, kivo.globals['record'], developerWindow.timeBar)\n",
         "the developer window is gone"},
        // The time bar outlives the window's context, and its signals reach
        // the window.
        {"a finalizer in the window's context calls the window's time bar",
         "x = X()\n"
         "weakref.finalize(x, record, w.timeBar().set_running, True)\n"
         "w.pythonLocals({})['developerWindowContext']['x'] = x\n"
         "del x\n",
         "", "the time bar is gone"},
        // The window lets its step script go first of its Python objects,
        // in its own destructor.
        {"a finalizer of the window's step script sets another",
         "s = w.pythonLocals({})['scriptManager'].get('step.py')\n"
         "weakref.finalize(s, record, w.setStepScript, None)\n"
         "w.setStepScript(s)\n"
         "del s\n",
         "", "the developer window is gone"},
    };
    // The fourth row's script manager loads step.py.
    script("step.py", "pass\n");
    ASSERT_EQ(last(python_.run("kivo.core.Core.plugin('kivo.plugins.qt4')\n" + record)), "(ran)");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // deleting is reset for each row, so a row whose finalizer never ran reads 'not run' and
        // fails.
        ASSERT_EQ(last(python_.run("kivo.globals['deleting'] = 'not run'\n"
                                   "w = kivo.plugins.qt4.Qt4.createDeveloperWindow()\n" +
                                   row.host)),
                  "(ran)");
        ASSERT_EQ(windows().size(), 1u);
        // Only rows with console code use the console connector, found as a direct child of the
        // window; an empty log for its category shows the code was accepted.
        if (!row.console.empty()) {
            kivo::plugins::qt4::ConsoleConnector* console =
                windows().front()->findChild<kivo::plugins::qt4::ConsoleConnector*>(QString(),
                                                                                    Qt::FindDirectChildrenOnly);
            ASSERT_TRUE(console);
            console->sendString(QString::fromStdString(row.console));
            ASSERT_TRUE(log.messages("kivo.plugins.qt4.consoleconnector").empty());
        }
        // Deleting the window releases the objects that carry the finalizers, so record runs
        // during the deletion.
        delete windows().front();

        EXPECT_EQ(python_.text("kivo.globals['deleting']"), row.gone);
        // The hundred compiled runs and gc.collect() allocate and release Python objects, so
        // memory that the deletion released is reused before w is touched again; w.show() must
        // still raise.
        EXPECT_EQ(last(python_.run("import gc\n"
                                   "for i in range(100):\n"
                                   "    exec(compile('y = [%d] * 3' % i, 'later', 'exec'), {})\n"
                                   "gc.collect()\n"
                                   "w.show()\n")),
                  "RuntimeError: the developer window is gone");
    }
}

namespace {

// A core and Python, and no QApplication.
class WithoutApplicationTest : public kivo::test::PythonTest {};

} // namespace

// Without a QApplication, creating a window is refused both from C++ and from Python with the same
// message; Python prefixes it with the exception type.
TEST_F(WithoutApplicationTest, AWindowNeedsAQApplication) {
    const boost::shared_ptr<Qt4> qt4 = core->plugin<Qt4>();
    const std::string refused = "a developer window needs a QApplication, and there is none";
    // The call sits inside delete so that a window returned despite the missing application would
    // not outlive the check.
    EXPECT_EQ(kivo::test::errorOf([&] { delete qt4->createDeveloperWindow(); }), refused);
    Session session(python);
    EXPECT_EQ(last(session.run("kivo.plugins.qt4.Qt4.createDeveloperWindow()")), "RuntimeError: " + refused);
}
