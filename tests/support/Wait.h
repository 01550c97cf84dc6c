#pragma once

#include <chrono>
#include <functional>

namespace kivo {
namespace test {

// Polls until the condition holds or the deadline passes; returns the last
// answer. Use instead of fixed sleeps.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// Ends the process with a message if it is still alive after the timeout:
// for tests whose failure mode is a hang.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds timeout, const char* what = "test");
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    friend class GrowthWatchdog;
    friend class HeapPeak;
    struct State;
    State* _state;
};

// Ends the process with a message if its resident memory grows by more than
// the bound while the object lives: for tests whose failure mode is memory
// that grows until the machine's limit.
class GrowthWatchdog {
public:
    explicit GrowthWatchdog(long kilobytes, const char* what = "test");
    ~GrowthWatchdog();
    GrowthWatchdog(const GrowthWatchdog&) = delete;
    GrowthWatchdog& operator=(const GrowthWatchdog&) = delete;

    // The process's resident memory in kB (VmRSS).
    static long residentKb();

private:
    Watchdog::State* _state;
};

// The most heap memory in use (handed out by malloc and its kin and not
// freed) while the object samples, above what was in use when it was made:
// for tests that bound what a piece of work allocates on its way, also
// what it frees again before it ends. Sampled every millisecond from a
// thread of its own, through the address sanitizer's count of its
// allocator when the build has it (its freed memory waits in quarantine, so
// resident memory tells little there), else the C library's.
class HeapPeak {
public:
    HeapPeak();
    ~HeapPeak();
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    // Ends the sampling (with one last sample) and returns the peak growth
    // in bytes.
    long long stop();
    // The heap memory in use now, in bytes.
    static long long inUse();

private:
    Watchdog::State* _state;
    long long _base;
    long long _peak;
};

} // namespace test
} // namespace kivo
