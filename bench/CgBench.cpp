// The Cg layer against plain GL, in one run:
//
// 1. Compile-and-load time of every shader under ../data/shader against a
//    pass-through program of the same stage: Cg source to GLSL, then the GL
//    program.
// 2. Setting parameters: 1,000 set calls of five kinds (float, float3,
//    float4, int, float4x4) and one bind per frame through the Cg calls and
//    through CgProgram, against glUseProgram and glUniform* with cached
//    locations on the same GL program.
//
//   cg_bench [repetitions [frames]]   (run from bin/, so ../data/shader is found)

#include "bench/BenchSupport.h"
#include "plugins/opengl/CgProgram.h"
#include "standins/cg/CgGL.h"
#include "tests/support/GlWindow.h"
#include "tests/support/XServer.h"

#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
typedef std::chrono::steady_clock Clock;
using kivo::bench::milliseconds;
using kivo::bench::median;

// Per-frame parameter timings are short, so they are kept in microseconds; compile and load
// timings use milliseconds.
double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Checked after each layer call. On an error it prints the error string and the context's last
// listing to stderr, so a shader that fails to build shows why.
bool failed(CGcontext context) {
    if (cgGetError() == CG_NO_ERROR)
        return false;
    std::fprintf(stderr, "%s\n%s\n", cgGetLastErrorString(nullptr), cgGetLastListing(context));
    return true;
}

// ------------------------------------------------------ compile and load

const char* const kPassThroughVertex =
    "struct Out { float4 position : POSITION; float4 coord : TEXCOORD0; };\n"
    "Out main(float4 position : POSITION, float4 coord : TEXCOORD0, uniform float4x4 WorldViewProjMatrix) {\n"
    "  Out o;\n  o.position = mul(WorldViewProjMatrix, position);\n  o.coord = coord;\n  return o;\n}\n";
const char* const kPassThroughFragment =
    "float4 main(float4 coord : TEXCOORD0, uniform sampler2D image) : COLOR { return tex2D(image, coord.xy); }\n";

// The entry function and profile used to compile one Cg source; the profile picks the GLSL vertex
// or fragment stage.
struct Shader {
    const char* entry;
    CGprofile profile;
};

// The entry of each shader the data holds.
const std::map<std::string, Shader> kShaders = {
    {"calcnormalsf.cg", {"calcNormalsF", CG_PROFILE_GLSLF}},
    {"calcnormalsflowest.cg", {"calcNormalsF", CG_PROFILE_GLSLF}},
    {"calcnormalsv.cg", {"calcNormalsV", CG_PROFILE_GLSLV}},
    {"terrainf.cg", {"renderSimpleGridF", CG_PROFILE_GLSLF}},
    {"terrainv.cg", {"renderSimpleGridV", CG_PROFILE_GLSLV}},
    {"upsamplingf.cg", {"upsamplingF", CG_PROFILE_GLSLF}},
    {"upsamplingv.cg", {"upsamplingV", CG_PROFILE_GLSLV}},
};

// Holds one sample per successful compileAndLoad. total adds the two medians rather than taking
// the median of sums: compile {1,3,2} and load {5,4,6} give 2 + 5 = 7. median needs at least one
// sample.
struct Timing {
    std::vector<double> compile, load;
    double total() const { return median(compile) + median(load); }
};

// One compile and load (from the file when text is empty), then release.
bool compileAndLoad(CGcontext context, const std::string& text, const std::string& file, const Shader& shader,
                    Timing& timing) {
    const auto start = Clock::now();
    // An empty file selects the in-memory text; otherwise the file path is compiled and text is
    // ignored.
    CGprogram program =
        file.empty() ? cgCreateProgram(context, CG_SOURCE, text.c_str(), shader.profile, shader.entry, nullptr)
                     : cgCreateProgramFromFile(context, CG_SOURCE, file.c_str(), shader.profile, shader.entry, nullptr);
    const auto compiled = Clock::now();
    if (!program || failed(context))
        return false;
    cgGLLoadProgram(program);
    const auto loaded = Clock::now();
    if (failed(context))
        return false;
    // Each call creates and destroys its own program, so no repetition reuses an earlier one.
    // Samples are pushed only after both steps succeed, so a failing call leaves timing unchanged.
    cgDestroyProgram(program);
    timing.compile.push_back(milliseconds(compiled - start));
    timing.load.push_back(milliseconds(loaded - compiled));
    return true;
}

bool benchCompileAndLoad(CGcontext context, int repetitions) {
    const Shader vertex = {"main", CG_PROFILE_GLSLV}, fragment = {"main", CG_PROFILE_GLSLF};
    // The first compile of a process also sets the compiler up.
    Timing first;
    // The first compile and load goes to its own Timing, so its set-up cost is printed once from
    // first.compile[0] and first.load[0] and kept out of every median.
    if (!compileAndLoad(context, kPassThroughVertex, "", vertex, first))
        return false;

    // Only .cg files are taken, and they are sorted so the report lists them in filename order.
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator("../data/shader"))
        if (entry.path().extension() == ".cg")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    // Each shader also with a `#define` added: a source with a `#` goes
    // through the layer's preprocessor first.
    std::map<std::string, std::string> defined;
    // Every .cg file is read here, but only those named in kShaders are ever compiled.
    for (const fs::path& file : files) {
        std::ifstream in(file);
        defined[file.filename().string()] =
            "#define KIVO_BENCH 1\n" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Index 0 is the vertex pass-through and 1 the fragment one; the report picks between them by
    // profile.
    Timing baseline[2];
    std::map<std::string, Timing> timings, definedTimings;
    // Each repetition times both baselines, then every known shader from its file and from its
    // #define copy. Any failure ends the whole benchmark with false.
    for (int i = 0; i < repetitions; ++i) {
        if (!compileAndLoad(context, kPassThroughVertex, "", vertex, baseline[0]) ||
            !compileAndLoad(context, kPassThroughFragment, "", fragment, baseline[1]))
            return false;
        for (const fs::path& file : files) {
            auto known = kShaders.find(file.filename().string());
            // Files without a known entry are skipped here and reported as such when printing.
            if (known != kShaders.end() &&
                (!compileAndLoad(context, "", file.string(), known->second, timings[file.filename().string()]) ||
                 !compileAndLoad(context, defined[known->first], "", known->second, definedTimings[known->first])))
                return false;
        }
    }

    std::printf("Cg compile-and-load per shader, median of %d, milliseconds (Cg to GLSL + GL program)\n",
                repetitions);
    std::printf("  first program in the process:    %7.2f + %7.2f\n", first.compile[0], first.load[0]);
    std::printf("  pass-through vertex (baseline):  %7.2f + %7.2f = %7.2f\n", median(baseline[0].compile),
                median(baseline[0].load), baseline[0].total());
    std::printf("  pass-through fragment (baseline):%7.2f + %7.2f = %7.2f\n", median(baseline[1].compile),
                median(baseline[1].load), baseline[1].total());
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        auto known = kShaders.find(name);
        if (known == kShaders.end()) {
            std::printf("  %-32s (no entry known to the benchmark)\n", name.c_str());
            continue;
        }
        // The entry exists with samples, because main clamps repetitions to at least 1 and every
        // known file was timed in each repetition.
        const Timing& t = timings[name];
        // Each shader is compared against the pass-through of its own stage: a 6.0 ms total
        // against a 2.0 ms baseline prints x3.00.
        const Timing& base = baseline[known->second.profile == CG_PROFILE_GLSLV ? 0 : 1];
        std::printf("  %-32s %7.2f + %7.2f = %7.2f   x%.2f of pass-through\n", name.c_str(), median(t.compile),
                    median(t.load), t.total(), t.total() / base.total());
        const Timing& d = definedTimings[name];
        std::printf("    with a #define:                %7.2f + %7.2f = %7.2f\n", median(d.compile), median(d.load),
                    d.total());
    }
    return true;
}

// ------------------------------------------------------ parameter sets

// Every parameter reaches the output, so none is dropped.
const char* const kParameterProgram =
    "struct Out { float4 position : POSITION; float4 colour : COLOR0; };\n"
    "Out main(float4 position : POSITION, uniform float scale, uniform float3 offset, uniform float4 tint,\n"
    "         uniform int steps, uniform float4x4 transform) {\n"
    "  Out o;\n"
    "  o.position = mul(transform, position) * scale + float4(offset, 0);\n"
    "  o.colour = tint * steps;\n"
    "  return o;\n"
    "}\n";

// Calls cycle through the kinds by i % KINDS, so each of the five kinds gets 200 calls a frame.
const int kSetsPerFrame = 1000;
// A Kind value doubles as an index into kNames, location, parameter and the names given to
// CgProgram. KINDS is the count, 5.
enum Kind { SCALE, OFFSET, TINT, STEPS, TRANSFORM, KINDS };
const char* const kNames[KINDS] = {"scale", "offset", "tint", "steps", "transform"};

// The values of one set call; they change with every call.
struct Values {
    // Sixteen floats cover the 4x4 matrix; the vector kinds read only the first 3 or 4.
    float v[16];
    // next(7) fills v with 7 through 22, so every call uploads values that differ from the
    // previous call's.
    void next(int i) {
        for (int k = 0; k < 16; ++k)
            v[k] = static_cast<float>(i + k);
    }
};

// One glUseProgram per frame, then uploads to the current program through locations looked up once
// beforehand. STEPS uploads the loop index itself.
void framePlain(GLuint program, const GLint (&location)[KINDS]) {
    Values values;
    glUseProgram(program);
    for (int i = 0; i < kSetsPerFrame; ++i) {
        values.next(i);
        switch (i % KINDS) {
        case SCALE: glUniform1f(location[SCALE], values.v[0]); break;
        case OFFSET: glUniform3fv(location[OFFSET], 1, values.v); break;
        case TINT: glUniform4fv(location[TINT], 1, values.v); break;
        case STEPS: glUniform1i(location[STEPS], i); break;
        case TRANSFORM: glUniformMatrix4fv(location[TRANSFORM], 1, GL_FALSE, values.v); break;
        }
    }
}

// What any layer over separable programs calls, for reference: the same
// uploads by program name, which makes the driver look the program up.
void frameProgramUniform(GLuint program, const GLint (&location)[KINDS]) {
    Values values;
    for (int i = 0; i < kSetsPerFrame; ++i) {
        values.next(i);
        switch (i % KINDS) {
        case SCALE: glProgramUniform1f(program, location[SCALE], values.v[0]); break;
        case OFFSET: glProgramUniform3fv(program, location[OFFSET], 1, values.v); break;
        case TINT: glProgramUniform4fv(program, location[TINT], 1, values.v); break;
        case STEPS: glProgramUniform1i(program, location[STEPS], i); break;
        case TRANSFORM: glProgramUniformMatrix4fv(program, location[TRANSFORM], 1, GL_FALSE, values.v); break;
        }
    }
}

// Binds once per frame, then sets values through handles fetched once with cgGetNamedParameter.
void frameCg(CGprogram program, const CGparameter (&parameter)[KINDS]) {
    Values values;
    cgGLBindProgram(program);
    for (int i = 0; i < kSetsPerFrame; ++i) {
        values.next(i);
        switch (i % KINDS) {
        case SCALE: cgSetParameter1f(parameter[SCALE], values.v[0]); break;
        case OFFSET: cgSetParameter3fv(parameter[OFFSET], values.v); break;
        case TINT: cgSetParameter4fv(parameter[TINT], values.v); break;
        case STEPS: cgSetParameter1i(parameter[STEPS], i); break;
        case TRANSFORM: cgSetMatrixParameterfr(parameter[TRANSFORM], values.v); break;
        }
    }
}

// Parameters are addressed by their position in the names passed to loadProgramm. OFFSET, TINT and
// TRANSFORM share the pointer overload; STEPS is cast to unsigned int to select that overload.
void frameCgProgram(kivo::plugins::opengl::CgProgram& program) {
    Values values;
    program.bindProgram();
    for (int i = 0; i < kSetsPerFrame; ++i) {
        values.next(i);
        switch (i % KINDS) {
        case SCALE: program.set(SCALE, values.v[0]); break;
        case STEPS: program.set(STEPS, static_cast<unsigned int>(i)); break;
        default: program.set(i % KINDS, static_cast<const float*>(values.v)); break;
        }
    }
}

// The uniform of a Cg parameter in the GL program: its name ends in the
// parameter's (the layer keeps the parameters in a struct of globals).
GLint locationOf(GLuint program, const std::string& name) {
    // Scans the active uniforms of the program. A name matches exactly or by ending in "." plus
    // the name: for "tint", the uniform "g.tint" gives start 6 - 4 - 1 = 1, and ".tint" compares
    // equal. Returns -1 when nothing matches.
    GLint count = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; ++i) {
        char text[256];
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program, static_cast<GLuint>(i), sizeof text, &length, &size, &type, text);
        // length excludes the terminator; names longer than the 256-byte buffer arrive cut short.
        const std::string found(text, static_cast<std::size_t>(length));
        if (found == name || (found.size() > name.size() && found.compare(found.size() - name.size() - 1,
                                                                          std::string::npos, "." + name) == 0))
            return glGetUniformLocation(program, found.c_str());
    }
    return -1;
}

bool benchParameters(CGcontext context, int frames) {
    CGprogram program = cgCreateProgram(context, CG_SOURCE, kParameterProgram, CG_PROFILE_GLSLV, "main", nullptr);
    if (!program || failed(context))
        return false;
    cgGLLoadProgram(program);
    CGparameter parameter[KINDS];
    for (int k = 0; k < KINDS; ++k)
        parameter[k] = cgGetNamedParameter(program, kNames[k]);
    cgGLBindProgram(program);
    cgGLEnableProfile(CG_PROFILE_GLSLV);
    // One error check covers the create, the parameter lookups, the bind and the profile enable
    // together.
    if (failed(context))
        return false;

    // The GL program the layer made, found through the bound pipeline.
    GLint pipeline = 0, glProgram = 0;
    // The GL program is taken from the vertex stage of the currently bound program pipeline.
    glGetIntegerv(GL_PROGRAM_PIPELINE_BINDING, &pipeline);
    glGetProgramPipelineiv(static_cast<GLuint>(pipeline), GL_VERTEX_SHADER, &glProgram);
    GLint location[KINDS];
    for (int k = 0; k < KINDS; ++k) {
        location[k] = locationOf(static_cast<GLuint>(glProgram), kNames[k]);
        // A missing uniform would leave the plain GL frames uploading nowhere, so it aborts the
        // benchmark.
        if (location[k] < 0) {
            std::fprintf(stderr, "no uniform for %s\n", kNames[k]);
            return false;
        }
    }

    // CgProgram reads its program from a file.
    char path[] = "/tmp/kivo-cg-bench-XXXXXX";
    // mkstemp creates a uniquely named file from the XXXXXX pattern. Its descriptor is closed at
    // once, the file is rewritten through ofstream, and it is removed once loadProgramm has read
    // it.
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    close(fd);
    const std::string file = std::string(path);
    std::ofstream(file) << kParameterProgram;
    // connect is called before the CgProgram below is constructed or loaded.
    kivo::plugins::opengl::CgProgram::connect("cg_bench");
    kivo::plugins::opengl::CgProgram wrapped;
    // The order matches Kind, so program.set(k, ...) reaches parameter k.
    const std::string names[KINDS] = {kNames[0], kNames[1], kNames[2], kNames[3], kNames[4]};
    wrapped.loadProgramm(file.c_str(), "main", CG_GL_VERTEX, KINDS, names);
    fs::remove(file);

    // Rounds of a few frames each way, so a change in the machine's load
    // falls on all three alike.
    std::vector<double> plain, byName, cg, wrapper;
    const int perRound = 10;
    // Whole rounds only: frames = 25 runs 3 rounds, so each way gets 30 frames.
    for (int round = 0; round * perRound < frames; ++round) {
        for (int f = 0; f < perRound; ++f) {
            auto start = Clock::now();
            framePlain(static_cast<GLuint>(glProgram), location);
            plain.push_back(microseconds(Clock::now() - start));
        }
        // With no program current, the by-name uploads are measured without a bound program.
        glUseProgram(0);
        for (int f = 0; f < perRound; ++f) {
            auto start = Clock::now();
            frameProgramUniform(static_cast<GLuint>(glProgram), location);
            byName.push_back(microseconds(Clock::now() - start));
        }
        for (int f = 0; f < perRound; ++f) {
            auto start = Clock::now();
            frameCg(program, parameter);
            cg.push_back(microseconds(Clock::now() - start));
        }
        for (int f = 0; f < perRound; ++f) {
            auto start = Clock::now();
            frameCgProgram(wrapped);
            wrapper.push_back(microseconds(Clock::now() - start));
        }
    }
    cgGLDisableProfile(CG_PROFILE_GLSLV);
    // Errors are checked once, after all frames. A GL or layer error anywhere in the loop fails
    // the run, but no timing is discarded on its own.
    if (failed(context) || glGetError() != GL_NO_ERROR)
        return false;

    // Every ratio is taken against the plain GL median. plain.size() reports the frame count after
    // rounding up to whole rounds.
    const double base = median(plain);
    std::printf("\nSetting parameters: %d set calls of %d kinds + 1 bind per frame, median of %zu frames, "
                "microseconds per frame\n",
                kSetsPerFrame, KINDS, plain.size());
    std::printf("  plain GL (glUseProgram + glUniform*):            %7.1f\n", base);
    std::printf("  Cg layer (cgGLBindProgram + cgSetParameter*):   %7.1f   x%.2f of plain GL\n", median(cg),
                median(cg) / base);
    std::printf("  CgProgram (bindProgram + set):                  %7.1f   x%.2f of plain GL\n", median(wrapper),
                median(wrapper) / base);
    std::printf("  for reference, glProgramUniform* by name alone: %7.1f   x%.2f of plain GL\n", median(byName),
                median(byName) / base);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 from atoi, which is clamped to 1.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3000;
    // Measure the driver's compile, not its disk cache.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    kivo::test::XServer server(64, 64);
    kivo::test::GlWindow window;
    // glewInit runs after the window, because GLEW needs a current GL context.
    if (glewInit() != GLEW_OK) {
        std::fprintf(stderr, "glewInit failed\n");
        return 1;
    }
    CGcontext context = cgCreateContext();
    // The parameter benchmark runs only if the compile benchmark succeeded; the context is
    // destroyed either way.
    const bool ok = benchCompileAndLoad(context, repetitions) && benchParameters(context, frames);
    cgDestroyContext(context);
    return ok ? 0 : 1;
}
