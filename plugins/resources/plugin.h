#pragma once

// The plug-in object the core creates for "kivo.plugins.resources".

#include "core/Core.h"
#include "plugins/python/Python.h"
#include "plugins/resources/Resources.h"

#include <boost/shared_ptr.hpp>

namespace kivo {
namespace plugins {
namespace resources {

class Plugin : public Resources {
public:
    // Keeps nothing of the core.
    explicit Plugin(boost::shared_ptr<core::Core> core);
    virtual ~Plugin();

    // Initialises DevIL, then registers the Python classes and publishes
    // this object as "plugins.resources.Resources".
    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;
    boost::shared_ptr<ManagerGroup<std::string>> defaultGroup() override;

private:
    boost::shared_ptr<ManagerGroup<std::string>> _defaultGroup;
};

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core);

// Registers the Python classes and publishes the plug-in; under a PythonLock.
void register_python_bindings(boost::shared_ptr<python::Python> python, boost::shared_ptr<Resources> resources);

} // namespace resources
} // namespace plugins
} // namespace kivo
