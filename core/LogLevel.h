#pragma once

namespace kivo {
namespace core {

// Log levels with log4cpp's priority values.
struct LogLevel {
    enum Level {
        DEBUG = 700,
        INFO = 600,
        NOTICE = 500,
        WARN = 400,
        ERROR = 300,
        CRIT = 200,
        ALERT = 100,
        FATAL = 0
    };
};

} // namespace core
} // namespace kivo
