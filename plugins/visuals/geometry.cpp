/*
 * Holds triangles in one GL vertex buffer, together with a bounding sphere around the axis-aligned
 * box of their points. createVertexBuffer checks the input and the context, builds the new sphere,
 * and then replaces both buffer and sphere. draw reads the buffer as plain positions and draws
 * every three vertices as a triangle.
 */
#include "plugins/visuals/Geometry.h"
#include "plugins/visuals/sphere.h"

#include "core/error.h"
#include "plugins/opengl/GlewContext.h"

#include <GL/glew.h>

namespace kivo {
namespace plugins {
namespace visuals {

// Example: points (0,0,0) and (2,4,4) give min (0,0,0), max (2,4,4), half (1,2,2), centre (1,2,2)
// and radius 3. The sphere holds the whole box, and so every point, though not always tightly.
// Needs count >= 1; the caller owns the result.
math::BoundingSphere* sphereAround(const float* values, unsigned int count) {
    typedef math::Vector<float, 3> V;
    V min(values[0], values[1], values[2]);
    V max = min;
    for (unsigned int i = 1; i < count; ++i)
        for (unsigned int axis = 0; axis < 3; ++axis) {
            const float c = values[3 * i + axis];
            if (c < min[axis])
                min[axis] = c;
            if (c > max[axis])
                max[axis] = c;
        }
    const V half = (max - min) / 2.0f;
    math::BoundingSphere* sphere = new math::BoundingSphere;
    sphere->_center = min + half;
    sphere->_radius = half.length();
    return sphere;
}

Geometry::Geometry() : _vertexBuffer(0), _count(0) {}

Geometry::~Geometry() {
    if (!_vertexBuffer)
        return;
    // Without a live context on this thread the buffer cannot be named any
    // more; it goes with its context.
    try {
        glewGetContext();
        glDeleteBuffers(1, &_vertexBuffer);
    } catch (const core::error&) {
    }
}

void Geometry::createVertexBuffer(float* values, unsigned int count) {
    // The bounding sphere starts from the first point: there must be one.
    if (!values || count == 0)
        throw core::error("createVertexBuffer needs at least one point");
    if (!glewGetContext()->vertexBufferObject)
        throw core::error("vertex buffer objects are not supported");
    // The sphere is built before the old buffer is deleted and is swapped in last.
    boost::scoped_ptr<math::BoundingVolume> sphere(sphereAround(values, count));

    if (_vertexBuffer)
        glDeleteBuffers(1, &_vertexBuffer);
    _count = count;
    glGenBuffers(1, &_vertexBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, _vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count) * 3 * sizeof(float), values, GL_STATIC_DRAW);
    _boundingVolume.swap(sphere);
}

void Geometry::draw() {
    glewGetContext();
    glBindBuffer(GL_ARRAY_BUFFER, _vertexBuffer);
    glInterleavedArrays(GL_V3F, 0, nullptr);
    // Before any createVertexBuffer _count is 0, so nothing is drawn.
    glDrawArrays(GL_TRIANGLES, 0, _count);
    glDisableClientState(GL_VERTEX_ARRAY);
}

} // namespace visuals
} // namespace plugins
} // namespace kivo
