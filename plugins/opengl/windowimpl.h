#pragma once

#include "plugins/opengl/OpenGL.h"
#include "plugins/opengl/keyboardimpl.h"
#include "plugins/opengl/mouseimpl.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <map>
#include <string>

namespace kivo {
namespace plugins {
namespace opengl {

class Plugin;
class WindowImpl;

// Routes window-system events to live window objects by handle, without
// keeping the windows alive. Its recursive lock guards the map.
struct WindowSystem : core::ref_ptr<WindowSystem>, core::Lockable {
    virtual ~WindowSystem();

    // A later window with the same handle replaces the entry.
    void registerWindow(boost::shared_ptr<WindowImpl> window);
    // Removes the entry of a window whose set-up failed, if it is still
    // that window's.
    void unregisterWindow(WindowImpl* window);
    // The window registered under the handle, when it still exists and is
    // ready for input; an entry whose window is gone is erased.
    boost::shared_ptr<WindowImpl> findWindow(WindowHandle hwnd);

    std::map<WindowHandle, boost::weak_ptr<WindowImpl>> _windows;
};

// The platform-neutral half of a window: size, keyboard, mouse, owners.
class WindowImpl : public Window, public boost::enable_shared_from_this<WindowImpl> {
public:
    WindowImpl(boost::shared_ptr<Plugin> plugin, boost::shared_ptr<WindowSystem> system);
    virtual ~WindowImpl();

    unsigned int width() override;
    unsigned int height() override;
    int x() override;
    int y() override;
    boost::shared_ptr<Window> window() override;
    boost::shared_ptr<View> createView(int x, int y, unsigned int width, unsigned int height) override;
    Keyboard* keyboard() override;
    Mouse* mouse() override;
    boost::shared_ptr<WindowSystem> windowSystem() override;

    // Makes the keyboard and the mouse; from then on input reaches the
    // window.
    void createInput();
    KeyboardImpl* keyboardImpl();
    MouseImpl* mouseImpl();
    boost::shared_ptr<Plugin> plugin();
    bool ready();
    void setWidth(unsigned int width);
    void setHeight(unsigned int height);

protected:
    boost::shared_ptr<KeyboardImpl> _keyboard;
    boost::shared_ptr<MouseImpl> _mouse;
    boost::shared_ptr<Plugin> _plugin;
    boost::shared_ptr<WindowSystem> _windowSystem;
    std::atomic<bool> _ready;
    // Written on the window controller's thread, read by any thread.
    std::atomic<unsigned int> _width;
    std::atomic<unsigned int> _height;
};

// A sub-rectangle of a window; keeps its window alive.
class ViewImpl : public View {
public:
    ViewImpl(int x, int y, unsigned int width, unsigned int height, boost::shared_ptr<Window> window);

    unsigned int width() override;
    unsigned int height() override;
    int x() override;
    int y() override;
    boost::shared_ptr<Window> window() override;

private:
    int _x;
    int _y;
    unsigned int _width;
    unsigned int _height;
    boost::shared_ptr<Window> _window;
};

// The platform's window system; the first one starts the window controller.
boost::shared_ptr<WindowSystem> createWindowSystem();

// Makes the platform window on the controller's thread, windowed or full
// screen, and registers it; its keyboard and mouse come with createInput.
boost::shared_ptr<WindowImpl> createPlatformWindow(boost::shared_ptr<Plugin> plugin,
                                                   boost::shared_ptr<WindowSystem> system, unsigned int width,
                                                   unsigned int height, const std::string& title,
                                                   bool fullscreen);

} // namespace opengl
} // namespace plugins
} // namespace kivo
