#pragma once

#include "plugins/opengl/OpenGL.h"

#include <atomic>
#include <deque>

namespace kivo {
namespace plugins {
namespace opengl {

// Key state of one window in scan-code numbering. The platform completion
// adds the key-symbol table and the key names.
struct KeyboardImpl : Keyboard {
    static const int MAX_KEYS = 256;

    explicit KeyboardImpl(Window* window);
    virtual ~KeyboardImpl();

    bool codeDown(KeyCode code) override;
    bool keyDown(KeySym key) override;
    KeySignal& keySignal() override;
    bool queueing() override;
    void setQueueing(bool on) override;
    std::deque<KeyEvent>& eventQueue() override;
    QueueLock& queueLock() override;

    // A key went down or up; called on the input thread. Queues the change
    // (when queueing), then fires the signal; a repeated report of the same
    // state does neither.
    void keyEvent(KeyCode code, bool pressed);

    std::atomic<bool> _queueing;
    std::deque<KeyEvent> _events;
    QueueLock _queueLock;
    // Written by the input thread, read by any thread.
    std::atomic<bool> _keys[MAX_KEYS];
    KeySignal _keySignal;
    Window* _window;
};

// The platform's keyboard for a window; the window takes ownership.
KeyboardImpl* createPlatformKeyboard(Window* window);

} // namespace opengl
} // namespace plugins
} // namespace kivo
