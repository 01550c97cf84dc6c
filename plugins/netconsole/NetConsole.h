#pragma once

// The network console's public face: a plug-in that serves Python consoles
// over TCP. Python code starts it with
//     kivo.plugins.netconsole.NetConsole.start(4000)
// after which a client on the same machine connects to 127.0.0.1:4000,
// receives the prompt "> ", sends lines of Python (or "=" and an
// expression) and reads back what the code prints, line by line.

#include "core/Plugin.h"

#include <string>

namespace kivo {
namespace plugins {
namespace netconsole {

class NetConsole : public core::Plugin {
public:
    static std::string pluginName() { return "kivo.plugins.netconsole"; }

    virtual ~NetConsole();

    // Opens one more console server on the loopback address and one more
    // service thread. Throws kivo::core::error for a port outside 1..65535
    // and asio::system_error when the port cannot be opened; nothing is
    // added then.
    virtual void start(unsigned int port) = 0;
};

} // namespace netconsole
} // namespace plugins
} // namespace kivo
