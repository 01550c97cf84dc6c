// The terrain's shared vertex data and instance tables: which cells of a
// level each range draws with each table.

#include "core/error.h"
#include "plugins/visuals/terraingrid.h"
#include "tests/support/Errors.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace terrain = kivo::plugins::visuals::terrain;
using kivo::test::errorOf;

namespace {

typedef std::pair<int, int> Cell;

struct Grid {
    Grid() : vertices(terrain::buildVertices(4)), tables(terrain::buildInstanceTables()) {}

    int x(unsigned k) const { return int(vertices.positions[3 * k]); }
    int z(unsigned k) const { return int(vertices.positions[3 * k + 2]); }

    // The cells that the vertices [first, first + count) cover, each cell
    // once per time it is drawn, placed by the table as the vertex program
    // places them: vertex coordinate plus the offset the id selects.
    std::multiset<Cell> cells(unsigned first, unsigned count, unsigned table) const {
        std::multiset<Cell> out;
        for (unsigned k = first; k < first + count; k += 6) {
            const int id = vertices.ids[k];
            // The six vertices of a cell: (x, z), (x+1, z), (x+1, z+1),
            // (x, z), (x+1, z+1), (x, z+1), all with one id.
            const int offsets[6][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
            for (int v = 0; v < 6; ++v) {
                EXPECT_EQ(x(k + v), x(k) + offsets[v][0]) << "vertex " << k + v;
                EXPECT_EQ(z(k + v), z(k) + offsets[v][1]) << "vertex " << k + v;
                EXPECT_EQ(vertices.ids[k + v], id) << "vertex " << k + v;
            }
            out.insert({x(k) + tables[table][2 * id], z(k) + tables[table][2 * id + 1]});
        }
        return out;
    }

    terrain::Vertices vertices;
    terrain::InstanceTables tables;
};

std::multiset<Cell> level(int from, int to, bool hole) {
    std::multiset<Cell> out;
    for (int x = from; x < to; ++x)
        for (int z = from; z < to; ++z)
            if (!hole || x < 3 || x >= 11 || z < 3 || z >= 11)
                out.insert({x, z});
    return out;
}

std::multiset<Cell> join(std::multiset<Cell> a, const std::multiset<Cell>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

} // namespace

TEST(TerrainGridTest, FourRangesOfPiecesWithTheirIds) {
    const Grid grid;
    ASSERT_EQ(grid.vertices.ids.size(), 1350u);
    ASSERT_EQ(grid.vertices.positions.size(), 3u * 1350);
    for (unsigned k = 0; k < 1350; ++k)
        ASSERT_EQ(grid.vertices.positions[3 * k + 1], -1.0f) << "vertex " << k;

    // Runs of one id, in buffer order: where each starts and how long it is.
    struct Run {
        unsigned first, count;
        int id;
    };
    std::vector<Run> expected;
    for (int block = 0; block < 16; ++block)
        expected.push_back({54u * block, 54, block});
    unsigned at = terrain::kRingStart;
    for (int id = 0; id < 9; ++id) {
        const unsigned count = id == 4 ? 24 : 36;
        expected.push_back({at, count, id});
        at += count;
    }
    EXPECT_EQ(at, terrain::kTrimStart);
    for (int id = 0; id < 4; ++id) {
        expected.push_back({at, id == 3 ? 18u : 24u, id});
        at += expected.back().count;
    }
    EXPECT_EQ(at, terrain::kEdgeStart);
    expected.push_back({at, 84, 0});
    EXPECT_EQ(at + 84, terrain::kVertexCount);

    for (const Run& run : expected)
        for (unsigned k = run.first; k < run.first + run.count; ++k)
            ASSERT_EQ(grid.vertices.ids[k], run.id) << "vertex " << k;
    EXPECT_EQ(terrain::kRingStart, 864u);
    EXPECT_EQ(terrain::kTrimStart, 1176u);
    EXPECT_EQ(terrain::kEdgeStart, 1266u);
}

// What each draw of a level covers, against the cells it must cover
// exactly once.
TEST(TerrainGridTest, TablesTileALevelItsRingAndTheTrimOfTheHole) {
    const Grid grid;
    const std::multiset<Cell> blocks = grid.cells(0, 864, 0);
    const std::multiset<Cell> outerBlocks = grid.cells(0, 12 * 54, 0);
    const std::multiset<Cell> ring = grid.cells(terrain::kRingStart, 312, 1);
    const std::multiset<Cell> outerRing = grid.cells(terrain::kRingStart, 144, 1);

    // The finest drawn level: every block and ring piece, 196 cells once.
    EXPECT_EQ(join(blocks, ring), level(0, 14, false));
    // A coarser level: the outer blocks and ring pieces 0 to 3 leave the
    // 8 x 8 cells with x and z in [3, 11) to the finer level and the trim.
    EXPECT_EQ(join(outerBlocks, outerRing), level(0, 14, true));

    // Each trim table: one column and one row of that hole, 15 cells.
    struct Case {
        unsigned table;
        int column, row;
    } cases[] = {{2, 10, 10}, {3, 3, 10}, {4, 10, 3}, {5, 3, 3}};
    for (const Case& c : cases) {
        std::multiset<Cell> expected;
        for (int i = 3; i < 11; ++i) {
            expected.insert({c.column, i});
            if (i != c.column)
                expected.insert({i, c.row});
        }
        EXPECT_EQ(expected.size(), 15u);
        EXPECT_EQ(grid.cells(terrain::kTrimStart, terrain::kTrimVertexCount, c.table), expected) << c.table;
    }
}

// The edge triangles, drawn with table 0 (pair 0 is (0, 0)): flat, along
// the border, each with the odd vertex between its two even ones, so that
// every odd border vertex of a level sits in one of them.
TEST(TerrainGridTest, EdgeTrianglesSpanEveryOddVertexOfTheBorder) {
    const Grid grid;
    EXPECT_EQ(grid.tables[0][0], 0);
    EXPECT_EQ(grid.tables[0][1], 0);
    std::set<Cell> middles;
    for (unsigned k = terrain::kEdgeStart; k < terrain::kVertexCount; k += 3) {
        const Cell a{grid.x(k), grid.z(k)}, b{grid.x(k + 1), grid.z(k + 1)}, c{grid.x(k + 2), grid.z(k + 2)};
        EXPECT_EQ(c.first * 2, a.first + b.first) << "vertex " << k;
        EXPECT_EQ(c.second * 2, a.second + b.second) << "vertex " << k;
        EXPECT_EQ(std::abs(a.first - b.first) + std::abs(a.second - b.second), 2) << "vertex " << k;
        const bool onBorder = c.first == 0 || c.first == 14 || c.second == 0 || c.second == 14;
        EXPECT_TRUE(onBorder) << "vertex " << k;
        middles.insert(c);
    }
    std::set<Cell> odd;
    for (int i = 1; i < 14; i += 2)
        for (const Cell& c : {Cell{i, 0}, Cell{14, i}, Cell{i, 14}, Cell{0, i}})
            odd.insert(c);
    EXPECT_EQ(middles, odd);
}

TEST(TerrainGridTest, OnlyGridSizeFourIsBuilt) {
    for (unsigned size : {0u, 3u, 5u, 16u})
        EXPECT_EQ(errorOf([&] { terrain::buildVertices(size); }),
                  "Terrain needs a grid size of 4, not " + std::to_string(size));
}
