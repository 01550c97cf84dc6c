// The clipmap terrain's processor cost per frame: update() (placing the
// levels, the clipmap's refresh of the level textures, culling) and the
// submission of draw(), at 15 levels on the build's tile, over a camera path
// that crosses many level intervals. The baseline draws the same number of
// triangles per frame with the same Cg programs from one static vertex
// buffer in one call. Both run in one process on their own Xvfb, frame for
// frame in turn; each frame ends with glFinish outside the timed part, so
// that neither inherits the other's rendering.
//
//   terrain_bench [frames]   (run from bin/, so ../data is found)

#include <GL/glew.h>

#include "bench/BenchSupport.h"
#include "bench/TerrainBaseline.h"
#include "core/Core.h"
#include "plugins/opengl/CgProgram.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/resources/Resources.h"
#include "plugins/visuals/Terrain.h"
#include "plugins/visuals/terraingrid.h"
#include "tests/support/XServer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace gl = kivo::plugins::opengl;
namespace scene = kivo::plugins::scene;
namespace terrain = kivo::plugins::visuals::terrain;
typedef scene::Camera::V V;
typedef std::chrono::steady_clock Clock;
using kivo::bench::milliseconds;
using kivo::bench::median;
using kivo::bench::mean;

const unsigned kLevels = 15;

// Reads what the terrain draws.
class Probe : public kivo::plugins::visuals::Terrain {
public:
    using Terrain::Terrain;

    // The triangles draw() submits with the culling of the last update().
    unsigned triangles() const {
        unsigned vertices = 0;
        for (unsigned i = unsigned(_firstLevel); i < _levels; ++i) {
            const kivo::plugins::resources::Level& level = _levelData[i];
            vertices += unsigned(level.blockVertexCount) + terrain::kEdgeVertexCount;
            vertices += i == unsigned(_firstLevel) ? 312 : unsigned(level.ringVertexCount) + terrain::kTrimVertexCount;
        }
        return vertices / 3;
    }

    const kivo::plugins::resources::Level& level(unsigned i) const { return _levelData[i]; }
};

// The camera along a path over the tile, turning slowly; the frustum is
// taken as the scene's cull pass would. The terrain draws the tile's 0..512
// eight times as high, and the ground under this path reaches about 750:
// at 1,500 the camera stays well above it. (At 700 it grazed and crossed
// the ground, and in the frames within 100 units of it llvmpipe took 19 ms
// on average to take draw()'s near, screen-filling triangles: the figures
// were those of flying through the hills, not of the terrain.)
void place(scene::Camera& camera, int frame) {
    const float angle = 0.01f * frame;
    camera._position = V(37.0f * frame, 1500.0f, -29.0f * frame);
    camera._direction = V(std::sin(angle), 0.0f, -std::cos(angle));
    camera._up = V(0.0f, 1.0f, 0.0f);
    camera._right = V(std::cos(angle), 0.0f, std::sin(angle));
    camera.frustum();
    camera.projection();
    glLoadIdentity();
    camera.view();
}

// The same triangles from one static buffer: blocks of the terrain's own
// grid, placed over one level by the block table, drawn in one call with
// the terrain's programs and one level's parameters.
class Baseline {
public:
    Baseline(unsigned triangles, const kivo::plugins::resources::Level& level) : _level(level) {
        const terrain::Vertices grid = terrain::buildVertices(4);
        const unsigned blocks = (triangles * 3 + 53) / 54;
        std::vector<float> positions;
        std::vector<int> ids;
        for (unsigned b = 0; b < blocks; ++b) {
            positions.insert(positions.end(), grid.positions.begin(), grid.positions.begin() + 54 * 3);
            ids.insert(ids.end(), 54, int(b % 16));
        }
        _grid.reset(new kivo::bench::StaticTriangles(positions, ids));
        kivo::bench::loadTerrainPrograms(_vertex, _fragment);
        const terrain::InstanceTables tables = terrain::buildInstanceTables();
        _vertex.set(1, tables[0].data());
        _vertex.set(2, _level.scaleFactor);
        _vertex.set(3, 5u);
        _vertex.set(4, _level.mipmap);
        _vertex.set(5, _level.omega);
        _fragment.set(1, _level.normalTexture);
    }

    unsigned triangles() const { return _grid->triangles(); }

    void draw(const float* cameraPos) {
        _vertex.bindProgram();
        _fragment.bindProgram();
        _vertex.update(0);
        _vertex.set(6, cameraPos);
        _vertex.enableTexture(4);
        _fragment.enableTexture(1);
        _grid->draw();
        _vertex.disableTexture(4);
        _fragment.disableTexture(1);
        _vertex.unBindProgram();
        _fragment.unBindProgram();
    }

private:
    const kivo::plugins::resources::Level& _level;
    std::unique_ptr<kivo::bench::StaticTriangles> _grid;
    gl::CgProgram _vertex, _fragment;
};

void clear() {
    glViewport(0, 0, 800, 600);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
    kivo::bench::enterRunFolder();
    kivo::test::XServer server(800, 600);
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    core->plugin<kivo::plugins::resources::Resources>();
    boost::shared_ptr<gl::OpenGL> opengl = core->plugin<gl::OpenGL>();
    boost::shared_ptr<gl::Window> window = opengl->createWindow(800, 600, "terrain bench", false);
    boost::shared_ptr<gl::Context> context = opengl->createContext(window);
    context->makeCurrent(window);
    gl::CgProgram::connect("terrain bench");
    glEnable(GL_DEPTH_TEST);

    boost::shared_ptr<scene::Camera> camera(new scene::Camera);
    place(*camera, 0);
    Probe terrain(kLevels, 4, camera);
    // The clipmap reports on standard output as it loads; keep the figures
    // apart from that.
    std::streambuf* out = std::cout.rdbuf();
    std::ostringstream discard;
    std::cout.rdbuf(discard.rdbuf());
    terrain.create();

    // One pass over the path warms the driver's shader variants and counts
    // the triangles a frame submits.
    std::vector<double> triangles;
    for (int frame = 0; frame < frames; ++frame) {
        clear();
        place(*camera, frame);
        terrain.update();
        terrain.draw();
        glFinish();
        triangles.push_back(terrain.triangles());
    }
    Baseline baseline(unsigned(std::lround(mean(triangles))), terrain.level(5));
    const float cameraPos[2] = {0.0f, 0.0f};
    baseline.draw(cameraPos);
    glFinish();

    // The path again from the start: the same crossings in the same order.
    place(*camera, 0);
    terrain.update();
    std::vector<double> update, draw, total, reference;
    for (int frame = 0; frame < frames; ++frame) {
        clear();
        place(*camera, frame);
        const auto start = Clock::now();
        terrain.update();
        const auto updated = Clock::now();
        terrain.draw();
        const auto drawn = Clock::now();
        glFinish();

        clear();
        const V& p = camera->position();
        const float position[2] = {p[0], p[2]};
        const auto baselineStart = Clock::now();
        baseline.draw(position);
        const auto baselineEnd = Clock::now();
        glFinish();

        update.push_back(milliseconds(updated - start));
        draw.push_back(milliseconds(drawn - updated));
        total.push_back(milliseconds(drawn - start));
        reference.push_back(milliseconds(baselineEnd - baselineStart));
    }
    std::cout.rdbuf(out);
    if (glGetError() != GL_NO_ERROR) {
        std::fprintf(stderr, "GL error during the run\n");
        return 1;
    }

    const float distance = std::hypot(37.0f, 29.0f) * float(frames - 1);
    std::printf("Terrain frame, processor time of the calls, %u levels, %d frames over %.0f world units\n", kLevels,
                frames, distance);
    std::printf("  triangles per frame:           %7.0f mean (%.0f to %.0f); baseline %u\n", mean(triangles),
                *std::min_element(triangles.begin(), triangles.end()),
                *std::max_element(triangles.begin(), triangles.end()), baseline.triangles());
    std::printf("                                   median     mean  (milliseconds)\n");
    std::printf("  terrain update() + clipmap:    %8.3f %8.3f\n", median(update), mean(update));
    std::printf("  terrain draw() submission:     %8.3f %8.3f\n", median(draw), mean(draw));
    std::printf("  terrain frame:                 %8.3f %8.3f\n", median(total), mean(total));
    std::printf("  baseline, one static buffer:   %8.3f %8.3f\n", median(reference), mean(reference));
    std::printf("  terrain / baseline:            %8.2f %8.2f\n", median(total) / median(reference),
                mean(total) / mean(reference));
    return 0;
}
