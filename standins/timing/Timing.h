#pragma once

#include "core/Plugin.h"

#include <string>

namespace kivo {
namespace plugins {
namespace timing {

// The timing plug-in's interface: the current time in seconds. Only the
// difference between two readings means anything.
class Timing : public core::Plugin {
public:
    virtual ~Timing();
    virtual double time() = 0;

    static std::string pluginName() { return "kivo.plugins.timing"; }
};

} // namespace timing
} // namespace plugins
} // namespace kivo
