#include "fuzz/Entries.h"

#include "standins/cg/Cg.h"

#include <string>

namespace kivo {
namespace fuzz {

int cgProgram(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CGcontext context = cgCreateContext();
    for (const CGprofile profile : {CG_PROFILE_ARBVP1, CG_PROFILE_ARBFP1}) {
        const CGprogram program = cgCreateProgram(context, CG_SOURCE, text.c_str(), profile, "main", nullptr);
        if (program)
            cgDestroyProgram(program);
    }
    cgDestroyContext(context);
    cgGetError();
    return 0;
}

} // namespace fuzz
} // namespace kivo
