/*
 * Turns a loaded SRTM30 tile into the clipmap's per-level height and normal textures. The
 * constructor makes the framebuffer, the level textures, a 2 x 2 mask, a 1D colour table, the Cg
 * programs and the ground textures, and deletes them again if any step throws; load then fills the
 * row-major height array. Each frame, update turns every level's delta into an update code,
 * refills the coarsest levels on the CPU, upsamples the finer ones on the GPU from the next
 * coarser level, recomputes the normal textures and restores the caller's GL state.
 */
#include "plugins/resources/ClipMap.h"

#include "core/error.h"
#include "plugins/opengl/GlewContext.h"
#include "plugins/resources/Tile.h"

#include <GL/glew.h>

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <vector>

namespace kivo {
namespace plugins {
namespace resources {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("clipmap");

static_assert(offsetof(Level, position) == offsetof(Level, scaleFactor) + 2 * sizeof(int),
              "the refill reads scaleFactor and position as four ints");

// i brought into [0, n).
int wrap(long long i, int n) {
    // C++ % keeps the sign of i, so a negative remainder is moved up by n: wrap(-3, 10) gives -3 %
    // 10 = -3, then 7. n must be positive.
    const long long r = i % n;
    return int(r < 0 ? r + n : r);
}

// A square two-dimensional texture with the same wrap on both axes and the
// same filter both ways.
void defineTexture(GLuint name, GLsizei size, GLint internalFormat, GLenum format, GLenum type, const void* data,
                   GLint wrap, GLint filter) {
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, size, size, 0, format, type, data);
}

// Sends one quad, x0 to x1 by 0 to 1, as a four-vertex strip; where it lands depends on the bound
// vertex program and the matrices.
void drawStrip(float x0, float x1) {
    glBegin(GL_TRIANGLE_STRIP);
    glVertex2f(x0, 1.0f);
    glVertex2f(x0, 0.0f);
    glVertex2f(x1, 1.0f);
    glVertex2f(x1, 0.0f);
    glEnd();
}

} // namespace

// Unit scale and zero delta mean a fresh record samples neighbouring height-map texels and is
// skipped by every update until its delta changes.
Level::Level()
    : omega{0, 0}, previousOmega{0, 0}, scaleFactor{1, 1}, position{0, 0}, fixup(0), mipmap(1), normalTexture(1),
      delta{0, 0}, instances{}, ringInstances{}, blockVertexCount(0), ringVertexCount(0), updateRange{{0, 0}, {0, 0}} {}

ClipMap::ClipMap(unsigned levels, unsigned size)
    : _debugExpected{}, _debugRecorded{}, _log("log.txt"), _level(levels), _updateCodes(new int[levels]()),
      _size(size) {
    // Without a context made current through the plug-in there may be no
    // entry points at all: refuse before calling through one.
    if (!glewGetContext()->framebufferObject)
        throw core::error("framebuffer objects are not supported");
    try {
        glGenFramebuffersEXT(1, &_framebuffer);
        // The name arrays start zeroed before glGenTextures fills them, so a release after a throw
        // deletes only real names and zeros, which GL ignores.
        _mipMapTextures.reset(new unsigned[levels]());
        _normalTextures.reset(new unsigned[levels]());
        glGenTextures(levels, _mipMapTextures.get());
        glGenTextures(levels, _normalTextures.get());
        _uploadBuffer.reset(new float[size_t(size) * size * 3]);

        // Sized for the larger of the two texture kinds: size 16 gives max(256, 1024) x 4 = 4096
        // bytes.
        std::vector<unsigned char> zeros(std::max<size_t>(size_t(size) * size, 32 * 32) * 4, 0);
        for (unsigned i = 0; i < levels; ++i)
            defineTexture(_mipMapTextures[i], size, GL_RGBA32F_ARB, GL_RGBA, GL_UNSIGNED_BYTE, zeros.data(),
                          GL_REPEAT, GL_NEAREST);
        for (unsigned i = 0; i < levels; ++i)
            defineTexture(_normalTextures[i], 32, GL_RGBA32F_ARB, GL_RGBA, GL_UNSIGNED_BYTE, zeros.data(),
                          GL_CLAMP_TO_EDGE, GL_LINEAR);
        // The mask must exist before loadShader runs, because loadShader hands _mask to the
        // upsampling fragment program.
        generateMask();
        generateColorMask();
        loadShader();
        loadTextures();
    } catch (...) {
        // Deletes whatever was made so far before the exception goes on, since the destructor
        // never runs for a constructor that threw.
        release();
        throw;
    }
}

ClipMap::~ClipMap() { release(); }

void ClipMap::release() noexcept {
    if (_mipMapTextures)
        glDeleteTextures(_level, _mipMapTextures.get());
    if (_normalTextures)
        glDeleteTextures(_level, _normalTextures.get());
    _mipMapTextures.reset();
    _normalTextures.reset();
    if (_mask)
        glDeleteTextures(1, &_mask);
    if (_colorMap)
        glDeleteTextures(1, &_colorMap);
    // Names are zeroed and arrays dropped after deletion, so a second call deletes nothing twice.
    _mask = _colorMap = 0;
    if (_framebuffer != 0)
        glDeleteFramebuffersEXT(1, &_framebuffer);
    _framebuffer = 0;
    _groundMaps.reset();
}

void ClipMap::generateMask() {
    // A 2 x 2 RGBA texture with one channel set per texel: (0,0) red, (1,0) green, (0,1) blue,
    // (1,1) alpha, repeating every two texels.
    static const float texels[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glGenTextures(1, &_mask);
    defineTexture(_mask, 2, GL_RGBA, GL_RGBA, GL_FLOAT, texels, GL_REPEAT, GL_NEAREST);
}

void ClipMap::generateColorMask() {
    glGenTextures(1, &_colorMap);
    glBindTexture(GL_TEXTURE_1D, _colorMap);
    const unsigned capacity = 256;
    std::vector<float> table(capacity, 0.0f);
    float colors[4][4] = {{1, 0, 0, 0}, {0.5f, 0.5f, 0, 0}, {0, 1, 0, 0}, {0, 0, 0.6f, 0}};
    unsigned index = 0;
    for (auto& color : colors)
        generateColorMask(index, table.data(), color, 1, capacity);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_WRAP_T, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Width 4 uploads exactly the 16 floats written; the rest of the 256-float table is never
    // read.
    glTexImage1D(GL_TEXTURE_1D, 0, GL_RGBA, 4, 0, GL_RGBA, GL_FLOAT, table.data());
}

void ClipMap::generateColorMask(unsigned& index, float* table, float* color, unsigned count, unsigned capacity) {
    // Writes count copies of the four floats at index and stops before an entry would pass
    // capacity; index is left just after the last entry written.
    for (unsigned n = 0; n < count && index + 4 <= capacity; ++n, index += 4)
        std::copy(color, color + 4, table + index);
}

void ClipMap::loadShader() {
    const std::string upsamplingV[] = {"WorldViewProjMatrix", "viewPort"};
    const std::string upsamplingF[] = {"texture0", "viewPort", "level", "offset", "lookupSampler", "offsetLevelBelow"};
    const std::string normalsV[] = {"WorldViewProjMatrix", "viewPort", "offset"};
    // "omega": where the level's window starts in its height texture, which
    // level 1's partial pass leaves rotated.
    const std::string normalsF[] = {"texture0", "coarseTexture", "level", "viewPort", "offset", "scaleFactor", "omega"};
    float sixteen[2] = {16.0f, 16.0f};
    float thirtyTwo[2] = {32.0f, 32.0f};

    _upsamplingVertex.loadProgramm("../data/shader/upsamplingv.cg", "upsamplingV", CG_GL_VERTEX, 2, upsamplingV);
    // The first argument of set indexes the name list given to loadProgramm; here 1 is viewPort,
    // fixed at 16 x 16.
    _upsamplingVertex.set(1, sixteen);
    _upsamplingFragment.loadProgramm("../data/shader/upsamplingf.cg", "upsamplingF", CG_GL_FRAGMENT, 6, upsamplingF);
    _upsamplingFragment.set(1, sixteen);
    _upsamplingFragment.set(4, _mask);
    _normalsVertex.loadProgramm("../data/shader/calcnormalsv.cg", "calcNormalsV", CG_GL_VERTEX, 3, normalsV);
    _normalsVertex.set(1, thirtyTwo);
    _normalsFragment.loadProgramm("../data/shader/calcnormalsf.cg", "calcNormalsF", CG_GL_FRAGMENT, 7, normalsF);
    _normalsFragment.set(3, thirtyTwo);
    // Uses the same entry point and parameter names from another source, and serves only the
    // coarsest level, which has no coarser normal texture to read.
    _normalsLowestFragment.loadProgramm("../data/shader/calcnormalsflowest.cg", "calcNormalsF", CG_GL_FRAGMENT, 7,
                                        normalsF);
}

void ClipMap::loadTextures() {
    static const char* const files[4] = {"../data/texture/water02.jpg", "../data/texture/grass01.jpg",
                                         "../data/texture/grass00.jpg", "../data/texture/grass02.jpg"};
    _groundMaps.reset(new Texture[4]);
    for (int i = 0; i < 4; ++i) {
        // Wrap settings take effect at the next load, so they are set first; slot 0 is water and
        // slots 1 to 3 are grass.
        _groundMaps[i].setTextureWrapMode(MIRRORED_REPEAT);
        _groundMaps[i].load(files[i]);
    }
}

void ClipMap::load(const std::string& basename) {
    const std::string headerPath = basename + ".HDR";
    // The header is read and checked before the .DEM is opened, and the members change only after
    // both reads succeed, so any throw leaves the clipmap as it was.
    const tile::Header header = tile::readHeader(*tile::openTileFile(headerPath), headerPath);
    tile::checkHeader(header, headerPath);

    const std::string demPath = basename + ".DEM";
    long long position = 0;
    tile::Heights heights = tile::readHeights(*tile::openTileFile(demPath), header, demPath, position);
    std::cout << position << ", " << size_t(header.rows) * 2 * size_t(header.columns) << ", " << 2 << std::endl;
    std::cout << "Max/Min: " << heights.maximum << "," << heights.minimum << std::endl;

    _heights = std::move(heights.values);
    _rows = header.rows;
    _columns = header.columns;
    _bits = header.bits;
    // With 8 levels, _coarsestGpuLevel is 4: levels 7, 6 and 5 can be refilled on the CPU, and
    // levels 4 down to 0 are upsampled on the GPU.
    _gpuLevelOffset = 4;
    _coarsestGpuLevel = int(_level) - _gpuLevelOffset;
}

int ClipMap::getOmega(int axis, unsigned level, Level* levels) {
    Level& record = levels[level];
    // An unmoved axis returns 0 and leaves omega, previousOmega and updateRange as they were.
    if (record.delta[axis] == 0)
        return 0;
    record.previousOmega[axis] = record.omega[axis];
    unsigned range[2];
    const int code = getOmega(axis, range, record.delta, record.omega);
    record.updateRange[axis][0] = int(range[0]);
    record.updateRange[axis][1] = int(range[1]);
    return code;
}

int ClipMap::getOmega(int axis, unsigned* range, int* delta, int* omega) {
    const int d = delta[axis];
    const int o = omega[axis];
    const int s = int(_size);
    int start, end, code;
    if (d == 0)
        return 0;
    // Codes: 0 no move, 1 one texel range, 2 a move across the edge, 3 the whole axis. With size
    // 16 and omega 10, delta 4 gives code 1, range [10, 14), omega 14; delta 8 gives code 2, range
    // [2, 10), omega 2; delta 20 gives code 3, range [0, 16), omega 0.
    if (d > 0 && d > s) {
        code = 3, start = 0, end = s, omega[axis] = 0;
    } else if (d > 0 && o + d > s) {
        code = 2, start = o + d - s, end = o, omega[axis] = o + d - s;
    } else if (d > 0) {
        code = 1, start = o, end = o + d, omega[axis] = o + d;
    } else if (-d > s) {
        code = 3, start = 0, end = s, omega[axis] = 0;
    } else if (o + d < 0) {
        // Negative example: omega 3 and delta -5 give code 2, range [3, 14), omega 14.
        code = 2, start = o, end = s + o + d, omega[axis] = s + o + d;
    } else {
        code = 1, start = o + d, end = o, omega[axis] = o + d;
    }
    range[0] = unsigned(start);
    range[1] = unsigned(end);
    return code;
}

void ClipMap::init(unsigned level, int* scaleFactor, int* omega) {
    omega[0] = omega[1] = 0;
    update(level, scaleFactor);
}

void ClipMap::update(int levelCount, Level* levels) {
    for (unsigned i = 0; i < _level; ++i)
        _updateCodes[i] = getOmega(0, i, levels) + 4 * getOmega(1, i, levels);
    // Passes fill their rectangles even when the caller draws in line mode; the mode is not
    // restored afterwards.
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);

    // More levels than the clipmap has would run past its codes.
    for (int a = std::min(levelCount, int(_level)) - 1; a > _coarsestGpuLevel; --a) {
        if (_updateCodes[a] == 0)
            continue;
        // With omega cleared, a nonzero delta always gives the refill a nonzero code, and the CPU
        // level ends with its window at texel 0.
        levels[a].omega[0] = levels[a].omega[1] = 0;
        update(unsigned(a), levels[a].delta, levels[a].scaleFactor, levels[a].omega);
    }

    // Saves the caller's viewport, framebuffer bindings and matrix mode, then binds this clipmap's
    // framebuffer; perspective restores them.
    ortho();
    _upsamplingVertex.bindProgram();
    _upsamplingFragment.bindProgram();
    _upsamplingVertex.update(0);
    // Runs coarse to fine, so level i + 1 is current before level i is upsampled from it; the
    // bound _level - 2 keeps i + 1 inside the arrays.
    for (int i = std::min(_coarsestGpuLevel, int(_level) - 2); i >= 0; --i)
        if (_updateCodes[i] != 0)
            sample(unsigned(i), levels);
    _upsamplingFragment.disableTexture(4);
    _upsamplingVertex.unBindProgram();
    _upsamplingFragment.unBindProgram();

    // These matrices are loaded over, not pushed; the ones ortho pushed come back in perspective.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, 32, 0, 32, 0.1, 1000);
    glViewport(0, 0, 32, 32);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    _normalsVertex.bindProgram();
    _normalsVertex.update(0);
    _normalsLowestFragment.bindProgram();
    if (_level > 0 && _updateCodes[_level - 1] != 0)
        calcNormals(_level - 1, levels, &_normalsLowestFragment);
    _normalsLowestFragment.unBindProgram();
    _normalsFragment.bindProgram();
    // Runs coarse to fine again, so each pass reads the normals of level i + 1 after any update of
    // them.
    for (int i = int(_level) - 2; i >= 0; --i)
        if (_updateCodes[i] != 0)
            calcNormals(unsigned(i), levels, &_normalsFragment);
    _normalsVertex.unBindProgram();
    _normalsFragment.unBindProgram();

    perspective();
}

void ClipMap::update(unsigned level, int* delta, int* scaleFactor, int* omega) {
    unsigned range[2][2] = {{0, 0}, {0, 0}};
    int code = getOmega(0, range[0], delta, omega) + 4 * getOmega(1, range[1], delta, omega);
    if (code == 0)
        return;
    if (level == 0)
        std::cout << "\nfirst: " << code << ", ";
    // Every change of a CPU level is refilled whole.
    code = 3;
    omega[0] = omega[1] = 0;
    if (level == 0)
        std::cout << "final: " << code << " deltaoffset(" << delta[0] << ", " << delta[1] << ") omega[" << omega[0]
                  << "," << omega[1] << "] X:(" << range[0][0] << ", " << range[0][1] << ") Y:(" << range[1][0]
                  << ", " << range[1][1] << ")" << std::endl;
    update(level, scaleFactor);
    omega[0] = omega[1] = 0;
}

void ClipMap::windowStart(int* scaleFactor, int& x0, int& z0) {
    // Scale (2, 2) and position (-3, 5) on a 100 x 100 tile give x0 = 6 and z0 = wrap(-10) = 90;
    // long long keeps the product from overflowing.
    x0 = wrap(-static_cast<long long>(scaleFactor[2]) * scaleFactor[0], _columns);
    z0 = wrap(-static_cast<long long>(scaleFactor[3]) * scaleFactor[1], _rows);
}

void ClipMap::update(unsigned level, int* scaleFactor) {
    // Before a tile is loaded there is nothing to sample.
    if (!_heights)
        return;
    const int sx = scaleFactor[0];
    const int sz = scaleFactor[1];
    int x0, z0;
    windowStart(scaleFactor, x0, z0);
    if (level == 0)
        std::cout << level << ": " << x0 << ", " << z0 << ", " << sx << ", " << sz << std::endl;

    const auto h = [this](int z, int x) { return _heights[size_t(z) * _columns + x]; };
    float* out = _uploadBuffer.get();
    // Texel (k, i) takes column x0 + k x sx and row z0 + i x sz, each wrapped, so a window larger
    // than the tile repeats it.
    for (unsigned i = 0; i < _size; ++i) {
        const int z = wrap(z0 + static_cast<long long>(i) * sz, _rows);
        for (unsigned k = 0; k < _size; ++k) {
            const int x = wrap(x0 + static_cast<long long>(k) * sx, _columns);
            // Green equals red except at odd column and odd row, where it averages the samples sz
            // rows either side: rows 3 and 7 for z 5 and sz 2.
            const float red = h(z, x);
            *out++ = red;
            *out++ = (k % 2 == 1 && i % 2 == 1)
                         ? 0.5f * (h(wrap(static_cast<long long>(z) + sz, _rows), x) +
                                   h(wrap(static_cast<long long>(z) - sz, _rows), x))
                         : red;
            *out++ = 0.0f;
        }
    }
    glBindTexture(GL_TEXTURE_2D, _mipMapTextures[level]);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, _size, _size, GL_RGB, GL_FLOAT, _uploadBuffer.get());
}

void ClipMap::sample(unsigned i, Level* levels) {
    glBindTexture(GL_TEXTURE_2D, _mipMapTextures[i]);
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, _mipMapTextures[i], 0);
    glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);

    float zero[2] = {0.0f, 0.0f};
    // Index 5, offsetLevelBelow, stays zero unless the partial pass below sets it.
    _upsamplingFragment.set(5, zero);
    // Index 0, texture0, reads the next coarser level, which is the source of the upsampling.
    _upsamplingFragment.set(0, _mipMapTextures[i + 1]);
    _upsamplingFragment.enableTexture(0);
    _upsamplingFragment.enableTexture(4);
    _upsamplingFragment.set(2, 2.0f);

    Level& fine = levels[i];
    const Level& coarse = levels[i + 1];
    // Every pass needs this level's own offset, the partial one included.
    float offset[2] = {float(2 * coarse.position[0] - fine.position[0]) / 32.0f + float(coarse.omega[0]) / 16.0f,
                       float(2 * coarse.position[1] - fine.position[1]) / 32.0f + float(coarse.omega[1]) / 16.0f};
    // Index 3 is offset. With coarse position x 3, fine position x 5 and coarse omega x 4, it is
    // (6 - 5) / 32 + 4 / 16 = 0.28125.
    _upsamplingFragment.set(3, offset);
    // Every level but 1 gets a full pass, code 12; level 1 keeps a partial pass only with code 1,
    // meaning one contiguous x range and no z move.
    if (!(i == 1 && _updateCodes[i] == 1))
        _updateCodes[i] = 12;
    if (_updateCodes[i] == 1) {
        // The strip covers texture columns [start, end), which hold the
        // window's samples from the texture column omega on: column t holds
        // sample t - omega, wrapped into the texture.
        const int start = fine.updateRange[0][0];
        const int end = fine.updateRange[0][1];
        // The shift of the strip's source: with size 16, range [10, 14) and a positive delta it is
        // 16 - 14 = 2; with a negative delta and range [3, 8) it is -3.
        float below[2] = {fine.delta[0] > 0 ? float(int(_size) - end) : float(-start), 0.0f};
        _upsamplingFragment.set(5, below);
        std::cout << fine.delta[0] << ", " << start << ", " << end << ", " << below[0] << std::endl;
        drawStrip(float(start) / 16.0f, float(end) / 16.0f);
    } else {
        fine.omega[0] = fine.omega[1] = 0;
        drawStrip(0.0f, 1.0f);
    }
    _upsamplingFragment.disableTexture(0);
}

void ClipMap::calcNormals(unsigned i, Level* levels, opengl::CgProgram* program) {
    glBindTexture(GL_TEXTURE_2D, _normalTextures[i]);
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, _normalTextures[i], 0);
    const GLenum status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
    if (status != GL_FRAMEBUFFER_COMPLETE_EXT && logger.isDebugEnabled())
        logger.debug(status == GL_FRAMEBUFFER_UNSUPPORTED_EXT ? "framebuffer unsupported\n" : "FORGET IT!\n");

    program->set(0, _mipMapTextures[i]);
    program->enableTexture(0);
    if (i + 1 < _level) {
        program->set(1, _normalTextures[i + 1]);
        program->enableTexture(1);
        float offset[2] = {float(2 * levels[i + 1].position[0] - levels[i].position[0]) / 32.0f,
                           float(2 * levels[i + 1].position[1] - levels[i].position[1]) / 32.0f};
        _normalsVertex.set(2, offset);
        // With coarse position x 3 and fine position x 5, the offset is (6 - 5) / 32 = 0.03125.
        program->set(4, offset);
    }
    float scale[2] = {2.0f * float(levels[i].scaleFactor[0]) / 32.0f, 2.0f * float(levels[i].scaleFactor[1]) / 32.0f};
    // Index 5, scaleFactor, is twice the level's scale over 32, so scale 4 gives 0.25.
    program->set(5, scale);
    float omega[2] = {float(levels[i].omega[0]), float(levels[i].omega[1])};
    program->set(6, omega);
    drawStrip(0.0f, 1.0f);
    program->disableTexture(0);
    program->disableTexture(1);
}

void ClipMap::ortho() {
    // The caller may draw into a window of any size or into a framebuffer
    // of its own: what it had comes back in perspective().
    glGetIntegerv(GL_VIEWPORT, _callerViewport);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING_EXT, &_callerFramebuffers[0]);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING_EXT, &_callerFramebuffers[1]);
    glGetIntegerv(GL_MATRIX_MODE, &_callerMatrixMode);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, _framebuffer);
    glMatrixMode(GL_PROJECTION);
    // Projection and modelview are pushed here and popped in perspective; the 16 x 16 viewport
    // matches the level size the shaders assume.
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, _size, 0, _size, 0.1, 1000);
    glViewport(0, 0, 16, 16);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
}

void ClipMap::perspective() {
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glMatrixMode(GLenum(_callerMatrixMode));
    glViewport(_callerViewport[0], _callerViewport[1], _callerViewport[2], _callerViewport[3]);
    glBindFramebufferEXT(GL_DRAW_FRAMEBUFFER_EXT, GLuint(_callerFramebuffers[0]));
    glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, GLuint(_callerFramebuffers[1]));
}

bool ClipMap::compare(unsigned level, int* scaleFactor, int startColumn, int startRow) {
    // Without heights, or beyond the 16 x 16 the debug arrays hold, there is nothing to compare,
    // and the result is reported as no difference.
    if (!_heights || _size > 16)
        return false;
    const int sx = scaleFactor[0];
    const int sz = scaleFactor[1];
    const int s = int(_size);
    int x0, z0;
    windowStart(scaleFactor, x0, z0);

    _log << "real: " << std::endl;
    for (int i = 0; i < s; ++i) {
        const int z = wrap(z0 + static_cast<long long>(i) * sz, _rows);
        for (int k = 0; k < s; ++k) {
            const int x = wrap(x0 + static_cast<long long>(k) * sx, _columns);
            // The expected value comes from the sample's coordinates: column 70, row 3 gives 6 + 3
            // x 64 = 198.
            _debugExpected[i * s + k] = float(x % 64 + (z % 64) * 64);
            _log << _debugExpected[i * s + k] << " ";
        }
        _log << std::endl;
    }

    _log << "created: " << std::endl;
    bool mismatch = false;
    int n = 0;
    for (int r = 0; r < s; ++r) {
        // The recorded grid is read rotated by startRow and startColumn, wrapped into the level.
        const int row = wrap(startRow + r, s);
        for (int c = 0; c < s; ++c, ++n) {
            const float recorded = _debugRecorded[row * s + wrap(startColumn + c, s)];
            if (recorded != _debugExpected[n]) {
                mismatch = true;
                _log << "trovek we have an error <<  ( " << _debugExpected[n] << ", " << recorded << " )" << std::endl;
            }
            _log << recorded << " ";
        }
        _log << std::endl;
    }

    _log << std::endl << "memmory " << std::endl;
    for (int i = 0; i < s; ++i) {
        for (int k = 0; k < s; ++k)
            _log << _debugRecorded[i * s + k] << " ";
        _log << std::endl;
    }
    if (mismatch)
        _log << "error" << std::endl;
    return mismatch;
}

// An index past the arrays is refused in every build: the terrain takes
// these names for GL, and a stray one would read past the arrays.
void ClipMap::checkLevel(unsigned level) const {
    if (level >= _level)
        throw core::error("clipmap level out of range: " + std::to_string(level) + " of " + std::to_string(_level));
}

unsigned ClipMap::mipMapTexture(unsigned level) {
    checkLevel(level);
    return _mipMapTextures[level];
}

unsigned ClipMap::normalTexture(unsigned level) {
    checkLevel(level);
    return _normalTextures[level];
}

unsigned ClipMap::colorMap() { return _colorMap; }

unsigned ClipMap::groundMap(unsigned i) {
    if (i >= 4)
        throw core::error("ground map out of range: " + std::to_string(i) + " of 4");
    return _groundMaps[i].texture_id();
}

void ClipMap::textureCoords(float* out) {
    out[0] = float(_columns);
    out[1] = float(_rows);
    // Doubled once per level index below _coarsestGpuLevel: 1200 columns with 8 levels give 1200 x
    // 16 = 19200.
    for (int i = 0; i < _coarsestGpuLevel; ++i) {
        out[0] *= 2.0f;
        out[1] *= 2.0f;
    }
}

void ClipMap::bind() { glBindTexture(GL_TEXTURE_2D, _mipMapTextures[0]); }

void ClipMap::unbind() {}

} // namespace resources
} // namespace plugins
} // namespace kivo
