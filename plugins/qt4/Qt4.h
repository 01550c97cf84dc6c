#pragma once

// The developer-window plug-in's interface.

#include "core/Plugin.h"

#include <string>

namespace kivo {
namespace plugins {
namespace qt4 {

class DeveloperWindow;

// Creates developer windows. The caller supplies the QApplication and runs
// its event loop; windows are made on that loop's (the GUI) thread only.
class Qt4 : public core::Plugin {
public:
    static std::string pluginName() { return "kivo.plugins.qt4"; }

    virtual ~Qt4();
    // A new, hidden, top-level window that nobody owns but the caller.
    // Throws kivo::core::error without a QApplication or off the GUI thread.
    virtual DeveloperWindow* createDeveloperWindow() = 0;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
