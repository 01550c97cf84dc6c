// The build's sky images: the same bytes on every run, readable images of
// the right size, and no seams where two faces meet.

#include "plugins/visuals/skyfaces.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
namespace sky = kivo::plugins::visuals::sky;
using namespace kivo::test;

namespace {

// Reads the whole file as raw bytes; a missing or unreadable file gives an empty string, which the
// size checks below then catch.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder under the system temp folder, removed with everything in it when the test ends,
// so runs never see each other's images.
struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kivo-sky-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of the pattern in place, which is why it gets the string's
        // own writable buffer.
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

ProcessResult generate(const std::vector<std::string>& arguments) {
    // The generator's path comes first, as argv[0], then the test's arguments: an output folder
    // and an optional image size.
    std::vector<std::string> argv = {binDir() + "/kivo_sky_faces"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv);
}

} // namespace

TEST(SkyFacesTest, TheGeneratorWritesTheSameImagesEveryTime) {
    TempDir first, second;
    // Two separate runs at size 32 into two folders; their images must match byte for byte.
    ASSERT_EQ(generate({first.path, "32"}).exitCode, 0);
    ASSERT_EQ(generate({second.path, "32"}).exitCode, 0);
    const std::string built = dataDir() + "/texture/sky3/";
    for (const char* file : sky::files) {
        SCOPED_TRACE(file);
        const std::string image = contents(first.path + "/" + file);
        // An 18-byte header followed by 3 bytes per texel: 18 + 32 * 32 * 3 = 3090 bytes.
        ASSERT_EQ(image.size(), 18u + 32 * 32 * 3);
        EXPECT_EQ(image, contents(second.path + "/" + file));
        const std::string full = contents(built + file);
        ASSERT_EQ(full.size(), 18u + 256 * 256 * 3);
        EXPECT_EQ(full[2], 2);   // uncompressed true colour
        EXPECT_EQ(full[16], 24); // bits per pixel
    }
    // The build's copy is the same program's default output.
    TempDir third;
    // With no size given the program writes 256 x 256 images, which must equal the build's copies.
    ASSERT_EQ(generate({third.path}).exitCode, 0);
    for (const char* file : sky::files)
        EXPECT_EQ(contents(third.path + "/" + file), contents(built + file)) << file;
}

// Exit code 2 is for arguments that are missing or out of range (0, 100000), 1 for a folder it
// cannot write; every case must also explain itself on stderr.
TEST(SkyFacesTest, RefusesBadArgumentsAndUnwritableFolders) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {{}, 2},
        {{"/tmp", "0"}, 2},
        {{"/tmp", "100000"}, 2},
        {{"/nonexistent/folder"}, 1},
    };
    for (const Case& c : cases) {
        const ProcessResult result = generate(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_FALSE(result.err.empty());
    }
}

TEST(SkyFacesTest, NeighbouringFacesMeetWithoutASeam) {
    // Each border texel's direction, and its colour; a texel on one face and
    // the nearest on another across the shared edge must look alike.
    const int size = 256;
    struct Texel {
        double direction[3];
        std::array<int, 3> colour;
        unsigned face;
    };
    std::vector<Texel> border;
    for (const sky::Face& face : sky::faces) {
        const std::string image = contents(dataDir() + "/texture/sky3/" + sky::files[face.texture]);
        ASSERT_EQ(image.size(), 18u + size * size * 3);
        // Indexed by each corner's s and t, each 0 or 1, so o is the corner at (0, 0), a the one
        // along s and d the one along t.
        const sky::Corner* at[2][2] = {};
        for (const sky::Corner& c : face.corners)
            at[int(c.s)][int(c.t)] = &c;
        const sky::Corner &o = *at[0][0], &a = *at[1][0], &d = *at[0][1];
        for (int row = 0; row < size; ++row)
            for (int column = 0; column < size; ++column) {
                // Only the four outer rows and columns are kept: 4 * 256 - 4 = 1020 texels per
                // face.
                if (row != 0 && row != size - 1 && column != 0 && column != size - 1)
                    continue;
                // Texel centres: column 0 gives s = 0.5 / 256, column 255 gives 255.5 / 256.
                const double s = (column + 0.5) / size, t = (row + 0.5) / size;
                Texel texel;
                texel.direction[0] = o.x + s * (a.x - o.x) + t * (d.x - o.x);
                texel.direction[1] = o.y + s * (a.y - o.y) + t * (d.y - o.y);
                texel.direction[2] = o.z + s * (a.z - o.z) + t * (d.z - o.z);
                const double length = std::sqrt(texel.direction[0] * texel.direction[0] +
                                                texel.direction[1] * texel.direction[1] +
                                                texel.direction[2] * texel.direction[2]);
                // Unit length, so that the dot product of two directions below is the cosine of
                // the angle between them.
                for (double& c : texel.direction)
                    c /= length;
                // Texels follow the header in row-major order, each stored blue, green, red, hence
                // the reversed order on the next line.
                const unsigned char* p = reinterpret_cast<const unsigned char*>(image.data()) + 18 +
                                         (size_t(row) * size + column) * 3;
                texel.colour = {p[2], p[1], p[0]};
                texel.face = face.texture;
                border.push_back(texel);
            }
    }
    // Texels about one texel (90 / 256 degrees) apart: across an edge they
    // must differ no more than such neighbours on one face do.
    const double close = std::cos(1.5 * 3.14159265 / 2 / size);
    double across = 0, within = 0;
    unsigned acrossCount = 0, withinCount = 0;
    // Every ordered pair, so each neighbouring pair is counted twice, once from each side.
    for (size_t i = 0; i < border.size(); ++i)
        for (size_t j = 0; j < border.size(); ++j) {
            const Texel &p = border[i], &q = border[j];
            const double dot = p.direction[0] * q.direction[0] + p.direction[1] * q.direction[1] +
                               p.direction[2] * q.direction[2];
            if (i == j || dot < close)
                continue;
            int difference = 0;
            for (int k = 0; k < 3; ++k)
                difference += std::abs(p.colour[k] - q.colour[k]);
            // Neighbours on one face give the baseline of how fast the image changes; pairs from
            // different faces measure the seam.
            if (p.face == q.face) {
                within += difference;
                ++withinCount;
            } else {
                across += difference;
                ++acrossCount;
            }
        }
    // Four top edges and four side edges, both ways: 16 edges of 256 texels.
    ASSERT_GE(acrossCount, 16u * 256);
    ASSERT_GT(withinCount, 0u);
    // The mean difference across a seam may be at most 1.5 times the mean within a face, plus 1 to
    // allow for flat images where that mean is near 0.
    EXPECT_LE(across / acrossCount, 1.5 * within / withinCount + 1) << within / withinCount;
}
