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
    struct State;
    State* _state;
};

} // namespace test
} // namespace kivo
