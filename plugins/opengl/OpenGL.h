#pragma once

// The public face of the OpenGL plug-in: windows with keyboard and mouse,
// views, GL contexts and Cg contexts. Every call between modules goes
// through the virtual operations declared here, so their order is part of
// the interface between the libraries. No window-system header is included
// here: its names (Window, KeySym, None, Bool) collide with these and with Qt.

#include "core/Lockable.h"
#include "core/Plugin.h"
#include "core/ref_ptr.h"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <deque>
#include <string>

namespace kivo {
namespace core {
class Core;
}
namespace plugins {
namespace opengl {

class Window;
class Keyboard;
class Mouse;
class Context;
class Cg;
class CgProgram;
struct WindowSystem;

// The window system's handle of a window (an X window id).
typedef unsigned long WindowHandle;

// The platform handles of one window, filled on the window controller's
// thread when the window is made.
struct Device : core::ref_ptr<Device> {
    Device();
    virtual ~Device();

    WindowHandle hwnd = 0;
    // The GLX frame-buffer configuration chosen for the window before it was
    // made (its GLX_FBCONFIG_ID); contexts for the window use the same one.
    int fbconfig = 0;
    // Whether making this window changed the screen size, which is given
    // back when the window goes.
    bool holdsDisplayMode = false;
};

// The plug-in's interface, found by the core under pluginName().
class OpenGL : public core::Plugin {
public:
    virtual ~OpenGL();
    virtual boost::shared_ptr<Context> createContext(boost::shared_ptr<Window> window) = 0;
    virtual boost::shared_ptr<Cg> createCg() = 0;
    virtual boost::shared_ptr<Window> createWindow(unsigned int width, unsigned int height,
                                                   const std::string& title, bool fullscreen) = 0;
    virtual boost::shared_ptr<core::Core> core() = 0;

    static std::string pluginName();
};

// A rectangle of a window that GL output goes to, in window pixels, with
// its corner given the way glViewport takes it.
class View : public core::ref_ptr<View> {
public:
    virtual ~View();
    virtual unsigned int width() = 0;
    virtual unsigned int height() = 0;
    virtual int x() = 0;
    virtual int y() = 0;
    virtual boost::shared_ptr<Window> window() = 0;
};

// A window with a GL-capable drawing surface; its own full-size view, and
// a recursive lock that is held while a context is created for it.
class Window : public View, public core::Lockable {
public:
    virtual ~Window();
    virtual boost::shared_ptr<View> createView(int x, int y, unsigned int width, unsigned int height) = 0;
    virtual Keyboard* keyboard() = 0;
    virtual Mouse* mouse() = 0;
    virtual Device* device() = 0;
    virtual boost::shared_ptr<WindowSystem> windowSystem() = 0;
};

// The keyboard of one window. Its state is written by the input thread and
// may be read from any thread; its signal fires on the input thread.
class Keyboard {
public:
    enum KeySym {
        KS_ESCAPE = 1,
        KS_TAB,
        KS_LCONTROL,
        KS_RCONTROL,
        KS_LALT,
        KS_RALT,
        KS_LSHIFT,
        KS_RSHIFT,
        KS_RETURN,
        KS_SPACE,
        KS_UP,
        KS_DOWN,
        KS_LEFT,
        KS_RIGHT,
        KS_HOME,
        KS_END,
        KS_PAGEUP,
        KS_PAGEDOWN,
        KS_DELETE,
        KS_INSERT,
        KS_PRINT,
        KS_BREAK,
        KS_F1,
        KS_F2,
        KS_F3,
        KS_F4,
        KS_F5,
        KS_F6,
        KS_F7,
        KS_F8,
        KS_F9,
        KS_F10,
        KS_F11,
        KS_F12,
        KS_0,
        KS_1,
        KS_2,
        KS_3,
        KS_4,
        KS_5,
        KS_6,
        KS_7,
        KS_8,
        KS_9,
        KS_A,
        KS_B,
        KS_C,
        KS_D,
        KS_E,
        KS_F,
        KS_G,
        KS_H,
        KS_I,
        KS_J,
        KS_K,
        KS_L,
        KS_M,
        KS_N,
        KS_O,
        KS_P,
        KS_Q,
        KS_R,
        KS_S,
        KS_T,
        KS_U,
        KS_V,
        KS_W,
        KS_X,
        KS_Y,
        KS_Z,
        KS_KP_0,
        KS_KP_1,
        KS_KP_2,
        KS_KP_3,
        KS_KP_4,
        KS_KP_5,
        KS_KP_6,
        KS_KP_7,
        KS_KP_8,
        KS_KP_9,
        KS_KP_DIVIDE,
        KS_KP_MULTIPLY,
        KS_KP_ADD,
        KS_KP_SUBTRACT,
        KS_KP_ENTER
    };

    // A key code in scan-code numbering: an index into the state table,
    // 0 to 255.
    typedef int KeyCode;
    typedef boost::signals2::signal<void(int code, bool pressed)> KeySignal;
    // Guards the event queue; not recursive.
    typedef core::TryLockable QueueLock;

    struct KeyEvent {
        KeyEvent(int code, bool pressed) : code(code), pressed(pressed) {}
        int code;
        bool pressed;
    };

    virtual ~Keyboard();
    virtual bool codeDown(KeyCode code) = 0;
    virtual bool keyDown(KeySym key) = 0;
    virtual KeySignal& keySignal() = 0;
    virtual KeyCode keyCode(KeySym key) = 0;
    virtual std::string keyName(KeyCode code) = 0;
    virtual bool queueing() = 0;
    virtual void setQueueing(bool on) = 0;
    // The caller must hold queueLock().
    virtual std::deque<KeyEvent>& eventQueue() = 0;
    virtual QueueLock& queueLock() = 0;
};

// The mouse of one window: pointer position, button state, grabbing for
// mouse-look, signals and an optional queue of button changes.
class Mouse {
public:
    enum MouseButton { MB_LEFT = 1, MB_RIGHT = 2, MB_MIDDLE = 3, MB_X1 = 4, MB_X2 = 5 };

    typedef int ButtonCode;
    typedef boost::signals2::signal<void(int code, bool pressed, int x, int y)> ButtonSignal;
    typedef boost::signals2::signal<void(int x, int y, int dx, int dy)> MotionSignal;
    typedef core::TryLockable QueueLock;

    struct MouseEvent {
        MouseEvent(int code, bool pressed, int x, int y) : code(code), pressed(pressed), x(x), y(y) {}
        int code;
        bool pressed;
        int x;
        int y;
    };

    virtual ~Mouse();
    virtual bool buttonDown(ButtonCode code) = 0;
    virtual ButtonCode buttonCode(MouseButton button) = 0;
    virtual std::string buttonName(ButtonCode code) = 0;
    // The last pointer position in client pixels, centre-relative while
    // grabbing.
    virtual int x() = 0;
    virtual int y() = 0;
    virtual ButtonSignal& buttonSignal() = 0;
    virtual MotionSignal& motionSignal() = 0;
    // Hides the pointer and confines it to the window, or frees it again;
    // false when the window system refused.
    virtual bool setGrabbing(bool grab) = 0;
    virtual bool grabbing() = 0;
    virtual void center() = 0;
    virtual void warp(int x, int y) = 0;
    virtual bool queueing() = 0;
    virtual void setQueueing(bool on) = 0;
    // The caller must hold queueLock().
    virtual std::deque<MouseEvent>& eventQueue() = 0;
    virtual QueueLock& queueLock() = 0;
};

// An OpenGL rendering context with its own extension record.
class Context : public core::ref_ptr<Context> {
public:
    virtual ~Context();
    // Binds the context and its extension record to the calling thread,
    // drawing to the window.
    virtual void makeCurrent(boost::shared_ptr<Window> window) = 0;
    // Unbinds whatever context is current on the calling thread.
    virtual void release() = 0;
    virtual void swapBuffers(boost::shared_ptr<Window> window) = 0;
};

} // namespace opengl
} // namespace plugins
} // namespace kivo
