#include "plugins/qt4/ConsoleConnector.h"

#include "plugins/qt4/SourceText.h"
#include "plugins/qt4/guard.h"
#include "plugins/qt4/pythonerror.h"

#include <boost/python.hpp>

#include <stdexcept>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.qt4.consoleconnector");

} // namespace

StreamForwarder::StreamForwarder() : QObject(nullptr) {}

void StreamForwarder::onLine(const std::string& line) {
    // UTF-8 with its length: a zero byte in the line is kept, not its end.
    Q_EMIT sigOnLine(QString::fromStdString(line));
}

ConsoleConnector::ConsoleConnector(boost::shared_ptr<python::Python> python, ScriptLocalsFunction locals,
                                   QObject* parent)
    : QObject(parent), _python(python), _stdOut(new StreamForwarder), _stdErr(new StreamForwarder),
      _localsFunction(locals), _locals(*python) {
    {
        python::PythonLock lock(*_python);
        _locals = boost::python::dict();
    }
    connect(_stdOut.get(), &StreamForwarder::sigOnLine, this, &ConsoleConnector::forwardStdOut);
    connect(_stdErr.get(), &StreamForwarder::sigOnLine, this, &ConsoleConnector::forwardStdErr);
}

ConsoleConnector::~ConsoleConnector() {
    // The owner's function may hold Python objects of its own.
    python::PythonLock lock(*_python);
    _localsFunction.clear();
}

void ConsoleConnector::sendString(const QString& text) {
    try {
        python::PythonLock lock(*_python);
        try {
            run(text);
        } catch (const boost::python::error_already_set&) {
            // Not the code's failure (that arrives as a PythonError) but one
            // around it, such as the locals function's; no error may stay
            // pending once the lock is gone.
            throw std::runtime_error(takePythonError());
        }
    } catch (const core::error& e) {
        if (logger.isInfoEnabled())
            logger.info(std::string("exception: ") + e.what());
    } catch (const std::exception& e) {
        logException(logger, e.what());
    } catch (...) {
        logException(logger, "unknown exception");
    }
}

void ConsoleConnector::run(const QString& text) {
    // Python decodes a source string by the coding declaration in its first
    // two lines: handed as UTF-8, a text that declares another codec (a
    // script page's) ran as something else than it reads.
    const bool expression = !text.isEmpty() && text.at(0) == QLatin1Char('=');
    std::string source;
    try {
        source = encodeSource(*_python, expression ? text.mid(1) : text);
    } catch (const SourceError& e) {
        Q_EMIT onStdErr(QStringLiteral("not run: ") + QString::fromStdString(e.what()));
        return;
    }
    _locals = _localsFunction(*_locals);
    boost::python::dict locals = *_locals;
    if (expression) {
        const boost::python::object value = _python->eval(source, locals, _stdOut, _stdErr);
        locals["__netconsole_result_helper__"] = value;
        _python->exec("print(__netconsole_result_helper__)", locals, _stdOut, _stdErr);
    } else {
        _python->exec(source, locals, _stdOut, _stdErr);
    }
}

void ConsoleConnector::forwardStdOut(const QString& line) { Q_EMIT onStdOut(line); }

void ConsoleConnector::forwardStdErr(const QString& line) { Q_EMIT onStdErr(line); }

} // namespace qt4
} // namespace plugins
} // namespace kivo
