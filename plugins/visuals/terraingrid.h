#pragma once

// The shared vertex data of the clipmap terrain and the rules that place
// its levels, as plain functions: the terrain drawable builds its buffers
// and tables from them once, and moves its levels with them every frame.
//
// A level is 15 x 15 grid vertices (14 x 14 cells). Level i has the grid
// unit 2^i; its grid coordinate g lies at world coordinate
// (g - position) * 2^i on each axis, and a piece's grid coordinates are its
// vertex coordinates plus the offset its instance table gives it.

#include <array>
#include <vector>

namespace kivo {
namespace plugins {
namespace visuals {
namespace terrain {

// Where the four ranges of the vertex data start, and their sizes, for the
// only grid size the terrain supports (4: blocks of 3 x 3 cells).
constexpr unsigned kGridSize = 4;
constexpr unsigned kBlockStart = 0;
constexpr unsigned kRingStart = 864;
constexpr unsigned kTrimStart = 1176;
constexpr unsigned kEdgeStart = 1266;
constexpr unsigned kVertexCount = 1350;
constexpr unsigned kTrimVertexCount = kEdgeStart - kTrimStart;
constexpr unsigned kEdgeVertexCount = kVertexCount - kEdgeStart;

// Every vertex as x, y, z (y is -1: the height comes from the level
// texture) and the id that picks its piece's offset from an instance
// table. Cells are two triangles: (x, z), (x+1, z), (x+1, z+1), (x, z),
// (x+1, z+1), (x, z+1).
struct Vertices {
    std::vector<float> positions;
    std::vector<int> ids;
};

// The 16 blocks, the 9 ring pieces, the 4 trim pieces and the 28 zero-area
// edge triangles, in that order. Throws kivo::core::error for a grid size
// other than 4.
Vertices buildVertices(unsigned gridSize);

// Six tables of 16 (x, z) offsets: 0 the blocks, 1 the ring pieces, 2 to 5
// the trim on each of the four sides a finer level can leave open.
typedef std::array<std::array<int, 32>, 6> InstanceTables;
InstanceTables buildInstanceTables();

// One axis of a level's position for the camera coordinate c, with q twice
// the level's grid unit: 2 * (bias - trunc(c / q)), the bias 3 for c >= 0
// and 4 below, so the level moves in steps of two of its own cells and
// keeps the camera near its middle.
int placement(float c, int q);

// The trim table (2 to 5) of the level at `coarse` around the finer level
// at `fine`: which column and row of the coarse level's hole the finer
// level leaves open.
int trimTable(const int* coarse, const int* fine);

} // namespace terrain
} // namespace visuals
} // namespace plugins
} // namespace kivo
