// Cg contexts and programs through the plug-in's own windows and GL
// contexts, on Mesa's GL under a real X server: values rendered into a float
// target and read back, stage binding, the error paths (fatal ones in a
// subprocess) and the life of programs and contexts.

#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/Cg.h"
#include "plugins/opengl/CgProgram.h"
#include "plugins/opengl/OpenGL.h"
#include "tests/plugins/opengl/Harness.h"
#include "tests/standins/cg/CgTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <GL/glew.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace gl = kivo::plugins::opengl;
using gl::CgProgram;
using namespace kivo::test;

namespace {

// What a host has when it draws: the plug-in loaded by the core, a window
// and its context current on this thread, and a float target to read back.
struct Host {
    // Builds the plug-in, window and context in that order and makes the context current on the
    // constructing thread, so the test's GL calls go to it.
    Host() : core(new kivo::core::Core) {
        plugin = core->plugin<gl::OpenGL>();
        window = plugin->createWindow(64, 64, "cg", false);
        context = plugin->createContext(window);
        context->makeCurrent(window);
        target.reset(new FloatTarget(8));
    }

    // Destroyed in reverse order: the target first, the core last.
    boost::shared_ptr<kivo::core::Core> core;
    boost::shared_ptr<gl::OpenGL> plugin;
    boost::shared_ptr<gl::Window> window;
    boost::shared_ptr<gl::Context> context;
    std::unique_ptr<FloatTarget> target;
};

// Writes a Cg source into the working directory and returns its name.
std::string shader(const RunFolder& folder, const std::string& name, const std::string& source) {
    // Written under bin, the directory the programs are loaded from, so the bare name is what
    // loadProgramm is given.
    folder.write("bin/" + name, source);
    return name;
}

const std::string kPassThroughFragment = "float4 main(float4 value : TEXCOORD0) : COLOR { return value; }\n";

// Loads a program of one stage from source with its parameter names.
void load(CgProgram& program, const RunFolder& folder, const std::string& name, const std::string& source,
          CGGLenum profileClass, const std::vector<std::string>& names = {}) {
    const std::string file = shader(folder, name, source);
    // The names go as a pointer and a count; an empty list passes null with count 0.
    program.loadProgramm(file.c_str(), "main", profileClass, static_cast<int>(names.size()),
                         names.empty() ? nullptr : names.data());
}

class CgTest : public ::testing::Test {
protected:
    // connect sets the name that fatal error lines start with (cgtest here), before any program is
    // loaded.
    CgTest() : server(320, 240), watchdog(std::chrono::seconds(90), "cg test") { CgProgram::connect("cgtest"); }

    // Declared in construction order: the X server must run before the host opens its window, and
    // the run folder must exist before shaders are written.
    XServer server;
    Watchdog watchdog;
    RunFolder folder;
    Host host;
};

// ---------------------------------------------------------------- values

struct Textures {
    unsigned texture1D;
    unsigned texture2D;
};

// One parameter kind: the stage that declares it, the Cg declaration and expression that turn it
// into the output, how it is set, whether it needs a texture enabled, and the colour expected at
// the centre.
struct KindRow {
    const char* name;
    bool vertexStage;
    const char* declaration; // of the uniform "value"
    const char* expression;  // a float4 made from "value"
    std::function<void(CgProgram&, const Textures&)> set;
    bool texture;            // enabled once the program is bound
    Rgba expected;
};

// Odd numbers 1 to 63, so value[0] is 1, value[17] is 35 and value[31] is 63.
const int kInts[32] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31,
                       33, 35, 37, 39, 41, 43, 45, 47, 49, 51, 53, 55, 57, 59, 61, 63};
// Row-major with a distinct value in every place, so a transposed upload
// shows.
const float kMatrix[16] = {1, 2, 0, 0, 0, 1, 3, 0, 0, 0, 1, 4, 5, 0, 0, 1};

// Expected colours are worked out by hand from the values set. For the matrix, row-major kMatrix
// times (1, 2, 3, 4) gives 1+4=5, 2+9=11, 3+16=19 and 5+4=9; a transposed upload would give 21
// first.
std::vector<KindRow> kindRows() {
    return {
        {"float through set(float)", false, "uniform float value", "float4(value, 0, 0, 1)",
         [](CgProgram& p, const Textures&) { p.set(0, 0.25f); }, false, {0.25f, 0, 0, 1}},
        {"float2 through set(float*)", true, "uniform float2 value", "float4(value, 0, 1)",
         [](CgProgram& p, const Textures&) {
             const float v[2] = {0.5f, -1.5f};
             p.set(0, v);
         },
         false, {0.5f, -1.5f, 0, 1}},
        {"float3 through set(float*)", false, "uniform float3 value", "float4(value, 1)",
         [](CgProgram& p, const Textures&) {
             const float v[3] = {1, 2, 3};
             p.set(0, v);
         },
         false, {1, 2, 3, 1}},
        {"int through set(unsigned int)", false, "uniform int value", "float4(value, 0, 0, 1)",
         [](CgProgram& p, const Textures&) { p.set(0, 7u); }, false, {7, 0, 0, 1}},
        {"int through set(int*)", true, "uniform int value", "float4(value, 0, 0, 1)",
         [](CgProgram& p, const Textures&) {
             const int v[1] = {-3};
             p.set(0, v);
         },
         false, {-3, 0, 0, 1}},
        {"int2 through set(int*)", false, "uniform int2 value", "float4(value, 0, 1)",
         [](CgProgram& p, const Textures&) {
             const int v[2] = {3, -4};
             p.set(0, v);
         },
         false, {3, -4, 0, 1}},
        {"int array through set(int*)", true, "uniform int value[32]", "float4(value[0], value[17], value[31], 1)",
         [](CgProgram& p, const Textures&) { p.set(0, kInts); }, false, {1, 35, 63, 1}},
        // An array of vectors takes all its values, not one per element.
        {"float2 array through set(float*)", false, "uniform float2 value[3]",
         "float4(value[0].x, value[1].y, value[2].x, value[2].y)",
         [](CgProgram& p, const Textures&) {
             // Six floats fill the three float2 elements in order, so value[1].y is 4 and value[2]
             // is (5, 6).
             const float v[6] = {1, 2, 3, 4, 5, 6};
             p.set(0, v);
         },
         false, {1, 4, 5, 6}},
        {"float array through set(double*)", true, "uniform float value[4]", "float4(value[0], value[1], value[3], 1)",
         [](CgProgram& p, const Textures&) {
             // The doubles are narrowed to floats; 0.5, 1.5 and 3.5 are exact in float, so the
             // comparison is exact.
             const double v[4] = {0.5, 1.5, 2.5, 3.5};
             p.set(0, v);
         },
         false, {0.5f, 1.5f, 3.5f, 1}},
        {"float4x4 through set(float*)", true, "uniform float4x4 value", "mul(value, float4(1, 2, 3, 4))",
         [](CgProgram& p, const Textures&) { p.set(0, kMatrix); }, false, {5, 11, 19, 9}},
        {"fragment sampler2D through set(unsigned int)", false, "uniform sampler2D value",
         "tex2D(value, float2(0.75, 0.25))",
         [](CgProgram& p, const Textures& t) { p.set(0, t.texture2D); }, true, {7, 8, 9, 10}},
        {"fragment sampler1D through set(unsigned int)", false, "uniform sampler1D value", "tex1D(value, 0.875)",
         [](CgProgram& p, const Textures& t) { p.set(0, t.texture1D); }, true, {12, 13, 14, 15}},
        {"vertex sampler2D through set(int*)", true, "uniform sampler2D value",
         "tex2Dlod(value, float4(0.75, 0.25, 0, 0))",
         [](CgProgram& p, const Textures& t) {
             // The texture name is passed through set(int*) as a one-element array.
             const int v[1] = {static_cast<int>(t.texture2D)};
             p.set(0, v);
         },
         true, {7, 8, 9, 10}},
        {"vertex sampler1D through set(unsigned int)", true, "uniform sampler1D value",
         "tex1Dlod(value, float4(0.875, 0, 0, 0))", [](CgProgram& p, const Textures& t) { p.set(0, t.texture1D); },
         true, {12, 13, 14, 15}},
    };
}

// Texel i of the 4-texel line is (4i, 4i+1, 4i+2, 4i+3), and texel i of the 4x4 square is (i, i+1,
// i+2, i+3). So tex1D at 0.875 takes texel 3, (12, 13, 14, 15), and tex2D at (0.75, 0.25) takes
// column 3 of row 1, texel 7, giving (7, 8, 9, 10).
Textures makeTextures() {
    std::vector<float> line, square;
    for (int i = 0; i < 4; ++i)
        line.insert(line.end(), {i * 4.0f, i * 4.0f + 1, i * 4.0f + 2, i * 4.0f + 3});
    for (int i = 0; i < 16; ++i)
        square.insert(square.end(), {i * 1.0f, i + 1.0f, i + 2.0f, i + 3.0f});
    return {floatTexture(1, 4, 1, line), floatTexture(2, 4, 4, square)};
}

TEST_F(CgTest, EveryKindOfParameterReachesTheProgram) {
    const Textures textures = makeTextures();
    // Each row writes its shaders under new file names, so no earlier file is loaded again.
    int file = 0;
    for (const KindRow& row : kindRows()) {
        SCOPED_TRACE(row.name);
        const std::string declaration = row.declaration;
        CgProgram vertex, fragment;
        // A vertex-stage value is computed in the vertex program and carried in TEXCOORD0 to the
        // pass-through fragment program, which writes it out.
        if (row.vertexStage) {
            load(vertex, folder, "v" + std::to_string(file) + ".cg",
                 "struct Out { float4 position : POSITION; float4 value : TEXCOORD0; };\n"
                 "Out main(float4 position : POSITION, " +
                     declaration + ") {\n  Out o;\n  o.position = position;\n  o.value = " + row.expression +
                     ";\n  return o;\n}\n",
                 CG_GL_VERTEX, {"value"});
            load(fragment, folder, "f" + std::to_string(file) + ".cg", kPassThroughFragment, CG_GL_FRAGMENT);
        } else {
            load(fragment, folder, "f" + std::to_string(file) + ".cg",
                 "float4 main(float4 coord : TEXCOORD0, " + declaration + ") : COLOR { return " + row.expression +
                     "; }\n",
                 CG_GL_FRAGMENT, {"value"});
        }
        ++file;
        CgProgram& subject = row.vertexStage ? vertex : fragment;
        // The value is set before binding; a texture is enabled only after binding.
        row.set(subject, textures);
        if (row.vertexStage)
            vertex.bindProgram();
        fragment.bindProgram();
        if (row.texture)
            subject.enableTexture(0);
        host.target->drawQuad();
        EXPECT_EQ(host.target->centre(), row.expected);
        // Undone in reverse order, so the next row starts with nothing bound.
        if (row.texture)
            subject.disableTexture(0);
        if (row.vertexStage)
            vertex.unBindProgram();
        fragment.unBindProgram();
    }
    // GL errors accumulate until read, so one check at the end covers every row.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(CgTest, AValueOfTheWrongKindIsLoggedAndSetsNothing) {
    CgProgram fragment;
    load(fragment, folder, "kinds.cg",
         "float4 main(uniform float f, uniform int i, uniform sampler2D s, uniform float4 v) : COLOR\n"
         "{ return float4(f, i, v.x, tex2D(s, float2(0.5, 0.5)).x); }\n",
         CG_GL_FRAGMENT, {"f", "i", "s", "v"});
    // The right kinds are set first, giving (0.5, 3, 4, 0) at the centre; every wrong call below
    // must leave that unchanged.
    const float four[4] = {4, 0, 0, 0};
    fragment.set(0, 0.5f);
    fragment.set(1, 3u);
    fragment.set(3, four);
    fragment.bindProgram();

    struct Row {
        std::function<void()> call;
        int priority;
        const char* message;
    };
    const int ints[4] = {9, 9, 9, 9};
    const float floats[4] = {9, 9, 9, 9};
    const double doubles[4] = {9, 9, 9, 9};
    const Row rows[] = {
        {[&] { fragment.set(0, 7u); }, 300, "Wrong or unknown parameter type for unsigned int should be float"},
        {[&] { fragment.set(3, 7u); }, 300, "Wrong or unknown parameter type for unsigned int should be float4"},
        {[&] { fragment.set(1, 1.5f); }, 300, "Wrong or unknown parameter type for float should be int"},
        {[&] { fragment.set(0, ints); }, 700, "Wrong or unknown parameter type for int* should be float"},
        {[&] { fragment.set(2, floats); }, 300, "Wrong or unknown parameter type for float* should be sampler2D"},
        {[&] { fragment.set(0, doubles); }, 300, "Wrong or unknown parameter type for double* should be float"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        // A fresh capture for each row, so each wrong call must log exactly one line.
        LogCapture log;
        row.call();
        const std::vector<LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].category, "cgprogram");
        EXPECT_EQ(lines[0].priority, row.priority);
        EXPECT_EQ(lines[0].message, row.message);
        host.target->drawQuad();
        EXPECT_EQ(host.target->centre(), (Rgba{0.5f, 3, 4, 0}));
    }
    fragment.unBindProgram();
}

TEST_F(CgTest, UpdateTakesTheStateMatrixOfTheEntrysType) {
    // A 64-pixel target, on which the square lands at a different probe pixel (16, 32, 40 or 48)
    // for each matrix.
    FloatTarget big(64);
    CgProgram vertex;
    load(vertex, folder, "matrix.cg", kStateMatrixVertex, CG_GL_VERTEX, {"WorldViewProjMatrix"});
    vertex.bindProgram();
    struct Row {
        const char* name;
        bool setType;
        CGGLenum type;
        int litAt; // pixel (x = y) of the 64 px target where the square lands
    } rows[] = {
        {"a new entry: model-view-projection", false, CG_GL_MODELVIEW_MATRIX, 40},
        {"model-view", true, CG_GL_MODELVIEW_MATRIX, 48},
        {"projection", true, CG_GL_PROJECTION_MATRIX, 32},
        {"model-view-projection again", true, CG_GL_MODELVIEW_PROJECTION_MATRIX, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The first row sets no type, so it shows the type a new entry starts with.
        if (row.setType)
            vertex.setMatrixType(0, row.type);
        setUpStateMatrices(); // its model-view by glTranslatef
        // update takes the GL matrix of the entry's type as it is at this moment.
        vertex.update(0);
        // A snapshot: later changes of the GL matrices do not reach it.
        resetStateMatrices();
        big.drawSquare(0.1f);
        // Exactly one probe is lit: the one the row names.
        for (int at : {16, 32, 40, 48})
            EXPECT_EQ(big.pixel(at, at)[0] > 0, at == row.litAt) << "pixel " << at;
    }
    vertex.unBindProgram();
}

TEST_F(CgTest, StagesBindIndependentlyAndFallBackToFixedFunction) {
    CgProgram vertex, fragment;
    load(vertex, folder, "stagev.cg",
         "struct Out { float4 position : POSITION; float4 color : COLOR0; float4 coord : TEXCOORD0; };\n"
         "Out main(float4 position : POSITION) {\n"
         "  Out o;\n  o.position = position;\n  o.color = float4(0, 1, 0, 1);\n"
         "  o.coord = float4(0, 0.75, 0.125, 1);\n  return o;\n}\n",
         CG_GL_VERTEX);
    load(fragment, folder, "stagef.cg",
         "float4 main(float4 coord : TEXCOORD0) : COLOR { return float4(1, coord.y, coord.z, 1); }\n",
         CG_GL_FRAGMENT);
    // Fixed function draws glColor and passes glTexCoord on.
    const Rgba color = {0, 0, 1, 1};
    // Differs from the vertex program's coordinate (0.75, 0.125), so the fragment output shows
    // which stage produced the coordinate.
    const Rgba texCoord = {0, 0.5f, 0.25f, 1};
    struct Step {
        const char* name;
        std::function<void()> action;
        Rgba expected;
    } steps[] = {
        {"nothing bound: fixed function", [] {}, {0, 0, 1, 1}},
        {"both bound",
         [&] {
             vertex.bindProgram();
             fragment.bindProgram();
         },
         {1, 0.75f, 0.125f, 1}},
        {"vertex unbound: fixed-function vertex stage", [&] { vertex.unBindProgram(); }, {1, 0.5f, 0.25f, 1}},
        {"fragment unbound too", [&] { fragment.unBindProgram(); }, {0, 0, 1, 1}},
        {"vertex bound: fixed-function fragment stage", [&] { vertex.bindProgram(); }, {0, 1, 0, 1}},
        {"vertex unbound again", [&] { vertex.unBindProgram(); }, {0, 0, 1, 1}},
    };
    // The steps run in order and each starts from the bindings the one before left, so they cannot
    // be reordered.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        host.target->drawQuad(color, texCoord);
        EXPECT_EQ(host.target->centre(), step.expected);
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(CgTest, EnablingATextureBindsItToItsOwnUnitAndDisablingUnbindsIt) {
    const Textures textures = makeTextures();
    CgProgram fragment;
    load(fragment, folder, "texture.cg",
         "float4 main(uniform sampler2D image) : COLOR { return tex2D(image, float2(0.75, 0.25)); }\n",
         CG_GL_FRAGMENT, {"image"});
    fragment.set(0, textures.texture2D);
    fragment.bindProgram();
    // What fixed-function texturing has on unit 0, and the active unit, stay.
    GLuint fixed = 0;
    // A texture of the test's own on unit 0, which enabling the sampler must not replace.
    glGenTextures(1, &fixed);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, fixed);
    // Unit 3 is left active, to see that enabling and disabling keep the active unit as they find
    // it.
    glActiveTexture(GL_TEXTURE3);
    struct Step {
        const char* name;
        void (CgProgram::*action)(int);
        Rgba expected;
    } steps[] = {
        {"enabled", &CgProgram::enableTexture, {7, 8, 9, 10}},
        {"disabled: no texture on the unit", &CgProgram::disableTexture, {0, 0, 0, 1}},
        {"enabled again", &CgProgram::enableTexture, {7, 8, 9, 10}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        (fragment.*step.action)(0);
        // After each step the active unit is still 3 and unit 0 still holds the fixed texture, so
        // the sampler uses a unit of its own.
        GLint active = 0, onUnitZero = 0;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        EXPECT_EQ(active, GL_TEXTURE3);
        glActiveTexture(GL_TEXTURE0);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &onUnitZero);
        glActiveTexture(GL_TEXTURE3);
        EXPECT_EQ(static_cast<GLuint>(onUnitZero), fixed);
        host.target->drawQuad();
        EXPECT_EQ(host.target->centre(), step.expected);
    }
    fragment.unBindProgram();
    // Unit 0 is made active again, undoing the test's own change.
    glActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(CgTest, UnusedParametersHaveEntriesAndSettingThemDoesNothing) {
    const Textures textures = makeTextures();
    CgProgram fragment;
    load(fragment, folder, "unused.cg",
         "float4 main(uniform float value, uniform float unusedFloat, uniform float4x4 unusedMatrix,\n"
         "            uniform int unusedArray[4], uniform sampler2D unusedSampler) : COLOR\n"
         "{ return float4(value, 0, 0, 1); }\n",
         CG_GL_FRAGMENT, {"value", "unusedFloat", "unusedMatrix", "unusedArray", "unusedSampler"});
    // The capture starts before the calls, so any message from the unused parameters fails the
    // test.
    LogCapture log;
    fragment.set(0, 3.0f);
    fragment.set(1, 4.0f);
    fragment.update(2);
    fragment.set(2, kMatrix);
    fragment.set(3, kInts);
    fragment.set(4, textures.texture2D);
    fragment.bindProgram();
    // The unused sampler's texture is enabled by its index, 4, without effect on the output and
    // without a message.
    fragment.enableTexture(4);
    host.target->drawQuad();
    EXPECT_EQ(host.target->centre(), (Rgba{3, 0, 0, 1}));
    fragment.disableTexture(4);
    fragment.unBindProgram();
    EXPECT_TRUE(log.messages("cgprogram").empty());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// -------------------------------------------------------- indices, reloads

TEST_F(CgTest, AnIndexOutsideTheTableIsRefused) {
    // unloaded has never loaded a program, so its table is empty like that of none.
    CgProgram two, none, unloaded;
    load(two, folder, "two.cg", "float4 main(uniform float a, uniform sampler2D b) : COLOR { return a; }\n",
         CG_GL_FRAGMENT, {"a", "b"});
    load(none, folder, "none.cg", "float4 main() : COLOR { return 1; }\n", CG_GL_FRAGMENT);
    const int ints[1] = {0};
    const float floats[1] = {0};
    const double doubles[1] = {0};
    struct Row {
        const char* name;
        std::function<void(CgProgram&, int)> call;
    } rows[] = {
        {"set(int*)", [&](CgProgram& p, int n) { p.set(n, ints); }},
        {"set(float)", [](CgProgram& p, int n) { p.set(n, 1.0f); }},
        {"set(float*)", [&](CgProgram& p, int n) { p.set(n, floats); }},
        {"set(double*)", [&](CgProgram& p, int n) { p.set(n, doubles); }},
        {"set(unsigned int)", [](CgProgram& p, int n) { p.set(n, 1u); }},
        {"enableTexture", [](CgProgram& p, int n) { p.enableTexture(n); }},
        {"disableTexture", [](CgProgram& p, int n) { p.disableTexture(n); }},
        {"update", [](CgProgram& p, int n) { p.update(n); }},
        {"setMatrixType", [](CgProgram& p, int n) { p.setMatrixType(n, CG_GL_MODELVIEW_MATRIX); }},
    };
    struct Subject {
        CgProgram* program;
        int number;
        const char* error;
    } subjects[] = {
        {&two, 2, "parameter index 2 out of range (2 parameters)"},
        {&two, -1, "parameter index -1 out of range (2 parameters)"},
        {&none, 0, "parameter index 0 out of range (0 parameters)"},
        {&unloaded, 0, "parameter index 0 out of range (0 parameters)"},
    };
    // Every method that takes an index refuses 2 and -1 on a table of two, and 0 on an empty
    // table, with the same message.
    for (const Row& row : rows)
        for (const Subject& subject : subjects)
            EXPECT_EQ(errorOf([&] { row.call(*subject.program, subject.number); }), subject.error) << row.name;

    // A table that cannot be built is refused before anything is loaded.
    for (int count : {-1, 1})
        EXPECT_EQ(errorOf([&] { two.loadProgramm("none.cg", "main", CG_GL_FRAGMENT, count, nullptr); }),
                  "invalid parameter name list")
            << count;
    // The refused loads left the table of two as it was: index 1 is still accepted.
    EXPECT_EQ(errorOf([&] { two.set(1, 0u); }), "");
}

// The GL programs that exist in the current context.
int glPrograms() {
    // Counts the program names below 512 that glIsProgram recognizes in the current context.
    int count = 0;
    for (GLuint name = 1; name < 512; ++name)
        count += glIsProgram(name) ? 1 : 0;
    return count;
}

TEST_F(CgTest, ASecondLoadReplacesTheFirstProgramAndAFailedOneKeepsIt) {
    CgProgram fragment;
    const std::vector<std::string> names = {"value"};
    load(fragment, folder, "first.cg", "float4 main(uniform float value) : COLOR { return float4(1, value, 0, 1); }\n",
         CG_GL_FRAGMENT, names);
    // Taken after the first load; reloads must not add GL programs.
    const int programs = glPrograms();
    ASSERT_GE(programs, 1);
    // Each reload replaces the program, so three of them leave the count where it was.
    for (int round = 0; round < 3; ++round)
        load(fragment, folder, "second.cg",
             "float4 main(uniform float value) : COLOR { return float4(2, value, 0, 1); }\n", CG_GL_FRAGMENT, names);
    EXPECT_EQ(glPrograms(), programs);
    fragment.set(0, 5.0f);
    fragment.bindProgram();
    host.target->drawQuad();
    // 2 comes from the second source and 5 from the value set after the reloads.
    EXPECT_EQ(host.target->centre(), (Rgba{2, 5, 0, 1}));

    // With a Cg object alive a failed load leaves by exception: the program
    // loaded before and its table stay.
    boost::shared_ptr<gl::Cg> cg = host.plugin->createCg();
    // A missing file and a good file with an unknown name both fail, and the program loaded before
    // still draws the newly set 6.
    for (const char* file : {"missing.cg", "second.cg"}) {
        SCOPED_TRACE(file);
        const std::string wrongNames[] = {"value", "missing"};
        EXPECT_EQ(errorOf([&] { fragment.loadProgramm(file, "main", CG_GL_FRAGMENT, 2, wrongNames); }),
                  "CgRuntimeError");
        EXPECT_EQ(glPrograms(), programs);
        fragment.set(0, 6.0f);
        fragment.bindProgram();
        host.target->drawQuad();
        EXPECT_EQ(host.target->centre(), (Rgba{2, 6, 0, 1}));
    }
    fragment.unBindProgram();
}

// ----------------------------------------------------------------- errors

struct ErrorRow {
    const char* name;
    // Whether connect is called before the row's call; the fatal line starts with "(not
    // connected)" otherwise.
    bool connect;
    std::function<void(CgProgram&)> call;
    // The step the fatal message names.
    const char* situation;
    const char* cgText; // cgGetErrorString of the error
    const char* detail; // what the runtime adds to it
    bool listing;       // the compiler's listing follows
    // The error that the handler sees first, when a later call in the same
    // step records another one before the check.
    const char* firstCgText = nullptr;
    // A file that could not be read, as the call names it, and where it was
    // looked for (from the run folder's root): the log names both.
    const char* unread = nullptr;
    const char* lookedFor = nullptr;
};

// Lets gtest name a row by its name in failure output.
void PrintTo(const ErrorRow& row, std::ostream* out) { *out << row.name; }

const std::string kGoodFragment = "float4 main(uniform float value, uniform float values[2]) : COLOR\n"
                                  "{ return float4(value, values[1], 0, 1); }\n";
const std::string kGoodNames[] = {"value", "values"};

// Loads good.cg with both of its names, so later calls in a row have a table of two.
void loadGood(CgProgram& p) { p.loadProgramm("good.cg", "main", CG_GL_FRAGMENT, 2, kGoodNames); }

std::vector<ErrorRow> errorRows() {
    return {
        {"MissingFile", true, [](CgProgram& p) { p.loadProgramm("missing.cg", "main", CG_GL_FRAGMENT, 0, nullptr); },
         "creating program from file", "The file could not be read.", " (missing.cg: no such file)", false, nullptr,
         "missing.cg", "bin/missing.cg"},
        // The terrain's program in a run folder without ../data beside it.
        {"MissingFileBesideTheRunFolder", true,
         [](CgProgram& p) {
             std::filesystem::remove("../data");
             p.loadProgramm("../data/shader/terrainv.cg", "renderSimpleGridV", CG_GL_VERTEX, 0, nullptr);
         },
         "creating program from file", "The file could not be read.", " (../data/shader/terrainv.cg: no such file)",
         false, nullptr, "../data/shader/terrainv.cg", "data/shader/terrainv.cg"},
        {"FolderAsFile", true, [](CgProgram& p) { p.loadProgramm("shader.cg", "main", CG_GL_FRAGMENT, 0, nullptr); },
         "creating program from file", "The file could not be read.", " (shader.cg: not a file)", false, nullptr,
         "shader.cg", "bin/shader.cg"},
        {"CompileError", true, [](CgProgram& p) { p.loadProgramm("bad.cg", "main", CG_GL_FRAGMENT, 0, nullptr); },
         "creating program from file", "The compile returned an error.", " (bad.cg)", true},
        {"UnknownParameter", true,
         [](CgProgram& p) {
             const std::string names[] = {"value", "nothere"};
             p.loadProgramm("good.cg", "main", CG_GL_FRAGMENT, 2, names);
         },
         "could not get nothere parameter", "Invalid parameter handle.", "", false},
        {"UnknownProfileClass", true,
         [](CgProgram& p) { p.loadProgramm("good.cg", "main", CG_GL_MODELVIEW_MATRIX, 0, nullptr); },
         "alternative", "The specified profile is unknown.", " (profile 6145)", false,
         "The enumerant parameter has an invalid value."},
        {"TextureOfAFloat", true,
         [](CgProgram& p) {
             loadGood(p);
             p.enableTexture(0);
         },
         "enabling texture", "The parameter used is invalid.", " (parameter 'value': not a sampler)", false},
        {"BindUnloaded", true, [](CgProgram& p) { p.bindProgram(); }, "binding program", "Invalid program handle.", "",
         false},
        {"FloatArrayWithoutValues", true,
         [](CgProgram& p) {
             loadGood(p);
             // A null pointer for an array parameter is reported as no values.
             p.set(1, static_cast<const float*>(nullptr));
         },
         "setting arry", "The parameter used is invalid.", " (parameter 'values': no values)", false},
        {"DoubleArrayWithoutValues", true,
         [](CgProgram& p) {
             loadGood(p);
             p.set(1, static_cast<const double*>(nullptr));
         },
         "setting arry", "The parameter used is invalid.", " (parameter 'values': no values)", false},
        {"BeforeConnect", false, [](CgProgram& p) { loadGood(p); }, "creating program from file",
         "Invalid context handle.", "", false},
    };
}

class CgProgramError : public ::testing::TestWithParam<ErrorRow> {
protected:
    CgProgramError() : server(320, 240) {
        // The files every row needs are written before the child runs: a good source, a syntax
        // error and a directory named like a shader.
        shader(folder, "good.cg", kGoodFragment);
        shader(folder, "bad.cg", "float4 main( : COLOR { return 1; }\n");
        std::filesystem::create_directory(folder.bin() + "/shader.cg");
    }

    // Runs the row's call in a subprocess with a window and context of its
    // own, with or without a Cg object alive.
    ProcessResult run(bool withCg) {
        const ErrorRow row = GetParam();
        // The row and the flag are copied into the child's closure.
        return runInChild([row, withCg]() -> int {
            Host host;
            if (row.connect) {
                CgProgram::connect("cgtest");
                // connect is called twice, and the expected lines name cgtest, so the first name
                // is the one kept.
                CgProgram::connect("other");
            }
            // Whether a Cg object is alive decides between ending the process and throwing; an
            // empty pointer means none.
            boost::shared_ptr<gl::Cg> cg = withCg ? host.plugin->createCg() : boost::shared_ptr<gl::Cg>();
            LogCapture log;
            CgProgram program;
            try {
                row.call(program);
            } catch (const kivo::core::error& e) {
                std::cout << "caught " << e.what() << "\n";
                for (const LogLine& line : log.lines())
                    std::cout << line.priority << " " << line.category << " " << line.message << "\n";
                // 0 means an exception came; 3 means the call returned normally, which neither
                // test accepts.
                return 0;
            }
            return 3;
        });
    }

    XServer server;
    RunFolder folder;
};

TEST_P(CgProgramError, EndsTheProcessWithTheSituationOnStandardError) {
    const ErrorRow& row = GetParam();
    const ProcessResult result = run(false);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // Owner, situation, Cg's text and the runtime's detail, for example "cgtest: creating program
    // from file: The file could not be read. (missing.cg: no such file)".
    const std::string line = std::string(row.connect ? "cgtest" : "(not connected)") + ": " + row.situation + ": " +
                             row.cgText + row.detail + "\n";
    if (row.listing) {
        // With a compiler listing only the first line is exact, and the listing after it must
        // contain ERROR.
        ASSERT_EQ(result.err.compare(0, line.size(), line), 0) << result.err;
        EXPECT_NE(result.err.find("ERROR", line.size()), std::string::npos) << result.err;
    } else {
        EXPECT_EQ(result.err, line);
    }
    EXPECT_EQ(result.out, "");
}

TEST_P(CgProgramError, WithACgObjectAliveThrowsCgRuntimeError) {
    const ErrorRow& row = GetParam();
    const ProcessResult result = run(true);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The first error recorded in the step is logged; only the unknown-profile-class row names a
    // different one than the fatal line does.
    std::string log = std::string("300 kivo.plugins.opengl.cg CgRuntimerError: ") +
                      (row.firstCgText ? row.firstCgText : row.cgText) + "\n";
    if (row.unread) {
        // The root is resolved with canonical, so the expected paths match the form the log
        // writes.
        const std::string root = std::filesystem::canonical(folder.root()).string();
        log += std::string("300 kivo.plugins.opengl.cg the Cg file ") + row.unread +
               " could not be read: it was looked for as " + root + "/" + row.lookedFor +
               ", from the working folder " + root + "/bin\n";
    }
    EXPECT_EQ(result.out, "caught CgRuntimeError\n" + log);
    EXPECT_EQ(result.err, "");
}

// Rows are named by their name field, so those names must be unique and valid in test names.
INSTANTIATE_TEST_SUITE_P(Paths, CgProgramError, ::testing::ValuesIn(errorRows()),
                         [](const ::testing::TestParamInfo<ErrorRow>& info) { return info.param.name; });

// ------------------------------------------------------------ Cg contexts

TEST_F(CgTest, ACgContextReportsTheLatestProfiles) {
    boost::shared_ptr<gl::Cg> cg = host.plugin->createCg();
    EXPECT_EQ(cg->latestProfile(gl::Cg::PT_VERTEX), CG_PROFILE_GLSLV);
    EXPECT_EQ(cg->latestProfile(gl::Cg::PT_FRAGMENT), CG_PROFILE_GLSLF);
    // Program type 2 is refused by the class with its own message, with no Cg error logged.
    EXPECT_EQ(errorOf([&] { cg->latestProfile(static_cast<gl::Cg::ProgramType>(2)); }), "unsupported program type");
    // Without a current GL context the runtime reports an error.
    host.context->release();
    LogCapture log;
    // With no context current the runtime fails, and its error is logged before the exception.
    EXPECT_EQ(errorOf([&] { cg->latestProfile(gl::Cg::PT_VERTEX); }), "CgRuntimeError");
    EXPECT_TRUE(log.contains("kivo.plugins.opengl.cg", 300, "CgRuntimerError: The profile is not supported."));
    // The host's context is made current again for what follows.
    host.context->makeCurrent(host.window);
}

TEST_F(CgTest, ACgContextCompilesSourceText) {
    boost::shared_ptr<gl::Cg> cg = host.plugin->createCg();
    boost::shared_ptr<CgProgram> program =
        cg->createProgram(CG_PROFILE_GLSLF, "float4 shade() : COLOR { return 1; }", "shade");
    EXPECT_NE(program, nullptr);
    LogCapture log;
    EXPECT_EQ(errorOf([&] { cg->createProgram(CG_PROFILE_GLSLF, "float4 shade( : COLOR", "shade"); }),
              "CgRuntimeError");
    // The failed compile logs this one message and nothing else in the category.
    EXPECT_EQ(log.messages("kivo.plugins.opengl.cg"),
              (std::vector<std::string>{"CgRuntimerError: The compile returned an error."}));
}

TEST_F(CgTest, AProgramGoesBeforeTheContextThatMadeIt) {
    LogCapture log;
    boost::shared_ptr<gl::Cg> cg = host.plugin->createCg();
    boost::shared_ptr<gl::Cg> other = host.plugin->createCg();
    boost::shared_ptr<CgProgram> program =
        cg->createProgram(CG_PROFILE_GLSLV, "float4 main(float4 p : POSITION) : POSITION { return p; }", "main");
    // Each createCg makes a Cg context of its own.
    EXPECT_EQ(log.messages("kivo.plugins.opengl.cg"),
              (std::vector<std::string>{"creating cg context", "creating cg context"}));
    log.clear();
    cg.reset();
    other.reset();
    // Only other's context goes: the program still holds the one that made it.
    EXPECT_EQ(log.messages("kivo.plugins.opengl.cg"), (std::vector<std::string>{"destroying cg context"}));
    log.clear();
    program.reset();
    // Its program was destroyed while the context still held it: no error.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"destroying cg context"}));
}

// ------------------------------------------------------ GL context changes

TEST_F(CgTest, AProgramOfADestroyedGlContextLoadsIntoAnotherOne) {
    // Cg's error reports are collected here and must stay empty.
    CgErrors errors;
    CGcontext context = cgCreateContext();
    CGprogram program = cgCreateProgram(context, CG_SOURCE, "float4 main() : COLOR { return float4(3, 0, 0, 1); }",
                                        CG_PROFILE_GLSLF, "main", nullptr);
    auto second = host.plugin->createWindow(64, 64, "second", false);
    auto secondContext = host.plugin->createContext(second);
    secondContext->makeCurrent(second);
    cgGLLoadProgram(program);
    cgGLBindProgram(program);
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    secondContext->release();
    // Releasing and destroying the second context takes its GL program with it.
    secondContext.reset();

    // Its GL program went with the context; it loads here afresh.
    host.context->makeCurrent(host.window);
    // Loading again in the host's context makes a new GL program from the same Cg program, and it
    // draws (3, 0, 0, 1).
    cgGLLoadProgram(program);
    cgGLBindProgram(program);
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    host.target->drawQuad();
    EXPECT_EQ(host.target->centre(), (Rgba{3, 0, 0, 1}));
    cgGLDisableProfile(CG_PROFILE_GLSLF);
    EXPECT_TRUE(errors.reports().empty());
    cgDestroyContext(context);
}

} // namespace
