#include "plugins/netconsole/plugin.h"

#include "plugins/netconsole/server.h"

#include <log4cpp/Category.hh>

#include <boost/bind/bind.hpp>

#include <mutex>
#include <set>

namespace kivo {
namespace plugins {
namespace netconsole {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.netconsole");

// Keeps the calling thread's Python thread state from one PythonLock to
// the next, so that a service thread does not make and drop one for every
// line it runs.
class KeptThreadState : boost::noncopyable {
public:
    explicit KeptThreadState(python::Python& python) : _python(python) {
        python::PythonLock lock(_python);
        _state = PyGILState_Ensure();
    }
    ~KeptThreadState() {
        python::PythonLock lock(_python);
        PyGILState_Release(_state);
    }

private:
    python::Python& _python;
    PyGILState_STATE _state;
};

// How long the exit waits for the service threads to end.
const boost::chrono::seconds exitJoinTimeout(5);
// How long a thread may take to end by itself at exit before the Python
// code it runs is interrupted.
const boost::chrono::milliseconds exitGrace(100);

// The plug-in objects alive, for the exit handler. Never destroyed, so a
// plug-in that goes during the static destruction still finds them.
std::mutex& liveMutex = *new std::mutex;
std::set<Plugin*>& live = *new std::set<Plugin*>;
std::once_flag exitHandlerRegistered;

// Makes the Python code running on `thread` raise SystemExit, so that a
// client's endless loop cannot hold up the end of the process. Only the
// GIL is taken: the thread to interrupt holds the Python plug-in's lock,
// and setting the request touches no other Python state. Code inside one
// long native call (sum(range(10**12))) keeps the GIL until the call
// returns, so the request is made by a helper thread, which the caller
// waits for as long as for the thread itself and leaves behind if it
// cannot get the GIL: the exit's wait stays bounded.
boost::thread interruptPython(boost::thread& thread) {
    const unsigned long id = static_cast<unsigned long>(thread.native_handle());
    return boost::thread([id] {
        const PyGILState_STATE state = PyGILState_Ensure();
        PyThreadState_SetAsyncExc(id, PyExc_SystemExit);
        PyGILState_Release(state);
    });
}

} // namespace

NetConsole::~NetConsole() = default;

void checkPort(long long port) {
    // asio would keep only the low 16 bits and listen on some other port.
    if (port < 1 || port > 65535)
        throw core::error("invalid port " + std::to_string(port) + ": expected 1..65535");
}

Plugin::Plugin(boost::shared_ptr<core::Core> core) {
    if (logger.isDebugEnabled())
        logger.debug("initialize()");
    _python = core->plugin<python::Python>();
    std::call_once(exitHandlerRegistered, [] { python::atExit(&Plugin::atExit); });
    std::lock_guard<std::mutex> lock(liveMutex);
    live.insert(this);
}

Plugin::~Plugin() {
    {
        std::lock_guard<std::mutex> lock(liveMutex);
        live.erase(this);
    }
    shutdown(false);
}

void Plugin::atExit() {
    std::lock_guard<std::mutex> lock(liveMutex);
    for (Plugin* plugin : live)
        plugin->shutdown(true);
}

void Plugin::shutdown(bool atExit) {
    boost::lock_guard<boost::mutex> once(_shutdownMutex);
    if (_shutDown)
        return;
    _shutDown = true;
    if (logger.isInfoEnabled())
        logger.info("shutting down netconsole");
    // A listening server always has an accept pending, so run() would never
    // run out of work: stop the service instead. It also makes pending and
    // later socket writes of every connection fail at once, so a thread
    // streaming output to a client finishes quickly, and no further line of
    // a received chunk starts.
    _ioService.stop();
    // A thread that ends needs the GIL on its way out.
    python::GILReleaseIfHeld release;
    const boost::chrono::steady_clock::time_point deadline = boost::chrono::steady_clock::now() + exitJoinTimeout;
    bool joined = true;
    for (const boost::shared_ptr<boost::thread>& thread : _threads) {
        if (thread->get_id() == boost::this_thread::get_id()) {
            joined = false;
            continue;
        }
        if (!atExit) {
            thread->join();
            continue;
        }
        if (thread->try_join_for(exitGrace))
            continue;
        boost::thread interrupter = interruptPython(*thread);
        if (!thread->try_join_until(deadline)) {
            joined = false;
            if (logger.isWarnEnabled())
                logger.warn("a service thread did not end in time");
        }
        // Once the thread has ended the helper gets the GIL and ends too;
        // left running, it would still be there when Python's threads are
        // frozen, and wait for the GIL for ever.
        if (!interrupter.try_join_until(deadline))
            interrupter.detach();
    }
    if (joined && logger.isDebugEnabled())
        logger.debug("thread finished");
}

void Plugin::initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) {
    if (logger.isDebugEnabled())
        logger.debug("registering python binding");
    register_python_bindings(core);
}

void Plugin::start(unsigned int port) {
    if (logger.isNoticeEnabled())
        logger.notice("starting netconsole on port " + std::to_string(port));
    // Listed before its thread exists: its pending accept points at it, so
    // it must not go away even if the thread cannot be made.
    _servers.push_back(boost::shared_ptr<Server>(new Server(_python, port, _ioService)));
    _threads.push_back(
        boost::shared_ptr<boost::thread>(new boost::thread(boost::bind(&Plugin::runService, this))));
}

void Plugin::runService() {
    KeptThreadState threadState(*_python);
    // The handlers catch what they can; anything else that leaves run()
    // is logged and the thread goes on serving rather than ending the
    // process.
    for (;;) {
        try {
            _ioService.run();
            return;
        } catch (const std::exception& e) {
            if (logger.isErrorEnabled())
                logger.error(std::string("service thread: ") + e.what());
        } catch (...) {
            if (logger.isErrorEnabled())
                logger.error("service thread: unknown exception");
        }
    }
}

} // namespace netconsole
} // namespace plugins
} // namespace kivo

namespace {

boost::shared_ptr<kivo::core::Plugin> createPluginObject(boost::shared_ptr<kivo::core::Core> core) {
    return boost::shared_ptr<kivo::core::Plugin>(new kivo::plugins::netconsole::Plugin(core));
}

} // namespace

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_netconsole_plugin__, createPluginObject)
