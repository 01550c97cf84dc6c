#pragma once

// The faces of the sky cube, shared by the skybox and the build's generator
// of the sky images, so that each image is painted for exactly the
// directions its face shows.

namespace kivo {
namespace plugins {
namespace visuals {
namespace sky {

constexpr float h = 10000.0f; // half the edge of the cube

// The box is drawn turned by this many degrees about the x axis; the images
// are painted for the directions the faces then show, so that the sky's
// horizon lies level with the ground's.
constexpr float tilt = -5.0f;

struct Corner {
    float s, t, x, y, z;
};

struct Face {
    unsigned texture;
    Corner corners[4];
};

// Index into the textures -> file in "../data/texture/sky3/".
constexpr const char* files[5] = {"up.tga", "lt.tga", "rt.tga", "ft.tga", "bk.tga"};

// Top, x = +h, z = +h, x = -h, z = -h; there is no bottom.
constexpr Face faces[5] = {
    {0, {{0, 0, -h, h, -h}, {1, 0, h, h, -h}, {1, 1, h, h, h}, {0, 1, -h, h, h}}},
    {2, {{1, 1, h, -h, -h}, {0, 1, h, -h, h}, {0, 0, h, h, h}, {1, 0, h, h, -h}}},
    {3, {{0, 1, -h, -h, h}, {0, 0, -h, h, h}, {1, 0, h, h, h}, {1, 1, h, -h, h}}},
    {1, {{0, 1, -h, -h, -h}, {0, 0, -h, h, -h}, {1, 0, -h, h, h}, {1, 1, -h, -h, h}}},
    {4, {{1, 1, -h, -h, -h}, {0, 1, h, -h, -h}, {0, 0, h, h, -h}, {1, 0, -h, h, -h}}},
};

} // namespace sky
} // namespace visuals
} // namespace plugins
} // namespace kivo
