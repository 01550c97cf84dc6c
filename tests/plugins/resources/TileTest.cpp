// Reading elevation tiles, and the tile the build generates.

#include "core/error.h"
#include "plugins/resources/Tile.h"
#include "tests/support/Errors.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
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
        bool unended;  // a key in text no carriage return ends
    } cases[] = {
        {"one line of entries", "NROWS 6000\rNCOLS 4800\rNBITS 16\r\n", 6000, 4800, 16, false},
        {"CRLF lines", "BYTEORDER M\r\nNROWS  6000\r\nNCOLS\t4800\r\nNBANDS 1\r\nNBITS 16\r\n", 6000, 4800, 16, false},
        {"line feeds only", "NROWS 6000\nNCOLS 4800\nNBITS 16\n", -1, -1, -1, true},
        {"other entries ended by line feeds", "NROWS 6000\r\nNCOLS 4800\r\nNBITS 16\r\nNODATA -9999\n", 6000, 4800, 16,
         false},
        {"text after the last carriage return", "NROWS 7\rNCOLS 9", 7, -1, -1, true},
        {"one more character skipped", "NROWSx 5\r", 5, -1, -1, false},
        {"the first matching key wins, later entries override", "NCOLS 3\rNCOLS 4\r", -1, 4, -1, false},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        const tile::Header header = tile::readHeader(in, "t.HDR");
        EXPECT_EQ(header.rows, c.rows) << c.name;
        EXPECT_EQ(header.columns, c.columns) << c.name;
        EXPECT_EQ(header.bits, c.bits) << c.name;
        EXPECT_EQ(header.unended, c.unended) << c.name;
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
        {"entries ended by line feeds", {-1, -1, -1, true},
         "bad tile header: t.HDR: NROWS and NCOLS must be positive (its entries must end with a carriage return: "
         "one ended by a line feed only is not read)"},
        {"NBITS ended by a line feed", {4, 4, -1, true},
         "bad tile header: t.HDR: NBITS must be 16 (its entries must end with a carriage return: "
         "one ended by a line feed only is not read)"},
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

namespace {

// The build's tile, whole: every sample as read.
struct BuiltTile {
    BuiltTile() {
        std::ifstream dem(kivo::test::dataDir() + "/strm30/W020N40.DEM", std::ios::binary);
        raw.resize(6000u * 4800u * 2u + 1);
        dem.read(raw.data(), std::streamsize(raw.size()));
        size = dem.gcount();
    }
    int operator()(int z, int x) const {
        const size_t i = (size_t(z) * 4800 + x) * 2;
        return int(int16_t(uint16_t(uint8_t(raw[i]) << 8 | uint8_t(raw[i + 1]))));
    }
    std::vector<char> raw;
    std::streamsize size = 0;
};

} // namespace

// The build's tile: the header the terrain reads, full size, and no seam
// where it wraps.
TEST(GeneratedTile, HasTheHeaderTheTerrainReadsAndWraps) {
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

    const BuiltTile h;
    ASSERT_EQ(h.size, 6000 * 4800 * 2);
    long long inner = 0, seamX = 0, seamZ = 0;
    for (int z = 0; z < 6000; z += 5)
        for (int x = 0; x < 4800; x += 5)
            ASSERT_GE(h(z, x), 0);
    for (int z = 0; z < 6000; ++z) {
        inner += std::abs(h(z, 2400) - h(z, 2399));
        seamX += std::abs(h(z, 0) - h(z, 4799));
    }
    for (int x = 0; x < 4800; ++x)
        seamZ += std::abs(h(0, x) - h(5999, x));
    // Across the seam neighbours differ no more than inside the map.
    EXPECT_LE(seamX, 2 * inner + 6000);
    EXPECT_LE(seamZ / 4800.0, 2.0 * inner / 6000.0 + 1.0);
}

// What the demo shows of the tile: the coarsest of its terrain's 15 levels
// take every 4096th sample, wrapped around the tile, and the finer levels
// are interpolated from them. So the landscape on screen is the lattice of
// samples 4096 apart in the world, which repeats after 75 points along x
// and 375 along z (world (4096 m, 4096 n) reads column 4096 m mod 4800 and
// row 4096 n mod 6000). On that lattice the tile is land: a fifth or less
// of it sea, in seas rather than specks; plains, hills and ranges whose
// peaks reach the top of the range, neighbours related as on real ground
// rather than at random.
TEST(GeneratedTile, IsLandAsTheTerrainSamplesIt) {
    const BuiltTile h;
    ASSERT_EQ(h.size, 6000 * 4800 * 2);
    const int nx = 75, nz = 375;
    std::vector<int> lattice(size_t(nx) * nz);
    int highest = 0;
    for (int n = 0; n < nz; ++n)
        for (int m = 0; m < nx; ++m) {
            lattice[size_t(n) * nx + m] = h(int((4096LL * n) % 6000), int((4096LL * m) % 4800));
            highest = std::max(highest, lattice[size_t(n) * nx + m]);
        }
    // Heights as the terrain normalises them, the tile's lowest being 0.
    const auto at = [&](int m, int n) {
        return lattice[size_t((n % nz + nz) % nz) * nx + size_t((m % nx + nx) % nx)] * 512 / highest;
    };

    int sea = 0, plains = 0, high = 0, land = 0;
    std::vector<int> steps;
    for (int n = 0; n < nz; ++n)
        for (int m = 0; m < nx; ++m) {
            const int v = at(m, n);
            if (v == 0) {
                ++sea;
                continue;
            }
            ++land;
            plains += v < 64;
            high += v >= 256;
            for (const int w : {at(m + 1, n), at(m, n + 1)})
                if (w > 0)
                    steps.push_back(std::abs(v - w));
        }
    const double points = double(nx) * nz;
    EXPECT_GT(sea / points, 0.1);
    EXPECT_LE(sea / points, 0.25);
    EXPECT_GT(double(plains) / land, 0.2) << "plains";
    EXPECT_GT(double(high) / land, 0.05) << "ranges";
    std::sort(steps.begin(), steps.end());
    const int median = steps[steps.size() / 2], most = steps[steps.size() * 99 / 100];
    EXPECT_GE(median, 8) << "hills, not a flat land";
    EXPECT_LE(median, 64) << "neighbours related, not at random";
    EXPECT_LE(most, 256) << "neighbours related, not at random";

    // Seas: the sea points, joined along the lattice's axes (it wraps).
    std::vector<int> component(lattice.size(), -1), sizes;
    for (size_t start = 0; start < lattice.size(); ++start) {
        if (lattice[start] != 0 || component[start] >= 0)
            continue;
        int count = 0;
        std::vector<size_t> stack = {start};
        component[start] = int(sizes.size());
        while (!stack.empty()) {
            const size_t k = stack.back();
            stack.pop_back();
            ++count;
            const int m = int(k % nx), n = int(k / nx);
            for (const auto& step : {std::pair<int, int>{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                const size_t j =
                    size_t(((n + step.second) % nz + nz) % nz) * nx + size_t(((m + step.first) % nx + nx) % nx);
                if (lattice[j] == 0 && component[j] < 0) {
                    component[j] = component[start];
                    stack.push_back(j);
                }
            }
        }
        sizes.push_back(count);
    }
    ASSERT_FALSE(sizes.empty());
    EXPECT_GE(*std::min_element(sizes.begin(), sizes.end()), 6) << "a speck of sea";
    EXPECT_GE(*std::max_element(sizes.begin(), sizes.end()), sea / 10) << "no sea of any size";
}

// The generator writes the same tile every time, the build's among them,
// and says how long it took.
TEST(GeneratedTile, TheGeneratorWritesTheSameTileEveryTime) {
    kivo::test::RunFolder folder;
    const kivo::test::ProcessResult result =
        kivo::test::runProgram({kivo::test::binDir() + "/kivo_generate_tile", folder.bin() + "/again"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(std::regex_search(result.out, std::regex(" written in [0-9]+\\.[0-9]+ s\n$"))) << result.out;
    const auto contents = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        std::string out(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
        in.seekg(0);
        in.read(&out[0], std::streamsize(out.size()));
        return out;
    };
    const std::string built = kivo::test::dataDir() + "/strm30/W020N40";
    EXPECT_EQ(contents(folder.bin() + "/again.HDR"), contents(built + ".HDR"));
    EXPECT_TRUE(contents(folder.bin() + "/again.DEM") == contents(built + ".DEM"));
}
