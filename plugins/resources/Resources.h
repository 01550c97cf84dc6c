#pragma once

// The resources plug-in's interface: the plug-in object owns one default
// group of resource managers.

#include "core/Plugin.h"
#include "plugins/resources/Manager.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace resources {

class Resources : public core::Plugin {
public:
    static std::string pluginName() { return "kivo.plugins.resources"; }

    virtual ~Resources();
    // The same group on every call.
    virtual boost::shared_ptr<ManagerGroup<std::string>> defaultGroup() = 0;
};

} // namespace resources
} // namespace plugins
} // namespace kivo
