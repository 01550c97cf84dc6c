#pragma once

#include "plugins/python/OutputStream.h"
#include "plugins/python/Python.h"

#include <boost/function.hpp>
#include <boost/python/dict.hpp>
#include <boost/shared_ptr.hpp>

#include <QObject>
#include <QString>

#include <string>

namespace kivo {
namespace plugins {
namespace qt4 {

// Given the connector's locals before a run, returns the locals to use for
// it and for the next call.
typedef boost::function<boost::python::dict(boost::python::dict)> ScriptLocalsFunction;

// A Python output sink that emits every complete line (UTF-8, without its
// line break) as sigOnLine. Owned by shared pointers only: the connector's
// and, while a run writes to it, Python's.
struct StreamForwarder : public QObject, public python::LineMaker {
    Q_OBJECT
public:
    StreamForwarder();

    void onLine(const std::string& line) override;

Q_SIGNALS:
    void sigOnLine(const QString& line);
};

// Runs texts as Python through the Python plug-in with locals kept between
// runs, and emits what the code prints, line by line, as onStdOut and
// onStdErr. A text that starts with "=" is an expression: its value is
// kept as "__netconsole_result_helper__" and printed. Output without a
// line break waits for the rest of its line, in this run or a later one.
// The code that runs is the text as shown, also when it declares a codec
// in a coding line; a character that codec cannot write is refused on
// onStdErr as "not run: " and the reason, and nothing runs.
class ConsoleConnector : public QObject {
    Q_OBJECT
public:
    ConsoleConnector(boost::shared_ptr<python::Python> python, ScriptLocalsFunction locals, QObject* parent);
    ~ConsoleConnector() override;

Q_SIGNALS:
    void onStdOut(const QString& line);
    void onStdErr(const QString& line);

public Q_SLOTS:
    // Never throws: a failure of the code (its traceback has gone to
    // onStdErr) is logged at INFO as "exception: <unknown>"; anything else
    // that goes wrong around it at ERROR as "exception: " and its text.
    void sendString(const QString& text);

private Q_SLOTS:
    void forwardStdOut(const QString& line);
    void forwardStdErr(const QString& line);

private:
    void run(const QString& text);

    boost::shared_ptr<python::Python> _python;
    boost::shared_ptr<StreamForwarder> _stdOut;
    boost::shared_ptr<StreamForwarder> _stdErr;
    ScriptLocalsFunction _localsFunction;
    python::GuardedObject<boost::python::dict> _locals;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
