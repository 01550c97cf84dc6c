// The GL layer with real GL: state matrices, stage binding and its
// fixed-function fallback, GL contexts, parameters the compiler dropped,
// and the clipmap's and terrain's programs.

#include "standins/cg/CgGL.h"
#include "tests/standins/cg/CgTestSupport.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

using kivo::test::CgErrors;
using kivo::test::CgGlScene;
using kivo::test::Rgba;

namespace {

// Loading has to come before binding: a program that is not loaded in the current GL context is
// refused at bind with CG_PROGRAM_NOT_LOADED_ERROR, as AForgottenGlContextStartsAfresh shows.
void loadAndBind(CGprogram program) {
    cgGLLoadProgram(program);
    cgGLBindProgram(program);
}

// Each row copies one GL matrix, possibly inverted or transposed, into the parameter, then changes
// the GL matrices before drawing. Of the four probed diagonal pixels, only the row's litAt may be
// lit. A wrong matrix, or one read at draw time instead of at the set, lights a different pixel.
TEST(CgGl, StateMatrixIsASnapshotInCgOrientation) {
    struct Row {
        const char* name;
        CGGLenum matrix;
        CGGLenum transform;
        // One of the four probed values 16, 32, 40 and 48, so every row is checked against all of
        // them.
        int litAt; // pixel (x = y) of a 64 px target where the square lands
    } rows[] = {
        {"model-view-projection", CG_GL_MODELVIEW_PROJECTION_MATRIX, CG_GL_MATRIX_IDENTITY, 40},
        {"model-view", CG_GL_MODELVIEW_MATRIX, CG_GL_MATRIX_IDENTITY, 48},
        {"projection", CG_GL_PROJECTION_MATRIX, CG_GL_MATRIX_IDENTITY, 32},
        {"model-view inverse", CG_GL_MODELVIEW_MATRIX, CG_GL_MATRIX_INVERSE, 16},
        // Transposed, the move lands in w instead: the square stays put.
        {"model-view-projection transposed", CG_GL_MODELVIEW_PROJECTION_MATRIX, CG_GL_MATRIX_TRANSPOSE, 32},
    };
    // A 64 pixel target, so that the probe pixels 16, 32, 40 and 48 fall at a quarter, a half,
    // five eighths and three quarters of its width.
    CgGlScene scene(64);
    // Collects the runtime's error reports; the checks at the end of each test need it to be
    // empty, or to hold an exact count.
    CgErrors errors;
    CGprogram vertex = scene.create(kivo::test::kStateMatrixVertex, CG_PROFILE_GLSLV);
    ASSERT_NE(vertex, nullptr);
    loadAndBind(vertex);
    cgGLEnableProfile(CG_PROFILE_GLSLV);
    // The parameter is looked up once and shared by every row; each row's set overwrites the
    // previous row's value.
    CGparameter matrix = cgGetNamedParameter(vertex, "WorldViewProjMatrix");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The same GL matrices are set up before each row, so the rows differ only in which matrix
        // and transform they read.
        kivo::test::setUpStateMatrices();
        cgGLSetStateMatrixParameter(matrix, row.matrix, row.transform);
        // Later changes of the GL matrices do not reach the parameter.
        kivo::test::resetStateMatrices();
        // A square of size 0.1 is small enough to cover only the probe pixel its matrix moves it
        // to.
        scene.target->drawSquare(0.1f);
        for (int at : {16, 32, 40, 48})
            EXPECT_EQ(scene.target->pixel(at, at)[0] > 0, at == row.litAt) << "pixel " << at;
    }
    cgGLDisableProfile(CG_PROFILE_GLSLV);
    // An empty error list and no GL error show that none of the state matrix calls above failed.
    EXPECT_TRUE(errors.reports().empty());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The steps run in order, and each changes the state the previous step left. The two programs and
// fixed function are told apart by colour. The vertex program writes green and the coordinate (0,
// 0.75, 0.125). The fragment program writes red 1 with the incoming coordinate's y and z. Fixed
// function passes the blue glColor and the texCoord (0, 0.5, 0.25).
TEST(CgGl, StagesBindIndependentlyAndFallBackToFixedFunction) {
    CgGlScene scene;
    CgErrors errors;
    CGprogram vertex = scene.create("struct Out { float4 position : POSITION; float4 color : COLOR0;\n"
                                    "             float4 coord : TEXCOORD0; };\n"
                                    "Out main(float4 position : POSITION) {\n"
                                    "  Out o;\n  o.position = position;\n  o.color = float4(0, 1, 0, 1);\n"
                                    "  o.coord = float4(0, 0.75, 0.125, 1);\n  return o;\n}\n",
                                    CG_PROFILE_GLSLV);
    CGprogram fragment = scene.create(
        "float4 main(float4 coord : TEXCOORD0) : COLOR { return float4(1, coord.y, coord.z, 1); }", CG_PROFILE_GLSLF);
    // Same as the first fragment program except for red 2, so a draw shows which of the two
    // fragment programs ran.
    CGprogram otherFragment = scene.create(
        "float4 main(float4 coord : TEXCOORD0) : COLOR { return float4(2, coord.y, coord.z, 1); }", CG_PROFILE_GLSLF);
    ASSERT_TRUE(vertex && fragment && otherFragment);
    loadAndBind(vertex);
    loadAndBind(fragment);
    // Loaded but not yet bound; it only comes into play after the steps.
    cgGLLoadProgram(otherFragment);

    // Fixed function draws glColor and passes glTexCoord on.
    const Rgba color = {0, 0, 1, 1};
    // Differs from the vertex program's coordinate, so the fragment colour shows whether the
    // vertex stage was a program or fixed function.
    const Rgba texCoord = {0, 0.5f, 0.25f, 1};
    struct Step {
        const char* name;
        void (*action)();
        Rgba expected;
    } steps[] = {
        {"nothing enabled: fixed function", [] {}, {0, 0, 1, 1}},
        {"both enabled",
         [] {
             cgGLEnableProfile(CG_PROFILE_GLSLV);
             cgGLEnableProfile(CG_PROFILE_GLSLF);
         },
         {1, 0.75f, 0.125f, 1}},
        {"vertex disabled: fixed-function vertex stage", [] { cgGLDisableProfile(CG_PROFILE_GLSLV); },
         {1, 0.5f, 0.25f, 1}},
        {"fragment disabled too", [] { cgGLDisableProfile(CG_PROFILE_GLSLF); }, {0, 0, 1, 1}},
        {"vertex enabled: fixed-function fragment stage", [] { cgGLEnableProfile(CG_PROFILE_GLSLV); },
         {0, 1, 0, 1}},
        {"fragment enabled again", [] { cgGLEnableProfile(CG_PROFILE_GLSLF); }, {1, 0.75f, 0.125f, 1}},
    };
    // Example trace for "vertex disabled": the fixed-function vertex stage passes texCoord (0,
    // 0.5, 0.25), so the fragment program yields (1, 0.5, 0.25, 1). For "vertex enabled" alone,
    // the fixed-function fragment stage shows the vertex program's green.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        scene.target->drawQuad(color, texCoord);
        EXPECT_EQ(scene.target->centre(), step.expected);
    }
    // Binding another program of a stage replaces the first at once.
    cgGLBindProgram(otherFragment);
    // The vertex program is still bound, so red 2 comes with its coordinate 0.75 and 0.125.
    scene.target->drawQuad(color, texCoord);
    EXPECT_EQ(scene.target->centre(), (Rgba{2, 0.75f, 0.125f, 1}));

    // A program destroyed while it runs leaves its stage to fixed function.
    cgDestroyProgram(otherFragment);
    // With the fragment stage back on fixed function, the vertex program's green colour reaches
    // the target.
    scene.target->drawQuad(color, texCoord);
    EXPECT_EQ(scene.target->centre(), (Rgba{0, 1, 0, 1}));

    cgGLDisableProfile(CG_PROFILE_GLSLV);
    cgGLDisableProfile(CG_PROFILE_GLSLF);
    EXPECT_TRUE(errors.reports().empty());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Integer varyings travel as floats through the compatibility built-ins,
// here from a GL_INT texture coordinate array as the terrain feeds its
// instance ids.
TEST(CgGl, IntegerVaryingsArriveWhole) {
    // The vertex program doubles the integer id, and the fragment program writes it as red.
    CgGlScene scene;
    CGprogram vertex = scene.create("struct Out { float4 position : POSITION; int id : TEXCOORD1; };\n"
                                    "Out main(float4 position : POSITION, int id : TEXCOORD0) {\n"
                                    "  Out o;\n  o.position = position;\n  o.id = id * 2;\n  return o;\n}\n",
                                    CG_PROFILE_GLSLV);
    CGprogram fragment =
        scene.create("float4 main(int id : TEXCOORD1) : COLOR { return float4(id, 0, 0, 1); }", CG_PROFILE_GLSLF);
    ASSERT_TRUE(vertex && fragment);
    loadAndBind(vertex);
    loadAndBind(fragment);
    cgGLEnableProfile(CG_PROFILE_GLSLV);
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    const GLfloat positions[] = {-1, -1, 1, -1, 1, 1, -1, 1};
    // 21 doubled is 42. An exact 42 at the centre shows that the id passed as a GL_INT array, then
    // through the vertex and fragment stages, lost nothing.
    const GLint ids[] = {21, 21, 21, 21};
    scene.target->begin();
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, positions);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    // One integer component per vertex, read by the vertex program as TEXCOORD0.
    glTexCoordPointer(1, GL_INT, 0, ids);
    glDrawArrays(GL_QUADS, 0, 4);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    EXPECT_EQ(scene.target->centre(), (Rgba{42, 0, 0, 1}));
    cgGLDisableProfile(CG_PROFILE_GLSLV);
    cgGLDisableProfile(CG_PROFILE_GLSLF);
    // This test has no CgErrors collector, so it checks the runtime's own error state instead.
    EXPECT_EQ(cgGetError(), CG_NO_ERROR);
}

// Both programs come from the same source and get their values before either is bound. Two rounds
// show that binding a program again restores its own value, not the value last set or last drawn.
TEST(CgGl, ValuesStayWithTheirProgram) {
    CgGlScene scene;
    const char* source = "float4 main(uniform float value) : COLOR { return float4(value, 0, 0, 1); }";
    CGprogram first = scene.create(source, CG_PROFILE_GLSLF);
    CGprogram second = scene.create(source, CG_PROFILE_GLSLF);
    ASSERT_TRUE(first && second);
    cgGLLoadProgram(first);
    cgGLLoadProgram(second);
    cgSetParameter1f(cgGetNamedParameter(first, "value"), 1);
    cgSetParameter1f(cgGetNamedParameter(second, "value"), 2);
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    for (int round = 0; round < 2; ++round) {
        cgGLBindProgram(first);
        scene.target->drawQuad();
        EXPECT_EQ(scene.target->centre()[0], 1.0f);
        cgGLBindProgram(second);
        scene.target->drawQuad();
        EXPECT_EQ(scene.target->centre()[0], 2.0f);
    }
    cgGLDisableProfile(CG_PROFILE_GLSLF);
}

// Whoever changes the current GL context (here glXMakeCurrent called
// directly), a value set while the program's own context is not current
// touches no other context and waits for the next bind; once it is current
// again, values reach the program at once.
TEST(CgGl, ValuesFollowTheContextCurrentAtEachCall) {
    // Each row leaves the program's context in its own way, sets a value there, and checks when
    // that value reaches GL.
    struct Row {
        const char* name;
        // Either makes the other window's context current or leaves no context current at all.
        void (*leave)(kivo::test::GlWindow& other);
        // Only with another context current can glGetError be asked whether the set disturbed that
        // context.
        bool otherCurrent;
    };
    const Row rows[] = {
        {"another context current", [](kivo::test::GlWindow& other) { other.makeCurrent(); }, true},
        {"no context current", [](kivo::test::GlWindow& other) { other.release(); }, false},
    };
    CgGlScene scene;
    CgErrors errors;
    CGprogram fragment =
        scene.create("float4 main(uniform float value) : COLOR { return float4(value, 0, 0, 1); }", CG_PROFILE_GLSLF);
    ASSERT_NE(fragment, nullptr);
    CGparameter value = cgGetNamedParameter(fragment, "value");
    // A new window becomes current on creation, so the scene's own context is made current again
    // on the next line.
    kivo::test::GlWindow other;
    scene.window.makeCurrent();
    loadAndBind(fragment);
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    float set = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With the program's own context current, the value reaches the bound program at once and
        // shows in the very next draw.
        cgSetParameter1f(value, set);
        scene.target->drawQuad();
        EXPECT_EQ(scene.target->centre()[0], set);

        row.leave(other);
        // Set while the program's context is not current; it must wait for the next bind.
        cgSetParameter1f(value, set + 1);
        if (row.otherCurrent) {
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        }
        scene.window.makeCurrent();
        scene.target->drawQuad();
        // Back in the right context, the old value still draws until the bind on the next line
        // pushes the waiting one.
        EXPECT_EQ(scene.target->centre()[0], set) << "reached GL before the bind";
        cgGLBindProgram(fragment);
        scene.target->drawQuad();
        EXPECT_EQ(scene.target->centre()[0], set + 1);
        // Rows use 1 and 2, then 3 and 4, so a value left over from the first row cannot pass a
        // check in the second.
        set += 2;
    }
    cgGLDisableProfile(CG_PROFILE_GLSLF);
    EXPECT_TRUE(errors.reports().empty());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(CgGl, EachGlContextHasItsOwnPipeline) {
    CgGlScene scene;
    CgErrors errors;
    {
        // Its context stays current until scene.window.makeCurrent below; the program created next
        // is loaded there.
        kivo::test::GlWindow otherWindow; // current from here on
        // An 8 pixel target of the other context, read back after switching to it again.
        kivo::test::FloatTarget otherTarget(8);
        CGprogram other = scene.create("float4 main() : COLOR { return float4(2, 0, 0, 1); }", CG_PROFILE_GLSLF);
        loadAndBind(other);
        cgGLEnableProfile(CG_PROFILE_GLSLF);

        scene.window.makeCurrent();
        CGprogram first = scene.create("float4 main() : COLOR { return float4(1, 0, 0, 1); }", CG_PROFILE_GLSLF);
        loadAndBind(first);
        // The colour 5 is what fixed function draws. Seeing it shows that enabling the profile in
        // the other context left this context's fragment stage off.
        scene.target->drawQuad({5, 0, 0, 1});
        EXPECT_EQ(scene.target->centre()[0], 5.0f) << "the profile is enabled in the other context only";
        cgGLEnableProfile(CG_PROFILE_GLSLF);
        scene.target->drawQuad();
        EXPECT_EQ(scene.target->centre()[0], 1.0f);

        // A program runs only in the GL context it was loaded in.
        cgGLBindProgram(other);
        ASSERT_EQ(errors.reports().size(), 1u);
        EXPECT_EQ(errors.reports()[0].error, CG_PROGRAM_BIND_ERROR);
        EXPECT_NE(std::string(cgGetLastErrorString(nullptr)).find("another GL context"), std::string::npos);

        // The refused bind left the other context's pipeline as it was: its program still draws
        // red 2.
        otherWindow.makeCurrent();
        otherTarget.drawQuad();
        EXPECT_EQ(otherTarget.centre()[0], 2.0f);
        // Disabled before otherWindow goes out of scope at the closing brace.
        cgGLDisableProfile(CG_PROFILE_GLSLF);
    }
    scene.window.makeCurrent();
    cgGLDisableProfile(CG_PROFILE_GLSLF);
}

// The program reads only value. Each setter on the other four parameters must neither report a Cg
// error nor raise a GL error, and red 3 must still draw.
TEST(CgGl, DroppedParametersAreKeptAndSettingThemDoesNothing) {
    CgGlScene scene;
    CgErrors errors;
    CGprogram fragment = scene.create("float4 main(uniform float value, uniform float unusedFloat,\n"
                                      "            uniform float4x4 unusedMatrix, uniform int unusedArray[4],\n"
                                      "            uniform sampler2D unusedSampler) : COLOR\n"
                                      "{ return float4(value, 0, 0, 1); }\n",
                                      CG_PROFILE_GLSLF);
    ASSERT_NE(fragment, nullptr);
    loadAndBind(fragment);
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    cgSetParameter1f(cgGetNamedParameter(fragment, "value"), 3);
    cgSetParameter1f(cgGetNamedParameter(fragment, "unusedFloat"), 4);
    cgGLSetStateMatrixParameter(cgGetNamedParameter(fragment, "unusedMatrix"), CG_GL_MODELVIEW_MATRIX,
                                CG_GL_MATRIX_IDENTITY);
    const int values[4] = {1, 2, 3, 4};
    cgSetParameterValueic(cgGetNamedParameter(fragment, "unusedArray"), 4, values);
    CGparameter sampler = cgGetNamedParameter(fragment, "unusedSampler");
    // The parameter keeps its declared type even though the program does not use it.
    EXPECT_EQ(cgGetParameterType(sampler), CG_SAMPLER2D);
    cgGLSetTextureParameter(sampler, 0);
    cgGLEnableTextureParameter(sampler);
    cgGLDisableTextureParameter(sampler);
    scene.target->drawQuad();
    EXPECT_EQ(scene.target->centre(), (Rgba{3, 0, 0, 1}));
    cgGLDisableProfile(CG_PROFILE_GLSLF);
    EXPECT_TRUE(errors.reports().empty());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The fragment program's samplers get units 1 to 3, and the vertex program's the same names get
// units 16 to 18. The active unit is set to 3 beforehand, to check that enabling a texture
// parameter leaves it there.
TEST(CgGl, TexturesGetUnitsOfTheirOwnAndTheActiveUnitStays) {
    CgGlScene scene;
    const char* samplers = "uniform sampler2D a, uniform sampler2D b, uniform sampler1D c";
    CGprogram vertex = scene.create(std::string("float4 main(float4 p : POSITION, ") + samplers +
                                        ") : POSITION { return p + tex2Dlod(a, 0) + tex2Dlod(b, 0) + tex1Dlod(c, 0); }",
                                    CG_PROFILE_GLSLV);
    CGprogram fragment = scene.create(std::string("float4 main(") + samplers +
                                          ") : COLOR { return tex2D(a, 0) + tex2D(b, 0) + tex1D(c, 0); }",
                                      CG_PROFILE_GLSLF);
    ASSERT_TRUE(vertex && fragment);
    glActiveTexture(GL_TEXTURE3);
    struct Row {
        CGprogram program;
        const char* name;
        GLenum binding; // the query for the sampler's target
        int unit;
    } rows[] = {
        {fragment, "a", GL_TEXTURE_BINDING_2D, 1}, {fragment, "b", GL_TEXTURE_BINDING_2D, 2},
        {fragment, "c", GL_TEXTURE_BINDING_1D, 3}, {vertex, "a", GL_TEXTURE_BINDING_2D, 16},
        {vertex, "b", GL_TEXTURE_BINDING_2D, 17},  {vertex, "c", GL_TEXTURE_BINDING_1D, 18},
    };
    // Each row binds a fresh texture name, 41 through 46, so a binding left by an earlier row
    // cannot pass the check.
    GLuint texture = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.program == vertex ? "vertex " : "fragment ") + row.name);
        CGparameter parameter = cgGetNamedParameter(row.program, row.name);
        cgGLSetTextureParameter(parameter, ++texture);
        cgGLEnableTextureParameter(parameter);
        GLint active = 0, bound = 0;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        EXPECT_EQ(active, GL_TEXTURE3);
        glActiveTexture(GL_TEXTURE0 + row.unit);
        glGetIntegerv(row.binding, &bound);
        EXPECT_EQ(bound, static_cast<GLint>(texture));
        // Disabling the parameter must unbind its unit, which reads back as texture 0.
        cgGLDisableTextureParameter(parameter);
        glGetIntegerv(row.binding, &bound);
        EXPECT_EQ(bound, 0);
        glActiveTexture(GL_TEXTURE3);
    }
    EXPECT_EQ(cgGetError(), CG_NO_ERROR);
}

// The clipmap's upsampling pair run as the clipmap runs it: a 16 x 16
// level from its coarser neighbour, drawn in an orthographic projection of
// 16 units over a 16 pixel viewport.
TEST(CgGl, UpsamplingInterpolatesTheCoarserLevel) {
    // A 16 pixel target: each of its 256 pixels is checked below.
    CgGlScene scene(16);
    CgErrors errors;
    // The path is relative to the test's working directory, like every shader file below.
    CGprogram vertex = scene.createFromFile("../data/shader/upsamplingv.cg", CG_PROFILE_GLSLV, "upsamplingV");
    CGprogram fragment = scene.createFromFile("../data/shader/upsamplingf.cg", CG_PROFILE_GLSLF, "upsamplingF");
    ASSERT_TRUE(vertex && fragment);
    std::vector<float> coarse;
    // Texel (x, y) of the coarse level holds x + 100 y in red, a plane whose interpolation can be
    // checked exactly.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            coarse.insert(coarse.end(), {x + 100.0f * y, 0, 0, 0});
    const unsigned coarseTexture = kivo::test::floatTexture(2, 16, 16, coarse);
    const unsigned mask = kivo::test::floatTexture(2, 2, 2, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});

    loadAndBind(vertex);
    loadAndBind(fragment);
    cgGLEnableProfile(CG_PROFILE_GLSLV);
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // 16 units across, matching the 16 pixel viewport given to both programs as viewPort.
    glOrtho(0, 16, 0, 16, 0.1, 1000);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    cgGLSetStateMatrixParameter(cgGetNamedParameter(vertex, "WorldViewProjMatrix"), CG_GL_MODELVIEW_PROJECTION_MATRIX,
                                CG_GL_MATRIX_IDENTITY);
    cgSetParameter2f(cgGetNamedParameter(vertex, "viewPort"), 16, 16);
    cgSetParameter2f(cgGetNamedParameter(fragment, "viewPort"), 16, 16);
    cgSetParameter1f(cgGetNamedParameter(fragment, "level"), 2);
    cgSetParameter2f(cgGetNamedParameter(fragment, "offset"), 0, 0);
    cgSetParameter2f(cgGetNamedParameter(fragment, "offsetLevelBelow"), 0, 0);
    CGparameter texture0 = cgGetNamedParameter(fragment, "texture0");
    CGparameter lookup = cgGetNamedParameter(fragment, "lookupSampler");
    cgGLSetTextureParameter(texture0, coarseTexture);
    cgGLSetTextureParameter(lookup, mask);
    cgGLEnableTextureParameter(texture0);
    cgGLEnableTextureParameter(lookup);

    scene.target->begin();
    // A strip over the corners 0 and 1. The vertex program, with viewPort and the projection,
    // decides the area it covers; the loop below expects every pixel of the target written.
    glBegin(GL_TRIANGLE_STRIP);
    glVertex2f(0, 1);
    glVertex2f(0, 0);
    glVertex2f(1, 1);
    glVertex2f(1, 0);
    glEnd();
    // Fine texel k lies at coarse k / 2: a plane stays the same plane.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(scene.target->pixel(x, y)[0], x / 2.0f + 100.0f * y / 2.0f) << x << ", " << y;

    cgGLDisableProfile(CG_PROFILE_GLSLV);
    cgGLDisableProfile(CG_PROFILE_GLSLF);
    EXPECT_TRUE(errors.reports().empty());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The rest of the dialect the runtime takes: each program must compile and
// link in GL.
TEST(CgGl, DialectProgramsLoad) {
    struct Row {
        const char* name;
        CGprofile profile;
        const char* source;
    } rows[] = {
        {"out parameters, normal, second colour, last coordinate set", CG_PROFILE_GLSLV,
         "void main(float4 p : POSITION, float3 n : NORMAL, half4 c : COLOR1, out float4 op : POSITION,\n"
         "          out float4 oc : COLOR1, out half2 t : TEXCOORD7) { op = p; oc = c + float4(n, 0); t = c.xy; }"},
        {"window position, second colour in, third colour out", CG_PROFILE_GLSLF,
         "float4 main(float4 w : WPOS, float4 c : COLOR1, float2 t : TEXCOORD7, uniform half h) : COLOR2\n"
         "{ return w + c + t.xyxy * h; }"},
        {"POSITION as a fragment input", CG_PROFILE_GLSLF,
         "float4 main(float4 p : POSITION) : COLOR { return p; }"},
        {"fixed types, file-scope uniforms, reserved HLSL names", CG_PROFILE_GLSLF,
         "uniform fixed3 point;\nsampler1D line;\nstatic const float string = 2.0;\n"
         "fixed4 main(float2 vector : TEXCOORD0) : COLOR\n"
         "{ fixed4 sample = tex1D(line, vector.x); return sample * fixed4(point, string); }"},
    };
    CgGlScene scene;
    CgErrors errors;
    // Declared outside the loop so that, after it, the last row's program is left for the two type
    // checks below.
    CGprogram program = nullptr;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        program = scene.create(row.source, row.profile);
        ASSERT_NE(program, nullptr);
        cgGLLoadProgram(program);
        // On a failure the compile or link listing is streamed into the message.
        EXPECT_TRUE(errors.reports().empty()) << cgGetLastListing(scene.context);
    }
    // point and line are file-scope declarations of the last row's program, so they appear as
    // parameters of their declared types.
    EXPECT_EQ(cgGetParameterType(cgGetNamedParameter(program, "point")), CG_FLOAT3);
    EXPECT_EQ(cgGetParameterType(cgGetNamedParameter(program, "line")), CG_SAMPLER1D);
}

TEST(CgGl, RealProgramsLoad) {
    struct Row {
        const char* file;
        const char* entry;
        CGprofile profile;
    } rows[] = {
        {"terrainv.cg", "renderSimpleGridV", CG_PROFILE_GLSLV},
        {"terrainf.cg", "renderSimpleGridF", CG_PROFILE_GLSLF},
        {"upsamplingv.cg", "upsamplingV", CG_PROFILE_GLSLV},
        {"upsamplingf.cg", "upsamplingF", CG_PROFILE_GLSLF},
        {"calcnormalsv.cg", "calcNormalsV", CG_PROFILE_GLSLV},
        {"calcnormalsf.cg", "calcNormalsF", CG_PROFILE_GLSLF},
        {"calcnormalsflowest.cg", "calcNormalsF", CG_PROFILE_GLSLF},
    };
    CgGlScene scene;
    CgErrors errors;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // Two of the rows share the entry calcNormalsF but come from different files.
        CGprogram program = scene.createFromFile(std::string("../data/shader/") + row.file, row.profile, row.entry);
        ASSERT_NE(program, nullptr);
        cgGLLoadProgram(program);
        EXPECT_TRUE(errors.reports().empty()) << cgGetLastListing(scene.context);
    }
}

// As deep and as long a program as the compile takes also passes the GL
// driver's compiler, which runs on the caller's own stack.
TEST(CgGl, TheDeepestProgramLoadsAndDraws) {
    CgGlScene scene;
    CgErrors errors;
    // Compiled, loaded and drawn like any other program; the drawn colour checks that the driver
    // ran it correctly, not just that it accepted it.
    CGprogram fragment = scene.create(kivo::test::deepestProgram(), CG_PROFILE_GLSLF);
    ASSERT_NE(fragment, nullptr);
    // The input and the expected components are multiples of 1/1024, which are exact in float, so
    // EXPECT_EQ compares without tolerance.
    cgSetParameter1f(cgGetNamedParameter(fragment, "x"), 1.0f / 1024);
    loadAndBind(fragment);
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    scene.target->drawQuad();
    const Rgba expected = {255.0f / 1024, 4001.0f / 1024, 250.0f / 1024, 1};
    EXPECT_EQ(scene.target->centre(), expected);
    cgGLDisableProfile(CG_PROFILE_GLSLF);
    EXPECT_TRUE(errors.reports().empty()) << cgGetLastListing(scene.context);
}

// A long generated chain of branches, as real programs have, compiles,
// loads and draws: the bound on control flow comes from the compiler's own
// stack and what the driver takes, not from the caller's stack. (llvmpipe
// keeps the masks of only 80 nested branches: its draw is right for the
// first 80 branches of a chain and not beyond.)
TEST(CgGl, AThousandBranchChainLoadsAndDraws) {
    CgGlScene scene;
    CgErrors errors;
    // A chain of 1000 branches, far beyond the 80 nested masks llvmpipe keeps.
    CGprogram fragment = scene.create(kivo::test::elseIfChain(1000), CG_PROFILE_GLSLF);
    ASSERT_NE(fragment, nullptr);
    loadAndBind(fragment);
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    // All three probed branches lie within the first 80, where llvmpipe still draws correctly.
    for (int branch : {0, 40, 78}) {
        SCOPED_TRACE(branch);
        // Example: branch 40 gives x = 0.04 and expects red 40.5.
        cgSetParameter1f(cgGetNamedParameter(fragment, "x"), static_cast<float>(branch) / 1000);
        scene.target->begin();
        scene.target->drawQuad();
        const Rgba expected = {branch + 0.5f, 0, 0, 1};
        EXPECT_EQ(scene.target->centre(), expected);
    }
    cgGLDisableProfile(CG_PROFILE_GLSLF);
    EXPECT_TRUE(errors.reports().empty()) << cgGetLastListing(scene.context);
}

// The compile takes more values than GL holds in one stage; the driver
// refuses such a program at load, with its reason in the listing.
TEST(CgGl, ParametersBeyondWhatTheStageHoldsAreRefusedAtLoad) {
    CgGlScene scene;
    CgErrors errors;
    GLint components = 0;
    // The stage's limit is queried from the driver, so the program exceeds it on any GL
    // implementation.
    glGetIntegerv(GL_MAX_FRAGMENT_UNIFORM_COMPONENTS, &components);
    // The float4 array alone fills every component, and i adds one more. For example, with 1024
    // components, a[256] takes all 1024 and i makes 1025.
    const std::string source = "uniform float4 a[" + std::to_string(components / 4) +
                               "];\nuniform int i;\nfloat4 main() : COLOR { return a[i]; }\n";
    CGprogram fragment = scene.create(source, CG_PROFILE_GLSLF);
    ASSERT_NE(fragment, nullptr);
    cgGLLoadProgram(fragment);
    // The compile succeeds; only the GL load fails, with one CG_PROGRAM_LOAD_ERROR and the
    // driver's error in the listing.
    ASSERT_EQ(errors.reports().size(), 1u);
    EXPECT_EQ(errors.reports()[0].error, CG_PROGRAM_LOAD_ERROR);
    EXPECT_NE(std::string(cgGetLastListing(scene.context)).find("error"), std::string::npos)
        << cgGetLastListing(scene.context);
    // The count staying at one shows that a refused load leaves the runtime able to load further
    // programs.
    CGprogram next = scene.create("float4 main(uniform float4 c) : COLOR { return c; }", CG_PROFILE_GLSLF);
    cgGLLoadProgram(next);
    EXPECT_EQ(errors.reports().size(), 1u);
}

// A GL context that is destroyed may leave its address to the next one. Once
// told, the runtime treats that address as a new context: nothing bound or
// enabled, and the programs loaded there must be loaded again; their values
// stay.
TEST(CgGl, AForgottenGlContextStartsAfresh) {
    CgGlScene scene;
    CgErrors errors;
    CGprogram fragment =
        scene.create("float4 main(uniform float value) : COLOR { return float4(value, 0, 0, 1); }", CG_PROFILE_GLSLF);
    ASSERT_NE(fragment, nullptr);
    // Set before the first load; the value must survive the forgotten context.
    cgSetParameter1f(cgGetNamedParameter(fragment, "value"), 2);
    loadAndBind(fragment);
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    // The colour 5 is what fixed function draws, so red 2 shows that the program ran.
    scene.target->drawQuad({5, 0, 0, 1});
    EXPECT_EQ(scene.target->centre()[0], 2.0f);

    // The GL context lives on here, standing in for a new one at its address.
    kivoCgGLForgetContext(scene.window.glContext());
    // After the forget call, the program counts as not loaded in this context, so binding it gives
    // exactly one CG_PROGRAM_NOT_LOADED_ERROR.
    cgGLBindProgram(fragment);
    ASSERT_EQ(errors.reports().size(), 1u);
    EXPECT_EQ(errors.reports()[0].error, CG_PROGRAM_NOT_LOADED_ERROR);
    // Loading and binding again is all it takes; no value has to be set again.
    loadAndBind(fragment);
    scene.target->drawQuad({5, 0, 0, 1});
    EXPECT_EQ(scene.target->centre()[0], 5.0f) << "the profile was enabled only in the old record";
    cgGLEnableProfile(CG_PROFILE_GLSLF);
    scene.target->drawQuad({5, 0, 0, 1});
    // Once the profile is enabled in the new record, the value 2 set before the forget draws
    // again.
    EXPECT_EQ(scene.target->centre()[0], 2.0f);
    cgGLDisableProfile(CG_PROFILE_GLSLF);
    // Nothing from the reload onwards added a report.
    EXPECT_EQ(errors.reports().size(), 1u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
