#pragma once

#include "plugins/stuff/Stuff.h"

namespace kivo {
namespace core {
class Core;
}
namespace plugins {
namespace stuff {

// The plug-in object. It keeps the core, which its drawers ask for the
// timing plug-in.
class Plugin : public Stuff {
public:
    explicit Plugin(boost::shared_ptr<core::Core> core);
    ~Plugin() override;
    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;
    boost::shared_ptr<DrawingExample> exampleDrawer(const std::string& name) override;

private:
    boost::shared_ptr<core::Core> _core;
};

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core);

// The "ikosaeder" drawer, timed by the core's timing plug-in.
boost::shared_ptr<DrawingExample> createIkosaeder(boost::shared_ptr<core::Core> core);

} // namespace stuff
} // namespace plugins
} // namespace kivo
