#pragma once

#include <deque>
#include <vector>

namespace kivo {
namespace plugins {
namespace math {

// A 3-D convex hull built one point per step, so that its growth can be
// watched. setUp makes the first hull (a tetrahedron, or a double-sided
// triangle when the points lie in a plane); every nextStep adds the point
// furthest outside one face, until no point is left outside.
//
// Degenerate sets are handled with a tolerance relative to the size of the
// coordinates: coincident points give no triangles, collinear points give
// none either, coplanar points give their convex polygon as triangles facing
// both ways, so the hull is always a closed surface.
class Quickhull {
public:
    Quickhull() {}

    // Takes count points as consecutive x, y, z floats (copied). Throws
    // kivo::core::error on points that are missing or not finite, and then
    // keeps its former state.
    void setUp(float* points, unsigned count);

    // Adds one point to the hull; does nothing once the hull is complete.
    void nextStep();

    // Writes the hull's triangles as index triples, counter-clockwise seen
    // from outside, at most maxIndices of them in whole triangles, and one
    // RGB triple per point into colours: red still outside the hull, green a
    // hull vertex, blue inside, yellow the point the last step added.
    // Returns the number of indices written.
    unsigned updateIndexBuffer(unsigned* indices, float* colours, unsigned maxIndices);

private:
    enum : unsigned { NONE = ~0u };
    enum PointState : unsigned char { OUTSIDE, VERTEX, INSIDE };

    struct Face {
        unsigned v[3];        // counter-clockwise seen from outside
        unsigned adj[3];      // adj[i] lies across the edge v[i] -> v[(i+1)%3]
        double normal[3];     // unit, pointing out
        double offset;
        std::vector<unsigned> outside;
        bool alive;
    };

    void _setUpSolid(unsigned a, unsigned b, unsigned c, unsigned d);
    void _setUpPlanar(unsigned a, unsigned b, unsigned c);
    void _stepSolid();
    void _stepPlanar();
    bool _addToSolid(unsigned face, unsigned eye, double threshold);
    bool _addToPlanar(unsigned edge, unsigned eye, double threshold);

    double _faceDistance(const Face& face, unsigned point) const;
    double _edgeDistance(unsigned edge, unsigned point) const;
    void _makePlane(Face& face) const;
    unsigned _newFace();

    unsigned _dimension = 0;        // 0 to 3: what the points span
    double _tolerance = 0.0;        // distances up to this count as zero
    unsigned _latest = NONE;        // the point the last step added
    std::vector<double> _points;    // x, y, z per point
    std::vector<unsigned char> _state;
    std::vector<unsigned> _pointMark; // per point, search stamps

    // Solid hull.
    std::vector<Face> _faces;
    std::vector<unsigned> _freeFaces;
    std::deque<unsigned> _pending;  // faces that may have points outside
    std::vector<unsigned> _mark;    // per face, visibility search stamps
    unsigned _stamp = 0;            // shared by _mark and _pointMark

    // Planar hull: a counter-clockwise ring (seen along _axes[2]) and the
    // points outside each ring edge ring[k] -> ring[k+1].
    std::vector<unsigned> _ring;
    std::vector<std::vector<unsigned>> _ringOutside;
    double _axes[3][3] = {};         // u, v in the plane, then its normal
};

} // namespace math
} // namespace plugins
} // namespace kivo
