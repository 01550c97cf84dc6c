#pragma once

#include "core/Lockable.h"
#include "core/Plugin.h"
#include "core/error.h"
#include "core/ref_ptr.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace kivo {
namespace core {

// The one loader object of a process. It configures logging from
// "kivo.logging.properties" in the working directory, loads plug-in
// libraries by dotted name on first request and caches their objects.
// It must be held by a boost::shared_ptr from the moment it is created.
//
// Loading holds the core's own recursive lock from start to end, so a
// plug-in may ask for other plug-ins from its constructor or initialize on
// the same thread, and two threads never load at once.
class Core : public ref_ptr<Core>, public boost::enable_shared_from_this<Core>, public Lockable {
public:
    Core();
    virtual ~Core();

    boost::shared_ptr<Plugin> plugin(const std::string& name) { return _load_plugin(name); }

    // Loads T::pluginName() and casts it to T.
    template <class T>
    boost::shared_ptr<T> plugin() {
        boost::shared_ptr<T> typed = boost::dynamic_pointer_cast<T>(plugin(T::pluginName()));
        if (!typed)
            throw error("invalid plugin conversion");
        return typed;
    }

    // Blocks the caller until the next stop().
    void run();
    // Wakes every caller blocked in run(); not remembered when nobody waits.
    void stop();

    // The library file name and entry symbol of a dotted plug-in name.
    static std::string libraryFileName(const std::string& name);
    static std::string entrySymbol(const std::string& name);

private:
    boost::shared_ptr<Plugin> _load_plugin(const std::string& name);
    boost::shared_ptr<Plugin> _load_plugin_platform(const std::string& name);

    std::map<std::string, boost::shared_ptr<Plugin>> _plugins;
    std::map<std::string, void*> _libraries;
    std::set<std::string> _loading;
    boost::mutex _runMutex;
    boost::condition _runCondition;
    std::uint64_t _stopCount = 0;
};

} // namespace core
} // namespace kivo
