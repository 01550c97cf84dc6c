#pragma once

// The sinks that Python's sys.stdout and sys.stderr write to while the Python
// plug-in runs code (see Python.h). Subclasses of LineMaker receive the text
// line by line.

#include "core/ref_ptr.h"

#include <boost/python/object_fwd.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace python {

// A text sink. Python's print and sys.stdout.write land in write.
class OutputStream : public core::ref_ptr<OutputStream> {
public:
    virtual ~OutputStream();
    virtual void write(const std::string& text) = 0;
    virtual void flush() = 0;
};

// Cuts the text into lines and hands each complete line, without its line
// feed, to onLine. An unterminated rest waits for more text or for flush();
// the destructor drops it.
class LineMaker : public OutputStream {
public:
    LineMaker() {}
    virtual ~LineMaker() {}

    void write(const std::string& text) override;
    void flush() override;
    virtual void onLine(const std::string& line) = 0;

private:
    void processBuffer();

    std::string _buffer;
};

// Collects everything written until pop().
class StreamCatcher : public OutputStream {
public:
    StreamCatcher() {}
    virtual ~StreamCatcher() {}

    void write(const std::string& text) override;
    void flush() override;
    // The text written since the last pop.
    std::string pop();

private:
    std::string _buffer;
};

// The default standard output: each line at NOTICE on
// "kivo.plugins.python.stdout".
struct OutputStreamStdout : LineMaker {
    void onLine(const std::string& line) override;
};

// The default standard error: each line at ERROR on
// "kivo.plugins.python.stderr".
struct OutputStreamStderr : LineMaker {
    void onLine(const std::string& line) override;
};

// Registers the Python classes of the sinks; returns None. Called once by
// the plug-in, under its PythonLock.
boost::python::object create_outputstream_bindings();

} // namespace python
} // namespace plugins
} // namespace kivo
