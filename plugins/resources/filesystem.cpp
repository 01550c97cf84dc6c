#include "plugins/resources/FileSystem.h"

#include <log4cpp/Category.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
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

// The name as a reader can see it: a zero byte would end it in any C text.
std::string printable(const std::string& name) {
    std::string out;
    for (char c : name)
        out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

bool writeAll(int fd, const std::string& content) {
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= size_t(written);
    }
    return true;
}

// A new file beside `target` that no one else uses, opened for writing; -1
// with `error` set when the folder takes no new file. Created with the usual
// mode, so that the umask applies as it would to the file itself. Its name is
// the target's with a suffix, cut short where the folder would take no name
// that long.
int createBeside(const std::string& target, std::string& created, int& error) {
    static std::atomic<unsigned> counter{0};
    const size_t nameStart = target.rfind('/') + 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string suffix = "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
        created = target.substr(0, std::min(target.size(), nameStart + NAME_MAX - suffix.size())) + suffix;
        const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        error = errno;
        if (fd >= 0 || error != EEXIST)
            return fd;
    }
    return -1;
}

// Writes over what is there: for a device or a pipe, which a new file must
// not replace.
void writeInPlace(const std::string& file, const std::string& content) {
    std::ofstream out(file.c_str(), std::ios::out | std::ios::trunc);
    if (!out)
        throw std::runtime_error("unable to open: " + file);
    // A full disk shows only when the buffer goes out: check after close.
    out << content;
    out.close();
    if (out.fail())
        throw std::runtime_error("unable to write: " + file);
}

} // namespace

FileSystem::~FileSystem() = default;

DefaultFileSystem::DefaultFileSystem(const std::string& root) : _root(root) {}

DefaultFileSystem::~DefaultFileSystem() = default;

boost::shared_ptr<DefaultFileSystem> DefaultFileSystem::create(const std::string& root) {
    return boost::shared_ptr<DefaultFileSystem>(new DefaultFileSystem(root));
}

std::string DefaultFileSystem::path(const std::string& name) const {
    // The system calls would stop at a zero byte and use a shorter name.
    if ((!_root.empty() && !staysBelowRoot(name)) || name.find('\0') != std::string::npos)
        throw std::runtime_error("invalid name: " + printable(name));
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
    struct stat status;
    const bool exists = ::stat(file.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode))
        throw std::runtime_error("unable to open: " + file);
    // A device or a pipe must not be replaced by a file; a file with more
    // than one name shows the new content under all of them only when it
    // is written in place.
    if (exists && (!S_ISREG(status.st_mode) || status.st_nlink > 1)) {
        writeInPlace(file, content);
        return;
    }
    // The new content goes to a file of its own that replaces the old one
    // only once it is whole: a full disk or a size limit must not leave the
    // old file truncated. A link stays a link; its target is replaced.
    std::string target = file;
    struct stat link;
    const bool isLink = ::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    // A link to a file not made yet: writing through it makes the file.
    if (isLink && !exists) {
        writeInPlace(file, content);
        return;
    }
    if (isLink) {
        char resolved[PATH_MAX];
        if (!::realpath(file.c_str(), resolved))
            throw std::runtime_error("unable to open: " + file);
        target = resolved;
    }
    // The rename would replace a file its owner protected from writing.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        throw std::runtime_error("unable to open: " + file);
    std::string temporary;
    int error = 0;
    const int fd = createBeside(target, temporary, error);
    if (fd < 0 && exists && (error == EACCES || error == EPERM)) {
        // A folder that takes no new file may still let its files be
        // written: they can only be written in place.
        writeInPlace(file, content);
        return;
    }
    if (fd < 0)
        throw std::runtime_error("unable to open: " + file);
    // The replacement belongs to whom the old file belonged. Where it cannot
    // (another user's file that this one may write), the file is written in
    // place.
    if (exists && ::fchown(fd, status.st_uid, status.st_gid) != 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
        writeInPlace(file, content);
        return;
    }
    bool written = (!exists || ::fchmod(fd, status.st_mode & 07777) == 0) && writeAll(fd, content) &&
                   ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("unable to write: " + file);
    }
}

} // namespace resources
} // namespace plugins
} // namespace kivo
