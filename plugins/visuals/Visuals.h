#pragma once

#include "core/Plugin.h"

#include <string>

namespace kivo {
namespace plugins {
namespace visuals {

// The visuals plug-in's interface. Its plug-in object publishes itself as
// "plugins.visuals.Visuals" for Python code to make geometry with.
class Visuals : public core::Plugin {
public:
    static std::string pluginName() { return "kivo.plugins.visuals"; }

    virtual ~Visuals();
};

} // namespace visuals
} // namespace plugins
} // namespace kivo
