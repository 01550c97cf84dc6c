/*
 * Gives tests a Qt application, a core working in a fresh script folder, captured logging and the
 * Python and resources plug-ins, plus one developer window made by the Qt plug-in. Scripts are
 * written and read back through the folder, Python values are read as text while the interpreter
 * lock is held, and the window is driven through its console part. Members are built in
 * declaration order, so the core exists before the plug-ins are fetched from it and before the
 * window is made.
 */
#include "tests/plugins/qt4/WindowFixture.h"

#include "plugins/qt4/Console.h"
#include "plugins/qt4/Scintilla.h"
#include "plugins/resources/FileSystem.h"

#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace kivo {
namespace test {

ScriptFolder::ScriptFolder() {
    // fs::remove deletes a file, a link or an empty folder (and throws on a non-empty one), so a
    // link at data() is replaced by a real, empty folder.
    fs::remove(data());
    fs::create_directory(data());
}

QtPythonTest::QtPythonTest(int width, int height)
    : application(width, height), python(core->plugin<plugins::python::Python>()),
      resources(core->plugin<plugins::resources::Resources>()) {}

QtPythonTest::~QtPythonTest() = default;

void QtPythonTest::script(const std::string& name, const std::string& source) const {
    // script and file address the same folder: script writes data/<name> through the folder, and
    // file reads folder.data()/<name>.
    folder.write("data/" + name, source);
}

std::string QtPythonTest::file(const std::string& name) const {
    // A missing file leaves the stream unopened, so the copy inserts nothing and the result is an
    // empty string rather than an exception.
    std::ifstream in(folder.data() + "/" + name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

boost::shared_ptr<plugins::resources::ScriptManager> QtPythonTest::scriptManager() const {
    // Each call makes a new manager over ../data, relative to the working directory, sharing the
    // test's Python plug-in.
    return boost::shared_ptr<plugins::resources::ScriptManager>(
        new plugins::resources::ScriptManager(python, plugins::resources::DefaultFileSystem::create("../data/")));
}

std::string QtPythonTest::result(const boost::shared_ptr<plugins::python::Script>& script) {
    // The lock stays held while the script runs and while its locals are converted, since both
    // touch Python objects.
    PythonLock lock(*python);
    boost::python::dict locals;
    (*script)(locals);
    // dict.get yields None when the script set no result, so the text is then "None".
    return boost::python::extract<std::string>(boost::python::str(locals.get("result")));
}

std::vector<std::string> QtPythonTest::errors(const std::string& category) const {
    std::vector<std::string> found;
    // Priority 300 is log4cpp's ERROR; lines of the category at any other priority are skipped.
    for (const LogLine& line : log.lines())
        if (line.category == category && line.priority == 300)
            found.push_back(line.message);
    return found;
}

WindowTest::WindowTest(int width, int height)
    : QtPythonTest(width, height), qt4(core->plugin<plugins::qt4::Qt4>()), window(qt4->createDeveloperWindow()) {}

WindowTest::~WindowTest() = default;

boost::shared_ptr<plugins::resources::ScriptManager> WindowTest::windowScripts() const {
    // Returns the first ScriptManager in the default group; managers of other types fail the cast
    // and are passed over.
    for (const auto& manager : resources->defaultGroup()->managers())
        if (auto scripts = boost::dynamic_pointer_cast<plugins::resources::ScriptManager>(manager))
            return scripts;
    // ADD_FAILURE marks the test failed but returns, so callers get a null pointer.
    ADD_FAILURE() << "no script manager in the default group";
    return nullptr;
}

void WindowTest::type(const std::string& text) {
    plugins::qt4::Console* console = part<plugins::qt4::Console>();
    console->showInput(QString::fromStdString(text));
    // Ctrl+Return on the console's editor runs the input; findChild returns the first Scintilla
    // child, or null when there is none.
    QTest::keyClick(console->findChild<plugins::qt4::Scintilla*>(), Qt::Key_Return, Qt::ControlModifier);
}

std::string WindowTest::value(const std::string& expression) {
    PythonLock lock(*python);
    const boost::python::object found =
        python->eval(expression, window->pythonLocals(boost::python::dict()), Sink(), Sink());
    return boost::python::extract<std::string>(boost::python::str(found));
}

void WindowTest::show() {
    window->show();
    // ASSERT_TRUE in a void helper ends only this helper on failure; the calling test goes on
    // unless it checks HasFatalFailure.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
}

} // namespace test
} // namespace kivo
