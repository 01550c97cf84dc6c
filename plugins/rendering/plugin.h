#pragma once

#include "plugins/rendering/Rendering.h"

#include <boost/enable_shared_from_this.hpp>

namespace kivo {
namespace core {
class Core;
}
namespace plugins {
namespace rendering {

// The plug-in object; the core pointer it is made with is not kept.
class Plugin : public Rendering, public boost::enable_shared_from_this<Plugin> {
public:
    explicit Plugin(boost::shared_ptr<core::Core> core);
    ~Plugin() override;
    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;
    boost::shared_ptr<Renderer> createRenderer() override;
};

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core);

// Registers "kivo.plugins.rendering.Rendering" and ".RenderingImpl" and
// publishes self as "plugins.rendering.Rendering".
void register_python_bindings(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self);

} // namespace rendering
} // namespace plugins
} // namespace kivo
