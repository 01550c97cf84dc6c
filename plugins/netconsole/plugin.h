#pragma once

// The network console plug-in object; private to the library (the tests
// include it to own one outside the core).

#include "core/Core.h"
#include "plugins/netconsole/NetConsole.h"
#include "plugins/python/Python.h"

#include <asio/io_service.hpp>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <list>
#include <string>

namespace kivo {
namespace plugins {
namespace netconsole {

class Server;

// A plug-in that is still alive when the process ends (the core is kept by
// the Python tree, so it never goes) has its service threads stopped and
// joined by an exit handler before the process's static objects go: left
// running they would meet log categories and other static objects already
// destroyed. The handler is Python's exit work (python::atExit): a thread
// inside a client's code needs Python to finish it, so the handler runs
// before Python's threads are frozen.
class Plugin : public NetConsole, public boost::enable_shared_from_this<Plugin> {
public:
    explicit Plugin(boost::shared_ptr<core::Core> core);
    // Stops the service threads (a thread inside a client's Python code
    // finishes that line first) and joins them. Not under a PythonLock.
    virtual ~Plugin();

    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;
    void start(unsigned int port) override;

private:
    void register_python_bindings(boost::shared_ptr<core::Core> core);
    void runService();
    // Stops the service and joins its threads, once. At exit the wait is
    // bounded, and Python code still running on a service thread is
    // interrupted.
    void shutdown(bool atExit);
    static void atExit();

    asio::io_service _ioService;
    std::list<boost::shared_ptr<Server>> _servers;
    std::list<boost::shared_ptr<boost::thread>> _threads;
    boost::shared_ptr<python::Python> _python;
    boost::mutex _shutdownMutex;
    bool _shutDown = false;
};

// Throws kivo::core::error unless 1 <= port <= 65535.
void checkPort(long long port);

} // namespace netconsole
} // namespace plugins
} // namespace kivo
