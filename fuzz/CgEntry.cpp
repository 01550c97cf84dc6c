/*
 * Feeds the input bytes, NUL bytes included, to the Cg compile once for the vertex stage and once
 * for the fragment stage. It aborts when a compile fails with an empty listing, so that refusal
 * shows to the fuzzer as a crash.
 */
#include "fuzz/Entries.h"

#include "standins/cg/Compiler.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivo {
namespace fuzz {

int cgCompile(const std::uint8_t* data, std::size_t size) {
    const std::string source(reinterpret_cast<const char*>(data), size);
    for (const cg::Stage stage : {cg::Stage::Vertex, cg::Stage::Fragment}) {
        cg::CompiledProgram program;
        std::string listing;
        if (!cg::compile(source, "fuzz", "main", stage, program, listing) && listing.empty()) {
            // A refusal the host cannot explain to its user.
            std::fprintf(stderr, "the compile refused the source with an empty listing\n");
            std::abort();
        }
    }
    return 0;
}

} // namespace fuzz
} // namespace kivo
