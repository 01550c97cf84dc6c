// The platform part of plug-in loading: dynamic libraries through the
// system loader (dlopen/dlsym/dlclose).
#include "core/Core.h"

#include "core/ScopedNDC.h"

#include <log4cpp/Category.hh>

#include <dlfcn.h>

#include <cctype>

#include <unistd.h>

namespace kivo {
namespace core {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.Core.win");

// The dotted name becomes a file name searched on the library path; only a
// plain dotted identifier may do so, never a path.
bool isDottedName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.back() == '.')
        return false;
    char previous = 0;
    for (char c : name) {
        const bool word = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        if (!word && c != '.')
            return false;
        if (c == '.' && previous == '.')
            return false;
        previous = c;
    }
    return true;
}

// The folder this library was loaded from. The core's RUNPATH ($ORIGIN)
// already makes dlopen search it, but a dlopen interposed by a tool (a
// sanitizer runtime) loses the caller and with it the RUNPATH, so the loader
// falls back to this folder explicitly.
std::string ownFolder() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&ownFolder), &info) || !info.dli_fname)
        return std::string();
    const std::string path = info.dli_fname;
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void* openLibrary(const std::string& fileName) {
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle)
        return handle;
    const std::string first = dlerror();
    static const std::string folder = ownFolder();
    if (!folder.empty()) {
        const std::string path = folder + "/" + fileName;
        if (access(path.c_str(), F_OK) == 0) {
            handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
            if (handle)
                return handle;
            if (logger.isDebugEnabled())
                logger.debug(std::string("dlopen: ") + dlerror());
            return nullptr;
        }
    }
    if (logger.isDebugEnabled())
        logger.debug("dlopen: " + first);
    return nullptr;
}

void logFailure(const std::string& what) {
    logger.error("failed: " + what);
}

} // namespace

boost::shared_ptr<Plugin> Core::_load_plugin_platform(const std::string& name) {
    const std::string symbol = entrySymbol(name);
    ScopedNDC ndc("loading plugin (" + name + ")");
    const std::string fileName = libraryFileName(name);
    if (logger.isDebugEnabled())
        logger.debug("filename '" + fileName + "'");

    void* handle = nullptr;
    // Once the library's own code has run (entry, factory or initialize),
    // it may have started threads or registered callbacks that point into
    // it, so it is never unloaded after that point.
    bool codeRan = false;
    try {
        if (!isDottedName(name))
            throw PluginError("load library failed");
        handle = openLibrary(fileName);
        if (!handle)
            throw PluginError("load library failed");
        if (logger.isDebugEnabled())
            logger.debug("searching for symbol '" + symbol + "'");
        dlerror();
        void* entry = dlsym(handle, symbol.c_str());
        if (!entry)
            throw PluginError("init symbol not found");

        codeRan = true;
        PluginInitFunction init = reinterpret_cast<PluginInitFunction>(entry);
        PluginFactory cpo = init();
        if (!cpo)
            throw PluginError("init function returned no factory");

        if (logger.isDebugEnabled())
            logger.debug("creating plugin object");
        boost::shared_ptr<Plugin> plugin = cpo(shared_from_this());
        if (!plugin)
            throw PluginError("factory returned no plugin object");

        _libraries[name] = handle;
        if (logger.isDebugEnabled())
            logger.debug("calling initialize");
        plugin->initialize(shared_from_this(), plugin);

        logger.notice("plugin '" + name + "' loaded");
        return plugin;
    } catch (const std::exception& e) {
        logFailure(e.what());
        if (handle && !codeRan)
            dlclose(handle);
        throw;
    } catch (...) {
        logFailure("unknown exception");
        if (handle && !codeRan)
            dlclose(handle);
        throw;
    }
}

} // namespace core
} // namespace kivo
