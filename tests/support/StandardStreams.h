#pragma once

#include <cstdio>
#include <string>

namespace kivo {
namespace test {

// Points the process's standard output and error (the descriptors 1 and 2,
// so C stdio, C++ streams and direct writes alike) at a temporary file
// while it lives, for asserting that nothing reaches them. text() puts the
// streams back and returns what arrived; the destructor puts them back too
// and, if text() was never called, passes what arrived on to standard
// error.
class StandardStreamsCapture {
public:
    StandardStreamsCapture();
    ~StandardStreamsCapture();
    StandardStreamsCapture(const StandardStreamsCapture&) = delete;
    StandardStreamsCapture& operator=(const StandardStreamsCapture&) = delete;

    std::string text();

private:
    void restore();

    std::FILE* _file;
    int _out;
    int _err;
};

} // namespace test
} // namespace kivo
