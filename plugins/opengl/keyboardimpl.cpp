#include "plugins/opengl/keyboardimpl.h"

#include "core/error.h"

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

// Codes come from callers too, not only from the input thread: one outside
// the table must not read or write past it.
void checkCode(int code) {
    if (code < 0 || code >= KeyboardImpl::MAX_KEYS)
        throw core::error("invalid KeyCode");
}

} // namespace

KeyboardImpl::KeyboardImpl(Window* window) : _queueing(false), _window(window) {
    for (auto& key : _keys)
        key.store(false);
}

KeyboardImpl::~KeyboardImpl() = default;

bool KeyboardImpl::codeDown(KeyCode code) {
    checkCode(code);
    return _keys[code].load();
}

bool KeyboardImpl::keyDown(KeySym key) { return codeDown(keyCode(key)); }

Keyboard::KeySignal& KeyboardImpl::keySignal() { return _keySignal; }

bool KeyboardImpl::queueing() { return _queueing.load(); }

void KeyboardImpl::setQueueing(bool on) { _queueing.store(on); }

std::deque<Keyboard::KeyEvent>& KeyboardImpl::eventQueue() {
    core::assert_locked(_queueLock);
    return _events;
}

Keyboard::QueueLock& KeyboardImpl::queueLock() { return _queueLock; }

void KeyboardImpl::keyEvent(KeyCode code, bool pressed) {
    checkCode(code);
    if (_keys[code].exchange(pressed) == pressed)
        return;
    if (queueing()) {
        QueueLock::ScopedLock lock(queueLock());
        eventQueue().push_back(KeyEvent(code, pressed));
    }
    _keySignal(code, pressed);
}

} // namespace opengl
} // namespace plugins
} // namespace kivo
