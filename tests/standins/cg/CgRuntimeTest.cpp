// The runtime without GL: compiling, the parameter table, the real shader
// entries, and every error path (no GL context is current here).

#include "standins/cg/CgGL.h"
#include "tests/standins/cg/CgTestSupport.h"
#include "tests/support/CpuTime.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A fragment program with a parameter of each kind the table test checks, at file scope and as
// uniform arguments of main. `unused` is never read but is still reported. Every test of the
// fixture compiles it, and the error cases use its names.
const char* const kProgram = R"(
struct Out {
    fixed4 color : COLOR;
};
uniform float scale;                // file scope
Out main(float4 coord : TEXCOORD0,
         uniform float2 offset,
         uniform sampler2D texture, // an HLSL keyword, a name in Cg
         uniform int counts[4],
         uniform float4x4 matrix,
         uniform bool flag,
         uniform float unused)
{
    Out o;
    float glow = scale;             // a name, not one of the front end's built-ins
    o.color = saturate(lerp(tex2D(texture, coord.xy + offset), frac(coord), glow));
    o.color += mul(matrix, coord) * counts[2] * (flag ? 1 : 0);
    return o;
}
)";

// Each test gets its own context with kProgram compiled in it. No GL context is made, so every
// cgGL call that needs one fails.
class CgRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        context = cgCreateContext();
        program = cgCreateProgram(context, CG_SOURCE, kProgram, CG_PROFILE_GLSLF, "main", nullptr);
        // Stops the test with the compile listing if kProgram does not compile.
        ASSERT_NE(program, nullptr) << cgGetLastListing(context);
    }
    void TearDown() override {
        // A test that destroyed the context sets it to null, so it is not destroyed twice.
        if (context)
            cgDestroyContext(context);
        // Clears any error a test left pending, so the next test's cgGetError starts from
        // CG_NO_ERROR.
        cgGetError();
    }

    CGparameter parameter(const char* name) { return cgGetNamedParameter(program, name); }

    CGcontext context = nullptr;
    CGprogram program = nullptr;
};

// Looks each name up in kProgram and checks the type the runtime reports. An array reports
// CG_ARRAY and gives its element type through cgGetArrayType.
TEST_F(CgRuntime, ReportsEveryDeclaredParameterWithItsCgType) {
    struct Row {
        const char* name;
        CGtype type;
        CGtype arrayType;
        int arraySize;
    } rows[] = {
        {"scale", CG_FLOAT, CG_UNKNOWN_TYPE, 0},    {"offset", CG_FLOAT2, CG_UNKNOWN_TYPE, 0},
        {"texture", CG_SAMPLER2D, CG_UNKNOWN_TYPE, 0}, {"counts", CG_ARRAY, CG_INT, 4},
        {"matrix", CG_FLOAT4x4, CG_UNKNOWN_TYPE, 0}, {"flag", CG_BOOL, CG_UNKNOWN_TYPE, 0},
        {"unused", CG_FLOAT, CG_UNKNOWN_TYPE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CGparameter p = parameter(row.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(cgGetParameterType(p), row.type);
        EXPECT_EQ(cgGetArrayTotalSize(p), row.arraySize);
        // cgGetArrayType is asked only of arrays. On any other parameter it reports
        // CG_ARRAY_PARAM_ERROR, as the ArrayTypeOfANonArray case shows, and the check below would
        // then fail.
        if (row.arraySize) {
            EXPECT_EQ(cgGetArrayType(p), row.arrayType);
        }
    }
    // None of the lookups or queries above may have left an error.
    EXPECT_EQ(cgGetError(), CG_NO_ERROR);
    // The names of types as Cg writes them.
    EXPECT_STREQ(cgGetTypeString(CG_FLOAT4x4), "float4x4");
    EXPECT_STREQ(cgGetTypeString(CG_SAMPLER1D), "sampler1D");
    EXPECT_STREQ(cgGetTypeString(CG_INT2), "int2");
}

// The shader entries the clipmap and the terrain load, with the parameters
// and the kinds of values they feed them.
TEST(CgShaders, RealEntriesCompileWithTheirParameters) {
    struct Expected {
        const char* name;
        CGtype type;
        int arraySize;
    };
    struct Row {
        const char* file;
        const char* entry;
        CGprofile profile;
        std::vector<Expected> parameters;
    };
    // The entries as the program loads them. `instances` is an int array of 32 and is listed by
    // its element type.
    const std::vector<Row> rows = {
        {"terrainv.cg", "renderSimpleGridV", CG_PROFILE_GLSLV,
         {{"WorldViewProjMatrix", CG_FLOAT4x4, 0}, {"instances", CG_INT, 32}, {"scaleFactor", CG_INT2, 0},
          {"level", CG_INT, 0}, {"mipmap", CG_SAMPLER2D, 0}, {"omega", CG_INT2, 0}, {"cameraPos", CG_FLOAT2, 0},
          {"textureCoordMax", CG_FLOAT2, 0}}},
        {"terrainf.cg", "renderSimpleGridF", CG_PROFILE_GLSLF,
         {{"mipmap", CG_SAMPLER2D, 0}, {"normalTexture", CG_SAMPLER2D, 0}, {"colorMap", CG_SAMPLER1D, 0},
          {"water", CG_SAMPLER2D, 0}, {"clutter", CG_SAMPLER2D, 0}, {"grass", CG_SAMPLER2D, 0},
          {"snow", CG_SAMPLER2D, 0}}},
        {"upsamplingv.cg", "upsamplingV", CG_PROFILE_GLSLV,
         {{"WorldViewProjMatrix", CG_FLOAT4x4, 0}, {"viewPort", CG_FLOAT2, 0}}},
        {"upsamplingf.cg", "upsamplingF", CG_PROFILE_GLSLF,
         {{"texture0", CG_SAMPLER2D, 0}, {"viewPort", CG_FLOAT2, 0}, {"level", CG_FLOAT, 0},
          {"offset", CG_FLOAT2, 0}, {"lookupSampler", CG_SAMPLER2D, 0}, {"offsetLevelBelow", CG_FLOAT2, 0}}},
        {"calcnormalsv.cg", "calcNormalsV", CG_PROFILE_GLSLV,
         {{"WorldViewProjMatrix", CG_FLOAT4x4, 0}, {"viewPort", CG_FLOAT2, 0}, {"offset", CG_FLOAT2, 0}}},
        {"calcnormalsf.cg", "calcNormalsF", CG_PROFILE_GLSLF,
         {{"texture0", CG_SAMPLER2D, 0}, {"coarseTexture", CG_SAMPLER2D, 0}, {"level", CG_FLOAT, 0},
          {"viewPort", CG_FLOAT2, 0}, {"offset", CG_FLOAT2, 0}, {"scaleFactor", CG_FLOAT2, 0},
          {"omega", CG_FLOAT2, 0}}},
        {"calcnormalsflowest.cg", "calcNormalsF", CG_PROFILE_GLSLF,
         {{"texture0", CG_SAMPLER2D, 0}, {"coarseTexture", CG_SAMPLER2D, 0}, {"level", CG_FLOAT, 0},
          {"viewPort", CG_FLOAT2, 0}, {"offset", CG_FLOAT2, 0}, {"scaleFactor", CG_FLOAT2, 0},
          {"omega", CG_FLOAT2, 0}}},
    };
    CGcontext context = cgCreateContext();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // Relative to the working directory, so it resolves only when the working directory's
        // parent holds data/shader.
        const std::string path = std::string("../data/shader/") + row.file;
        // Compiled from the file with the row's own entry and profile.
        CGprogram program = cgCreateProgramFromFile(context, CG_SOURCE, path.c_str(), row.profile, row.entry, nullptr);
        ASSERT_NE(program, nullptr) << cgGetLastListing(context);
        for (const Expected& expected : row.parameters) {
            SCOPED_TRACE(expected.name);
            CGparameter p = cgGetNamedParameter(program, expected.name);
            ASSERT_NE(p, nullptr);
            CGtype type = cgGetParameterType(p);
            // Arrays are unwrapped to their element type. `instances` is therefore compared as
            // CG_INT with a total size of 32, while every other parameter must give 0.
            if (type == CG_ARRAY)
                type = cgGetArrayType(p);
            EXPECT_EQ(type, expected.type);
            EXPECT_EQ(cgGetArrayTotalSize(p), expected.arraySize);
        }
    }
    // One context holds all seven programs, and none of the compiles or lookups may leave an
    // error.
    EXPECT_EQ(cgGetError(), CG_NO_ERROR);
    cgDestroyContext(context);
}

// What an error case works on: the fixture's context and program.
struct Subject {
    CGcontext context;
    CGprogram program;
    // Looks the name up in the subject's program. An unknown name gives a null handle, which the
    // next call is then handed.
    CGparameter param(const char* name) const { return cgGetNamedParameter(program, name); }
};

// One failing call. `call` must make exactly one report of `error`, and `text` must appear in the
// listing when inListing is set, or else in the last error string.
struct ErrorCase {
    const char* name;
    std::function<void(Subject&)> call;
    CGerror error;
    const char* text;  // in the last error string, or in the listing
    bool inListing;
};

void PrintTo(const ErrorCase& row, std::ostream* out) {
    *out << row.name;
}

// Reuses the CgRuntime fixture, so each case starts with a fresh context and a compiled kProgram
// that it may destroy.
class CgError : public CgRuntime, public ::testing::WithParamInterface<ErrorCase> {};

// Compiles a source in the subject's context with entry main and no arguments, as a fragment
// program unless a profile is given.
CGprogram compile(Subject& t, const char* source, CGprofile profile = CG_PROFILE_GLSLF) {
    return cgCreateProgram(t.context, CG_SOURCE, source, profile, "main", nullptr);
}

// The name carries the process id, so test processes running side by side do not write the same
// file. The caller removes the file.
std::string writeTemporary(const char* text) {
    const std::string path =
        std::filesystem::temp_directory_path() / ("kivo-cg-broken-" + std::to_string(getpid()) + ".cg");
    // The stream is a temporary, destroyed at the end of this statement, so the file is complete
    // and closed before the path is returned.
    std::ofstream(path) << text;
    return path;
}

std::vector<ErrorCase> errorCases() {
    return {
        {"MissingFile",
         [](Subject& t) {
             // The path does not exist, and the error string must name it.
             cgCreateProgramFromFile(t.context, CG_SOURCE, "../data/shader/missing.cg",
                                     CG_PROFILE_GLSLF, "main", nullptr);
         },
         CG_FILE_READ_ERROR, "../data/shader/missing.cg", false},
        {"CompileErrorListsTheCompilerLog",
         [](Subject& t) {
             const std::string path = writeTemporary("float4 main() : COLOR\n{\n  return undeclared;\n}\n");
             cgCreateProgramFromFile(t.context, CG_SOURCE, path.c_str(), CG_PROFILE_GLSLF,
                                     "main", nullptr);
             // Removed after the compile so that no file stays behind; the error is already
             // recorded by then.
             std::remove(path.c_str());
         },
         CG_COMPILER_ERROR, ".cg:3: 'declaration'", true},
        {"MissingEntry", [](Subject& t) { compile(t, "float4 other() : COLOR { return 0; }"); },
         CG_COMPILER_ERROR, "entry function 'main' not found", true},
        {"IntegerMatrixRefused",
         [](Subject& t) { compile(t, "float4 main(uniform int4x4 m) : COLOR { return m[0]; }"); },
         CG_COMPILER_ERROR, "'m' : integer matrices are not supported", true},
        {"StructParameterRefused",
         [](Subject& t) {
             compile(t, "struct S { float a; }; float4 main(uniform S s) : COLOR { return s.a; }");
         },
         CG_COMPILER_ERROR, "'s' : structure parameters are not supported", true},
        {"Sampler3DRefused",
         [](Subject& t) {
             compile(t, "float4 main(uniform sampler3D s) : COLOR { return tex3D(s, float3(0, 0, 0)); }");
         },
         CG_COMPILER_ERROR, "only sampler1D and sampler2D are supported", true},
        {"UnsupportedSemanticRefused",
         [](Subject& t) {
             compile(t, "float4 main(float4 p : POSITION, float4 w : BLENDWEIGHT) : POSITION { return p * w; }",
                     CG_PROFILE_GLSLV);
         },
         CG_COMPILER_ERROR, "semantic BLENDWEIGHT is not supported", true},
        {"SemanticIndexOutOfRange",
         [](Subject& t) {
             // A semantic index with more digits than an int holds is refused as an unsupported
             // semantic, with the whole name quoted.
             compile(t, "float4 main(float4 c : TEXCOORD123456789012345) : COLOR { return c; }");
         },
         CG_COMPILER_ERROR, "semantic TEXCOORD123456789012345 is not supported", true},
        {"CombinedProfileRefused", [](Subject& t) { compile(t, kProgram, CG_PROFILE_GLSLC); },
         CG_INVALID_PROFILE_ERROR, "7009", false},
        {"UnknownProfile", [](Subject& t) { compile(t, kProgram, static_cast<CGprofile>(1234)); },
         CG_UNKNOWN_PROFILE_ERROR, "1234", false},
        {"CompilerArgumentsRefused",
         [](Subject& t) {
             // Even a single argument is refused, and the error string names it.
             const char* args[] = {"-O3", nullptr};
             cgCreateProgram(t.context, CG_SOURCE, kProgram, CG_PROFILE_GLSLF, "main", args);
         },
         CG_INVALID_PARAMETER_ERROR, "-O3", false},
        {"UnknownParameterHandle",
         [](Subject& t) { cgGetParameterType(t.param("noSuchParameter")); },
         CG_INVALID_PARAM_HANDLE_ERROR, "Invalid parameter handle", false},
        {"ValuesOnASampler",
         [](Subject& t) { cgSetParameter1f(t.param("texture"), 1); },
         CG_INVALID_PARAMETER_ERROR, "'texture': not a scalar or vector", false},
        {"TextureOnAFloat",
         [](Subject& t) { cgGLSetTextureParameter(t.param("scale"), 3); },
         CG_INVALID_PARAMETER_ERROR, "'scale': not a sampler", false},
        {"MatrixOnAVector",
         [](Subject& t) {
             // All zeros, so only the kind of `offset`, a float2, makes the call fail.
             const float m[16] = {};
             cgSetMatrixParameterfr(t.param("offset"), m);
         },
         CG_NOT_MATRIX_PARAM_ERROR, "'offset'", false},
        {"TooManyComponents",
         [](Subject& t) { cgSetParameter3f(t.param("offset"), 1, 2, 3); },
         CG_INVALID_DIMENSION_ERROR, "3 values for 2", false},
        {"TooFewArrayValues",
         [](Subject& t) {
             const int values[3] = {};
             // Three ints for the four of `counts`; the error string gives both counts.
             cgSetParameterValueic(t.param("counts"), 3, values);
         },
         CG_INVALID_DIMENSION_ERROR, "3 values for 4", false},
        {"SingleValueOnAnArray",
         [](Subject& t) { cgSetParameter1i(t.param("counts"), 1); },
         CG_ARRAY_PARAM_ERROR, "'counts'", false},
        {"NoValues", [](Subject& t) { cgSetParameter2fv(t.param("offset"), nullptr); },
         CG_INVALID_PARAMETER_ERROR, "no values", false},
        {"ArrayTypeOfANonArray", [](Subject& t) { cgGetArrayType(t.param("scale")); },
         CG_ARRAY_PARAM_ERROR, "not an array", false},
        {"BadStateMatrix",
         [](Subject& t) {
             // CG_GL_VERTEX is a profile class, not a matrix, so the call is refused as a bad
             // enumerant.
             cgGLSetStateMatrixParameter(t.param("matrix"), CG_GL_VERTEX, CG_GL_MATRIX_IDENTITY);
         },
         CG_INVALID_ENUMERANT_ERROR, "state matrix 8", false},
        {"BadProfileClass", [](Subject&) { cgGLGetLatestProfile(CG_GL_MODELVIEW_MATRIX); },
         CG_INVALID_ENUMERANT_ERROR, "profile class 4", false},
        {"DestroyedProgram",
         [](Subject& t) {
             // The fixture's handle outlives the program, and a lookup through it must be refused.
             CGprogram p = t.program;
             cgDestroyProgram(p);
             cgGetNamedParameter(p, "scale");
         },
         CG_INVALID_PROGRAM_HANDLE_ERROR, "Invalid program handle", false},
        {"ParameterOfADestroyedProgram",
         [](Subject& t) {
             // The parameter handle is taken before the program is destroyed and used after.
             CGparameter p = t.param("scale");
             cgDestroyProgram(t.program);
             cgSetParameter1f(p, 1);
         },
         CG_INVALID_PARAM_HANDLE_ERROR, "Invalid parameter handle", false},
        // The next program's parameters take the destroyed one's places; an
        // old handle must not reach any of them.
        {"ParameterOfADestroyedProgramWhosePlaceIsTaken",
         [](Subject& t) {
             // kProgram compiled again gives the new program a parameter named `scale` where the
             // old one was, yet the old handle must still be refused. The ASSERT only returns from
             // the lambda, and a failed compile would add a second report.
             CGparameter p = t.param("scale");
             cgDestroyProgram(t.program);
             ASSERT_NE(compile(t, kProgram), nullptr);
             cgSetParameter1f(p, 1);
         },
         CG_INVALID_PARAM_HANDLE_ERROR, "Invalid parameter handle", false},
        {"DestroyedContext",
         [](Subject&) {
             // A context of its own, so the fixture's context stays valid for TearDown.
             CGcontext c = cgCreateContext();
             cgDestroyContext(c);
             cgCreateProgram(c, CG_SOURCE, kProgram, CG_PROFILE_GLSLF, "main", nullptr);
         },
         CG_INVALID_CONTEXT_HANDLE_ERROR, "Invalid context handle", false},
        // Without a current GL context the GL layer refuses instead of
        // calling into GL.
        {"LoadWithoutGl", [](Subject& t) { cgGLLoadProgram(t.program); },
         CG_PROGRAM_LOAD_ERROR, "no current GL context", false},
        {"BindWithoutGl", [](Subject& t) { cgGLBindProgram(t.program); },
         CG_PROGRAM_BIND_ERROR, "no current GL context", false},
        {"EnableProfileWithoutGl", [](Subject&) { cgGLEnableProfile(CG_PROFILE_GLSLF); }, CG_PROGRAM_BIND_ERROR,
         "no current GL context", false},
        {"EnableTextureWithoutGl",
         [](Subject& t) { cgGLEnableTextureParameter(t.param("texture")); },
         CG_PROGRAM_BIND_ERROR, "no current GL context", false},
        {"StateMatrixWithoutGl",
         [](Subject& t) {
             cgGLSetStateMatrixParameter(t.param("matrix"), CG_GL_MODELVIEW_MATRIX,
                                         CG_GL_MATRIX_IDENTITY);
         },
         CG_PROGRAM_BIND_ERROR, "no current GL context", false},
        {"LatestProfileWithoutGl", [](Subject&) { cgGLGetLatestProfile(CG_GL_VERTEX); },
         CG_INVALID_PROFILE_ERROR, "no current GL context", false},
    };
}

// CgErrors begins collecting after SetUp, so the fixture's compile is not among the reports and
// each case must give exactly one.
TEST_P(CgError, IsReportedThroughHandlerErrorAndListing) {
    const ErrorCase& row = GetParam();
    kivo::test::CgErrors errors;
    // Copies the handles. A case that destroys the program leaves the fixture's handle stale, and
    // TearDown never uses it.
    Subject subject = {context, program};
    row.call(subject);
    ASSERT_EQ(errors.reports().size(), 1u);
    EXPECT_EQ(errors.reports()[0].error, row.error);
    CGerror last = CG_NO_ERROR;
    const std::string text = cgGetLastErrorString(&last);
    EXPECT_EQ(last, row.error);
    // The last error string begins with the generic text for the error's code, followed by the
    // details.
    EXPECT_EQ(text.find(cgGetErrorString(row.error)), 0u) << text;
    // Compile errors put their details in the listing, and the other cases put them in the error
    // string.
    const std::string where = row.inListing ? cgGetLastListing(context) : text;
    EXPECT_NE(where.find(row.text), std::string::npos) << where;
    // Reading the text does not clear the error; cgGetError does.
    EXPECT_EQ(cgGetError(), row.error);
    EXPECT_EQ(cgGetError(), CG_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Paths, CgError, ::testing::ValuesIn(errorCases()),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Unlike the UnknownParameterHandle case, the lookup itself is no error; only using the null
// handle is.
TEST_F(CgRuntime, UnknownNameGivesNoParameterAndNoError) {
    EXPECT_EQ(parameter("noSuchParameter"), nullptr);
    EXPECT_EQ(cgGetError(), CG_NO_ERROR);
}

// The second report comes from a call given only a parameter handle, so the runtime must find the
// context through that handle.
TEST_F(CgRuntime, HandlerNamesTheContextOfTheFailingCall) {
    kivo::test::CgErrors errors;
    // An unbalanced source, which the compiler refuses.
    cgCreateProgram(context, CG_SOURCE, "float4 main( : COLOR", CG_PROFILE_GLSLF, "main", nullptr);
    cgSetParameter1f(parameter("texture"), 1);
    ASSERT_EQ(errors.reports().size(), 2u);
    EXPECT_EQ(errors.reports()[0].context, context);
    EXPECT_EQ(errors.reports()[1].context, context);
}

// Turns every report into an exception thrown out of the runtime call that reported it.
void throwingHandler(CGcontext, CGerror error, void*) {
    throw std::runtime_error(cgGetErrorString(error));
}

TEST_F(CgRuntime, HandlerMayThrowThroughTheFailingCall) {
    cgSetErrorHandler(throwingHandler, nullptr);
    EXPECT_THROW(cgCreateProgram(context, CG_SOURCE, "float4 main( : COLOR", CG_PROFILE_GLSLF, "main", nullptr),
                 std::runtime_error);
    // The exception carried the error away; the listing stays.
    EXPECT_EQ(cgGetError(), CG_NO_ERROR);
    EXPECT_NE(std::string(cgGetLastListing(context)).find("ERROR"), std::string::npos);
    // The runtime is intact: the next compile and set work.
    EXPECT_NE(cgCreateProgram(context, CG_SOURCE, kProgram, CG_PROFILE_GLSLF, "main", nullptr), nullptr);
    cgSetParameter2f(parameter("offset"), 1, 2);
    // Removes the handler, so reports from later calls do not throw.
    cgSetErrorHandler(nullptr, nullptr);
    EXPECT_EQ(cgGetError(), CG_NO_ERROR);
}

// Destroying the context also ends its program and parameters, and each stale handle gives its own
// invalid-handle error.
TEST_F(CgRuntime, DestroyingTheContextDestroysItsPrograms) {
    CGparameter scale = parameter("scale");
    cgDestroyContext(context);
    // Keeps TearDown from destroying the context again.
    context = nullptr;
    // Made after the destroy, so only the two calls below are counted.
    kivo::test::CgErrors errors;
    cgSetParameter1f(scale, 1);
    cgDestroyProgram(program);
    ASSERT_EQ(errors.reports().size(), 2u);
    EXPECT_EQ(errors.reports()[0].error, CG_INVALID_PARAM_HANDLE_ERROR);
    EXPECT_EQ(errors.reports()[1].error, CG_INVALID_PROGRAM_HANDLE_ERROR);
}

// ------------------------------------------------------ hostile sources

using kivo::test::repeat;
using kivo::test::runInChild;
using kivo::test::ProcessResult;

// One source the compiler must refuse. Compiled in a child process, it must fail with a single
// report, leave its listing line exactly once, and stay within the time and memory bounds.
struct HostileSource {
    const char* name;
    std::string source;
    const char* listing; // the line that refuses it
    CGprofile profile = CG_PROFILE_GLSLF;
};

void PrintTo(const HostileSource& row, std::ostream* out) {
    *out << row.name;
}

const std::string head = "uniform float x;\nfloat4 main() : COLOR {\n  float y = 0;\n";

std::string caseLabels(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "  case " + std::to_string(i) + ": y = " + std::to_string(i) + "; break;\n";
    return text;
}

// `uniform float x`, then M0 = x and each Mi = M(i-1)+M(i-1), each
// directive led by `hash`, lines ended by `end`; the entry returns M`last`.
std::string doublingMacros(const std::string& hash, int last, const std::string& end) {
    std::string text = "uniform float x;" + end + hash + "define M0 x" + end;
    for (int i = 1; i <= last; ++i)
        text += hash + "define M" + std::to_string(i) + " M" + std::to_string(i - 1) + "+M" + std::to_string(i - 1) + end;
    // main uses only the top macro, so the whole expansion lands in one return statement.
    return text + "float4 main() : COLOR { return M" + std::to_string(last) + "; }" + end;
}

// S0 holds a float, each Si an S(i-1), on lines 1 to depth + 1; or, with
// `typedefs`, a T(i) named for each S(i-1) on the line before Si.
std::string nestedStructures(int depth, bool typedefs = false) {
    std::string text = "struct S0 { float v; };\n";
    for (int i = 1; i <= depth; ++i)
        text += (typedefs ? "typedef S" + std::to_string(i - 1) + " T" + std::to_string(i) + ";\nstruct S" +
                                std::to_string(i) + " { T" + std::to_string(i) + " a; };\n"
                          : "struct S" + std::to_string(i) + " { S" + std::to_string(i - 1) + " a; };\n");
    // The local of the deepest type makes the compiler read the whole chain, while main returns
    // only x.
    return text + "uniform float x;\nfloat4 main() : COLOR {\n  S" + std::to_string(depth) + " s = (S" +
           std::to_string(depth) + ")0;\n  return x;\n}\n";
}

// `text` with each line ended by `end`.
std::string withLineEnds(std::string text, const std::string& end) {
    // The search resumes after the inserted end. That end may itself hold a '\n', as "\r\n" does,
    // and would otherwise be replaced again without end.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + end.size()))
        text.replace(at, 1, end);
    return text;
}

// f0 to f`last` on lines 1 to last + 1, each calling the one before.
std::string chainedFunctions(int last) {
    std::string text = "float f0(float x) { return x; }\n";
    for (int i = 1; i <= last; ++i)
        text += "float f" + std::to_string(i) + "(float x) { return f" + std::to_string(i - 1) + "(x) + 1; }\n";
    return text + "uniform float x;\nfloat4 main() : COLOR { return f" + std::to_string(last) + "(x); }\n";
}

std::string manyConstants(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "static const float c" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    return text + "uniform float x;\nfloat4 main() : COLOR { return x + c7; }\n";
}

std::vector<HostileSource> hostileSources() {
    std::string macros = "uniform float x;\n#define M0 x\n";
    for (int i = 1; i <= 18; ++i)
        macros += "#define M" + std::to_string(i) + " M" + std::to_string(i - 1) + "+M" + std::to_string(i - 1) + "\n";
    macros += "float4 main() : COLOR { return M18; }\n"; // 262,144 terms
    // A main that reads one element, so the array is used.
    const std::string useA = "float4 main() : COLOR { return a[0]; }\n";
    return {
        // Four values an element: more than an int counts.
        {"ArrayOverflowingAnInt", "uniform float4 a[2147483647];\n" + useA,
         "program:1: 'a' : the program's parameters hold more than 65536 values (8589934588 with this one)"},
        {"HugeArray", "uniform float4 a[100000000];\n" + useA,
         "program:1: 'a' : the program's parameters hold more than 65536 values (400000000 with this one)"},
        {"ArraysTooLargeTogether",
         "uniform float4 a[10000];\nuniform float4 b[10000];\nfloat4 main() : COLOR { return a[0] + b[0]; }\n",
         "program:2: 'b' : the program's parameters hold more than 65536 values (80000 with this one)"},
        {"DeepParentheses",
         "uniform float x;\nfloat4 main() : COLOR { return " + repeat("(", 5000) + "x" + repeat(")", 5000) + "; }\n",
         "program:2: '(' : brackets nested deeper than 256"},
        {"LongExpression", "uniform float x;\nfloat4 main() : COLOR {\n  return x" + repeat(" + x", 200000) + ";\n}\n",
         "program:3: 'x' : a statement of more than 10000 tokens"},
        {"LongExpressionFromMacros", macros, "program:21: 'x' : a statement of more than 10000 tokens"},
        {"ManyIfs",
         "uniform float x;\nfloat4 main() : COLOR {\n  float y = 0;\n" + repeat("  if (x > 0) y += x;\n", 3000) +
             "  return y;\n}\n",
         "program:2052: 'if' : more than 2048 if, for, while, do and switch statements and case labels"},
        // One past each bound (withinTheBounds() holds each at its bound).
        {"ValuesOnePastTheBound", "uniform float4 a[16385];\n" + useA,
         "program:1: 'a' : the program's parameters hold more than 65536 values (65540 with this one)"},
        // Brackets in a comment are none; its lines count.
        {"NestingOnePastTheBound",
         "/* (((\n ((( */ uniform float x;\nfloat4 main() : COLOR { return " + repeat("(", 256) + "x" +
             repeat(")", 256) + "; }\n",
         "program:3: '(' : brackets nested deeper than 256"},
        {"StatementOnePastTheBound",
         "uniform float x;\nfloat4 main() : COLOR {\n  float y = 0;\n  y = x" + repeat(" + x", 4999) +
             ";\n  return y;\n}\n",
         "program:4: 'x' : a statement of more than 10000 tokens"},
        {"ControlFlowOnePastTheBound",
         "uniform float x;\nfloat4 main() : COLOR {\n  float y = 0;\n" + repeat("  if (x > 0) y += x;\n", 2049) +
             "  return y;\n}\n",
         "program:2052: 'if' : more than 2048 if, for, while, do and switch statements and case labels"},
        // Every kind counts: 12 a line on lines 4 to 173, then 7 `if`, a
        // `switch`, and the 2049th is the `do` of line 182.
        {"ControlFlowOfEveryKind",
         "uniform float x;\nfloat4 main() : COLOR {\n  float y = 0;\n" +
             repeat("  if (x > 0) y += x; for (int i = 0; i < 2; ++i) y += x; while (y < x) y += x;"
                    " switch (int(x)) { case 1: y += x; break; default: break; }" +
                        repeat(" if (x > 1) y += x;", 7) + "\n",
                    170) +
             repeat("  if (x > 0) y += x;\n", 7) + "  switch (int(x)) { default: break; }\n" +
             "  do { y += x; } while (y < x);\n  return y;\n}\n",
         "program:182: 'do' : more than 2048 if, for, while, do and switch statements and case labels"},
        // The GL driver turns each `case` into a test of all before it and
        // unrolls loops: a thousand of either takes it seconds.
        {"ManyCaseLabels",
         "uniform float x;\nfloat4 main() : COLOR {\n  float y = 0;\n  switch (int(x)) {\n" + caseLabels(3000) +
             "  default: break;\n  }\n  return y;\n}\n",
         "program:517: 'case' : more than 512 loops and case labels"},
        {"ManyLoops", head + repeat("  for (int i = 0; i < 2; ++i) y += x;\n", 513) + "  return y;\n}\n",
         "program:516: 'for' : more than 512 loops and case labels"},
        // An `else` nests: the driver's parser gives up on a chain of 2,000.
        {"ElseIfChainOnePastTheBound", kivo::test::elseIfChain(1025),
         "program:1028: 'if' : control flow nested deeper than 1024"},
        {"NestedIfsOnePastTheBound", head + repeat("  if (x > 0)\n", 1025) + "  y += x;\n  return y;\n}\n",
         "program:1028: 'if' : control flow nested deeper than 1024"},
        // Directives as the preprocessor reads them, however written: a
        // doubling chain of macros to 32,767 tokens, which overflowed the
        // caller's stack when read as having no macros.
        {"MacrosAfterAComment", doublingMacros("#/**/", 14, "\n"),
         "program:17: 'x' : a statement of more than 10000 tokens"},
        {"MacrosAfterAContinuation", doublingMacros("#\\\n", 14, "\n"),
         "program:32: 'x' : a statement of more than 10000 tokens"},
        {"MacrosWithCarriageReturns", doublingMacros("#", 14, "\r"),
         "program:1: 'x' : a statement of more than 10000 tokens"},
        {"MacrosWithCrLf", doublingMacros("#", 14, "\r\n"),
         "program:17: 'x' : a statement of more than 10000 tokens"},
        // Types nest like brackets: a chain of 10,000 structures.
        {"StructuresNestedTooDeep", nestedStructures(10000),
         "program:257: 'S256' : types nested deeper than 256"},
        {"StructuresNestedThroughTypedefs", nestedStructures(10000, true),
         "program:513: 'S256' : types nested deeper than 256"},
        // Without a `#`, the scan itself must read every line end as the
        // compiler does, or a comment would hide the rest from it.
        {"StructuresAfterACommentWithCarriageReturns", withLineEnds("// S0 to S10000\n" + nestedStructures(10000), "\r"),
         "program:258: 'S256' : types nested deeper than 256"},
        // Arrays besides the parameters count too; glslang would make a
        // node for each element, with or without an initializer.
        {"StaticArrayWithAnInitializer",
         "static const float t[10000000] = {1};\nuniform float x;\nfloat4 main() : COLOR { return t[int(x)]; }\n",
         "program:1: 't' : the program's arrays and structures hold more than 65536 values (10000000 with this one)"},
        {"StaticArray",
         "static const float t[10000000];\nuniform float x;\nfloat4 main() : COLOR { return t[int(x)]; }\n",
         "program:1: 't' : the program's arrays and structures hold more than 65536 values (10000000 with this one)"},
        {"LocalArray",
         "uniform float x;\nfloat4 main() : COLOR {\n  float a[100000000];\n  a[int(x)] = x;\n  return a[int(x * 2)];\n}\n",
         "program:3: 'a' : the program's arrays and structures hold more than 65536 values (100000000 with this one)"},
        {"UnsizedArrayWithALongInitializer",
         "static const float t[] = {" + repeat("1, ", 69999) + "1};\nuniform float x;\n"
         "float4 main() : COLOR { return t[int(x)]; }\n",
         "program:1: 't' : the program's arrays and structures hold more than 65536 values (70000 with this one)"},
        {"ArrayOfArrays",
         "uniform float x;\nfloat4 main() : COLOR {\n  float a[1000][10000];\n  a[0][int(x)] = x;\n  return a[int(x)][1];\n}\n",
         "program:3: 'a' : the program's arrays and structures hold more than 65536 values (10000000 with this one)"},
        {"ArrayAsASecondName",
         "static float b, a[10000000];\nuniform float x;\nfloat4 main() : COLOR { return a[int(x)]; }\n",
         "program:1: 'a' : the program's arrays and structures hold more than 65536 values (10000000 with this one)"},
        // Sizes are constant expressions of the language: the scan reads
        // the common ones, glslang folds the others before it builds an
        // element (this initializer would take it seconds and gigabytes).
        {"ArraySizeFromMax",
         "static const int N = max(100000000, 1);\nuniform float x;\n"
         "float4 main() : COLOR {\n  float a[N];\n  return a[int(x)];\n}\n",
         "program:4: 'a' : the program's arrays and structures hold more than 65536 values (100000000 with this one)"},
        {"ArraySizeFromAConditionalWithAParameter",
         "static const int K = 3;\nuniform float4 p[16000];\nstatic float4 a[K > 2 ? 1000 : (int)2.5];\n"
         "float4 main() : COLOR { return p[0] + a[0]; }\n",
         "program:2: 'p' : the program's parameters, arrays and structures hold more than 65536 values (68000 with this "
         "one)"},
        {"ArraySizeOnlyTheCompilerReads",
         "static const float t[abs(-10000000)] = {1};\nuniform float x;\nfloat4 main() : COLOR { return t[int(x)]; }\n",
         "program:1: 't' : the program's arrays and structures hold more than 65536 values (10000000 with this one)"},
        {"MemberSizeOnlyTheCompilerReads",
         "uniform float x;\nstruct S { float4 v[clamp(100000000, 1, 100000000)]; };\n"
         "float4 main() : COLOR {\n  S s = (S)0;\n  return s.v[int(x)];\n}\n",
         "program:4: 's' : the program's arrays and structures hold more than 65536 values (400000000 with this one)"},
        {"LocalSizeOnlyTheCompilerReadsWithADirective",
         "#define N abs(-1000)\nuniform float4 p[16000];\n"
         "float4 main() : COLOR {\n  float4 a[N];\n  a[0] = p[1];\n  return p[0] + a[0];\n}\n",
         "program:2: 'p' : the program's parameters, arrays and structures hold more than 65536 values (68000 with this "
         "one)"},
        // Each of those costs glslang a parse of the text before it.
        {"ManySizesOnlyTheCompilerReads",
         "uniform float x;\nfloat4 main() : COLOR {\n" + repeat("  { float a[abs(-2)]; a[0] = x; }\n", 17) +
             "  return x;\n}\n",
         "program:19: 'a' : more than 16 array sizes that only the compiler can read"},
        {"ArraySizeThatIsNoConstant",
         "uniform float x;\nfloat4 main() : COLOR {\n  float a[abs(x)] = {x};\n  return a[0];\n}\n",
         "program:3: 'a' : the size of an array must be a constant integer expression"},
        {"ArraySizeFromConstants",
         "static const int N = 1000;\nstatic const int M = N * (N + 1);\nuniform float x;\n"
         "float4 main() : COLOR {\n  float4 a[M];\n  return a[int(x)];\n}\n",
         "program:5: 'a' : the program's arrays and structures hold more than 65536 values (4004000 with this one)"},
        {"ArraysOfStructures",
         "struct S { float4 v[100]; };\nuniform float x;\nfloat4 main() : COLOR {\n  S s[200];\n  return s[int(x)].v[0];\n}\n",
         "program:4: 's' : the program's arrays and structures hold more than 65536 values (80000 with this one)"},
        {"ArraysWithAParameter",
         "uniform float4 p[16000];\nstatic float4 a[1000];\nfloat4 main() : COLOR { return p[0] + a[0]; }\n",
         "program:1: 'p' : the program's parameters, arrays and structures hold more than 65536 values (68000 with this "
         "one)"},
        // Also when the preprocessor reads the source first.
        {"ArraysWithAParameterAndADirective",
         "#define N 1000\nuniform float4 p[16000];\nstatic float4 a[N];\nfloat4 main() : COLOR { return p[0] + a[0]; }\n",
         "program:2: 'p' : the program's parameters, arrays and structures hold more than 65536 values (68000 with this "
         "one)"},
        // Constructs that glslang's SPIR-V generator or the optimiser crash on.
        {"StructureParameterHoldingASampler",
         "struct input { float2 texture_size; sampler2D tex; };\n"
         "float4 main(float2 uv : TEXCOORD0, uniform input IN) : COLOR { return tex2D(IN.tex, uv * IN.texture_size); }\n",
         "program:2: 'IN' : structure parameters are not supported"},
        // Unread, such a parameter crashes the optimiser beside another
        // parameter of the entry, uniform or varying, read or not.
        {"StructureParameterHoldingASamplerLeftUnread",
         "struct input { float2 texture_size; sampler2D tex; };\n"
         "float4 main(float2 uv : TEXCOORD0, uniform input IN, uniform sampler2D s) : COLOR { return tex2D(s, uv); }\n",
         "program:2: 'IN' : structure parameters are not supported"},
        {"StructureParameterHoldingASamplerBesideAVarying",
         "struct input { float2 texture_size; sampler2D tex; };\n\n"
         "float4 main(float2 uv : TEXCOORD0, float4 col : COLOR0, uniform input IN) : COLOR { return col * uv.x; }\n",
         "program:3: 'IN' : structure parameters are not supported"},
        {"BoolMatrixFromValues",
         "uniform float x;\nfloat4 main() : COLOR {\n  bool2x2 m = bool2x2(x > 0, x > 1, x > 2, x > 3);\n"
         "  return m[0][1] ? 1 : 0;\n}\n",
         "program:3: 'bool2x2' : a bool matrix built from values that are not constants is not supported"},
        {"BoolMatrixFromACast",
         "uniform float x;\nfloat4 main() : COLOR {\n  bool3x3 m = (bool3x3)x;\n  return m[2][1] ? 1 : 0;\n}\n",
         "program:3: 'bool3x3' : a bool matrix built from values that are not constants is not supported"},
        // glslang reads freed memory for a structure named after one of its
        // built-ins; every name with their prefix is refused, also one that
        // a macro makes.
        {"StructureNamedAfterABuiltIn",
         "struct gl_InstanceID { float d; };\nfloat4 main(float4 p : POSITION) : POSITION { return p; }\n",
         "program:1: 'gl_InstanceID' : names beginning with gl_ are reserved", CG_PROFILE_GLSLV},
        {"StructureNamedAfterABuiltInByAMacro",
         "#define BUILTIN(name) gl_ ## name\nstruct BUILTIN(VertexID) { float d; };\n"
         "float4 main(float4 p : POSITION) : POSITION { return p; }\n",
         "program:2: 'gl_VertexID' : names beginning with gl_ are reserved", CG_PROFILE_GLSLV},
        {"LocalNamedWithTheBuiltInsPrefix",
         "uniform float x;\nfloat4 main() : COLOR {\n  float gl_y = x;\n  return gl_y;\n}\n",
         "program:3: 'gl_y' : names beginning with gl_ are reserved"},
        // A file-scope structure holding a sampler, which the front end
        // splits: its values never reached the program, which drew black.
        // A global is a uniform, with or without the word.
        {"UniformStructureHoldingASampler",
         "struct S { sampler2D t; float4 c; };\nuniform S s;\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR { return tex2D(s.t, uv) * s.c; }\n",
         "program: 's' : structure parameters are not supported"},
        {"GlobalStructureHoldingASampler",
         "struct S { sampler2D t; float4 c; };\nS s;\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR { return tex2D(s.t, uv) * s.c; }\n",
         "program: 's' : structure parameters are not supported"},
        {"UniformArrayOfStructuresHoldingASampler",
         "struct S { sampler2D t; float4 c; };\nuniform S s[2];\n"
         "float4 main(float2 uv : TEXCOORD0) : COLOR { return tex2D(s[1].t, uv) * s[0].c; }\n",
         "program: 's' : structure parameters are not supported"},
        // What grows faster than the program.
        {"ManyFunctions", chainedFunctions(10000), "program:1025: 'f1024' : more than 1024 functions"},
        {"DeepCalls", chainedFunctions(64), "program:65: 'f64' : calls nested deeper than 64"},
        {"ManyDeclarations", manyConstants(30000), "program:4097: 'c4096' : more than 4096 declarations"},
    };
}

// Each refused source is compiled in a child process of its own.
class CgHostileSource : public ::testing::TestWithParam<HostileSource> {};

// Each in a process of its own: before these were refused, some ended the
// process or took gigabytes.
TEST_P(CgHostileSource, IsRefusedWithAListingLineAndTheProcessGoesOn) {
    const HostileSource& row = GetParam();
    // The child writes its findings to standard output as lines that the parent compares whole,
    // and the listing to standard error. It is given 240 seconds.
    const ProcessResult result = runInChild(
        [&row]() -> int {
            // ru_maxrss is the peak resident size, in kilobytes on Linux, so the difference is how
            // far the peak rose during the compile.
            rusage before, after;
            getrusage(RUSAGE_SELF, &before);
            // Collects the reports of this child only.
            kivo::test::CgErrors errors;
            CGcontext context = cgCreateContext();
            // Only the one compile is timed.
            const auto start = kivo::test::processCpuTime();
            const CGprogram program =
                cgCreateProgram(context, CG_SOURCE, row.source.c_str(), row.profile, "main", nullptr);
            const auto took = kivo::test::processCpuTime() - start;
            getrusage(RUSAGE_SELF, &after);
            std::cout << (program ? "a program" : "no program") << "\n";
            // Each report's code is printed as a number. The expected output allows exactly one,
            // equal to what cgGetError gives.
            for (const auto& report : errors.reports())
                std::cout << "reported " << report.error << "\n";
            std::cout << "cgGetError " << cgGetError() << "\n";
            // The parent looks for the refusing line in this output.
            std::cerr << cgGetLastListing(context);
            // Kilobytes to megabytes. A peak never falls, so the difference is not negative.
            const long grownMb = (after.ru_maxrss - before.ru_maxrss) / 1024;
            if (grownMb < 256)
                std::cout << "memory bounded\n";
            else
                std::cout << "memory grew " << grownMb << " MB\n";
            // Refused before anything that grows with the source runs.
            if (took < std::chrono::seconds(10))
                std::cout << "time bounded\n";
            else
                std::cout << "took " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s of CPU\n";
            // The runtime works on.
            std::cout << (cgCreateProgram(context, CG_SOURCE, kProgram, CG_PROFILE_GLSLF, "main", nullptr)
                              ? "the next program compiles"
                              : "the next program fails")
                      << "\n";
            return 0;
        },
        std::chrono::seconds(240));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Exactly one report and one pending error, memory and time within their bounds, and kProgram
    // still compiling afterwards in the same context.
    EXPECT_EQ(result.out,
              "no program\nreported 1\ncgGetError 1\nmemory bounded\ntime bounded\nthe next program compiles\n");
    // Once: the members of a structure do not each repeat its line.
    const std::string line = std::string("ERROR: ") + row.listing + "\n";
    // The line must appear, and must not appear again after it.
    const std::size_t at = result.err.find(line);
    EXPECT_NE(at, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(line, at + 1), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Sources, CgHostileSource, ::testing::ValuesIn(hostileSources()),
                         [](const ::testing::TestParamInfo<HostileSource>& info) { return info.param.name; });

// Sources at the bounds, each with one parameter `float x`.
struct DeepSource {
    const char* name;
    std::string source;
};

void PrintTo(const DeepSource& row, std::ostream* out) {
    *out << row.name;
}

std::vector<DeepSource> withinTheBounds() {
    // Twelve doubling levels give M12 4096 terms and 4095 plus signs, below a statement's 10000
    // tokens, where the 18 levels in hostileSources pass it.
    std::string macros = "uniform float x;\n#define M0 x\n";
    for (int i = 1; i <= 12; ++i)
        macros += "#define M" + std::to_string(i) + " M" + std::to_string(i - 1) + "+M" + std::to_string(i - 1) + "\n";
    macros += "float4 main() : COLOR { return M12; }\n"; // 4,096 terms
    // ValuesAtTheBound counts 16383 × 4 + 3 + 1 = 65536 values, exactly the bound, which 16385
    // float4 pass.
    return {
        {"Deepest", kivo::test::deepestProgram()},
        {"ValuesAtTheBound", "uniform float4 a[16383];\nuniform float3 b;\nuniform float x;\n"
                             "float4 main() : COLOR { return a[int(x)] + b.xyzx; }\n"},
        {"NestingAtTheBound",
         "uniform float x;\nfloat4 main() : COLOR { return " + repeat("(", 255) + "x" + repeat(")", 255) + "; }\n"},
        {"StatementAtTheBound", head + "  y = -x" + repeat(" + x", 4998) + ";\n  return y;\n}\n"},
        {"ControlFlowAtTheBound", head + repeat("  if (x > 0) y += x;\n", 2048) + "  return y;\n}\n"},
        // Only what the preprocessor leaves counts.
        {"ControlFlowLeftOutByThePreprocessor", head + "#if 0\n" + repeat("  if (x > 0) y += x;\n", 3000) +
                                                    "#endif\n" + repeat("  if (x > 0) y += x;\n", 10) +
                                                    "  return y;\n}\n"},
        {"TypesNestedAtTheBound", nestedStructures(255)},
        // However its directives are written, a source with macros compiles
        // on the compiler's own stack.
        {"MacrosAfterAComment", doublingMacros("#/**/", 12, "\n")},
        {"MacrosAfterAContinuation", doublingMacros("#\\\n", 12, "\n")},
        {"MacrosWithCarriageReturns", doublingMacros("#", 12, "\r")},
        {"LongExpressionFromMacros", macros},
        // Array sizes written as constant expressions, of which glslang
        // folds those the scan cannot read (`abs`, here in each kind of
        // place: a block of a loop, a structure, a parameter).
        {"ArraySizeFromMax", "static const int K = 4;\nuniform float x;\n"
                             "float4 main() : COLOR { float a[max(K, 2)]; a[0] = x; return a[int(x)]; }\n"},
        {"ArraySizeFromMin", "static const int K = 4;\nuniform float x;\n"
                             "float4 main() : COLOR { float a[min(K, 8)]; a[0] = x; return a[int(x)]; }\n"},
        {"ArraySizeFromACast", "uniform float x;\nfloat4 main() : COLOR { float a[(int)4]; a[0] = x; return a[int(x)]; }\n"},
        {"ArraySizeFromAConditional", "static const int K = 4;\nuniform float x;\n"
                                      "float4 main() : COLOR { float a[K > 2 ? K : 2]; a[0] = x; return a[int(x)]; }\n"},
        {"ArraySizesOnlyTheCompilerReads",
         "struct S { float v[abs(-3)]; };\nuniform float x;\n"
         "float f(float q[abs(-3)]) { return q[1]; }\n"
         "float4 main() : COLOR {\n  float y = 0;\n"
         "  do { float a[abs(-4)] = {x, x, x, x}; y += a[3]; } while (y < 0);\n"
         "  S s = (S)x;\n  return f(s.v) + y;\n}\n"},
        // The scan reads these itself: of each kind more than glslang could
        // be asked for.
        {"ManySizesTheScanReads",
         "static const int K = 4;\nuniform float x;\nfloat4 main() : COLOR {\n  float y = 0;\n" +
             repeat("  { float a[max(K, 2)], b[min(K, 8)], c[(int)4.5], d[K > 2 ? K : 2];"
                    " a[0] = b[0] = c[0] = d[0] = x; y += a[0] + b[0] + c[0] + d[0]; }\n",
                    17) +
             "  return y;\n}\n"},
        // Too deep for the scan to read on this stack: glslang folds them.
        {"DeepArraySize", "uniform float x;\nfloat4 main() : COLOR {\n  float a[" + repeat("-(", 250) + "4" +
                              repeat(")", 250) + "];\n  a[0] = x;\n  return a[int(x)];\n}\n"},
        {"LongUnaryArraySize", "uniform float x;\nfloat4 main() : COLOR {\n  float a[" + repeat("- ", 9000) +
                                   "4];\n  a[0] = x;\n  return a[int(x)];\n}\n"},
        // What glslang crashes on is refused only as far as it must be.
        {"BoolVectorsAndAConstantBoolMatrix",
         "uniform float x;\nfloat4 main() : COLOR {\n  bool2 b = bool2(x > 0, x > 1);\n"
         "  bool2x2 m = bool2x2(true, false, true, true);\n  return b.x && m[0][0] ? x : 0;\n}\n"},
        // The elements of an initializer list are statements of their own.
        {"LongInitializerList",
         "uniform float x;\nstatic const float t[6000] = {" + repeat("1, ", 5999) +
             "1};\nfloat4 main() : COLOR { return t[int(x)] * x; }\n"},
    };
}

// Sources that are deep but within every bound, each compiled on a thread with a small stack in a
// child process.
class CgDeepSource : public ::testing::TestWithParam<DeepSource> {};

// The front end runs on a stack of its own: a program as deep as the limits
// allow, in any one way, compiles also on a thread whose stack it would
// overflow.
TEST_P(CgDeepSource, CompilesOnAThreadWithASmallStack) {
    const DeepSource& row = GetParam();
    const ProcessResult result = runInChild(
        [&row]() -> int {
            // Holds the source by reference. The source outlives the thread, which is joined
            // before the child returns.
            struct Job {
                const std::string& source;
                CGcontext context;
                CGprogram program;
            } job = {row.source, cgCreateContext(), nullptr};
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstacksize(&attributes, 512 * 1024);
            pthread_t thread;
            // pthread_create takes a plain function pointer, so the lambda captures nothing and
            // reaches the job through its argument.
            const auto compile = [](void* data) -> void* {
                Job& job = *static_cast<Job*>(data);
                job.program =
                    cgCreateProgram(job.context, CG_SOURCE, job.source.c_str(), CG_PROFILE_GLSLF, "main", nullptr);
                return nullptr;
            };
            // Returns 2 to tell a failed thread creation apart from a failed compile, which
            // returns 1.
            if (pthread_create(&thread, &attributes, compile, &job) != 0)
                return 2;
            // The job is read only after the thread has ended.
            pthread_join(thread, nullptr);
            // Shown by the parent when the exit code is not 0.
            std::cerr << cgGetLastListing(job.context);
            // A program alone is not enough: its parameter x must be found too.
            return job.program && cgGetNamedParameter(job.program, "x") ? 0 : 1;
        },
        std::chrono::seconds(240));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Sources, CgDeepSource, ::testing::ValuesIn(withinTheBounds()),
                         [](const ::testing::TestParamInfo<DeepSource>& info) { return info.param.name; });

// ------------------------------------------------------------------ macros

// Kilobytes of macros that would expand to 2^30 tokens, in each form a
// macro can grow in.
std::vector<HostileSource> explodingMacros() {
    // Each Mi() calls M(i-1)() twice by a name pasted together.
    std::string pasted = "uniform float x;\n#define CAT(a, b) a ## b\n#define M0() x\n";
    // Each S i writes S(i-1) twice, so S30 is 2^30 statements of `y += x;`. Each is within the
    // statement bound, so only the total expansion can stop it.
    std::string statements = "uniform float x;\nfloat4 main() : COLOR {\n  float y = 0;\n#define S0 y += x;\n";
    // M0 is one name of 10000 letters, so M30 would be 2^30 copies of that name. The listing
    // expects the bound of 8000000 bytes.
    std::string longNames = "#define M0 " + repeat("n", 10000) + "\n";
    for (int i = 1; i <= 30; ++i) {
        const std::string n = std::to_string(i), before = std::to_string(i - 1);
        // CAT pastes M and the lower level into the name of the macro below, which the trailing ()
        // then calls.
        pasted += "#define M" + n + "() CAT(M, " + before + ")()+CAT(M, " + before + ")()\n";
        statements += "#define S" + n + " S" + before + " S" + before + "\n";
        longNames += "#define M" + n + " M" + before + " M" + before + "\n";
    }
    pasted += "float4 main() : COLOR { return M30(); }\n";
    statements += "  S30\n  return y;\n}\n";
    longNames += "uniform float x;\nfloat4 main() : COLOR { return M30; }\n";
    return {
        // Expansion stops where its output passes a statement's bound.
        {"DoublingChain", doublingMacros("#", 30, "\n"), "program:33: 'x' : a statement of more than 10000 tokens"},
        {"NamesPastedTogether", pasted, "program:34: 'x' : a statement of more than 10000 tokens"},
        // Each argument expands before its call does: nothing is output
        // before the work is done.
        {"NestedCalls",
         "uniform float x;\n#define D(a) a a\nfloat4 main() : COLOR { return " + repeat("D(", 30) + "x" +
             repeat(")", 30) + "; }\n",
         "program:3: 'D' : macros expand to more than 250000 tokens"},
        // Statements each within the bounds.
        {"DoublingStatements", statements, "program:35: 'S30' : macros expand to more than 250000 tokens"},
        {"LongNames", longNames, "program:33: 'M30' : macros expand to more than 8000000 bytes"},
    };
}

// Sources whose macros would grow without bound, each measured in a child process.
class CgMacroExpansion : public ::testing::TestWithParam<HostileSource> {};

// CLOCK_PROCESS_CPUTIME_ID counts the CPU time of every thread of the process, so a compile on
// another thread is included.
double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Measured in a process of its own: the processor time of all its threads
// (the compile runs on one of its own) and the growth of its resident
// memory, under the sanitizers.
TEST_P(CgMacroExpansion, StopsWithinTwoSecondsAnd200MB) {
    const HostileSource& row = GetParam();
    const ProcessResult result = runInChild(
        [&row]() -> int {
            // Peak resident memory before and after, as in the refused sources.
            rusage before, after;
            getrusage(RUSAGE_SELF, &before);
            CGcontext context = cgCreateContext();
            const double start = processorSeconds();
            const CGprogram program =
                cgCreateProgram(context, CG_SOURCE, row.source.c_str(), CG_PROFILE_GLSLF, "main", nullptr);
            // The processor time of the compile only.
            const double took = processorSeconds() - start;
            getrusage(RUSAGE_SELF, &after);
            std::cout << (program ? "a program" : "no program") << "\ncgGetError " << cgGetError() << "\n";
            std::cerr << cgGetLastListing(context);
            const long grownMb = (after.ru_maxrss - before.ru_maxrss) / 1024;
            // 200 MB and 2 s, tighter than the refused sources' 256 MB and 10 s.
            std::cout << (grownMb < 200 ? "memory bounded" : "memory grew " + std::to_string(grownMb) + " MB") << "\n"
                      << (took < 2 ? "time bounded" : "took " + std::to_string(took) + " s") << "\n";
            return 0;
        },
        std::chrono::seconds(120));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // No CgErrors is made here, so there are no "reported" lines.
    EXPECT_EQ(result.out, "no program\ncgGetError 1\nmemory bounded\ntime bounded\n");
    // The refusing line must appear at least once.
    EXPECT_NE(result.err.find(std::string("ERROR: ") + row.listing + "\n"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Sources, CgMacroExpansion, ::testing::ValuesIn(explodingMacros()),
                         [](const ::testing::TestParamInfo<HostileSource>& info) { return info.param.name; });

// A source that compiles, with names that the preprocessor must keep or drop.
struct MacroUse {
    const char* name;
    std::string source;
    std::vector<std::string> parameters; // the program must have these
    std::vector<std::string> absent;     // and not these
    // Most compiles leave an empty listing; a row names here the warnings it must give.
    std::string listing = "";            // the compile's
};

void PrintTo(const MacroUse& row, std::ostream* out) {
    *out << row.name;
}

const std::string returnScale = "float4 main() : COLOR { return scale; }\n";

std::vector<MacroUse> macroUses() {
    return {
        {"ObjectAndFunctionMacros",
         "#define FLOAT float\n#define DECLARE(type, name) uniform type name;\nDECLARE(FLOAT, scale)\n"
         "DECLARE(float4, tint)\nfloat4 main() : COLOR { return scale * tint; }\n",
         {"scale", "tint"}, {}},
        {"PastedNames",
         "#define CAT(a, b) a ## b\n#define NAMED(n) uniform float CAT(n, _level);\nuniform float CAT(sca, le);\n"
         "uniform float CAT(offset, );\nuniform float CAT(, tint);\nNAMED(sea)\n"
         "float4 main() : COLOR { return scale + offset + tint + sea_level; }\n",
         {"scale", "offset", "tint", "sea_level"}, {}},
        {"ConditionsWithArithmeticAndDefined",
         "#define LEVEL 2\n#if LEVEL > 2\nuniform float wrong1;\n#elif defined(LEVEL) && LEVEL * 3 % 4 == 2 && "
         "(1 << 4) == 0x10 && -LEVEL < 0 && LEVEL >= 2 && (LEVEL | 1) == 3 && !defined UNDEFINED && \\\n"
         "2 + 3 * 4 == 14 && 1 << 2 + 1 == 8 && 0 == 1 > 2 && (1 | 6 ^ 3 & 5 == 5) == 7 && (1 || 0 && 0) && "
         "10 - 2 - 3 == 5 && 8 / 2 / 2 == 2\n"
         "uniform float scale;\n#else\nuniform float wrong2;\n#endif\n" + returnScale,
         {"scale"}, {"wrong1", "wrong2"}},
        // The front end gives these names their values in an `#if`.
        {"NamesOfTheFrontEnd",
         "#if __VERSION__ == 500 && __LINE__ == 1\nuniform float scale;\n#else\nuniform float wrong;\n#endif\n" +
             returnScale,
         {"scale"}, {"wrong"}},
        // The line after `#line N` is N, in an `#if` as in the text (a
        // size of 1 here).
        {"NamesOfTheFrontEndAfterALineDirective",
         "#line 100\n#if __LINE__ == 100 && __VERSION__ == __LINE__ * 5\nuniform float scale;\n#else\n"
         "uniform float wrong;\n#endif\nuniform float tint[__LINE__ - 104];\n"
         "float4 main() : COLOR { return scale * tint[0]; }\n",
         {"scale", "tint"}, {"wrong"}},
        // C's rules: `defined` from a macro, character constants, unsigned
        // arithmetic, an operand not evaluated.
        {"ConditionsAsCReadsThem",
         "#define X 0\n#define HAS_X defined(X)\n#if HAS_X && 'A' == 65 && '\\n' == 10 && -1 > 0u && !(0 && 1 / 0)\n"
         "uniform float scale;\n#else\nuniform float wrong;\n#endif\n" + returnScale,
         {"scale"}, {"wrong"}},
        // Taken as C's preprocessor takes them, with its warning.
        {"ExtraTokensAfterDirectives",
         "#define P\n#ifdef P;\nuniform float scale;\n#else P\nuniform float wrong;\n#endif P\n#undef P;\n" + returnScale,
         {"scale"}, {"wrong"},
         "WARNING: program:2: '#ifdef' : extra tokens at end of #ifdef directive\n"
         "WARNING: program:4: '#else' : extra tokens at end of #else directive\n"
         "WARNING: program:6: '#endif' : extra tokens at end of #endif directive\n"
         "WARNING: program:7: '#undef' : extra tokens at end of #undef directive\n"},
        {"NestedConditionsAndUndef",
         "#define A\n#ifdef A\n#ifndef A\nuniform float wrong1;\n#else\n#undef A\n#ifdef A\nuniform float wrong2;\n"
         "#endif\nuniform float scale;\n#endif\n#endif\n#if 0\n#if 1\nuniform float wrong3;\n#endif\n#else\n"
         "uniform float tint;\n#endif\n#if 1\n#elif 0\n#else\nuniform float wrong4;\n#endif\n"
         "float4 main() : COLOR { return scale + tint; }\n",
         {"scale", "tint"}, {"wrong1", "wrong2", "wrong3", "wrong4"}},
        // A macro does not expand inside its own replacement.
        {"SelfReference",
         "float twice(float a) { return 2 * a; }\n#define scale scale\n#define twice(a) twice(a) + a\n"
         "uniform float scale;\nfloat4 main() : COLOR { return 0 * twice(0) + scale; }\n",
         {"scale"}, {}},
        // Nor when an argument brings it back to be read again.
        {"SelfReferenceInAnArgument",
         "#define ID(a) a\nuniform float4 tint;\n#define tint tint.w\nfloat4 main() : COLOR { return ID(tint); }\n",
         {"tint"}, {}},
        // A call over lines, a definition continued, a name defined by the
        // front end's own preamble (`texture`, `fixed4`).
        {"CallsAndDefinitionsOverLines",
         "#define PICK(a, b) \\\n  b\nuniform sampler2D texture;\nuniform float PICK(wrong,\n  scale);\n"
         "fixed4 main(float2 uv : TEXCOORD0) : COLOR { return tex2D(texture, uv) * scale; }\n",
         {"texture", "scale"}, {"wrong"}},
    };
}

class CgPreprocessor : public ::testing::TestWithParam<MacroUse> {};

TEST_P(CgPreprocessor, ReadsDirectivesAndMacrosAsCDoes) {
    const MacroUse& row = GetParam();
    CGcontext context = cgCreateContext();
    // Every row must compile; on failure the listing is shown.
    const CGprogram program = cgCreateProgram(context, CG_SOURCE, row.source.c_str(), CG_PROFILE_GLSLF, "main", nullptr);
    ASSERT_NE(program, nullptr) << cgGetLastListing(context);
    // The listing must equal the row's exactly, which is empty for most rows.
    EXPECT_EQ(cgGetLastListing(context), row.listing);
    for (const std::string& name : row.parameters)
        EXPECT_NE(cgGetNamedParameter(program, name.c_str()), nullptr) << name;
    kivo::test::CgErrors errors;
    for (const std::string& name : row.absent)
        EXPECT_EQ(cgGetNamedParameter(program, name.c_str()), nullptr) << name;
    // Destroying the context also destroys the program.
    cgDestroyContext(context);
}

INSTANTIATE_TEST_SUITE_P(Sources, CgPreprocessor, ::testing::ValuesIn(macroUses()),
                         [](const ::testing::TestParamInfo<MacroUse>& info) { return info.param.name; });

// The listing names the lines of the source, whatever the directives did
// to the text before them.
TEST(CgPreprocessor, ListingLinesAreThoseOfTheSource) {
    struct Row {
        const char* name;
        std::string source;
        const char* line; // of the listing
    };
    // `bad` is on the second of these three lines, so the expected line is two past the lines
    // before it.
    const std::string bad = "float4 main() : COLOR {\n  return bad;\n}\n";
    const Row rows[] = {
        {"AfterAGroupLeftOut", "#define A 1\n#if 0\nfoo\nbar\n#endif\n" + bad, "program:7: 'bad' : unknown variable"},
        {"AfterACallOverLines", "#define ADD(a, b) a + b\nfloat4 main() : COLOR {\n  return ADD(1,\n    2) +\n  bad;\n}\n",
         "program:5: 'bad' : unknown variable"},
        {"AfterAContinuedDefinition", "#define LONG 1 + \\\n  2\n" + bad, "program:4: 'bad' : unknown variable"},
        {"InAMacro", "#define USE_BAD bad\n\nfloat4 main() : COLOR {\n  return USE_BAD;\n}\n",
         "program:4: 'bad' : unknown variable"},
        // The name of a macro that takes arguments, called without them.
        {"AtAMacroNameWithoutACall", "#define bad(a) a\nfloat4 main() : COLOR {\n  return bad\n  ;\n}\n",
         "program:3: 'bad' : unknown variable"},
        {"WithCrLf", withLineEnds("#define A 1\n" + bad, "\r\n"), "program:3: 'bad' : unknown variable"},
        {"AfterADefinitionContinuedOverCrLf", withLineEnds("#define LONG 1 + \\\n  2\n" + bad, "\r\n"),
         "program:4: 'bad' : unknown variable"},
        // glslang counts a lone `\r` as no line.
        {"WithCarriageReturns", withLineEnds("#define A 1\n" + bad, "\r"), "program:1: 'bad' : unknown variable"},
        {"AfterADirectiveEndedByACarriageReturn", "#pragma once\r" + bad, "program:2: 'bad' : unknown variable"},
        {"AfterALineDirective", "#define A 1\n#line 100\n" + bad, "program:101: 'bad' : unknown variable"},
        {"AtAnErrorDirective", "#define A 1\n#if A\n#error stop here\n#endif\n" + bad, "program:3: '#error' : stop here"},
        // The header's name as written.
        {"AtAnInclude", "#include <Name.h>\n" + bad,
         "program:1: '#include' : Could not process include directive for header name: Name.h"},
    };
    // One context for all rows; each failed compile replaces the last listing.
    CGcontext context = cgCreateContext();
    kivo::test::CgErrors errors;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row must fail, so the listing read next is that row's own.
        EXPECT_EQ(cgCreateProgram(context, CG_SOURCE, row.source.c_str(), CG_PROFILE_GLSLF, "main", nullptr), nullptr);
        const std::string listing = cgGetLastListing(context);
        EXPECT_NE(listing.find(std::string("ERROR: ") + row.line), std::string::npos) << listing;
    }
    cgDestroyContext(context);
}

// What the preprocessor refuses, said in words at its line.
TEST(CgPreprocessor, RefusesWhatItCannotReadAtItsLine) {
    struct Row {
        const char* name;
        std::string source;
        const char* listing;
    };
    const Row rows[] = {
        {"UnendedCall", "#define F(a) a\nuniform float x;\nfloat4 main() : COLOR { return F(x; }\n",
         "program:3: 'F' : the arguments of the macro call do not end before a directive or the end of the source"},
        {"WrongArgumentCount", "#define F(a, b) a\nuniform float x;\nfloat4 main() : COLOR { return F(x); }\n",
         "program:3: 'F' : macro takes 2 arguments, given 1"},
        {"NoEndif", "\n#if 1\nuniform float x;\nfloat4 main() : COLOR { return x; }\n", "program:2: '#if' : no #endif"},
        {"ElseWithoutIf", "#else\n", "program:1: '#else' : no #if before it"},
        {"DivisionByZero", "#if 1 / 0\n#endif\n", "program:1: '#if' : division by zero"},
        {"DeepCondition", "#if " + repeat("(", 300) + "1" + repeat(")", 300) + "\n#endif\n",
         "program:1: '#if' : an expression nested deeper than 256"},
        {"DeepArguments",
         "#define F(a) a\nuniform float x;\nfloat4 main() : COLOR { return " + repeat("F(", 300) + "x" +
             repeat(")", 300) + "; }\n",
         "program:3: '(' : macro calls nested deeper than 256 in the arguments of macro calls"},
        {"Redefinition", "#define A 1\n#define A 2\n", "program:2: 'A' : macro redefined with another replacement"},
        {"VariableArguments", "#define F(...) __VA_ARGS__\n",
         "program:1: 'F' : macros with a variable number of arguments are not supported"},
        // A `#` made by a macro would be a directive of its own.
        {"HashFromAMacro", "#define H #\nH define X\n", "program:2: '#' : a '#' outside a directive"},
    };
    CGcontext context = cgCreateContext();
    kivo::test::CgErrors errors;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cgCreateProgram(context, CG_SOURCE, row.source.c_str(), CG_PROFILE_GLSLF, "main", nullptr), nullptr);
        // Each refusal reports a compiler error, which is read and cleared here before the next
        // row.
        EXPECT_EQ(cgGetError(), CG_COMPILER_ERROR);
        const std::string listing = cgGetLastListing(context);
        EXPECT_NE(listing.find(std::string("ERROR: ") + row.listing + "\n"), std::string::npos) << listing;
    }
    cgDestroyContext(context);
}

// The SPIR-V validator reads every program small enough for it, with or
// without directives: here it refuses a sampler chosen at run time, which
// glslang turns into SPIR-V no GL may take.
TEST(CgPreprocessor, TheValidatorReadsSmallProgramsWithDirectives) {
    // HALF comes from a constant in one source and from a macro in the other. Both must reach the
    // validator and give the same refusal.
    const std::string chosenSampler = "uniform sampler2D a;\nuniform sampler2D b;\n"
                                      "float4 main(float2 uv : TEXCOORD0) : COLOR {\n  sampler2D s = a;\n"
                                      "  if (uv.x > HALF) s = b;\n  return tex2D(s, uv);\n}\n";
    CGcontext context = cgCreateContext();
    kivo::test::CgErrors errors;
    for (const std::string& source : {"static const float HALF = 0.5;\n" + chosenSampler, "#define HALF 0.5\n" + chosenSampler}) {
        SCOPED_TRACE(source.substr(0, 30));
        EXPECT_EQ(cgCreateProgram(context, CG_SOURCE, source.c_str(), CG_PROFILE_GLSLF, "main", nullptr), nullptr);
        EXPECT_EQ(cgGetError(), CG_COMPILER_ERROR);
        const std::string listing = cgGetLastListing(context);
        // The validator's own message, quoted in the listing.
        EXPECT_NE(listing.find("Result type cannot be OpTypeSampledImage"), std::string::npos) << listing;
    }
    cgDestroyContext(context);
}

} // namespace
