#pragma once

#include "plugins/visuals/Visuals.h"

#include <boost/shared_ptr.hpp>

namespace kivo {
namespace core {
class Core;
}
namespace plugins {
namespace python {
class Python;
}
namespace visuals {

// The plug-in object; it keeps nothing.
class Plugin : public Visuals {
public:
    ~Plugin() override;
    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;
};

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core);

// Registers "kivo.plugins.visuals.Drawable" and "kivo.plugins.visuals.Visuals"
// and publishes visuals as "plugins.visuals.Visuals".
void register_python_bindings(boost::shared_ptr<python::Python> python, boost::shared_ptr<Visuals> visuals);

} // namespace visuals
} // namespace plugins
} // namespace kivo
