#include "plugins/opengl/win/x11.h"

#include <log4cpp/Category.hh>

#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.win32.x11");

thread_local ErrorTrap* currentTrap = nullptr;

std::mutex watchedMutex;
// Never destroyed: the I/O handler may run on a thread that outlives the
// library's static objects.
std::map<Display*, std::function<void()>>& watched() {
    static auto* connections = new std::map<Display*, std::function<void()>>();
    return *connections;
}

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

bool isWatched(Display* display) {
    std::lock_guard<std::mutex> lock(watchedMutex);
    return watched().count(display) != 0;
}

int onIOError(Display* display) {
    if (isWatched(display)) {
        logger.error("lost the connection to the X server");
        return 0;
    }
    return previousIOErrorHandler ? previousIOErrorHandler(display) : 0;
}

void onConnectionLost(Display* display, void*) {
    std::function<void()> lost;
    {
        std::lock_guard<std::mutex> lock(watchedMutex);
        auto it = watched().find(display);
        if (it != watched().end())
            lost = it->second;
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
    });
}

void watchConnection(Display* display, std::function<void()> lost) {
    {
        std::lock_guard<std::mutex> lock(watchedMutex);
        watched()[display] = lost;
    }
    XSetIOErrorExitHandler(display, onConnectionLost, nullptr);
}

void unwatchConnection(Display* display) {
    std::lock_guard<std::mutex> lock(watchedMutex);
    watched().erase(display);
}

ErrorTrap::ErrorTrap(Display* display) : _display(display), _previous(currentTrap) {
    XSync(_display, False);
    currentTrap = this;
}

int ErrorTrap::error() {
    XSync(_display, False);
    return _error;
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
