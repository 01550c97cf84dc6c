// The terrain demo's scene flown along its path with fixed time steps, at
// 800 x 600: each frame's update, cull and draw, timed until the frame is
// rendered, against the raster limit: the same number of triangles a frame
// drawn from one static vertex buffer in one call, with the terrain's
// programs and textures, under the same sky and from the same camera. And
// against the same frame with a terrain fragment program that writes one
// constant colour: what the terrain's colouring costs. All run in one
// process on their own Xvfb, frame for frame in turn.
//
//   demo_bench [step]   (seconds of path time a frame, 0.1 by default; run
//                        from bin/, so ../data is found)

#include <GL/glew.h>

#include "apps/terrain/demo.h"
#include "bench/BenchSupport.h"
#include "bench/TerrainBaseline.h"
#include "core/Core.h"
#include "plugins/opengl/CgProgram.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/scene/CameraNode.h"
#include "plugins/scene/GeometryNode.h"
#include "plugins/scene/Node.h"
#include "plugins/visuals/Skybox.h"
#include "plugins/visuals/Terrain.h"
#include "plugins/visuals/terraingrid.h"
#include "tests/support/XServer.h"

#include <IL/il.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace gl = kivo::plugins::opengl;
namespace res = kivo::plugins::resources;
namespace scene = kivo::plugins::scene;
namespace visuals = kivo::plugins::visuals;
namespace terrain = kivo::plugins::visuals::terrain;
typedef std::chrono::steady_clock Clock;
using kivo::bench::milliseconds;
using kivo::bench::median;
using kivo::bench::mean;

const unsigned kLevels = 15;

// Reads what the terrain draws and hands out its textures.
class Probe : public visuals::Terrain {
public:
    using Terrain::Terrain;

    // The triangles draw() submits with the culling of the last update().
    unsigned triangles() const {
        unsigned vertices = 0;
        for (unsigned i = unsigned(_firstLevel); i < _levels; ++i) {
            const res::Level& level = _levelData[i];
            vertices += unsigned(level.blockVertexCount) + terrain::kEdgeVertexCount;
            vertices += i == unsigned(_firstLevel) ? unsigned(level.ringVertexCount) + 4 * _stripVertexCount + 24
                                                   : unsigned(level.ringVertexCount) + terrain::kTrimVertexCount;
        }
        return vertices / 3;
    }

    const res::Level& level(unsigned i) const { return _levelData[i]; }
    const float* cameraPos() const { return _cameraPos; }
    res::ClipMap& clipMap() { return _clipMap; }
    unsigned landCover() const { return _landCover; }
    // The texture the terrain gives fragment parameter 3 + i: water,
    // clutter and grass with both their scales, then snow.
    unsigned groundTexture(unsigned i) { return i < 3 ? _twoScaleGround[i] : _clipMap.groundMap(i); }

    // After create(): draws with the fragment program of `file` instead of
    // its own; the program takes the terrain's fragment parameters.
    void replaceFragmentProgram(const std::string& file) {
        const std::vector<std::string> names = kivo::bench::terrainFragmentParameters();
        _fragmentProgram.loadProgramm(file.c_str(), "renderSimpleGridF", CG_GL_FRAGMENT, int(names.size()),
                                      names.data());
        // The same texture names as the terrain's own program gets, so that
        // binding them costs what it costs there.
        _fragmentProgram.set(2, _clipMap.colorMap());
        for (unsigned i = 0; i < 4; ++i)
            _fragmentProgram.set(3 + int(i), groundTexture(i));
        _fragmentProgram.set(7, _landCover);
    }
};

// The terrain's fragment program reduced to one constant colour: its
// parameters declared, none read.
const char* const kFlatFragmentProgram = R"(
float4 renderSimpleGridF(float4 levelCoord : TEXCOORD0,
                         float4 groundCoord : TEXCOORD1,
                         float4 view : TEXCOORD2,
                         uniform sampler2D mipmap,
                         uniform sampler2D normalTexture,
                         uniform sampler1D colorMap,
                         uniform sampler2D water,
                         uniform sampler2D clutter,
                         uniform sampler2D grass,
                         uniform sampler2D snow,
                         uniform sampler2D landCover) : COLOR
{
    return float4(0.3, 0.5, 0.2, 1.0);
}
)";

// A square grid of the given number of triangles over the whole area the
// coarsest level covers, drawn in one call with the terrain's programs, the
// coarsest level's height and normal textures and the ground textures: the
// same raster work as the terrain's frame (one layer of ground over the
// lower part of the view, the same shading) without its per-level calls,
// parameter changes and refresh passes.
class Baseline {
public:
    Baseline(unsigned triangles, Probe& probe) : _probe(probe), _level(probe.level(kLevels - 1)) {
        const terrain::Vertices blocks = terrain::buildVertices(4);
        const terrain::InstanceTables tables = terrain::buildInstanceTables();
        float low = 1e9f, high = -1e9f;
        for (unsigned v = terrain::kBlockStart; v < terrain::kRingStart; ++v) {
            const int id = blocks.ids[v];
            for (int axis : {0, 2}) {
                const float c = blocks.positions[3 * v + axis] + float(tables[0][2 * id + (axis ? 1 : 0)]);
                low = std::min(low, c);
                high = std::max(high, c);
            }
        }
        const unsigned side = std::max(1u, unsigned(std::lround(std::sqrt(triangles / 2.0))));
        const float cell = (high - low) / float(side);
        std::vector<float> positions;
        for (unsigned i = 0; i < side; ++i)
            for (unsigned k = 0; k < side; ++k) {
                const float x = low + cell * float(i), z = low + cell * float(k);
                for (const float* corner : {corners[0], corners[1], corners[2], corners[0], corners[2], corners[3]})
                    positions.insert(positions.end(), {x + cell * corner[0], -1.0f, z + cell * corner[1]});
            }
        _grid.reset(new kivo::bench::StaticTriangles(positions, std::vector<int>(positions.size() / 3, 0)));
        kivo::bench::loadTerrainPrograms(_vertex, _fragment);
        const int none[32] = {};
        _vertex.set(1, none);
        _vertex.set(3, kLevels - 1);
        float textureCoordMax[2];
        probe.clipMap().textureCoords(textureCoordMax);
        _vertex.set(7, textureCoordMax);
        res::ClipMap& clipMap = probe.clipMap();
        _fragment.set(2, clipMap.colorMap());
        for (unsigned i = 0; i < 4; ++i)
            _fragment.set(3 + int(i), probe.groundTexture(i));
        _fragment.set(7, probe.landCover());
    }

    unsigned triangles() const { return _grid->triangles(); }

    // The level's record as the terrain's last update left it.
    void draw() {
        _vertex.bindProgram();
        _fragment.bindProgram();
        _vertex.update(0);
        _vertex.set(2, _level.scaleFactor);
        _vertex.set(4, _level.mipmap);
        _vertex.set(5, _level.omega);
        _vertex.set(6, _probe.cameraPos());
        _vertex.enableTexture(4);
        _fragment.set(1, _level.normalTexture);
        for (int parameter = 1; parameter <= 7; ++parameter)
            _fragment.enableTexture(parameter);
        _grid->draw();
        _vertex.disableTexture(4);
        for (int parameter = 1; parameter <= 7; ++parameter)
            _fragment.disableTexture(parameter);
        _vertex.unBindProgram();
        _fragment.unBindProgram();
    }

private:
    static constexpr float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    Probe& _probe;
    const res::Level& _level;
    std::unique_ptr<kivo::bench::StaticTriangles> _grid;
    gl::CgProgram _vertex, _fragment;
};

struct Times {
    std::vector<double> update, cull, draw, render, frame;
};

} // namespace

int main(int argc, char** argv) {
    const double step = argc > 1 ? std::atof(argv[1]) : 0.1;
    if (!(step > 0.0 && step <= 86.5)) {
        std::fprintf(stderr, "usage: demo_bench [step seconds, above 0 and at most 86.5]\n");
        return 2;
    }
    const int frames = std::max(1, int(std::lround(86.5 / step)));
    kivo::bench::enterRunFolder();
    kivo::test::XServer server(800, 600);

    // The demo's scene, made as the program makes it.
    ilInit();
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    boost::shared_ptr<gl::OpenGL> opengl = core->plugin<gl::OpenGL>();
    boost::shared_ptr<gl::Window> window = opengl->createWindow(800, 600, "demo bench", true);
    boost::shared_ptr<gl::Context> context = opengl->createContext(window);
    context->makeCurrent(window);
    boost::shared_ptr<scene::Node> root(new scene::Node(scene::Object::CULL_FRUSTUM));
    boost::shared_ptr<scene::CameraNode> cameraNode(new scene::CameraNode);
    boost::shared_ptr<scene::Camera> camera(new scene::Camera);
    cameraNode->camera(camera);
    const kivo::apps::CameraControllers controllers = kivo::apps::setUpCamera(cameraNode, window->keyboard());
    root->attach(cameraNode);
    gl::CgProgram::connect("simpleShader");
    // The clipmap reports on standard output; keep the figures apart.
    std::streambuf* out = std::cout.rdbuf();
    std::ostringstream discard;
    std::cout.rdbuf(discard.rdbuf());
    // The demo's geometry node with its sky and terrain, under `parent`.
    const auto landscape = [&](const boost::shared_ptr<scene::Node>& parent, boost::shared_ptr<Probe>& terrain,
                               boost::shared_ptr<visuals::Skybox>& skybox) {
        boost::shared_ptr<scene::GeometryNode> geometry(new scene::GeometryNode(scene::Object::CULL_FRUSTUM));
        terrain.reset(new Probe(kLevels, 4, camera));
        skybox.reset(new visuals::Skybox(camera));
        terrain->create();
        geometry->attach(skybox);
        geometry->attach(terrain);
        parent->culling(scene::Object::CULL_NEVER);
        geometry->culling(scene::Object::CULL_NEVER);
        parent->attach(geometry);
    };
    boost::shared_ptr<Probe> terrain;
    boost::shared_ptr<visuals::Skybox> skybox;
    landscape(root, terrain, skybox);
    // The same landscape once more, under a root of its own that follows the
    // same camera, with the constant-colour program: its levels move and
    // refresh as the demo's do, frame for frame.
    boost::shared_ptr<scene::Node> flatRoot(new scene::Node(scene::Object::CULL_FRUSTUM));
    boost::shared_ptr<Probe> flatTerrain;
    boost::shared_ptr<visuals::Skybox> flatSkybox;
    landscape(flatRoot, flatTerrain, flatSkybox);
    {
        char file[] = "/tmp/demo_bench_flat_XXXXXX";
        const int descriptor = mkstemp(file);
        if (descriptor < 0) {
            std::perror("mkstemp");
            return 1;
        }
        close(descriptor);
        std::ofstream(file) << kFlatFragmentProgram;
        flatTerrain->replaceFragmentProgram(file);
        std::remove(file);
    }
    root->update(0.0, true);
    flatRoot->update(0.0, true);
    camera->frustum();
    glEnable(GL_DEPTH_TEST);
    camera->projection();

    // One frame of the demo's loop with a fixed step, ended by glFinish.
    auto frameOf = [&](const boost::shared_ptr<scene::Node>& scene, double step, Times* times) {
        const auto start = Clock::now();
        scene->update(step, false);
        const auto updated = Clock::now();
        kivo::plugins::scene::CullingContext culling;
        culling.frustum = camera->frustum();
        scene->cull(culling);
        const auto culled = Clock::now();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        for (scene::GeometryNode* node : culling.visibleNodes) {
            glLoadIdentity();
            camera->view();
            node->draw();
        }
        const auto drawn = Clock::now();
        glFinish();
        const auto rendered = Clock::now();
        if (times) {
            times->update.push_back(milliseconds(updated - start));
            times->cull.push_back(milliseconds(culled - updated));
            times->draw.push_back(milliseconds(drawn - culled));
            times->render.push_back(milliseconds(rendered - drawn));
            times->frame.push_back(milliseconds(rendered - start));
        }
    };
    // The demo's frame moves the camera along the path; the constant-colour
    // frame that follows it shows the same pose (the camera node is not in
    // its tree) after the same terrain update.
    auto demoFrame = [&](Times* times) { frameOf(root, step, times); };
    auto flatFrame = [&](Times* times) { frameOf(flatRoot, step, times); };

    // A first pass along the path warms the driver's shader variants and
    // counts the triangles a frame submits.
    std::vector<double> triangles;
    for (int frame = 0; frame < frames; ++frame) {
        demoFrame(nullptr);
        flatFrame(nullptr);
        triangles.push_back(terrain->triangles());
    }
    Baseline baseline(unsigned(std::lround(mean(triangles))), *terrain);

    // The second pass: the same poses again, each demo frame followed by
    // the constant-colour frame and the baseline from the same camera.
    Times demo, flat, reference;
    for (int frame = 0; frame < frames; ++frame) {
        demoFrame(&demo);
        flatFrame(&flat);
        const auto start = Clock::now();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glLoadIdentity();
        camera->view();
        skybox->draw();
        baseline.draw();
        const auto drawn = Clock::now();
        glFinish();
        const auto rendered = Clock::now();
        reference.draw.push_back(milliseconds(drawn - start));
        reference.render.push_back(milliseconds(rendered - drawn));
        reference.frame.push_back(milliseconds(rendered - start));
    }
    std::cout.rdbuf(out);
    if (glGetError() != GL_NO_ERROR) {
        std::fprintf(stderr, "GL error during the run\n");
        return 1;
    }
    // The camera node and its controllers hold each other.
    cameraNode->_controllers.clear();

    std::printf("Terrain demo frame at 800 x 600, %u levels, the path's %.1f s in %d steps of %.3f s\n", kLevels,
                step * frames, frames, step);
    std::printf("  triangles per frame:           %7.0f mean (%.0f to %.0f); baseline %u, plus the sky\n",
                mean(triangles), *std::min_element(triangles.begin(), triangles.end()),
                *std::max_element(triangles.begin(), triangles.end()), baseline.triangles());
    std::printf("                                   median     mean  (milliseconds)\n");
    std::printf("  demo update (path, terrain):   %8.3f %8.3f\n", median(demo.update), mean(demo.update));
    std::printf("  demo cull:                     %8.3f %8.3f\n", median(demo.cull), mean(demo.cull));
    std::printf("  demo clear and draw calls:     %8.3f %8.3f\n", median(demo.draw), mean(demo.draw));
    std::printf("  demo rendering (glFinish):     %8.3f %8.3f\n", median(demo.render), mean(demo.render));
    std::printf("  demo frame:                    %8.3f %8.3f\n", median(demo.frame), mean(demo.frame));
    std::printf("  baseline clear and draw calls: %8.3f %8.3f\n", median(reference.draw), mean(reference.draw));
    std::printf("  baseline rendering (glFinish): %8.3f %8.3f\n", median(reference.render), mean(reference.render));
    std::printf("  baseline frame:                %8.3f %8.3f\n", median(reference.frame), mean(reference.frame));
    std::printf("  demo / baseline:               %8.2f %8.2f   (target: at most 1.3)\n",
                median(demo.frame) / median(reference.frame), mean(demo.frame) / mean(reference.frame));
    std::printf("  constant-colour terrain:\n");
    std::printf("    update (terrain):            %8.3f %8.3f\n", median(flat.update), mean(flat.update));
    std::printf("    clear and draw calls:        %8.3f %8.3f\n", median(flat.draw), mean(flat.draw));
    std::printf("    rendering (glFinish):        %8.3f %8.3f\n", median(flat.render), mean(flat.render));
    std::printf("    frame:                       %8.3f %8.3f\n", median(flat.frame), mean(flat.frame));
    std::printf("  demo / constant colour:        %8.2f %8.2f   (target: at most 3)\n",
                median(demo.frame) / median(flat.frame), mean(demo.frame) / mean(flat.frame));
    return 0;
}
