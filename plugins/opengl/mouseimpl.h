#pragma once

#include "plugins/opengl/OpenGL.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace kivo {
namespace plugins {
namespace opengl {

// Button state and pointer position of one window. The platform completion
// adds the button table, grabbing and pointer moves.
class MouseImpl : public Mouse {
public:
    static const int MAX_BUTTONCODE = 255;

    explicit MouseImpl(Window* window);
    virtual ~MouseImpl();

    bool buttonDown(ButtonCode code) override;
    int x() override;
    int y() override;
    ButtonSignal& buttonSignal() override;
    MotionSignal& motionSignal() override;
    bool queueing() override;
    void setQueueing(bool on) override;
    std::deque<MouseEvent>& eventQueue() override;
    QueueLock& queueLock() override;

    // The pointer is at client position (x, y); called on the input thread.
    void motionEvent(int x, int y);
    // The same, for a position read when warpsBefore warps had been made
    // (see warpCount). While grabbing, a position read before the latest
    // warp is dropped: it is relative to where the pointer was, the position
    // was reset by the warp, and the warp's own report follows.
    void motionEvent(int x, int y, std::uint64_t warpsBefore);
    // A button went down or up with the pointer at (x, y); called on the
    // input thread. Fires the signal, then queues (when queueing).
    void buttonEvent(ButtonCode code, bool pressed, int x, int y);

protected:
    // Warps made so far; the platform counts them once the server has them.
    virtual std::uint64_t warpCount() { return 0; }
    // Records a position, unless it was read before the latest warp
    // (warpsBefore given) while grabbing; fires the signal when it moved.
    void record(int x, int y, const std::uint64_t* warpsBefore);

    Window* _window;
    ButtonSignal _buttonSignal;
    MotionSignal _motionSignal;
    // Written by the input thread (the position also by warp), read by any
    // thread.
    std::atomic<bool> _buttons[MAX_BUTTONCODE];
    std::atomic<int> _x;
    std::atomic<int> _y;
    std::atomic<bool> _queueing;
    // Held by a warp from resetting the position until the warp is counted,
    // and by a motion while it records one: a position read before a warp is
    // never recorded after the reset.
    std::mutex _warpLock;
    std::deque<MouseEvent> _events;
    QueueLock _queueLock;
};

// The platform's mouse for a window; the window takes ownership.
MouseImpl* createPlatformMouse(Window* window);

} // namespace opengl
} // namespace plugins
} // namespace kivo
