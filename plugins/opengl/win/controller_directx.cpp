#include "plugins/opengl/win/Controller.h"

#include "core/error.h"
#include "plugins/opengl/win/keymap.h"
#include "plugins/opengl/win/x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <log4cpp/Category.hh>

#include <cstdint>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.win32.controller_directx");

bool isFocusChange(const XIFocusInEvent& event) {
    return event.detail != XINotifyPointer && event.detail != XINotifyInferior;
}

} // namespace

// The input side: its own connection with XInput 2, the keyboard map that
// turns X key codes into scan codes, the key names, the input thread.
void Controller::setup_directx() {
    _input_display = XOpenDisplay(DisplayString(_display));
    if (!_input_display)
        throw core::error("unable to create direct input");
    watchConnection(_input_display, [this] { connection_lost(_input_display); });
    int event = 0, error = 0;
    int major = 2, minor = 0;
    if (!XQueryExtension(_input_display, "XInputExtension", &_xi_opcode, &event, &error) ||
        XIQueryVersion(_input_display, &major, &minor) != Success)
        throw core::error("unable to create direct input");
    _input_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_input_wake_fd < 0)
        throw core::error("unable to set event notification");

    XkbDescPtr keyboard = XkbGetMap(_input_display, 0, XkbUseCoreKbd);
    if (!keyboard)
        throw core::error("unable to create direct keyboard");
    if (XkbGetNames(_input_display, XkbKeyNamesMask, keyboard) != Success || !keyboard->names ||
        !keyboard->names->keys) {
        XkbFreeKeyboard(keyboard, 0, True);
        throw core::error("unable to set keyboard data format");
    }
    for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code && keycode < 256; ++keycode) {
        const char* name = keyboard->names->keys[keycode].name;
        _scan_codes[keycode] = scanCodeForKeyName(std::string(name, strnlen(name, XkbKeyNameLength)));
    }
    XkbFreeKeyboard(keyboard, 0, True);

    for (int code = 0; code < MAX_KEYS; ++code)
        _key_names[code] = _key_name(code);
}

std::string Controller::_key_name(int code) {
    for (int keycode = 0; keycode < 256; ++keycode) {
        if (_scan_codes[keycode] != code || code == 0)
            continue;
        const KeySym symbol = XkbKeycodeToKeysym(_input_display, static_cast<KeyCode>(keycode), 0, 0);
        return keyNameText(code, symbol == NoSymbol ? nullptr : XKeysymToString(symbol));
    }
    return keyNameText(code, nullptr);
}

std::string Controller::key_name(int code) {
    if (code < 0 || code >= MAX_KEYS)
        throw core::error("invalid KeyCode");
    return _key_names[code];
}

void Controller::directx_add_window(WindowHandle window) {
    logger.debug("directx_add_window()");
    if (connectionLost(_input_display))
        throw core::error("unable to create window");
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XISetMask(bits, XI_Motion);
    XISetMask(bits, XI_FocusIn);
    XISetMask(bits, XI_FocusOut);
    XIEventMask mask = {XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(_input_display, window, &mask, 1);
    // The selection must be in force before the window gets the focus.
    XSync(_input_display, False);
    wake(_input_wake_fd);
}

void Controller::warp(WindowHandle window, int x, int y) {
    // Without the server there is no pointer to move.
    if (connectionLost(_input_display))
        return;
    XWarpPointer(_input_display, None, window, 0, 0, 0, 0, x, y);
    XFlush(_input_display);
    // Counted only now: a position read with this count is read after the
    // warp, since the server answers this connection's requests in order.
    _warps.fetch_add(1);
    wake(_input_wake_fd);
}

// The input thread. Each pass reads what the server has sent and hands it
// to the focused window in a fixed order: keys, then buttons, then one
// motion with the pointer's position. A focus change ends a pass, so that
// every event goes to the window that had the focus when it happened.
void Controller::run_directx() {
    logger.debug("Controller::run_directx()");
    pthread_setname_np(pthread_self(), "kivo-input");
    _input_thread_started.store(true);
    const int xfd = ConnectionNumber(_input_display);
    InputPass pass;
    while (!_quit.load() && !_input_display_lost.load()) {
        // Other threads' round trips on this connection may have read events
        // into Xlib's queue: they wake this loop, and the queue is looked at
        // before waiting on the socket.
        if (XPending(_input_display) == 0 && !pass.moved) {
            pollfd fds[2] = {{xfd, POLLIN, 0}, {_input_wake_fd, POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                uint64_t count;
                while (::read(_input_wake_fd, &count, sizeof count) > 0) {
                }
            }
            continue;
        }
        while (!_quit.load() && !_input_display_lost.load() && XPending(_input_display) > 0) {
            XEvent event;
            XNextEvent(_input_display, &event);
            input_event(event, pass);
        }
        flush_pass(pass);
    }
    // Whoever else touches the lost connection (a window being made, a
    // pointer warp) must not wait for this thread.
    releaseLostConnections();
    logger.debug("Controller::~run_directx()");
}

void Controller::input_event(XEvent& event, InputPass& pass) {
    if (event.type != GenericEvent || event.xcookie.extension != _xi_opcode ||
        !XGetEventData(_input_display, &event.xcookie))
        return;
    switch (event.xcookie.evtype) {
    case XI_KeyPress:
    case XI_KeyRelease: {
        const XIDeviceEvent* key = static_cast<XIDeviceEvent*>(event.xcookie.data);
        const bool pressed = event.xcookie.evtype == XI_KeyPress;
        // A held key repeats its press; it still went down once.
        if (pressed && (key->flags & XIKeyRepeat))
            break;
        const int code = key->detail >= 0 && key->detail < 256 ? _scan_codes[key->detail] : 0;
        if (code)
            pass.keys.emplace_back(code, pressed);
        break;
    }
    case XI_ButtonPress:
    case XI_ButtonRelease: {
        const XIDeviceEvent* button = static_cast<XIDeviceEvent*>(event.xcookie.data);
        const int code = button->detail > 0 ? buttonCodeForXButton(static_cast<unsigned int>(button->detail)) : 0;
        if (code)
            pass.buttons.emplace_back(code, event.xcookie.evtype == XI_ButtonPress);
        break;
    }
    case XI_Motion:
        pass.moved = true;
        break;
    case XI_FocusIn: {
        const XIFocusInEvent* focus = static_cast<XIFocusInEvent*>(event.xcookie.data);
        if (isFocusChange(*focus)) {
            flush_pass(pass);
            _focus = focus->event;
        }
        break;
    }
    case XI_FocusOut: {
        const XIFocusOutEvent* focus = static_cast<XIFocusOutEvent*>(event.xcookie.data);
        if (isFocusChange(*focus)) {
            flush_pass(pass);
            release_held_keys(focus->event);
            if (_focus == focus->event)
                _focus = 0;
        }
        break;
    }
    default:
        break;
    }
    XFreeEventData(_input_display, &event.xcookie);
}

void Controller::flush_pass(InputPass& pass) {
    const WindowHandle window = _focus;
    bool requery = false;
    if (window) {
        for (const auto& key : pass.keys) {
            if (key.second)
                _held_keys[window].insert(key.first);
            else
                _held_keys[window].erase(key.first);
            fire([this, window, &key] { key_signal(window, key.first, key.second); });
        }
        for (const auto& button : pass.buttons)
            fire([this, window, &button] { button_signal(window, button.first, button.second); });
        if (pass.moved) {
            ::Window root, child;
            int rootX, rootY, x, y;
            unsigned int modifiers;
            const std::uint64_t warpsBefore = _warps.load();
            // The window may be gone by now; that is no error worth a log line.
            ErrorTrap trap(_input_display);
            if (XQueryPointer(_input_display, window, &root, &child, &rootX, &rootY, &x, &y, &modifiers) &&
                !trap.error()) {
                fire([this, window, x, y, warpsBefore] { motion_signal(window, x, y, warpsBefore); });
                // A warp made meanwhile may have come after the position was
                // read: the next pass reads it again.
                requery = _warps.load() != warpsBefore;
            }
        }
    }
    pass.keys.clear();
    pass.buttons.clear();
    pass.moved = requery;
}

// The server sends a key's release to whichever window has the focus then;
// a window that lost the focus with keys down would keep them down for
// ever (a camera that never stops turning), so they are released for it.
void Controller::release_held_keys(WindowHandle window) {
    auto held = _held_keys.find(window);
    if (held == _held_keys.end())
        return;
    const std::set<int> codes = held->second;
    _held_keys.erase(held);
    for (int code : codes)
        fire([this, window, code] { key_signal(window, code, false); });
}

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
