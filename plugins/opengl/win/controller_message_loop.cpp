#include "plugins/opengl/win/Controller.h"

#include "core/error.h"
#include "plugins/opengl/win/x11.h"

#include <X11/Xlib.h>

#include <log4cpp/Category.hh>

#include <cstdint>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.win32.controller_message_loop");

const char* const eventNames[] = {
    nullptr,          nullptr,         "KeyPress",       "KeyRelease",       "ButtonPress",     "ButtonRelease",
    "MotionNotify",   "EnterNotify",   "LeaveNotify",    "FocusIn",          "FocusOut",        "KeymapNotify",
    "Expose",         "GraphicsExpose", "NoExpose",      "VisibilityNotify", "CreateNotify",    "DestroyNotify",
    "UnmapNotify",    "MapNotify",     "MapRequest",     "ReparentNotify",   "ConfigureNotify", "ConfigureRequest",
    "GravityNotify",  "ResizeRequest", "CirculateNotify", "CirculateRequest", "PropertyNotify", "SelectionClear",
    "SelectionRequest", "SelectionNotify", "ColormapNotify", "ClientMessage", "MappingNotify",  "GenericEvent",
};

void drain(int fd) {
    uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

} // namespace

std::string Controller::event_name(int type) {
    if (type >= 0 && type < static_cast<int>(sizeof eventNames / sizeof eventNames[0]) && eventNames[type])
        return eventNames[type];
    return "EVENT_" + std::to_string(type);
}

// The controller thread: X events of every window, and the tasks handed
// over by defer, whose wake-up comes through an eventfd beside the X
// connection.
void Controller::run() {
    logger.debug("Controller::run()");
    pthread_setname_np(pthread_self(), "kivo-controller");
    _thread_id = boost::this_thread::get_id();
    _thread_started.store(true);

    const int xfd = ConnectionNumber(_display);
    while (!_quit.load() && !_display_lost.load()) {
        // Events already read into Xlib's queue (by a task's round trip, for
        // example) do not make the socket readable again: take them first.
        while (!_quit.load() && !_display_lost.load() && XPending(_display) > 0) {
            XEvent event;
            XNextEvent(_display, &event);
            if (logger.isDebugEnabled())
                logger.debug("Controller::run got message: " + event_name(event.type));
            window_proc(event);
        }
        if (_quit.load() || _display_lost.load())
            break;
        pollfd fds[2] = {{xfd, POLLIN, 0}, {_wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents & POLLIN) {
            drain(_wake_fd);
            logger.debug("WM_USER");
            run_tasks();
        }
    }
    if (_display_lost.load())
        logger.error("window controller stopped: lost the connection to the X server");
    releaseLostConnections();
    fail_remaining_tasks();
    logger.debug("Controller::~run()");
}

void Controller::run_tasks() {
    while (!_tasks.empty()) {
        logger.debug("got task to do");
        boost::shared_ptr<ControllerTask> task = _tasks.pop();
        try {
            task->function();
        } catch (...) {
            task->failure = std::current_exception();
        }
        {
            boost::mutex::scoped_lock lock(task->mutex);
            task->finished = true;
        }
        task->done.notify_all();
    }
}

// Once the loop has ended nobody would run a task: those still queued fail,
// and defer refuses new ones, so no caller waits for ever.
void Controller::fail_remaining_tasks() {
    {
        core::Lockable::ScopedLock lock(_tasks);
        _stopped = true;
    }
    while (!_tasks.empty()) {
        boost::shared_ptr<ControllerTask> task = _tasks.pop();
        {
            boost::mutex::scoped_lock lock(task->mutex);
            task->failure = std::make_exception_ptr(core::error("window controller is not running"));
            task->finished = true;
        }
        task->done.notify_all();
    }
}

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
