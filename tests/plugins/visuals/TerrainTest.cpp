// The clipmap terrain on Mesa's GL in a window of a private X server: where
// it places and trims its levels, which blocks it culls, the heights it
// draws (read back from the depth buffer) and the frames it leaves behind.

// GLEW must come before the camera's GL headers.
#include <GL/glew.h>

#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/CgProgram.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/resources/Resources.h"
#include "plugins/visuals/Terrain.h"
#include "tests/support/Errors.h"
#include "tests/support/GlDraw.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <GL/glu.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace gl = kivo::plugins::opengl;
namespace res = kivo::plugins::resources;
namespace scene = kivo::plugins::scene;
using kivo::plugins::visuals::Terrain;
using namespace kivo::test;

namespace {

typedef scene::Camera::V V;

const int kWidth = 160;
const int kHeight = 120;
// World units per unit of the tile's 0..512, as the terrain's programs
// draw it.
const double kHeightScale = 8.0;

// The terrain's protected state, for the tests only.
class Probe : public Terrain {
public:
    using Terrain::cullVisibility;
    using Terrain::Terrain;
    res::Level& level(unsigned i) { return _levelData[i]; }
    bool created() const { return bool(_levelData); }
    int firstLevel() const { return _firstLevel; }
    // Draws from `level` on only, as if it were the finest: it covers the
    // finer levels' ground with its own.
    void drawFrom(int level) {
        const int first = _firstLevel;
        _firstLevel = level;
        cullVisibility();
        draw();
        _firstLevel = first;
        cullVisibility();
    }
    unsigned buffer(int i) const { return i == 0 ? _vertexBuffer : _instanceIdBuffer; }
};

// A tile whose heights are exact on every level the tests draw: the sum of
// a piecewise linear function of x with knots every 256 columns and one of
// z with knots every 256 rows. Every level from grid unit 64 up samples it
// at points where it is a whole number, and a linear interpolation between
// those samples, which is what the finer levels and the triangles make of
// them, is the function itself. Its minimum is 0 and its maximum 512, so
// the clipmap's normalisation leaves the heights as they are. It wraps:
// 1024 columns, 768 rows.
const std::vector<int> kKnotsX = {0, 200, 60, 140};
const std::vector<int> kKnotsZ = {40, 312, 0};

double knotLine(const std::vector<int>& knots, double t) {
    const double period = 256.0 * knots.size();
    t = std::fmod(std::fmod(t, period) + period, period);
    const size_t i = size_t(t / 256.0);
    const double f = (t - 256.0 * i) / 256.0;
    return knots[i] + (knots[(i + 1) % knots.size()] - knots[i]) * f;
}

double tileHeight(double x, double z) { return knotLine(kKnotsX, x) + knotLine(kKnotsZ, z); }

const int kTileColumns = 1024;
const int kTileRows = 768;

std::string tileHeader() {
    return "NROWS " + std::to_string(kTileRows) + "\r\nNCOLS " + std::to_string(kTileColumns) + "\r\nNBITS 16\r\n";
}

std::string tileElevations() {
    std::string dem;
    for (int z = 0; z < kTileRows; ++z)
        for (int x = 0; x < kTileColumns; ++x) {
            const int h = int(std::lround(tileHeight(x, z)));
            dem.push_back(char(h >> 8));
            dem.push_back(char(h & 0xff));
        }
    return dem;
}

// Places the camera as a camera node would and takes its frustum, whose
// corners the terrain culls against.
void aim(scene::Camera& camera, const V& position, const V& direction, const V& up, const V& right) {
    camera._position = position;
    camera._direction = direction;
    camera._up = up;
    camera._right = right;
    camera.frustum();
}

void lookDown(scene::Camera& camera, float x, float z) {
    aim(camera, V(x, 1000.0f, z), V(0, -1, 0), V(0, 0, -1), V(1, 0, 0));
}

using kivo::test::integer;

class TerrainTest : public ::testing::Test {
protected:
    TerrainTest()
        : server(320, 240), watchdog(std::chrono::seconds(110), "terrain test"), core(new kivo::core::Core),
          camera(new scene::Camera) {
        // The ground textures come through DevIL, which the resources
        // plug-in sets up.
        core->plugin<res::Resources>();
        opengl = core->plugin<gl::OpenGL>();
        window = opengl->createWindow(kWidth, kHeight, "terrain", false);
        context = opengl->createContext(window);
        context->makeCurrent(window);
        gl::CgProgram::connect("terrain test");
        glEnable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
    }

    // Gives the run folder a data folder of its own: the build's shaders
    // and textures and the given tile files.
    void ownData(const std::string& header, const std::string& elevations) {
        fs::remove_all(folder.data());
        fs::create_directories(folder.data() + "/strm30");
        fs::create_directory_symlink(dataDir() + "/shader", folder.data() + "/shader");
        fs::create_directory_symlink(dataDir() + "/texture", folder.data() + "/texture");
        if (!header.empty())
            folder.write("data/strm30/W020N40.HDR", header);
        if (!elevations.empty())
            folder.write("data/strm30/W020N40.DEM", elevations);
    }

    void ownTile() { ownData(tileHeader(), tileElevations()); }

    std::unique_ptr<Probe> createdTerrain(unsigned levels) {
        std::unique_ptr<Probe> terrain(new Probe(levels, 4, camera));
        terrain->create();
        return terrain;
    }

    void clear() {
        glViewport(0, 0, kWidth, kHeight);
        glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    // One frame looking straight down on the camera's x and z, orthographic,
    // `extent` world units from the middle to the top edge, from above the
    // highest ground.
    static constexpr float kExtent = 400.0f;
    static constexpr float kEye = 5000.0f, kNear = 1.0f, kFar = 6000.0f;
    void frameFromAbove(Terrain& terrain, float x, float z) {
        lookDown(*camera, x, z);
        terrain.update();
        drawFromAbove(terrain, x, z);
    }

    void drawFromAbove(Terrain& terrain, float x, float z, float extent = kExtent) {
        clear();
        const double aspect = double(kWidth) / kHeight;
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(-extent * aspect, extent * aspect, -extent, extent, kNear, kFar);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        gluLookAt(x, kEye, z, x, 0, z, 0, 0, -1);
        terrain.draw();
        glFinish();
    }

    // The world x and z at the middle of a pixel of a frame from above;
    // the top of the view is towards -z.
    V worldAt(float x, float z, int column, int row) const {
        const float unit = 2.0f * kExtent / kHeight;
        return V(x + (column + 0.5f - kWidth / 2.0f) * unit, 0.0f, z - (row + 0.5f - kHeight / 2.0f) * unit);
    }

    // The height a pixel of a frame from above shows.
    static double heightAt(float depth) { return kEye - kNear - depth * (kFar - kNear); }

    std::vector<float> depths() const {
        std::vector<float> out(size_t(kWidth) * kHeight);
        glReadPixels(0, 0, kWidth, kHeight, GL_DEPTH_COMPONENT, GL_FLOAT, out.data());
        return out;
    }

    std::vector<unsigned char> colours() const {
        std::vector<unsigned char> out(size_t(kWidth) * kHeight * 3);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE, out.data());
        return out;
    }

    // Every sampled pixel of the frame from above shows the tile's height
    // at its world position, within one height step: the terrain draws the
    // tile's 0..512 kHeightScale times as high.
    void expectTileHeights(float x, float z) {
        const std::vector<float> depth = depths();
        int checked = 0;
        for (int row = 1; row < kHeight; row += 4)
            for (int column = 1; column < kWidth; column += 4) {
                const float d = depth[size_t(row) * kWidth + column];
                const V at = worldAt(x, z, column, row);
                ASSERT_LT(d, 1.0f) << "nothing drawn at " << at[0] << ", " << at[2];
                ASSERT_NEAR(heightAt(d), kHeightScale * tileHeight(at[0], at[2]), 1.05 * kHeightScale)
                    << "at " << at[0] << ", " << at[2];
                ++checked;
            }
        EXPECT_EQ(checked, 40 * 30);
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

TEST_F(TerrainTest, BadArgumentsAreRefused) {
    struct Case {
        unsigned levels, gridSize;
        bool withCamera;
        std::string error;
    } cases[] = {
        {15, 3, true, "Terrain needs a grid size of 4, not 3"},
        {15, 16, true, "Terrain needs a grid size of 4, not 16"},
        {5, 4, true, "Terrain needs 6 to 30 levels, not 5"},
        {0, 4, true, "Terrain needs 6 to 30 levels, not 0"},
        {31, 4, true, "Terrain needs 6 to 30 levels, not 31"},
        {15, 4, false, "Terrain needs a camera"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { Terrain(c.levels, c.gridSize, c.withCamera ? camera : boost::shared_ptr<scene::Camera>()); }),
                  c.error)
            << c.levels << ", " << c.gridSize;
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A tile that cannot be read stops create() with the clipmap's error; the
// terrain then has nothing to draw from and draws nothing, and a create()
// once the tile is there makes a working terrain.
TEST_F(TerrainTest, ATileThatCannotBeReadFailsCreateAndDrawsNothing) {
    struct Case {
        const char* name;
        std::string header, elevations;
    } cases[] = {
        {"no tile", "", ""},
        {"no elevations", tileHeader(), ""},
        {"short elevations", tileHeader(), std::string(1000, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ownData(c.header, c.elevations);
        const std::string error = errorOf([] { res::ClipMap(6, 16).load("../data/strm30/W020N40"); });
        EXPECT_NE(error, "");
        Probe terrain(9, 4, camera);
        EXPECT_EQ(errorOf([&] { terrain.create(); }), error);
        EXPECT_FALSE(terrain.created());
        frameFromAbove(terrain, 0, 0);
        const std::vector<float> depth = depths();
        EXPECT_EQ(depth, std::vector<float>(depth.size(), 1.0f));
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        ownTile();
        terrain.create();
        frameFromAbove(terrain, 0, 0);
        expectTileHeights(0, 0);
    }
}

// What create() leaves for a camera at x = 0 and at x = -1 (bias 4 and a
// quotient that truncates to 0): every level placed and filled, the drawn
// ones from level 5 on.
TEST_F(TerrainTest, CreatePlacesEveryLevelAndSetsItsRecord) {
    ownTile();
    struct Case {
        float x, z;
        int position[2];
        int fixup;
    } cases[] = {
        {0, 0, {6, 6}, 2},
        {-1, 0, {8, 6}, 3},  // 2 * 8 - 8 > 6
        {0, -1, {6, 8}, 4},
        {-1, -1, {8, 8}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << ", " << c.z);
        lookDown(*camera, c.x, c.z);
        std::unique_ptr<Probe> terrain = createdTerrain(15);
        EXPECT_EQ(terrain->firstLevel(), 5);
        for (int b = 0; b < 2; ++b) {
            glBindBuffer(GL_ARRAY_BUFFER, terrain->buffer(b));
            EXPECT_EQ(integer(GL_ARRAY_BUFFER_BINDING), GLint(terrain->buffer(b)));
            GLint size = 0;
            glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
            EXPECT_EQ(size, b == 0 ? 1350 * 12 : 1350 * 4);
        }
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        for (unsigned i = 0; i < 15; ++i) {
            const res::Level& level = terrain->level(i);
            EXPECT_EQ(level.scaleFactor[0], 1 << i) << i;
            EXPECT_EQ(level.scaleFactor[1], 1 << i) << i;
            EXPECT_EQ(level.position[0], c.position[0]) << i;
            EXPECT_EQ(level.position[1], c.position[1]) << i;
            if (i > 0) {
                EXPECT_EQ(level.fixup, c.fixup) << i;
            }
            EXPECT_EQ(level.blockVertexCount, i == 0 ? 864 : 648) << i;
            EXPECT_EQ(level.ringVertexCount, i == 0 ? 312 : 144) << i;
            EXPECT_EQ(level.omega[0], 0) << i;
            EXPECT_NE(level.mipmap, level.normalTexture) << i;
            EXPECT_TRUE(glIsTexture(level.mipmap)) << i;
            EXPECT_TRUE(glIsTexture(level.normalTexture)) << i;
        }
        // Every level holds its window of the tile, also those never drawn:
        // texel (0, 0) is the sample at grid coordinate 0.
        for (unsigned i = 0; i < 15; ++i) {
            std::vector<float> texels(16 * 16 * 4);
            glBindTexture(GL_TEXTURE_2D, terrain->level(i).mipmap);
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
            const int s = 1 << i;
            EXPECT_EQ(texels[0], std::lround(tileHeight(-c.position[0] * s, -c.position[1] * s))) << i;
        }
        // The terrain gives its buffers back with itself.
        const GLuint buffers[2] = {terrain->buffer(0), terrain->buffer(1)};
        terrain.reset();
        EXPECT_FALSE(glIsBuffer(buffers[0]));
        EXPECT_FALSE(glIsBuffer(buffers[1]));
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Each level's position follows the camera in steps of two of its cells:
// divisor q = 2^(g+1) for level g, so a camera within [kq, (k+1)q) keeps
// it, and crossing up into the next interval lowers it by 2 (delta +2,
// old minus new). The trim of the level above follows from both.
TEST_F(TerrainTest, UpdateMovesEachLevelWhenTheCameraCrossesItsInterval) {
    ownTile();
    lookDown(*camera, 0, 0);
    std::unique_ptr<Probe> terrain = createdTerrain(15);
    struct Case {
        const char* name;
        float from[2], to[2];
        unsigned level;
        int position[2], delta[2];
        int fixup;  // of level + 1
    } cases[] = {
        {"still at 0", {0, 0}, {0, 0}, 5, {6, 6}, {0, 0}, 2},
        {"within level 5's interval", {64.5f, 0}, {127.9f, 0}, 5, {4, 6}, {0, 0}, 3},
        {"up across 64", {63.5f, 0}, {64.5f, 0}, 5, {4, 6}, {2, 0}, 3},
        {"down across 64", {64.5f, 0}, {63.5f, 0}, 5, {6, 6}, {-2, 0}, 2},
        {"up across 128 on z", {0, 127.5f}, {0, 128.5f}, 6, {6, 4}, {0, 2}, 4},
        {"from just below 0 to 0", {-0.5f, 0}, {0, 0}, 5, {6, 6}, {2, 0}, 2},
        {"to just below 0", {0, 0}, {0, -0.5f}, 9, {6, 8}, {0, -2}, 4},
        {"below 0, within", {-0.5f, -0.5f}, {-63.5f, -63.5f}, 5, {8, 8}, {0, 0}, 5},
        {"below 0, down across -64", {-63.5f, 0}, {-64.5f, 0}, 5, {10, 6}, {-2, 0}, 2},
        // The coarsest level's divisor is 2^15: 32767 is still in its first
        // interval, and level 13's divisor 16384 has been crossed.
        {"coarsest, before its interval", {0, 0}, {32767, 0}, 14, {6, 6}, {0, 0}, 0},
        {"coarsest, across 32768", {32767, 0}, {32769, 0}, 14, {4, 6}, {2, 0}, 0},
        {"next to coarsest", {16383, 0}, {16385, 0}, 13, {4, 6}, {2, 0}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lookDown(*camera, c.from[0], c.from[1]);
        terrain->update();
        lookDown(*camera, c.to[0], c.to[1]);
        terrain->update();
        const res::Level& level = terrain->level(c.level);
        EXPECT_EQ(level.position[0], c.position[0]);
        EXPECT_EQ(level.position[1], c.position[1]);
        EXPECT_EQ(level.delta[0], c.delta[0]);
        EXPECT_EQ(level.delta[1], c.delta[1]);
        if (c.level + 1 < 15) {
            EXPECT_EQ(terrain->level(c.level + 1).fixup, c.fixup);
        }
    }
    // The levels below the first drawn one keep what create() gave them.
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_EQ(terrain->level(i).position[0], 6) << i;
        EXPECT_EQ(terrain->level(i).delta[0], 0) << i;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// create() and update() place the levels alike: where the camera has not
// moved since create(), the first update() moves no level and changes no
// trim, so the level textures create() filled are drawn as they are.
TEST_F(TerrainTest, TheFirstUpdateWhereTheCameraStoodMovesNoLevel) {
    ownTile();
    const float cameras[][2] = {{100, -100}, {-3000.5f, 7000}, {20000, 45}};
    for (const auto& at : cameras) {
        SCOPED_TRACE(::testing::Message() << at[0] << ", " << at[1]);
        lookDown(*camera, at[0], at[1]);
        std::unique_ptr<Probe> terrain = createdTerrain(15);
        std::vector<res::Level> created(15);
        for (unsigned i = 0; i < 15; ++i)
            created[i] = terrain->level(i);
        terrain->update();
        for (unsigned i = 5; i < 15; ++i) {
            const res::Level& level = terrain->level(i);
            EXPECT_EQ(level.position[0], created[i].position[0]) << i;
            EXPECT_EQ(level.position[1], created[i].position[1]) << i;
            EXPECT_EQ(level.delta[0], 0) << i;
            EXPECT_EQ(level.delta[1], 0) << i;
            if (i > 5) {
                EXPECT_EQ(level.fixup, created[i].fixup) << i;
            }
        }
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A block passes when its square overlaps the rectangle on both axes,
// strictly: one that only touches the rectangle's edge is culled.
TEST_F(TerrainTest, CullingKeepsTheBlocksThatOverlapTheRectangle) {
    ownTile();
    lookDown(*camera, 0, 0);
    std::unique_ptr<Probe> terrain = createdTerrain(9);
    // Level 6 at position (6, 6), grid unit 64: block columns and rows lie
    // at [-384, -192), [-192, 0), [128, 320) and [320, 512); the inner
    // blocks 12 to 15 at [-192, 0) and [128, 320).
    struct Case {
        const char* name;
        unsigned count;
        float rect[4];  // largest x, largest z, smallest x, smallest z
        std::vector<int> passing;
    } cases[] = {
        {"contains the level", 16, {1000, 1000, -1000, -1000},
         {0, 0, 3, 0, 8, 0, 11, 0, 0, 3, 11, 3, 0, 8, 11, 8, 0, 11, 3, 11, 8, 11, 11, 11, 3, 3, 3, 8, 8, 3, 8, 8}},
        {"contains the level, outer blocks", 12, {1000, 1000, -1000, -1000},
         {0, 0, 3, 0, 8, 0, 11, 0, 0, 3, 11, 3, 0, 8, 11, 8, 0, 11, 3, 11, 8, 11, 11, 11}},
        {"misses the level", 16, {-400, 1000, -1000, -1000}, {}},
        {"inside block 0", 16, {-250, -250, -300, -300}, {0, 0}},
        {"straddles the largest x of block 0", 12, {-100, -250, -250, -300}, {0, 0, 3, 0}},
        {"straddles the smallest x of block 2", 12, {200, -250, 100, -300}, {8, 0}},
        {"straddles the largest z of block 0", 12, {-250, -100, -300, -250}, {0, 0, 0, 3}},
        {"straddles the smallest z of block 6", 12, {-250, 200, -300, 100}, {0, 8}},
        {"touches block 0 along its largest x", 12, {-100, -250, -192, -300}, {3, 0}},
        {"touches block 0 along its smallest x", 12, {-384, -250, -500, -300}, {}},
        {"touches block 0 along its largest z", 12, {-250, -100, -300, -192}, {0, 3}},
        {"touches block 11 along its smallest z", 12, {400, 320, 350, 200}, {11, 8}},
        {"the ring between the blocks", 16, {100, 100, 10, 10}, {}},
        {"inner blocks are not tested on a coarser level", 12, {-10, -10, -100, -100}, {}},
        {"inner blocks on the finest", 16, {-10, -10, -100, -100}, {3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float rect[4] = {c.rect[0], c.rect[1], c.rect[2], c.rect[3]};
        terrain->cullVisibility(6, c.count, rect);
        const res::Level& level = terrain->level(6);
        EXPECT_EQ(level.blockVertexCount, int(54 * c.passing.size() / 2));
        EXPECT_EQ(std::vector<int>(level.instances, level.instances + c.passing.size()), c.passing);
    }
}

// update() culls every drawn level against the ground the camera's view
// covers: the finest drawn level tests all 16 blocks, the coarser ones
// only their 12 outer blocks, whose inner four the finer levels draw.
TEST_F(TerrainTest, UpdateCullsEachDrawnLevelAgainstTheGroundInView) {
    ownTile();
    lookDown(*camera, 0, 0);
    std::unique_ptr<Probe> terrain = createdTerrain(9);
    // Every drawn level at position (6, 6): block rows and columns with
    // offset 0 and 3 lie below 0, those with 8 and 11 above it.
    struct Case {
        const char* name;
        V position, direction, right;
        std::vector<int> finest, coarser;  // the passing blocks' offsets
    } cases[] = {
        {"looking down", V(0, 1000, 0), V(0, -1, 0), V(1, 0, 0),
         {0, 0, 3, 0, 8, 0, 11, 0, 0, 3, 11, 3, 0, 8, 11, 8, 0, 11, 3, 11, 8, 11, 11, 11, 3, 3, 3, 8, 8, 3, 8, 8},
         {0, 0, 3, 0, 8, 0, 11, 0, 0, 3, 11, 3, 0, 8, 11, 8, 0, 11, 3, 11, 8, 11, 11, 11}},
        // The view covers z below -1 only.
        {"looking towards -z", V(0, 700, 0), V(0, 0, -1), V(1, 0, 0),
         {0, 0, 3, 0, 8, 0, 11, 0, 0, 3, 11, 3, 3, 3, 8, 3},
         {0, 0, 3, 0, 8, 0, 11, 0, 0, 3, 11, 3}},
        // The view covers x above 1 only.
        {"looking towards +x", V(0, 700, 0), V(1, 0, 0), V(0, 0, 1),
         {8, 0, 11, 0, 11, 3, 11, 8, 8, 11, 11, 11, 8, 3, 8, 8},
         {8, 0, 11, 0, 11, 3, 11, 8, 8, 11, 11, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const V up = c.direction[1] == 0 ? V(0, 1, 0) : V(0, 0, -1);
        aim(*camera, c.position, c.direction, up, c.right);
        terrain->update();
        for (unsigned i = 5; i < 9; ++i) {
            const std::vector<int>& passing = i == 5 ? c.finest : c.coarser;
            const res::Level& level = terrain->level(i);
            EXPECT_EQ(level.blockVertexCount, int(54 * passing.size() / 2)) << i;
            EXPECT_EQ(std::vector<int>(level.instances, level.instances + passing.size()), passing) << i;
        }
    }
}

// Looking straight down with an orthographic projection, the depth of each
// pixel is the height drawn there: the tile's height at that world
// position, through the placement of the pieces, the level textures with
// their toroidal origin, and the levels refilled and upsampled as the
// camera moves far enough for every drawn level to shift and wrap around
// the tile.
TEST_F(TerrainTest, DrawnHeightsAreTheTilesAtEveryPixelAsTheCameraMoves) {
    ownTile();
    const float start[2] = {100, 50}, end[2] = {-4700, -4650};
    lookDown(*camera, start[0], start[1]);
    std::unique_ptr<Probe> terrain = createdTerrain(9);
    const int coarsest[2] = {terrain->level(8).position[0], terrain->level(8).position[1]};
    const int frames = 48;
    for (int frame = 0; frame <= frames; ++frame) {
        const float t = float(frame) / frames;
        const float x = start[0] + t * (end[0] - start[0]), z = start[1] + t * (end[1] - start[1]);
        frameFromAbove(*terrain, x, z);
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "frame " << frame;
        if (frame == 0 || frame == frames / 2 || frame == frames) {
            SCOPED_TRACE(::testing::Message() << "frame " << frame);
            expectTileHeights(x, z);
        }
    }
    // The coarsest drawn level went further than its texture is wide.
    EXPECT_GT(terrain->level(8).position[0] - coarsest[0], 16);
    EXPECT_GT(terrain->level(8).position[1] - coarsest[1], 16);
}

// A level texture may hold its window from any texel on (the clipmap's
// partial updates leave it so): the heights are read from there.
TEST_F(TerrainTest, LevelTexturesAreReadFromTheirToroidalOrigin) {
    ownTile();
    lookDown(*camera, -700, 900);
    std::unique_ptr<Probe> terrain = createdTerrain(9);
    frameFromAbove(*terrain, -700, 900);
    const int omegas[4][2] = {{3, 5}, {15, 1}, {8, 8}, {1, 14}};
    for (unsigned i = 5; i < 9; ++i) {
        res::Level& level = terrain->level(i);
        const int* omega = omegas[i - 5];
        std::vector<float> texels(16 * 16 * 4), rolled(16 * 16 * 4);
        glBindTexture(GL_TEXTURE_2D, level.mipmap);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
        for (int row = 0; row < 16; ++row)
            for (int column = 0; column < 16; ++column)
                for (int k = 0; k < 4; ++k)
                    rolled[(((row + omega[1]) % 16) * 16 + (column + omega[0]) % 16) * 4 + k] =
                        texels[(row * 16 + column) * 4 + k];
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA, GL_FLOAT, rolled.data());
        level.omega[0] = omega[0];
        level.omega[1] = omega[1];
    }
    drawFromAbove(*terrain, -700, 900);
    expectTileHeights(-700, 900);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// The ground's colour comes from its height and slope: water at sea level
// only, land just above it, grass on low gentle ground, snow on high flat
// ground, earth and stones on a steep slope. A tile of terraces along x:
// flat at 0, 6, 100, 480 and 512, with short ramps between, and a long
// steep slope from 512 back down to the sea.
TEST_F(TerrainTest, GroundIsColouredByHeightAndSlope) {
    // Each terrace's ends on the samples of the coarsest upsampled-from
    // level (64 apart), so that the finer levels draw it flat.
    const std::vector<std::pair<int, int>> terraces = {{0, 0},     {128, 0},   {192, 6},   {320, 6},
                                                       {384, 100}, {512, 100}, {576, 480}, {704, 480},
                                                       {768, 512}, {832, 512}, {1024, 0}};
    const auto terrace = [&](int x) {
        size_t i = 0;
        while (terraces[i + 1].first <= x)
            ++i;
        const double t = double(x - terraces[i].first) / (terraces[i + 1].first - terraces[i].first);
        return int(std::lround(terraces[i].second + t * (terraces[i + 1].second - terraces[i].second)));
    };
    std::string dem;
    for (int z = 0; z < kTileRows; ++z)
        for (int x = 0; x < kTileColumns; ++x) {
            const int h = terrace(x);
            dem.push_back(char(h >> 8));
            dem.push_back(char(h & 0xff));
        }
    ownData(tileHeader(), dem);
    lookDown(*camera, -1500, 300);
    std::unique_ptr<Probe> terrain = createdTerrain(9);
    enum Kind { Water, Land, Grass, Snow, Rock };
    struct Case {
        const char* name;
        float x;
        Kind kind;
    } cases[] = {
        {"sea level", 64, Water},     {"just above the sea", 256, Land}, {"low and flat", 448, Grass},
        {"high and flat", 640, Snow}, {"steep", 928, Rock}, {"steep and low", 992, Rock},
    };
    // Every level moves on the way, so every level has its normals.
    for (int frame = 0; frame <= 8; ++frame)
        frameFromAbove(*terrain, -1500 + (64 + 1500) * frame / 8.0f, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frameFromAbove(*terrain, c.x, 300);
        const std::vector<unsigned char> rgb = colours();
        double sum[3] = {0, 0, 0};
        int count = 0;
        for (int row = kHeight / 2 - 6; row < kHeight / 2 + 6; ++row)
            for (int column = kWidth / 2 - 6; column < kWidth / 2 + 6; ++column, ++count)
                for (int k = 0; k < 3; ++k)
                    sum[k] += rgb[(size_t(row) * kWidth + column) * 3 + k];
        const double r = sum[0] / count, g = sum[1] / count, b = sum[2] / count;
        const std::string colour = std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b);
        EXPECT_GT(r + g + b, 60) << colour;
        switch (c.kind) {
        case Water:
            EXPECT_GT(b, r + 20) << colour;
            EXPECT_GT(b, g) << colour;
            break;
        case Land:
            EXPECT_LT(b, g) << colour;
            EXPECT_LT(b, r) << colour;
            break;
        case Grass:
            EXPECT_GT(g, r + 10) << colour;
            EXPECT_GT(g, b + 10) << colour;
            break;
        case Snow:
            EXPECT_GT(std::min({r, g, b}), 150) << colour;
            EXPECT_LT(std::max({r, g, b}) - std::min({r, g, b}), 40) << colour;
            break;
        case Rock:
            EXPECT_GT(r, b) << colour;
            EXPECT_LT(g, r + 15) << colour;
            EXPECT_LT(std::max({r, g, b}), 150) << colour;
            break;
        }
    }
}

// The ground is lit by the level's normals: of two places at the same
// height, the slope that faces the sun (which stands towards +x) is
// brighter than the one that faces away. On the tile, x = 128 rises by 200
// in 256 units and x = 438.9 falls by 140 in 256, both at height 100 + the
// small rise along z at z = 640. The levels get their normals once they
// have moved, so the camera flies in from far enough for every drawn level
// to move.
TEST_F(TerrainTest, SlopesFacingTheSunAreBrighterThanThoseFacingAway) {
    ownTile();
    const float to[2] = {283.5f, 640}, from[2] = {-1200, 640};
    lookDown(*camera, from[0], from[1]);
    std::unique_ptr<Probe> terrain = createdTerrain(9);
    for (int frame = 0; frame <= 16; ++frame)
        frameFromAbove(*terrain, from[0] + (to[0] - from[0]) * frame / 16, to[1]);
    const std::vector<unsigned char> rgb = colours();
    // Mean brightness of the 7 x 7 pixels around a world x at z = 640.
    auto brightness = [&](float x) {
        const float unit = 2.0f * kExtent / kHeight;
        const int column = int(std::lround(kWidth / 2.0f + (x - to[0]) / unit - 0.5f));
        double sum = 0;
        for (int row = kHeight / 2 - 3; row <= kHeight / 2 + 3; ++row)
            for (int c = column - 3; c <= column + 3; ++c)
                for (int k = 0; k < 3; ++k)
                    sum += rgb[(size_t(row) * kWidth + c) * 3 + k];
        return sum / (49 * 3);
    };
    const double away = brightness(128), facing = brightness(438.9f);
    EXPECT_GT(facing, 1.25 * away) << facing << " against " << away;
    EXPECT_GT(away, 10) << away;
}

// Looking straight down at a level's rim: within its outer band a level
// blends its heights and its light into what the coarser level around it
// shows there, so that on the rim it shows just that; the next pixel out
// is the coarser level's own. Frames at six pixels to a cell of the
// coarser level, on the build's tile, each drawn twice: as it is, and with
// the coarser level drawn in the finer level's place. Along the rim the
// two agree, within what the coarser level's normal texture and mesh
// allow half a pixel from the rim (and the rim's odd points lie a
// two-hundredth of a cell low, see terrainv.cg). The rims: of a level
// upsampled from another (9), of the last upsampled level (11) and of the
// finest level refilled from the tile (12), whose odd samples the coarser
// level lacks. Every pixel shows ground: no crack, no pinhole.
TEST_F(TerrainTest, LevelRimsShowWhatTheCoarserLevelShows) {
    const float x = -80000.0f, z = 70000.0f;
    std::unique_ptr<Probe> terrain = createdTerrain(15);
    // Every level moves once, as in the demo's first frame, so every level
    // is refreshed and has its normals.
    lookDown(*camera, x, z);
    terrain->update();
    for (int level : {9, 11, 12}) {
        SCOPED_TRACE(::testing::Message() << "rim of level " << level);
        const float unit = float(2 << level) / 6.0f;
        const float extent = unit * kHeight / 2.0f;
        drawFromAbove(*terrain, x, z, extent);
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        const std::vector<float> depth = depths();
        const std::vector<unsigned char> rgb = colours();
        EXPECT_EQ(std::count(depth.begin(), depth.end(), 1.0f), 0);
        clear();
        terrain->drawFrom(level + 1);
        glFinish();
        const std::vector<float> coarseDepth = depths();
        const std::vector<unsigned char> coarseRgb = colours();

        const res::Level& record = terrain->level(unsigned(level));
        const float scale = float(1 << level);
        // The rim in pixels: columns of its left and right edges, rows of
        // its far (-z, top) and near edges; rows count from the bottom.
        const float left = (-record.position[0] * scale - x) / unit + kWidth / 2.0f;
        const float right = left + 14.0f * scale / unit;
        const float far = kHeight / 2.0f - (-record.position[1] * scale - z) / unit;
        const float near = far - 14.0f * scale / unit;
        ASSERT_GT(left, 4.0f);
        ASSERT_LT(right, kWidth - 4.0f);
        ASSERT_LT(far, kHeight - 4.0f);
        ASSERT_GT(near, 4.0f);
        // The pixels just inside the rim, along each edge.
        std::vector<size_t> rim;
        const int inLeft = int(std::ceil(left - 0.5f)), inRight = int(std::floor(right - 0.5f));
        const int inNear = int(std::ceil(near - 0.5f)), inFar = int(std::floor(far - 0.5f));
        for (int row = inNear; row <= inFar; ++row)
            for (int column : {inLeft, inRight})
                rim.push_back(size_t(row) * kWidth + size_t(column));
        for (int column = inLeft + 1; column < inRight; ++column)
            for (int row : {inNear, inFar})
                rim.push_back(size_t(row) * kWidth + size_t(column));

        double colour = 0, height = 0;
        for (size_t p : rim) {
            for (int k = 0; k < 3; ++k)
                colour += std::abs(int(rgb[p * 3 + k]) - int(coarseRgb[p * 3 + k]));
            height += std::abs(heightAt(depth[p]) - heightAt(coarseDepth[p]));
        }
        colour /= double(rim.size());
        height /= double(rim.size());
        EXPECT_LE(colour, 2.5) << "mean colour difference along the rim";
        EXPECT_LE(height, 0.004 * scale) << "mean height difference along the rim";
    }
}

// The clipmap's refresh inside update() draws into a framebuffer of its own
// with a viewport and matrices of its own; the caller's come back.
TEST_F(TerrainTest, UpdateLeavesTheCallersViewportFramebufferAndMatrixMode) {
    ownTile();
    lookDown(*camera, 0, 0);
    std::unique_ptr<Probe> terrain = createdTerrain(9);
    GLuint target = 0, framebuffer = 0;
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffersEXT(1, &framebuffer);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer);
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, target, 0);
    glViewport(3, 4, 50, 40);
    glMatrixMode(GL_TEXTURE);

    // Far enough for every level to move, so every pass of the refresh runs.
    lookDown(*camera, 5000, -3000);
    terrain->update();
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{3, 4, 50, 40}));
    EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING_EXT), GLint(framebuffer));
    EXPECT_EQ(integer(GL_MATRIX_MODE), GL_TEXTURE);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    glMatrixMode(GL_MODELVIEW);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glDeleteFramebuffersEXT(1, &framebuffer);
    glDeleteTextures(1, &target);
}

// The demo's terrain (15 levels, the build's tile) seen in perspective from
// above the highest ground while the camera flies and turns: every pixel
// below the horizon shows ground, so there is no hole or crack between
// levels or blocks and culling keeps what the view shows; no frame leaves
// a GL error, and each leaves the state it touched as it found it.
TEST_F(TerrainTest, PerspectiveFramesHaveGroundEverywhereBelowTheHorizon) {
    aim(*camera, V(-300, 4200, 200), V(0, 0, -1), V(0, 1, 0), V(1, 0, 0));
    std::unique_ptr<Probe> terrain = createdTerrain(15);
    const float fieldOfView = 45.0f * 3.14159265f / 180.0f;
    // A frame from (x, height, z) looking along the compass angle, pitched
    // down: the pixels below the horizon without ground.
    const auto holesSeenFrom = [&](const V& position, float angle, float pitch) {
        const V direction(std::sin(angle) * std::cos(pitch), -std::sin(pitch), -std::cos(angle) * std::cos(pitch));
        const V up(std::sin(angle) * std::sin(pitch), std::cos(pitch), -std::cos(angle) * std::sin(pitch));
        aim(*camera, position, direction, up, V(std::cos(angle), 0, std::sin(angle)));
        terrain->update();
        clear();
        camera->projection();
        glLoadIdentity();
        camera->view();
        glActiveTexture(GL_TEXTURE3);
        terrain->draw();
        glFinish();
        // Rays 24 rows (9 degrees) and more below the horizon meet the
        // ground well inside the coarsest level and the far plane.
        const float horizon = kHeight / 2.0f * (1.0f + std::tan(pitch) / std::tan(fieldOfView / 2.0f));
        const std::vector<float> depth = depths();
        int holes = 0;
        for (int row = 0; row < std::min(int(horizon) - 24, kHeight); ++row)
            for (int column = 0; column < kWidth; ++column)
                if (depth[size_t(row) * kWidth + column] == 1.0f)
                    ++holes;
        return holes;
    };
    for (int frame = 0; frame < 24; ++frame) {
        SCOPED_TRACE(::testing::Message() << "frame " << frame);
        const float angle = 2.0f * 3.14159265f * frame / 24;
        EXPECT_EQ(holesSeenFrom(V(-300 + 120.0f * frame, 4200, 200 - 130.0f * frame), angle, 0), 0);

        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
        EXPECT_EQ(integer(GL_ARRAY_BUFFER_BINDING), 0);
        EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
        EXPECT_FALSE(glIsEnabled(GL_TEXTURE_COORD_ARRAY));
        EXPECT_EQ(integer(GL_PROGRAM_PIPELINE_BINDING), 0);
        EXPECT_EQ(integer(GL_CURRENT_PROGRAM), 0);
        glActiveTexture(GL_TEXTURE0);
    }
    // Where a finer level's rim meets the coarser level, its odd points lie
    // on the coarser level's cell edges: a join that the rasteriser's
    // rounding can open by a pixel now and then. A long flight at several
    // heights, level and looking down, finds none.
    int holes = 0;
    for (int frame = 0; frame < 960; ++frame)
        holes += holesSeenFrom(V(-300 + 1120.0f * frame, 4200.0f + 1500.0f * (frame % 4), 200 - 1330.0f * frame),
                               2.0f * 3.14159265f * frame / 24, 0.15f * (frame % 5));
    EXPECT_EQ(holes, 0);
}
