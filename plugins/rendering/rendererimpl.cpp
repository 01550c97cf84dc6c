/*
 * Implements the renderer interface with a render that draws nothing and keeps no lasting
 * reference to its arguments.
 */
#include "plugins/rendering/rendererimpl.h"

#include "plugins/scene/Object.h"
#include "plugins/scenecompiler/RenderingStack.h"

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace rendering {

namespace {
[[maybe_unused]] log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.rendering.rendererimpl");
}

Renderer::~Renderer() = default;
RendererImpl::~RendererImpl() = default;

void RendererImpl::render(boost::shared_ptr<scenecompiler::RenderingStack> stack, boost::shared_ptr<scene::Object> scene,
                          boost::shared_ptr<scene::Object> camera) {
    // The resets drop only this call's copies of the pointers; the caller's own pointers keep
    // their objects alive.
    stack.reset();
    scene.reset();
    camera.reset();
}

} // namespace rendering
} // namespace plugins
} // namespace kivo
