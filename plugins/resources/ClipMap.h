#pragma once

// The height data of one SRTM30 tile turned into a stack of level textures
// for the clipmap terrain. Level 0 is the finest; every level is a square
// float texture of `size` x `size` texels sampling the height map around
// the viewer with the level's own spacing, and has a 32 x 32 normal
// texture. The coarsest levels are refilled on the CPU from the height map,
// the finer ones are computed on the GPU from the next coarser level by Cg
// programs drawing into a framebuffer object.
//
// Every operation needs a current GL context on the calling thread, made
// current through the OpenGL plug-in (its glewGetContext), and a connected
// Cg context (CgProgram::connect). The shaders of the GPU passes assume
// size 16.
// Load the plug-in kivo.plugins.resources first: without it, the ground
// textures' load throws kivo::core::error from the constructor.

#include "plugins/opengl/CgProgram.h"
#include "plugins/resources/Texture.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kivo {
namespace plugins {
namespace resources {

// One level as the terrain drawable drives it; pairs are (x, z).
struct Level {
    Level();

    // Toroidal origin of the level texture: the texel that holds the first
    // sample of the level's window.
    int omega[2];
    int previousOmega[2];
    // Height-map samples between neighbouring texels.
    int scaleFactor[2];
    // Origin of the window in the level's texels: its first sample is
    // height-map column -position.x * scaleFactor.x, row -position.z *
    // scaleFactor.z, wrapped. Must follow scaleFactor: the refill reads the
    // four ints together.
    int position[2];
    int fixup;
    unsigned int mipmap;
    unsigned int normalTexture;
    // Previous position minus new position.
    int delta[2];
    int instances[32];
    int ringInstances[32];
    int blockVertexCount;
    int ringVertexCount;
    // Per axis, the texel range found by the last update.
    int updateRange[2][2];
};

class ClipMap {
public:
    ClipMap(unsigned levels, unsigned size);
    ~ClipMap();
    ClipMap(const ClipMap&) = delete;
    ClipMap& operator=(const ClipMap&) = delete;

    // Reads basename + ".HDR" and basename + ".DEM". A file that does not
    // open, a header without positive dimensions or without NBITS 16, and a
    // ".DEM" of another size than the header announces throw
    // kivo::core::error and leave the clipmap as it was.
    void load(const std::string& basename);

    // Sets omega to (0, 0) and refills the whole level on the CPU.
    void init(unsigned level, int* scaleFactor, int* omega);
    // The per-frame update of every level whose window moved (its delta is
    // not zero); `levels` holds at least as many records as the clipmap has
    // levels. Leaves the caller's viewport, framebuffer bindings, matrix
    // mode and matrices as they were, polygon mode GL_FILL and no program
    // bound.
    void update(int levelCount, Level* levels);
    // The CPU refill of one level; scaleFactor points at the level's
    // scaleFactor followed by its position.
    void update(unsigned level, int* delta, int* scaleFactor, int* omega);
    // Diagnostic: writes the expected sample grid of a 16 x 16 level and the
    // recorded one to "log.txt"; true when they differ.
    bool compare(unsigned level, int* scaleFactor, int startColumn, int startRow);

    // An index out of range throws kivo::core::error.
    unsigned mipMapTexture(unsigned level);
    unsigned normalTexture(unsigned level);
    unsigned colorMap();
    // 0 water, 1 to 3 grass; 0 when that texture failed to load. An index
    // out of range throws kivo::core::error.
    unsigned groundMap(unsigned i);
    // The tile's columns and rows, each doubled once per GPU level.
    void textureCoords(float* out);
    void bind();
    void unbind();

private:
    void loadShader();
    void loadTextures();
    void generateMask();
    void generateColorMask();
    void generateColorMask(unsigned& index, float* table, float* color, unsigned count, unsigned capacity);

    int getOmega(int axis, unsigned level, Level* levels);
    int getOmega(int axis, unsigned* range, int* delta, int* omega);
    void update(unsigned level, int* scaleFactor);
    void sample(unsigned level, Level* levels);
    void calcNormals(unsigned level, Level* levels, opengl::CgProgram* program);
    void ortho();
    void perspective();
    // The window start of a refill, wrapped into the map.
    void windowStart(int* scaleFactor, int& x0, int& z0);
    void checkLevel(unsigned level) const;
    // Deletes the GL objects made so far; never throws.
    void release() noexcept;

    float _debugExpected[256];
    float _debugRecorded[256];
    std::ofstream _log;
    opengl::CgProgram _upsamplingVertex;
    opengl::CgProgram _upsamplingFragment;
    opengl::CgProgram _normalsFragment;
    opengl::CgProgram _normalsLowestFragment;
    opengl::CgProgram _normalsVertex;
    std::unique_ptr<Texture[]> _groundMaps;
    std::unique_ptr<unsigned[]> _mipMapTextures;
    std::unique_ptr<unsigned[]> _normalTextures;
    unsigned _colorMap = 0;
    unsigned _framebuffer = 0;
    unsigned _mask = 0;
    int _coarsestGpuLevel = 0;
    int _gpuLevelOffset = 0;
    unsigned _level;
    std::unique_ptr<int[]> _updateCodes;
    unsigned _size;
    int _rows = 0;
    int _columns = 0;
    int _bits = 0;
    // Row-major, rows x columns; null until load.
    std::unique_ptr<float[]> _heights;
    std::unique_ptr<float[]> _uploadBuffer;
    // What the caller had bound and set before an update.
    int _callerViewport[4] = {0, 0, 0, 0};
    int _callerFramebuffers[2] = {0, 0};
    int _callerMatrixMode = 0;
};

} // namespace resources
} // namespace plugins
} // namespace kivo
