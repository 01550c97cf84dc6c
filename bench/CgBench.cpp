// Compile-and-load time of the terrain's two Cg programs against a trivial
// pass-through pair, in one run: Cg source to GLSL, then the GL program.
//
//   cg_bench [repetitions]   (run from bin/, so ../data/shader is found)

#include "standins/cg/CgGL.h"
#include "tests/support/GlWindow.h"
#include "tests/support/XServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

const char* const kPassThroughVertex =
    "struct Out { float4 position : POSITION; float4 coord : TEXCOORD0; };\n"
    "Out main(float4 position : POSITION, float4 coord : TEXCOORD0, uniform float4x4 WorldViewProjMatrix) {\n"
    "  Out o;\n  o.position = mul(WorldViewProjMatrix, position);\n  o.coord = coord;\n  return o;\n}\n";
const char* const kPassThroughFragment =
    "float4 main(float4 coord : TEXCOORD0, uniform sampler2D image) : COLOR { return tex2D(image, coord.xy); }\n";

struct Source {
    std::string text;
    std::string file; // read from here when not empty
    const char* entry;
    CGprofile profile;
};

struct Timing {
    std::vector<double> compile, load;
};

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One compile and load of both programs, then their release.
bool run(CGcontext context, const std::vector<Source>& pair, Timing& timing) {
    double compile = 0, load = 0;
    std::vector<CGprogram> programs;
    for (const Source& source : pair) {
        const auto start = Clock::now();
        CGprogram program =
            source.file.empty()
                ? cgCreateProgram(context, CG_SOURCE, source.text.c_str(), source.profile, source.entry, nullptr)
                : cgCreateProgramFromFile(context, CG_SOURCE, source.file.c_str(), source.profile, source.entry,
                                          nullptr);
        const auto compiled = Clock::now();
        if (!program) {
            std::fprintf(stderr, "%s\n%s\n", cgGetLastErrorString(nullptr), cgGetLastListing(context));
            return false;
        }
        cgGLLoadProgram(program);
        const auto loaded = Clock::now();
        if (cgGetError() != CG_NO_ERROR) {
            std::fprintf(stderr, "%s\n%s\n", cgGetLastErrorString(nullptr), cgGetLastListing(context));
            return false;
        }
        compile += milliseconds(compiled - start);
        load += milliseconds(loaded - compiled);
        programs.push_back(program);
    }
    for (CGprogram program : programs)
        cgDestroyProgram(program);
    timing.compile.push_back(compile);
    timing.load.push_back(load);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // Measure the driver's compile, not its disk cache.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    kivo::test::XServer server(64, 64);
    kivo::test::GlWindow window;
    CGcontext context = cgCreateContext();

    const std::vector<Source> terrain = {
        {"", "../data/shader/terrainv.cg", "renderSimpleGridV", CG_PROFILE_GLSLV},
        {"", "../data/shader/terrainf.cg", "renderSimpleGridF", CG_PROFILE_GLSLF},
    };
    const std::vector<Source> passThrough = {
        {kPassThroughVertex, "", "main", CG_PROFILE_GLSLV},
        {kPassThroughFragment, "", "main", CG_PROFILE_GLSLF},
    };

    // The first compile of a process also sets the compiler up.
    Timing first;
    if (!run(context, passThrough, first))
        return 1;
    Timing terrainTiming, baseline;
    for (int i = 0; i < repetitions; ++i)
        if (!run(context, passThrough, baseline) || !run(context, terrain, terrainTiming))
            return 1;
    cgDestroyContext(context);

    const double terrainTotal = median(terrainTiming.compile) + median(terrainTiming.load);
    const double baselineTotal = median(baseline.compile) + median(baseline.load);
    std::printf("Cg compile-and-load, median of %d, milliseconds (Cg to GLSL + GL program)\n", repetitions);
    std::printf("  first pair in the process:  %7.2f + %7.2f\n", first.compile[0], first.load[0]);
    std::printf("  pass-through pair:          %7.2f + %7.2f = %7.2f\n", median(baseline.compile),
                median(baseline.load), baselineTotal);
    std::printf("  terrain pair:               %7.2f + %7.2f = %7.2f\n", median(terrainTiming.compile),
                median(terrainTiming.load), terrainTotal);
    std::printf("  terrain / pass-through:     %7.2f\n", terrainTotal / baselineTotal);
    return 0;
}
