/*
 * Implements the scene plug-in object. On initialize it looks up the Python plug-in through the
 * core and registers the scene's Python bindings, with itself published as the Scene. Its factory
 * methods hand out new scene graphs, nodes and geometry nodes, the nodes culled by frustum.
 * createPluginObject makes it and is tied to the plug-in entry.
 */
#include "plugins/scene/plugin.h"

#include "core/Core.h"
#include "core/error.h"
#include "plugins/python/Python.h"

namespace kivo {
namespace plugins {
namespace scene {

Scene::~Scene() = default;
Plugin::~Plugin() = default;

void Plugin::initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) {
    boost::shared_ptr<python::Python> python = core->plugin<python::Python>();
    // self is the plug-in object as the core holds it; if it is not a Scene the cast yields null
    // and initialize throws before anything is registered.
    boost::shared_ptr<Scene> scene = boost::dynamic_pointer_cast<Scene>(self);
    if (!scene)
        throw core::error("invalid plugin conversion");
    register_python_bindings(python, scene);
}

boost::shared_ptr<SceneGraph> Plugin::createSceneGraph() { return boost::shared_ptr<SceneGraph>(new SceneGraph); }

// Frustum culling tests the bounding volume against the view; CULL_ALWAYS or CULL_NEVER would skip
// that test.
boost::shared_ptr<Node> Plugin::createNode() { return boost::shared_ptr<Node>(new Node(Object::CULL_FRUSTUM)); }

boost::shared_ptr<GeometryNode> Plugin::createGeometryNode() {
    return boost::shared_ptr<GeometryNode>(new GeometryNode(Object::CULL_FRUSTUM));
}

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core>) {
    return boost::shared_ptr<core::Plugin>(new Plugin);
}

} // namespace scene
} // namespace plugins
} // namespace kivo

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_scene_plugin__, kivo::plugins::scene::createPluginObject)
