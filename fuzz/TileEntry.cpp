/*
 * Fuzzes the tile reader with one input split at its first NUL byte: the bytes before it are read
 * as the header, the bytes after it as the heights block. A core::error is the accepted refusal. A
 * tile that is accepted but holds a count other than rows times columns, or any height outside [0,
 * 512], aborts so libFuzzer records the input.
 */
#include "fuzz/Entries.h"

#include "core/error.h"
#include "plugins/resources/Tile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace kivo {
namespace fuzz {

int tile(const std::uint8_t* data, std::size_t size) {
    namespace tile = plugins::resources::tile;
    const char* const text = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(data, '\0', size);
    // Without a NUL the whole input is header and the heights block is empty; 10 bytes with a NUL
    // at index 4 give a 4-byte header and a 5-byte block.
    const std::size_t headerSize = nul ? std::size_t(static_cast<const std::uint8_t*>(nul) - data) : size;
    std::istringstream headerText(std::string(text, headerSize));
    std::istringstream heightsBlock(nul ? std::string(text + headerSize + 1, size - headerSize - 1) : std::string());
    try {
        const tile::Header header = tile::readHeader(headerText, "fuzz.HDR");
        tile::checkHeader(header, "fuzz.HDR");
        long long position = 0;
        const tile::Heights heights = tile::readHeights(heightsBlock, header, "fuzz.DEM", position);
        // Both sides are widened to size_t before multiplying, so large row and column counts
        // cannot overflow int.
        if (heights.count != std::size_t(header.rows) * std::size_t(header.columns)) {
            std::fprintf(stderr, "%zu heights read for %d x %d\n", heights.count, header.rows, header.columns);
            std::abort();
        }
        for (std::size_t i = 0; i < heights.count; ++i) {
            // The negated test also catches NaN, which fails both comparisons.
            if (!(heights.values[i] >= 0.0f && heights.values[i] <= 512.0f)) {
                std::fprintf(stderr, "height %zu is %g, outside [0, 512]\n", i, double(heights.values[i]));
                std::abort();
            }
        }
    } catch (const core::error&) {
        // A refusal in words: what the reader owes bad input.
    }
    return 0;
}

} // namespace fuzz
} // namespace kivo
