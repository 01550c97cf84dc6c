/*
 * Provides a polling wait and three monitors that each run a thread of their own. Watchdog,
 * GrowthWatchdog and HeapPeak each own a heap-allocated State holding a mutex, a condition
 * variable, a finished flag and the thread. The thread waits on the condition with a timeout. The
 * owner sets finished under the mutex, notifies, joins and only then deletes the State, so the
 * thread never touches freed memory.
 */
#include "tests/support/Wait.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count; GCC installs no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kivo {
namespace test {

// The condition is asked once more after the deadline, so a condition that turned true during the
// last sleep still counts. With a timeout of 10 ms and an interval of 5 ms, it is asked about
// three times.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

struct Watchdog::State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread thread;
};

Watchdog::Watchdog(std::chrono::milliseconds timeout, const char* what) : _state(new State) {
    State* state = _state;
    // The thread captures the State pointer and not this. The what pointer is kept as given, so
    // its text must outlive the watchdog.
    state->thread = std::thread([state, timeout, what] {
        std::unique_lock<std::mutex> lock(state->mutex);
        // wait_for with a predicate returns false only when the whole timeout passes with finished
        // still false. _Exit then ends the process without running destructors or exit handlers.
        if (!state->done.wait_for(lock, timeout, [state] { return state->finished; })) {
            std::fprintf(stderr, "watchdog: %s still running after %lld ms, aborting\n", what,
                         static_cast<long long>(timeout.count()));
            std::fflush(stderr);
            std::_Exit(99);
        }
    });
}

Watchdog::~Watchdog() {
    {
        // finished is set under the mutex so the thread cannot test it and then miss the
        // notification.
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->finished = true;
    }
    _state->done.notify_all();
    _state->thread.join();
    delete _state;
}

long GrowthWatchdog::residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return 0;
}

GrowthWatchdog::GrowthWatchdog(long kilobytes, const char* what) : _state(new Watchdog::State) {
    Watchdog::State* state = _state;
    const long base = residentKb();
    state->thread = std::thread([state, base, kilobytes, what] {
        std::unique_lock<std::mutex> lock(state->mutex);
        // The mutex is held while each sample is taken, so the destructor waits for any sample in
        // progress. For example, with a base of 50000 kB and a bound of 1000, a sample of 51200 kB
        // grows by 1200 and ends the process with 98.
        while (!state->done.wait_for(lock, std::chrono::milliseconds(2), [state] { return state->finished; })) {
            const long grown = residentKb() - base;
            if (grown > kilobytes) {
                std::fprintf(stderr, "watchdog: %s grew by %ld kB, more than %ld kB, aborting\n", what, grown,
                             kilobytes);
                std::fflush(stderr);
                std::_Exit(98);
            }
        }
    });
}

GrowthWatchdog::~GrowthWatchdog() {
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->finished = true;
    }
    _state->done.notify_all();
    _state->thread.join();
    delete _state;
}

long long HeapPeak::inUse() {
#if defined(__SANITIZE_ADDRESS__)
    return (long long)__sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // Counts bytes handed out from the heap's chunks plus those in separately mapped blocks. Large
    // allocations land in the second kind.
    return (long long)(info.uordblks + info.hblkhd);
#endif
}

// Members initialise in declaration order (_state, _base, _peak), so _peak starts equal to _base
// and stop never returns a negative value.
HeapPeak::HeapPeak() : _state(new Watchdog::State), _base(inUse()), _peak(_base) {
    Watchdog::State* state = _state;
    long long* peak = &_peak;
    state->thread = std::thread([state, peak] {
        std::unique_lock<std::mutex> lock(state->mutex);
        // The thread writes _peak only while holding the mutex. stop reads it only after the join.
        while (!state->done.wait_for(lock, std::chrono::milliseconds(1), [state] { return state->finished; }))
            *peak = std::max(*peak, inUse());
    });
}

long long HeapPeak::stop() {
    if (_state) {
        {
            std::lock_guard<std::mutex> lock(_state->mutex);
            _state->finished = true;
        }
        _state->done.notify_all();
        _state->thread.join();
        delete _state;
        _state = nullptr;
        // A last sample after the join catches growth since the final tick. Once _state is null,
        // later calls, including the one from the destructor, return the same value again.
        _peak = std::max(_peak, inUse());
    }
    return _peak - _base;
}

HeapPeak::~HeapPeak() { stop(); }

} // namespace test
} // namespace kivo
