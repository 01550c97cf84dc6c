#pragma once

#include "core/Core.h"
#include "plugins/python/Python.h"
#include "plugins/qt4/DeveloperWindow.h"
#include "plugins/qt4/Qt4.h"
#include "plugins/resources/Resources.h"
#include "plugins/resources/ScriptManager.h"
#include "tests/plugins/qt4/QtApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"

#include <boost/python.hpp>

#include <gtest/gtest.h>

#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace kivo {
namespace test {

// A run folder whose ../data is a folder of its own rather than a link to
// the build's data: the developer window's script manager reads and writes
// the tests' scripts there.
class ScriptFolder : public RunFolder {
public:
    ScriptFolder();
};

// A manager of something that is not a script.
struct Numbers : plugins::resources::Skeleton<int> {
    boost::shared_ptr<int> load(const std::string&) override { return boost::shared_ptr<int>(new int(7)); }
    void reload(const std::string&) override {}
};

// A QApplication on its own X server, a real core in a ScriptFolder with
// every log event captured, and the Python and resources plug-ins.
class QtPythonTest : public ::testing::Test {
protected:
    typedef plugins::python::PythonLock PythonLock;
    typedef plugins::python::OutputStream::ptr Sink;

    explicit QtPythonTest(int width = 1024, int height = 768);
    ~QtPythonTest() override;

    // Writes a file under ../data.
    void script(const std::string& name, const std::string& source) const;
    // The content of a file under ../data.
    std::string file(const std::string& name) const;
    // A new script manager over ../data, as the window makes one.
    boost::shared_ptr<plugins::resources::ScriptManager> scriptManager() const;
    // str() of the script's "result" after running it with fresh locals.
    std::string result(const boost::shared_ptr<plugins::python::Script>& script);
    // ERROR lines of a category.
    std::vector<std::string> errors(const std::string& category) const;

    QtApplication application;
    ScriptFolder folder;
    boost::shared_ptr<core::Core> core{new core::Core};
    LogCapture log;
    boost::shared_ptr<plugins::python::Python> python;
    boost::shared_ptr<plugins::resources::Resources> resources;
};

// One developer window made through the plug-in object, hidden.
class WindowTest : public QtPythonTest {
protected:
    explicit WindowTest(int width = 1024, int height = 768);
    ~WindowTest() override;

    // The window's only child of that type (and object name, when given).
    template <class T>
    T* part(const QString& name = QString()) const {
        const QList<T*> found = window->findChildren<T*>(name);
        EXPECT_EQ(found.size(), 1) << "parts named \"" << name.toStdString() << '"';
        return found.empty() ? nullptr : found.front();
    }

    // The script manager that the window added to the default group.
    boost::shared_ptr<plugins::resources::ScriptManager> windowScripts() const;
    // Types the text into the console and runs it with Ctrl+Return.
    void type(const std::string& text);
    // str() of an expression evaluated with the window's script locals.
    std::string value(const std::string& expression);
    // Shows the window and waits until it is exposed.
    void show();

    boost::shared_ptr<plugins::qt4::Qt4> qt4;
    std::unique_ptr<plugins::qt4::DeveloperWindow> window;
};

} // namespace test
} // namespace kivo
