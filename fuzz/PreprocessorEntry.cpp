#include "fuzz/Entries.h"

#include "standins/cg/Preprocessor.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivo {
namespace fuzz {

int preprocess(const std::uint8_t* data, std::size_t size) {
    // The compile's bounds, and a predefined text of the kinds it has: an
    // object-like macro naming a type, one naming another macro's name.
    static const cg::PreprocessorBounds bounds{250000, 10000, 256};
    static const std::string predefined = "#define fixed float\n"
                                          "#define fixed4 float4\n"
                                          "#define texture kivo_texture\n";
    const std::string source(reinterpret_cast<const char*>(data), size);
    cg::Preprocessed result;
    std::string listing;
    if (!cg::preprocess(source, predefined, "fuzz", bounds, result, listing) && listing.empty()) {
        std::fprintf(stderr, "the preprocessor refused the source with an empty listing\n");
        std::abort();
    }
    return 0;
}

} // namespace fuzz
} // namespace kivo
