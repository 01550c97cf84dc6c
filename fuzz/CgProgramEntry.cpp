#include "fuzz/Entries.h"

#include "standins/cg/Cg.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kivo {
namespace fuzz {

namespace {

void createBoth(CGcontext context, const std::string* text, const char* file) {
    for (const CGprofile profile : {CG_PROFILE_ARBVP1, CG_PROFILE_ARBFP1}) {
        const CGprogram program = text
                                      ? cgCreateProgram(context, CG_SOURCE, text->c_str(), profile, "main", nullptr)
                                      : cgCreateProgramFromFile(context, CG_SOURCE, file, profile, "main", nullptr);
        if (program)
            cgDestroyProgram(program);
    }
}

} // namespace

int cgProgram(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CGcontext context = cgCreateContext();
    createBoth(context, &text, nullptr);
    // The program's text ends at a NUL byte; a file's does not, and the
    // compile in this process was fed every byte.
    if (std::memchr(data, '\0', size) != nullptr) {
        const char* tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-fuzz-cg-XXXXXX";
        const int fd = mkstemp(&path[0]);
        if (fd < 0 || write(fd, data, size) != ssize_t(size)) {
            std::perror(path.c_str());
            std::abort();
        }
        // Named through the descriptor, so that no file is left behind
        // when the compile ends the process.
        unlink(path.c_str());
        createBoth(context, nullptr, ("/proc/self/fd/" + std::to_string(fd)).c_str());
        close(fd);
    }
    cgDestroyContext(context);
    cgGetError();
    return 0;
}

} // namespace fuzz
} // namespace kivo
