/*
 * Maps window handles to weak window references so that input events reach only windows still
 * alive, and gives each window its size, keyboard, mouse and views. The WindowSystem's lock guards
 * the map for register, unregister and lookup. A window is handed out by findWindow only after
 * createInput has set it ready, and its size atomics may be read from any thread.
 */
#include "plugins/opengl/windowimpl.h"

#include <cassert>

namespace kivo {
namespace plugins {
namespace opengl {

WindowSystem::~WindowSystem() = default;

void WindowSystem::registerWindow(boost::shared_ptr<WindowImpl> window) {
    ScopedLock lock(*this);
    // A second window under the same handle overwrites the earlier weak entry.
    _windows[window->device()->hwnd] = window;
}

void WindowSystem::unregisterWindow(WindowImpl* window) {
    ScopedLock lock(*this);
    for (auto it = _windows.begin(); it != _windows.end(); ++it) {
        // Matched through lock(), so an entry whose window has expired never matches and is left
        // for findWindow to erase.
        if (it->second.lock().get() == window) {
            _windows.erase(it);
            return;
        }
    }
}

boost::shared_ptr<WindowImpl> WindowSystem::findWindow(WindowHandle hwnd) {
    ScopedLock lock(*this);
    auto it = _windows.find(hwnd);
    if (it == _windows.end())
        return boost::shared_ptr<WindowImpl>();
    boost::shared_ptr<WindowImpl> window = it->second.lock();
    // Expired entries are erased lazily here, and the empty pointer is returned.
    if (!window) {
        _windows.erase(it);
        return window;
    }
    // A window not yet ready keeps its entry; callers get null until createInput has run.
    if (!window->ready())
        return boost::shared_ptr<WindowImpl>();
    return window;
}

WindowImpl::WindowImpl(boost::shared_ptr<Plugin> plugin, boost::shared_ptr<WindowSystem> system)
    : _plugin(plugin), _windowSystem(system), _ready(false), _width(0), _height(0) {}

WindowImpl::~WindowImpl() = default;

unsigned int WindowImpl::width() { return _width.load(); }

unsigned int WindowImpl::height() { return _height.load(); }

// A window's own origin is always 0, 0; only views carry offsets.
int WindowImpl::x() { return 0; }

int WindowImpl::y() { return 0; }

boost::shared_ptr<Window> WindowImpl::window() { return shared_from_this(); }

boost::shared_ptr<View> WindowImpl::createView(int x, int y, unsigned int width, unsigned int height) {
    // shared_from_this needs the window already owned by a boost::shared_ptr; the view's strong
    // reference keeps the window alive.
    return boost::shared_ptr<View>(new ViewImpl(x, y, width, height, shared_from_this()));
}

Keyboard* WindowImpl::keyboard() { return keyboardImpl(); }

Mouse* WindowImpl::mouse() { return mouseImpl(); }

boost::shared_ptr<WindowSystem> WindowImpl::windowSystem() { return _windowSystem; }

void WindowImpl::createInput() {
    _keyboard.reset(createPlatformKeyboard(this));
    _mouse.reset(createPlatformMouse(this));
    // Set only after both devices exist, so a window that findWindow returns never trips the
    // asserts in keyboardImpl or mouseImpl.
    _ready.store(true);
}

KeyboardImpl* WindowImpl::keyboardImpl() {
    assert(_keyboard);
    return _keyboard.get();
}

MouseImpl* WindowImpl::mouseImpl() {
    assert(_mouse);
    return _mouse.get();
}

boost::shared_ptr<Plugin> WindowImpl::plugin() { return _plugin; }

bool WindowImpl::ready() { return _ready.load(); }

void WindowImpl::setWidth(unsigned int width) { _width.store(width); }

void WindowImpl::setHeight(unsigned int height) { _height.store(height); }

ViewImpl::ViewImpl(int x, int y, unsigned int width, unsigned int height, boost::shared_ptr<Window> window)
    : _x(x), _y(y), _width(width), _height(height), _window(window) {}

unsigned int ViewImpl::width() { return _width; }

unsigned int ViewImpl::height() { return _height; }

int ViewImpl::x() { return _x; }

int ViewImpl::y() { return _y; }

boost::shared_ptr<Window> ViewImpl::window() { return _window; }

} // namespace opengl
} // namespace plugins
} // namespace kivo
