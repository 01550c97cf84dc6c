// Reading elevation tiles, and the tile the build generates.

#include "core/error.h"
#include "plugins/resources/Tile.h"
#include "tests/support/Errors.h"
#include "tests/support/RunFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tile = kivo::plugins::resources::tile;
using kivo::test::errorOf;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(char(v));
    return out;
}

// A file that shrinks while it is read: it reports `size` bytes at its end
// but holds only `held`.
class ShrinkingFile : public std::streambuf {
public:
    ShrinkingFile(std::string held, off_type size) : _held(std::move(held)), _size(size) {
        setg(&_held[0], &_held[0], &_held[0] + _held.size());
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        const off_type here = std::max<off_type>(_at, gptr() - eback());
        return seekpos(off + (dir == std::ios_base::beg ? 0 : dir == std::ios_base::end ? _size : here), which);
    }
    pos_type seekpos(pos_type at, std::ios_base::openmode) override {
        _at = at;
        setg(eback(), eback() + std::min<off_type>(at, off_type(_held.size())), egptr());
        return at;
    }

private:
    std::string _held;
    off_type _size;
    off_type _at = 0;
};

} // namespace

TEST(TileHeader, EntriesEndAtCarriageReturns) {
    struct Case {
        const char* name;
        std::string text;
        int rows, columns, bits;
    } cases[] = {
        {"one line of entries", "NROWS 6000\rNCOLS 4800\rNBITS 16\r\n", 6000, 4800, 16},
        {"CRLF lines", "BYTEORDER M\r\nNROWS  6000\r\nNCOLS\t4800\r\nNBANDS 1\r\nNBITS 16\r\n", 6000, 4800, 16},
        {"line feeds only", "NROWS 6000\nNCOLS 4800\nNBITS 16\n", -1, -1, -1},
        {"text after the last carriage return", "NROWS 7\rNCOLS 9", 7, -1, -1},
        {"one more character skipped", "NROWSx 5\r", 5, -1, -1},
        {"the first matching key wins, later entries override", "NCOLS 3\rNCOLS 4\r", -1, 4, -1},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        const tile::Header header = tile::readHeader(in, "t.HDR");
        EXPECT_EQ(header.rows, c.rows) << c.name;
        EXPECT_EQ(header.columns, c.columns) << c.name;
        EXPECT_EQ(header.bits, c.bits) << c.name;
    }
}

// A stream without line ends, such as a device that never ends: the header
// is refused once it passes its bound, having taken no more than that.
TEST(TileHeader, AnEndlessHeaderIsRefusedAtItsBound) {
    struct Endless : std::streambuf {
        int_type underflow() override {
            if (taken >= (std::size_t(256) << 20))
                return traits_type::eof();
            taken += sizeof(block);
            setg(block, block, block + sizeof(block));
            return traits_type::to_int_type(block[0]);
        }
        char block[4096] = {};
        std::size_t taken = 0;
    } endless;
    std::istream in(&endless);
    EXPECT_EQ(errorOf([&] { tile::readHeader(in, "zero.HDR"); }), "bad tile header: zero.HDR: longer than 65536 bytes");
    EXPECT_LE(endless.taken, 65536u + sizeof(endless.block));
}

TEST(TileHeader, HeadersThatCannotDescribeATileAreRefused) {
    struct Case {
        const char* name;
        tile::Header header;
        std::string error;
    } cases[] = {
        {"no rows", {-1, 4, 16}, "bad tile header: t.HDR: NROWS and NCOLS must be positive"},
        {"zero columns", {4, 0, 16}, "bad tile header: t.HDR: NROWS and NCOLS must be positive"},
        {"huge", {100000, 100000, 16}, "bad tile header: t.HDR: tile too large"},
        {"eight bits", {4, 4, 8}, "bad tile header: t.HDR: NBITS must be 16"},
        {"no bits", {4, 4, -1}, "bad tile header: t.HDR: NBITS must be 16"},
        {"negative bits", {4, 4, -16}, "bad tile header: t.HDR: NBITS must be 16"},
        {"fine", {4, 4, 16}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { tile::checkHeader(c.header, "t.HDR"); }), c.error) << c.name;
}

TEST(TileHeights, SamplesAreSignedBigEndianAndNormalised) {
    struct Case {
        const char* name;
        std::string dem;
        std::vector<float> heights;
        int minimum, maximum;
    } cases[] = {
        // Raw 1 and 256; minimum 0: floor(h * 512 / max).
        {"byte order", bytes({0, 0, 0, 1, 1, 0, 0, 0}), {0, 2, 512, 0}, 0, 256},
        // -10, 20, 100, 30: floor((h + 10) * 512 / 110).
        {"negative minimum", bytes({0xff, 0xf6, 0, 20, 0, 100, 0, 30}), {0, 139, 512, 186}, -10, 100},
        // -9999 (ocean) is sea level: -20 is the minimum.
        {"ocean", bytes({0xd8, 0xf1, 0xff, 0xec, 0, 80, 0, 30}), {102, 0, 512, 256}, -20, 80},
        {"flat at zero", bytes({0, 0, 0, 0, 0, 0, 0, 0}), {0, 0, 0, 0}, 0, 0},
        {"flat below the sea", bytes({0xff, 0xfe, 0xff, 0xfe, 0xff, 0xfe, 0xff, 0xfe}), {0, 0, 0, 0}, -2, -2},
        {"the full range", bytes({0x80, 0, 0x7f, 0xff, 0, 0, 0xd8, 0xf0}), {0, 512, 256, 177}, -32768, 32767},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.dem);
        long long position = 0;
        const tile::Heights heights = tile::readHeights(in, {2, 2, 16}, "t.DEM", position);
        ASSERT_EQ(heights.count, 4u) << c.name;
        EXPECT_EQ(std::vector<float>(heights.values.get(), heights.values.get() + 4), c.heights) << c.name;
        EXPECT_EQ(heights.minimum, c.minimum) << c.name;
        EXPECT_EQ(heights.maximum, c.maximum) << c.name;
        EXPECT_EQ(position, 8) << c.name;
    }
}

// More samples than a chunk of reading, with the extremes in the last one.
TEST(TileHeights, ALargeTileIsReadWhole) {
    const int rows = 700, columns = 500;
    std::string dem;
    for (int i = 0; i < rows * columns; ++i) {
        const int h = i == rows * columns - 1 ? 2000 : i == rows * columns - 2 ? -48 : (i * 7) % 1000;
        dem.push_back(char((h >> 8) & 0xff));
        dem.push_back(char(h & 0xff));
    }
    std::istringstream in(dem);
    long long position = 0;
    const tile::Heights heights = tile::readHeights(in, {rows, columns, 16}, "t.DEM", position);
    EXPECT_EQ(position, 2LL * rows * columns);
    EXPECT_EQ(heights.minimum, -48);
    EXPECT_EQ(heights.maximum, 2000);
    for (int i = 0; i < rows * columns - 2; ++i)
        ASSERT_EQ(heights.values[i], float((((i * 7) % 1000) + 48) * 512 / 2048)) << i;
    EXPECT_EQ(heights.values[rows * columns - 2], 0.0f);
    EXPECT_EQ(heights.values[rows * columns - 1], 512.0f);
}

TEST(TileHeights, ADemOfAnotherSizeIsRefused) {
    const struct {
        const char* name;
        std::string dem;
        std::string error;
    } cases[] = {
        {"short", bytes({0, 1, 0, 2, 0, 3}), "tile size mismatch: t.DEM holds 6 bytes, the header asks for 8"},
        {"long", bytes({0, 1, 0, 2, 0, 3, 0, 4, 0}), "tile size mismatch: t.DEM holds 9 bytes, the header asks for 8"},
        {"empty", "", "tile size mismatch: t.DEM holds 0 bytes, the header asks for 8"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.dem);
        long long position = 0;
        EXPECT_EQ(errorOf([&] { tile::readHeights(in, {2, 2, 16}, "t.DEM", position); }), c.error) << c.name;
    }
}

// Heights the file no longer holds when they are read are not made up.
TEST(TileHeights, AFileThatEndsWhileItIsReadIsRefused) {
    ShrinkingFile file(bytes({0, 1, 0, 2, 0, 3}), 8);
    std::istream in(&file);
    long long position = 0;
    EXPECT_EQ(errorOf([&] { tile::readHeights(in, {2, 2, 16}, "t.DEM", position); }), "unable to read: t.DEM");
}

// The build's tile: the header the terrain reads, full size, land and sea,
// and no seam where it wraps.
TEST(GeneratedTile, LooksLikeTerrainAndWraps) {
    const std::string base = kivo::test::dataDir() + "/strm30/W020N40";
    std::ifstream headerFile(base + ".HDR", std::ios::binary);
    ASSERT_TRUE(headerFile) << base;
    std::stringstream text;
    text << headerFile.rdbuf();
    EXPECT_NE(text.str().find("NROWS          6000\r\n"), std::string::npos);
    const tile::Header header = tile::readHeader(text, base + ".HDR");
    EXPECT_EQ(header.rows, 6000);
    EXPECT_EQ(header.columns, 4800);
    EXPECT_EQ(header.bits, 16);

    std::ifstream dem(base + ".DEM", std::ios::binary);
    std::vector<char> raw(6000u * 4800u * 2u + 1);
    dem.read(raw.data(), std::streamsize(raw.size()));
    ASSERT_EQ(dem.gcount(), 6000 * 4800 * 2);
    const auto h = [&](int z, int x) {
        const size_t i = (size_t(z) * 4800 + x) * 2;
        return int(int16_t(uint16_t(uint8_t(raw[i]) << 8 | uint8_t(raw[i + 1]))));
    };
    long long sea = 0, maximum = 0, inner = 0, seamX = 0, seamZ = 0;
    // Every fifth sample on each axis is plenty for the statistics.
    for (int z = 0; z < 6000; z += 5)
        for (int x = 0; x < 4800; x += 5) {
            const int v = h(z, x);
            sea += v == 0;
            maximum = std::max<long long>(maximum, v);
            ASSERT_GE(v, 0);
        }
    for (int z = 0; z < 6000; ++z) {
        inner += std::abs(h(z, 2400) - h(z, 2399));
        seamX += std::abs(h(z, 0) - h(z, 4799));
    }
    for (int x = 0; x < 4800; ++x)
        seamZ += std::abs(h(0, x) - h(5999, x));
    const double samples = 1200.0 * 960.0;
    EXPECT_GT(sea / samples, 0.1);
    EXPECT_LT(sea / samples, 0.7);
    EXPECT_GT(maximum, 1000);
    // Across the seam neighbours differ no more than inside the map.
    EXPECT_LE(seamX, 2 * inner + 6000);
    EXPECT_LE(seamZ / 4800.0, 2.0 * inner / 6000.0 + 1.0);
}
