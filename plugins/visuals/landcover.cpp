/*
 * Bakes the terrain's ground and land cover textures on the CPU from RGBA float copies of one
 * mipmap level, reading them as GL reads a mirrored-repeat texture with linear filtering.
 * sampleMirrored and the read lambda in twoScales both shift a coordinate by half a texel, fold
 * the neighbour indices through mirrored, and weigh the four neighbours bilinearly. bakeLandCover
 * and twoScales then walk the output row by row, sample each texel at its middle and pack the
 * clamped results into bytes.
 */
#include "plugins/visuals/landcover.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kivo {
namespace plugins {
namespace visuals {
namespace terrain {

namespace {

// A texel index of a mirrored-repeat axis of n texels: 0 .. n-1, then back.
std::size_t mirrored(long long i, unsigned n) {
    // One period is a forward run and a backward run. For n = 4: i = 5 gives m = 5, folded to 8 -
    // 1 - 5 = 2; i = -1 gives m = 7, folded to 0.
    const long long period = 2LL * n;
    // C++ % truncates toward zero, so a negative i leaves a negative remainder that the next line
    // moves into 0 .. period-1.
    long long m = i % period;
    if (m < 0)
        m += period;
    return std::size_t(m < n ? m : period - 1 - m);
}

} // namespace

float sampleMirrored(const FloatImage& image, int channel, double u, double v) {
    if (!image.width || !image.height)
        return 0.0f;
    // The half-texel shift puts texel centres on whole numbers. For width 16 and u = 0, x = -0.5,
    // so texel -1 (folded to 0) and texel 0 each weigh a half and give texel 0's value, as GL does
    // at the edge.
    const double x = u * image.width - 0.5, y = v * image.height - 0.5;
    const double fx = std::floor(x), fy = std::floor(y);
    const double a = x - fx, b = y - fy;
    // ix + 1 may equal the width; mirrored folds it back to the last texel.
    const long long ix = (long long)fx, iy = (long long)fy;
    const auto at = [&](long long column, long long row) {
        return double(image.rgba[(mirrored(row, image.height) * image.width + mirrored(column, image.width)) * 4 +
                                 std::size_t(channel)]);
    };
    // Blends along x in the upper and the lower row first, then between the two rows by b.
    const double top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * a;
    const double bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * a;
    return float(top + (bottom - top) * b);
}

std::vector<unsigned char> bakeLandCover(const FloatImage& grass, const FloatImage& clutter, unsigned size) {
    std::vector<unsigned char> texels(std::size_t(size) * size * 4);
    // One sixteenth of a texture unit is one texel of a 16-wide level.
    const double step = 1.0 / 16.0;
    // Clamps to 0 .. 1 before scaling, so a meadow share or relief difference out of range
    // saturates rather than wrapping in the byte.
    const auto byte = [](double value) {
        return (unsigned char)std::lround(std::clamp(value, 0.0, 1.0) * 255.0);
    };
    unsigned char* out = texels.data();
    for (unsigned row = 0; row < size; ++row)
        for (unsigned column = 0; column < size; ++column) {
            // Sampling at the texel's middle, column 0 of 1024 reads s = 0.5 / 1024.
            const double s = (column + 0.5) / size, t = (row + 0.5) / size;
            const double meadow = sampleMirrored(grass, 1, kCoverRepeats * s + kCoverOffset,
                                                 kCoverRepeats * t + kCoverOffset);
            // The cover and the relief repeat a different number of times over one repeat of the
            // result, so they use their own coordinates.
            const double u = kReliefRepeats * s, v = kReliefRepeats * t;
            // Read once and shared by both differences; a lower neighbour gives a positive
            // difference and a byte above 128.
            const double here = sampleMirrored(clutter, 1, u, v);
            *out++ = byte((meadow - 0.38) * 8.0);
            *out++ = byte(0.5 + kReliefGain * (here - sampleMirrored(clutter, 1, u + step, v)));
            *out++ = byte(0.5 + kReliefGain * (here - sampleMirrored(clutter, 1, u, v + step)));
            *out++ = 255;
        }
    return texels;
}

std::vector<unsigned char> twoScales(const FloatImage& image, unsigned size) {
    // Only channels 0 to 2 are written below, so alpha keeps this 255.
    std::vector<unsigned char> texels(std::size_t(size) * size * 4, 255);
    if (!image.width || !image.height)
        return texels;
    // Per texel of the result, the four texels of the image and their
    // weights that a linear read at (u, v) takes, for all channels at once.
    struct Read {
        std::size_t at[4];
        double weight[4];
    };
    // Works out the four indices and weights once per coordinate, so the three channels reuse
    // them.
    const auto read = [&](double u, double v) {
        const double x = u * image.width - 0.5, y = v * image.height - 0.5;
        const double fx = std::floor(x), fy = std::floor(y), a = x - fx, b = y - fy;
        const long long ix = (long long)fx, iy = (long long)fy;
        Read r;
        for (int k = 0; k < 4; ++k)
            r.at[k] = (mirrored(iy + k / 2, image.height) * image.width + mirrored(ix + k % 2, image.width)) * 4;
        r.weight[0] = (1 - a) * (1 - b);
        r.weight[1] = a * (1 - b);
        r.weight[2] = (1 - a) * b;
        r.weight[3] = a * b;
        return r;
    };
    unsigned char* out = texels.data();
    for (unsigned row = 0; row < size; ++row)
        for (unsigned column = 0; column < size; ++column, out += 4) {
            const double s = (column + 0.5) / size, t = (row + 0.5) / size;
            // The fine read covers the image kFineRepeats times across the result, the broad read
            // once.
            const Read fine = read(kFineRepeats * s, kFineRepeats * t), broad = read(s, t);
            for (int channel = 0; channel < 3; ++channel) {
                double sum = 0;
                for (int k = 0; k < 4; ++k)
                    sum += fine.weight[k] * image.rgba[fine.at[k] + std::size_t(channel)] +
                           broad.weight[k] * image.rgba[broad.at[k] + std::size_t(channel)];
                // Halving the sum of both weighted reads gives their mean: a fine 0.2 and a broad
                // 0.6 give 0.4, stored as 102.
                out[channel] = (unsigned char)std::lround(std::clamp(0.5 * sum, 0.0, 1.0) * 255.0);
            }
        }
    return texels;
}

} // namespace terrain
} // namespace visuals
} // namespace plugins
} // namespace kivo
