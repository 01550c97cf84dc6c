#include "plugins/visuals/terraingrid.h"

#include "core/error.h"

#include <string>

namespace kivo {
namespace plugins {
namespace visuals {
namespace terrain {

namespace {

struct Builder {
    Vertices& out;

    void vertex(int x, int z, int id) {
        out.positions.insert(out.positions.end(), {float(x), -1.0f, float(z)});
        out.ids.push_back(id);
    }

    void cell(int x, int z, int id) {
        vertex(x, z, id);
        vertex(x + 1, z, id);
        vertex(x + 1, z + 1, id);
        vertex(x, z, id);
        vertex(x + 1, z + 1, id);
        vertex(x, z + 1, id);
    }

    // Cells with x in the outer loop, z in the inner.
    void piece(int cellsX, int cellsZ, int id) {
        for (int x = 0; x < cellsX; ++x)
            for (int z = 0; z < cellsZ; ++z)
                cell(x, z, id);
    }
};

} // namespace

Vertices buildVertices(unsigned gridSize) {
    if (gridSize != kGridSize)
        throw core::error("Terrain needs a grid size of 4, not " + std::to_string(gridSize));
    const int cells = int(gridSize) - 1;
    Vertices vertices;
    vertices.positions.reserve(kVertexCount * 3);
    vertices.ids.reserve(kVertexCount);
    Builder build{vertices};

    for (int block = 0; block < 16; ++block)
        build.piece(cells, cells, block);

    // Column and row pieces close the gaps between the blocks; the centre
    // piece comes right after the second row piece.
    for (int k = 0; k < 4; ++k) {
        const int c = k < 2 ? 0 : 1;
        build.piece(2, cells, 2 * k + c);
        build.piece(cells, 2, 2 * k + c + 1);
        if (k == 1)
            build.piece(2, 2, 4);
    }

    // The trim: two columns of 4 cells, a row of 4 and a row of 3.
    build.piece(1, 4, 0);
    build.piece(1, 4, 1);
    build.piece(4, 1, 2);
    build.piece(3, 1, 3);

    // Along each border of a level, every other vertex of the finer grid
    // lies between two vertices of the coarser level around it; these
    // triangles are flat unless the heights there disagree, and then they
    // close the crack.
    for (int run = 0; run < 4; ++run)
        for (int k = 0; k < 7; ++k) {
            const int along[3] = {2 * k, 2 * k + 2, 2 * k + 1};
            for (int a : along) {
                switch (run) {
                case 0:
                    build.vertex(a, 0, 0);
                    break;
                case 1:
                    build.vertex(14, a, 0);
                    break;
                case 2:
                    build.vertex(a, 14, 0);
                    break;
                default:
                    build.vertex(0, a, 0);
                }
            }
        }
    return vertices;
}

InstanceTables buildInstanceTables() {
    InstanceTables tables{};
    const std::vector<std::vector<int>> pairs = {
        {0, 0, 3, 0, 8, 0, 11, 0, 0, 3, 11, 3, 0, 8, 11, 8, 0, 11, 3, 11, 8, 11, 11, 11, 3, 3, 3, 8, 8, 3, 8, 8},
        {6, 11, 11, 6, 6, 0, 0, 6, 6, 6, 6, 8, 8, 6, 6, 3, 3, 6},
        {10, 3, 10, 7, 3, 10, 7, 10},
        {3, 3, 3, 7, 4, 10, 8, 10},
        {10, 3, 10, 7, 6, 3, 3, 3},
        {3, 3, 3, 7, 7, 3, 4, 3},
    };
    for (size_t t = 0; t < pairs.size(); ++t)
        for (size_t i = 0; i < pairs[t].size(); ++i)
            tables[t][i] = pairs[t][i];
    return tables;
}

int placement(float c, int q) {
    const int bias = c >= 0.0f ? 3 : 4;
    return 2 * (bias - int(c / float(q)));
}

int trimTable(const int* coarse, const int* fine) {
    int table = 2;
    if (2 * coarse[0] - fine[0] > 6)
        table += 1;
    if (2 * coarse[1] - fine[1] > 6)
        table += 2;
    return table;
}

} // namespace terrain
} // namespace visuals
} // namespace plugins
} // namespace kivo
