#pragma once

// Private to the library: what Python holds of the developer window.

#include "plugins/python/Python.h"
#include "plugins/qt4/Qt4.h"

#include <boost/shared_ptr.hpp>

#include <QPointer>
#include <QWidget>

namespace kivo {
namespace plugins {
namespace qt4 {

class DeveloperWindow;
class TimeBar;

// Python's reference to a widget that Qt owns. It does not keep the widget
// alive; once the widget is deleted, or its deletion or that of a widget
// that holds it has begun (see goneForPython), every use raises instead of
// reaching freed or half-destroyed memory. Widgets are only touched on the
// GUI thread, so any other thread is refused too.
class WidgetRef {
public:
    // gone: the error's text once the widget is deleted.
    explicit WidgetRef(QWidget* widget, const char* gone = "the widget is gone");

    // Throws kivo::core::error when the widget is gone or the caller is not
    // on the GUI thread.
    QWidget& widget() const;

private:
    QPointer<QWidget> _widget;
    const char* _gone;
};

// "kivo.plugins.qt4.DeveloperWindow".
class WindowRef : public WidgetRef {
public:
    explicit WindowRef(DeveloperWindow* window);
    DeveloperWindow& window() const;
};

// "kivo.plugins.qt4.TimeBar" (no Python base: "show" is not offered).
class TimeBarRef {
public:
    explicit TimeBarRef(TimeBar* bar);
    TimeBar& bar() const;

private:
    WidgetRef _widget;
};

// From now on Python's references to the widget and to the widgets it
// holds raise as if they were gone. A window's destructor calls it first:
// Python code that runs while the window lets its Python objects go (a
// finalizer of an object in its context) must not reach it, yet Qt's own
// guards clear only once the QObject part is destroyed, after the window's
// members and children.
void goneForPython(QWidget* widget);

// Throws kivo::core::error unless the calling thread is the GUI thread of
// a QApplication, and, without touching Qt, once the process is ending
// (its Python exit work has begun).
void requireGuiThread(const char* what);

// Registers the Python classes and publishes qt4 as "plugins.qt4.Qt4".
void register_python_bindings(boost::shared_ptr<python::Python> python, boost::shared_ptr<Qt4> qt4);

} // namespace qt4
} // namespace plugins
} // namespace kivo
