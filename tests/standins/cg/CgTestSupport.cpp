/*
 * Test helpers for the Cg runtime. CgErrors hands itself to the runtime as the error handler's
 * user data and records each reported context and error until it is destroyed. FloatTarget owns an
 * RGBA32F texture attached to a framebuffer: begin clears it to -1, the draw calls fill it, and
 * pixel reads values back unclamped. CgGlScene builds its members in declaration order (X server,
 * window, Cg context, target), so GLEW starts only once the window's GL context exists, and the
 * target is freed before the Cg context. The free functions build textures, matrices and Cg source
 * text for the tests.
 */
#include "tests/standins/cg/CgTestSupport.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivo {
namespace test {

CgErrors::CgErrors() {
    // The runtime keeps `this` as the handler's data, so the object must stay at one address;
    // copying is deleted for that reason.
    cgSetErrorHandler(&CgErrors::handler, this);
}

CgErrors::~CgErrors() {
    // The handler is removed before the object dies, so the runtime never writes into a freed
    // vector. The cgGetError call then clears any pending error, so it does not carry over into
    // the next test.
    cgSetErrorHandler(nullptr, nullptr);
    cgGetError();
}

void CgErrors::handler(CGcontext context, CGerror error, void* data) {
    // Reports are appended in the order the runtime raises them.
    static_cast<CgErrors*>(data)->_reports.push_back({context, error});
}

FloatTarget::FloatTarget(int size) : _size(size) {
    glGenTextures(1, &_texture);
    glBindTexture(GL_TEXTURE_2D, _texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // A null data pointer only allocates storage with undefined contents; begin clears it before
    // each draw.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, size, size, 0, GL_RGBA, GL_FLOAT, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &_framebuffer);
    // The framebuffer stays bound when the constructor returns; begin and pixel bind it again
    // anyway.
    glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _texture, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        throw std::runtime_error("float framebuffer incomplete");
    // Colours must reach the target unclamped.
    glClampColor(GL_CLAMP_VERTEX_COLOR, GL_FALSE);
    glClampColor(GL_CLAMP_FRAGMENT_COLOR, GL_FALSE);
    glClampColor(GL_CLAMP_READ_COLOR, GL_FALSE);
}

FloatTarget::~FloatTarget() {
    // The default framebuffer is made current again before the names are deleted.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &_framebuffer);
    glDeleteTextures(1, &_texture);
}

void FloatTarget::begin() {
    glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
    glViewport(0, 0, _size, _size);
    // -1 is outside what a clamped colour can be, so a pixel left undrawn is easy to tell apart.
    glClearColor(-1, -1, -1, -1);
    glClear(GL_COLOR_BUFFER_BIT);
}

void FloatTarget::drawQuad(const Rgba& color, const Rgba& texCoord) {
    begin();
    // The current colour and texture coordinate set 0 are set before glBegin, so every vertex
    // carries them. The quad covers the whole viewport only when the vertices reach clip space
    // unchanged.
    glColor4fv(color.data());
    glTexCoord4fv(texCoord.data());
    glBegin(GL_QUADS);
    glVertex2f(-1, -1);
    glVertex2f(1, -1);
    glVertex2f(1, 1);
    glVertex2f(-1, 1);
    glEnd();
}

void FloatTarget::drawSquare(float halfSize) {
    begin();
    glColor4f(1, 1, 1, 1);
    glBegin(GL_QUADS);
    glVertex2f(-halfSize, -halfSize);
    glVertex2f(halfSize, -halfSize);
    glVertex2f(halfSize, halfSize);
    glVertex2f(-halfSize, halfSize);
    glEnd();
}

Rgba FloatTarget::pixel(int x, int y) const {
    glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
    Rgba value = {};
    // Coordinates count from the bottom-left pixel. value starts at zero, so a failed read returns
    // zeros.
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_FLOAT, value.data());
    return value;
}

CgGlScene::CgGlScene(int targetSize) : server(64, 64), context(nullptr) {
    // glewInit needs the window's context to be current, which it is because the window member is
    // built before this body runs.
    if (glewInit() != GLEW_OK)
        throw std::runtime_error("glewInit failed");
    context = cgCreateContext();
    target.reset(new FloatTarget(targetSize));
}

CgGlScene::~CgGlScene() {
    // The target's GL objects are deleted while the window's context still exists; the window
    // itself is destroyed after this body.
    target.reset();
    cgDestroyContext(context);
}

CGprogram CgGlScene::create(const std::string& source, CGprofile profile, const char* entry) {
    CGprogram program = cgCreateProgram(context, CG_SOURCE, source.c_str(), profile, entry, nullptr);
    // The failure is not fatal, so a caller can receive null and continue. The source and the
    // compiler listing are added to the failure message.
    EXPECT_NE(program, nullptr) << source << cgGetLastListing(context);
    return program;
}

CGprogram CgGlScene::createFromFile(const std::string& path, CGprofile profile, const char* entry) {
    CGprogram program = cgCreateProgramFromFile(context, CG_SOURCE, path.c_str(), profile, entry, nullptr);
    EXPECT_NE(program, nullptr) << path << cgGetLastListing(context);
    return program;
}

unsigned floatTexture(int dimensions, int width, int height, const std::vector<float>& texels) {
    GLuint texture = 0;
    // Any value other than 1 gives a 2D texture; height is ignored for 1D.
    const GLenum target = dimensions == 1 ? GL_TEXTURE_1D : GL_TEXTURE_2D;
    glGenTextures(1, &texture);
    glBindTexture(target, texture);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // GL reads four floats per texel, so texels must hold at least 4·width values (4·width·height
    // for 2D).
    if (dimensions == 1)
        glTexImage1D(GL_TEXTURE_1D, 0, GL_RGBA32F, width, 0, GL_RGBA, GL_FLOAT, texels.data());
    else
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, GL_RGBA, GL_FLOAT, texels.data());
    // The caller owns the returned texture name.
    glBindTexture(target, 0);
    return texture;
}

void setUpStateMatrices() {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glScalef(0.5f, 0.5f, 1.0f);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(0.5f, 0.5f, 0.0f);
}

void resetStateMatrices() {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

const char* const kStateMatrixVertex =
    "struct Out { float4 position : POSITION; float4 color : COLOR0; };\n"
    "Out main(float4 position : POSITION, uniform float4x4 WorldViewProjMatrix) {\n"
    "  Out o;\n  o.position = mul(WorldViewProjMatrix, position);\n"
    "  o.color = float4(1, 1, 1, 1);\n  return o;\n}\n";

std::string repeat(const std::string& text, int count) {
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

std::string deepestProgram() {
    return "uniform float x;\n"
           "float4 main() : COLOR {\n"
           "  float y = 0;\n" +
           repeat("  if (x > 0) y += x;\n", 250) + "  return float4(" + repeat("(x+", 254) + "x" + repeat(")", 254) +
           ", x" + repeat("+x", 4000) + ", y, 1);\n}\n";
}

std::string elseIfChain(int branches) {
    // For branches = 4 and i = 1, the generated line is `else if (x < 1.5 / 4) y = 1.5;`. If x ≥
    // 3.5 / 4, no branch is taken and y stays 0.
    std::string text = "uniform float x;\nfloat4 main() : COLOR {\n  float y = 0;\n";
    for (int i = 0; i < branches; ++i)
        text += std::string(i ? "  else if" : "  if") + " (x < " + std::to_string(i) + ".5 / " +
                std::to_string(branches) + ") y = " + std::to_string(i) + ".5;\n";
    return text + "  return float4(y, 0, 0, 1);\n}\n";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    // A path that cannot be opened throws; an empty file yields an empty string.
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace test
} // namespace kivo
