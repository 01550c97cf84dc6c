// Writes the five sky images of the skybox (uncompressed 24-bit TGA) into
// the folder given: a sky that darkens from a pale horizon to a blue zenith,
// haze that darkens below the horizon, and soft clouds on a plane above.
// Every pixel's colour depends only on the direction it shows, so the faces
// meet without seams, and only on integer hashing and plain arithmetic, so
// the output is the same on every run.
//
// The direction is the one the pixel shows once the box is drawn, turned by
// the skybox's tilt, so the horizon lies level with the ground. The terrain
// hazes its ground towards the same gradient (skyColour in
// data/shader/terrainf.cg, whose colours these are), so where the ground
// ends, far off or below a high camera, it meets the sky in the colour the
// sky shows there; near the horizon the clouds thin out to nothing, as the
// terrain's haze has none.

#include "plugins/visuals/skyfaces.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace sky = kivo::plugins::visuals::sky;

namespace {

struct Colour {
    double r, g, b;
};

Colour mix(const Colour& a, const Colour& b, double f) {
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// A value in [0, 1) per lattice point.
double lattice(int64_t x, int64_t y) {
    uint64_t v = uint64_t(x) * 0x9E3779B97F4A7C15ull ^ uint64_t(y) * 0xC2B2AE3D27D4EB4Full;
    v ^= v >> 31;
    v *= 0xBF58476D1CE4E5B9ull;
    v ^= v >> 29;
    return double(v >> 11) / double(1ull << 53);
}

double valueNoise(double x, double y) {
    const double fx = std::floor(x), fy = std::floor(y);
    const int64_t ix = int64_t(fx), iy = int64_t(fy);
    const double u = smoothstep(0.0, 1.0, x - fx), v = smoothstep(0.0, 1.0, y - fy);
    const double a = lattice(ix, iy), b = lattice(ix + 1, iy);
    const double c = lattice(ix, iy + 1), d = lattice(ix + 1, iy + 1);
    return (a + (b - a) * u) * (1 - v) + (c + (d - c) * u) * v;
}

double clouds(double x, double y) {
    double sum = 0.0, amplitude = 0.5;
    for (int octave = 0; octave < 4; ++octave) {
        sum += amplitude * valueNoise(x, y);
        x *= 2.03;
        y *= 2.03;
        amplitude *= 0.5;
    }
    return sum;
}

// The colour towards a box direction (any length).
Colour skyColour(double bx, double by, double bz) {
    // Where the direction points once the box is turned about x.
    const double angle = sky::tilt * 3.14159265358979323846 / 180.0;
    const double c = std::cos(angle), s = std::sin(angle);
    double x = bx, y = by * c - bz * s, z = by * s + bz * c;
    const double length = std::sqrt(x * x + y * y + z * z);
    x /= length;
    y /= length;
    z /= length;
    const Colour zenith{0.18, 0.38, 0.82}, horizon{0.70, 0.80, 0.92}, below{0.40, 0.47, 0.52};
    if (y < 0.0)
        return mix(horizon, below, std::pow(-y, 0.4));
    Colour colour = mix(horizon, zenith, std::sqrt(y));
    // Clouds lie on a plane above the viewer; towards the horizon they thin
    // out, gone a few degrees above it.
    const double e = std::max(y, 0.05);
    const double density = smoothstep(0.45, 0.75, clouds(x / e * 1.2 + 7.3, z / e * 1.2 - 2.1));
    const double fade = smoothstep(0.06, 0.25, y);
    const Colour white{0.97, 0.97, 0.98};
    return mix(colour, white, 0.85 * density * fade);
}

unsigned char byte(double c) { return (unsigned char)std::lround(std::clamp(c, 0.0, 1.0) * 255.0); }

bool writeFace(const sky::Face& face, const std::string& path, int size) {
    // The corners at texture coordinates (0,0), (1,0) and (0,1) span the
    // face: position(s, t) = origin + s * across + t * down.
    const sky::Corner* at[2][2] = {};
    for (const sky::Corner& c : face.corners)
        at[int(c.s)][int(c.t)] = &c;
    const sky::Corner &o = *at[0][0], &a = *at[1][0], &d = *at[0][1];

    // Top-left origin: the first stored row is t = 0, the way the texture
    // rows reach GL.
    std::vector<unsigned char> data(18 + size_t(size) * size * 3, 0);
    data[2] = 2;
    data[12] = size & 0xff;
    data[13] = size >> 8;
    data[14] = size & 0xff;
    data[15] = size >> 8;
    data[16] = 24;
    data[17] = 0x20;
    unsigned char* pixel = data.data() + 18;
    for (int row = 0; row < size; ++row)
        for (int column = 0; column < size; ++column) {
            const double s = (column + 0.5) / size, t = (row + 0.5) / size;
            const Colour c = skyColour(o.x + s * (a.x - o.x) + t * (d.x - o.x), o.y + s * (a.y - o.y) + t * (d.y - o.y),
                                       o.z + s * (a.z - o.z) + t * (d.z - o.z));
            *pixel++ = byte(c.b);
            *pixel++ = byte(c.g);
            *pixel++ = byte(c.r);
        }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out.flush());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <folder> [size]\n", argv[0]);
        return 2;
    }
    const int size = argc == 3 ? std::atoi(argv[2]) : 256;
    if (size < 1 || size > 4096) {
        std::fprintf(stderr, "size must be 1 to 4096\n");
        return 2;
    }
    for (const sky::Face& face : sky::faces) {
        const std::string path = std::string(argv[1]) + "/" + sky::files[face.texture];
        if (!writeFace(face, path, size)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
