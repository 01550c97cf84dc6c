// Writes the elevation tile that the terrain demo streams: an SRTM30-style
// header (CRLF lines) and 6000 x 4800 big-endian signed 16-bit heights.
// The tile cannot be shipped, so the build makes it; everything here is
// integer hashing and plain arithmetic (no random state, no library maths
// but square roots), so every build writes the same bytes.
//
// What the demo shows is the tile as its terrain samples it. The three
// coarsest of its 15 levels take every 4096th, 8192nd and 16384th sample,
// wrapped around the tile, and every finer level is interpolated from the
// level above it. So the landscape on screen is the lattice of samples
// 4096 apart in the world: world (4096 m, 4096 n) reads tile column
// 4096 m mod 4800 and row 4096 n mod 6000. That lattice repeats after 75
// points along x and 375 along z (4096 and 4800 share the factor 64, 4096
// and 6000 the factor 16), and each of its 75 x 375 points reads a sample
// of its own: column 64 (64 m mod 75), row 16 (256 n mod 375). The
// landscape is made on that lattice, as a torus, so it wraps without a
// seam, and each point is written where the levels read it. Lattice
// neighbours lie far apart in the tile; the samples between the lattice
// samples, which only the finer levels' first fill reads before the camera
// first moves, blend smoothly between them, so the tile wraps without a
// seam as an image too.
//
// Usage: generate_tile <output base name>   (writes <base>.HDR and <base>.DEM)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const int kRows = 6000;
const int kColumns = 4800;
// The coarsest CPU level's sample spacing with the demo's 15 levels.
const int kStride = 4096;
// Lattice points along each axis before the landscape repeats, and the
// tile samples between the samples they read.
const int kLatticeX = kColumns / 64;  // 75
const int kLatticeZ = kRows / 16;     // 375
const int kStepX = 64;
const int kStepZ = 16;
// Raw heights: the sea at 0, the highest peak at kTop. The terrain
// normalises the tile to 0..512; land starts at kLowest, 16 steps of that
// range, so that the coast rises from the sea within a short way.
const int kTop = 5120;
const int kLowest = 160;
// The share of the lattice under the sea.
const double kSea = 0.2;
// Where the landscape's lattice point (0, 0) lies in the world, in lattice
// points: chosen so that the demo's flight, whose first legs stay below
// 2,700 units, starts over a coastal plain and has hills and ranges in
// view, and stays above the ground all the way with the terrain's vertical
// scale of 8.
const int kShiftX = 2;
const int kShiftZ = 286;

static_assert(kColumns % 64 == 0 && kRows % 16 == 0, "the lattice samples every 64th column and 16th row");

uint32_t hash(uint32_t x, uint32_t z, uint32_t seed) {
    uint32_t h = x * 0x8da6b343u ^ z * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

double unit(uint32_t x, uint32_t z, uint32_t seed) { return double(hash(x, z, seed) & 0xffffff) / double(0xffffff); }

double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

int wrap(int i, int n) { return ((i % n) + n) % n; }

// A function on the lattice torus.
struct Field {
    std::vector<double> values = std::vector<double>(size_t(kLatticeX) * kLatticeZ, 0.0);
    double& at(int m, int n) { return values[size_t(wrap(n, kLatticeZ)) * kLatticeX + wrap(m, kLatticeX)]; }
    double at(int m, int n) const { return values[size_t(wrap(n, kLatticeZ)) * kLatticeX + wrap(m, kLatticeX)]; }
};

// Value noise over square cells of `cell` lattice points; the cell divides
// both periods, so the noise repeats with the lattice.
Field noise(int cell, uint32_t seed) {
    static_assert(kLatticeX % 15 == 0 && kLatticeZ % 15 == 0, "cells of 1, 3, 5 and 15 points fit both periods");
    const int cellsX = kLatticeX / cell, cellsZ = kLatticeZ / cell;
    Field out;
    for (int n = 0; n < kLatticeZ; ++n)
        for (int m = 0; m < kLatticeX; ++m) {
            const int cx = m / cell, cz = n / cell;
            const double tx = fade(double(m % cell) / cell), tz = fade(double(n % cell) / cell);
            const auto v = [&](int x, int z) {
                return unit(uint32_t(wrap(x, cellsX)), uint32_t(wrap(z, cellsZ)), seed);
            };
            const double a = v(cx, cz) + (v(cx + 1, cz) - v(cx, cz)) * tx;
            const double b = v(cx, cz + 1) + (v(cx + 1, cz + 1) - v(cx, cz + 1)) * tx;
            out.at(m, n) = a + (b - a) * tz;
        }
    return out;
}

// Octaves of value noise from cells of 15 points down to single points.
Field fractal(uint32_t seed, const double (&weights)[4]) {
    const int cells[4] = {15, 5, 3, 1};
    Field out;
    double total = 0;
    for (int i = 0; i < 4; ++i) {
        const Field octave = noise(cells[i], seed + uint32_t(i));
        for (size_t k = 0; k < out.values.size(); ++k)
            out.values[k] += weights[i] * octave.values[k];
        total += weights[i];
    }
    for (double& v : out.values)
        v /= total;
    return out;
}

// The value below which the given share of the field lies.
double quantile(const Field& field, double share) {
    std::vector<double> sorted = field.values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[size_t(share * double(sorted.size() - 1))];
}

// Sea points whose sea, connected along the axes, has fewer than `least`
// points become low land: the coast has no specks of water.
void fillPonds(std::vector<bool>& sea, size_t least) {
    std::vector<int> component(sea.size(), -1);
    std::vector<size_t> stack, members;
    int next = 0;
    for (size_t start = 0; start < sea.size(); ++start) {
        if (!sea[start] || component[start] >= 0)
            continue;
        members.clear();
        stack.assign(1, start);
        component[start] = next;
        while (!stack.empty()) {
            const size_t k = stack.back();
            stack.pop_back();
            members.push_back(k);
            const int m = int(k % kLatticeX), n = int(k / kLatticeX);
            const int around[4][2] = {{m + 1, n}, {m - 1, n}, {m, n + 1}, {m, n - 1}};
            for (const auto& a : around) {
                const size_t j = size_t(wrap(a[1], kLatticeZ)) * kLatticeX + size_t(wrap(a[0], kLatticeX));
                if (sea[j] && component[j] < 0) {
                    component[j] = next;
                    stack.push_back(j);
                }
            }
        }
        if (members.size() < least)
            for (size_t k : members)
                sea[k] = false;
        ++next;
    }
}

// The landscape on the lattice, in raw heights: seas in the low parts of a
// broad base field; above them plains where a second broad field says so
// and hills elsewhere, rough at every scale and higher inland; ranges of
// sharp crests where a third broad field says so; and valleys where a
// fourth crosses its middle.
std::vector<int> landscape() {
    const Field base = fractal(101, {1.0, 0.5, 0.25, 0.05});
    const Field plains = fractal(601, {1.0, 0.4, 0.1, 0.0});
    const Field hills = fractal(211, {0.3, 1.0, 0.8, 0.35});
    const Field rangeMask = fractal(307, {1.0, 0.5, 0.1, 0.0});
    const Field ridges = fractal(401, {0.3, 1.0, 0.6, 0.3});
    const Field valleys = fractal(503, {0.4, 1.0, 0.3, 0.0});

    const double seaLevel = quantile(base, kSea);
    const double high = quantile(base, 0.99);
    const double hillLow = quantile(hills, 0.02), hillHigh = quantile(hills, 0.98);
    const double plainFrom = quantile(plains, 0.45), plainFull = quantile(plains, 0.65);
    const double rangeFrom = quantile(rangeMask, 0.6), rangeFull = quantile(rangeMask, 0.85);
    std::vector<bool> sea(base.values.size());
    for (size_t k = 0; k < sea.size(); ++k)
        sea[k] = base.values[k] < seaLevel;
    fillPonds(sea, 6);

    std::vector<double> shape(base.values.size(), 0.0);
    for (size_t k = 0; k < shape.size(); ++k) {
        if (sea[k])
            continue;
        // 0 at the coast, 1 on the highest ground of the base.
        const double land = std::clamp((base.values[k] - seaLevel) / (high - seaLevel), 0.0, 1.0);
        const double inland = smoothstep(0.0, 0.2, land);
        const double hill = std::clamp((hills.values[k] - hillLow) / (hillHigh - hillLow), 0.0, 1.0);
        const double flat = smoothstep(plainFrom, plainFull, plains.values[k]);
        const double lowland = 0.05 * land + inland * (0.02 + 0.45 * (1.0 - 0.85 * flat) * hill * std::sqrt(hill));
        // Sharp crests where the ridge field passes its middle.
        const double crest = 1.0 - std::fabs(2.0 * ridges.values[k] - 1.0);
        const double range = smoothstep(rangeFrom, rangeFull, rangeMask.values[k]) * inland;
        double h = lowland + range * (0.2 + 0.8 * crest * crest) * (0.6 + 0.4 * land);
        // Valleys: the ground sinks where the valley field crosses its
        // middle, more on high ground.
        const double across = std::fabs(2.0 * valleys.values[k] - 1.0);
        h *= 1.0 - 0.6 * (1.0 - smoothstep(0.0, 0.25, across)) * smoothstep(0.04, 0.3, h);
        shape[k] = h;
    }
    // The shape decides where the ground is higher; its heights are spread
    // over the range by rank: a third of the land in plains up to an
    // eighth of the range, two fifths in hills up to two fifths of it, the
    // rest in ranges whose highest peak reaches the top.
    std::vector<size_t> order;
    for (size_t k = 0; k < shape.size(); ++k)
        if (!sea[k])
            order.push_back(k);
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return shape[a] < shape[b] || (shape[a] == shape[b] && a < b); });
    const double rank[] = {0.0, 0.35, 0.75, 0.95, 1.0};
    const double level[] = {double(kLowest), 0.12 * kTop, 0.4 * kTop, 0.8 * kTop, double(kTop)};
    std::vector<int> heights(shape.size(), 0);
    for (size_t r = 0; r < order.size(); ++r) {
        const double u = double(r) / double(order.size() - 1);
        int i = 0;
        while (i < 3 && u > rank[i + 1])
            ++i;
        const double t = (u - rank[i]) / (rank[i + 1] - rank[i]);
        heights[order[r]] = int(level[i] + (level[i + 1] - level[i]) * t + 0.5);
    }
    return heights;
}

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
    const auto started = std::chrono::steady_clock::now();

    const std::vector<int> lattice = landscape();
    // The tile sample each lattice point is read from, as a grid of
    // kLatticeX x kLatticeZ samples every kStepX columns and kStepZ rows.
    std::vector<int> grid(lattice.size());
    for (int n = 0; n < kLatticeZ; ++n)
        for (int m = 0; m < kLatticeX; ++m) {
            const int column = int((int64_t(kStride) * m) % kColumns), row = int((int64_t(kStride) * n) % kRows);
            grid[size_t(row / kStepZ) * kLatticeX + size_t(column / kStepX)] =
                lattice[size_t((n + kShiftZ) % kLatticeZ) * kLatticeX + size_t((m + kShiftX) % kLatticeX)];
        }

    std::vector<unsigned char> dem(size_t(kRows) * kColumns * 2);
    for (int z = 0; z < kRows; ++z) {
        const int gz = z / kStepZ;
        const double tz = fade(double(z % kStepZ) / kStepZ);
        const int* above = &grid[size_t(gz) * kLatticeX];
        const int* below = &grid[size_t((gz + 1) % kLatticeZ) * kLatticeX];
        for (int x = 0; x < kColumns; ++x) {
            const int gx = x / kStepX, gx1 = (gx + 1) % kLatticeX;
            const double tx = fade(double(x % kStepX) / kStepX);
            const double a = above[gx] + (above[gx1] - above[gx]) * tx;
            const double b = below[gx] + (below[gx1] - below[gx]) * tx;
            const int16_t value = int16_t(std::lround(a + (b - a) * tz));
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
    if (!write(base + ".HDR", header.data(), header.size()) || !write(base + ".DEM", dem.data(), dem.size()))
        return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("generate_tile: %s.DEM written in %.2f s\n", base.c_str(), seconds);
    return 0;
}
