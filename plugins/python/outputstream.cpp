/*
 * Provides the writable text objects that replace Python's standard streams and registers them
 * with Boost.Python. LineMaker collects written text and hands each finished line to onLine. The
 * stdout and stderr sinks' onLine logs that line through log4cpp at notice and error priority.
 * StreamCatcher keeps all text until pop() takes it. The plug-in's setup calls
 * create_outputstream_bindings before it wraps its sinks as Python objects.
 */
#include "plugins/python/OutputStream.h"

#include <log4cpp/Category.hh>

#include <boost/python.hpp>

#include <vector>

namespace kivo {
namespace plugins {
namespace python {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.python.outputstream");
log4cpp::Category& stdoutLogger = log4cpp::Category::getInstance("kivo.plugins.python.stdout");
log4cpp::Category& stderrLogger = log4cpp::Category::getInstance("kivo.plugins.python.stderr");

// What Python 3 library code asks of a text stream before writing to it.
std::string encoding(const OutputStream&) { return "utf-8"; }
bool isatty(const OutputStream&) { return false; }
bool writable(const OutputStream&) { return true; }

} // namespace

OutputStream::~OutputStream() = default;

void LineMaker::write(const std::string& text) {
    _buffer += text;
    processBuffer();
}

void LineMaker::flush() {
    processBuffer();
    // A trailing piece with no newline is sent as a line of its own, so write("abc") followed by
    // flush() logs "abc".
    if (!_buffer.empty())
        onLine(_buffer);
    _buffer.clear();
}

void LineMaker::processBuffer() {
    if (_buffer.find('\n') == std::string::npos)
        return;
    // The buffer is split at every newline. "a\nb\nc" gives "a", "b" and "c": the first two go to
    // onLine and "c" stays buffered. "a\n" gives "a" and an empty tail.
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = _buffer.find('\n', start)) != std::string::npos; start = end + 1)
        pieces.push_back(_buffer.substr(start, end - start));
    pieces.push_back(_buffer.substr(start));
    // The buffer holds the line being handed over, so a handler that throws
    // leaves it there and loses only the lines after it.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        _buffer = pieces[i];
        // The last piece is the unfinished line, which is kept for later writes.
        if (i + 1 < pieces.size())
            onLine(_buffer);
    }
}

void StreamCatcher::write(const std::string& text) { _buffer += text; }

void StreamCatcher::flush() {}

std::string StreamCatcher::pop() {
    std::string text;
    // Swapping leaves the buffer empty, so the next pop returns only text written after this one.
    text.swap(_buffer);
    return text;
}

void OutputStreamStdout::onLine(const std::string& line) {
    if (stdoutLogger.isNoticeEnabled())
        stdoutLogger.notice(line);
}

void OutputStreamStderr::onLine(const std::string& line) {
    if (stderrLogger.isErrorEnabled())
        stderrLogger.error(line);
}

boost::python::object create_outputstream_bindings() {
    using namespace boost::python;
    logger.debug("creating outputstream bindings");

    // With no_init, the base class cannot be constructed from Python; only the three concrete
    // sinks below can.
    class_<OutputStream, boost::shared_ptr<OutputStream>, boost::noncopyable>("kivo.plugins.python.OutputStream", no_init)
        .def("write", &OutputStream::write)
        .def("flush", &OutputStream::flush)
        .add_property("encoding", &encoding)
        .def("isatty", &isatty)
        .def("writable", &writable);
    class_<OutputStreamStdout, boost::shared_ptr<OutputStreamStdout>, bases<OutputStream>, boost::noncopyable>(
        "kivo.python.stdout", init<>());
    class_<OutputStreamStderr, boost::shared_ptr<OutputStreamStderr>, bases<OutputStream>, boost::noncopyable>(
        "kivo.python.stderr", init<>());
    class_<StreamCatcher, boost::shared_ptr<StreamCatcher>, bases<OutputStream>, boost::noncopyable>(
        "kivo.python.stream_catcher", init<>())
        .def("pop", &StreamCatcher::pop);
    // The classes are registered as a side effect, and the result is None.
    return object();
}

} // namespace python
} // namespace plugins
} // namespace kivo
