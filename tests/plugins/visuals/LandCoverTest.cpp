// The terrain's land cover texture on Mesa's GL in a window of a private X
// server: that it reads as the blurred ground textures it is made from, as
// GL itself reads them, and that the ground it colours stays on the world
// while the camera moves.

// GLEW must come before the camera's GL headers.
#include <GL/glew.h>

#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/CgProgram.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/resources/Resources.h"
#include "plugins/visuals/Terrain.h"
#include "plugins/visuals/groundtextures.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <GL/glu.h>
// Uses size_t and FILE without including their headers.
#include <cstdio>
#include <jpeglib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace gl = kivo::plugins::opengl;
namespace res = kivo::plugins::resources;
namespace scene = kivo::plugins::scene;
namespace ground = kivo::plugins::visuals::ground;
using kivo::plugins::visuals::Terrain;
using namespace kivo::test;

namespace {

const int kWidth = 160;
const int kHeight = 120;
// The flat land's tile.
const int kFlatRows = 768, kFlatColumns = 1024;
// Ground units (of 64 world units) across one repeat of the land cover
// texture, as the vertex program lays it.
const double kCoverTile = 576.0;

class Probe : public Terrain {
public:
    using Terrain::Terrain;
    unsigned landCover() const { return _landCover; }
    unsigned groundMap(unsigned i) { return _clipMap.groundMap(i); }
    unsigned twoScaleGround(unsigned i) const { return _twoScaleGround[i]; }
};

// What the land cover holds, from the ground images' blurred mipmap level
// 4 (16 x 16 for the build's images), over one of its repeats (kCoverTile):
// the share of meadow from the grass image's green, the image ten times
// across, offset by 0.11; and how much lower the hummocks (the clutter
// image's green, twelve times across) lie a sixteenth of the image further
// along x and along z, stored as 0.5 + 2 * difference.
const int kBlurredLevel = 4;
const double kMeadowRepeats = 10.0, kMeadowOffset = 0.11, kHummockRepeats = 12.0, kReliefGain = 2.0;

// The same as the fragment program read it before the land cover texture
// existed: four reads of the ground textures' blurred level, at the ground
// coordinates.
std::string blurredReadsProgram() {
    std::ostringstream source;
    source.precision(17);
    source << "float4 blurredF(float2 g : TEXCOORD0, uniform sampler2D grass, uniform sampler2D clutter) : COLOR\n"
              "{\n"
              "    float cover = saturate((tex2Dlod(grass, float4(g * "
           << kMeadowRepeats / kCoverTile << " + " << kMeadowOffset << ", 0.0, " << kBlurredLevel
           << ".0)).g - 0.38) * 8.0);\n"
              "    float4 at = float4(g * "
           << kHummockRepeats / kCoverTile << ", 0.0, " << kBlurredLevel
           << ".0);\n"
              "    float here = tex2Dlod(clutter, at).g;\n"
              "    float alongX = tex2Dlod(clutter, at + float4(1.0 / 16.0, 0.0, 0.0, 0.0)).g;\n"
              "    float alongZ = tex2Dlod(clutter, at + float4(0.0, 1.0 / 16.0, 0.0, 0.0)).g;\n"
              "    return float4(cover, 0.5 + "
           << kReliefGain << " * (here - alongX), 0.5 + " << kReliefGain
           << " * (here - alongZ), 1.0);\n"
              "}\n";
    return source.str();
}

// One mipmap level of a texture, read back as RGBA bytes.
struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;

    static Image of(GLuint texture, int level) {
        Image image;
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &image.width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &image.height);
        image.rgba.resize(size_t(image.width) * image.height * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        return image;
    }

    int texel(int column, int row, int channel) const {
        return rgba[(size_t(row) * width + column) * 4 + channel];
    }

    // A channel, 0 to 1, at texture coordinates (u, v) as GL reads it with
    // linear filtering and the image mirrored on every other repeat.
    double at(double u, double v, int channel) const {
        const auto mirrored = [](long long i, int n) {
            const long long m = ((i % (2LL * n)) + 2LL * n) % (2LL * n);
            return int(m < n ? m : 2LL * n - 1 - m);
        };
        const double x = u * width - 0.5, y = v * height - 0.5;
        const double fx = std::floor(x), fy = std::floor(y), a = x - fx, b = y - fy;
        const long long ix = (long long)fx, iy = (long long)fy;
        const auto t = [&](long long c, long long r) {
            return texel(mirrored(c, width), mirrored(r, height), channel) / 255.0;
        };
        return (1 - b) * ((1 - a) * t(ix, iy) + a * t(ix + 1, iy)) + b * ((1 - a) * t(ix, iy + 1) + a * t(ix + 1, iy + 1));
    }
};

// Compares, at every texel of every fifth row of `made`, a channel with
// what `expected` gives for the texel's middle (s, t) on the 0 to 255
// scale, rounded to the nearest byte, halves up (a flat relief, 127.5, is
// stored as 128): the mean and the largest difference.
void expectTexels(const Image& made, int channel, const std::function<double(double, double)>& expected,
                  double mean, int largest) {
    SCOPED_TRACE(::testing::Message() << "channel " << channel);
    double sum = 0;
    int most = 0, count = 0;
    for (int row = 0; row < made.height; row += 5)
        for (int column = 0; column < made.width; ++column, ++count) {
            const double want = 255.0 * std::clamp(expected((column + 0.5) / made.width, (row + 0.5) / made.height), 0.0, 1.0);
            const int difference = std::abs(int(std::floor(want + 0.5)) - made.texel(column, row, channel));
            sum += difference;
            most = std::max(most, difference);
        }
    EXPECT_LE(sum / count, mean);
    EXPECT_LE(most, largest);
}

// That every texel of a two-scale texture's first level holds the mean of
// the ground image's full level read six times across and once across,
// where the texel's middle falls.
void expectBothScales(const Image& image, const Image& made) {
    for (int channel = 0; channel < 3; ++channel)
        expectTexels(
            made, channel,
            [&](double s, double t) { return 0.5 * (image.at(6 * s, 6 * t, channel) + image.at(s, t, channel)); },
            0.25, 2);
}

// That every texel of the land cover holds what the ground images' blurred
// level gives at its middle.
void expectLandCover(const Image& grass, const Image& clutter, const Image& cover) {
    expectTexels(
        cover, 0,
        [&](double s, double t) {
            return (grass.at(kMeadowRepeats * s + kMeadowOffset, kMeadowRepeats * t + kMeadowOffset, 1) - 0.38) * 8.0;
        },
        0.25, 3);
    const auto relief = [&](double du, double dv) {
        return [&, du, dv](double s, double t) {
            const double u = kHummockRepeats * s, v = kHummockRepeats * t;
            return 0.5 + kReliefGain * (clutter.at(u, v, 1) - clutter.at(u + du, v + dv, 1));
        };
    };
    expectTexels(cover, 1, relief(1.0 / 16, 0.0), 0.25, 3);
    expectTexels(cover, 2, relief(0.0, 1.0 / 16), 0.25, 3);
}

// That `texture` has every mipmap level down to 1 x 1, each texel below the
// first the mean of the 2 x 2 texels of the level above that it covers, to
// the nearest byte.
void expectMeansOfTheLevelAbove(GLuint texture) {
    Image above = Image::of(texture, 0);
    for (int level = 1; above.width > 1 || above.height > 1; ++level) {
        SCOPED_TRACE(::testing::Message() << "level " << level);
        const Image below = Image::of(texture, level);
        ASSERT_EQ(below.width, std::max(1, above.width / 2));
        ASSERT_EQ(below.height, std::max(1, above.height / 2));
        double most = 0;
        for (int row = 0; row < below.height; ++row)
            for (int column = 0; column < below.width; ++column)
                for (int channel = 0; channel < 4; ++channel) {
                    const int x = 2 * column, y = 2 * row;
                    const int x1 = std::min(x + 1, above.width - 1), y1 = std::min(y + 1, above.height - 1);
                    const double mean = (above.texel(x, y, channel) + above.texel(x1, y, channel) +
                                         above.texel(x, y1, channel) + above.texel(x1, y1, channel)) /
                                        4.0;
                    most = std::max(most, std::abs(mean - below.texel(column, row, channel)));
                }
        EXPECT_LE(most, 0.5);
        above = below;
    }
}

// A ground image as the clipmap holds one: RGB bytes (or grey, one byte,
// as a grey JPEG loads), every mipmap level, mirrored on every other
// repeat. Red runs across it and green up it; blue changes from texel to
// texel, so that a read a texel or a row out shows. Grey is the blue.
GLuint groundImage(int width, int height, bool grey = false) {
    const int channels = grey ? 1 : 3;
    std::vector<unsigned char> bytes(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* texel = &bytes[(size_t(y) * width + x) * channels];
            texel[channels - 1] = (unsigned char)((x * 37 + y * 101) & 255);
            if (grey)
                continue;
            texel[0] = (unsigned char)(x * 255 / std::max(1, width - 1));
            texel[1] = (unsigned char)(y * 255 / std::max(1, height - 1));
        }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, grey ? GL_LUMINANCE8 : GL_RGB8, width, height, 0, grey ? GL_LUMINANCE : GL_RGB,
                 GL_UNSIGNED_BYTE, bytes.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glGenerateMipmapEXT(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// The highest mipmap level of `texture` up to the blurred one.
int blurredLevelOf(GLuint texture) {
    glBindTexture(GL_TEXTURE_2D, texture);
    int level = kBlurredLevel;
    for (GLint width = 0; level > 0; --level) {
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &width);
        if (width > 0)
            break;
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    return level;
}

void deleteMade(const ground::Made& made) {
    glDeleteTextures(3, made.twoScales);
    glDeleteTextures(1, &made.landCover);
}

const char* const kLandCoverProgram =
    "float4 landCoverF(float2 g : TEXCOORD0, uniform sampler2D landCover) : COLOR\n"
    "{\n"
    "    return float4(tex2D(landCover, g / 576.0).rgb, 1.0);\n"
    "}\n";

// A ground texture as the fragment program read it before: the mean of two
// reads, at the ground coordinates and at a sixth of them.
const char* const kBothScalesProgram =
    "float4 bothF(float2 g : TEXCOORD0, uniform sampler2D ground) : COLOR\n"
    "{\n"
    "    return float4(0.5 * (tex2D(ground, g).rgb + tex2D(ground, g / 6.0).rgb), 1.0);\n"
    "}\n";

// The same from the two-scale texture, in one read.
const char* const kOneReadProgram = "float4 oneF(float2 g : TEXCOORD0, uniform sampler2D ground) : COLOR\n"
                                    "{\n"
                                    "    return float4(tex2D(ground, g / 6.0).rgb, 1.0);\n"
                                    "}\n";

const char* const kPassProgram = "struct Out { float4 position : POSITION; float4 g : TEXCOORD0; };\n"
                                 "Out passV(float4 position : POSITION, float4 g : TEXCOORD0)\n"
                                 "{\n"
                                 "    Out result;\n"
                                 "    result.position = position;\n"
                                 "    result.g = g;\n"
                                 "    return result;\n"
                                 "}\n";

class LandCoverTest : public ::testing::Test {
protected:
    LandCoverTest()
        : server(320, 240), watchdog(std::chrono::seconds(170), "land cover test"), core(new kivo::core::Core),
          camera(new scene::Camera) {
        core->plugin<res::Resources>();
        opengl = core->plugin<gl::OpenGL>();
        window = opengl->createWindow(kWidth, kHeight, "land cover", false);
        context = opengl->createContext(window);
        context->makeCurrent(window);
        gl::CgProgram::connect("land cover test");
        glDisable(GL_CULL_FACE);
    }

    std::vector<unsigned char> colours() const {
        std::vector<unsigned char> out(size_t(kWidth) * kHeight * 3);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE, out.data());
        return out;
    }

    void clear() {
        glViewport(0, 0, kWidth, kHeight);
        glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    // The quad over the whole window, its texture coordinates running from
    // `from` at the bottom left to `to` at the top right, drawn with the
    // pass-through vertex program and `fragment`, whose first `textures`
    // parameters are samplers.
    std::vector<unsigned char> drawQuad(gl::CgProgram& vertex, gl::CgProgram& fragment, int textures,
                                        const float* from, const float* to) {
        clear();

        vertex.bindProgram();
        fragment.bindProgram();
        for (int i = 0; i < textures; ++i)
            fragment.enableTexture(i);
        glBegin(GL_QUADS);
        glTexCoord2f(from[0], from[1]);
        glVertex2f(-1, -1);
        glTexCoord2f(to[0], from[1]);
        glVertex2f(1, -1);
        glTexCoord2f(to[0], to[1]);
        glVertex2f(1, 1);
        glTexCoord2f(from[0], to[1]);
        glVertex2f(-1, 1);
        glEnd();
        for (int i = 0; i < textures; ++i)
            fragment.disableTexture(i);
        vertex.unBindProgram();
        fragment.unBindProgram();
        glFinish();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        return colours();
    }

    // Compares two frames channel by channel: the mean and the largest
    // difference, and that the expected frame varies (so that a wrong
    // texture cannot agree with it by chance).
    static void expectAlike(const std::vector<unsigned char>& expected, const std::vector<unsigned char>& actual,
                            double mean, int largest, double minSpread) {
        for (int channel = 0; channel < 3; ++channel) {
            SCOPED_TRACE(::testing::Message() << "channel " << channel);
            int most = 0;
            double sum = 0, spread = 0;
            const size_t pixels = expected.size() / 3;
            for (size_t p = 0; p < pixels; ++p) {
                const int difference = std::abs(int(expected[p * 3 + channel]) - int(actual[p * 3 + channel]));
                most = std::max(most, difference);
                sum += difference;
                spread += std::abs(int(expected[p * 3 + channel]) - int(expected[channel]));
            }
            EXPECT_LE(sum / double(pixels), mean);
            EXPECT_LE(most, largest);
            EXPECT_GT(spread / double(pixels), minSpread);
        }
    }

    // A data folder with low, flat grass land: height 100 everywhere but one
    // sample at 0 and one at 512 far off, so that the clipmap's
    // normalisation keeps the heights. The shaders are copied when a test
    // is to change one, else linked.
    void flatGrassLand(bool copyShaders) {
        const int rows = kFlatRows, columns = kFlatColumns;
        std::string dem;
        for (int z = 0; z < rows; ++z)
            for (int x = 0; x < columns; ++x) {
                const int h = z == 300 && x == 500 ? 0 : z == 300 && x == 510 ? 512 : 100;
                dem.push_back(char(h >> 8));
                dem.push_back(char(h & 0xff));
            }
        fs::remove_all(folder.data());
        fs::create_directories(folder.data() + "/strm30");
        if (copyShaders)
            fs::copy(dataDir() + "/shader", folder.data() + "/shader", fs::copy_options::recursive);
        else
            fs::create_directory_symlink(dataDir() + "/shader", folder.data() + "/shader");
        fs::create_directory_symlink(dataDir() + "/texture", folder.data() + "/texture");
        folder.write("data/strm30/W020N40.HDR", "NROWS " + std::to_string(rows) + "\r\nNCOLS " + std::to_string(columns) +
                                                    "\r\nNBITS 16\r\n");
        folder.write("data/strm30/W020N40.DEM", dem);
    }

    // Ground images of side x side texels in the data folder instead of
    // the build's: smooth colours, which decode quickly.
    void groundImages(int side) {
        fs::remove(folder.data() + "/texture");
        fs::create_directories(folder.data() + "/texture");
        for (const char* name : {"water02.jpg", "grass01.jpg", "grass00.jpg", "grass02.jpg"}) {
            const std::string path = folder.data() + "/texture/" + name;
            FILE* file = std::fopen(path.c_str(), "wb");
            ASSERT_NE(file, nullptr) << path;
            jpeg_compress_struct info;
            jpeg_error_mgr errors;
            info.err = jpeg_std_error(&errors);
            jpeg_create_compress(&info);
            jpeg_stdio_dest(&info, file);
            info.image_width = JDIMENSION(side);
            info.image_height = JDIMENSION(side);
            info.input_components = 3;
            info.in_color_space = JCS_RGB;
            jpeg_set_defaults(&info);
            jpeg_start_compress(&info, TRUE);
            std::vector<unsigned char> row(size_t(side) * 3);
            for (int y = 0; y < side; ++y) {
                for (int x = 0; x < side; ++x) {
                    row[size_t(x) * 3] = (unsigned char)(x / 16);
                    row[size_t(x) * 3 + 1] = (unsigned char)(y / 16);
                    row[size_t(x) * 3 + 2] = 128;
                }
                JSAMPROW rows[] = {row.data()};
                jpeg_write_scanlines(&info, rows, 1);
            }
            jpeg_finish_compress(&info);
            jpeg_destroy_compress(&info);
            std::fclose(file);
        }
    }

    // The terrain from straight above x (made on the first call), in a
    // parallel projection 2 * extent world units high.
    std::vector<unsigned char> lookDown(std::unique_ptr<Probe>& terrain, float x, float extent) {
        const float eye = 5000.0f, z = -2000.0f;
        camera->_position = scene::Camera::V(x, 1000.0f, z);
        camera->_direction = scene::Camera::V(0, -1, 0);
        camera->_up = scene::Camera::V(0, 0, -1);
        camera->_right = scene::Camera::V(1, 0, 0);
        camera->frustum();
        if (!terrain) {
            terrain.reset(new Probe(9, 4, camera));
            terrain->create();
        }
        terrain->update();
        clear();
        glEnable(GL_DEPTH_TEST);
        const double aspect = double(kWidth) / kHeight;
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(-extent * aspect, extent * aspect, -extent, extent, 1.0, 6000.0);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        gluLookAt(x, eye, z, x, 0, z, 0, 0, -1);
        terrain->draw();
        glFinish();
        return colours();
    }

    XServer server;
    Watchdog watchdog;
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core;
    boost::shared_ptr<gl::OpenGL> opengl;
    boost::shared_ptr<gl::Window> window;
    boost::shared_ptr<gl::Context> context;
    boost::shared_ptr<scene::Camera> camera;
};

} // namespace

// The texture, read with GL's filtering where the fragment program reads
// it, gives what the four reads of the blurred ground textures give there:
// over a wide stretch across several of its repeats and negative
// coordinates, close up, and across the seam of its repeat.
TEST_F(LandCoverTest, ReadsAsTheBlurredGroundTexturesItIsMadeFrom) {
    std::unique_ptr<Probe> terrain(new Probe(6, 4, camera));
    // Making the textures leaves the caller's way of unpacking pixels.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    terrain->create();
    GLint alignment = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    ASSERT_NE(terrain->landCover(), 0u);
    ASSERT_NE(terrain->groundMap(1), 0u);
    ASSERT_NE(terrain->groundMap(2), 0u);

    folder.write("bin/pass.cg", kPassProgram);
    folder.write("bin/blurred.cg", blurredReadsProgram());
    folder.write("bin/landcover.cg", kLandCoverProgram);
    gl::CgProgram vertex, blurred, landCover;
    const std::string blurredNames[] = {"grass", "clutter"};
    const std::string landCoverNames[] = {"landCover"};
    vertex.loadProgramm("pass.cg", "passV", CG_GL_VERTEX, 0, nullptr);
    blurred.loadProgramm("blurred.cg", "blurredF", CG_GL_FRAGMENT, 2, blurredNames);
    landCover.loadProgramm("landcover.cg", "landCoverF", CG_GL_FRAGMENT, 1, landCoverNames);
    blurred.set(0, terrain->groundMap(2));
    blurred.set(1, terrain->groundMap(1));
    landCover.set(0, terrain->landCover());

    // Every texel holds what the ground images' blurred level gives at its
    // middle.
    {
        const Image grass = Image::of(terrain->groundMap(2), kBlurredLevel);
        const Image clutter = Image::of(terrain->groundMap(1), kBlurredLevel);
        const Image cover = Image::of(terrain->landCover(), 0);
        ASSERT_EQ(grass.width, 16);
        ASSERT_EQ(clutter.width, 16);
        expectLandCover(grass, clutter, cover);
    }

    const auto draw = [&](gl::CgProgram& fragment, int textures, const float* from, const float* to) {
        return drawQuad(vertex, fragment, textures, from, to);
    };

    struct Case {
        const char* name;
        float from[2], to[2];
    } cases[] = {
        {"wide", {-650.0f, -530.0f}, {700.0f, 480.0f}},
        {"close up", {3.3f, 7.1f}, {27.3f, 25.1f}},
        {"across the seam", {560.0f, 1140.0f}, {592.0f, 1164.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> expected = draw(blurred, 2, c.from, c.to);
        const std::vector<unsigned char> actual = draw(landCover, 1, c.from, c.to);
        expectAlike(expected, actual, 1.0, 20, 2.0);
    }
}

// Water, clutter and grass, each read once from its two-scale texture, show
// what two reads of the ground texture showed: close up, where GL reads
// every texture's full image, inside a repeat and across the seams where
// the image is mirrored; and further off, where both are read blurred.
// The terrain deletes them with itself.
TEST_F(LandCoverTest, TwoScaleGroundReadsAsBothScalesOfTheGroundTexture) {
    std::unique_ptr<Probe> terrain(new Probe(6, 4, camera));
    terrain->create();
    folder.write("bin/pass.cg", kPassProgram);
    folder.write("bin/both.cg", kBothScalesProgram);
    folder.write("bin/one.cg", kOneReadProgram);
    gl::CgProgram vertex, both, one;
    const std::string names[] = {"ground"};
    vertex.loadProgramm("pass.cg", "passV", CG_GL_VERTEX, 0, nullptr);
    both.loadProgramm("both.cg", "bothF", CG_GL_FRAGMENT, 1, names);
    one.loadProgramm("one.cg", "oneF", CG_GL_FRAGMENT, 1, names);
    struct Case {
        const char* name;
        float from[2], to[2];
    } cases[] = {
        {"inside a repeat", {2.2f, 3.1f}, {2.7f, 3.475f}},
        {"across the image's seam", {5.75f, -0.2f}, {6.25f, 0.175f}},
        {"across the fine repeat's seam", {0.75f, 1.8f}, {1.25f, 2.175f}},
        // A pixel covers eight texels of the two-scale texture (1536 across
        // for the build's images of 256 x 256): both read their blurred
        // levels, not one texel of the full image.
        {"further off", {1.0f, 2.0f}, {6.0f, 5.75f}},
    };
    const char* const textures[] = {"water", "clutter", "grass"};
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(textures[i]);
        ASSERT_NE(terrain->twoScaleGround(i), 0u);
        both.set(0, terrain->groundMap(i));
        one.set(0, terrain->twoScaleGround(i));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            expectAlike(drawQuad(vertex, both, 1, c.from, c.to), drawQuad(vertex, one, 1, c.from, c.to), 2.0, 24, 1.0);
        }
    }

    // The terrain gives the textures it made back with itself.
    const GLuint made[] = {terrain->landCover(), terrain->twoScaleGround(0), terrain->twoScaleGround(1),
                           terrain->twoScaleGround(2)};
    terrain.reset();
    for (GLuint texture : made)
        EXPECT_FALSE(glIsTexture(texture)) << texture;
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Each two-scale texture keeps the ground image's own detail: at least its
// 256 texels across each of the six repeats at the finer scale, and every
// texel the mean of the image's full level read six times across and once
// across, where the texel's middle falls. Its smaller mipmap levels are
// made from it.
TEST_F(LandCoverTest, TwoScaleGroundKeepsTheGroundImagesDetail) {
    std::unique_ptr<Probe> terrain(new Probe(6, 4, camera));
    terrain->create();
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(::testing::Message() << "ground texture " << i);
        const Image image = Image::of(terrain->groundMap(i), 0);
        ASSERT_EQ(image.width, 256);
        ASSERT_EQ(image.height, 256);
        const Image made = Image::of(terrain->twoScaleGround(i), 0);
        EXPECT_GE(made.width, 6 * image.width);
        EXPECT_EQ(made.height, made.width);
        expectBothScales(image, made);
        expectMeansOfTheLevelAbove(terrain->twoScaleGround(i));
    }
}

// Making the textures leaves the caller's matrices, matrix mode and texture
// unit as they were.
TEST_F(LandCoverTest, MakingTheTexturesLeavesTheCallersMatrices) {
    const GLenum matrices[] = {GL_PROJECTION_MATRIX, GL_MODELVIEW_MATRIX, GL_TEXTURE_MATRIX};
    const GLenum modes[] = {GL_PROJECTION, GL_MODELVIEW, GL_TEXTURE};
    glActiveTexture(GL_TEXTURE0);
    for (int i = 0; i < 3; ++i) {
        glMatrixMode(modes[i]);
        glLoadIdentity();
        glTranslatef(0.25f * float(i + 1), 2.0f, 3.0f);
    }
    glMatrixMode(GL_TEXTURE);
    glActiveTexture(GL_TEXTURE2);
    std::array<std::array<GLfloat, 16>, 3> before, after;
    glActiveTexture(GL_TEXTURE0);
    for (int i = 0; i < 3; ++i)
        glGetFloatv(matrices[i], before[i].data());
    glActiveTexture(GL_TEXTURE2);

    std::unique_ptr<Probe> terrain(new Probe(6, 4, camera));
    terrain->create();
    ASSERT_NE(terrain->twoScaleGround(0), 0u);
    GLint mode = 0, unit = 0;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
    EXPECT_EQ(mode, GL_TEXTURE);
    EXPECT_EQ(unit, GL_TEXTURE2);
    glActiveTexture(GL_TEXTURE0);
    for (int i = 0; i < 3; ++i) {
        glGetFloatv(matrices[i], after[i].data());
        EXPECT_EQ(after[i], before[i]) << "matrix " << i;
        glMatrixMode(modes[i]);
        glLoadIdentity();
    }
    glMatrixMode(GL_MODELVIEW);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Ground images of other shapes than the build's: one whose side is not a
// power of two, so that the texels made fall between its texels at both
// scales; one wider than high, read back in three bands, upwards and
// downwards as the mirrored repeats run; one of a single texel; a grey one,
// which GL reads as grey; and no grass image at all, which reads as black.
// Each texture made holds what the images give, with all its mipmap levels.
TEST_F(LandCoverTest, TexturesAreMadeFromGroundImagesOfAnyShape) {
    struct Case {
        const char* name;
        int width, height;
        bool grass, grey;
        int side; // of the two-scale textures
    } cases[] = {
        {"100 x 100", 100, 100, true, false, 1024},
        {"512 x 384", 512, 384, true, false, 3072},
        {"1 x 1", 1, 1, true, false, 1024},
        {"grey", 64, 64, true, true, 1024},
        {"no grass image", 64, 64, false, false, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GLuint image = groundImage(c.width, c.height, c.grey);
        const GLuint images[3] = {image, image, c.grass ? image : 0};
        const ground::Made made = ground::makeTextures(images);
        EXPECT_EQ(made.twoScales[2] != 0, c.grass);
        // Reading back a grey level gives its grey as red alone.
        const auto asRead = [&](Image level) {
            for (size_t i = 0; c.grey && i < level.rgba.size(); i += 4)
                level.rgba[i + 1] = level.rgba[i + 2] = level.rgba[i];
            return level;
        };
        const Image full = asRead(Image::of(image, 0));
        for (GLuint texture : made.twoScales) {
            if (!texture)
                continue;
            const Image twoScales = Image::of(texture, 0);
            EXPECT_EQ(twoScales.width, c.side);
            EXPECT_EQ(twoScales.height, c.side);
            expectBothScales(full, twoScales);
            expectMeansOfTheLevelAbove(texture);
        }
        const Image blurred = asRead(Image::of(image, blurredLevelOf(image)));
        const Image black{1, 1, {0, 0, 0, 255}};
        expectLandCover(c.grass ? blurred : black, blurred, Image::of(made.landCover, 0));
        deleteMade(made);
        glDeleteTextures(1, &image);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

// Making the textures leaves the caller's texture binding, read
// framebuffer, pixel buffers and ways of packing and unpacking pixels as
// they were, and these do not change what is made.
TEST_F(LandCoverTest, MakingTheTexturesLeavesTheCallersBindingsAndPixelStore) {
    const GLuint image = groundImage(64, 64);
    GLuint texture = 0, framebuffer = 0, buffers[2] = {0, 0};
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGenFramebuffersEXT(1, &framebuffer);
    glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, framebuffer);
    glGenBuffers(2, buffers);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[0]);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[1]);
    const struct {
        GLenum name;
        GLint value, initial;
    } stores[] = {
        {GL_PACK_ALIGNMENT, 1, 4},    {GL_UNPACK_ALIGNMENT, 8, 4}, {GL_PACK_ROW_LENGTH, 7, 0},
        {GL_UNPACK_ROW_LENGTH, 5, 0}, {GL_UNPACK_SKIP_ROWS, 3, 0}, {GL_PACK_SKIP_PIXELS, 2, 0},
    };
    for (const auto& store : stores)
        glPixelStorei(store.name, store.value);

    const GLuint images[3] = {image, image, image};
    const ground::Made made = ground::makeTextures(images);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const struct {
        const char* name;
        GLenum binding;
        GLuint value;
    } bindings[] = {
        {"texture", GL_TEXTURE_BINDING_2D, texture},
        {"read framebuffer", GL_READ_FRAMEBUFFER_BINDING_EXT, framebuffer},
        {"pixel pack buffer", GL_PIXEL_PACK_BUFFER_BINDING, buffers[0]},
        {"pixel unpack buffer", GL_PIXEL_UNPACK_BUFFER_BINDING, buffers[1]},
    };
    for (const auto& binding : bindings) {
        GLint bound = 0;
        glGetIntegerv(binding.binding, &bound);
        EXPECT_EQ(GLuint(bound), binding.value) << binding.name;
    }
    for (const auto& store : stores) {
        GLint value = 0;
        glGetIntegerv(store.name, &value);
        EXPECT_EQ(value, store.value) << "pixel store " << std::hex << store.name;
        glPixelStorei(store.name, store.initial);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    expectBothScales(Image::of(image, 0), Image::of(made.twoScales[0], 0));

    deleteMade(made);
    glDeleteTextures(1, &image);
    glDeleteTextures(1, &texture);
    glDeleteFramebuffersEXT(1, &framebuffer);
    glDeleteBuffers(2, buffers);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A ground image GL cannot read (here a texture without an image) fails
// making the textures with an error in words, after the textures of the
// images before it are made: those are deleted again, and the caller's
// texture binding comes back.
TEST_F(LandCoverTest, AGroundImageThatCannotBeReadLeavesNoTextureMade) {
    const GLuint image = groundImage(64, 64);
    GLuint empty = 0, bound = 0;
    glGenTextures(1, &empty);
    glBindTexture(GL_TEXTURE_2D, empty);
    glGenTextures(1, &bound);
    glBindTexture(GL_TEXTURE_2D, bound);
    const auto textures = [] {
        std::vector<GLuint> names;
        for (GLuint name = 1; name < 4096; ++name)
            if (glIsTexture(name))
                names.push_back(name);
        return names;
    };
    const std::vector<GLuint> before = textures();

    const GLuint images[3] = {image, image, empty};
    try {
        ground::makeTextures(images);
        ADD_FAILURE() << "made textures of an image without one";
    } catch (const kivo::core::error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read"), std::string::npos) << e.what();
    }
    EXPECT_EQ(textures(), before);
    GLint binding = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &binding);
    EXPECT_EQ(GLuint(binding), bound);
    glBindTexture(GL_TEXTURE_2D, 0);
    for (GLuint texture : {image, empty, bound})
        glDeleteTextures(1, &texture);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Made from ground images of 1024 x 1024, the terrain's textures take
// hardly more memory on the way than they hold themselves: the images are
// read a band at a time, not copied out (as floats, 16 bytes a texel, a
// 1024 x 1024 image took 16 MB). What the terrain keeps besides, the
// tile's heights as floats, counts with what the textures hold.
TEST_F(LandCoverTest, MakingTheTexturesTakesLittleMoreMemoryThanTheyHold) {
    flatGrassLand(false);
    // The first terrain of a process also sets the compilers up, for good.
    std::unique_ptr<Probe>(new Probe(6, 4, camera))->create();
    groundImages(1024);
    std::unique_ptr<Probe> terrain(new Probe(6, 4, camera));
    glFinish();
    HeapPeak peak;
    terrain->create();
    glFinish();
    const long long grown = peak.stop();

    // What the textures hold, every mipmap level.
    long long held = 0;
    for (GLuint texture : {terrain->landCover(), terrain->twoScaleGround(0), terrain->twoScaleGround(1),
                           terrain->twoScaleGround(2)}) {
        ASSERT_NE(texture, 0u);
        glBindTexture(GL_TEXTURE_2D, texture);
        for (int level = 0;; ++level) {
            GLint width = 0, height = 0;
            glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &width);
            glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &height);
            if (!width)
                break;
            held += 4LL * width * height;
        }
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    const long long heights = 4LL * kFlatRows * kFlatColumns;
    EXPECT_LE(grown, held + heights + (4 << 20)) << "the textures hold " << held << " bytes";
}

// Looking straight down on low, flat grass while the camera moves 20 units
// along x across 36,864 (a whole number of the land cover texture's
// repeats, of every ground texture's and of every level's steps): the
// ground under the middle of the view shows the same colours, 3 pixels
// further on, and so does the ground 36,864 units back. Ground coordinates
// count from an origin near the camera; when it moves, what the ground
// shows must not.
TEST_F(LandCoverTest, TheGroundStaysOnTheWorldWhenTheCameraMoves) {
    flatGrassLand(false);
    const float extent = 400.0f;
    const float unit = 2.0f * extent / kHeight; // world units a pixel
    const auto frame = [&](std::unique_ptr<Probe>& terrain, float x) { return lookDown(terrain, x, extent); };
    std::unique_ptr<Probe> terrain;
    // Every level moves on the way in, so every level has its normals.
    for (float x = 36000.0f; x < 36854.0f; x += 100.0f)
        frame(terrain, x);
    const std::vector<unsigned char> before = frame(terrain, 36854.0f);
    const std::vector<unsigned char> after = frame(terrain, 36854.0f + 3 * unit);
    // And a whole repeat of everything away, where the origin lies
    // elsewhere: the same ground. (A repeat the vertex program got wrong
    // moves the ground where its origin jumps, and that need not lie
    // between the two frames above.)
    std::unique_ptr<Probe> away;
    for (float x = -864.0f; x < -10.0f; x += 100.0f)
        frame(away, x);
    const std::vector<unsigned char> repeatAway = frame(away, 36854.0f - float(kCoverTile) * 64.0f);

    const auto expectSameGround = [&](const std::vector<unsigned char>& other, int shift) {
        double sum = 0;
        int largest = 0, count = 0;
        for (int row = kHeight / 2 - 15; row < kHeight / 2 + 15; ++row)
            for (int column = kWidth / 2 - 15; column < kWidth / 2 + 15; ++column)
                for (int k = 0; k < 3; ++k, ++count) {
                    const int difference = std::abs(int(before[(size_t(row) * kWidth + column) * 3 + k]) -
                                                     int(other[(size_t(row) * kWidth + column - shift) * 3 + k]));
                    sum += difference;
                    largest = std::max(largest, difference);
                }
        EXPECT_LE(sum / count, 1.0);
        EXPECT_LE(largest, 8);
    };
    {
        SCOPED_TRACE("3 pixels further on");
        expectSameGround(after, 3);
    }
    {
        SCOPED_TRACE("a whole repeat away");
        expectSameGround(repeatAway, 0);
    }
}

// Looking straight down on low, flat grass, the real fragment program's
// frame follows the land cover as that program reads it (drawn a second
// time with the program changed to show what it read): meadows lighter and
// redder than woods, and the hummocks lit by the sun along the axes their
// tilt is stored for. Blocks of 4 x 4 pixels smooth the grass texture.
TEST_F(LandCoverTest, TheGroundFollowsTheLandCoverItReads) {
    flatGrassLand(true);
    const float extent = 1000.0f, x = 36854.0f;
    std::unique_ptr<Probe> terrain;
    for (float at = 36000.0f; at < x; at += 100.0f)
        lookDown(terrain, at, extent);
    const std::vector<unsigned char> ground = lookDown(terrain, x, extent);
    terrain.reset();

    const std::string path = folder.data() + "/shader/terrainf.cg";
    std::string source;
    {
        std::ifstream in(path);
        source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string ending = "return float4(colour, 1.0);";
    const size_t end = source.rfind(ending);
    ASSERT_NE(end, std::string::npos);
    source.replace(end, ending.size(), "return float4(cover, 1.0);");
    fs::remove(path);
    folder.write("data/shader/terrainf.cg", source);
    std::unique_ptr<Probe> reader;
    for (float at = 36000.0f; at < x; at += 100.0f)
        lookDown(reader, at, extent);
    const std::vector<unsigned char> cover = lookDown(reader, x, extent);

    // Per block: the cover's channels, the ground's brightness (log of the
    // sum) and its red against its blue (log of the ratio), which the
    // light leaves alone.
    const int block = 4;
    std::vector<std::array<double, 5>> blocks;
    for (int row = 0; row + block <= kHeight; row += block)
        for (int column = 0; column + block <= kWidth; column += block) {
            double sums[6] = {};
            bool onLand = true;
            for (int r = row; r < row + block; ++r)
                for (int c = column; c < column + block; ++c)
                    for (int k = 0; k < 3; ++k) {
                        const size_t i = (size_t(r) * kWidth + c) * 3 + k;
                        // Past the terrain's edge: the clear colour.
                        onLand = onLand && !(cover[i - k] == 255 && cover[i - k + 1] == 0 && cover[i - k + 2] == 255);
                        sums[k] += cover[i] / 255.0;
                        sums[3 + k] += ground[i] / 255.0;
                    }
            if (!onLand)
                continue;
            const double n = block * block;
            blocks.push_back({sums[0] / n, sums[1] / n, sums[2] / n, std::log(sums[3] + sums[4] + sums[5]),
                              std::log(sums[3] / std::max(sums[5], 1e-3))});
        }
    ASSERT_GT(blocks.size(), 600u);
    const auto correlation = [&](int a, int b) {
        double ma = 0, mb = 0;
        for (const auto& v : blocks)
            ma += v[a], mb += v[b];
        ma /= blocks.size();
        mb /= blocks.size();
        double ab = 0, aa = 0, bb = 0;
        for (const auto& v : blocks) {
            ab += (v[a] - ma) * (v[b] - mb);
            aa += (v[a] - ma) * (v[a] - ma);
            bb += (v[b] - mb) * (v[b] - mb);
        }
        return ab / std::sqrt(std::max(aa * bb, 1e-30));
    };
    const double meadowRedness = correlation(0, 4), meadowBrightness = correlation(0, 3);
    // The light on the hummocks: the brightness less what the meadows
    // explain of it.
    {
        double mr = 0, mb = 0;
        for (const auto& v : blocks)
            mr += v[0], mb += v[3];
        mr /= blocks.size();
        mb /= blocks.size();
        double rb = 0, rr = 0;
        for (const auto& v : blocks) {
            rb += (v[0] - mr) * (v[3] - mb);
            rr += (v[0] - mr) * (v[0] - mr);
        }
        for (auto& v : blocks)
            v[3] -= rb / std::max(rr, 1e-30) * v[0];
    }
    const double alongX = correlation(1, 3), alongZ = correlation(2, 3);
    // Measured: 0.98 and 0.88 for the meadows; 0.68 along x and 0.43 along
    // z for the hummocks (the sun stands mostly along x).
    EXPECT_GT(meadowRedness, 0.8);
    EXPECT_GT(meadowBrightness, 0.5);
    EXPECT_GT(alongX, 0.5) << "along z: " << alongZ;
    EXPECT_GT(alongX, alongZ + 0.1);
}
