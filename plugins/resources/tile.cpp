#include "plugins/resources/Tile.h"

#include "core/error.h"
#include "plugins/resources/regularfile.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace kivo {
namespace plugins {
namespace resources {
namespace tile {

namespace {

// Larger tiles than this (four times a full SRTM30 tile) are refused rather
// than allocated on the word of a header.
const long long kMaxSamples = 4LL * 6000 * 4800;

// Samples read and swapped at a time: 256 kB, which stays in the cache.
const size_t kChunk = 128 * 1024;

// Big-endian samples to native ones, the ocean to sea level, and the
// extremes so far. Written without branches so that it vectorises.
void swapAndMeasure(int16_t* samples, size_t n, int16_t& minimum, int16_t& maximum) {
    int16_t low = minimum, high = maximum;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t raw = uint16_t(samples[i]);
        int16_t h = int16_t(uint16_t(raw << 8 | raw >> 8));
        h = h == kOcean ? int16_t(0) : h;
        samples[i] = h;
        low = std::min(low, h);
        high = std::max(high, h);
    }
    minimum = low;
    maximum = high;
}

// The height map is large and lives as long as the terrain. Huge pages make
// touching it the first time many times cheaper (one fault per 2 MB instead
// of per 4 kB) and spare the refills TLB misses. Advice only: where the
// kernel has none to give, nothing changes.
void adviseHugePages(void* data, size_t bytes) {
    const uintptr_t huge = uintptr_t(2) << 20;
    const uintptr_t begin = (uintptr_t(data) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (uintptr_t(data) + bytes) & ~(huge - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void normalise(const int16_t* samples, size_t n, int minimum, const float* table, float* out) {
    for (size_t i = 0; i < n; ++i)
        out[i] = table[samples[i] - minimum];
}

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

std::unique_ptr<std::istream> openTileFile(const std::string& path) {
    FileRefusal refusal;
    const int fd = openRegularFile(path, refusal);
    if (refusal == FileRefusal::folder || refusal == FileRefusal::notRegular)
        throw core::error("unable to open: " + path + ": not a regular file");
    if (fd < 0)
        throw core::error("unable to open: " + path + ": " + std::strerror(errno));
    struct File : std::istream {
        explicit File(int fd) : std::istream(nullptr), buffer(fd, std::ios::in | std::ios::binary) {
            rdbuf(&buffer);
        }
        // Owns the descriptor and closes it.
        __gnu_cxx::stdio_filebuf<char> buffer;
    };
    return std::unique_ptr<std::istream>(new File(fd));
}

Header readHeader(std::istream& in, const std::string& path) {
    static const std::string keys[3] = {"NROWS", "NCOLS", "NBITS"};
    Header header;
    int* targets[3] = {&header.rows, &header.columns, &header.bits};
    // One byte past the bound tells a header that is too long.
    std::string text(kMaxHeaderBytes + 1, '\0');
    in.read(&text[0], std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
    if (text.size() > kMaxHeaderBytes)
        throw core::error("bad tile header: " + path + ": longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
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
        for (const std::string& key : keys)
            header.unended = header.unended || line.compare(begin, key.size(), key) == 0;
    }
    return header;
}

void checkHeader(const Header& header, const std::string& path) {
    const std::string unended =
        header.unended ? " (its entries must end with a carriage return: one ended by a line feed only is not read)" : "";
    if (header.rows <= 0 || header.columns <= 0)
        throw core::error("bad tile header: " + path + ": NROWS and NCOLS must be positive" + unended);
    if (static_cast<long long>(header.rows) * header.columns > kMaxSamples)
        throw core::error("bad tile header: " + path + ": tile too large");
    if (header.bits != 16)
        throw core::error("bad tile header: " + path + ": NBITS must be 16" + unended);
}

Heights readHeights(std::istream& in, const Header& header, const std::string& path, long long& position) {
    const size_t count = size_t(header.rows) * size_t(header.columns);
    const long long bytes = static_cast<long long>(count) * 2;
    // The header alone does not justify hundreds of megabytes: the file
    // must hold exactly what it announces.
    const std::streamoff start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(start);
    if (start < 0 || end < 0 || !in)
        throw core::error("unable to read: " + path);
    if (end - start != bytes)
        throw core::error("tile size mismatch: " + path + " holds " + std::to_string(end - start) +
                          " bytes, the header asks for " + std::to_string(bytes));

    // The heights are read in chunks that stay in the cache while they are
    // swapped and measured, and parked as 16-bit samples in the upper half
    // of the float array; the second pass widens them in place from the
    // front, where a float never reaches samples not yet widened.
    Heights heights;
    heights.values.reset(new float[count]);
    heights.count = count;
    adviseHugePages(heights.values.get(), count * sizeof(float));
    unsigned char* const parked = reinterpret_cast<unsigned char*>(heights.values.get()) + count * 2;
    std::unique_ptr<int16_t[]> chunk(new int16_t[kChunk]);
    int16_t minimum = std::numeric_limits<int16_t>::max();
    int16_t maximum = std::numeric_limits<int16_t>::min();
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(kChunk, count - done);
        in.read(reinterpret_cast<char*>(chunk.get()), std::streamsize(n * 2));
        if (size_t(in.gcount()) != n * 2)
            throw core::error("unable to read: " + path);
        swapAndMeasure(chunk.get(), n, minimum, maximum);
        std::memcpy(parked + done * 2, chunk.get(), n * 2);
        done += n;
    }
    position = static_cast<long long>(in.tellg());
    heights.minimum = minimum;
    heights.maximum = maximum;

    // Every sample lies in [minimum, maximum]: one table entry per value.
    const int range = maximum - minimum;
    std::unique_ptr<float[]> table(new float[size_t(range) + 1]);
    for (int k = 0; k <= range; ++k)
        // Integer division of non-negative values is the floor, exactly.
        table[k] = range == 0 ? 0.0f : float(k * 512 / range);
    float* const out = heights.values.get();
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(kChunk, count - done);
        std::memcpy(chunk.get(), parked + done * 2, n * 2);
        normalise(chunk.get(), n, minimum, table.get(), out + done);
        done += n;
    }
    return heights;
}

} // namespace tile
} // namespace resources
} // namespace plugins
} // namespace kivo
