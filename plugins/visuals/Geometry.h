#pragma once

#include "plugins/visuals/Drawable.h"

namespace kivo {
namespace plugins {
namespace visuals {

// Triangles from one vertex buffer of three floats per vertex. The GL
// context that the buffer belongs to must be current on the calling thread
// for every operation.
class Geometry : public Drawable {
public:
    Geometry();
    ~Geometry() override;

    void draw() override;

    // Loads count vertices (3 * count floats) into a new buffer, replacing
    // the former buffer and bounding sphere; the caller keeps values.
    // Throws kivo::core::error for no points or no current context.
    void createVertexBuffer(float* values, unsigned int count);

protected:
    unsigned int _vertexBuffer;
    unsigned int _count;
};

} // namespace visuals
} // namespace plugins
} // namespace kivo
