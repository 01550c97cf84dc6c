// Writes the elevation tile that the terrain demo streams: an SRTM30-style
// header (CRLF lines) and 6000 x 4800 big-endian signed 16-bit heights.
// The tile cannot be shipped, so the build makes it; everything here is
// fixed (an integer hash, no random state), so every build writes the same
// bytes. Every noise lattice has a period that divides both dimensions,
// which makes the terrain wrap without a seam on both axes.
//
// Usage: generate_tile <output base name>   (writes <base>.HDR and <base>.DEM)

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const int kRows = 6000;
const int kColumns = 4800;

uint32_t hash(uint32_t x, uint32_t z, uint32_t seed) {
    uint32_t h = x * 0x8da6b343u ^ z * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

// One octave of value noise over a lattice of cellsX x cellsZ cells that
// repeats across the tile.
class Octave {
public:
    Octave(int cellsX, int cellsZ, uint32_t seed) : _cellsX(cellsX), _cellsZ(cellsZ), _values(cellsX * cellsZ) {
        for (int z = 0; z < cellsZ; ++z)
            for (int x = 0; x < cellsX; ++x)
                _values[z * cellsX + x] = float(hash(x, z, seed) & 0xffffff) / float(0xffffff);
    }

    // Fills `out` (one row of the tile) with the octave's values in [0, 1].
    void row(int row, std::vector<float>& out) const {
        const float fz = float(row) * _cellsZ / kRows;
        const int z0 = int(fz);
        const float tz = fade(fz - z0);
        const float* a = &_values[(z0 % _cellsZ) * _cellsX];
        const float* b = &_values[((z0 + 1) % _cellsZ) * _cellsX];
        const int cell = kColumns / _cellsX;
        for (int x0 = 0; x0 < _cellsX; ++x0) {
            const int x1 = (x0 + 1) % _cellsX;
            const float left = a[x0] + (b[x0] - a[x0]) * tz;
            const float right = a[x1] + (b[x1] - a[x1]) * tz;
            for (int k = 0; k < cell; ++k)
                out[x0 * cell + k] = left + (right - left) * fade(float(k) / cell);
        }
    }

private:
    static float fade(float t) { return t * t * t * (t * (t * 6 - 15) + 10); }

    int _cellsX;
    int _cellsZ;
    std::vector<float> _values;
};

// A file that cannot be written whole is removed, so that the build
// does not take a half tile for a finished one.
bool write(const std::string& path, const void* data, size_t size) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror(path.c_str());
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, out) == size;
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "unable to write %s\n", path.c_str());
        std::remove(path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output base name>\n", argv[0]);
        return 2;
    }
    const std::string base = argv[1];

    // Cells per octave: every count divides both 4800 and 6000 into whole cells.
    const int cells[][2] = {{4, 5}, {8, 10}, {16, 20}, {32, 40}, {64, 80}, {192, 240}};
    const float weights[] = {1.0f, 0.55f, 0.3f, 0.16f, 0.08f, 0.03f};
    std::vector<Octave> octaves;
    for (unsigned i = 0; i < 6; ++i)
        octaves.emplace_back(cells[i][0], cells[i][1], 17 + i);

    std::vector<unsigned char> dem(size_t(kRows) * kColumns * 2);
    std::vector<float> octave(kColumns), sum(kColumns);
    for (int z = 0; z < kRows; ++z) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (unsigned i = 0; i < octaves.size(); ++i) {
            octaves[i].row(z, octave);
            const bool ridged = i == 1 || i == 2;
            for (int x = 0; x < kColumns; ++x) {
                float n = octave[x];
                if (ridged)  // sharp crests where the noise passes its middle
                    n = 1.0f - std::fabs(2.0f * n - 1.0f);
                sum[x] += weights[i] * n;
            }
        }
        for (int x = 0; x < kColumns; ++x) {
            // The weights add up to about 2.17; below the sea level the
            // ground is flat water at 0.
            const float land = (sum[x] / 2.17f - 0.42f) / 0.58f;
            const int height = land <= 0.0f ? 0 : int(std::pow(land, 1.6f) * 3800.0f);
            const int16_t value = int16_t(height);
            unsigned char* at = &dem[(size_t(z) * kColumns + x) * 2];
            at[0] = uint16_t(value) >> 8;
            at[1] = uint16_t(value) & 0xff;
        }
    }

    const std::string header = "BYTEORDER      M\r\nLAYOUT         BIL\r\nNROWS          6000\r\nNCOLS          4800\r\n"
                               "NBANDS         1\r\nNBITS          16\r\nBANDROWBYTES   9600\r\nTOTALROWBYTES  9600\r\n"
                               "BANDGAPBYTES   0\r\nNODATA         -9999\r\nULXMAP         -19.99583333333333\r\n"
                               "ULYMAP         39.99583333333333\r\nXDIM           0.00833333333333\r\n"
                               "YDIM           0.00833333333333\r\n";
    return write(base + ".HDR", header.data(), header.size()) && write(base + ".DEM", dem.data(), dem.size()) ? 0 : 1;
}
