/*
 * Configures logging when the core is built, shuts it down when the core goes, and answers plug-in
 * requests from a cache keyed by name, handing unknown names to the platform loader while the
 * core's own lock is held. The _loading set marks names whose load is in progress, so a nested
 * request for the same name throws instead of recursing. A failed load leaves neither a cache
 * entry nor a _loading mark. run and stop share _runMutex and a stop counter, so each stop
 * releases only the run calls already waiting.
 */
#include "core/Core.h"

#include "core/ScopedNDC.h"

#include <log4cpp/Category.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <boost/thread/locks.hpp>

#include <cassert>
#include <typeinfo>

namespace kivo {
namespace core {

namespace {
log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.Core");
}

Plugin::~Plugin() = default;

Core::Core() {
    log4cpp::PropertyConfigurator::configure("kivo.logging.properties");
    logger.notice("initialized");
}

Core::~Core() {
    logger.notice("shutdown");
    log4cpp::Category::shutdown();
}

// The lock is recursive, so a plug-in's constructor or initialize may request plug-ins on the same
// thread, while another thread waits until the whole load, nested loads included, has finished.
boost::shared_ptr<Plugin> Core::_load_plugin(const std::string& name) {
    ScopedLock lock(*this);

    if (logger.isDebugEnabled()) {
        logger.debug("Core::_load_plugin(" + name + ")");
        logger.debug(" - plugin map -");
        for (const auto& entry : _plugins)
            logger.debug("id: " + entry.first + " typeid.name(): " + typeid(*entry.second).name());
        logger.debug(" - plugin map -");
    }

    auto it = _plugins.find(name);
    if (it == _plugins.end()) {
        if (logger.isInfoEnabled())
            logger.info("request for unknown plugin '" + name + "', loading...");
        // A plug-in that asks for its own name while it loads would load its
        // library again and again; refuse the inner request instead.
        if (_loading.count(name))
            throw PluginError("plugin requested while it loads");
        _loading.insert(name);
        boost::shared_ptr<Plugin> loaded;
        try {
            loaded = _load_plugin_platform(name);
        } catch (...) {
            // Clearing the mark before rethrowing lets a later request for the same name try
            // again.
            _loading.erase(name);
            throw;
        }
        _loading.erase(name);
        // Only a load that returned is cached; an exception skips this, so _plugins never holds a
        // name whose load failed.
        _plugins[name] = loaded;
        return loaded;
    }

    assert(it->second);
    if (logger.isDebugEnabled())
        logger.debug(std::string("returning plugin with typeid.name(): ") + typeid(*it->second).name());
    return it->second;
}

std::string Core::libraryFileName(const std::string& name) {
    return name + ".so";
}

std::string Core::entrySymbol(const std::string& name) {
    // Example: "kivo.plugins.python" becomes "__init_kivo.plugins.python_plugin__", and the loop
    // below turns it into "__init_kivo_plugins_python_plugin__".
    std::string symbol = "__init_" + name + "_plugin__";
    for (char& c : symbol)
        if (c == '.')
            c = '_';
    return symbol;
}

void Core::run() {
    boost::unique_lock<boost::mutex> lock(_runMutex);
    logger.notice("core up and running");
    // Waits for the next stop() only: a spurious wake-up does not count, and
    // a stop() before this call is not remembered.
    const std::uint64_t seen = _stopCount;
    // Any stop after the snapshot changes the counter, so a stop that lands between reading it and
    // waiting still ends the loop.
    while (_stopCount == seen)
        _runCondition.wait(lock);
    logger.notice("core shutting down");
}

void Core::stop() {
    boost::unique_lock<boost::mutex> lock(_runMutex);
    // A counter rather than a flag, so a second run after an earlier stop does not return at once.
    ++_stopCount;
    _runCondition.notify_all();
}

} // namespace core
} // namespace kivo
