// Writes the four ground images of the clipmap terrain (baseline JPEG) into
// the folder given: water, clutter (earth and stones in sparse grass),
// grass and snow. The terrain repeats them over the ground, so each is a
// periodic function of its texture coordinates: every noise lattice and
// every wave has a whole number of periods across the image, and the image
// wraps without a seam on both axes. Integer hashing and plain arithmetic
// only, so the output is the same on every run.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// Uses size_t and FILE without including their headers.
#include <jpeglib.h>

namespace {

const double kPi = 3.14159265358979323846;

struct Colour {
    double r, g, b;
};

Colour mix(const Colour& a, const Colour& b, double f) {
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

Colour scale(const Colour& c, double f) { return {c.r * f, c.g * f, c.b * f}; }

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// A value in [0, 1) per point of a lattice that repeats after periodX
// points along x and periodY along y.
double lattice(int64_t x, int64_t y, int64_t periodX, int64_t periodY, uint64_t seed) {
    x = ((x % periodX) + periodX) % periodX;
    y = ((y % periodY) + periodY) % periodY;
    uint64_t v = uint64_t(x) * 0x9E3779B97F4A7C15ull ^ uint64_t(y) * 0xC2B2AE3D27D4EB4Full ^ seed * 0xD6E8FEB86659FD93ull;
    v ^= v >> 31;
    v *= 0xBF58476D1CE4E5B9ull;
    v ^= v >> 29;
    return double(v >> 11) / double(1ull << 53);
}

// Value noise over (u, v) in [0, 1), cellsX by cellsY cells, wrapping.
double valueNoise(double u, double v, int cellsX, int cellsY, uint64_t seed) {
    const double x = u * cellsX, y = v * cellsY;
    const double fx = std::floor(x), fy = std::floor(y);
    const int64_t ix = int64_t(fx), iy = int64_t(fy);
    const double a = smoothstep(0.0, 1.0, x - fx), b = smoothstep(0.0, 1.0, y - fy);
    const double p = lattice(ix, iy, cellsX, cellsY, seed), q = lattice(ix + 1, iy, cellsX, cellsY, seed);
    const double r = lattice(ix, iy + 1, cellsX, cellsY, seed), s = lattice(ix + 1, iy + 1, cellsX, cellsY, seed);
    return (p + (q - p) * a) * (1 - b) + (r + (s - r) * a) * b;
}

// Octaves from `period` cells across, each twice as fine and half as
// strong; in [0, 1).
double fractal(double u, double v, int period, int octaves, uint64_t seed) {
    double sum = 0.0, amplitude = 0.5, total = 0.0;
    for (int octave = 0; octave < octaves; ++octave) {
        sum += amplitude * valueNoise(u, v, period, period, seed + uint64_t(octave));
        total += amplitude;
        period *= 2;
        amplitude *= 0.5;
    }
    return sum / total;
}

Colour water(double u, double v) {
    const Colour deep{0.08, 0.22, 0.40}, shallow{0.18, 0.40, 0.55};
    const double body = fractal(u, v, 4, 4, 11);
    // Ripples: waves with whole numbers of crests across the image, bent by
    // noise so that they do not look ruled.
    const double bend = 1.5 * fractal(u, v, 4, 3, 12);
    const double ripple = 0.5 + 0.25 * std::sin(2 * kPi * (5 * u + 3 * v) + 2 * kPi * bend) +
                          0.25 * std::sin(2 * kPi * (-2 * u + 7 * v) + 2 * kPi * bend);
    Colour c = mix(deep, shallow, 0.6 * body + 0.4 * ripple);
    const double glint = smoothstep(0.82, 0.95, ripple * (0.6 + 0.4 * body));
    return mix(c, Colour{0.75, 0.85, 0.92}, 0.5 * glint);
}

Colour clutter(double u, double v) {
    const Colour earth{0.36, 0.29, 0.19}, dryGrass{0.44, 0.43, 0.24}, stone{0.55, 0.54, 0.52};
    Colour c = mix(earth, dryGrass, smoothstep(0.35, 0.65, fractal(u, v, 8, 4, 21)));
    // Stones: the tops of fine noise, shaded by a coarser one.
    const double stones = smoothstep(0.66, 0.72, fractal(u, v, 32, 2, 22));
    c = mix(c, scale(stone, 0.8 + 0.4 * fractal(u, v, 64, 2, 23)), stones);
    return scale(c, 0.85 + 0.3 * fractal(u, v, 128, 1, 24));
}

Colour grass(double u, double v) {
    const Colour dark{0.16, 0.33, 0.10}, light{0.34, 0.54, 0.18}, dry{0.50, 0.52, 0.24};
    Colour c = mix(dark, light, fractal(u, v, 8, 5, 31));
    c = mix(c, dry, 0.5 * smoothstep(0.6, 0.8, fractal(u, v, 4, 3, 32)));
    // Blades: fine noise stretched along v.
    const double blades = valueNoise(u, v, 128, 16, 33);
    return scale(c, 0.8 + 0.4 * blades);
}

Colour snow(double u, double v) {
    const Colour shade{0.74, 0.78, 0.86}, bright{0.95, 0.96, 0.98};
    Colour c = mix(shade, bright, smoothstep(0.25, 0.75, fractal(u, v, 4, 5, 41)));
    return scale(c, 0.96 + 0.06 * fractal(u, v, 64, 2, 42));
}

unsigned char byte(double c) { return (unsigned char)std::lround(std::clamp(c, 0.0, 1.0) * 255.0); }

// An image that cannot be written whole is removed, so that the build does
// not take a half image for a finished one.
bool writeJpeg(const std::string& path, const std::function<Colour(double, double)>& paint, int size) {
    std::vector<unsigned char> pixels(size_t(size) * size * 3);
    unsigned char* pixel = pixels.data();
    for (int row = 0; row < size; ++row)
        for (int column = 0; column < size; ++column) {
            const Colour c = paint((column + 0.5) / size, (row + 0.5) / size);
            *pixel++ = byte(c.r);
            *pixel++ = byte(c.g);
            *pixel++ = byte(c.b);
        }

    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* encoded = nullptr;
    unsigned long encodedSize = 0;
    jpeg_mem_dest(&info, &encoded, &encodedSize);
    info.image_width = JDIMENSION(size);
    info.image_height = JDIMENSION(size);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 92, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = pixels.data() + size_t(info.next_scanline) * size * 3;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);

    std::FILE* out = std::fopen(path.c_str(), "wb");
    bool ok = out && std::fwrite(encoded, 1, encodedSize, out) == encodedSize;
    if (out && std::fclose(out) != 0)
        ok = false;
    std::free(encoded);
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::remove(path.c_str());
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <folder> [size]\n", argv[0]);
        return 2;
    }
    long size = 256;
    if (argc == 3) {
        char* end = nullptr;
        size = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0')
            size = 0;
    }
    if (size < 8 || size > 4096) {
        std::fprintf(stderr, "size must be 8 to 4096\n");
        return 2;
    }
    const struct {
        const char* file;
        Colour (*paint)(double, double);
    } images[] = {
        {"water02.jpg", water},
        {"grass01.jpg", clutter},
        {"grass00.jpg", grass},
        {"grass02.jpg", snow},
    };
    for (const auto& image : images)
        if (!writeJpeg(std::string(argv[1]) + "/" + image.file, image.paint, int(size)))
            return 1;
    return 0;
}
