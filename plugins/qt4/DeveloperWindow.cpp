#include "plugins/qt4/DeveloperWindow.h"

#include "plugins/qt4/Console.h"
#include "plugins/qt4/ConsoleConnector.h"
#include "plugins/qt4/Editor.h"
#include "plugins/qt4/LogGrid.h"
#include "plugins/qt4/LoggingAdapter.h"
#include "plugins/qt4/ManagerGroupModel.h"
#include "plugins/qt4/Resources.h"
#include "plugins/qt4/TimeBar.h"
#include "plugins/qt4/bindings.h"
#include "plugins/qt4/pythonerror.h"
#include "plugins/resources/Resources.h"

#include <log4cpp/Category.hh>

#include <boost/bind/bind.hpp>
#include <boost/python.hpp>

#include <QAction>
#include <QDockWidget>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRect>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>

#include <stdexcept>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.qt4.developerwindow");

const char* const geometryKey = "developerwindow/geometry";
const char* const dockStateKey = "developerwindow/dockstate";
const char* const consoleKey = "developerwindow/console";
const char* const loggingKey = "developerwindow/logging";
const char* const timeBarKey = "developerwindow/timebar";
const char* const resourcesKey = "developerwindow/resources";
const char* const markerKey = "developerwindow/dummy";

// The window's parent (none), once the window may be made at all: before
// the QMainWindow exists, since making a widget without a QApplication
// ends the process and one off the GUI thread breaks Qt.
QWidget* noParentOnGuiThread() {
    requireGuiThread("a developer window");
    return nullptr;
}

QDockWidget* newDock(const QString& title, const QString& name, QWidget* widget, QMainWindow* window) {
    QDockWidget* dock = new QDockWidget(title, window, Qt::WindowFlags());
    dock->setObjectName(name);
    dock->setWidget(widget);
    return dock;
}

// A stored geometry is used only when it has an area and some of it lies
// on a screen of this display: settings written on another desktop, or
// damaged, must not give an invisible window.
bool usable(const QRect& geometry) {
    if (!geometry.isValid())
        return false;
    for (const QScreen* screen : QGuiApplication::screens())
        if (screen->availableGeometry().intersects(geometry))
            return true;
    return false;
}

} // namespace

GlWidget::GlWidget(QWidget* parent) : QOpenGLWidget(parent, Qt::WindowFlags()) {}

void GlWidget::paintGL() { Q_EMIT paint(); }

DeveloperWindow::DeveloperWindow(boost::shared_ptr<core::Core> core)
    : QMainWindow(noParentOnGuiThread(), Qt::WindowFlags()), _core(core),
      _python(core->plugin<python::Python>()), _context(*_python) {
    setWindowTitle(QStringLiteral("kivo control"));
    // The Python classes of the window's script locals are the plug-in's.
    core->plugin<Qt4>();
    {
        python::PythonLock lock(*_python);
        _context = boost::python::dict();
    }
    _scriptManager.reset(
        new resources::ScriptManager(_python, resources::DefaultFileSystem::create("../data/")));
    core->plugin<resources::Resources>()->defaultGroup()->add(_scriptManager);

    _statusBar = new QStatusBar(this);
    setStatusBar(_statusBar);

    _console = new Console(this);
    _pythonDock = newDock(QStringLiteral("python"), QStringLiteral("developerwindow.dock.python"), _console, this);
    _consoleConnector = new ConsoleConnector(
        _python, boost::bind(&DeveloperWindow::pythonLocals, this, boost::placeholders::_1), this);
    connect(_console, &Console::sendString, _consoleConnector, &ConsoleConnector::sendString);
    connect(_consoleConnector, &ConsoleConnector::onStdOut, _console, &Console::receivedString);
    connect(_consoleConnector, &ConsoleConnector::onStdErr, _console, &Console::error);
    addDockWidget(Qt::BottomDockWidgetArea, _pythonDock);

    _logGrid = new LogGrid(this);
    addDockWidget(Qt::BottomDockWidgetArea,
                  newDock(QStringLiteral("logging"), QStringLiteral("developerwindow.dock.logging"), _logGrid, this));

    // Owned by Qt alone and attached by reference; it takes itself off the
    // root category when it goes (first of all, see the destructor).
    _loggingAdapter = new LoggingAdapter(this, QStringLiteral("<unnamed>"));
    _loggingAdapter->attach(log4cpp::Category::getRoot());
    // The adapter brings its batches to this thread itself: one row insert
    // and one status line per batch, never one per event.
    connect(_loggingAdapter, &LoggingAdapter::sigEvents, _logGrid, &LogGrid::addEvents);
    QStatusBar* statusBar = _statusBar;
    connect(_loggingAdapter, &LoggingAdapter::sigLatestMessage, _statusBar,
            [statusBar](const QString& message) { statusBar->showMessage(message); });
    // Beside the status line, where the next log line cannot hide it.
    QLabel* dropNote = new QLabel(_statusBar);
    _statusBar->addPermanentWidget(dropNote);
    connect(_logGrid, &LogGrid::sigDropNote, dropNote, &QLabel::setText);

    _editor = new Editor(boost::bind(&DeveloperWindow::pythonLocals, this, boost::placeholders::_1), this);
    QDockWidget* editorDock =
        newDock(QStringLiteral("editor"), QStringLiteral("developerwindow.dock.editor"), _editor, this);
    addDockWidget(Qt::RightDockWidgetArea, editorDock);

    ManagerGroupModel* model = new ManagerGroupModel(this, core->plugin<resources::Resources>()->defaultGroup());
    _resources = new Resources(this, model);
    addDockWidget(Qt::RightDockWidgetArea, newDock(QStringLiteral("resources"),
                                                   QStringLiteral("developerwindow.dock.resources"), _resources, this));

    _timeBar = new TimeBar(QStringLiteral("timebar"), this);
    _timeBar->setObjectName(QStringLiteral("TimeBar"));
    addToolBar(Qt::TopToolBarArea, _timeBar);
    connect(_timeBar, &TimeBar::timeStepped, this, &DeveloperWindow::timeStep);

    QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
    QAction* run = file->addAction(QStringLiteral("Run Script"));
    run->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+R")));
    connect(run, &QAction::triggered, this, qOverload<>(&DeveloperWindow::runScript));
    connect(file->addAction(QStringLiteral("Close")), &QAction::triggered, this, &QWidget::close);
    QMenu* extras = menuBar()->addMenu(QStringLiteral("Extras"));
    QAction* focus = extras->addAction(QStringLiteral("Focus Python Console"));
    focus->setShortcut(QKeySequence(QStringLiteral("Ctrl+P")));
    connect(focus, &QAction::triggered, this, &DeveloperWindow::focusPythonConsole);

    _glWidget = new GlWidget(this);
    setCentralWidget(_glWidget);
    connect(_glWidget, &GlWidget::paint, this, &DeveloperWindow::paintGlWidget, Qt::DirectConnection);

    connect(_resources, &Resources::resourceDoubleClicked, _editor, &Editor::openResource);
    connect(_resources, &Resources::resourceDoubleClicked, editorDock, &QWidget::raise);

    // Until settings say otherwise: as large as a small desktop allows.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        resize(QSize(1024, 768).boundedTo(screen->availableGeometry().size()));

    focusPythonConsole();
}

DeveloperWindow::~DeveloperWindow() {
    // Letting the context, the scripts and the consoles' locals go runs
    // Python (finalizers, __del__) that may call the window: from here on
    // it raises as for a window that is gone. Asking for the context while
    // the context was being freed had it freed twice.
    goneForPython(this);
    // Off the root category before anything else goes, so that no thread
    // logs into a window half torn down.
    delete _loggingAdapter;
    _loggingAdapter = nullptr;
    releaseScripts();
}

// A script that Python handed over is held through a Python reference, so
// the last owner lets it go under the Python lock.
void DeveloperWindow::releaseScripts() {
    python::PythonLock lock(*_python);
    _paintScript.reset();
    _stepScript.reset();
}

boost::python::dict DeveloperWindow::pythonLocals(boost::python::dict locals) {
    python::PythonLock lock(*_python);
    locals["scriptManager"] = boost::python::object(_scriptManager);
    locals["developerWindow"] = boost::python::object(WindowRef(this));
    locals["developerWindowContext"] = *_context;
    return locals;
}

TimeBar* DeveloperWindow::timeBar() { return _timeBar; }

void DeveloperWindow::setLogCapacity(int events) {
    _logGrid->setCapacity(events);
    _loggingAdapter->setCapacity(events);
}

int DeveloperWindow::logCapacity() const { return _logGrid->capacity(); }

void DeveloperWindow::setConsoleCapacity(int lines) { _console->setCapacity(lines); }

int DeveloperWindow::consoleCapacity() const { return _console->capacity(); }

template <class Body>
void DeveloperWindow::runPython(const std::string& prefix, Body&& body) {
    try {
        python::PythonLock lock(*_python);
        try {
            body();
        } catch (const boost::python::error_already_set&) {
            // Raised around the script rather than by it; nothing may stay
            // pending once the lock is gone.
            throw std::runtime_error(takePythonError());
        }
    } catch (const std::exception& e) {
        if (logger.isErrorEnabled())
            logger.error(prefix + e.what());
        _timeBar->running(false);
    }
}

void DeveloperWindow::timeStep(double step, double total) {
    runPython("exception in step script: ", [&] {
        boost::python::dict locals = pythonLocals(boost::python::dict());
        locals["time_step"] = step;
        locals["time_total"] = total;
        if (_stepScript)
            (*_stepScript)(locals);
    });
}

void DeveloperWindow::paintGlWidget() {
    if (!_paintScript)
        return;
    runPython("exception in paint script: ", [&] { (*_paintScript)(pythonLocals(boost::python::dict())); });
}

void DeveloperWindow::updateGlWidget() { _glWidget->repaint(); }

void DeveloperWindow::runScript() {
    runScript(QFileDialog::getOpenFileName(this, QStringLiteral("Select Python Script to run"), QStringLiteral("."),
                                           QStringLiteral("*.py")));
}

void DeveloperWindow::runScript(const QString& file) {
    if (file.isEmpty())
        return;
    const std::string name = file.toStdString();
    runPython("exception in script: " + name + ": ", [&] {
        _python->execFile(name, pythonLocals(boost::python::dict()), python::OutputStream::ptr(),
                          python::OutputStream::ptr());
    });
}

void DeveloperWindow::focusPythonConsole() {
    _pythonDock->raise();
    _console->focusInput();
}

void DeveloperWindow::setStepScript(python::Script::ptr script) {
    python::PythonLock lock(*_python);
    _stepScript = script;
}

void DeveloperWindow::setPaintScript(python::Script::ptr script) {
    python::PythonLock lock(*_python);
    _paintScript = script;
}

void DeveloperWindow::saveSettings(QSettings& settings) {
    settings.setValue(geometryKey, geometry());
    settings.setValue(dockStateKey, saveState(0));
    settings.setValue(consoleKey, _console->saveState());
    settings.setValue(loggingKey, _logGrid->saveState());
    settings.setValue(timeBarKey, _timeBar->saveState());
    settings.setValue(resourcesKey, _resources->saveState());
    settings.setValue(markerKey, true);
}

void DeveloperWindow::loadSettings(QSettings& settings) {
    if (!settings.contains(markerKey))
        return;
    const QRect geometry = settings.value(geometryKey, QVariant()).toRect();
    if (usable(geometry)) {
        setGeometry(geometry);
    } else if (logger.isWarnEnabled()) {
        logger.warn("ignoring a stored window geometry that is empty or on no screen");
    }
    restoreState(settings.value(dockStateKey, QVariant()).toByteArray(), 0);
    _console->restoreState(settings.value(consoleKey, QVariant()).toByteArray());
    _logGrid->restoreState(settings.value(loggingKey, QVariant()).toByteArray());
    _timeBar->restoreState(settings.value(timeBarKey, QVariant()).toByteArray());
    _resources->restoreState(settings.value(resourcesKey, QVariant()).toByteArray());
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
