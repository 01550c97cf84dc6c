#include "tests/support/RunFolder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kivo {
namespace test {

std::string binDir() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

std::string dataDir() {
    return (fs::path(binDir()).parent_path() / "data").string();
}

std::string RunFolder::defaultProperties() {
    return "log4cpp.rootCategory=NOTICE\n";
}

namespace {

// Live run folders are locked (flock on the folder) by the process that
// made them, and the kernel lets go of the lock when that process ends, so
// an unlocked one belongs to nobody. They are made under another name and
// renamed once locked, so that no folder under this prefix is ever without
// its lock while its maker lives.
const char* const kPrefix = "kivo-runfolder-";

void removeAbandonedFolders() {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
        if (entry.path().filename().string().rfind(kPrefix, 0) != 0)
            continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
        ::close(fd);
    }
}

} // namespace

RunFolder::RunFolder(const std::string& properties) {
    removeAbandonedFolders();
    std::string pattern = (fs::temp_directory_path() / "kivo-new-runfolder-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    _lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_lock < 0 || flock(_lock, LOCK_EX) != 0) {
        std::error_code ignored;
        fs::remove(pattern, ignored);
        if (_lock >= 0)
            ::close(_lock);
        throw std::runtime_error("cannot lock " + pattern);
    }
    _root = (fs::temp_directory_path() / (kPrefix + pattern.substr(pattern.size() - 6))).string();
    // Never onto another folder: renaming onto an empty one would replace it.
    if (renameat2(AT_FDCWD, pattern.c_str(), AT_FDCWD, _root.c_str(), RENAME_NOREPLACE) != 0) {
        std::error_code ignored;
        fs::remove(pattern, ignored);
        ::close(_lock);
        throw std::runtime_error("cannot make " + _root);
    }
    try {
        fs::create_directory(bin());
        fs::create_directory_symlink(dataDir(), data());
        write("bin/kivo.logging.properties", properties);
        _previous = fs::current_path().string();
        fs::current_path(bin());
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(_root, ignored);
        ::close(_lock);
        throw;
    }
}

RunFolder::~RunFolder() {
    std::error_code ignored;
    fs::current_path(_previous, ignored);
    fs::remove_all(_root, ignored);
    ::close(_lock);
}

void RunFolder::write(const std::string& relative, const std::string& content) const {
    const fs::path path = fs::path(_root) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string RunFolder::device(const std::string& name) const {
    const std::string system = "/dev/" + name;
    if (::geteuid() != 0)
        return system;
    struct stat status;
    if (::stat(system.c_str(), &status) != 0 || !S_ISCHR(status.st_mode))
        throw std::runtime_error(system + " is no character device");
    fs::create_directories(_root + "/dev");
    const std::string own = _root + "/dev/" + name;
    // Where root may make no device (a user namespace), it may not replace
    // the system's either.
    if (::mknod(own.c_str(), S_IFCHR | 0666, status.st_rdev) != 0)
        return system;
    return own;
}

} // namespace test
} // namespace kivo
