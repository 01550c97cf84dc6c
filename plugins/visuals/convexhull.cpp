#include "plugins/visuals/Convexhull.h"
#include "plugins/visuals/sphere.h"

#include "core/error.h"
#include "plugins/opengl/GlewContext.h"

#include <GL/glew.h>
#include <GL/glu.h>

#include <algorithm>
#include <stdexcept>

namespace kivo {
namespace plugins {
namespace visuals {

namespace {

void throwOnGlError() {
    const GLenum code = glGetError();
    if (code != GL_NO_ERROR)
        throw std::runtime_error(reinterpret_cast<const char*>(gluErrorString(code)));
}

// Replaces buffer (when there is one) by a new one bound to GL_ARRAY_BUFFER.
void renewBuffer(GLuint& buffer) {
    if (buffer)
        glDeleteBuffers(1, &buffer);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
}

} // namespace

Convexhull::Convexhull()
    : _vertexBuffer(0), _colourBuffer(0), _indexBuffer(0), _pointCount(0), _quickhull(new math::Quickhull),
      _indexCount(0), _uploadCount(0), _colours(nullptr), _indices(nullptr), _showPoints(false) {}

Convexhull::~Convexhull() {
    delete[] _indices;
    delete[] _colours;
    if (!_vertexBuffer && !_colourBuffer && !_indexBuffer)
        return;
    // Without a live context on this thread the buffers cannot be named any
    // more; they go with their context.
    try {
        glewGetContext();
        for (GLuint buffer : {_vertexBuffer, _colourBuffer, _indexBuffer})
            if (buffer)
                glDeleteBuffers(1, &buffer);
    } catch (const core::error&) {
    }
}

void Convexhull::createVertexBuffer(float* points, unsigned int count) {
    // Fewer than 4 points would make the index capacity 6n - 12 wrap round.
    if (!points || count < 4)
        throw core::error("Convexhull needs at least 4 points");
    if (!glewGetContext()->vertexBufferObject)
        throw core::error("vertex buffer objects are not supported");
    // The algorithm is set up first: when it refuses the points, the arrays
    // it writes into must still have the size of the points it keeps.
    _quickhull->setUp(points, count);

    glPointSize(0.5f);
    delete[] _indices;
    delete[] _colours;
    _indices = nullptr;
    _colours = nullptr;
    _pointCount = count;
    _colours = new float[3 * count];
    _indices = new unsigned int[capacity()];
    _uploadCount = capacity() / 10;
    for (unsigned int i = 0; i < count; ++i) {
        _colours[3 * i] = 1.0f;
        _colours[3 * i + 1] = 0.0f;
        _colours[3 * i + 2] = 0.0f;
    }
    const GLsizeiptr bytes = static_cast<GLsizeiptr>(count) * 3 * sizeof(float);
    renewBuffer(_colourBuffer);
    glBufferData(GL_ARRAY_BUFFER, bytes, _colours, GL_DYNAMIC_DRAW);
    renewBuffer(_vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, bytes, points, GL_STATIC_DRAW);
    _boundingVolume.reset(sphereAround(points, count));
    renewBuffer(_indexBuffer);
    updateIndexBuffer();
    throwOnGlError();
}

void Convexhull::nextStep() {
    if (!_indices)
        return;
    _quickhull->nextStep();
    updateIndexBuffer();
}

void Convexhull::updateIndexBuffer() {
    if (!_indices)
        return;
    glewGetContext();
    _indexCount = _quickhull->updateIndexBuffer(_indices, _colours, capacity());
    const unsigned int step = capacity() / 10;
    while (_uploadCount < _indexCount)
        _uploadCount += step;
    // Whole steps may pass the end of the array when the step does not
    // divide the capacity; the upload stops at the array's end.
    _uploadCount = std::min(_uploadCount, capacity());
    glBindBuffer(GL_ARRAY_BUFFER, _indexBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(_uploadCount) * sizeof(unsigned int), _indices,
                 GL_DYNAMIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, _colourBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(_pointCount) * 3 * sizeof(float), _colours,
                 GL_DYNAMIC_DRAW);
}

void Convexhull::draw() {
    glewGetContext();
    if (!_indices)
        return;
    glEnableClientState(GL_VERTEX_ARRAY);
    glBindBuffer(GL_ARRAY_BUFFER, _vertexBuffer);
    glVertexPointer(3, GL_FLOAT, 0, nullptr);
    glEnableClientState(GL_COLOR_ARRAY);
    glBindBuffer(GL_ARRAY_BUFFER, _colourBuffer);
    glColorPointer(3, GL_FLOAT, 0, nullptr);
    if (_showPoints)
        glDrawArrays(GL_POINTS, 0, _pointCount);
    glDisableClientState(GL_COLOR_ARRAY);
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _indexBuffer);
    glDrawElements(GL_TRIANGLES, _indexCount, GL_UNSIGNED_INT, nullptr);
    glDisableClientState(GL_VERTEX_ARRAY);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    throwOnGlError();
}

} // namespace visuals
} // namespace plugins
} // namespace kivo
