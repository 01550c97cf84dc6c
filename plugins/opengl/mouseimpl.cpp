/*
 * Keeps the button state and pointer position of one window, fed by the input thread. Each event
 * is compared with the stored state: an unchanged button or position fires nothing. A change fires
 * a signal and, for buttons, may be queued. While the pointer is grabbed, positions are stored
 * relative to the window centre.
 */
#include "plugins/opengl/mouseimpl.h"

#include "core/error.h"

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

// The table has MAX_BUTTONCODE entries, so valid codes run from 0 to 254.
void checkCode(int code) {
    if (code < 0 || code >= MouseImpl::MAX_BUTTONCODE)
        throw core::error("invalid ButtonCode");
}

} // namespace

MouseImpl::MouseImpl(Window* window) : _window(window), _x(0), _y(0), _queueing(false) {
    for (auto& button : _buttons)
        button.store(false);
}

MouseImpl::~MouseImpl() = default;

bool MouseImpl::buttonDown(ButtonCode code) {
    checkCode(code);
    return _buttons[code].load();
}

int MouseImpl::x() { return _x.load(); }

int MouseImpl::y() { return _y.load(); }

Mouse::ButtonSignal& MouseImpl::buttonSignal() { return _buttonSignal; }

Mouse::MotionSignal& MouseImpl::motionSignal() { return _motionSignal; }

bool MouseImpl::queueing() { return _queueing.load(); }

void MouseImpl::setQueueing(bool on) { _queueing.store(on); }

std::deque<Mouse::MouseEvent>& MouseImpl::eventQueue() {
    core::assert_locked(_queueLock);
    return _events;
}

Mouse::QueueLock& MouseImpl::queueLock() { return _queueLock; }

// No warp count is given, so this position is never dropped as stale.
void MouseImpl::motionEvent(int x, int y) { record(x, y, nullptr); }

void MouseImpl::motionEvent(int x, int y, std::uint64_t warpsBefore) { record(x, y, &warpsBefore); }

// The differences are taken against the stored position before the centre shift. For example, in a
// 640x480 window while grabbing, with a stored position of (0, 0), a report of (330, 250) stores
// (10, 10) and fires dx = dy = 10.
void MouseImpl::record(int x, int y, const std::uint64_t* warpsBefore) {
    int dx, dy;
    {
        std::lock_guard<std::mutex> lock(_warpLock);
        dx = x - _x.load();
        dy = y - _y.load();
        if (grabbing()) {
            if (warpsBefore && *warpsBefore != warpCount())
                return;
            const int w = static_cast<int>(_window->width() / 2);
            const int h = static_cast<int>(_window->height() / 2);
            x -= w;
            y -= h;
            dx -= w;
            dy -= h;
            _x.store(x);
            _y.store(y);
            // The pointer is back at the centre. This is the report of a warp, not a move, so no
            // signal fires.
            if (x == 0 && y == 0)
                return;
        } else {
            if (x == _x.load() && y == _y.load())
                return;
            _x.store(x);
            _y.store(y);
        }
    }
    // The signal fires after _warpLock is released, so a slot that takes that lock does not block
    // on it.
    _motionSignal(x, y, dx, dy);
}

void MouseImpl::buttonEvent(ButtonCode code, bool pressed, int x, int y) {
    checkCode(code);
    // While grabbing, the recorded position is already centre-relative;
    // treating it as a client position again would move it off by the
    // centre. The button then reports the position as it stands.
    if (!grabbing())
        motionEvent(x, y);
    // A repeated report of the same button state changes nothing and neither signals nor queues.
    if (_buttons[code].exchange(pressed) == pressed)
        return;
    buttonSignal()(code, pressed, x, y);
    if (queueing()) {
        QueueLock::ScopedLock lock(queueLock());
        eventQueue().push_back(MouseEvent(code, pressed, x, y));
    }
}

} // namespace opengl
} // namespace plugins
} // namespace kivo
