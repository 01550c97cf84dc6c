// Loading the build's 6000 x 4800 elevation tile through ClipMap::load
// against the least work any loader must do: read the .DEM into memory and
// byte-swap it, once to 16-bit integers and once to floats. The three run in
// turn in every round. Then one frame of ClipMap::update for 15 levels that
// each move one texel, against a frame in which nothing moves.
//
//   clipmap_bench [rounds]   (run from bin/, so ../data is found)

#include "bench/BenchSupport.h"
#include "core/Core.h"
#include "plugins/opengl/CgProgram.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/resources/ClipMap.h"
#include "plugins/resources/Resources.h"
#include "tests/support/Subprocess.h"
#include "tests/support/XServer.h"

#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

typedef std::chrono::steady_clock Clock;
using kivo::bench::milliseconds;
using kivo::bench::median;

const char* const kTile = "../data/strm30/W020N40";
const size_t kSamples = size_t(6000) * 4800;

// The whole .DEM in one read into fresh memory.
std::unique_ptr<uint16_t[]> readDem() {
    std::unique_ptr<uint16_t[]> raw(new uint16_t[kSamples]);
    std::ifstream in(std::string(kTile) + ".DEM", std::ios::binary);
    in.read(reinterpret_cast<char*>(raw.get()), std::streamsize(kSamples * 2));
    if (size_t(in.gcount()) != kSamples * 2) {
        std::fprintf(stderr, "cannot read %s.DEM\n", kTile);
        std::exit(1);
    }
    return raw;
}

int16_t swapped(uint16_t raw) { return int16_t(uint16_t(raw << 8 | raw >> 8)); }

// A value derived from the result, so that no work is optimised away.
volatile double sink = 0;

double readAndSwapToIntegers() {
    const auto start = Clock::now();
    std::unique_ptr<uint16_t[]> raw = readDem();
    int16_t* samples = reinterpret_cast<int16_t*>(raw.get());
    for (size_t i = 0; i < kSamples; ++i)
        samples[i] = swapped(raw[i]);
    const double time = milliseconds(Clock::now() - start);
    sink = sink + samples[kSamples / 2];
    return time;
}

double readAndSwapToFloats() {
    const auto start = Clock::now();
    std::unique_ptr<uint16_t[]> raw = readDem();
    std::unique_ptr<float[]> heights(new float[kSamples]);
    for (size_t i = 0; i < kSamples; ++i)
        heights[i] = float(swapped(raw[i]));
    const double time = milliseconds(Clock::now() - start);
    sink = sink + heights[kSamples / 2];
    return time;
}

// The clipmap prints two lines per load and one per partial pass; they
// would only measure the terminal.
struct QuietStandardOutput {
    QuietStandardOutput() : previous(std::cout.rdbuf(discard.rdbuf())) {}
    ~QuietStandardOutput() { std::cout.rdbuf(previous); }
    std::ostringstream discard;
    std::streambuf* previous;
};

double loadThroughTheClipMap(res::ClipMap& clipMap) {
    QuietStandardOutput quiet;
    const auto start = Clock::now();
    clipMap.load(kTile);
    return milliseconds(Clock::now() - start);
}

// One update with every level's delta set, finished on the GPU.
double frame(res::ClipMap& clipMap, std::vector<res::Level>& levels, int move) {
    QuietStandardOutput quiet;
    for (res::Level& level : levels) {
        level.delta[0] = move;
        level.delta[1] = 0;
        level.position[0] -= move;
    }
    glFinish();
    const auto start = Clock::now();
    clipMap.update(int(levels.size()), levels.data());
    glFinish();
    return milliseconds(Clock::now() - start);
}

// Everything that touches X runs here, in a child process that has ended
// before its X server stops: the OpenGL plug-in's window thread lives as
// long as its process.
int measure(int rounds) {
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    core->plugin<res::Resources>();
    boost::shared_ptr<gl::OpenGL> opengl = core->plugin<gl::OpenGL>();
    boost::shared_ptr<gl::Window> window = opengl->createWindow(64, 64, "clipmap bench", false);
    boost::shared_ptr<gl::Context> context = opengl->createContext(window);
    context->makeCurrent(window);
    gl::CgProgram::connect("clipmap bench");

    res::ClipMap clipMap(15, 16);
    // Once for the page cache and the first allocation of each kind.
    readAndSwapToFloats();
    loadThroughTheClipMap(clipMap);
    std::vector<double> integers, floats, loads;
    for (int round = 0; round < rounds; ++round) {
        integers.push_back(readAndSwapToIntegers());
        floats.push_back(readAndSwapToFloats());
        loads.push_back(loadThroughTheClipMap(clipMap));
    }
    const double integer = median(integers), single = median(floats), load = median(loads);
    std::printf("Loading the 6000 x 4800 tile, median of %d, milliseconds\n", rounds);
    std::printf("  read + swap to int16:          %8.2f\n", integer);
    std::printf("  read + swap to float:          %8.2f\n", single);
    std::printf("  ClipMap::load:                 %8.2f\n", load);
    std::printf("  load / (read + swap to int16): %8.2f\n", load / integer);
    std::printf("  load / (read + swap to float): %8.2f   (target: at most 1.3)\n", load / single);

    // The terrain's set-up: level i samples every 2^i-th height.
    std::vector<res::Level> levels(15);
    {
        QuietStandardOutput quiet;
        for (unsigned i = 0; i < levels.size(); ++i) {
            levels[i].scaleFactor[0] = levels[i].scaleFactor[1] = 1 << i;
            levels[i].position[0] = levels[i].position[1] = 6;
            clipMap.init(i, levels[i].scaleFactor, levels[i].omega);
        }
    }
    // The first frames also compile the programs' GL code.
    for (int warm = 0; warm < 4; ++warm)
        frame(clipMap, levels, warm % 2 ? -1 : 1);
    const int frames = 20 * rounds;
    std::vector<double> still, moving;
    for (int f = 0; f < frames; ++f) {
        still.push_back(frame(clipMap, levels, 0));
        // Back and forth, so that the window stays where it is.
        moving.push_back(frame(clipMap, levels, f % 2 ? -1 : 1));
    }
    const double stillTime = median(still), movingTime = median(moving);
    std::printf("One update of 15 levels of 16 x 16, median of %d frames, milliseconds\n", frames);
    std::printf("  nothing moved:                 %8.3f\n", stillTime);
    std::printf("  every level moved one texel:   %8.3f\n", movingTime);
    std::printf("  moved / nothing moved:         %8.2f\n", movingTime / stillTime);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    kivo::bench::enterRunFolder();
    kivo::test::XServer server(320, 240);
    const kivo::test::ProcessResult result =
        kivo::test::runInChild([rounds] { return measure(rounds); }, std::chrono::minutes(10));
    std::fputs(result.out.c_str(), stdout);
    std::fputs(result.err.c_str(), stderr);
    return result.exitCode;
}
