#pragma once

#include "plugins/controllers/Controllers.h"

#include <boost/shared_ptr.hpp>

namespace kivo {
namespace core {
class Core;
}
namespace plugins {
namespace python {
class Python;
}
namespace controllers {

// The plug-in object; it keeps nothing.
class Plugin : public Controllers {
public:
    ~Plugin() override;
    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;
};

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core);

// Enters the tree object "plugins.controllers" as the Python scope and
// leaves it again; nothing is registered. The tree holds no such object
// unless someone published one, so this fails with the Python lookup error
// (PythonErrorMessage) otherwise.
void register_python_bindings(boost::shared_ptr<python::Python> python);

} // namespace controllers
} // namespace plugins
} // namespace kivo
