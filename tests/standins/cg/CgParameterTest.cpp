// Parameter kinds through real GL: each row declares one parameter in a tiny
// program of one stage, sets it, renders into a float target and reads the
// value back. The first value is set before the program is loaded, the
// second while it is bound.

#include "standins/cg/CgGL.h"
#include "tests/standins/cg/CgTestSupport.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <functional>

using kivo::test::Rgba;

namespace {

// Two textures of each dimension, indexed by the round. Entry 0 is bound by a sampler row's first
// set and entry 1 by its second, so the second draw must show the negated values.
struct Textures {
    unsigned texture1D[2];
    unsigned texture2D[2];
};

// One parameter kind in one stage. The test declares it by `declaration`, renders `expression`
// into the target, calls `set` with round 0 and then 1, and compares the centre pixel with
// `expected` of the same round.
struct ParameterCase {
    const char* name;
    bool vertexStage;
    const char* declaration; // of the uniform "value"
    const char* expression;  // a float4 made from "value"
    CGtype type;             // as cgGetParameterType reports it
    // Compared with cgGetArrayType only when arraySize is not zero; every other row leaves it
    // CG_UNKNOWN_TYPE.
    CGtype elementType;      // of an array
    // What cgGetArrayTotalSize must give, so 0 for each kind that is not an array.
    int arraySize;
    // Called with round 0 before the programs are loaded and with round 1 while they are bound.
    // Sampler rows pick their texture from the Textures by the round.
    std::function<void(CGparameter, int round, const Textures&)> set;
    Rgba expected[2];
};

// Lets gtest print a row in a failure message by its stage and name instead of its bytes.
void PrintTo(const ParameterCase& row, std::ostream* out) {
    *out << (row.vertexStage ? "vertex " : "fragment ") << row.name;
}

// Odd numbers from 1 to 63. The IntArray expression reads elements 0, 17 and 31, so it gives 1, 35
// and 63.
const int kInts[32] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31,
                       33, 35, 37, 39, 41, 43, 45, 47, 49, 51, 53, 55, 57, 59, 61, 63};
// Not zero only in the three elements the expression reads. The second round therefore gives -2, 4
// and -6, which shows that all 32 values were replaced.
const int kOtherInts[32] = {-2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -6};
// Row-major, with a distinct value in every place so a transposed upload
// shows.
const float kMatrix[16] = {1, 2, 0, 0, 0, 1, 3, 0, 0, 0, 1, 4, 5, 0, 0, 1};
// Ones on the anti-diagonal, so multiplying by (1, 2, 3, 4) reverses the vector to (4, 3, 2, 1).
const float kOtherMatrix[16] = {0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0};

void setTexture(CGparameter parameter, unsigned texture) {
    cgGLSetTextureParameter(parameter, texture);
}

// Each of the 11 kinds once for the fragment stage and then once for the vertex stage, 22 rows in
// that order.
std::vector<ParameterCase> cases() {
    std::vector<ParameterCase> rows;
    for (const bool vertex : {false, true}) {
        rows.push_back({"Float", vertex, "uniform float value", "float4(value, 0, 0, 1)", CG_FLOAT, CG_UNKNOWN_TYPE, 0,
                        [](CGparameter p, int round, const Textures&) { cgSetParameter1f(p, round ? 2.5f : 0.25f); },
                        {{0.25f, 0, 0, 1}, {2.5f, 0, 0, 1}}});
        rows.push_back({"Float2", vertex, "uniform float2 value", "float4(value, 0, 1)", CG_FLOAT2, CG_UNKNOWN_TYPE, 0,
                        [](CGparameter p, int round, const Textures&) {
                            const float v[2][2] = {{0.5f, -1.5f}, {3, 4}};
                            cgSetParameter2fv(p, v[round]);
                        },
                        {{0.5f, -1.5f, 0, 1}, {3, 4, 0, 1}}});
        rows.push_back({"Int", vertex, "uniform int value", "float4(value, 0, 0, 1)", CG_INT, CG_UNKNOWN_TYPE, 0,
                        [](CGparameter p, int round, const Textures&) { cgSetParameter1i(p, round ? -3 : 7); },
                        {{7, 0, 0, 1}, {-3, 0, 0, 1}}});
        // Out-of-range values saturate instead of wrapping.
        rows.push_back({"IntFromHugeFloat", vertex, "uniform int value", "float4(value, 0, 0, 1)", CG_INT,
                        CG_UNKNOWN_TYPE, 0,
                        [](CGparameter p, int round, const Textures&) { cgSetParameter1f(p, round ? -1e20f : 1e20f); },
                        {{2147483648.0f, 0, 0, 1}, {-2147483648.0f, 0, 0, 1}}});
        // 100000 is past 16 bits but exactly representable in a float, so the float target shows
        // it unchanged.
        rows.push_back({"Int2", vertex, "uniform int2 value", "float4(value, 0, 1)", CG_INT2, CG_UNKNOWN_TYPE, 0,
                        [](CGparameter p, int round, const Textures&) {
                            const int v[2][2] = {{3, -4}, {100000, 2}};
                            cgSetParameter2iv(p, v[round]);
                        },
                        {{3, -4, 0, 1}, {100000, 2, 0, 1}}});
        // A set of 5 reads as true and a set of 0 as false, so any non-zero int makes the bool
        // true. The expression then turns it into 1 or 0.
        rows.push_back({"Bool", vertex, "uniform bool value", "float4(value ? 1 : 0, 0, 0, 1)", CG_BOOL,
                        CG_UNKNOWN_TYPE, 0,
                        [](CGparameter p, int round, const Textures&) { cgSetParameter1i(p, round ? 0 : 5); },
                        {{1, 0, 0, 1}, {0, 0, 0, 1}}});
        rows.push_back({"IntArray", vertex, "uniform int value[32]", "float4(value[0], value[17], value[31], 1)",
                        CG_ARRAY, CG_INT, 32,
                        [](CGparameter p, int round, const Textures&) {
                            // One call sets all 32 elements. A count below the array's size is
                            // refused, as the runtime test's TooFewArrayValues case shows.
                            cgSetParameterValueic(p, 32, round ? kOtherInts : kInts);
                        },
                        {{1, 35, 63, 1}, {-2, 4, -6, 1}}});
        // Each row of kMatrix is multiplied by (1, 2, 3, 4). (1,2,0,0) gives 1+4=5, (0,1,3,0)
        // gives 2+9=11, (0,0,1,4) gives 3+16=19 and (5,0,0,1) gives 5+4=9. A transposed upload
        // would not give (5, 11, 19, 9).
        rows.push_back({"Float4x4", vertex, "uniform float4x4 value", "mul(value, float4(1, 2, 3, 4))", CG_FLOAT4x4,
                        CG_UNKNOWN_TYPE, 0,
                        [](CGparameter p, int round, const Textures&) {
                            cgSetMatrixParameterfr(p, round ? kOtherMatrix : kMatrix);
                        },
                        {{5, 11, 19, 9}, {4, 3, 2, 1}}});
        // The same matrices given column by column, as the value setters
        // take them.
        rows.push_back({"Float4x4ByColumns", vertex, "uniform float4x4 value", "mul(value, float4(1, 2, 3, 4))",
                        CG_FLOAT4x4, CG_UNKNOWN_TYPE, 0,
                        [](CGparameter p, int round, const Textures&) {
                            // Element (r, c) moves from r*4+c to c*4+r, so the 2 of kMatrix at row
                            // 0, column 1 lands at columnMajor[4]. The expected values equal the
                            // row above, so both setters must reach the same matrix.
                            const float* rowMajor = round ? kOtherMatrix : kMatrix;
                            float columnMajor[16];
                            for (int r = 0; r < 4; ++r)
                                for (int c = 0; c < 4; ++c)
                                    columnMajor[c * 4 + r] = rowMajor[r * 4 + c];
                            cgSetParameterValuefc(p, 16, columnMajor);
                        },
                        {{5, 11, 19, 9}, {4, 3, 2, 1}}});
        // The vertex stage samples with an explicit level of detail. The line texture holds texel
        // i as (4i, 4i+1, 4i+2, 4i+3). 0.875 times 4 texels is 3.5, the centre of texel 3, which
        // gives (12, 13, 14, 15).
        rows.push_back({"Sampler1D", vertex, "uniform sampler1D value",
                        vertex ? "tex1Dlod(value, float4(0.875, 0, 0, 0))" : "tex1D(value, 0.875)", CG_SAMPLER1D,
                        CG_UNKNOWN_TYPE, 0,
                        [](CGparameter p, int round, const Textures& t) { setTexture(p, t.texture1D[round]); },
                        {{12, 13, 14, 15}, {-12, -13, -14, -15}}});
        // The square texture holds its i-th texel as (i, i+1, i+2, i+3). The expected values are
        // those of texel 7, which is row 1, column 3 when there are four texels to a row.
        rows.push_back({"Sampler2D", vertex, "uniform sampler2D value",
                        vertex ? "tex2Dlod(value, float4(0.75, 0.25, 0, 0))" : "tex2D(value, float2(0.75, 0.25))",
                        CG_SAMPLER2D, CG_UNKNOWN_TYPE, 0,
                        [](CGparameter p, int round, const Textures& t) { setTexture(p, t.texture2D[round]); },
                        {{7, 8, 9, 10}, {-7, -8, -9, -10}}});
    }
    return rows;
}

// Empty for fragment rows, which have no vertex program. For vertex rows the parameter becomes an
// extra uniform argument of main, and its float4 leaves through TEXCOORD0 while the position
// passes unchanged.
std::string vertexSource(const ParameterCase& row) {
    if (!row.vertexStage)
        return {};
    return std::string("struct Out { float4 position : POSITION; float4 value : TEXCOORD0; };\n"
                       "Out main(float4 position : POSITION, ") +
           row.declaration + ") {\n  Out o;\n  o.position = position;\n  o.value = " + row.expression +
           ";\n  return o;\n}\n";
}

// For vertex rows this is a pass-through that returns TEXCOORD0, so the value the vertex stage
// made reaches the target. For fragment rows the parameter is declared and read here, and `coord`
// goes unread.
std::string fragmentSource(const ParameterCase& row) {
    if (row.vertexStage)
        return "float4 main(float4 value : TEXCOORD0) : COLOR { return value; }\n";
    return std::string("float4 main(float4 coord : TEXCOORD0, ") + row.declaration + ") : COLOR { return " +
           row.expression + "; }\n";
}

class CgParameter : public ::testing::TestWithParam<ParameterCase> {
protected:
    // Builds the four textures for each row. Negated copies give the second round values of
    // opposite sign.
    void SetUp() override {
        std::vector<float> line, square;
        for (int i = 0; i < 4; ++i)
            line.insert(line.end(), {i * 4.0f, i * 4.0f + 1, i * 4.0f + 2, i * 4.0f + 3});
        for (int i = 0; i < 16; ++i)
            square.insert(square.end(), {i * 1.0f, i + 1.0f, i + 2.0f, i + 3.0f});
        // Takes its vector by value, so `line` and `square` stay positive for the first textures.
        auto negated = [](std::vector<float> values) {
            for (float& v : values)
                v = -v;
            return values;
        };
        textures.texture1D[0] = kivo::test::floatTexture(1, 4, 1, line);
        textures.texture1D[1] = kivo::test::floatTexture(1, 4, 1, negated(line));
        textures.texture2D[0] = kivo::test::floatTexture(2, 4, 4, square);
        textures.texture2D[1] = kivo::test::floatTexture(2, 4, 4, negated(square));
    }

    kivo::test::CgGlScene scene;
    Textures textures = {};
};

TEST_P(CgParameter, ReachesTheProgramBeforeAndWhileBound) {
    const ParameterCase& row = GetParam();
    kivo::test::CgErrors errors;
    const CGprofile vertexProfile = cgGLGetLatestProfile(CG_GL_VERTEX);
    const CGprofile fragmentProfile = cgGLGetLatestProfile(CG_GL_FRAGMENT);
    // The rows' sources are written for these GLSL profiles; with any other profile the test stops
    // here.
    ASSERT_EQ(vertexProfile, CG_PROFILE_GLSLV);
    ASSERT_EQ(fragmentProfile, CG_PROFILE_GLSLF);
    // Fragment rows get no vertex program. The null handle is skipped when programs are loaded,
    // and the vertex profile is left disabled.
    CGprogram vertex = row.vertexStage ? scene.create(vertexSource(row), vertexProfile) : nullptr;
    CGprogram fragment = scene.create(fragmentSource(row), fragmentProfile);
    ASSERT_TRUE(fragment && (vertex || !row.vertexStage));

    // The parameter lives in the stage the row declares it in, so it is looked up there.
    CGparameter value = cgGetNamedParameter(row.vertexStage ? vertex : fragment, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(cgGetParameterType(value), row.type);
    if (row.arraySize) {
        EXPECT_EQ(cgGetArrayType(value), row.elementType);
    }
    EXPECT_EQ(cgGetArrayTotalSize(value), row.arraySize);

    // Round 0 stores the value before any program is loaded into GL. The first draw shows whether
    // loading carries it over.
    row.set(value, 0, textures);
    for (CGprogram program : {vertex, fragment}) {
        if (!program)
            continue;
        cgGLLoadProgram(program);
        cgGLBindProgram(program);
    }
    if (vertex)
        cgGLEnableProfile(vertexProfile);
    cgGLEnableProfile(fragmentProfile);
    // A texture parameter is enabled after each set, including round 1, so the texture chosen in
    // that round is the one sampled.
    const bool sampler = row.type == CG_SAMPLER1D || row.type == CG_SAMPLER2D;
    if (sampler)
        cgGLEnableTextureParameter(value);

    scene.target->drawQuad();
    EXPECT_EQ(scene.target->centre(), row.expected[0]);

    // Round 1 changes the value while both programs are bound and enabled, with no reload before
    // the draw.
    row.set(value, 1, textures);
    if (sampler)
        cgGLEnableTextureParameter(value);
    scene.target->drawQuad();
    EXPECT_EQ(scene.target->centre(), row.expected[1]);

    if (vertex)
        cgGLDisableProfile(vertexProfile);
    cgGLDisableProfile(fragmentProfile);
    // The CgErrors made at the start gathered every report of the whole sequence. A refused call
    // anywhere fails here even when the pixels match.
    EXPECT_TRUE(errors.reports().empty());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Gives names such as VertexSampler2D or FragmentIntArray. Each row's name is unique within its
// stage.
INSTANTIATE_TEST_SUITE_P(Kinds, CgParameter, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ParameterCase>& info) {
                             return std::string(info.param.vertexStage ? "Vertex" : "Fragment") + info.param.name;
                         });

} // namespace
