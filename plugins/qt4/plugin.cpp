/*
 * Implements the plug-in object that the core loads. The entry macro gives the core a factory that
 * builds a Plugin holding the core. initialize then registers meta-types and the Python bindings.
 * createDeveloperWindow builds each window on the kept core.
 */
#include "plugins/qt4/plugin.h"

#include "plugins/python/Python.h"
#include "plugins/qt4/DeveloperWindow.h"
#include "plugins/qt4/LogEvent.h"
#include "plugins/qt4/ResourcePair.h"
#include "plugins/qt4/bindings.h"

#include <boost/any.hpp>

#include <QMetaType>

namespace kivo {
namespace plugins {
namespace qt4 {

Qt4::~Qt4() = default;

Plugin::Plugin(boost::shared_ptr<core::Core> core) : _core(core) {}

Plugin::~Plugin() = default;

void Plugin::initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) {
    // Each type is registered under this spelling so that queued connections can copy it between
    // threads.
    qRegisterMetaType<LogEvent>("LogEvent");
    qRegisterMetaType<ResourcePair>("ResourcePair");
    qRegisterMetaType<boost::any>("::boost::any");
    qRegisterMetaType<resources::ManagerBase<>::ptr>("::kivo::plugins::resources::ManagerBase<>::ptr");
    qRegisterMetaType<resources::ManagerBase<>::identifier_type>(
        "::kivo::plugins::resources::ManagerBase<>::identifier_type");
    // Uses self rather than this, so that the pointer Python is given shares the core's ownership
    // of the plug-in.
    const boost::shared_ptr<Qt4> qt4 = boost::dynamic_pointer_cast<Qt4>(self);
    if (!qt4)
        throw core::error("invalid plugin conversion");
    register_python_bindings(core->plugin<python::Python>(), qt4);
}

// Makes a new window on each call.
DeveloperWindow* Plugin::createDeveloperWindow() { return new DeveloperWindow(_core); }

} // namespace qt4
} // namespace plugins
} // namespace kivo

namespace {

// The factory that the entry macro hands to the core.
boost::shared_ptr<kivo::core::Plugin> createPluginObject(boost::shared_ptr<kivo::core::Core> core) {
    return boost::shared_ptr<kivo::core::Plugin>(new kivo::plugins::qt4::Plugin(core));
}

} // namespace

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_qt4_plugin__, createPluginObject)
