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

} // namespace test
} // namespace kivo
