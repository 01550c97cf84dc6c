/*
 * The stuff plug-in's object, made for the core by the entry function; it keeps the core and hands
 * it to each example drawer it makes. Only the name "ikosaeder" gives a drawer, and any other name
 * throws kivo::core::error.
 */
#include "plugins/stuff/plugin.h"

#include "core/Core.h"
#include "core/error.h"

namespace kivo {
namespace plugins {
namespace stuff {

Stuff::~Stuff() = default;
DrawingExample::~DrawingExample() = default;

Plugin::Plugin(boost::shared_ptr<core::Core> core) : _core(core) {}
Plugin::~Plugin() = default;

// Nothing to do here: the core already arrives through the constructor.
void Plugin::initialize(boost::shared_ptr<core::Core>, boost::shared_ptr<core::Plugin>) {}

boost::shared_ptr<DrawingExample> Plugin::exampleDrawer(const std::string& name) {
    if (name == "ikosaeder")
        return createIkosaeder(_core);
    throw core::error("no such example drawer");
}

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core) {
    return boost::shared_ptr<core::Plugin>(new Plugin(core));
}

} // namespace stuff
} // namespace plugins
} // namespace kivo

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_stuff_plugin__, kivo::plugins::stuff::createPluginObject)
