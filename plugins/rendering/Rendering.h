#pragma once

#include "core/Plugin.h"
#include "core/ref_ptr.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace scene {
class Object;
}
namespace scenecompiler {
class RenderingStack;
}
namespace rendering {

// Draws what a scene compiler put on a rendering stack, for a scene seen
// from a camera object.
class Renderer : public core::ref_ptr<Renderer> {
public:
    virtual ~Renderer();
    virtual void render(boost::shared_ptr<scenecompiler::RenderingStack> stack, boost::shared_ptr<scene::Object> scene,
                        boost::shared_ptr<scene::Object> camera) = 0;
};

// The renderer plug-in's interface.
class Rendering : public core::Plugin {
public:
    static std::string pluginName() { return "kivo.plugins.rendering"; }

    virtual ~Rendering();
    virtual boost::shared_ptr<Renderer> createRenderer() = 0;
};

} // namespace rendering
} // namespace plugins
} // namespace kivo
