/*
 * Exposes the developer window and its time bar to Python through handles that look the widget up
 * again on each call. WidgetRef keeps a QPointer, and widget() checks, in this order, that the
 * process is not ending, that a QApplication exists and the caller is on its thread, that the
 * pointer is still set, and that neither the widget nor any of its ancestors carries the property
 * that goneForPython sets. The functions in the anonymous namespace are the Python methods, and
 * each one goes through that check. register_python_bindings registers the classes under the
 * Python lock and publishes the plug-in object.
 */
#include "core/error.h"
#include "plugins/qt4/DeveloperWindow.h"
#include "plugins/qt4/TimeBar.h"
#include "plugins/qt4/bindings.h"

#include <log4cpp/Category.hh>

#include <boost/python.hpp>

#include <QApplication>
#include <QThread>

#include <atomic>
#include <mutex>
#include <string>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.qt4.python");

// Set by the Python plug-in's exit work, before Python's atexit handlers
// run: by then Qt's own static objects may be gone, so a handler must not
// reach Qt at all.
std::atomic<bool> processEnding{false};

// After this runs, requireGuiThread throws before it touches Qt at all.
void markProcessEnding() { processEnding = true; }

// A dynamic property, so that it dies with the widget's QObject part.
const char* const goneProperty = "kivo.qt4.goneForPython";

// Like every method below, this throws core::error from widget() instead of reaching a gone
// widget.
void show(const WidgetRef& widget) { widget.widget().show(); }

void setRunning(const TimeBarRef& bar, bool on) { bar.bar().running(on); }

bool getRunning(const TimeBarRef& bar) { return bar.bar().get_running(); }

boost::python::dict pythonLocals(const WindowRef& window, boost::python::dict locals) {
    return window.window().pythonLocals(locals);
}

// The bar gets its own guard; since widget() walks up the parents, it reads as gone once its
// window is marked.
TimeBarRef timeBar(const WindowRef& window) { return TimeBarRef(window.window().timeBar()); }

void updateGlWidget(const WindowRef& window) { window.window().updateGlWidget(); }

void setStepScript(const WindowRef& window, python::Script::ptr script) { window.window().setStepScript(script); }

void setPaintScript(const WindowRef& window, python::Script::ptr script) { window.window().setPaintScript(script); }

// Through the virtual slot, so that a derived plug-in's window is made.
WindowRef createDeveloperWindow(Qt4& qt4) { return WindowRef(qt4.createDeveloperWindow()); }

} // namespace

void requireGuiThread(const char* what) {
    // Tested before QCoreApplication::instance, because Qt's static objects may already be gone.
    if (processEnding)
        throw core::error("the process is ending");
    const QCoreApplication* application = QCoreApplication::instance();
    // qobject_cast of a null pointer gives null, so having no application at all and having only a
    // QCoreApplication both end up here.
    if (!qobject_cast<const QApplication*>(application))
        throw core::error(std::string(what) + " needs a QApplication, and there is none");
    if (QThread::currentThread() != application->thread())
        throw core::error(std::string(what) + " can only be used on the Qt GUI thread");
}

WidgetRef::WidgetRef(QWidget* widget, const char* gone) : _widget(widget), _gone(gone) {}

void goneForPython(QWidget* widget) { widget->setProperty(goneProperty, true); }

QWidget& WidgetRef::widget() const {
    // The thread first: reading the guard races with the GUI thread
    // deleting the widget.
    requireGuiThread("a developer window");
    if (!_widget)
        throw core::error(_gone);
    // For example, a time bar whose window has been marked raises even though the bar itself
    // carries no property.
    for (const QObject* holder = _widget; holder; holder = holder->parent())
        if (holder->property(goneProperty).toBool())
            throw core::error(_gone);
    return *_widget;
}

WindowRef::WindowRef(DeveloperWindow* window) : WidgetRef(window, "the developer window is gone") {}

// The static_cast holds because a WindowRef is only constructed from a DeveloperWindow pointer.
DeveloperWindow& WindowRef::window() const { return static_cast<DeveloperWindow&>(widget()); }

TimeBarRef::TimeBarRef(TimeBar* bar) : _widget(bar, "the time bar is gone") {}

TimeBar& TimeBarRef::bar() const { return static_cast<TimeBar&>(_widget.widget()); }

void register_python_bindings(boost::shared_ptr<python::Python> python, boost::shared_ptr<Qt4> qt4) {
    using namespace boost::python;
    if (logger.isInfoEnabled())
        logger.info("register_python_bindings()");
    static std::once_flag exitWorkRegistered;
    // Registration may run more than once, but the exit hook is added only once.
    std::call_once(exitWorkRegistered, [] { python::atExit(&markProcessEnding); });
    {
        python::PythonLock lock(*python);
        // no_init: Python cannot construct these; it only receives them from the methods below.
        class_<WidgetRef>("kivo.plugins.qt4.native.QWidget", no_init).def("show", &show);
        class_<TimeBarRef>("kivo.plugins.qt4.TimeBar", no_init)
            .def("set_running", &setRunning)
            .def("get_running", &getRunning);
        // The WidgetRef base gives DeveloperWindow the "show" method.
        class_<WindowRef, bases<WidgetRef>>("kivo.plugins.qt4.DeveloperWindow", no_init)
            .def("pythonLocals", &pythonLocals)
            .def("timeBar", &timeBar)
            .def("updateGlWidget", &updateGlWidget)
            .def("setStepScript", &setStepScript)
            .def("setPaintScript", &setPaintScript);
        class_<Qt4, boost::shared_ptr<Qt4>, bases<core::Plugin>, boost::noncopyable>("kivo.plugins.qt4.Qt4", no_init)
            .def("createDeveloperWindow", &createDeveloperWindow);
        python->set("plugins.qt4.Qt4", object(qt4));
    }
    if (logger.isInfoEnabled())
        logger.info("~register_python_bindings()");
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
