#pragma once

#include "core/Plugin.h"

#include <string>

namespace kivo {
namespace plugins {
namespace controllers {

// The controllers plug-in's interface. The library's value lies in its
// controller classes, which hosts use by linking against it; the plug-in
// object adds nothing to them.
class Controllers : public core::Plugin {
public:
    static std::string pluginName() { return "kivo.plugins.controllers"; }

    virtual ~Controllers();
};

} // namespace controllers
} // namespace plugins
} // namespace kivo
