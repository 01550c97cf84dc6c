#pragma once

// What every benchmark program needs: its run folder and its figures.

#include <algorithm>
#include <chrono>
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

inline double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values)
        sum += v;
    return sum / double(values.size());
}

} // namespace bench
} // namespace kivo
