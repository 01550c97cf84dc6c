// The build's ground images of the terrain: the same bytes on every run,
// JPEG images that DevIL reads, four different grounds, and no seam where
// an image meets its own next repeat.

#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"

#include <IL/il.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kivo::test;

namespace {

const char* const kFiles[4] = {"water02.jpg", "grass01.jpg", "grass00.jpg", "grass02.jpg"};

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kivo-ground-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

ProcessResult generate(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {binDir() + "/kivo_ground_textures"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv);
}

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;

    int at(int column, int row, int channel) const { return rgb[(size_t(row) * width + column) * 3 + channel]; }
};

// Decoded the way the terrain's textures are, through DevIL.
Image decode(const std::string& path) {
    static const bool initialised = (ilInit(), true);
    (void)initialised;
    Image image;
    ILuint name = 0;
    ilGenImages(1, &name);
    ilBindImage(name);
    if (ilLoadImage(path.c_str()) && ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE)) {
        image.width = ilGetInteger(IL_IMAGE_WIDTH);
        image.height = ilGetInteger(IL_IMAGE_HEIGHT);
        image.rgb.assign(ilGetData(), ilGetData() + size_t(image.width) * image.height * 3);
    }
    ilDeleteImages(1, &name);
    return image;
}

// Mean difference of all channels between columns (or rows) a and b.
double difference(const Image& image, int a, int b, bool columns) {
    const int length = columns ? image.height : image.width;
    double sum = 0;
    for (int i = 0; i < length; ++i)
        for (int k = 0; k < 3; ++k)
            sum += columns ? std::abs(image.at(a, i, k) - image.at(b, i, k))
                           : std::abs(image.at(i, a, k) - image.at(i, b, k));
    return sum / (3.0 * length);
}

} // namespace

TEST(GroundTexturesTest, TheGeneratorWritesTheSameImagesEveryTime) {
    TempDir first, second, third;
    ASSERT_EQ(generate({first.path, "32"}).exitCode, 0);
    ASSERT_EQ(generate({second.path, "32"}).exitCode, 0);
    ASSERT_EQ(generate({third.path}).exitCode, 0);
    const std::string built = dataDir() + "/texture/";
    for (const char* file : kFiles) {
        SCOPED_TRACE(file);
        const std::string small = contents(first.path + "/" + file);
        ASSERT_FALSE(small.empty());
        EXPECT_EQ(small, contents(second.path + "/" + file));
        // The build's copy is the program's default output, 256 square.
        EXPECT_EQ(contents(built + file), contents(third.path + "/" + file));
        const Image image = decode(built + file);
        EXPECT_EQ(image.width, 256);
        EXPECT_EQ(image.height, 256);
    }
}

TEST(GroundTexturesTest, RefusesBadArgumentsAndUnwritableFolders) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {{}, 2},
        {{"/tmp", "4"}, 2},
        {{"/tmp", "100000"}, 2},
        {{"/tmp", "64x"}, 2},
        {{"/tmp", "size"}, 2},
        {{"/tmp", "64", "extra"}, 2},
        {{"/nonexistent/folder"}, 1},
    };
    for (const Case& c : cases) {
        const ProcessResult result = generate(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_FALSE(result.err.empty());
    }
}

// Across the wrap, from the last column to the first and from the last row
// to the first, the images change no more than between neighbours inside.
TEST(GroundTexturesTest, EachImageTilesWithoutASeam) {
    double brightness[4];
    for (int f = 0; f < 4; ++f) {
        SCOPED_TRACE(kFiles[f]);
        const Image image = decode(dataDir() + "/texture/" + kFiles[f]);
        ASSERT_EQ(image.width, 256);
        for (bool columns : {true, false}) {
            double within = 0;
            for (int i = 0; i + 1 < 256; ++i)
                within += difference(image, i, i + 1, columns);
            within /= 255;
            EXPECT_LE(difference(image, 255, 0, columns), 1.5 * within + 1) << (columns ? "columns" : "rows");
        }
        double sum = 0;
        for (unsigned char c : image.rgb)
            sum += c;
        brightness[f] = sum / image.rgb.size();
    }
    // Four different grounds: snow the brightest, water darker than it.
    EXPECT_GT(brightness[3], brightness[0] + 40);
    EXPECT_GT(brightness[3], brightness[2] + 40);
}
