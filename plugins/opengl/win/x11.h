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
// the process, and the I/O error handler; SIGPIPE, when the process left it
// at its default, is ignored. Safe to call more than once.
void installErrorHandlers();

// Keeps the process alive when the server goes away under this connection:
// lost runs (on whichever thread noticed) instead of the process exiting.
// With raiseElsewhere, a loss met outside of the plug-in's own calls (see
// OwnCall) is thrown as kivo::core::error "lost the connection to the X
// server" out of the call that met it: the GL driver turns a host's GL
// calls into requests on the GL connection, and after a failed one goes on
// with answers it never got (a window size never written, and a frame
// buffer of that size cleared).
void watchConnection(Display* display, std::function<void()> lost, bool raiseElsewhere = false);
// Before a watched connection is closed; on the thread that used it last.
void unwatchConnection(Display* display);

// Whether the server went away under a watched connection. Nothing may be
// asked of such a connection any more, GLX included: Xlib no longer sends
// what is queued on it, and once its request buffer is full the next
// request writes through a null pointer. Lets go of the calling thread's
// lost connections first (see releaseLostConnections), so call it outside
// of Xlib.
bool connectionLost(Display* display);

// Marks one of the plug-in's own calls on the calling thread while it
// lives: a loss it meets is reported by the call itself once Xlib and GLX
// have returned (GLX may hold locks of its own meanwhile).
class OwnCall {
public:
    OwnCall();
    ~OwnCall();
    OwnCall(const OwnCall&) = delete;
    OwnCall& operator=(const OwnCall&) = delete;
};

// Xlib keeps a lost connection locked for the thread that found it lost:
// any other thread that touches it afterwards would wait for ever. Lets go
// of those the calling thread holds; call it outside of Xlib. A thread that
// ends lets go of its own; a loss thrown out of a GL call holds nothing.
void releaseLostConnections();

// While it lives, X errors that reach the calling thread are recorded here
// instead of being logged. X reports errors asynchronously, so the trap
// waits for the server on the connection its requests use: once before it
// starts, so errors of earlier requests are not taken for its own, and
// again when its result is read, so its own have arrived. Read error()
// after the last request the trap covers. On a lost connection it waits
// for nothing, and error() tells of the loss.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // The first error code caught, 0 when none; -1 when the connection
    // was lost.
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
