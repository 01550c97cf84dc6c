#include "standins/math/Quickhull.h"

#include "core/error.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace kivo {
namespace plugins {
namespace math {

namespace {

void subtract(const double* a, const double* b, double* r) {
    r[0] = a[0] - b[0];
    r[1] = a[1] - b[1];
    r[2] = a[2] - b[2];
}

double dot(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void cross(const double* a, const double* b, double* r) {
    r[0] = a[1] * b[2] - a[2] * b[1];
    r[1] = a[2] * b[0] - a[0] * b[2];
    r[2] = a[0] * b[1] - a[1] * b[0];
}

double length(const double* a) {
    return std::sqrt(dot(a, a));
}

// Distance of p from the line through a and b (a != b).
double lineDistance(const double* p, const double* a, const double* b) {
    double ab[3], ap[3], c[3];
    subtract(b, a, ab);
    subtract(p, a, ap);
    cross(ab, ap, c);
    return length(c) / length(ab);
}

// Which faces (or edges) a new point sees: those it lies more than a
// threshold, in units of the tolerance, in front of. A solid hull first
// takes the sign alone (above rounding noise, so that a face the point is
// exactly coplanar with is not seen), which keeps every edge convex; a
// tolerance there would let small dents tilt thin faces, and points far from
// them would then fall outside. Only when that reading leaves a new face
// without height, or a region not bounded by one simple loop, are grazing
// faces (up to the tolerance behind) taken as seen, and then only clearly
// seen ones. A flat hull takes grazing edges first, so that no three
// corners of its polygon lie in line.
const double SIGN = 1e-6;
const double solidThresholds[] = {SIGN, -1.0, 1.0};
const double planarThresholds[] = {-1.0, SIGN, 1.0};

const float colourOutside[3] = {1.0f, 0.0f, 0.0f};
const float colourVertex[3] = {0.0f, 1.0f, 0.0f};
const float colourInside[3] = {0.0f, 0.0f, 1.0f};
const float colourLatest[3] = {1.0f, 1.0f, 0.0f};

} // namespace

void Quickhull::setUp(float* points, unsigned count) {
    if (count > 0 && !points)
        throw kivo::core::error("no points given");
    for (unsigned i = 0; i < 3 * count; ++i)
        if (!std::isfinite(points[i]))
            throw kivo::core::error("point coordinates must be finite");

    Quickhull hull;
    hull._points.assign(points, points + 3 * count);
    hull._state.assign(count, INSIDE);
    hull._pointMark.assign(count, 0);
    if (count == 0) {
        *this = std::move(hull);
        return;
    }

    // The tolerance follows the precision of float input at the size of the
    // coordinates, so a set that is flat in float terms is treated as flat.
    double largest[3] = {0.0, 0.0, 0.0};
    unsigned extreme[6] = {0, 0, 0, 0, 0, 0};
    const std::vector<double>& p = hull._points;
    for (unsigned i = 0; i < count; ++i)
        for (unsigned k = 0; k < 3; ++k) {
            largest[k] = std::max(largest[k], std::fabs(p[3 * i + k]));
            if (p[3 * i + k] < p[3 * extreme[2 * k] + k])
                extreme[2 * k] = i;
            if (p[3 * i + k] > p[3 * extreme[2 * k + 1] + k])
                extreme[2 * k + 1] = i;
        }
    hull._tolerance = 3.0 * FLT_EPSILON * (largest[0] + largest[1] + largest[2]);
    const double tolerance = hull._tolerance;

    // The two extremes furthest apart, the point furthest from their line,
    // the point furthest from the plane of the three: each one that is not
    // clear of the tolerance tells how many dimensions the set spans.
    unsigned a = extreme[0], b = extreme[0];
    double span = 0.0;
    for (unsigned i = 0; i < 6; ++i)
        for (unsigned j = i + 1; j < 6; ++j) {
            double d[3];
            subtract(&p[3 * extreme[i]], &p[3 * extreme[j]], d);
            if (length(d) > span) {
                span = length(d);
                a = extreme[i];
                b = extreme[j];
            }
        }
    if (span <= tolerance) {
        hull._dimension = 0;
        hull._state[a] = VERTEX;
        *this = std::move(hull);
        return;
    }

    unsigned c = a;
    double offLine = 0.0;
    for (unsigned i = 0; i < count; ++i) {
        const double d = lineDistance(&p[3 * i], &p[3 * a], &p[3 * b]);
        if (d > offLine) {
            offLine = d;
            c = i;
        }
    }
    if (offLine <= tolerance) {
        double direction[3];
        subtract(&p[3 * b], &p[3 * a], direction);
        unsigned low = a, high = a;
        double lowest = 0.0, highest = 0.0;
        for (unsigned i = 0; i < count; ++i) {
            double ap[3];
            subtract(&p[3 * i], &p[3 * a], ap);
            const double t = dot(ap, direction);
            if (t < lowest) {
                lowest = t;
                low = i;
            }
            if (t > highest) {
                highest = t;
                high = i;
            }
        }
        hull._dimension = 1;
        hull._state[low] = VERTEX;
        hull._state[high] = VERTEX;
        *this = std::move(hull);
        return;
    }

    double ab[3], ac[3], normal[3];
    subtract(&p[3 * b], &p[3 * a], ab);
    subtract(&p[3 * c], &p[3 * a], ac);
    cross(ab, ac, normal);
    const double normalLength = length(normal);
    unsigned d = a;
    double offPlane = 0.0;
    for (unsigned i = 0; i < count; ++i) {
        double ap[3];
        subtract(&p[3 * i], &p[3 * a], ap);
        const double distance = std::fabs(dot(ap, normal)) / normalLength;
        if (distance > offPlane) {
            offPlane = distance;
            d = i;
        }
    }
    if (offPlane <= tolerance)
        hull._setUpPlanar(a, b, c);
    else
        hull._setUpSolid(a, b, c, d);
    *this = std::move(hull);
}

void Quickhull::_setUpSolid(unsigned a, unsigned b, unsigned c, unsigned d) {
    _dimension = 3;
    const unsigned corners[4] = {a, b, c, d};
    const unsigned sides[4][4] = {{a, b, c, d}, {a, b, d, c}, {a, c, d, b}, {b, c, d, a}};
    for (unsigned f = 0; f < 4; ++f) {
        const unsigned id = _newFace();
        Face& face = _faces[id];
        face.v[0] = sides[f][0];
        face.v[1] = sides[f][1];
        face.v[2] = sides[f][2];
        _makePlane(face);
        if (_faceDistance(face, sides[f][3]) > 0.0) {
            std::swap(face.v[1], face.v[2]);
            _makePlane(face);
        }
    }
    for (unsigned f = 0; f < 4; ++f)
        for (unsigned i = 0; i < 3; ++i) {
            const unsigned from = _faces[f].v[i], to = _faces[f].v[(i + 1) % 3];
            for (unsigned g = 0; g < 4; ++g)
                for (unsigned j = 0; j < 3; ++j)
                    if (_faces[g].v[j] == to && _faces[g].v[(j + 1) % 3] == from)
                        _faces[f].adj[i] = g;
        }
    for (unsigned corner : corners)
        _state[corner] = VERTEX;
    const unsigned count = static_cast<unsigned>(_state.size());
    for (unsigned i = 0; i < count; ++i) {
        if (_state[i] == VERTEX)
            continue;
        for (unsigned f = 0; f < 4; ++f)
            if (_faceDistance(_faces[f], i) > _tolerance) {
                _faces[f].outside.push_back(i);
                _state[i] = OUTSIDE;
                break;
            }
    }
    for (unsigned f = 0; f < 4; ++f)
        if (!_faces[f].outside.empty())
            _pending.push_back(f);
    _mark.assign(_faces.size(), 0);
}

void Quickhull::_setUpPlanar(unsigned a, unsigned b, unsigned c) {
    _dimension = 2;
    const double* p = _points.data();
    double ab[3], ac[3];
    subtract(&p[3 * b], &p[3 * a], ab);
    subtract(&p[3 * c], &p[3 * a], ac);
    double* u = _axes[0];
    double* v = _axes[1];
    double* n = _axes[2];
    cross(ab, ac, n);
    const double nl = length(n), ul = length(ab);
    for (unsigned k = 0; k < 3; ++k) {
        n[k] /= nl;
        u[k] = ab[k] / ul;
    }
    cross(n, u, v);

    // a, b, c run counter-clockwise seen along n by the choice of n.
    _ring = {a, b, c};
    _ringOutside.assign(3, std::vector<unsigned>());
    _state[a] = _state[b] = _state[c] = VERTEX;
    const unsigned count = static_cast<unsigned>(_state.size());
    for (unsigned i = 0; i < count; ++i) {
        if (_state[i] == VERTEX)
            continue;
        for (unsigned e = 0; e < 3; ++e)
            if (_edgeDistance(e, i) > _tolerance) {
                _ringOutside[e].push_back(i);
                _state[i] = OUTSIDE;
                break;
            }
    }
}

void Quickhull::nextStep() {
    if (_dimension == 3)
        _stepSolid();
    else if (_dimension == 2)
        _stepPlanar();
}

namespace {

// Takes the point of the list furthest by the given measure out of it.
template <class Distance>
unsigned takeFurthest(std::vector<unsigned>& list, Distance distance) {
    std::size_t best = 0;
    double bestDistance = distance(list[0]);
    for (std::size_t k = 1; k < list.size(); ++k) {
        const double d = distance(list[k]);
        if (d > bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    const unsigned eye = list[best];
    list[best] = list.back();
    list.pop_back();
    return eye;
}

} // namespace

void Quickhull::_stepSolid() {
    while (!_pending.empty() &&
           (!_faces[_pending.front()].alive || _faces[_pending.front()].outside.empty()))
        _pending.pop_front();
    if (_pending.empty())
        return;
    const unsigned seed = _pending.front();
    const unsigned eye = takeFurthest(_faces[seed].outside,
                                      [&](unsigned i) { return _faceDistance(_faces[seed], i); });
    for (double factor : solidThresholds)
        if (_addToSolid(seed, eye, factor * _tolerance)) {
            _state[eye] = VERTEX;
            _latest = eye;
            return;
        }
    // Every reading would break the surface: the point is given up rather
    // than the hull.
    _state[eye] = INSIDE;
    _latest = NONE;
}

bool Quickhull::_addToSolid(unsigned seed, unsigned eye, double threshold) {
    // The faces the point sees, grown from the seed face across edges.
    const unsigned stamp = ++_stamp;
    _mark.resize(_faces.size(), 0);
    std::vector<unsigned> visible;
    std::vector<unsigned> stack(1, seed);
    _mark[seed] = stamp;
    while (!stack.empty()) {
        const unsigned f = stack.back();
        stack.pop_back();
        visible.push_back(f);
        for (unsigned i = 0; i < 3; ++i) {
            const unsigned g = _faces[f].adj[i];
            if (_mark[g] != stamp && _faceDistance(_faces[g], eye) > threshold) {
                _mark[g] = stamp;
                stack.push_back(g);
            }
        }
    }

    // Its boundary must be one simple loop of edges, each far enough from
    // the point to carry a proper triangle.
    struct Edge {
        unsigned from, to, neighbour;
    };
    std::vector<Edge> horizon;
    for (unsigned f : visible)
        for (unsigned i = 0; i < 3; ++i) {
            const unsigned g = _faces[f].adj[i];
            if (_mark[g] != stamp)
                horizon.push_back(Edge{_faces[f].v[i], _faces[f].v[(i + 1) % 3], g});
        }
    if (horizon.size() < 3)
        return false;
    std::unordered_map<unsigned, unsigned> startingAt;
    for (unsigned k = 0; k < horizon.size(); ++k)
        if (!startingAt.emplace(horizon[k].from, k).second)
            return false;
    std::vector<unsigned> loop;
    unsigned k = 0;
    do {
        loop.push_back(k);
        const auto next = startingAt.find(horizon[k].to);
        if (next == startingAt.end())
            return false;
        k = next->second;
    } while (k != 0 && loop.size() < horizon.size());
    if (k != 0 || loop.size() != horizon.size())
        return false;
    const double* p = _points.data();
    for (const Edge& e : horizon)
        if (!(lineDistance(&p[3 * eye], &p[3 * e.from], &p[3 * e.to]) > 0.5 * _tolerance))
            return false;

    // Replace the seen region by a cone from the point. Its corners inside
    // the region are no longer on the hull.
    std::vector<unsigned> orphans;
    for (const Edge& e : horizon)
        _pointMark[e.from] = stamp;
    // A region that takes grazing faces may hold faces the point lies a
    // hair behind: corners and points taken off such faces can then still
    // lie outside faces that stay, so they are checked against all of them.
    const bool grazing = threshold < 0.0;
    const unsigned orphaned = ++_stamp;
    for (unsigned f : visible) {
        Face& face = _faces[f];
        orphans.insert(orphans.end(), face.outside.begin(), face.outside.end());
        face.outside.clear();
        face.alive = false;
        for (unsigned i = 0; i < 3; ++i) {
            const unsigned v = face.v[i];
            if (_pointMark[v] == stamp || _pointMark[v] == orphaned)
                continue;
            _pointMark[v] = orphaned;
            _state[v] = INSIDE;
            if (grazing)
                orphans.push_back(v);
        }
        _freeFaces.push_back(f);
    }
    const unsigned h = static_cast<unsigned>(loop.size());
    std::vector<unsigned> cone(h);
    for (unsigned j = 0; j < h; ++j)
        cone[j] = _newFace();
    for (unsigned j = 0; j < h; ++j) {
        const Edge& e = horizon[loop[j]];
        Face& face = _faces[cone[j]];
        face.v[0] = e.from;
        face.v[1] = e.to;
        face.v[2] = eye;
        face.adj[0] = e.neighbour;
        face.adj[1] = cone[(j + 1) % h];
        face.adj[2] = cone[(j + h - 1) % h];
        _makePlane(face);
        Face& neighbour = _faces[e.neighbour];
        for (unsigned i = 0; i < 3; ++i)
            if (neighbour.v[i] == e.to && neighbour.v[(i + 1) % 3] == e.from)
                neighbour.adj[i] = cone[j];
    }
    for (unsigned f : cone)
        _pending.push_back(f);
    for (unsigned point : orphans) {
        _state[point] = INSIDE;
        unsigned home = NONE;
        for (unsigned f : cone)
            if (_faceDistance(_faces[f], point) > _tolerance) {
                home = f;
                break;
            }
        for (unsigned f = 0; home == NONE && grazing && f < _faces.size(); ++f)
            if (_faces[f].alive && _faceDistance(_faces[f], point) > _tolerance) {
                home = f;
                _pending.push_back(f);
            }
        if (home != NONE) {
            _faces[home].outside.push_back(point);
            _state[point] = OUTSIDE;
        }
    }
    return true;
}

void Quickhull::_stepPlanar() {
    unsigned edge = 0;
    while (edge < _ring.size() && _ringOutside[edge].empty())
        ++edge;
    if (edge == _ring.size())
        return;
    const unsigned eye = takeFurthest(_ringOutside[edge],
                                      [&](unsigned i) { return _edgeDistance(edge, i); });
    for (double factor : planarThresholds)
        if (_addToPlanar(edge, eye, factor * _tolerance)) {
            _state[eye] = VERTEX;
            _latest = eye;
            return;
        }
    _state[eye] = INSIDE;
    _latest = NONE;
}

bool Quickhull::_addToPlanar(unsigned seed, unsigned eye, double threshold) {
    // The run of edges the point sees, grown both ways from the seed edge;
    // at least one edge must stay unseen.
    const unsigned m = static_cast<unsigned>(_ring.size());
    unsigned first = seed, run = 1;
    while (run < m && _edgeDistance((first + m - 1) % m, eye) > threshold) {
        first = (first + m - 1) % m;
        ++run;
    }
    while (run < m && _edgeDistance((first + run) % m, eye) > threshold)
        ++run;
    if (run == m)
        return false;
    const double* p = _points.data();
    for (unsigned end : {_ring[first], _ring[(first + run) % m]}) {
        double d[3];
        subtract(&p[3 * eye], &p[3 * end], d);
        if (!(length(d) > 0.5 * _tolerance))
            return false;
    }

    std::rotate(_ring.begin(), _ring.begin() + first, _ring.end());
    std::rotate(_ringOutside.begin(), _ringOutside.begin() + first, _ringOutside.end());
    std::vector<unsigned> orphans;
    for (unsigned e = 0; e < run; ++e)
        orphans.insert(orphans.end(), _ringOutside[e].begin(), _ringOutside[e].end());
    // As for a solid hull: corners and points taken off grazing edges are
    // checked against every edge.
    const bool grazing = threshold < 0.0;
    for (unsigned v = 1; v < run; ++v) {
        _state[_ring[v]] = INSIDE;
        if (grazing)
            orphans.push_back(_ring[v]);
    }
    _ring.erase(_ring.begin() + 1, _ring.begin() + run);
    _ring.insert(_ring.begin() + 1, eye);
    _ringOutside.erase(_ringOutside.begin(), _ringOutside.begin() + run);
    _ringOutside.insert(_ringOutside.begin(), 2, std::vector<unsigned>());
    const unsigned edges = grazing ? static_cast<unsigned>(_ring.size()) : 2;
    for (unsigned point : orphans) {
        _state[point] = INSIDE;
        for (unsigned e = 0; e < edges; ++e)
            if (_edgeDistance(e, point) > _tolerance) {
                _ringOutside[e].push_back(point);
                _state[point] = OUTSIDE;
                break;
            }
    }
    return true;
}

unsigned Quickhull::updateIndexBuffer(unsigned* indices, float* colours, unsigned maxIndices) {
    const unsigned count = static_cast<unsigned>(_state.size());
    for (unsigned i = 0; i < count; ++i) {
        const float* colour = i == _latest             ? colourLatest
                              : _state[i] == VERTEX    ? colourVertex
                              : _state[i] == OUTSIDE   ? colourOutside
                                                       : colourInside;
        std::copy(colour, colour + 3, colours + 3 * i);
    }

    unsigned written = 0;
    auto triangle = [&](unsigned a, unsigned b, unsigned c) {
        if (maxIndices - written < 3)
            return;
        indices[written++] = a;
        indices[written++] = b;
        indices[written++] = c;
    };
    if (_dimension == 3) {
        for (const Face& face : _faces)
            if (face.alive)
                triangle(face.v[0], face.v[1], face.v[2]);
    } else if (_dimension == 2) {
        // A flat hull is closed by facing its polygon both ways. The back
        // fans out from another corner so that no diagonal is shared by the
        // two sides: every edge then joins exactly two triangles.
        const unsigned m = static_cast<unsigned>(_ring.size());
        for (unsigned k = 1; k + 1 < m; ++k)
            triangle(_ring[0], _ring[k], _ring[k + 1]);
        for (unsigned k = 2; k < m; ++k)
            triangle(_ring[1], _ring[(k + 1) % m], _ring[k]);
    }
    return written;
}

double Quickhull::_faceDistance(const Face& face, unsigned point) const {
    return dot(face.normal, &_points[3 * point]) - face.offset;
}

double Quickhull::_edgeDistance(unsigned edge, unsigned point) const {
    const unsigned m = static_cast<unsigned>(_ring.size());
    const double* from = &_points[3 * _ring[edge]];
    const double* to = &_points[3 * _ring[(edge + 1) % m]];
    double along[3], out[3], rel[3];
    subtract(to, from, along);
    cross(along, _axes[2], out);
    subtract(&_points[3 * point], from, rel);
    return dot(rel, out) / length(out);
}

void Quickhull::_makePlane(Face& face) const {
    const double* a = &_points[3 * face.v[0]];
    const double* b = &_points[3 * face.v[1]];
    const double* c = &_points[3 * face.v[2]];
    double ab[3], ac[3];
    subtract(b, a, ab);
    subtract(c, a, ac);
    cross(ab, ac, face.normal);
    const double l = length(face.normal);
    for (unsigned k = 0; k < 3; ++k)
        face.normal[k] /= l;
    face.offset = dot(face.normal, a);
}

unsigned Quickhull::_newFace() {
    unsigned id;
    if (!_freeFaces.empty()) {
        id = _freeFaces.back();
        _freeFaces.pop_back();
    } else {
        id = static_cast<unsigned>(_faces.size());
        _faces.push_back(Face());
    }
    _faces[id].outside.clear();
    _faces[id].alive = true;
    return id;
}

} // namespace math
} // namespace plugins
} // namespace kivo
