#include "tests/support/RunFolder.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <limits.h>
#include <stdlib.h>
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

RunFolder::RunFolder(const std::string& properties) {
    std::string pattern = (fs::temp_directory_path() / "kivo-run-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    _root = pattern;
    fs::create_directory(bin());
    fs::create_directory_symlink(dataDir(), data());
    write("bin/kivo.logging.properties", properties);
    _previous = fs::current_path().string();
    fs::current_path(bin());
}

RunFolder::~RunFolder() {
    std::error_code ignored;
    fs::current_path(_previous, ignored);
    fs::remove_all(_root, ignored);
}

void RunFolder::write(const std::string& relative, const std::string& content) const {
    const fs::path path = fs::path(_root) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace test
} // namespace kivo
