#pragma once

#include "tests/support/XServer.h"

#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>

namespace kivo {
namespace test {

// A QApplication on the xcb platform, talking to an X server of its own,
// with the C locale so numbers read "1.000". ctest runs every case in a
// process of its own, so each case gets a fresh one.
class QtApplication {
public:
    // The X server's screen size.
    explicit QtApplication(int width = 800, int height = 600);
    ~QtApplication();
    QtApplication(const QtApplication&) = delete;
    QtApplication& operator=(const QtApplication&) = delete;

    const XServer& server() const { return _server; }

private:
    XServer _server;
    std::unique_ptr<QApplication> _application;
};

// Runs the event loop until the condition holds or the deadline passes;
// returns the last answer.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace test
} // namespace kivo
