#pragma once

// The plug-in object the core creates for "kivo.plugins.qt4"; private to
// the library.

#include "core/Core.h"
#include "plugins/qt4/Qt4.h"

#include <boost/shared_ptr.hpp>

namespace kivo {
namespace plugins {
namespace qt4 {

class Plugin : public Qt4 {
public:
    // Keeps the core, for every window it makes.
    explicit Plugin(boost::shared_ptr<core::Core> core);
    virtual ~Plugin();

    // Registers the meta-types of the window's queued signals, then the
    // Python classes, and publishes this object as "plugins.qt4.Qt4".
    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;
    DeveloperWindow* createDeveloperWindow() override;

private:
    boost::shared_ptr<core::Core> _core;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
