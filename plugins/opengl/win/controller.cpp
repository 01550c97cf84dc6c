/*
 * Implements the window controller singleton's start-up, its task hand-off, screen-size changes
 * and its exit. instance creates the controller once under a mutex and registers an exit hook. The
 * constructor sets up connections and wake descriptors through setup and setup_directx, then
 * starts the controller and input threads and waits until both have started. Other threads reach
 * the controller thread through defer, which queues a task, wakes the loop through an eventfd and
 * blocks until the task is marked finished, then rethrows whatever the task threw. Screen-size
 * changes are counted, so the size saved at the first change comes back when the last holder
 * releases it, or at exit.
 */
#include "plugins/opengl/win/Controller.h"

#include "core/error.h"
#include "plugins/opengl/win/x11.h"

#include <boost/bind/bind.hpp>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <log4cpp/Category.hh>

#include <cassert>
#include <cstdlib>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.win32.controller");

// Read with an acquire load outside the mutex; written once, under creationMutex, with a release
// store.
Controller* singleton = nullptr;
boost::mutex creationMutex;

// How long exit waits for each of the two threads to leave its loop.
const boost::chrono::seconds exitJoinTimeout(5);

} // namespace

ControllerTask::ControllerTask(boost::function<void()> task) : function(task) {}

// The second check under the lock keeps two racing callers from both constructing. If the
// constructor throws, singleton stays null and a later call tries again. The exit hook is
// registered once, only after an object exists.
Controller* Controller::instance() {
    if (Controller* controller = __atomic_load_n(&singleton, __ATOMIC_ACQUIRE))
        return controller;
    boost::mutex::scoped_lock lock(creationMutex);
    if (!singleton) {
        Controller* controller = new Controller();
        __atomic_store_n(&singleton, controller, __ATOMIC_RELEASE);
        std::atexit(&Controller::at_exit);
    }
    return singleton;
}

Controller::Controller()
    : _thread_started(false), _stopped(false), _input_thread_started(false), _display(nullptr), _input_display(nullptr), _gl_display(nullptr),
      _wake_fd(-1), _input_wake_fd(-1), _xi_opcode(0), _quit(false), _display_lost(false),
      _input_display_lost(false), _warps(0), _shut_down(false), _invisible_cursor(0), _wm_protocols(0), _wm_delete_window(0),
      _mode_holders(0), _saved_size_index(0), _saved_rotation(0), _focus(0) {
    logger.debug("Controller()");
    // Zero marks a key without a scan code until the table is filled.
    for (int& code : _scan_codes)
        code = 0;
    // The connections are made before the threads start, so that a failure
    // leaves no thread behind; everything made so far is let go on the way
    // out.
    try {
        setup();
        setup_directx();
    } catch (...) {
        // On failure, each connection made so far stops being watched and is closed, and each wake
        // descriptor made so far is closed.
        for (_XDisplay* display : {_display, _input_display, _gl_display}) {
            if (display) {
                unwatchConnection(display);
                XCloseDisplay(display);
            }
        }
        for (int fd : {_wake_fd, _input_wake_fd})
            if (fd >= 0)
                ::close(fd);
        throw;
    }
    _thread.reset(new boost::thread(boost::bind(&Controller::run, this)));
    _input_thread.reset(new boost::thread(boost::bind(&Controller::run_directx, this)));
    // Spins until both threads have set their started flags; isControllerThread and defer depend
    // on _thread_started.
    while (!_thread_started.load() || !_input_thread_started.load())
        boost::this_thread::yield();
}

Controller::~Controller() = default;

void Controller::setup() {
    // Xlib needs this before any other call when connections are used from several threads.
    XInitThreads();
    installErrorHandlers();
    _display = XOpenDisplay(nullptr);
    if (!_display)
        throw core::error("unable to open display");
    // A second, separate connection to the same display, for GL contexts.
    _gl_display = XOpenDisplay(DisplayString(_display));
    if (!_gl_display)
        throw core::error("unable to open display");
    watchConnection(_display, [this] { connection_lost(_display); });
    // Hosts draw on this one with GL calls that never pass the plug-in.
    watchConnection(_gl_display, [this] { connection_lost(_gl_display); }, true);
    // Nonblocking, so that writes that wake the loop never block the writer.
    _wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wake_fd < 0)
        throw core::error("unable to register window class");

    _wm_protocols = XInternAtom(_display, "WM_PROTOCOLS", False);
    _wm_delete_window = XInternAtom(_display, "WM_DELETE_WINDOW", False);

    // A grab hides the pointer with an empty cursor.
    const ::Window root = DefaultRootWindow(_display);
    // With its one bit clear and the bitmap serving as its own mask, the cursor draws nothing.
    char empty = 0;
    Pixmap pixmap = XCreateBitmapFromData(_display, root, &empty, 1, 1);
    XColor black = {};
    _invisible_cursor = XCreatePixmapCursor(_display, pixmap, pixmap, &black, &black, 0, 0);
    // The cursor no longer needs the pixmap once it is made.
    XFreePixmap(_display, pixmap);
    // Round-trip so that errors from the calls above arrive during setup.
    XSync(_display, False);
}

void Controller::defer(boost::function<void()> task) {
    assert(_thread_started.load() && "_thread_id");
    // On its own thread the controller would wait for itself.
    if (isControllerThread()) {
        task();
        return;
    }
    // Shared, so the queue and this waiting thread both keep the entry alive until it is done.
    boost::shared_ptr<ControllerTask> entry(new ControllerTask(task));
    {
        // Checking _stopped and pushing under the same lock means no task is queued after the loop
        // has ended, where it would never finish.
        core::Lockable::ScopedLock lock(_tasks);
        if (_stopped)
            throw core::error("window controller is not running");
        _tasks.push(entry);
    }
    wake(_wake_fd);
    boost::mutex::scoped_lock lock(entry->mutex);
    // The loop covers spurious wakeups, and finished also covers a task that ran before the wait
    // began.
    while (!entry->finished)
        entry->done.wait(lock);
    if (entry->failure)
        std::rethrow_exception(entry->failure);
}

boost::shared_ptr<Device> Controller::createWindow(unsigned int width, unsigned int height, const std::string& title,
                                                   bool fullscreen) {
    // The device is filled on the controller thread; if do_create_window throws, defer rethrows
    // and the device is dropped.
    boost::shared_ptr<Device> device(new Device());
    defer(boost::bind(&Controller::do_create_window, this, device, width, height, title, fullscreen));
    return device;
}

void Controller::destroyWindow(boost::shared_ptr<Device> device) {
    defer(boost::bind(&Controller::do_destroy_window, this, device));
}

bool Controller::mouse_grab(WindowHandle window, bool grab) {
    bool result = false;
    // Capturing result by reference works because defer does not return before the task has run.
    defer([this, window, grab, &result] { result = do_mouse_grab(window, grab); });
    return result;
}

void Controller::clientSize(WindowHandle window, unsigned int& width, unsigned int& height) {
    defer([this, window, &width, &height] {
        XWindowAttributes attributes;
        ErrorTrap trap(_display);
        // Fails on either a failed call or an error the trap caught for this request.
        if (!XGetWindowAttributes(_display, window, &attributes) || trap.error())
            throw core::error("unable to get client size");
        width = static_cast<unsigned int>(attributes.width);
        height = static_cast<unsigned int>(attributes.height);
    });
}

Controller::ModeChange Controller::changeDisplayMode(unsigned int width, unsigned int height) {
    ModeChange result = MODE_UNAVAILABLE;
    defer([this, width, height, &result] { result = do_change_display_mode(width, height); });
    return result;
}

void Controller::releaseDisplayMode() { defer(boost::bind(&Controller::do_release_display_mode, this)); }

// Example: a screen at size index 0, with 1280x720 at index 2. Asking for 1280x720 sets index 2,
// raises the holder count from 0 to 1 and saves index 0 and its rotation. A later request for
// another listed size raises it to 2 without overwriting the saved size. A request matching the
// current size returns MODE_UNCHANGED and adds no holder.
Controller::ModeChange Controller::do_change_display_mode(unsigned int width, unsigned int height) {
    const ::Window root = DefaultRootWindow(_display);
    const int screen = DefaultScreen(_display);
    int eventBase = 0, errorBase = 0;
    XRRScreenConfiguration* config =
        XRRQueryExtension(_display, &eventBase, &errorBase) ? XRRGetScreenInfo(_display, root) : nullptr;
    // Without RandR, the only possible answer is whether the screen already has the asked size.
    if (!config) {
        const bool same = static_cast<unsigned int>(DisplayWidth(_display, screen)) == width &&
                          static_cast<unsigned int>(DisplayHeight(_display, screen)) == height;
        return same ? MODE_UNCHANGED : MODE_UNAVAILABLE;
    }
    int count = 0;
    XRRScreenSize* sizes = XRRConfigSizes(config, &count);
    Rotation rotation = 0;
    const int current = XRRConfigCurrentConfiguration(config, &rotation);
    auto matches = [&](int i) {
        return static_cast<unsigned int>(sizes[i].width) == width && static_cast<unsigned int>(sizes[i].height) == height;
    };
    ModeChange result = MODE_UNAVAILABLE;
    if (current >= 0 && current < count && matches(current)) {
        result = MODE_UNCHANGED;
    } else {
        for (int i = 0; i < count; ++i) {
            if (!matches(i))
                continue;
            // The current rotation is kept; only the size index changes.
            if (XRRSetScreenConfig(_display, config, root, i, rotation, CurrentTime) == RRSetConfigSuccess) {
                if (_mode_holders++ == 0) {
                    _saved_size_index = current;
                    _saved_rotation = rotation;
                }
                result = MODE_CHANGED;
            }
            // Stops at the first matching size, whether or not it was set; a refused change leaves
            // MODE_UNAVAILABLE and no holder.
            break;
        }
    }
    XRRFreeScreenConfigInfo(config);
    XSync(_display, False);
    return result;
}

void Controller::do_release_display_mode() {
    // A release without a holder is ignored; the last release restores the saved size.
    if (_mode_holders > 0 && --_mode_holders == 0)
        restore_display_mode();
}

void Controller::restore_display_mode() {
    const ::Window root = DefaultRootWindow(_display);
    XRRScreenConfiguration* config = XRRGetScreenInfo(_display, root);
    if (!config)
        return;
    if (XRRSetScreenConfig(_display, config, root, _saved_size_index, _saved_rotation, CurrentTime) !=
        RRSetConfigSuccess)
        logger.warn("unable to restore the screen size");
    XRRFreeScreenConfigInfo(config);
    XSync(_display, False);
}

_XDisplay* Controller::glDisplay() { return _gl_display; }

std::string Controller::displayName() { return DisplayString(_display); }

bool Controller::isControllerThread() const {
    // _thread_id is only compared once the started flag is set.
    return _thread_started.load() && boost::this_thread::get_id() == _thread_id;
}

void Controller::fire(const boost::function<void()>& emit) {
    // A slot that throws must not end the thread that serves every window.
    try {
        emit();
    } catch (const std::exception& e) {
        logger.error(std::string("exception in a window event handler: ") + e.what());
    } catch (...) {
        logger.error("unknown exception in a window event handler");
    }
}

// Adds 1 to the eventfd counter; a write that fails while the counter is full is ignored, since a
// wake is already pending then.
void Controller::wake(int fd) {
    const uint64_t one = 1;
    ssize_t written = ::write(fd, &one, sizeof one);
    (void)written;
}

// Only the controller and input connections get a flag; both threads are woken in every case.
void Controller::connection_lost(_XDisplay* display) {
    if (display == _display)
        _display_lost.store(true);
    else if (display == _input_display)
        _input_display_lost.store(true);
    wake(_wake_fd);
    wake(_input_wake_fd);
}

void Controller::at_exit() {
    if (singleton)
        singleton->shutdown();
}

// The two threads never stop on their own. Left running into exit they
// would meet log categories, handlers and libraries already torn down, so
// they are asked to leave their loops and waited for first; the screen size
// goes back as it was.
void Controller::shutdown() {
    // at_exit can reach here more than once; the flag makes later calls do nothing.
    if (_shut_down)
        return;
    _shut_down = true;
    _quit.store(true);
    wake(_wake_fd);
    wake(_input_wake_fd);
    bool joined = true;
    // A thread cannot join itself, so exit on one of these threads, or a thread still inside its
    // loop after the timeout, counts as not joined.
    for (const boost::shared_ptr<boost::thread>& thread : {_thread, _input_thread}) {
        if (!thread || thread->get_id() == boost::this_thread::get_id())
            joined = false;
        else if (!thread->try_join_for(exitJoinTimeout))
            joined = false;
    }
    // The screen is restored only when both threads have ended and the controller's connection
    // still stands, because restore_display_mode uses that connection.
    if (joined && _mode_holders > 0 && !_display_lost.load()) {
        _mode_holders = 0;
        restore_display_mode();
    }
}

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
