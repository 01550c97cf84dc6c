#pragma once

#include "plugins/rendering/Rendering.h"

namespace kivo {
namespace plugins {
namespace rendering {

// Renders nothing yet.
class RendererImpl : public Renderer {
public:
    ~RendererImpl() override;
    void render(boost::shared_ptr<scenecompiler::RenderingStack> stack, boost::shared_ptr<scene::Object> scene,
                boost::shared_ptr<scene::Object> camera) override;
};

} // namespace rendering
} // namespace plugins
} // namespace kivo
