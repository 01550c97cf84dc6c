#include "plugins/resources/Tile.h"

#include "core/error.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace kivo {
namespace plugins {
namespace resources {
namespace tile {

namespace {

// Larger tiles than this (four times a full SRTM30 tile) are refused rather
// than allocated on the word of a header.
const long long kMaxSamples = 4LL * 6000 * 4800;

int readValue(const std::string& entry, size_t keyLength) {
    if (entry.size() <= keyLength + 1)
        return 0;
    // strtol skips leading blanks; an overflowing value is out of range.
    const long value = std::strtol(entry.c_str() + keyLength + 1, nullptr, 10);
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        return -1;
    return int(value);
}

} // namespace

Header readHeader(std::istream& in) {
    static const std::string keys[3] = {"NROWS", "NCOLS", "NBITS"};
    Header header;
    int* targets[3] = {&header.rows, &header.columns, &header.bits};
    std::string line;
    while (std::getline(in, line)) {
        size_t begin = 0;
        for (size_t end = line.find('\r'); end != std::string::npos; begin = end + 1, end = line.find('\r', begin)) {
            const std::string entry = line.substr(begin, end - begin);
            for (int k = 0; k < 3; ++k) {
                if (entry.compare(0, keys[k].size(), keys[k]) == 0) {
                    *targets[k] = readValue(entry, keys[k].size());
                    break;
                }
            }
        }
    }
    return header;
}

void checkHeader(const Header& header, const std::string& path) {
    if (header.rows <= 0 || header.columns <= 0)
        throw core::error("bad tile header: " + path + ": NROWS and NCOLS must be positive");
    if (static_cast<long long>(header.rows) * header.columns > kMaxSamples)
        throw core::error("bad tile header: " + path + ": tile too large");
    if (header.bits != -1 && header.bits != 16)
        throw core::error("bad tile header: " + path + ": NBITS must be 16");
}

Heights readHeights(std::istream& in, const Header& header, const std::string& path, long long& position) {
    const size_t count = size_t(header.rows) * size_t(header.columns);
    std::vector<unsigned char> bytes(count * 2);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    position = static_cast<long long>(in.tellg());
    if (size_t(in.gcount()) != bytes.size())
        throw core::error("truncated tile: " + path + ": " + std::to_string(in.gcount()) + " of " +
                          std::to_string(bytes.size()) + " bytes");

    Heights heights;
    heights.values.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const int sample = int16_t(uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]));
        if (i == 0 || sample < heights.minimum)
            heights.minimum = sample;
        if (i == 0 || sample > heights.maximum)
            heights.maximum = sample;
        heights.values[i] = float(sample);
    }
    const int sum = heights.maximum + heights.minimum;
    for (float& h : heights.values)
        // A tile whose extremes cancel (a flat tile at 0, for one) would
        // divide by zero and fill the map with infinities; it lies flat.
        h = sum == 0 ? 0.0f : float(std::floor((double(heights.minimum) + h) * 512.0 / double(sum)));
    return heights;
}

} // namespace tile
} // namespace resources
} // namespace plugins
} // namespace kivo
