/*
 * Points descriptors 1 and 2 at one temporary file and keeps duplicates of the originals in _out
 * and _err. restore() puts the originals back and sets both duplicates to -1, which is also how
 * the destructor tells that text() was never called.
 */
#include "tests/support/StandardStreams.h"

#include <stdexcept>

#include <unistd.h>

namespace kivo {
namespace test {

StandardStreamsCapture::StandardStreamsCapture() : _file(std::tmpfile()), _out(-1), _err(-1) {
    if (!_file)
        throw std::runtime_error("StandardStreamsCapture: no temporary file");
    // Output already buffered by stdio is flushed first, so it reaches the real streams rather
    // than the file.
    std::fflush(nullptr);
    _out = dup(1);
    _err = dup(2);
    if (_out < 0 || _err < 0 || dup2(fileno(_file), 1) < 0 || dup2(fileno(_file), 2) < 0) {
        restore();
        std::fclose(_file);
        throw std::runtime_error("StandardStreamsCapture: cannot redirect the standard streams");
    }
}

StandardStreamsCapture::~StandardStreamsCapture() {
    // Left without text() (a failed assertion returned early): what was
    // caught, the failure's own report included, goes where it was meant to.
    if (_out >= 0) {
        const std::string caught = text();
        std::fwrite(caught.data(), 1, caught.size(), stderr);
    }
    std::fclose(_file);
}

std::string StandardStreamsCapture::text() {
    restore();
    std::string content;
    // Both streams write to one file, so their text comes back interleaved in the order it was
    // written.
    std::rewind(_file);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, _file)) > 0;)
        content.append(buffer, got);
    return content;
}

void StandardStreamsCapture::restore() {
    // Flushing before the dup2 sends buffered captured text into the file and not to the restored
    // streams.
    std::fflush(nullptr);
    if (_out >= 0) {
        dup2(_out, 1);
        close(_out);
        _out = -1;
    }
    if (_err >= 0) {
        dup2(_err, 2);
        close(_err);
        _err = -1;
    }
}

} // namespace test
} // namespace kivo
