/*
 * Opens a file for reading only when its status, taken once by name and again from the open
 * descriptor, shows a regular file, and reports each refusal as a FileRefusal.
 */
#include "plugins/resources/regularfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kivo {
namespace plugins {
namespace resources {

namespace {

FileRefusal kindOf(const struct stat& status) {
    if (S_ISREG(status.st_mode))
        return FileRefusal::none;
    return S_ISDIR(status.st_mode) ? FileRefusal::folder : FileRefusal::notRegular;
}

} // namespace

int openRegularFile(const std::string& path, FileRefusal& refusal) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        refusal = FileRefusal::cannotOpen;
        return -1;
    }
    if ((refusal = kindOf(status)) != FileRefusal::none)
        return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        refusal = FileRefusal::cannotOpen;
        return -1;
    }
    // Reaching here means refusal was none, so a failed fstat leaves it none and it becomes
    // cannotOpen; errno is saved across close so the caller still reads the fstat error.
    if (::fstat(fd, &status) != 0 || (refusal = kindOf(status)) != FileRefusal::none) {
        if (refusal == FileRefusal::none)
            refusal = FileRefusal::cannotOpen;
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace resources
} // namespace plugins
} // namespace kivo
