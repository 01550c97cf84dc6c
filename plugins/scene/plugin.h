#pragma once

#include "plugins/scene/Scene.h"

#include <boost/shared_ptr.hpp>

namespace kivo {
namespace core {
class Core;
}
namespace plugins {
namespace python {
class Python;
}
namespace scene {

// The plug-in object; it keeps nothing.
class Plugin : public Scene {
public:
    ~Plugin() override;
    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;
    boost::shared_ptr<SceneGraph> createSceneGraph() override;
    boost::shared_ptr<Node> createNode() override;
    boost::shared_ptr<GeometryNode> createGeometryNode() override;
};

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core);

// Registers the Python classes of objects, nodes, geometry nodes,
// controllers and the plug-in, and publishes scene as "plugins.scene.Scene".
void register_python_bindings(boost::shared_ptr<python::Python> python, boost::shared_ptr<Scene> scene);

} // namespace scene
} // namespace plugins
} // namespace kivo
