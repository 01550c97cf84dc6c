#pragma once

// Private to the library.

#include <log4cpp/Category.hh>

#include <exception>
#include <string>

namespace kivo {
namespace plugins {
namespace qt4 {

inline void logException(log4cpp::Category& logger, const std::string& text) {
    if (logger.isErrorEnabled())
        logger.error("exception: " + text);
}

// Runs the part of a slot that calls other people's code (the receivers of
// a signal). Qt cannot carry an exception back through the event dispatch
// or the emission that called the slot, so one that gets this far is
// logged at ERROR as "exception: " and its text. Returns whether the body
// finished.
template <class Body>
bool guarded(log4cpp::Category& logger, Body&& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        logException(logger, e.what());
    } catch (...) {
        logException(logger, "unknown exception");
    }
    return false;
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
