#pragma once

#include "core/Core.h"
#include "plugins/python/Python.h"
#include "plugins/python/Script.h"
#include "plugins/resources/ScriptManager.h"

#include <boost/python/dict.hpp>
#include <boost/shared_ptr.hpp>

#include <QMainWindow>
#include <QOpenGLWidget>
#include <QString>

#include <string>

class QDockWidget;
class QSettings;
class QStatusBar;

namespace kivo {
namespace plugins {
namespace qt4 {

class Console;
class ConsoleConnector;
class Editor;
class LogGrid;
class LoggingAdapter;
class Resources;
class TimeBar;

// The developer window's GL view: each paint emits paint() with the view's
// context current and its framebuffer bound.
class GlWidget : public QOpenGLWidget {
    Q_OBJECT
public:
    explicit GlWidget(QWidget* parent);

Q_SIGNALS:
    void paint();

protected:
    void paintGL() override;
};

// "kivo control": the Python console and the log ("python" and "logging"
// docks, bottom), the script editor and the resource browser ("editor" and
// "resources" docks, right), the time bar, and the GL view in the middle.
// Every time step runs the step script, every paint of the view the paint
// script; both see the window's script locals (pythonLocals). A failing
// step, paint or file script is logged at ERROR ("exception in step
// script: ", "exception in paint script: ", "exception in script: ") and
// stops the time bar.
//
// Made only on the GUI thread of a QApplication; the constructor refuses
// anything else with kivo::core::error. It makes a script manager over
// "../data/" and adds it to the resources plug-in's default group. Closing
// hides the window; whoever made it deletes it.
class DeveloperWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit DeveloperWindow(boost::shared_ptr<core::Core> core);
    ~DeveloperWindow() override;

    // Sets "scriptManager", "developerWindow" and "developerWindowContext"
    // (the same dictionary every time) in locals and returns it.
    boost::python::dict pythonLocals(boost::python::dict locals);
    TimeBar* timeBar();

    // How many events the log view keeps, the newest (100,000 unless set);
    // at least 1, else kivo::core::error. Older ones are dropped, which
    // the status bar says once; every other appender still gets them all.
    void setLogCapacity(int events);
    int logCapacity() const;
    // How many lines each view of the Python console keeps, the newest
    // (10,000 unless set); at least 1, else kivo::core::error. A view that
    // dropped older ones says so in a line at its top.
    void setConsoleCapacity(int lines);
    int consoleCapacity() const;

public Q_SLOTS:
    void saveSettings(QSettings& settings);
    // Restores what saveSettings wrote, when its marker is there. A stored
    // geometry that is empty or lies on no screen is ignored; other parts
    // that are not what their part wrote are refused by that part.
    void loadSettings(QSettings& settings);
    void runScript(const QString& file);
    void timeStep(double step, double total);
    void paintGlWidget();
    // Repaints the view at once (when it is shown).
    void updateGlWidget();
    // Asks for a file and runs it.
    void runScript();
    void focusPythonConsole();
    // An empty pointer switches the script off. The script may come from
    // Python; the window lets it go under the Python lock.
    void setStepScript(::kivo::plugins::python::Script::ptr script);
    void setPaintScript(::kivo::plugins::python::Script::ptr script);

private:
    // Runs body under the Python lock; a failure is logged at ERROR as
    // prefix and its text and stops the time bar.
    template <class Body>
    void runPython(const std::string& prefix, Body&& body);
    void releaseScripts();

    boost::shared_ptr<core::Core> _core;
    boost::shared_ptr<python::Python> _python;
    python::GuardedObject<boost::python::dict> _context;
    Console* _console;
    QDockWidget* _pythonDock;
    ConsoleConnector* _consoleConnector;
    LoggingAdapter* _loggingAdapter;
    LogGrid* _logGrid;
    GlWidget* _glWidget;
    TimeBar* _timeBar;
    Editor* _editor;
    Resources* _resources;
    QStatusBar* _statusBar;
    boost::shared_ptr<resources::ScriptManager> _scriptManager;
    python::Script::ptr _stepScript;
    python::Script::ptr _paintScript;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
