#pragma once

#include "core/Plugin.h"
#include "plugins/scene/GeometryNode.h"
#include "plugins/scene/Node.h"
#include "plugins/scene/SceneGraph.h"

#include <string>

namespace kivo {
namespace plugins {
namespace scene {

// The scene plug-in's interface: new scene objects, in mode CULL_FRUSTUM.
class Scene : public core::Plugin {
public:
    static std::string pluginName() { return "kivo.plugins.scene"; }

    virtual ~Scene();
    virtual boost::shared_ptr<SceneGraph> createSceneGraph() = 0;
    virtual boost::shared_ptr<Node> createNode() = 0;
    virtual boost::shared_ptr<GeometryNode> createGeometryNode() = 0;
};

} // namespace scene
} // namespace plugins
} // namespace kivo
