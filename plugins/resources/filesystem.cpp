#include "plugins/resources/FileSystem.h"
#include "plugins/resources/regularfile.h"

#include <log4cpp/Category.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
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

// The name as a reader can see it: a zero byte would end it in any C text.
std::string printable(const std::string& name) {
    std::string out;
    for (char c : name)
        out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

// strerror's words, in the case of the rest of a message.
std::string reasonOf(int error) {
    std::string reason = std::strerror(error);
    if (!reason.empty())
        reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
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

bool writeAllAt(int fd, const std::string& content) {
    const char* data = content.data();
    size_t left = content.size();
    off_t at = 0;
    while (left > 0) {
        const ssize_t written = ::pwrite(fd, data, left, at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        at += written;
        left -= size_t(written);
    }
    return true;
}

// The file that a link to a missing file names, followed through further
// links (each relative to the folder that holds it); empty when the chain
// ends anywhere but at a name that is not there.
std::string missingTarget(const std::string& link) {
    std::string at = link;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status;
        if (::lstat(at.c_str(), &status) != 0)
            return errno == ENOENT ? at : std::string();
        if (!S_ISLNK(status.st_mode))
            return std::string();
        char named[PATH_MAX];
        const ssize_t size = ::readlink(at.c_str(), named, sizeof named);
        if (size <= 0 || size_t(size) == sizeof named)
            return std::string();
        const std::string next(named, size_t(size));
        at = next[0] == '/' ? next : at.substr(0, at.rfind('/') + 1) + next;
    }
    return std::string();
}

bool readAll(int fd, std::string& content) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        content.append(buffer, size_t(got));
    }
}

const char* const unchanged = "; the file was left unchanged";
const char* const notRegular = ": not a regular file";
const char* const damaged = "; the file may be damaged";

// Writes a regular file in place, for files that a new one cannot replace.
// Truncating first and writing then left, on a full disk or at a size
// limit, a file holding part of the new text and none of the old. Here the
// room for the new content is reserved before a byte changes, the file is
// cut to its new length only once the new bytes are in, and a write that
// fails all the same puts the old bytes back.
void overwrite(const std::string& file, const std::string& shown, const std::string& content) {
    // Only a file that is there: one made here would stay behind when the
    // write fails. Without blocking, should the name have become a pipe
    // since it was looked at.
    bool readable = true;
    int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // Writable but not readable: still written, though what it held
        // cannot be put back.
        readable = false;
        fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0)
        throw std::runtime_error("unable to open: " + shown);
    std::string old;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw std::runtime_error("unable to open: " + shown + notRegular);
    }
    if (readable && !readAll(fd, old)) {
        ::close(fd);
        throw std::runtime_error("unable to write: " + shown + unchanged);
    }
    const size_t oldSize = size_t(status.st_size);
    if (content.size() > oldSize) {
        const int reserved = ::posix_fallocate(fd, 0, off_t(content.size()));
        if (reserved != 0) {
            // The reservation may have grown the file before it failed.
            const bool back = ::ftruncate(fd, off_t(oldSize)) == 0;
            ::close(fd);
            throw std::runtime_error("unable to write: " + shown + (back ? unchanged : damaged));
        }
    }
    bool written = writeAllAt(fd, content) && ::ftruncate(fd, off_t(content.size())) == 0 && ::fsync(fd) == 0;
    if (!written) {
        const bool back = readable && writeAllAt(fd, old) && ::ftruncate(fd, off_t(oldSize)) == 0;
        ::close(fd);
        throw std::runtime_error("unable to write: " + shown + (back ? unchanged : damaged));
    }
    if (::close(fd) != 0)
        throw std::runtime_error("unable to write: " + shown + damaged);
}

} // namespace

FileSystem::~FileSystem() = default;

// A relative root would be resolved again at every call, so a change of
// the working directory (a script may make one) would move every file of
// the file system; it is fixed to the folder it names now.
DefaultFileSystem::DefaultFileSystem(const std::string& root) : _root(root), _folder(root) {
    if (!root.empty() && root[0] == '/')
        return;
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here))
        _folder = std::string(here) + "/" + root;
}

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

std::string DefaultFileSystem::where(const std::string& name) const {
    // Under the empty root an absolute name is a path of its own.
    if (_root.empty() && !name.empty() && name[0] == '/')
        return name;
    return _folder + name;
}

std::string DefaultFileSystem::fetch_as_string(const std::string& name) {
    const std::string shown = path(name);
    const std::string file = where(name);
    if (logger.isDebugEnabled())
        logger.debug("reading: " + shown);
    // Only a regular file is read. A folder opens like a file and then
    // reads as nothing: that would be an empty script, not an error.
    FileRefusal refusal;
    const int fd = openRegularFile(file, refusal);
    const int error = errno;
    if (refusal == FileRefusal::notRegular)
        throw std::runtime_error("unable to open: " + shown + notRegular);
    if (refusal == FileRefusal::cannotOpen && error == ENOENT)
        throw FileMissing("unable to open: " + shown);
    if (refusal == FileRefusal::cannotOpen)
        throw std::runtime_error("unable to open: " + shown + ": " + reasonOf(error));
    if (fd < 0)
        throw std::runtime_error("unable to open: " + shown);
    std::string content;
    const bool read = readAll(fd, content);
    ::close(fd);
    if (!read)
        throw std::runtime_error("unable to open: " + shown);
    return content;
}

void DefaultFileSystem::save(const std::string& name, const std::string& content) {
    const std::string shown = path(name);
    const std::string file = where(name);
    if (logger.isDebugEnabled())
        logger.debug("writing: " + shown);
    struct stat status;
    const bool exists = ::stat(file.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode))
        throw std::runtime_error("unable to open: " + shown);
    // A device or a pipe is no script: writing into one waited for a reader
    // (a pipe) or lost the text (/dev/null). A file with more than one name
    // shows the new content under all of them only when it is written in
    // place.
    if (exists && !S_ISREG(status.st_mode))
        throw std::runtime_error("unable to open: " + shown + notRegular);
    if (exists && status.st_nlink > 1) {
        overwrite(file, shown, content);
        return;
    }
    // The new content goes to a file of its own that replaces the old one
    // only once it is whole: a full disk or a size limit must not leave the
    // old file truncated. A link stays a link; its target is replaced.
    std::string target = file;
    struct stat link;
    const bool isLink = ::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    // A link to a file not made yet: the file it names is made, as any new
    // file, whole or not at all.
    if (isLink && !exists) {
        target = missingTarget(file);
        if (target.empty())
            throw std::runtime_error("unable to open: " + shown);
    } else if (isLink) {
        char resolved[PATH_MAX];
        if (!::realpath(file.c_str(), resolved))
            throw std::runtime_error("unable to open: " + shown);
        target = resolved;
    }
    // The rename would replace a file its owner protected from writing.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        throw std::runtime_error("unable to open: " + shown);
    std::string temporary;
    int error = 0;
    const int fd = createBeside(target, temporary, error);
    if (fd < 0 && exists && (error == EACCES || error == EPERM)) {
        // A folder that takes no new file may still let its files be
        // written: they can only be written in place.
        overwrite(file, shown, content);
        return;
    }
    if (fd < 0)
        throw std::runtime_error("unable to open: " + shown);
    // The replacement belongs to whom the old file belonged. Where it cannot
    // (another user's file that this one may write), the file is written in
    // place.
    if (exists && ::fchown(fd, status.st_uid, status.st_gid) != 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
        overwrite(file, shown, content);
        return;
    }
    bool written = (!exists || ::fchmod(fd, status.st_mode & 07777) == 0) && writeAll(fd, content) &&
                   ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("unable to write: " + shown + unchanged);
    }
}

} // namespace resources
} // namespace plugins
} // namespace kivo
