#pragma once

// X error handling shared by the back end's connections. Only sources of
// the back end include this (it brings the X headers).

#include <X11/Xlib.h>

#include <functional>

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

// Installs the process-wide X error handler, which logs instead of ending
// the process, and the I/O error handler. Safe to call more than once.
void installErrorHandlers();

// Keeps the process alive when the server goes away under this connection:
// lost runs (on whichever thread noticed) instead of the process exiting,
// and later calls on the connection return at once.
void watchConnection(Display* display, std::function<void()> lost);
// Before a watched connection is closed.
void unwatchConnection(Display* display);

// While it lives, X errors that reach the calling thread are recorded here
// instead of being logged. X reports errors asynchronously, so the trap
// waits for the server on the connection its requests use: once before it
// starts, so errors of earlier requests are not taken for its own, and
// again when its result is read, so its own have arrived. Read error()
// after the last request the trap covers.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // The first error code caught, 0 when none.
    int error();
    void record(int code);

private:
    Display* _display;
    int _error = 0;
    ErrorTrap* _previous;
};

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
