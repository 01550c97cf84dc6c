#pragma once

// The terrain's land cover texture: what its fragment program once read
// from two ground textures' blurred 16 x 16 mipmap level with four reads a
// pixel, worked out once on the CPU. The reads never changed from frame to
// frame; only the ground under the pixel did.
//
// Over one repeat of the land cover texture (the vertex program's
// coverTile, 576 ground units) lie kCoverRepeats texture units of the grass
// image, whose green in the blurred level marks meadows against woods, and
// kReliefRepeats units of the clutter image, whose green in the blurred
// level is the height of hummocks. Both are even whole numbers, so the
// mirrored ground images wrap with the texture.

#include <vector>

namespace kivo {
namespace plugins {
namespace visuals {
namespace terrain {

// One mipmap level of a texture as RGBA floats, row after row from the
// first texel; empty for a texture that is missing (GL reads black there).
struct FloatImage {
    unsigned width = 0, height = 0;
    std::vector<float> rgba;
};

constexpr unsigned kLandCoverSize = 1024;
// The mipmap level of the ground images the cover is made from.
constexpr int kLandCoverLevel = 4;
constexpr double kCoverRepeats = 10.0;
constexpr double kCoverOffset = 0.11;
constexpr double kReliefRepeats = 12.0;

// Channel `channel` of `image` at texture coordinates (u, v) as GL filters
// one level of a mirrored-repeat texture linearly; 0 for an empty image.
float sampleMirrored(const FloatImage& image, int channel, double u, double v);

// The relief's differences are stored as 0.5 + kReliefGain * difference:
// the blurred level's neighbours differ by far less than 0.25, and bytes
// keep them to a five-hundredth. The fragment program undoes it.
constexpr double kReliefGain = 2.0;

// size x size texels of RGBA bytes, row after row, the texel (column, row)
// taken at its middle:
// r = the share of meadow, saturate((grass green - 0.38) * 8) at
//     kCoverRepeats * position + kCoverOffset;
// g, b = how much lower the hummocks lie one blurred texel (1/16 of the
//     image) further along x, and along z, at kReliefRepeats * position,
//     encoded as above;
// a = 255, unused.
std::vector<unsigned char> bakeLandCover(const FloatImage& grass, const FloatImage& clutter, unsigned size);

// A ground texture's two scales in one image: the fragment program reads
// water, clutter and grass once each, one repeat of the result every 384
// world units, and the result holds there what two reads gave before: the
// average of the image repeated kFineRepeats times across it (every 64
// units) and of the image once across it. Two scales, so that the repeats
// do not line up into a grid in the distance. Both are read with the image
// mirrored on every other repeat, as the ground textures are, and so is
// the result: it takes the mirrored repeat on without a seam. size x size
// RGBA bytes, row after row.
constexpr double kFineRepeats = 6.0;
constexpr unsigned kTwoScaleSize = 1024;
std::vector<unsigned char> twoScales(const FloatImage& image, unsigned size);

} // namespace terrain
} // namespace visuals
} // namespace plugins
} // namespace kivo
