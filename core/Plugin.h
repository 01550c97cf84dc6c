#pragma once

#include "core/ref_ptr.h"

#include <boost/shared_ptr.hpp>

// Marks a symbol that must be found by name in a loaded library.
#define KIVO_EXPORT __attribute__((visibility("default")))

namespace kivo {
namespace core {

class Core;

// Base of every plug-in object. The loader calls initialize once, right
// after the factory has created the object.
class Plugin : public ref_ptr<Plugin> {
public:
    virtual ~Plugin();
    virtual void initialize(boost::shared_ptr<Core> core, boost::shared_ptr<Plugin> self) = 0;
};

// Turns the core's shared pointer into a new plug-in object.
typedef boost::shared_ptr<Plugin> (*PluginFactory)(boost::shared_ptr<Core> core);

// The entry every plug-in library exports: "__init_" + dotted name +
// "_plugin__" with each "." turned into "_". It returns the factory.
typedef PluginFactory (*PluginInitFunction)();

} // namespace core
} // namespace kivo

// Defines a plug-in library's entry symbol, returning its factory.
//   KIVO_PLUGIN_ENTRY(__init_kivo_plugins_python_plugin__, createPluginObject)
#define KIVO_PLUGIN_ENTRY(symbol, factory)                                    \
    extern "C" KIVO_EXPORT kivo::core::PluginFactory symbol() { return &factory; }
