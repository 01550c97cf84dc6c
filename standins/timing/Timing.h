#pragma once

#include "core/Plugin.h"

#include <string>

namespace kivo {
namespace plugins {
namespace timing {

// The timing plug-in's interface: the current time in seconds. Only the
// difference between two readings means anything.
//
// Hosts load the plug-in by name and do not link its library, so that a
// missing library is the core's reported load failure rather than the
// system loader's refusal to start them. The destructor is therefore
// inline: every user emits the class's type information, and the copies
// compare equal by name, which is what the core's cast needs.
class Timing : public core::Plugin {
public:
    virtual ~Timing() {}
    virtual double time() = 0;

    static std::string pluginName() { return "kivo.plugins.timing"; }
};

} // namespace timing
} // namespace plugins
} // namespace kivo
