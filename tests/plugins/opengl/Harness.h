#pragma once

// Helpers of the OpenGL plug-in's window and input suites.

#include "plugins/opengl/windowimpl.h"
#include "plugins/opengl/win/Controller.h"
#include "tests/support/Errors.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

struct _XDisplay;

namespace kivo {
namespace test {

// Reaches the controller's defer.
struct ControllerAccess : plugins::opengl::win::Controller {
    using Controller::defer;
    static ControllerAccess* get() { return static_cast<ControllerAccess*>(Controller::instance()); }
};

// A window made the way the plug-in makes one: the platform window, then
// its keyboard and mouse.
boost::shared_ptr<plugins::opengl::WindowImpl> openWindow(const boost::shared_ptr<plugins::opengl::WindowSystem>& system,
                                                          unsigned int width, unsigned int height,
                                                          const std::string& title = "kivo test",
                                                          bool fullscreen = false);

// What a signal reported, in order, from whichever thread.
template <class T>
class Recorder {
public:
    void add(const T& entry) {
        std::lock_guard<std::mutex> lock(_mutex);
        _entries.push_back(entry);
    }
    std::vector<T> entries() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entries;
    }
    size_t size() const { return entries().size(); }
    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _entries.clear();
    }

private:
    mutable std::mutex _mutex;
    std::vector<T> _entries;
};

// Whether the calling thread has a GL context current.
bool glContextCurrent();

// Top-level X windows on the display whose WM_CLASS is the plug-in's.
int countPluginWindows(const std::string& display);

// The window's _NET_WM_STATE holds the full-screen state.
bool hasFullscreenState(const std::string& display, unsigned long window);

// The X window named title, or 0 when there is none.
unsigned long findWindowNamed(const std::string& display, const std::string& title);

// The size of a window as the server has it.
void windowSize(const std::string& display, unsigned long window, int& width, int& height);

// Keeps resizing a window from a thread and a connection of its own until
// stopped (or destroyed), at most ten seconds, as fast as the server takes it.
class Resizer {
public:
    Resizer() = default;
    ~Resizer();
    void start(const std::string& display, unsigned long window);
    void stop();

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Offers one more screen size on the server (Xvfb starts with only its own).
void addScreenMode(const std::string& display, int width, int height);

// The screen size the server is set to.
void currentScreenSize(const std::string& display, int& width, int& height);

// The size of the screen.
void screenSize(const std::string& display, int& width, int& height);

// Asks the window to close the way a window manager's close box does.
void sendCloseRequest(const std::string& display, unsigned long window);

// The window exists and is shown.
bool isViewable(const std::string& display, unsigned long window);

// The names of the process's threads that equal name.
int threadsNamed(const std::string& name);

// The pointer's position on the screen.
void pointerPosition(const std::string& display, int& x, int& y);

// A window of another program, on a connection of its own.
class PlainWindow {
public:
    PlainWindow(const std::string& display, int x, int y, int width, int height);
    ~PlainWindow();
    PlainWindow(const PlainWindow&) = delete;
    PlainWindow& operator=(const PlainWindow&) = delete;
    unsigned long id() const { return _window; }

private:
    ::_XDisplay* _display;
    unsigned long _window;
};

// Another program holding the pointer grabbed while it lives.
class PointerGrab {
public:
    explicit PointerGrab(const std::string& display);
    ~PointerGrab();
    PointerGrab(const PointerGrab&) = delete;
    PointerGrab& operator=(const PointerGrab&) = delete;

private:
    ::_XDisplay* _display;
};

// Counts the server's repeats of held keys in a window, as another program
// listening to it sees them.
class RepeatCounter {
public:
    RepeatCounter(const std::string& display, unsigned long window);
    ~RepeatCounter();
    RepeatCounter(const RepeatCounter&) = delete;
    RepeatCounter& operator=(const RepeatCounter&) = delete;
    int repeats();

private:
    ::_XDisplay* _display;
    int _opcode = 0;
    int _repeats = 0;
};

// Held keys start repeating after delay and repeat every interval (ms).
void setAutoRepeat(const std::string& display, unsigned int delay, unsigned int interval);

} // namespace test
} // namespace kivo
