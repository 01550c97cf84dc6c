#pragma once

#include "plugins/visuals/Drawable.h"
#include "standins/math/Quickhull.h"

#include <boost/scoped_ptr.hpp>

namespace kivo {
namespace plugins {
namespace visuals {

// The convex hull of a point set while the step-wise hull algorithm builds
// it: the points (optionally as dots, in the algorithm's colours) and the
// current hull as a wireframe in the current GL colour. Every operation
// needs the buffers' GL context current on the calling thread.
class Convexhull : public Drawable {
public:
    Convexhull();
    ~Convexhull() override;
    Convexhull(const Convexhull&) = delete;
    Convexhull& operator=(const Convexhull&) = delete;

    // Takes count points (3 * count floats; the caller keeps them), loads
    // the buffers, sets the bounding sphere and starts the hull. Refuses
    // fewer than 4 points, and points the algorithm refuses, with
    // kivo::core::error before anything changes; reports a GL error
    // afterwards as std::runtime_error.
    void createVertexBuffer(float* points, unsigned int count);
    // One step of the algorithm, then the buffers follow it. Nothing
    // happens before the first createVertexBuffer.
    void nextStep();
    void updateIndexBuffer();

    void showPoints(bool show) { _showPoints = show; }
    bool showPoints() const { return _showPoints; }

    // Draws nothing before the first createVertexBuffer.
    void draw() override;

protected:
    unsigned int capacity() const { return 6 * _pointCount - 12; }

    unsigned int _vertexBuffer;
    unsigned int _colourBuffer;
    unsigned int _indexBuffer;
    unsigned int _pointCount;
    boost::scoped_ptr<math::Quickhull> _quickhull;
    unsigned int _indexCount;
    unsigned int _uploadCount;
    float* _colours;
    unsigned int* _indices;
    bool _showPoints;
};

} // namespace visuals
} // namespace plugins
} // namespace kivo
