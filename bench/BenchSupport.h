#pragma once

// What every benchmark program needs before it makes a core.

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace kivo {
namespace bench {

// The core reads its logging configuration from the working directory, and
// the run folder holds one beside the programs.
inline void enterRunFolder() {
    std::vector<char> path(4096);
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
        return;
    std::string folder(path.data(), static_cast<std::size_t>(length));
    folder.erase(folder.rfind('/'));
    if (chdir(folder.c_str()) != 0)
        std::perror("chdir");
}

} // namespace bench
} // namespace kivo
