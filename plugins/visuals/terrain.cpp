// GLEW must come before the camera's GL headers.
#include <GL/glew.h>

#include "plugins/visuals/Terrain.h"

#include "core/error.h"
#include "plugins/opengl/GlewContext.h"
#include "plugins/visuals/groundtextures.h"

#include <GL/glu.h>
#include <log4cpp/Category.hh>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>

namespace kivo {
namespace plugins {
namespace visuals {

namespace {

// Debug output of the camera position goes to this category, and only when debug is enabled.
log4cpp::Category& logger = log4cpp::Category::getInstance("terrain");

// Indexed by the vertex enum below, so the names must stay in its order.
const std::string kVertexParameters[] = {"WorldViewProjMatrix", "instances", "scaleFactor", "level",
                                         "mipmap",              "omega",     "cameraPos",   "textureCoordMax"};
// Indexed by the fragment enum below; index 0, "mipmap", has no fragment enum entry and is not set
// in this file.
const std::string kFragmentParameters[] = {"mipmap", "normalTexture", "colorMap", "water",
                                           "clutter", "grass",        "snow",     "landCover"};

// Vertex program parameters.
enum { kMatrix = 0, kInstances = 1, kScaleFactor = 2, kLevel = 3, kMipmap = 4, kOmega = 5, kCameraPos = 6,
       kTextureCoordMax = 7 };
// Fragment program parameters.
enum { kNormalTexture = 1, kColorMap = 2, kWater = 3, kClutter = 4, kGrass = 5, kSnow = 6, kLandCover = 7 };
// Counts "landCover" too; create passes kLandCover with it as the parameter a program may lack.
const int kFragmentParameterCount = 8;

// Runs before the clipmap is made, so a refused terrain makes no GL objects.
unsigned checkedLevels(unsigned levels, unsigned gridSize) {
    // The block and strip vertex counts in create and the offsets in drawLevel are worked out for
    // this grid size.
    if (gridSize != terrain::kGridSize)
        throw core::error("Terrain needs a grid size of 4, not " + std::to_string(gridSize));
    // The upper bound keeps 1 << levels in update within an int; the lower one leaves a level at
    // or above _firstLevel, which create sets to 5.
    if (levels < 6 || levels > 30)
        throw core::error("Terrain needs 6 to 30 levels, not " + std::to_string(levels));
    return levels;
}

// Returns a reference so it can stand in the initializer list and throw before the constructor
// body runs.
const boost::shared_ptr<scene::Camera>& checkedCamera(const boost::shared_ptr<scene::Camera>& camera) {
    if (!camera)
        throw core::error("Terrain needs a camera");
    return camera;
}

void logCamera(const float* cameraPos) {
    if (!logger.isDebugEnabled())
        return;
    std::ostringstream text;
    text << "camera: " << cameraPos[0] << ", " << cameraPos[1];
    logger.debug(text.str());
}

} // namespace

// checkedLevels is the clip map's argument, so bad levels or grid size throw before the clip map
// is made; the clip map gets gridSize * gridSize, 16 for a grid of 4.
Terrain::Terrain(unsigned int levels, unsigned int gridSize, boost::shared_ptr<scene::Camera> camera)
    : _firstLevel(0), _cameraPos{0.0f, 0.0f}, _camera(checkedCamera(camera)), _vertexBuffer(0), _instanceIdBuffer(0),
      _landCover(0), _twoScaleGround{0, 0, 0},
      _blockVertexCount(0), _stripVertexCount(0), _blockCount(0), _stripCount(0), _instanceTables{},
      _clipMap(checkedLevels(levels, gridSize), gridSize * gridSize), _levels(levels), _gridSize(gridSize) {
    // A fixed sphere of radius 100 at the origin, not fitted to the ground.
    math::BoundingSphere* sphere = new math::BoundingSphere;
    sphere->_center = math::Vector<float, 3>(0.0f, 0.0f, 0.0f);
    sphere->_radius = 100.0f;
    _boundingVolume.reset(sphere);
}

Terrain::~Terrain() {
    // When nothing was made, for instance create never ran or threw before its buffers, no context
    // is needed.
    if (!_vertexBuffer && !_instanceIdBuffer && !_landCover && !_twoScaleGround[0] && !_twoScaleGround[1] &&
        !_twoScaleGround[2])
        return;
    // Without a live context on this thread the buffers cannot be named any
    // more; they go with their context.
    try {
        glewGetContext();
        if (_vertexBuffer)
            glDeleteBuffers(1, &_vertexBuffer);
        if (_instanceIdBuffer)
            glDeleteBuffers(1, &_instanceIdBuffer);
        deleteGroundTextures();
    } catch (const core::error&) {
    }
}

void Terrain::create() {
    // Checked first, so a context without vertex buffer objects makes nothing.
    if (!glewGetContext()->vertexBufferObject)
        throw core::error("vertex buffer objects are not supported");
    _blockCount = 16;
    _stripCount = 8;
    // Two triangles per grid cell: a grid of 4 has 3 x 3 cells, so 54 vertices a block; a strip
    // has 12 x 3 = 36.
    _blockVertexCount = (_gridSize - 1) * (_gridSize - 1) * 6;
    _stripVertexCount = 12 * (_gridSize - 1);

    {
        // Scoped so the vertex arrays are freed as soon as they are uploaded.
        const terrain::Vertices vertices = terrain::buildVertices(_gridSize);
        // A second create replaces the buffers of the first.
        for (unsigned int* buffer : {&_vertexBuffer, &_instanceIdBuffer})
            if (*buffer) {
                glDeleteBuffers(1, buffer);
                *buffer = 0;
            }
        glGenBuffers(1, &_vertexBuffer);
        glBindBuffer(GL_ARRAY_BUFFER, _vertexBuffer);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.positions.size() * sizeof(float)),
                     vertices.positions.data(), GL_STATIC_DRAW);
        glGenBuffers(1, &_instanceIdBuffer);
        glBindBuffer(GL_ARRAY_BUFFER, _instanceIdBuffer);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.ids.size() * sizeof(int)), vertices.ids.data(),
                     GL_STATIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }

    _vertexProgram.loadProgramm("../data/shader/terrainv.cg", "renderSimpleGridV", CG_GL_VERTEX, 8,
                                kVertexParameters);
    // "landCover" only where the program declares it: a program with the
    // first seven alone draws without it.
    _fragmentProgram.loadProgramm("../data/shader/terrainf.cg", "renderSimpleGridF", CG_GL_FRAGMENT,
                                  kFragmentParameterCount, kFragmentParameters, kLandCover);

    // cullVisibility reads table 0 as x, z block offset pairs; drawLevel uses table 1 for the ring
    // and the table at record.fixup for the trim.
    _instanceTables = terrain::buildInstanceTables();
    _vertexProgram.set(kInstances, _instanceTables[0].data());

    // The records take effect only once the tile is in: a terrain whose
    // tile could not be read must not draw from empty level textures.
    std::unique_ptr<resources::Level[]> levels(new resources::Level[_levels]);
    float scale = 1.0f;
    // Each level doubles the scale: level 0 has 1, level 3 has 8.
    for (unsigned int i = 0; i < _levels; ++i, scale *= 2.0f) {
        resources::Level& level = levels[i];
        level.mipmap = _clipMap.mipMapTexture(i);
        level.normalTexture = _clipMap.normalTexture(i);
        level.scaleFactor[0] = level.scaleFactor[1] = int(scale);
        level.omega[0] = level.omega[1] = 0;
        std::copy(_instanceTables[0].begin(), _instanceTables[0].end(), level.instances);
        std::copy(_instanceTables[1].begin(), _instanceTables[1].end(), level.ringInstances);
        // Coarser levels draw 12 blocks and 4 strips; level 0, below, all 16 blocks and 8 strips
        // plus 24 vertices.
        level.blockVertexCount = int(12 * _blockVertexCount);
        level.ringVertexCount = int(4 * _stripVertexCount);
    }
    levels[0].blockVertexCount = int(_blockVertexCount * _blockCount);
    levels[0].ringVertexCount = int(8 * _stripVertexCount + 24);

    // If loading throws, the records are dropped with levels and _levelData stays empty, so init,
    // update and draw return at once.
    _clipMap.load("../data/strm30/W020N40");

    float textureCoordMax[2];
    _clipMap.textureCoords(textureCoordMax);
    _vertexProgram.set(kTextureCoordMax, textureCoordMax);
    _fragmentProgram.set(kColorMap, _clipMap.colorMap());
    if (_fragmentProgram.declares(kLandCover)) {
        // A program that reads the land cover reads water, clutter and
        // grass once each, with both of their scales in one texture.
        makeGroundTextures();
        _fragmentProgram.set(kWater, _twoScaleGround[0]);
        _fragmentProgram.set(kClutter, _twoScaleGround[1]);
        _fragmentProgram.set(kGrass, _twoScaleGround[2]);
        _fragmentProgram.set(kLandCover, _landCover);
    } else {
        // Deletes textures made by an earlier create whose program did declare the land cover.
        deleteGroundTextures();
        _fragmentProgram.set(kWater, _clipMap.groundMap(0));
        _fragmentProgram.set(kClutter, _clipMap.groundMap(1));
        _fragmentProgram.set(kGrass, _clipMap.groundMap(2));
    }
    _fragmentProgram.set(kSnow, _clipMap.groundMap(3));

    _levelData = std::move(levels);
    // Needs _levelData, so it comes after the move.
    init();
    // update, cullVisibility and draw start at level 5; finer levels are placed only by init.
    _firstLevel = 5;
}

void Terrain::deleteGroundTextures() {
    // Through pointers, so each deleted name is zeroed and a second call or the destructor deletes
    // nothing twice.
    for (unsigned int* texture : {&_landCover, &_twoScaleGround[0], &_twoScaleGround[1], &_twoScaleGround[2]})
        if (*texture) {
            glDeleteTextures(1, texture);
            *texture = 0;
        }
}

void Terrain::makeGroundTextures() {
    // Run first, so textures of an earlier create are not left without a name, and all four
    // members are 0 if makeTextures throws.
    deleteGroundTextures();
    const unsigned images[3] = {_clipMap.groundMap(0), _clipMap.groundMap(1), _clipMap.groundMap(2)};
    const ground::Made made = ground::makeTextures(images);
    std::copy(std::begin(made.twoScales), std::end(made.twoScales), _twoScaleGround);
    _landCover = made.landCover;
}

void Terrain::init() {
    if (!_levelData)
        return;
    const scene::Camera::V& camera = _camera->position();
    // The ground lies in x and z; the camera's height is not used.
    const float position[2] = {camera[0], camera[2]};
    logCamera(position);
    _cameraPos[0] = position[0];
    _cameraPos[1] = position[1];

    resources::Level& finest = _levelData[0];
    // Level i is placed on a step of q = 2^(i + 1): 2 for level 0, 4 for level 1, 8 for level 2.
    finest.position[0] = terrain::placement(_cameraPos[0], 2);
    finest.position[1] = terrain::placement(_cameraPos[1], 2);
    _clipMap.init(0, finest.scaleFactor, finest.omega);
    int q = 2;
    for (unsigned int i = 1; i < _levels; ++i) {
        q *= 2;
        resources::Level& level = _levelData[i];
        level.position[0] = terrain::placement(_cameraPos[0], q);
        level.position[1] = terrain::placement(_cameraPos[1], q);
        _clipMap.init(i, level.scaleFactor, level.omega);
        // Computed from this level's and the finer level's positions; it picks the instance table
        // that drawLevel uses for the trim.
        level.fixup = terrain::trimTable(level.position, _levelData[i - 1].position);
    }
}

// delta is old minus new position.
void Terrain::place(resources::Level& level, int q) {
    const int old[2] = {level.position[0], level.position[1]};
    level.position[0] = terrain::placement(_cameraPos[0], q);
    level.position[1] = terrain::placement(_cameraPos[1], q);
    level.delta[0] = old[0] - level.position[0];
    level.delta[1] = old[1] - level.position[1];
}

void Terrain::update() {
    if (!_levelData)
        return;
    glewGetContext();
    // The coarsest level, _levels - 1, gets q = 2^_levels, the same step init gives it.
    int q = 1 << _levels;
    const scene::Camera::V& camera = _camera->position();
    const float position[2] = {camera[0], camera[2]};
    logCamera(position);
    _cameraPos[0] = position[0];
    _cameraPos[1] = position[1];

    place(_levelData[_levels - 1], q);
    q /= 2;
    // From the second coarsest level down to _firstLevel; each move of level g redoes the trim
    // table of the coarser level g + 1.
    for (int g = int(_levels) - 2; g >= _firstLevel; --g) {
        place(_levelData[g], q);
        _levelData[g + 1].fixup = terrain::trimTable(_levelData[g + 1].position, _levelData[g].position);
        q /= 2;
    }
    // Takes every record, including the deltas that place just set.
    _clipMap.update(int(_levels), _levelData.get());
    cullVisibility();
}

void Terrain::cullVisibility() {
    float rect[4];
    _camera->frustumRect(rect);
    // The first drawn level tests all 16 blocks, coarser levels only the first 12 pairs of the
    // block table.
    cullVisibility(unsigned(_firstLevel), 16, rect);
    for (unsigned int i = unsigned(_firstLevel) + 1; i < _levels; ++i)
        cullVisibility(i, 12, rect);
}

void Terrain::cullVisibility(unsigned int level, unsigned int count, float* rect) {
    resources::Level& record = _levelData[level];
    const int px = record.position[0], pz = record.position[1];
    const int sx = record.scaleFactor[0], sz = record.scaleFactor[1];
    const std::array<int, 32>& blocks = _instanceTables[0];
    unsigned int n = 0;
    for (unsigned int j = 0; j < count; ++j) {
        const int ox = blocks[2 * j], oz = blocks[2 * j + 1];
        // A block spans 3 grid cells; with sx = 4, ox = 2, px = 1 it covers x from 8 - 4 = 4 to 4
        // + 12 = 16.
        const float x0 = float(ox * sx) + float(-px * sx);
        const float x1 = x0 + float(3 * sx);
        const float z0 = float(oz * sz) + float(-pz * sz);
        const float z1 = z0 + float(3 * sz);
        // Overlap test: rect[0] and rect[1] are the largest x and z of the view, rect[2] and
        // rect[3] the smallest.
        if (rect[2] < x1 && rect[3] < z1 && x0 < rect[0] && z0 < rect[1]) {
            // Visible blocks are packed to the front of record.instances, and the vertex count
            // drawn shrinks to match.
            record.instances[2 * n] = ox;
            record.instances[2 * n + 1] = oz;
            ++n;
        }
    }
    record.blockVertexCount = int(_blockVertexCount * n);
}

void Terrain::draw() {
    if (!_levelData)
        return;
    glewGetContext();
    _vertexProgram.bindProgram();
    _fragmentProgram.bindProgram();
    _vertexProgram.update(kMatrix);
    _vertexProgram.set(kCameraPos, _cameraPos);
    _fragmentProgram.enableTexture(kWater);
    _fragmentProgram.enableTexture(kClutter);

    glEnableClientState(GL_VERTEX_ARRAY);
    glBindBuffer(GL_ARRAY_BUFFER, _vertexBuffer);
    glVertexPointer(3, GL_FLOAT, 0, nullptr);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glBindBuffer(GL_ARRAY_BUFFER, _instanceIdBuffer);
    // Each vertex's instance id goes to the vertex program as a one-int texture coordinate.
    glTexCoordPointer(1, GL_INT, 0, nullptr);

    // Only the first drawn level, _firstLevel, takes the branch for a level without a finer one
    // inside.
    bool first = true;
    for (unsigned int i = unsigned(_firstLevel); i < _levels; ++i)
        drawLevel(i, first);

    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    // Left bound, the buffer would turn the next client-memory array
    // pointer set by anyone into an offset into it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    _vertexProgram.unBindProgram();
    _fragmentProgram.unBindProgram();
}

void Terrain::drawLevel(unsigned int level, bool& first) {
    resources::Level& record = _levelData[level];
    _vertexProgram.set(kScaleFactor, record.scaleFactor);
    _vertexProgram.set(kLevel, level);
    _vertexProgram.set(kMipmap, record.mipmap);
    _vertexProgram.enableTexture(kMipmap);
    _vertexProgram.set(kOmega, record.omega);
    _fragmentProgram.set(kNormalTexture, record.normalTexture);
    // The enum order makes this loop enable normal texture through snow, and the land cover only
    // where the program declares it.
    const int lastTexture = _fragmentProgram.declares(kLandCover) ? kLandCover : kSnow;
    for (int parameter = kNormalTexture; parameter <= lastTexture; ++parameter)
        _fragmentProgram.enableTexture(parameter);

    // Blocks come first in the vertex buffer, then the strips and 24 vertices, then the trim, then
    // the edge: with a grid of 4, the ring starts at 864, the trim at 1176 and the edge at 1266.
    const GLint ringStart = GLint(_blockVertexCount * _blockCount);
    const GLint trimStart = GLint(_blockVertexCount * _blockCount + _stripVertexCount * _stripCount + 24);
    const GLint edgeStart = GLint(_blockVertexCount * _blockCount + _stripVertexCount * _stripCount + 114);

    _vertexProgram.set(kInstances, record.instances);
    glDrawArrays(GL_TRIANGLES, 0, record.blockVertexCount);
    _vertexProgram.set(kInstances, record.ringInstances);
    if (first) {
        // The finest level has no finer level inside: all nine ring
        // pieces, no trim.
        first = false;
        // For level 5 this is 4 x 36 + 4 x 36 + 24 = 312 vertices, all 8 strips plus 24, ending
        // where the trim starts.
        glDrawArrays(GL_TRIANGLES, ringStart, GLsizei(record.ringVertexCount + 4 * _stripVertexCount + 24));
    } else {
        glDrawArrays(GL_TRIANGLES, ringStart, record.ringVertexCount);
        _vertexProgram.set(kInstances, _instanceTables[size_t(record.fixup)].data());
        glDrawArrays(GL_TRIANGLES, trimStart, GLsizei(terrain::kTrimVertexCount));
    }
    // Table 0 again, for the edge and for the next level's blocks.
    _vertexProgram.set(kInstances, _instanceTables[0].data());
    glDrawArrays(GL_TRIANGLES, edgeStart, GLsizei(terrain::kEdgeVertexCount));

    // Only the per-level textures are disabled here.
    _vertexProgram.disableTexture(kMipmap);
    _fragmentProgram.disableTexture(kNormalTexture);
    _fragmentProgram.disableTexture(kColorMap);
}

} // namespace visuals
} // namespace plugins
} // namespace kivo
