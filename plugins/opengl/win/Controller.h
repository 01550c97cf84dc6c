#pragma once

// The process-wide window controller: one thread that owns every X window,
// runs the event loop and executes work handed to it with defer, and one
// input thread that reads keys and pointer events (XInput 2) and fires them
// for the focused window. Both threads live until the process ends.
//
// No X header is included: X's names collide with the plug-in's.

#include "core/SafeQueue.h"
#include "core/ref_ptr.h"
#include "plugins/opengl/OpenGL.h"

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

struct _XDisplay;
union _XEvent;

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

// The WM_CLASS of every window the controller makes.
extern const char* window_class_name;

// One function handed to the controller thread.
struct ControllerTask : core::ref_ptr<ControllerTask> {
    explicit ControllerTask(boost::function<void()> task);

    boost::function<void()> function;
    boost::mutex mutex;
    boost::condition done;
    // Set under mutex once the function has run, so that a waiter that
    // starts waiting late still sees it.
    bool finished = false;
    // What the function threw, for the thread that deferred it.
    std::exception_ptr failure;
};

class Controller : boost::noncopyable {
public:
    static Controller* instance();
    ~Controller();

    typedef boost::signals2::signal<void(WindowHandle window, bool focused)> focus_signal_type;
    typedef boost::signals2::signal<void(WindowHandle window, unsigned int width, unsigned int height)>
        size_signal_type;
    typedef boost::signals2::signal<void(WindowHandle window, int code, bool pressed)> key_signal_type;
    // A motion gives the pointer's position and the number of warps made
    // before it was read (see warps()).
    typedef boost::signals2::signal<void(WindowHandle window, int x, int y, std::uint64_t warpsBefore)>
        motion_signal_type;
    typedef boost::signals2::signal<void(WindowHandle window, int code, bool pressed)> button_signal_type;

    // Fired on the controller thread.
    focus_signal_type focus_signal;
    size_signal_type size_signal;
    // Fired on the input thread, for the focused window.
    key_signal_type key_signal;
    motion_signal_type motion_signal;
    button_signal_type button_signal;

    // Makes a window on the controller thread: the given client size,
    // windowed or full screen (frameless at the screen's corner), mapped and
    // focused. Throws "unable to create window", "unable to choose pixel
    // format" or "unable to set pixel format".
    boost::shared_ptr<Device> createWindow(unsigned int width, unsigned int height, const std::string& title,
                                           bool fullscreen);
    void destroyWindow(boost::shared_ptr<Device> device);
    // Hides the pointer and confines it to the window, or shows and frees
    // it; false when the server refused the grab.
    bool mouse_grab(WindowHandle window, bool grab);
    // Lets the input thread see the window's keys, buttons, motion and focus.
    void directx_add_window(WindowHandle window);
    // The name of a key code, from the keyboard map read at start-up.
    std::string key_name(int code);

    // The client size of a window, as the server has it now.
    void clientSize(WindowHandle window, unsigned int& width, unsigned int& height);
    // Moves the pointer to a client position of the window; runs on the
    // calling thread. The warp is counted once the server has it.
    void warp(WindowHandle window, int x, int y);
    // Warps made so far.
    std::uint64_t warps() const { return _warps.load(); }

    enum ModeChange { MODE_UNCHANGED, MODE_CHANGED, MODE_UNAVAILABLE };
    // Asks for a screen size of width x height. A screen already at that size
    // is MODE_UNCHANGED; after MODE_CHANGED the caller holds the mode and
    // gives it back with releaseDisplayMode (the size before the first
    // change returns when the last holder does, or at exit).
    ModeChange changeDisplayMode(unsigned int width, unsigned int height);
    void releaseDisplayMode();

    // The connection that GL contexts use, shared by every thread.
    _XDisplay* glDisplay();
    // The name of the display the controller is connected to.
    std::string displayName();
    bool isControllerThread() const;

    static std::string event_name(int type);

protected:
    Controller();

    // Runs task on the controller thread and returns when it has run,
    // rethrowing what it threw. On the controller thread itself it runs the
    // task at once.
    void defer(boost::function<void()> task);
    void setup();
    void setup_directx();
    void run();
    void run_directx();
    std::string _key_name(int code);

private:
    static const int MAX_KEYS = 256;

    struct WindowInfo {
        unsigned long colormap;
        unsigned int width;
        unsigned int height;
    };

    // What one pass of the input thread collected, handed out in this
    // order: keys, buttons, one motion.
    struct InputPass {
        std::vector<std::pair<int, bool>> keys;
        std::vector<std::pair<int, bool>> buttons;
        bool moved = false;
    };

    void do_create_window(boost::shared_ptr<Device> device, unsigned int width, unsigned int height,
                          const std::string& title, bool fullscreen);
    void do_destroy_window(boost::shared_ptr<Device> device);
    bool do_mouse_grab(WindowHandle window, bool grab);
    ModeChange do_change_display_mode(unsigned int width, unsigned int height);
    void do_release_display_mode();
    void restore_display_mode();
    void set_window_properties(WindowHandle window, const std::string& title, bool fullscreen);
    bool wait_for_map(WindowHandle window);

    void window_proc(_XEvent& event);
    void run_tasks();
    void fail_remaining_tasks();
    void input_event(_XEvent& event, InputPass& pass);
    void flush_pass(InputPass& pass);
    void release_held_keys(WindowHandle window);
    // Fires a signal; what a slot throws is logged, not let through.
    void fire(const boost::function<void()>& emit);

    void wake(int fd);
    void connection_lost(_XDisplay* display);
    void shutdown();
    static void at_exit();

    std::map<WindowHandle, bool> _cursor_visible;
    boost::shared_ptr<boost::thread> _thread;
    boost::thread::id _thread_id;
    std::atomic<bool> _thread_started;
    core::SafeQueue<boost::shared_ptr<ControllerTask>> _tasks;
    // Guarded by _tasks' lock: no task is queued once the loop has ended.
    bool _stopped;
    std::string _key_names[MAX_KEYS];
    boost::shared_ptr<boost::thread> _input_thread;
    std::atomic<bool> _input_thread_started;

    // The controller thread's own connection; no other thread touches it
    // once the thread runs.
    _XDisplay* _display;
    // The input thread's connection; others use it only for the pointer
    // (selection, grab, warp) and wake the input thread afterwards.
    _XDisplay* _input_display;
    _XDisplay* _gl_display;
    int _wake_fd;
    int _input_wake_fd;
    int _xi_opcode;
    std::atomic<bool> _quit;
    std::atomic<bool> _display_lost;
    std::atomic<bool> _input_display_lost;
    std::atomic<std::uint64_t> _warps;
    bool _shut_down;
    unsigned long _invisible_cursor;
    unsigned long _wm_protocols;
    unsigned long _wm_delete_window;
    // X key code -> scan code, 0 for keys without one.
    int _scan_codes[256];
    std::map<WindowHandle, WindowInfo> _window_info;

    // Screen-size changes, on the controller thread.
    int _mode_holders;
    int _saved_size_index;
    unsigned short _saved_rotation;

    // Input thread state.
    WindowHandle _focus;
    std::map<WindowHandle, std::set<int>> _held_keys;
};

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
