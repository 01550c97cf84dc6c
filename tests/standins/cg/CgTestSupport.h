#pragma once

#include "standins/cg/CgGL.h"
#include "tests/support/GlWindow.h"
#include "tests/support/XServer.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace kivo {
namespace test {

// Records every error the runtime reports through its handler.
class CgErrors {
public:
    struct Report {
        CGcontext context;
        CGerror error;
    };

    CgErrors();
    ~CgErrors();
    CgErrors(const CgErrors&) = delete;
    CgErrors& operator=(const CgErrors&) = delete;

    const std::vector<Report>& reports() const { return _reports; }
    void clear() { _reports.clear(); }

private:
    static void handler(CGcontext context, CGerror error, void* data);
    std::vector<Report> _reports;
};

typedef std::array<float, 4> Rgba;

// A float colour target in the current GL context (GLEW initialised) that a
// whole-viewport quad is drawn into; reads back exact values.
class FloatTarget {
public:
    explicit FloatTarget(int size = 8);
    ~FloatTarget();
    FloatTarget(const FloatTarget&) = delete;
    FloatTarget& operator=(const FloatTarget&) = delete;

    // Makes the target the draw target with its viewport and clears it to
    // -1, so an undrawn pixel shows.
    void begin();
    // Draws the quad from -1 to 1 with the given colour and texture
    // coordinate set 0.
    void drawQuad(const Rgba& color = {0, 0, 0, 1}, const Rgba& texCoord = {0, 0, 0, 1});
    // Draws a white square of the given half size around the origin,
    // through the current matrices.
    void drawSquare(float halfSize);
    Rgba pixel(int x, int y) const;
    Rgba centre() const { return pixel(_size / 2, _size / 2); }
    int size() const { return _size; }

private:
    int _size;
    unsigned _framebuffer = 0;
    unsigned _texture = 0;
};

// An RGBA float texture of the given dimension (1 or 2) and width (and
// height for 2D), texels from `texels`, nearest filtering.
// Its own X server, a GL window with its context current, GLEW, a Cg
// context and a float target: what every GL test of the runtime needs.
class CgGlScene {
public:
    explicit CgGlScene(int targetSize = 8);
    ~CgGlScene();
    CgGlScene(const CgGlScene&) = delete;
    CgGlScene& operator=(const CgGlScene&) = delete;

    // Compiles, failing the test with the listing when it does not.
    CGprogram create(const std::string& source, CGprofile profile, const char* entry = "main");
    CGprogram createFromFile(const std::string& path, CGprofile profile, const char* entry);

    XServer server;
    GlWindow window;
    CGcontext context;
    std::unique_ptr<FloatTarget> target;
};

unsigned floatTexture(int dimensions, int width, int height, const std::vector<float>& texels);

// The GL matrices of the state-matrix tests: projection scales by 1/2,
// model-view moves by (0.5, 0.5). A point at the origin lands at 0.25 (NDC)
// through P * MV, at 0.5 through MV * P or MV alone, and stays at 0 through
// P alone: on a 64 px target at pixel 40, 48 and 32.
void setUpStateMatrices();
// Both matrices back to the identity, model-view the current mode.
void resetStateMatrices();

// A vertex program (entry "main") that places its vertices with the
// float4x4 parameter "WorldViewProjMatrix" and colours them white.
extern const char* const kStateMatrixVertex;

std::string readFile(const std::string& path);

// A fragment program (entry "main", one parameter `float x`) near every
// bound the runtime sets on a source: 250 `if` statements, then a return
// statement that nests brackets 256 deep, 254 of them around `x+`, and sums
// `x` another 4,000 times, 9,000-odd tokens in all. For x > 0 it returns
// (255 x, 4001 x, 250 x, 1).
std::string deepestProgram();

// A fragment program (entry "main", one parameter `float x`) of one `if`
// and `branches` - 1 `else if`, one a line from line 4: it returns
// (i + 0.5, 0, 0, 1) for the first i with x < (i + 0.5) / branches.
std::string elseIfChain(int branches);

// `text` `count` times over.
std::string repeat(const std::string& text, int count);

} // namespace test
} // namespace kivo
