#pragma once

// The terrain's own ground textures, made once on the CPU from the bytes of
// the clipmap's ground images, as its fragment program reads them:
//
// - for water, clutter and grass, one texture with both of the scales the
//   ground is drawn at: every texel the mean of the image six times across
//   the texture and once across it, both mirrored on every other repeat as
//   the ground images are, so the texture takes the mirrored repeat on
//   without a seam. Its side is six times the image's (at least 1024, at
//   most what GL takes); the finer scale comes from the image's mipmap
//   level nearest that density. Every mipmap level is made, each texel the
//   mean of four of the level above.
// - the land cover, from the grass and clutter images' blurred mipmap level
//   4 (16 x 16 for images of 256 x 256), over one repeat of the texture (576
//   ground units): r the share of meadow, saturate((grass green - 0.38) * 8),
//   the grass image ten times across, offset by 0.11; g and b how much lower
//   the hummocks (the clutter image's green, twelve times across) lie a
//   sixteenth of the image further along x and along z, stored as 0.5 + 2 *
//   difference. Ten and twelve are even, so the mirrored images wrap with
//   the texture. At least 1024 x 1024 and that level's texels over each
//   repeat; one mipmap level.
//
// The images are read back from GL a band of rows at a time and the textures
// are sent to GL the same way, so making them takes little more memory than
// the textures hold.

namespace kivo {
namespace plugins {
namespace visuals {
namespace ground {

struct Made {
    // Water, clutter and grass; 0 for an image that did not load (name 0).
    unsigned twoScales[3] = {0, 0, 0};
    unsigned landCover = 0;
};

// Makes the textures of the ground images water, clutter and grass (GL
// texture names, 0 for one that did not load: it reads as black) in the
// current context. The caller's texture binding, framebuffers, pixel
// buffers and pixel store come back as they were. Throws kivo::core::error,
// having deleted what it made, where GL cannot read an image.
Made makeTextures(const unsigned images[3]);

} // namespace ground
} // namespace visuals
} // namespace plugins
} // namespace kivo
