#pragma once

// Reading an SRTM30 elevation tile: the ".HDR" text header and the ".DEM"
// block of signed 16-bit big-endian heights, row after row. The clipmap
// keeps the heights as floats, normalised to the range the terrain draws.

#include <istream>
#include <string>
#include <vector>

namespace kivo {
namespace plugins {
namespace resources {
namespace tile {

struct Header {
    // -1 where the header names no value.
    int rows = -1;
    int columns = -1;
    int bits = -1;
};

// Reads the header's entries: the runs of text before each carriage return
// of a line. An entry that starts with "NROWS", "NCOLS" or "NBITS" gives
// that value, read as a decimal after the key and one more character.
Header readHeader(std::istream& in);

// Refuses (kivo::core::error naming `path`) a header without positive rows
// and columns, with a tile too large to hold, or with other than 16 bits.
void checkHeader(const Header& header, const std::string& path);

struct Heights {
    std::vector<float> values;
    int minimum = 0;
    int maximum = 0;
};

// Reads rows x columns samples from `in` (kivo::core::error naming `path`
// when fewer bytes are there) and normalises them: h becomes
// floor((min + h) * 512 / (max + min)). `position` receives the stream
// position after the read.
Heights readHeights(std::istream& in, const Header& header, const std::string& path, long long& position);

} // namespace tile
} // namespace resources
} // namespace plugins
} // namespace kivo
