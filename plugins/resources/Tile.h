#pragma once

// Reading an SRTM30 elevation tile: the ".HDR" text header and the ".DEM"
// block of signed 16-bit big-endian heights, row after row. The clipmap
// keeps the heights as floats, normalised to the range the terrain draws.

#include <cstddef>
#include <istream>
#include <memory>
#include <string>

namespace kivo {
namespace plugins {
namespace resources {
namespace tile {

// What SRTM30 stores for the ocean; read as sea level.
const int kOcean = -9999;

struct Header {
    // -1 where the header names no value.
    int rows = -1;
    int columns = -1;
    int bits = -1;
    // A key met in text that no carriage return ends (a line ended by a
    // line feed only): such an entry is not read.
    bool unended = false;
};

// Longest header read (an SRTM30 header takes a few hundred bytes).
const std::size_t kMaxHeaderBytes = 65536;

// Opens a tile file for reading. What cannot be opened, and anything but a
// regular file (a FIFO, a device, a folder), is refused with
// kivo::core::error "unable to open: " + path + ": " + the system's reason
// (or "not a regular file"),
// without waiting on the file: the check comes before the file is opened,
// and the open itself does not block, so a file swapped for a FIFO in
// between is refused too.
std::unique_ptr<std::istream> openTileFile(const std::string& path);

// Reads the header's entries: the runs of text before each carriage return
// of a line. An entry that starts with "NROWS", "NCOLS" or "NBITS" gives
// that value, read as a decimal after the key and one more character. A
// header longer than kMaxHeaderBytes is refused (kivo::core::error naming
// `path`) once that much is read: nothing grows with what follows.
Header readHeader(std::istream& in, const std::string& path);

// Refuses (kivo::core::error naming `path`) a header without positive rows
// and columns, with a tile too large to hold, or without NBITS 16; where a
// key went unread for want of a carriage return, the error says so.
void checkHeader(const Header& header, const std::string& path);

struct Heights {
    // rows x columns, row-major.
    std::unique_ptr<float[]> values;
    std::size_t count = 0;
    int minimum = 0;
    int maximum = 0;
};

// Reads rows x columns samples from the rest of `in` and normalises them:
// the ocean value becomes 0 before the extremes are taken, then h becomes
// floor((h - min) * 512 / (max - min)), 0 everywhere when all are equal.
// The rest of the stream must hold exactly rows x columns x 2 bytes; any
// other size is refused (kivo::core::error naming `path`) before anything
// is allocated. `position` receives the stream position after the read.
Heights readHeights(std::istream& in, const Header& header, const std::string& path, long long& position);

} // namespace tile
} // namespace resources
} // namespace plugins
} // namespace kivo
