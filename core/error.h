#pragma once

#include <stdexcept>
#include <string>

namespace kivo {
namespace core {

// The system's exception: a short lower-case message.
struct error : std::runtime_error {
    explicit error(const std::string& message) : std::runtime_error(message) {}
};

// Thrown by the plug-in loader.
struct PluginError : error {
    explicit PluginError(const std::string& message) : error(message) {}
};

} // namespace core
} // namespace kivo
