#pragma once

// The clipmap terrain: nested square levels centred under the camera, each
// twice as coarse as the one inside it, whose heights and normals come from
// the level textures that the clipmap streams from one elevation tile.
// All levels share one small set of vertex data built once by create():
// 16 blocks, the ring pieces between them, the trim between a level and the
// next finer one, and zero-area triangles along the borders that close the
// cracks between levels. Each draw call reuses a range of it with a table
// of piece offsets and the level's program parameters.
//
// Units: x and z run over the ground, one world unit per sample of the
// elevation tile (30 arc seconds, some 900 m), and y is up. Heights are not
// metres: the tile's lowest sample stands at y = 0 and its highest at
// y = 4096, 8 world units for every 1/512 of its range of heights. A camera
// at y = 4,500 or more is above the whole land; a lower one may stand
// inside a hill and see it from within.
//
// Everything runs on the thread whose GL context is current (made current
// through the OpenGL plug-in), with the Cg context connected.
// Load the plug-in kivo.plugins.resources first: without it, the clipmap's
// ground textures throw kivo::core::error from the constructor.

#include "plugins/opengl/CgProgram.h"
#include "plugins/resources/ClipMap.h"
#include "plugins/scene/Camera.h"
#include "plugins/visuals/Drawable.h"
#include "plugins/visuals/terraingrid.h"

#include <boost/shared_ptr.hpp>

#include <memory>

namespace kivo {
namespace plugins {
namespace visuals {

class Terrain : public Drawable {
public:
    // Needs a current GL context (the clipmap makes its textures here).
    // Refuses, with kivo::core::error and before touching GL, a null camera,
    // a grid size other than 4 and a level count outside 6 to 30: the
    // tables and draw ranges are made for blocks of 4 x 4 vertices, the
    // first drawn level is 5, and the coarsest level's divisor 2^levels
    // must fit an int.
    Terrain(unsigned int levels, unsigned int gridSize, boost::shared_ptr<scene::Camera> camera);
    ~Terrain() override;
    Terrain(const Terrain&) = delete;
    Terrain& operator=(const Terrain&) = delete;

    void draw() override;
    void update() override;

    // Builds the vertex buffers, programs, tables and level records, loads
    // the tile "../data/strm30/W020N40" and places and fills every level.
    // A tile that cannot be read throws the clipmap's error; the terrain
    // then stays without levels, and update() and draw() do nothing until a
    // create() succeeds.
    void create();
    // Places every level for the camera's position and fills its texture.
    void init();
    // Draws one level; `first` is true for the finest level drawn in a
    // frame, which is drawn whole, and is cleared by it.
    void drawLevel(unsigned int level, bool& first);

protected:
    void cullVisibility();
    // Keeps, among the first `count` blocks, those whose square overlaps
    // `rect` (largest x, largest z, smallest x, smallest z) on both axes.
    void cullVisibility(unsigned int level, unsigned int count, float* rect);

    // Finest level drawn and updated each frame: 5 once created.
    int _firstLevel;
    // Camera x and z of the last init() or update().
    float _cameraPos[2];
    boost::shared_ptr<scene::Camera> _camera;
    unsigned int _vertexBuffer;
    unsigned int _instanceIdBuffer;
    // The land cover texture of the fragment program, made by create() from
    // the ground textures for a program that declares "landCover"; 0 until
    // then and for a program without it.
    unsigned int _landCover;
    // Water, clutter and grass with both of their scales in one texture,
    // made with the land cover from the clipmap's ground textures; 0 until
    // then, for a program without a land cover and for a ground texture
    // that did not load.
    unsigned int _twoScaleGround[3];
    unsigned int _blockVertexCount;
    unsigned int _stripVertexCount;
    unsigned int _blockCount;
    unsigned int _stripCount;
    terrain::InstanceTables _instanceTables;
    opengl::CgProgram _vertexProgram;
    opengl::CgProgram _fragmentProgram;
    resources::ClipMap _clipMap;
    unsigned int _levels;
    unsigned int _gridSize;
    // One record per level; null until create() succeeds.
    std::unique_ptr<resources::Level[]> _levelData;

private:
    // Moves one level for the current camera with divisor q and records
    // the move in its delta.
    void place(resources::Level& level, int q);
    // Makes the land cover texture and the two-scale ground textures, and
    // deletes them.
    void makeGroundTextures();
    void deleteGroundTextures();
};

} // namespace visuals
} // namespace plugins
} // namespace kivo
