#include "plugins/opengl/win/x11.h"

#include "core/error.h"

#include <log4cpp/Category.hh>

#include <csignal>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.win32.x11");

thread_local ErrorTrap* currentTrap = nullptr;

struct Watched {
    std::function<void()> lost;
    bool raiseElsewhere = false;
    bool gone = false;
};

thread_local int ownCalls = 0;

std::mutex watchedMutex;
// Never destroyed: the I/O handler may run on a thread that outlives the
// library's static objects.
std::map<Display*, Watched>& watched() {
    static auto* connections = new std::map<Display*, Watched>();
    return *connections;
}

// The lost connections that Xlib holds locked for this thread: its I/O
// error path takes the connection's user lock, meant for a process about to
// exit, and never gives it back. One entry per time it did so.
struct HeldConnections {
    std::vector<Display*> displays;
    ~HeldConnections() { release(); }

    void release() {
        std::vector<Display*> held;
        held.swap(displays);
        for (Display* display : held) {
            {
                // A connection closed in the meantime is gone with its lock.
                std::lock_guard<std::mutex> lock(watchedMutex);
                if (!watched().count(display))
                    continue;
            }
            XUnlockDisplay(display);
        }
    }
};

thread_local HeldConnections heldConnections;

XIOErrorHandler previousIOErrorHandler = nullptr;

int onError(Display* display, XErrorEvent* event) {
    if (currentTrap) {
        currentTrap->record(event->error_code);
        return 0;
    }
    if (logger.isErrorEnabled()) {
        char text[256] = {0};
        XGetErrorText(display, event->error_code, text, sizeof text);
        std::ostringstream message;
        message << "X error: " << text << " (request " << static_cast<int>(event->request_code) << "."
                << static_cast<int>(event->minor_code) << ", resource 0x" << std::hex << event->resourceid << ")";
        logger.error(message.str());
    }
    return 0;
}

// Runs inside the Xlib call that met the loss, which goes on once this
// returns: it may not touch the connection, nor take its lock back.
int onIOError(Display* display) {
    bool ours = false, raise = false;
    std::function<void()> lost;
    {
        std::lock_guard<std::mutex> lock(watchedMutex);
        auto it = watched().find(display);
        if (it != watched().end()) {
            it->second.gone = true;
            ours = true;
            raise = it->second.raiseElsewhere && ownCalls == 0;
            if (!raise)
                heldConnections.displays.push_back(display);
            lost = it->second.lost;
        }
    }
    if (!ours)
        return previousIOErrorHandler ? previousIOErrorHandler(display) : 0;
    logger.error("lost the connection to the X server");
    if (raise) {
        // Xlib's exit handler, which would run lost, is left out with the
        // rest of the call. The exception passes only C frames of Xlib and
        // the driver, all with unwind tables. Outside of GLX calls, which
        // run as the plug-in's own, the driver reaches the server holding
        // no lock of its own (it asks for the window's size when a drawing
        // call follows a swap). The lock Xlib keeps for this thread goes
        // here, not later: nothing of Xlib's runs after this on the way
        // out, and the thread may never call the plug-in again nor end (it
        // may wait for another that still draws on the connection).
        XUnlockDisplay(display);
        if (lost)
            lost();
        throw core::error("lost the connection to the X server");
    }
    return 0;
}

void onConnectionLost(Display* display, void*) {
    std::function<void()> lost;
    {
        std::lock_guard<std::mutex> lock(watchedMutex);
        auto it = watched().find(display);
        if (it != watched().end())
            lost = it->second.lost;
    }
    if (lost)
        lost();
}

} // namespace

void installErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(onError);
        previousIOErrorHandler = XSetIOErrorHandler(onIOError);
        // Requests go to the server with plain writes: one that meets the
        // closed socket of a server gone away would end the process with
        // SIGPIPE before Xlib could report the loss. A process that keeps
        // the default for it has it ignored; one with its own choice keeps
        // that.
        struct sigaction current = {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_DFL) {
            struct sigaction ignore = {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

void watchConnection(Display* display, std::function<void()> lost, bool raiseElsewhere) {
    {
        std::lock_guard<std::mutex> lock(watchedMutex);
        watched()[display] = Watched{lost, raiseElsewhere, false};
    }
    XSetIOErrorExitHandler(display, onConnectionLost, nullptr);
}

void unwatchConnection(Display* display) {
    releaseLostConnections();
    std::lock_guard<std::mutex> lock(watchedMutex);
    watched().erase(display);
}

bool connectionLost(Display* display) {
    releaseLostConnections();
    std::lock_guard<std::mutex> lock(watchedMutex);
    auto it = watched().find(display);
    return it != watched().end() && it->second.gone;
}

void releaseLostConnections() { heldConnections.release(); }

OwnCall::OwnCall() { ++ownCalls; }

OwnCall::~OwnCall() { --ownCalls; }

ErrorTrap::ErrorTrap(Display* display) : _display(display), _previous(currentTrap) {
    if (!connectionLost(_display))
        XSync(_display, False);
    currentTrap = this;
}

int ErrorTrap::error() {
    if (connectionLost(_display))
        return -1;
    XSync(_display, False);
    // The round trip itself may be what met the loss.
    return connectionLost(_display) ? -1 : _error;
}

ErrorTrap::~ErrorTrap() { currentTrap = _previous; }

void ErrorTrap::record(int code) {
    if (!_error)
        _error = code;
}

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
