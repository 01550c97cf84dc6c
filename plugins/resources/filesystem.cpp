#include "plugins/resources/FileSystem.h"

#include <log4cpp/Category.hh>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivo {
namespace plugins {
namespace resources {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.resources.defaultfilesystem");

// Names come from Python and the developer window; under a root, one that
// is absolute or climbs with ".." would reach files outside it.
bool staysBelowRoot(const std::string& name) {
    if (!name.empty() && name[0] == '/')
        return false;
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (part == "..")
            return false;
    return true;
}

bool isFolder(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

FileSystem::~FileSystem() = default;

DefaultFileSystem::DefaultFileSystem(const std::string& root) : _root(root) {}

DefaultFileSystem::~DefaultFileSystem() = default;

boost::shared_ptr<DefaultFileSystem> DefaultFileSystem::create(const std::string& root) {
    return boost::shared_ptr<DefaultFileSystem>(new DefaultFileSystem(root));
}

std::string DefaultFileSystem::path(const std::string& name) const {
    if (!_root.empty() && !staysBelowRoot(name))
        throw std::runtime_error("invalid name: " + name);
    return _root + name;
}

std::string DefaultFileSystem::fetch_as_string(const std::string& name) {
    const std::string file = path(name);
    if (logger.isDebugEnabled())
        logger.debug("reading: " + file);
    // A folder opens like a file and then reads as nothing: that would be an
    // empty script instead of an error.
    std::ifstream in(file.c_str());
    if (!in || isFolder(file))
        throw std::runtime_error("unable to open: " + file);
    std::ostringstream content;
    if (in.peek() != std::ifstream::traits_type::eof())
        content << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("unable to open: " + file);
    return content.str();
}

void DefaultFileSystem::save(const std::string& name, const std::string& content) {
    const std::string file = path(name);
    if (logger.isDebugEnabled())
        logger.debug("writing: " + file);
    std::ofstream out(file.c_str(), std::ios::out | std::ios::trunc);
    if (!out)
        throw std::runtime_error("unable to open: " + file);
    // A full disk shows only when the buffer goes out: check after close.
    out << content;
    out.close();
    if (out.fail())
        throw std::runtime_error("unable to write: " + file);
}

} // namespace resources
} // namespace plugins
} // namespace kivo
