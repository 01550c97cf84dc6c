// GLEW must come before the camera's GL headers.
#include <GL/glew.h>

#include "plugins/visuals/Terrain.h"

#include "core/error.h"
#include "plugins/opengl/GlewContext.h"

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

log4cpp::Category& logger = log4cpp::Category::getInstance("terrain");

const std::string kVertexParameters[] = {"WorldViewProjMatrix", "instances", "scaleFactor", "level",
                                         "mipmap",              "omega",     "cameraPos",   "textureCoordMax"};
const std::string kFragmentParameters[] = {"mipmap", "normalTexture", "colorMap", "water",
                                           "clutter", "grass",        "snow",     "landCover"};

// Vertex program parameters.
enum { kMatrix = 0, kInstances = 1, kScaleFactor = 2, kLevel = 3, kMipmap = 4, kOmega = 5, kCameraPos = 6,
       kTextureCoordMax = 7 };
// Fragment program parameters.
enum { kNormalTexture = 1, kColorMap = 2, kWater = 3, kClutter = 4, kGrass = 5, kSnow = 6, kLandCover = 7 };
const int kFragmentParameterCount = 8;

// The terrain's own textures: drawn by the programs of kBakeFile from the
// ground images, never smaller than kMadeSide.
const char* const kBakeFile = "../data/shader/groundbake.cg";
const GLsizei kMadeSide = 1024;
// Repeats of an image across one of the textures made from it, as the
// programs of kBakeFile lay them.
const GLsizei kFineRepeats = 6;
const GLsizei kCoverRepeats = 10;
const GLsizei kReliefRepeats = 12;
// The land cover reads the ground images' mipmap level 4, which is
// blurred.
const int kBlurredLevel = 4;

// Runs before the clipmap is made, so a refused terrain makes no GL objects.
unsigned checkedLevels(unsigned levels, unsigned gridSize) {
    if (gridSize != terrain::kGridSize)
        throw core::error("Terrain needs a grid size of 4, not " + std::to_string(gridSize));
    if (levels < 6 || levels > 30)
        throw core::error("Terrain needs 6 to 30 levels, not " + std::to_string(levels));
    return levels;
}

const boost::shared_ptr<scene::Camera>& checkedCamera(const boost::shared_ptr<scene::Camera>& camera) {
    if (!camera)
        throw core::error("Terrain needs a camera");
    return camera;
}

// The larger side of mipmap level `level` of the bound 2D texture; 0 when
// it has no such level.
GLint sideOfLevel(int level) {
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &height);
    return std::max(width, height);
}

// The side of the highest mipmap level of `texture` up to `level`, as GL
// reads it for that level; 0 for texture 0.
GLint sideUpTo(unsigned texture, int level) {
    if (!texture)
        return 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    for (; level > 0; --level)
        if (const GLint side = sideOfLevel(level))
            return side;
    return sideOfLevel(0);
}

// `wanted`, or less where GL takes no square RGBA texture of that side.
GLsizei takenSide(GLsizei wanted) {
    GLint most = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &most);
    GLsizei side = std::min<GLsizei>(wanted, std::max(most, 1));
    for (; side > 1; side /= 2) {
        glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        GLint width = 0;
        glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        if (width == side)
            break;
    }
    return side;
}

// What drawing into a texture changes of the caller's GL state, put back
// when it goes, also when the drawing throws.
class Drawing {
public:
    Drawing() {
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &_texture);
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING_EXT, &_framebuffers[0]);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING_EXT, &_framebuffers[1]);
        glPushAttrib(GL_ENABLE_BIT | GL_VIEWPORT_BIT | GL_COLOR_BUFFER_BIT | GL_POLYGON_BIT);
        for (GLenum capability : {GL_BLEND, GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_ALPHA_TEST,
                                  GL_CULL_FACE, GL_COLOR_LOGIC_OP})
            glDisable(capability);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        // The square goes through GL's own vertex stage, which costs no
        // program to compile: identity matrices, and texture coordinate 0
        // as the fragment programs' TEXCOORD0.
        cgGLDisableProfile(cgGLGetLatestProfile(CG_GL_VERTEX));
        glGetIntegerv(GL_ACTIVE_TEXTURE, &_activeTexture);
        glGetIntegerv(GL_MATRIX_MODE, &_matrixMode);
        glActiveTexture(GL_TEXTURE0);
        for (GLenum generation : {GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R, GL_TEXTURE_GEN_Q})
            glDisable(generation);
        for (GLenum matrix : {GL_PROJECTION, GL_MODELVIEW, GL_TEXTURE}) {
            glMatrixMode(matrix);
            glPushMatrix();
            glLoadIdentity();
        }
        glGenFramebuffersEXT(1, &_framebuffer);
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, _framebuffer);
    }
    ~Drawing() {
        glBindFramebufferEXT(GL_DRAW_FRAMEBUFFER_EXT, GLuint(_framebuffers[0]));
        glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, GLuint(_framebuffers[1]));
        glDeleteFramebuffersEXT(1, &_framebuffer);
        glActiveTexture(GL_TEXTURE0);
        for (GLenum matrix : {GL_PROJECTION, GL_MODELVIEW, GL_TEXTURE}) {
            glMatrixMode(matrix);
            glPopMatrix();
        }
        glMatrixMode(GLenum(_matrixMode));
        glActiveTexture(GLenum(_activeTexture));
        glPopAttrib();
        glBindTexture(GL_TEXTURE_2D, GLuint(_texture));
    }
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;

    // Makes `texture` a side x side RGBA texture of `levels` mipmap levels
    // and draws the unit square over all of its first level with the bound
    // programs. The levels get their memory at once where GL can: a
    // texture given its first level alone gets new memory for all of them,
    // and a copy of the first, when the others are made.
    void into(GLuint texture, GLsizei side, GLsizei levels) {
        glBindTexture(GL_TEXTURE_2D, texture);
        if (glTexStorage2D)
            glTexStorage2D(GL_TEXTURE_2D, levels, GL_RGBA8, side, side);
        else
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, texture, 0);
        const GLenum status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
        if (status != GL_FRAMEBUFFER_COMPLETE_EXT)
            throw core::error("the terrain cannot draw its " + std::to_string(side) + " x " + std::to_string(side) +
                              " ground texture (framebuffer status " + std::to_string(status) + ")");
        glViewport(0, 0, side, side);
        glBegin(GL_TRIANGLE_STRIP);
        for (const std::array<GLfloat, 2>& corner : kUnitSquare) {
            glTexCoord2f(corner[0], corner[1]);
            glVertex2f(2.0f * corner[0] - 1.0f, 2.0f * corner[1] - 1.0f);
        }
        glEnd();
        glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, 0, 0);
    }

private:
    static constexpr std::array<std::array<GLfloat, 2>, 4> kUnitSquare{{{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}}};
    GLint _texture = 0;
    GLint _activeTexture = GL_TEXTURE0;
    GLint _matrixMode = GL_MODELVIEW;
    GLint _framebuffers[2] = {0, 0};
    GLuint _framebuffer = 0;
};

void logCamera(const float* cameraPos) {
    if (!logger.isDebugEnabled())
        return;
    std::ostringstream text;
    text << "camera: " << cameraPos[0] << ", " << cameraPos[1];
    logger.debug(text.str());
}

} // namespace

Terrain::Terrain(unsigned int levels, unsigned int gridSize, boost::shared_ptr<scene::Camera> camera)
    : _firstLevel(0), _cameraPos{0.0f, 0.0f}, _camera(checkedCamera(camera)), _vertexBuffer(0), _instanceIdBuffer(0),
      _landCover(0), _twoScaleGround{0, 0, 0},
      _blockVertexCount(0), _stripVertexCount(0), _blockCount(0), _stripCount(0), _instanceTables{},
      _clipMap(checkedLevels(levels, gridSize), gridSize * gridSize), _levels(levels), _gridSize(gridSize) {
    math::BoundingSphere* sphere = new math::BoundingSphere;
    sphere->_center = math::Vector<float, 3>(0.0f, 0.0f, 0.0f);
    sphere->_radius = 100.0f;
    _boundingVolume.reset(sphere);
}

Terrain::~Terrain() {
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
    if (!glewGetContext()->vertexBufferObject)
        throw core::error("vertex buffer objects are not supported");
    _blockCount = 16;
    _stripCount = 8;
    _blockVertexCount = (_gridSize - 1) * (_gridSize - 1) * 6;
    _stripVertexCount = 12 * (_gridSize - 1);

    {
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

    _instanceTables = terrain::buildInstanceTables();
    _vertexProgram.set(kInstances, _instanceTables[0].data());

    // The records take effect only once the tile is in: a terrain whose
    // tile could not be read must not draw from empty level textures.
    std::unique_ptr<resources::Level[]> levels(new resources::Level[_levels]);
    float scale = 1.0f;
    for (unsigned int i = 0; i < _levels; ++i, scale *= 2.0f) {
        resources::Level& level = levels[i];
        level.mipmap = _clipMap.mipMapTexture(i);
        level.normalTexture = _clipMap.normalTexture(i);
        level.scaleFactor[0] = level.scaleFactor[1] = int(scale);
        level.omega[0] = level.omega[1] = 0;
        std::copy(_instanceTables[0].begin(), _instanceTables[0].end(), level.instances);
        std::copy(_instanceTables[1].begin(), _instanceTables[1].end(), level.ringInstances);
        level.blockVertexCount = int(12 * _blockVertexCount);
        level.ringVertexCount = int(4 * _stripVertexCount);
    }
    levels[0].blockVertexCount = int(_blockVertexCount * _blockCount);
    levels[0].ringVertexCount = int(8 * _stripVertexCount + 24);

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
        deleteGroundTextures();
        _fragmentProgram.set(kWater, _clipMap.groundMap(0));
        _fragmentProgram.set(kClutter, _clipMap.groundMap(1));
        _fragmentProgram.set(kGrass, _clipMap.groundMap(2));
    }
    _fragmentProgram.set(kSnow, _clipMap.groundMap(3));

    _levelData = std::move(levels);
    init();
    _firstLevel = 5;
}

void Terrain::deleteGroundTextures() {
    for (unsigned int* texture : {&_landCover, &_twoScaleGround[0], &_twoScaleGround[1], &_twoScaleGround[2]})
        if (*texture) {
            glDeleteTextures(1, texture);
            *texture = 0;
        }
}

void Terrain::makeGroundTextures() {
    deleteGroundTextures();
    Drawing drawing;
    opengl::CgProgram twoScales, landCover;
    const std::string twoScalesNames[] = {"ground", "fineLevel"};
    const std::string landCoverNames[] = {"grass", "clutter"};
    twoScales.loadProgramm(kBakeFile, "twoScalesF", CG_GL_FRAGMENT, 2, twoScalesNames);
    landCover.loadProgramm(kBakeFile, "landCoverF", CG_GL_FRAGMENT, 2, landCoverNames);

    twoScales.bindProgram();
    for (unsigned i = 0; i < 3; ++i) {
        // A ground texture that did not load stays missing.
        const unsigned original = _clipMap.groundMap(i);
        if (!original)
            continue;
        // At least the image's own texels over each of its fine repeats,
        // read from the level of the image nearest the density the target
        // gives them.
        const GLint image = sideUpTo(original, 0);
        const GLsizei side = takenSide(std::max<GLsizei>(kMadeSide, kFineRepeats * image));
        const float fineLevel = std::max(0.0f, std::round(std::log2(float(kFineRepeats * image) / float(side))));
        twoScales.set(0, original);
        twoScales.set(1, fineLevel);
        twoScales.enableTexture(0);
        GLsizei levels = 1;
        while (side >> levels)
            ++levels;
        glGenTextures(1, &_twoScaleGround[i]);
        drawing.into(_twoScaleGround[i], side, levels);
        twoScales.disableTexture(0);
        glBindTexture(GL_TEXTURE_2D, _twoScaleGround[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT);
        // One mipmap level a read, not a blend of two: half the work of a
        // read, and on these noisy images the step between levels does not
        // show.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glGenerateMipmapEXT(GL_TEXTURE_2D);
    }
    twoScales.unBindProgram();

    // The blurred level's texels, at least, over the repeats of the grass
    // and of the clutter image.
    const GLsizei side = takenSide(std::max({kMadeSide, kCoverRepeats * sideUpTo(_clipMap.groundMap(2), kBlurredLevel),
                                             kReliefRepeats * sideUpTo(_clipMap.groundMap(1), kBlurredLevel)}));
    landCover.bindProgram();
    landCover.set(0, _clipMap.groundMap(2));
    landCover.set(1, _clipMap.groundMap(1));
    landCover.enableTexture(0);
    landCover.enableTexture(1);
    glGenTextures(1, &_landCover);
    drawing.into(_landCover, side, 1);
    landCover.disableTexture(0);
    landCover.disableTexture(1);
    landCover.unBindProgram();
    glBindTexture(GL_TEXTURE_2D, _landCover);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}

void Terrain::init() {
    if (!_levelData)
        return;
    const scene::Camera::V& camera = _camera->position();
    const float position[2] = {camera[0], camera[2]};
    logCamera(position);
    _cameraPos[0] = position[0];
    _cameraPos[1] = position[1];

    resources::Level& finest = _levelData[0];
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
        level.fixup = terrain::trimTable(level.position, _levelData[i - 1].position);
    }
}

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
    int q = 1 << _levels;
    const scene::Camera::V& camera = _camera->position();
    const float position[2] = {camera[0], camera[2]};
    logCamera(position);
    _cameraPos[0] = position[0];
    _cameraPos[1] = position[1];

    place(_levelData[_levels - 1], q);
    q /= 2;
    for (int g = int(_levels) - 2; g >= _firstLevel; --g) {
        place(_levelData[g], q);
        _levelData[g + 1].fixup = terrain::trimTable(_levelData[g + 1].position, _levelData[g].position);
        q /= 2;
    }
    _clipMap.update(int(_levels), _levelData.get());
    cullVisibility();
}

void Terrain::cullVisibility() {
    float rect[4];
    _camera->frustumRect(rect);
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
        const float x0 = float(ox * sx) + float(-px * sx);
        const float x1 = x0 + float(3 * sx);
        const float z0 = float(oz * sz) + float(-pz * sz);
        const float z1 = z0 + float(3 * sz);
        if (rect[2] < x1 && rect[3] < z1 && x0 < rect[0] && z0 < rect[1]) {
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
    glTexCoordPointer(1, GL_INT, 0, nullptr);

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
    const int lastTexture = _fragmentProgram.declares(kLandCover) ? kLandCover : kSnow;
    for (int parameter = kNormalTexture; parameter <= lastTexture; ++parameter)
        _fragmentProgram.enableTexture(parameter);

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
        glDrawArrays(GL_TRIANGLES, ringStart, GLsizei(record.ringVertexCount + 4 * _stripVertexCount + 24));
    } else {
        glDrawArrays(GL_TRIANGLES, ringStart, record.ringVertexCount);
        _vertexProgram.set(kInstances, _instanceTables[size_t(record.fixup)].data());
        glDrawArrays(GL_TRIANGLES, trimStart, GLsizei(terrain::kTrimVertexCount));
    }
    _vertexProgram.set(kInstances, _instanceTables[0].data());
    glDrawArrays(GL_TRIANGLES, edgeStart, GLsizei(terrain::kEdgeVertexCount));

    _vertexProgram.disableTexture(kMipmap);
    _fragmentProgram.disableTexture(kNormalTexture);
    _fragmentProgram.disableTexture(kColorMap);
}

} // namespace visuals
} // namespace plugins
} // namespace kivo
