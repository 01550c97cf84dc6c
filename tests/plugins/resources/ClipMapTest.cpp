// The clipmap's level textures, built on the CPU and on the GPU with real
// GL in a window of a private X server, read back and checked against the
// height map.

#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/CgProgram.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/resources/ClipMap.h"
#include "plugins/resources/Resources.h"
#include "tests/support/Errors.h"
#include "tests/support/GlDraw.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <GL/glew.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace gl = kivo::plugins::opengl;
namespace res = kivo::plugins::resources;
using namespace kivo::test;

namespace {

const int kColumns = 64;
const int kRows = 128;
const unsigned kLevels = 6;  // levels 5, 4, 3 on the CPU, 2, 1, 0 on the GPU
const unsigned kSize = 16;

// Raw tile samples: hilly, 0 to 1000, no two neighbours alike.
int rawHeight(int z, int x) { return (x * 37 + z * 101 + (x * z) % 53) % 1001; }

// What the clipmap keeps: with minimum 0, floor(h * 512 / max).
float height(int z, int x) {
    z = ((z % kRows) + kRows) % kRows;
    x = ((x % kColumns) + kColumns) % kColumns;
    return std::floor(rawHeight(z, x) * 512.0 / 1000.0);
}

void writeTile(const std::string& base, const std::string& header, size_t demBytes) {
    std::ofstream(base + ".HDR", std::ios::binary) << header;
    std::string dem;
    for (int z = 0; z < kRows; ++z)
        for (int x = 0; x < kColumns; ++x) {
            dem.push_back(char(rawHeight(z, x) >> 8));
            dem.push_back(char(rawHeight(z, x) & 0xff));
        }
    dem.resize(demBytes);
    std::ofstream(base + ".DEM", std::ios::binary) << dem;
}

const std::string kHeader = "NROWS 128\r\nNCOLS 64\r\nNBITS 16\r\n";

std::vector<float> texels(unsigned texture, int size) {
    std::vector<float> out(size_t(size) * size * 4);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, out.data());
    return out;
}

GLint texLevelInt(unsigned texture, GLenum name) {
    GLint value = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, name, &value);
    return value;
}

using kivo::test::integer;

// Big-endian 16-bit samples, as a .DEM holds them.
std::string demOf(const std::vector<int>& samples) {
    std::string dem;
    for (int h : samples) {
        dem.push_back(char((h >> 8) & 0xff));
        dem.push_back(char(h & 0xff));
    }
    return dem;
}

float length(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// How much steeper than the heights the normal programs draw the slopes:
// the terrain's vertical scale times the relief of its light.
const float kLift = 8.0f * 3.0f;

// A run folder and a window whose context the plug-in made current, with
// the Cg context connected: what a clipmap needs.
struct PluginContext {
    PluginContext() : server(320, 240), watchdog(std::chrono::seconds(90), "clipmap test"), core(new kivo::core::Core) {
        core->plugin<res::Resources>();
        opengl = core->plugin<gl::OpenGL>();
        window = opengl->createWindow(64, 64, "clipmap", false);
        context = opengl->createContext(window);
        context->makeCurrent(window);
        gl::CgProgram::connect("clipmap test");
    }

    XServer server;
    Watchdog watchdog;
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core;
    boost::shared_ptr<gl::OpenGL> opengl;
    boost::shared_ptr<gl::Window> window;
    boost::shared_ptr<gl::Context> context;
};

class ClipMapTest : public ::testing::Test {
protected:
    ClipMapTest() : folder(plugin.folder) {
        writeTile(folder.bin() + "/tile", kHeader, size_t(kRows) * kColumns * 2);
        clipMap.reset(new res::ClipMap(kLevels, kSize));
        for (unsigned i = 0; i < kLevels; ++i) {
            levels[i].scaleFactor[0] = levels[i].scaleFactor[1] = 1 << i;
            levels[i].position[0] = levels[i].position[1] = 6;
            levels[i].mipmap = clipMap->mipMapTexture(i);
            levels[i].normalTexture = clipMap->normalTexture(i);
        }
    }

    ~ClipMapTest() {
        if (callerFramebuffer) {
            glDeleteFramebuffersEXT(1, &callerFramebuffer);
            glDeleteRenderbuffersEXT(1, &callerColor);
        }
    }

    void loadAndInit() {
        clipMap->load("tile");
        for (unsigned i = 0; i < kLevels; ++i)
            clipMap->init(i, levels[i].scaleFactor, levels[i].omega);
    }

    // Moves every level's window to `position`, as the terrain does.
    void moveTo(int x, int z) {
        for (res::Level& level : levels) {
            level.delta[0] = level.position[0] - x;
            level.delta[1] = level.position[1] - z;
            level.position[0] = x;
            level.position[1] = z;
        }
    }

    // The level's texels in window order: sample (k, r) of the window lies
    // at texture column k + omega.x and row r + omega.z, wrapped.
    std::vector<float> windowOf(unsigned i) {
        const std::vector<float> raw = texels(clipMap->mipMapTexture(i), kSize);
        std::vector<float> out(raw.size());
        for (unsigned r = 0; r < kSize; ++r)
            for (unsigned k = 0; k < kSize; ++k) {
                const unsigned t = ((r + levels[i].omega[1]) % kSize) * kSize + (k + levels[i].omega[0]) % kSize;
                std::copy(&raw[t * 4], &raw[t * 4] + 4, &out[(r * kSize + k) * 4]);
            }
        return out;
    }

    // One update in which only level i has a delta, (dx, dz); its window
    // moves by it unless told to stay.
    void moveLevel(unsigned i, int dx, int dz, bool stay = false) {
        for (res::Level& level : levels)
            level.delta[0] = level.delta[1] = 0;
        levels[i].delta[0] = dx;
        levels[i].delta[1] = dz;
        if (!stay) {
            levels[i].position[0] -= dx;
            levels[i].position[1] -= dz;
        }
        clipMap->update(int(kLevels), levels);
        levels[i].delta[0] = levels[i].delta[1] = 0;
    }

    // Level i rebuilt whole from its window as it stands: a delta larger
    // than the level allows no partial pass.
    void refillWhole(unsigned i) { moveLevel(i, 100, 0, true); }

    // A CPU level holds the height map sampled from its window.
    void expectRefilled(unsigned i) {
        const std::vector<float> got = texels(clipMap->mipMapTexture(i), kSize);
        const int s = levels[i].scaleFactor[0];
        const int x0 = -levels[i].position[0] * s;
        const int z0 = -levels[i].position[1] * s;
        for (unsigned r = 0; r < kSize; ++r)
            for (unsigned k = 0; k < kSize; ++k) {
                const int x = x0 + int(k) * s, z = z0 + int(r) * s;
                const float* t = &got[(r * kSize + k) * 4];
                const float green = k % 2 && r % 2 ? 0.5f * (height(z + s, x) + height(z - s, x)) : height(z, x);
                ASSERT_EQ(t[0], height(z, x)) << "level " << i << " texel " << k << "," << r;
                ASSERT_EQ(t[1], green) << "level " << i << " texel " << k << "," << r;
                ASSERT_EQ(t[2], 0.0f);
            }
    }

    // A GPU level holds the coarser level upsampled: a sample that falls on
    // a coarse sample takes it, one between coarse samples the mean of its
    // neighbours. Above a CPU level the coarse samples are true heights of
    // the map.
    void expectUpsampled(unsigned i, bool aboveCpuLevel) {
        const std::vector<float> fine = windowOf(i);
        const std::vector<float> coarse = windowOf(i + 1);
        const int s = levels[i].scaleFactor[0];
        // The fine window's start, in fine texels from the coarse one's.
        const int fx = 2 * levels[i + 1].position[0] - levels[i].position[0];
        const int fz = 2 * levels[i + 1].position[1] - levels[i].position[1];
        const auto c = [&](int z, int x) { return coarse[((z % kSize) * kSize + x % kSize) * 4]; };
        for (unsigned r = 0; r < kSize; ++r)
            for (unsigned k = 0; k < kSize; ++k) {
                const int px = int(k) + fx, pz = int(r) + fz;
                ASSERT_GE(px, 0);
                ASSERT_GE(pz, 0);
                const int x = px / 2, z = pz / 2;
                ASSERT_LT(x + (px % 2), int(kSize)) << "the fine window reaches past the coarse one";
                ASSERT_LT(z + (pz % 2), int(kSize)) << "the fine window reaches past the coarse one";
                const float wx = px % 2 ? 0.5f : 0.0f, wz = pz % 2 ? 0.5f : 0.0f;
                const float expected = (1 - wz) * ((1 - wx) * c(z, x) + wx * c(z, x + 1)) +
                                       wz * ((1 - wx) * c(z + 1, x) + wx * c(z + 1, x + 1));
                const float got = fine[(r * kSize + k) * 4];
                ASSERT_NEAR(got, expected, 1e-3) << "level " << i << " texel " << k << "," << r;
                if (aboveCpuLevel && px % 2 == 0 && pz % 2 == 0) {
                    const int hx = -levels[i].position[0] * s + int(k) * s;
                    const int hz = -levels[i].position[1] * s + int(r) * s;
                    ASSERT_EQ(got, height(hz, hx)) << "level " << i << " texel " << k << "," << r;
                }
            }
    }

    // The coarse normal texture of level i + 1 filtered linearly as the
    // GPU reads it, clamped at its edges, at (u, v).
    static float filtered(const std::vector<float>& texture, float u, float v, int c) {
        const auto clampTo = [](int value, int low, int high) { return std::max(low, std::min(high, value)); };
        const float x = u * 32 - 0.5f, z = v * 32 - 0.5f;
        const int x0 = int(std::floor(x)), z0 = int(std::floor(z));
        const float ax = x - x0, az = z - z0;
        const auto t = [&](int zz, int xx) { return texture[(clampTo(zz, 0, 31) * 32 + clampTo(xx, 0, 31)) * 4 + c]; };
        return (1 - az) * ((1 - ax) * t(z0, x0) + ax * t(z0, x0 + 1)) +
               az * ((1 - ax) * t(z0 + 1, x0) + ax * t(z0 + 1, x0 + 1));
    }

    // The normal texture of level i against normals worked out here from
    // the level's heights as read back: central differences over the
    // window, the terrain's vertical scale and relief applied, each texel
    // a quarter sample off its sample and interpolated between the samples
    // around it; within the outer three cells blended into the coarser
    // level's normal, fully half a sample from the rim.
    void expectNormals(unsigned i) {
        const std::vector<float> heights = windowOf(i);
        const std::vector<float> normals = texels(clipMap->normalTexture(i), 32);
        const bool lowest = i + 1 == kLevels;
        const std::vector<float> coarse = lowest ? std::vector<float>() : texels(clipMap->normalTexture(i + 1), 32);
        const auto h = [&](int z, int x) { return heights[(z * int(kSize) + x) * 4]; };
        const float span = 2.0f * float(levels[i].scaleFactor[0]);
        const auto sampleNormal = [&](int x, int z, float* n) {
            x = std::max(1, std::min(14, x));
            z = std::max(1, std::min(14, z));
            n[0] = (h(z, x - 1) - h(z, x + 1)) * kLift;
            n[1] = span;
            n[2] = (h(z - 1, x) - h(z + 1, x)) * kLift;
            const float scale = length(n);
            for (int c = 0; c < 3; ++c)
                n[c] /= scale;
        };
        for (int b = 0; b < 32; ++b)
            for (int a = 0; a < 32; ++a) {
                const float ax = a * 0.5f - 0.25f, az = b * 0.5f - 0.25f;
                const int x0 = int(std::floor(ax)), z0 = int(std::floor(az));
                const float tx = ax - x0, tz = az - z0;
                float n00[3], n10[3], n01[3], n11[3], n[3];
                sampleNormal(x0, z0, n00);
                sampleNormal(x0 + 1, z0, n10);
                sampleNormal(x0, z0 + 1, n01);
                sampleNormal(x0 + 1, z0 + 1, n11);
                for (int c = 0; c < 3; ++c)
                    n[c] = (1 - tz) * ((1 - tx) * n00[c] + tx * n10[c]) + tz * ((1 - tx) * n01[c] + tx * n11[c]);
                float scale = length(n);
                for (float& e : n)
                    e /= scale;
                float blend = 0;
                if (!lowest) {
                    const float inside = std::min(std::min(ax, 14 - ax), std::min(az, 14 - az));
                    blend = std::max(0.0f, std::min(1.0f, 1.0f - (inside - 0.5f) / 2.5f));
                    const float u = (ax + 1) / 32 + float(2 * levels[i + 1].position[0] - levels[i].position[0]) / 32;
                    const float v = (az + 1) / 32 + float(2 * levels[i + 1].position[1] - levels[i].position[1]) / 32;
                    float m[3] = {filtered(coarse, u, v, 0), filtered(coarse, u, v, 1), filtered(coarse, u, v, 2)};
                    const float size = length(m);
                    if (size > 1e-4f && blend > 0) {
                        for (int c = 0; c < 3; ++c)
                            n[c] += blend * (m[c] / size - n[c]);
                        scale = length(n);
                        for (float& e : n)
                            e /= scale;
                    }
                }
                const float* got = &normals[(b * 32 + a) * 4];
                // The filtering of the coarse normals is a little coarser
                // on the GPU than here.
                const float tolerance = blend > 0 ? 5e-3f : 2e-5f;
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(got[c], n[c], tolerance)
                        << "level " << i << " normal " << a << "," << b << " [" << c << "]";
                ASSERT_EQ(got[3], 1.0f);
            }
    }

    // Where the terrain draws level i's rim it reads the normal texture
    // between the two texels on each side of a rim sample (texels 0 and 1,
    // 28 and 29 along each axis; texel n stands at grid point n / 2 - 1/4).
    // Those texels hold the coarser level's normal at the same place, read
    // as the terrain reads the coarser level there (grid point p of the
    // level lies at point (p + offset) / 2 of the coarser one, read at that
    // plus a half over 16), whatever the level makes of its own heights.
    void expectRimNormalsOfTheCoarserLevel(unsigned i) {
        const std::vector<float> fine = texels(clipMap->normalTexture(i), 32);
        const std::vector<float> coarse = texels(clipMap->normalTexture(i + 1), 32);
        const int off[2] = {2 * levels[i + 1].position[0] - levels[i].position[0],
                            2 * levels[i + 1].position[1] - levels[i].position[1]};
        const auto rim = [](int t) { return t <= 1 || t == 28 || t == 29; };
        // The rim texels where the level's own heights give a normal unlike
        // the coarser level's: only there can a level that lit its rim from
        // its own heights fail the check.
        const std::vector<float> heights = windowOf(i);
        const auto h = [&](int z, int x) {
            z = std::max(0, std::min(int(kSize) - 1, z));
            x = std::max(0, std::min(int(kSize) - 1, x));
            return heights[(z * int(kSize) + x) * 4];
        };
        const float span = 2.0f * float(levels[i].scaleFactor[0]);
        // Rows and columns 0, 1, 28 and 29 of the 30 x 30 texels around
        // the rim samples.
        const int rimTexels = 30 * 30 - 26 * 26;
        int telling = 0;
        for (int b = 0; b < 30; ++b)
            for (int a = 0; a < 30; ++a) {
                if (!rim(a) && !rim(b))
                    continue;
                const float p[2] = {a * 0.5f - 0.25f, b * 0.5f - 0.25f};
                float wanted[3];
                for (int c = 0; c < 3; ++c)
                    wanted[c] = filtered(coarse, (p[0] + float(off[0]) + 1) / 32, (p[1] + float(off[1]) + 1) / 32, c);
                const float scale = length(wanted);
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(fine[(b * 32 + a) * 4 + c], wanted[c] / scale, 2e-3f)
                        << "level " << i << " rim texel " << a << "," << b << " [" << c << "]";
                // The level's own normal at the sample nearest the texel.
                const int x = int(std::lround(p[0])), z = int(std::lround(p[1]));
                float own[3] = {(h(z, x - 1) - h(z, x + 1)) * kLift, span, (h(z - 1, x) - h(z + 1, x)) * kLift};
                const float ownScale = length(own);
                float apart = 0;
                for (int c = 0; c < 3; ++c)
                    apart = std::max(apart, std::abs(own[c] / ownScale - wanted[c] / scale));
                telling += apart > 0.05f;
            }
        EXPECT_GE(telling, rimTexels / 2) << "level " << i
                               << ": its own heights light its rim like the coarser level, so the rim check "
                                  "cannot tell one from the other";
    }

    // What every update leaves behind, whatever it did: the caller's
    // framebuffer bindings (drawing into its own, reading from the window),
    // viewport, matrix mode and matrices, fill mode and no program; and
    // nothing drawn into the caller's framebuffer.
    void expectStateRestored(const float* projection, const float* modelView) {
        GLint viewport[4];
        glGetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{3, 2, 40, 30}));
        EXPECT_EQ(integer(GL_DRAW_FRAMEBUFFER_BINDING_EXT), GLint(callerFramebuffer));
        EXPECT_EQ(integer(GL_READ_FRAMEBUFFER_BINDING_EXT), 0);
        EXPECT_EQ(integer(GL_MATRIX_MODE), GL_TEXTURE);
        GLint polygonMode[2];
        glGetIntegerv(GL_POLYGON_MODE, polygonMode);
        EXPECT_EQ(polygonMode[0], GL_FILL);
        EXPECT_EQ(integer(GL_PROGRAM_PIPELINE_BINDING), 0);
        float matrix[16];
        glGetFloatv(GL_PROJECTION_MATRIX, matrix);
        EXPECT_EQ(std::vector<float>(matrix, matrix + 16), std::vector<float>(projection, projection + 16));
        glGetFloatv(GL_MODELVIEW_MATRIX, matrix);
        EXPECT_EQ(std::vector<float>(matrix, matrix + 16), std::vector<float>(modelView, modelView + 16));
        std::vector<unsigned char> pixels(48 * 40 * 4);
        glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, callerFramebuffer);
        glReadPixels(0, 0, 48, 40, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        for (size_t p = 0; p < pixels.size(); p += 4)
            ASSERT_EQ(std::vector<int>(&pixels[p], &pixels[p] + 4), (std::vector<int>{0, 255, 0, 255})) << p / 4;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // Distinct matrices, line mode, the texture matrix current, and a 48 x
    // 40 framebuffer of the caller's own, cleared green, with a viewport in
    // it, bound for drawing while the window is bound for reading: the
    // update must give all of it back.
    void setCallerState(float* projection, float* modelView) {
        glGenFramebuffersEXT(1, &callerFramebuffer);
        glGenRenderbuffersEXT(1, &callerColor);
        glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, callerColor);
        glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_RGBA8, 48, 40);
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, callerFramebuffer);
        glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_RENDERBUFFER_EXT, callerColor);
        ASSERT_EQ(glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT), GLenum(GL_FRAMEBUFFER_COMPLETE_EXT));
        glClearColor(0, 1, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, 0);
        glViewport(3, 2, 40, 30);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(-3, 5, -2, 7, 1, 50);
        glGetFloatv(GL_PROJECTION_MATRIX, projection);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glTranslatef(1, 2, 3);
        glGetFloatv(GL_MODELVIEW_MATRIX, modelView);
        glMatrixMode(GL_TEXTURE);
        glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    }

    PluginContext plugin;
    const RunFolder& folder;
    std::unique_ptr<res::ClipMap> clipMap;
    res::Level levels[kLevels];
    GLuint callerFramebuffer = 0;
    GLuint callerColor = 0;
};

} // namespace

TEST_F(ClipMapTest, ConstructionMakesZeroLevelsMasksAndAnEmptyLog) {
    for (unsigned i = 0; i < kLevels; ++i) {
        EXPECT_EQ(texLevelInt(clipMap->mipMapTexture(i), GL_TEXTURE_WIDTH), 16);
        EXPECT_EQ(texLevelInt(clipMap->mipMapTexture(i), GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA32F_ARB);
        EXPECT_EQ(texels(clipMap->mipMapTexture(i), 16), std::vector<float>(16 * 16 * 4, 0.0f));
        EXPECT_EQ(texLevelInt(clipMap->normalTexture(i), GL_TEXTURE_WIDTH), 32);
        EXPECT_EQ(texLevelInt(clipMap->normalTexture(i), GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA32F_ARB);
        EXPECT_NE(clipMap->mipMapTexture(i), clipMap->normalTexture(i));
    }
    std::vector<float> colors(16);
    glBindTexture(GL_TEXTURE_1D, clipMap->colorMap());
    glGetTexImage(GL_TEXTURE_1D, 0, GL_RGBA, GL_FLOAT, colors.data());
    const std::vector<float> expectedColors = {1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1, 0, 0, 0, 0, 0.6f, 0};
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(colors[i], expectedColors[i], 1.0 / 255) << i;
    // The build's ground images, mirrored where they repeat.
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_NE(clipMap->groundMap(i), 0u) << i;
        EXPECT_EQ(texLevelInt(clipMap->groundMap(i), GL_TEXTURE_WIDTH), 256) << i;
        GLint wrap = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
        EXPECT_EQ(wrap, GL_MIRRORED_REPEAT) << i;
    }
    std::ifstream log(folder.bin() + "/log.txt");
    EXPECT_TRUE(log);
    EXPECT_EQ(log.peek(), std::char_traits<char>::eof());
    float coords[2] = {-1, -1};
    clipMap->textureCoords(coords);
    EXPECT_EQ(coords[0], 0.0f);
    clipMap->load("tile");
    clipMap->textureCoords(coords);
    // Doubled once per GPU level below the coarsest: 6 levels, 2 doublings.
    EXPECT_EQ(coords[0], 64.0f * 4);
    EXPECT_EQ(coords[1], 128.0f * 4);
}

TEST(ClipMapGroundMaps, AreZeroWithoutTheirImages) {
    PluginContext context;
    namespace fs = std::filesystem;
    fs::remove(context.folder.data());
    fs::create_directories(context.folder.data());
    fs::create_directory_symlink(dataDir() + "/shader", context.folder.data() + "/shader");
    res::ClipMap clipMap(6, 16);
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(clipMap.groundMap(i), 0u) << i;
}

TEST_F(ClipMapTest, BadTilesAreRefusedAndLeaveTheLoadedOne) {
    clipMap->load("tile");
    struct Case {
        const char* name;
        std::string header;
        size_t demBytes;
        const char* hdrName;
        const char* demName;
        std::string error;
    } cases[] = {
        {"missing header", kHeader, 16384, "x.HDR", "bad.DEM", "unable to open: bad.HDR: No such file or directory"},
        {"missing elevations", kHeader, 16384, "bad.HDR", "x.DEM", "unable to open: bad.DEM: No such file or directory"},
        {"no rows", "NCOLS 64\r\nNBITS 16\r\n", 16384, "bad.HDR", "bad.DEM",
         "bad tile header: bad.HDR: NROWS and NCOLS must be positive"},
        {"line feeds only", "NROWS 128\nNCOLS 64\n", 16384, "bad.HDR", "bad.DEM",
         "bad tile header: bad.HDR: NROWS and NCOLS must be positive (its entries must end with a carriage return: "
         "one ended by a line feed only is not read)"},
        {"eight bits", "NROWS 128\r\nNCOLS 64\r\nNBITS 8\r\n", 16384, "bad.HDR", "bad.DEM",
         "bad tile header: bad.HDR: NBITS must be 16"},
        {"no bits", "NROWS 128\r\nNCOLS 64\r\n", 16384, "bad.HDR", "bad.DEM",
         "bad tile header: bad.HDR: NBITS must be 16"},
        {"negative bits", "NROWS 128\r\nNCOLS 64\r\nNBITS -16\r\n", 16384, "bad.HDR", "bad.DEM",
         "bad tile header: bad.HDR: NBITS must be 16"},
        {"short", kHeader, 16383, "bad.HDR", "bad.DEM",
         "tile size mismatch: bad.DEM holds 16383 bytes, the header asks for 16384"},
        {"long", kHeader, 16386, "bad.HDR", "bad.DEM",
         "tile size mismatch: bad.DEM holds 16386 bytes, the header asks for 16384"},
        // Refused on its size, before 115 million samples are allocated.
        {"huge header, tiny file", "NROWS 24000\r\nNCOLS 4800\r\nNBITS 16\r\n", 10, "bad.HDR", "bad.DEM",
         "tile size mismatch: bad.DEM holds 10 bytes, the header asks for 230400000"},
    };
    for (const Case& c : cases) {
        writeTile(folder.bin() + "/bad", c.header, c.demBytes);
        std::rename((folder.bin() + "/bad.HDR").c_str(), (folder.bin() + "/" + c.hdrName).c_str());
        std::rename((folder.bin() + "/bad.DEM").c_str(), (folder.bin() + "/" + c.demName).c_str());
        EXPECT_EQ(errorOf([&] { clipMap->load("bad"); }), c.error) << c.name;
        std::remove((folder.bin() + "/" + c.hdrName).c_str());
        std::remove((folder.bin() + "/" + c.demName).c_str());
    }
    float coords[2];
    clipMap->textureCoords(coords);
    EXPECT_EQ(coords[0], 64.0f * 4);
    for (unsigned i = 0; i < kLevels; ++i)
        clipMap->init(i, levels[i].scaleFactor, levels[i].omega);
    expectRefilled(0);
}

// What is not a regular file is refused before it is opened for reading: a
// FIFO would hold the load until some writer came, a device such as
// /dev/zero never ends. A header without line ends is refused once it
// passes a bound. The FIFOs come first: a load that waits on one ends the
// test through its watchdog.
TEST_F(ClipMapTest, SpecialFilesAndEndlessHeadersAreRefusedWithoutWaiting) {
    namespace fs = std::filesystem;
    clipMap->load("tile");
    const std::string bad = folder.bin() + "/bad";
    const auto fifo = [](const std::string& path) {
        fs::remove(path);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    };
    const auto zero = [](const std::string& path) {
        fs::remove(path);
        fs::create_symlink("/dev/zero", path);
    };
    const struct {
        const char* name;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"a FIFO as header", [&] { fifo(bad + ".HDR"); }, "unable to open: bad.HDR: not a regular file"},
        {"a FIFO as elevations", [&] { fifo(bad + ".DEM"); }, "unable to open: bad.DEM: not a regular file"},
        {"/dev/zero as header", [&] { zero(bad + ".HDR"); }, "unable to open: bad.HDR: not a regular file"},
        {"/dev/zero as elevations", [&] { zero(bad + ".DEM"); }, "unable to open: bad.DEM: not a regular file"},
        {"a folder as header",
         [&] {
             fs::remove(bad + ".HDR");
             fs::create_directory(bad + ".HDR");
         },
         "unable to open: bad.HDR: not a regular file"},
        {"a header that is a symbolic link to itself",
         [&] {
             fs::remove(bad + ".HDR");
             fs::create_symlink("bad.HDR", bad + ".HDR");
         },
         "unable to open: bad.HDR: Too many levels of symbolic links"},
        {"a header without line ends",
         [&] { std::ofstream(bad + ".HDR", std::ios::binary) << std::string(1 << 20, 'N'); },
         "bad tile header: bad.HDR: longer than 65536 bytes"},
        {"a header of many short lines",
         [&] {
             std::ofstream header(bad + ".HDR", std::ios::binary);
             header << kHeader;
             for (int i = 0; i < 20000; ++i)
                 header << "NODATA -9999\r\n";
         },
         "bad tile header: bad.HDR: longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        writeTile(bad, kHeader, size_t(kRows) * kColumns * 2);
        c.make();
        EXPECT_EQ(errorOf([&] { clipMap->load("bad"); }), c.error) << c.name;
        fs::remove_all(bad + ".HDR");
        fs::remove_all(bad + ".DEM");
    }
    // A header as long as the bound allows still loads.
    writeTile(bad, kHeader + std::string(65536 - kHeader.size(), ' '), size_t(kRows) * kColumns * 2);
    EXPECT_EQ(errorOf([&] { clipMap->load("bad"); }), "");
    for (unsigned i = 0; i < kLevels; ++i)
        clipMap->init(i, levels[i].scaleFactor, levels[i].omega);
    expectRefilled(0);
}

TEST_F(ClipMapTest, InitFillsEveryLevelFromTheHeightMap) {
    levels[3].position[0] = -5;  // a window start that wraps backwards
    levels[4].position[1] = 100;
    loadAndInit();
    for (unsigned i = 0; i < kLevels; ++i)
        expectRefilled(i);
}

TEST_F(ClipMapTest, AMoveRefillsTheCoarseLevelsAndUpsamplesTheFineOnes) {
    loadAndInit();
    float projection[16], modelView[16];
    setCallerState(projection, modelView);
    moveTo(4, 8);
    clipMap->update(int(kLevels), levels);
    expectStateRestored(projection, modelView);
    for (unsigned i : {5u, 4u, 3u})
        expectRefilled(i);
    for (unsigned i : {2u, 1u, 0u})
        expectUpsampled(i, i == 2);
    for (unsigned i = 0; i < kLevels; ++i) {
        EXPECT_EQ(levels[i].omega[0], 0) << i;
        EXPECT_EQ(levels[i].omega[1], 0) << i;
        expectNormals(i);
    }
}

TEST_F(ClipMapTest, AFrameWithoutMovesTouchesNothingButLeavesTheState) {
    loadAndInit();
    std::vector<std::vector<float>> before;
    for (unsigned i = 0; i < kLevels; ++i)
        before.push_back(texels(clipMap->mipMapTexture(i), kSize));
    float projection[16], modelView[16];
    setCallerState(projection, modelView);
    clipMap->update(int(kLevels), levels);
    expectStateRestored(projection, modelView);
    for (unsigned i = 0; i < kLevels; ++i) {
        EXPECT_EQ(texels(clipMap->mipMapTexture(i), kSize), before[i]) << i;
        EXPECT_EQ(texels(clipMap->normalTexture(i), 32), std::vector<float>(32 * 32 * 4, 0.0f)) << i;
    }
}

// Each level's move is classified per axis on its own; the update records
// the changed texel range and the omega before the move.
TEST_F(ClipMapTest, MovesAreClassifiedPerAxis) {
    loadAndInit();
    struct Case {
        int delta, omega;
        int start, end;
    } cases[kLevels] = {
        {3, 14, 1, 14},   // wraps past the edge: texels [14, 16) and [0, 1)
        {-20, 5, 0, 16},  // more than the whole axis
        {16, 0, 0, 16},   // exactly the axis, from 0: one range
        {-3, 2, 2, 15},   // wraps below 0
        {2, 3, 3, 5},     // one range
        {-2, 7, 5, 7},
    };
    for (unsigned i = 0; i < kLevels; ++i) {
        levels[i].delta[0] = cases[i].delta;
        levels[i].omega[0] = cases[i].omega;
        levels[i].delta[1] = 2;  // so that no level takes the partial path
    }
    clipMap->update(int(kLevels), levels);
    for (unsigned i = 0; i < kLevels; ++i) {
        EXPECT_EQ(levels[i].previousOmega[0], cases[i].omega) << i;
        EXPECT_EQ(levels[i].updateRange[0][0], cases[i].start) << i;
        EXPECT_EQ(levels[i].updateRange[0][1], cases[i].end) << i;
        EXPECT_EQ(levels[i].omega[0], 0) << i;
    }
}

TEST_F(ClipMapTest, CompareWritesTheExpectedSampleGridToTheLog) {
    clipMap->load("tile");
    // Samples 64 apart all lie on identity 0, which the empty record holds.
    int apart[4] = {64, 64, 0, 0};
    EXPECT_FALSE(clipMap->compare(0, apart, 3, 5));
    int neighbours[4] = {1, 1, 0, 0};
    EXPECT_TRUE(clipMap->compare(0, neighbours, 0, 0));
    clipMap.reset();
    std::ifstream in(folder.bin() + "/log.txt");
    std::stringstream log;
    log << in.rdbuf();
    const std::string text = log.str();
    const size_t second = text.find("real: ", 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.substr(0, second).find("trovek"), std::string::npos);
    EXPECT_EQ(text.compare(second, 30, "real: \n0 1 2 3 4 5 6 7 8 9 10 "), 0) << text.substr(second, 40);
    EXPECT_NE(text.find("trovek we have an error <<  ( 1, 0 )\n", second), std::string::npos);
    EXPECT_EQ(text.compare(text.size() - 6, 6, "error\n"), 0);
}

TEST_F(ClipMapTest, AnIndexOutOfRangeIsRefused) {
    const struct {
        const char* name;
        std::function<unsigned()> call;
        std::string error;
    } cases[] = {
        {"height texture", [&] { return clipMap->mipMapTexture(kLevels); }, "clipmap level out of range: 6 of 6"},
        {"normal texture", [&] { return clipMap->normalTexture(unsigned(-1)); },
         "clipmap level out of range: 4294967295 of 6"},
        {"ground map", [&] { return clipMap->groundMap(4); }, "ground map out of range: 4 of 4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { c.call(); }), c.error) << c.name;
    EXPECT_EQ(errorOf([&] { clipMap->mipMapTexture(kLevels - 1); }), "");
}

// SRTM30 marks the ocean with -9999, which lies at sea level; land may lie
// below it. The lowest height maps to 0, the highest to 512.
TEST_F(ClipMapTest, HeightsAreNormalisedFromTheLowestToTheHighest) {
    const struct {
        const char* name;
        int rows, columns;
        std::vector<int> samples;
        std::vector<float> heights;
        const char* extremes;
    } cases[] = {
        {"positive", 2, 2, {0, 250, 1000, 999}, {0, 128, 512, 511}, "Max/Min: 1000,0\n"},
        {"negative minimum", 2, 2, {-10, 20, 100, 30}, {0, 139, 512, 186}, "Max/Min: 100,-10\n"},
        {"ocean", 2, 2, {-9999, 0, 100, 50}, {0, 0, 512, 256}, "Max/Min: 100,0\n"},
        {"ocean and land below the sea", 2, 2, {-9999, -20, 80, 30}, {102, 0, 512, 256}, "Max/Min: 80,-20\n"},
        {"all equal", 2, 2, {7, 7, 7, 7}, {0, 0, 0, 0}, "Max/Min: 7,7\n"},
        {"one sample", 1, 1, {300}, {0}, "Max/Min: 300,300\n"},
        {"only ocean", 1, 2, {-9999, -9999}, {0, 0}, "Max/Min: 0,0\n"},
    };
    for (const auto& c : cases) {
        std::ofstream(folder.bin() + "/small.HDR", std::ios::binary)
            << "NROWS " << c.rows << "\r\nNCOLS " << c.columns << "\r\nNBITS 16\r\n";
        std::ofstream(folder.bin() + "/small.DEM", std::ios::binary) << demOf(c.samples);
        testing::internal::CaptureStdout();
        clipMap->load("small");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(out.find('\n') + 1), c.extremes) << c.name;
        int window[4] = {1, 1, 0, 0};
        clipMap->init(0, window, levels[0].omega);
        // The tile repeats across the level.
        const std::vector<float> got = texels(clipMap->mipMapTexture(0), kSize);
        for (unsigned r = 0; r < kSize; ++r)
            for (unsigned k = 0; k < kSize; ++k)
                ASSERT_EQ(got[(r * kSize + k) * 4], c.heights[(r % c.rows) * c.columns + k % c.columns])
                    << c.name << " texel " << k << "," << r;
    }
}

// Level 1 moved along x alone keeps its toroidal origin and has only the
// changed columns drawn; the other levels stay as they were.
TEST_F(ClipMapTest, Level1MovedAlongXIsResampledInPart) {
    loadAndInit();
    const std::vector<float> before = texels(clipMap->mipMapTexture(1), kSize);
    levels[1].delta[0] = 2;
    levels[1].position[0] -= 2;
    testing::internal::CaptureStdout();
    clipMap->update(int(kLevels), levels);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("2, 0, 2, 14\n"), std::string::npos) << out;
    EXPECT_EQ(levels[1].omega[0], 2);
    const std::vector<float> after = texels(clipMap->mipMapTexture(1), kSize);
    for (unsigned r = 0; r < kSize; ++r)
        for (unsigned k = 2; k < kSize; ++k)
            ASSERT_EQ(after[(r * kSize + k) * 4], before[(r * kSize + k) * 4]) << k << "," << r;
}

// Level 1 redraws only the columns it gained when it moves along x alone;
// every level that moves, whatever the way and the amount, ends up with the
// heights a whole refill of its new window gives, and with the coarser
// level's samples where its samples fall on them.
TEST_F(ClipMapTest, EveryMoveGivesWhatAWholeRefillGives) {
    loadAndInit();
    for (unsigned i : {2u, 1u, 0u})
        refillWhole(i);
    for (unsigned i : {2u, 1u, 0u})
        for (int axis : {0, 1})
            for (int d : {1, 2, 3, -1, -2, -3}) {
                levels[i].position[0] = levels[i].position[1] = 6;
                refillWhole(i);
                // A first move leaves level 1's window starting inside its
                // texture, so that moves both ways stay partial.
                const int step[2][2] = {{5, 0}, {0, 5}};
                moveLevel(i, step[axis][0], step[axis][1]);
                moveLevel(i, axis == 0 ? d : 0, axis == 1 ? d : 0);
                if (i == 1 && axis == 0) {
                    ASSERT_EQ(levels[i].omega[0], 5 + d) << "the partial pass did not run";
                }
                const std::vector<float> moved = windowOf(i);
                refillWhole(i);
                ASSERT_EQ(levels[i].omega[0], 0);
                ASSERT_EQ(moved, windowOf(i)) << "level " << i << " axis " << axis << " moved by " << d;
                expectUpsampled(i, i == 2);
            }
}

// The terrain's most common frame: every level moves along x alone, so
// level 1 is redrawn in part and level 0 is upsampled from a level 1 whose
// texture is rotated. Every level still holds its window's heights, and its
// normals.
TEST_F(ClipMapTest, AMoveAlongXAloneKeepsEveryLevelRight) {
    loadAndInit();
    moveTo(4, 8);
    clipMap->update(int(kLevels), levels);
    for (int x : {2, 1, 3}) {
        moveTo(x, 8);
        clipMap->update(int(kLevels), levels);
        ASSERT_NE(levels[1].omega[0], 0) << "level 1 was not redrawn in part";
        for (unsigned i : {5u, 4u, 3u})
            expectRefilled(i);
        for (unsigned i : {2u, 1u, 0u})
            expectUpsampled(i, i == 2);
        for (unsigned i = 0; i < kLevels; ++i)
            expectNormals(i);
    }
}

// On every level's rim the normals are the coarser level's, so the light
// runs on across the border: after a move of every level, and after level
// 1 alone was redrawn in part.
TEST_F(ClipMapTest, RimNormalsAreTheCoarserLevels) {
    loadAndInit();
    moveTo(4, 8);
    clipMap->update(int(kLevels), levels);
    for (unsigned i = 0; i + 1 < kLevels; ++i)
        expectRimNormalsOfTheCoarserLevel(i);
    moveLevel(1, 6, 0);
    expectRimNormalsOfTheCoarserLevel(1);
}

// The normals follow a level's heights also when its texture is rotated by
// a partial pass.
TEST_F(ClipMapTest, NormalsFollowALevelResampledInPart) {
    loadAndInit();
    moveTo(4, 8);
    clipMap->update(int(kLevels), levels);
    moveLevel(1, 6, 0);
    ASSERT_EQ(levels[1].omega[0], 6);
    expectNormals(1);
}

TEST_F(ClipMapTest, LoadingAndRefillingLevel0ReportOnStandardOutput) {
    testing::internal::CaptureStdout();
    clipMap->load("tile");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "16384, 16384, 2\nMax/Min: 1000,0\n");

    int delta[2] = {3, 0};
    int omega[2] = {14, 0};
    int scaleFactor[4] = {1, 1, 6, 6};
    testing::internal::CaptureStdout();
    clipMap->update(0, delta, scaleFactor, omega);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nfirst: 2, final: 3 deltaoffset(3, 0) omega[0,0] X:(1, 14) Y:(0, 0)\n0: 58, 122, 1, 1\n");
    EXPECT_EQ(omega[0], 0);
    expectRefilled(0);
}

// The demo's set-up: the build's tile under 15 levels, filled and moved.
TEST(ClipMapDemoTile, FifteenLevelsLoadFillAndMove) {
    PluginContext context;
    res::ClipMap clipMap(15, 16);
    testing::internal::CaptureStdout();
    clipMap.load("../data/strm30/W020N40");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.compare(0, 31, "57600000, 57600000, 2\nMax/Min: "), 0) << out;
    EXPECT_EQ(out.compare(out.size() - 3, 3, ",0\n"), 0) << out;
    float coords[2];
    clipMap.textureCoords(coords);
    EXPECT_EQ(coords[0], 4800.0f * 2048);
    EXPECT_EQ(coords[1], 6000.0f * 2048);

    std::vector<res::Level> levels(15);
    for (unsigned i = 0; i < 15; ++i) {
        levels[i].scaleFactor[0] = levels[i].scaleFactor[1] = 1 << i;
        levels[i].position[0] = levels[i].position[1] = 6;
        clipMap.init(i, levels[i].scaleFactor, levels[i].omega);
        levels[i].delta[0] = 2;
        levels[i].position[0] = 4;
    }
    testing::internal::CaptureStdout();
    clipMap.update(15, levels.data());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // The coarsest level holds the map's heights, 0 (sea) to 512.
    const std::vector<float> coarsest = texels(clipMap.mipMapTexture(14), 16);
    float highest = 0;
    for (size_t t = 0; t < coarsest.size(); t += 4) {
        ASSERT_GE(coarsest[t], 0.0f);
        ASSERT_LE(coarsest[t], 512.0f);
        highest = std::max(highest, coarsest[t]);
    }
    EXPECT_GT(highest, 0.0f);
    // Every level is refilled or resampled whole but level 1, moved along x
    // alone, which keeps its toroidal origin.
    for (unsigned i = 0; i < 15; ++i)
        EXPECT_EQ(levels[i].omega[0], i == 1 ? 2 : 0) << i;
}

TEST(ClipMapWithoutContext, ConstructionSaysSoInsteadOfCallingNowhere) {
    XServer server(320, 240);
    Watchdog watchdog(std::chrono::seconds(60), "clipmap without context");
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    core->plugin<gl::OpenGL>();
    EXPECT_EQ(errorOf([] { res::ClipMap clipMap(6, 16); }), "no gl context made current on this thread");
}
