/*
 * Tests a step-by-step 3D convex hull builder through its public calls: setUp takes a float
 * coordinate array, nextStep adds one point, and updateIndexBuffer writes triangle indices and one
 * RGB colour per point. The HullRun helper owns the points, colours and index buffer, and calls
 * setUp once in its constructor. It then checks after each step that the triangles form a closed,
 * consistently oriented surface that encloses the points. The tests feed random clouds, grids,
 * coplanar sets, duplicates, degenerate sets, bad input, small index limits and copied hulls
 * through it. The expected counts rely on a closed triangulated surface with V vertices having 6V
 * - 12 indices.
 */
#include "standins/math/Quickhull.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

using kivo::plugins::math::Quickhull;

namespace {

typedef std::array<float, 3> Point;
// Fills every index slot before each update, so any slot still holding it was not written.
const unsigned SENTINEL = 0xdeadbeefu;

// As read by the checks: RED marks a point still to be processed, GREEN and YELLOW mark hull
// vertices with YELLOW the one added last, BLUE a point settled off the hull, OTHER any colour not
// expected.
enum Colour { RED, GREEN, BLUE, YELLOW, OTHER };

// Compares exactly against the pure colours, so a blended or unset colour falls into OTHER.
Colour colourAt(const std::vector<float>& colours, unsigned i) {
    const float* c = &colours[3 * i];
    if (c[0] == 1 && c[1] == 0 && c[2] == 0)
        return RED;
    if (c[0] == 0 && c[1] == 1 && c[2] == 0)
        return GREEN;
    if (c[0] == 0 && c[1] == 0 && c[2] == 1)
        return BLUE;
    if (c[0] == 1 && c[1] == 1 && c[2] == 0)
        return YELLOW;
    return OTHER;
}

// Drives a hull the way the convex-hull drawable does: colours set to red
// before setUp, and index capacity 6n - 12.
class HullRun {
public:
    // A flat set's polygon is not convex in space at the level of float
    // rounding, so its triangles are checked with an allowance (see
    // expectInside).
    explicit HullRun(const std::vector<Point>& points, bool flat = false)
        : _n(unsigned(points.size())), _flat(flat) {
        for (const Point& p : points)
            _coordinates.insert(_coordinates.end(), p.begin(), p.end());
        _exact.assign(_coordinates.begin(), _coordinates.end());
        double largest[3] = {0, 0, 0};
        for (const Point& p : points)
            for (unsigned k = 0; k < 3; ++k)
                largest[k] = std::max(largest[k], double(std::fabs(p[k])));
        // Scales with the set's extent: for the far cluster, with coordinates up to about 1010,
        // 510 and 260, this is about 0.0178.
        _tolerance = 1e-5 * (largest[0] + largest[1] + largest[2]);
        // Every point starts red, as the drawable sets them, before setUp.
        _colours.assign(3 * _n, 0.0f);
        for (unsigned i = 0; i < _n; ++i)
            _colours[3 * i] = 1.0f;
        _hull.setUp(_coordinates.data(), _n);
        refresh();
    }

    // A closed triangulated surface over V vertices has 2V - 4 triangles, so 6V - 12 indices; with
    // n = 4 this is 12, a tetrahedron. The guard keeps the unsigned result from wrapping for 0 or
    // 1 point, and 2 points give 0 anyway.
    unsigned capacity() const { return _n >= 2 ? 6 * _n - 12 : 0; }

    void refresh() {
        // Six spare slots past the limit catch a write of up to two triangles too many.
        _indices.assign(capacity() + 6, SENTINEL);
        _count = _hull.updateIndexBuffer(_indices.data(), _colours.data(), capacity());
        ASSERT_LE(_count, capacity());
        ASSERT_EQ(_count % 3, 0u);
        for (unsigned k = _count; k < _indices.size(); ++k)
            ASSERT_EQ(_indices[k], SENTINEL) << "written past the count at " << k;
    }

    std::set<unsigned> withColour(std::initializer_list<Colour> wanted) const {
        std::set<unsigned> result;
        for (unsigned i = 0; i < _n; ++i)
            if (std::find(wanted.begin(), wanted.end(), colourAt(_colours, i)) != wanted.end())
                result.insert(i);
        return result;
    }
    std::set<unsigned> vertices() const { return withColour({GREEN, YELLOW}); }

    // A closed, consistently oriented surface of triangles over exactly the
    // points coloured as hull vertices, with Euler characteristic 2.
    void expectClosedSurface() const {
        // Checked before the empty case, so even a hull with no triangles must have given every
        // point a known colour.
        for (unsigned i = 0; i < _n; ++i)
            ASSERT_NE(colourAt(_colours, i), OTHER) << "point " << i;
        if (_count == 0)
            return;
        // Checked in plain code first: assertions in these loops would cost
        // more than the hull.
        std::vector<std::pair<unsigned, unsigned>> edges;
        std::set<unsigned> used;
        // Collects each triangle's three directed edges a to b, b to c and c to a.
        for (unsigned t = 0; t < _count; t += 3)
            for (unsigned k = 0; k < 3; ++k) {
                const unsigned a = _indices[t + k], b = _indices[t + (k + 1) % 3];
                // FAIL returns from this function, so one bad triangle stops the check.
                if (a >= _n || a == b)
                    FAIL() << "triangle " << t / 3 << " has corners " << a << ", " << b;
                edges.emplace_back(a, b);
                used.insert(a);
            }
        // After sorting, equal neighbours mean a directed edge used by two triangles, which breaks
        // the orientation or the closure.
        std::sort(edges.begin(), edges.end());
        const auto twice = std::adjacent_find(edges.begin(), edges.end());
        if (twice != edges.end())
            FAIL() << "edge " << twice->first << "-" << twice->second << " used twice the same way";
        // Every directed edge needing its reverse makes the surface closed with both sides of each
        // edge oriented oppositely.
        for (const auto& e : edges)
            if (!std::binary_search(edges.begin(), edges.end(), std::make_pair(e.second, e.first)))
                FAIL() << "edge " << e.first << "-" << e.second << " has no opposite";
        // Each undirected edge appears twice among the directed ones. A tetrahedron gives V 4, E
        // 12/2 = 6, F 4, so 4 - 6 + 4 = 2; a flat triangle drawn both ways gives 3 - 3 + 2 = 2.
        const long v = long(used.size()), e = long(edges.size() / 2), f = long(_count / 3);
        EXPECT_EQ(v - e + f, 2) << "V " << v << " E " << e << " F " << f;
        // The corners used by triangles must be exactly the points coloured green or yellow.
        EXPECT_EQ(used, vertices());
    }

    // Every given point lies on the inner side of every triangle, whose
    // normal (counter-clockwise seen from outside) points away. The plane of
    // a thin triangle of a flat set is tilted by the rounding of its corners,
    // so there the allowance grows with the point's distance over the
    // triangle's height.
    void expectInside(const std::set<unsigned>& points) const {
        for (unsigned t = 0; t < _count; t += 3) {
            const double* a = at(_indices[t]);
            const double* b = at(_indices[t + 1]);
            const double* c = at(_indices[t + 2]);
            const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const double ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const double bc[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
            // Cross product ab x ac points to the side from which a, b, c run counter-clockwise,
            // the outside.
            const double n[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2],
                                 ab[0] * ac[1] - ab[1] * ac[0]};
            const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            ASSERT_GT(length, 0.0) << "triangle " << t / 3 << " has no area";
            const double longest = std::sqrt(std::max({ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2],
                                                       ac[0] * ac[0] + ac[1] * ac[1] + ac[2] * ac[2],
                                                       bc[0] * bc[0] + bc[1] * bc[1] + bc[2] * bc[2]}));
            // The cross product's length is twice the area, so this is the altitude onto the
            // longest edge, the triangle's smallest height.
            const double height = length / longest;
            for (unsigned i : points) {
                const double* p = at(i);
                const double ap[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
                // Signed distance of p from the triangle's plane, positive on the outer side.
                const double side = (n[0] * ap[0] + n[1] * ap[1] + n[2] * ap[2]) / length;
                if (side <= _tolerance)
                    continue;
                const double reach = std::sqrt(ap[0] * ap[0] + ap[1] * ap[1] + ap[2] * ap[2]);
                // In a flat set a point ten heights away may be off by 11 tolerances; otherwise
                // the fixed tolerance holds.
                const double allowance = _flat ? _tolerance * (1 + reach / height) : _tolerance;
                if (side > allowance)
                    FAIL() << "point " << i << " lies " << side << " outside triangle " << t / 3;
            }
        }
    }
    void expectAllInside() const {
        std::set<unsigned> all;
        for (unsigned i = 0; i < _n; ++i)
            all.insert(i);
        expectInside(all);
    }

    // Steps until no point is left outside, checking the index count after
    // each step and the surface and its convexity after each of the first
    // steps, then after every eighth (to keep large fixtures quick); then one
    // more step must change nothing.
    void runToEnd() {
        // At most one more step than there are points, since each step must take at least one red
        // point.
        for (unsigned step = 0; step <= _n; ++step) {
            const std::set<unsigned> outside = withColour({RED});
            if (outside.empty())
                break;
            _hull.nextStep();
            refresh();
            // A failed ASSERT in refresh only leaves refresh, so the run stops here.
            if (::testing::Test::HasFatalFailure())
                return;
            const std::set<unsigned> latest = withColour({YELLOW});
            // Each step must mark exactly one point as the latest addition, and that point must
            // have been red before.
            ASSERT_EQ(latest.size(), 1u) << "step " << step;
            EXPECT_EQ(outside.count(*latest.begin()), 1u) << "the added point was not outside";
            // Each step must take at least the added point out of the red set.
            EXPECT_LT(withColour({RED}).size(), outside.size());
            // Full checks cost a pass over all triangles and points, so later steps are checked
            // only now and then.
            if (step < 64 || step % 8 == 0) {
                expectClosedSurface();
                expectInside(vertices());
                if (::testing::Test::HasFatalFailure())
                    return;
            }
        }
        // The loop can also end by its step limit; this confirms it ended because nothing was
        // left.
        ASSERT_TRUE(withColour({RED}).empty()) << "not done after one step per point";
        // Snapshot of the finished hull; a step after completion must leave indices and colours as
        // they are.
        const std::vector<unsigned> indices(_indices.begin(), _indices.begin() + _count);
        const std::vector<float> colours = _colours;
        _hull.nextStep();
        refresh();
        EXPECT_EQ(std::vector<unsigned>(_indices.begin(), _indices.begin() + _count), indices);
        EXPECT_EQ(_colours, colours);
        expectClosedSurface();
        expectAllInside();
    }

    unsigned count() const { return _count; }
    const std::vector<unsigned>& indices() const { return _indices; }
    const std::vector<float>& colours() const { return _colours; }
    Quickhull& hull() { return _hull; }

private:
    // Reads from the double copy so the checks' arithmetic does not round in float.
    const double* at(unsigned i) const { return &_exact[3 * i]; }

    unsigned _n;
    bool _flat;
    std::vector<float> _coordinates;
    std::vector<double> _exact; // the same, for the checks' arithmetic
    // Allowance for how far outside a triangle's plane a point may lie before counting as outside.
    double _tolerance;
    Quickhull _hull;
    std::vector<unsigned> _indices;
    std::vector<float> _colours;
    // Indices written by the last update, a multiple of 3 no larger than capacity().
    unsigned _count = 0;
};

// Maps indices to coordinates, so copies of one point collapse into one entry.
std::set<Point> positions(const std::vector<Point>& points, const std::set<unsigned>& which) {
    std::set<Point> result;
    for (unsigned i : which)
        result.insert(points[i]);
    return result;
}

// Points run from origin to origin plus (n - 1) step on each axis, so the first point is the
// lowest corner and the last the highest.
std::vector<Point> grid(unsigned nx, unsigned ny, unsigned nz, float step, Point origin = {0, 0, 0}) {
    std::vector<Point> points;
    for (unsigned i = 0; i < nx; ++i)
        for (unsigned j = 0; j < ny; ++j)
            for (unsigned k = 0; k < nz; ++k)
                points.push_back({origin[0] + i * step, origin[1] + j * step, origin[2] + k * step});
    return points;
}

} // namespace

// Each cloud must start as a tetrahedron and grow to a closed convex surface. Its index count must
// equal 6V - 12, which needs every face triangulated without extra points.
TEST(Quickhull, RandomCloudsGrowIntoTheirHulls) {
    struct Case {
        const char* name;
        unsigned seed, count;
        // 0 cube, 1 sphere surface, 2 gaussian, 3 small cluster far out,
        // 4 sphere surface snapped to a lattice (many coplanar faces),
        // 5 cylinder rings at a few heights (thin faces)
        int shape;
    };
    const Case cases[] = {
        {"cube", 1, 150, 0},
        {"cube", 2, 150, 0},
        {"sphere surface", 3, 120, 1},
        {"gaussian", 4, 200, 2},
        {"far cluster", 5, 100, 3},
        {"lattice sphere", 6, 180, 4},
        {"lattice sphere", 13, 180, 4},
        {"cylinder rings", 3, 280, 5},
        {"cylinder rings", 9, 280, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " seed " << c.seed);
        std::mt19937 random(c.seed);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<Point> points;
        while (points.size() < c.count) {
            Point p = {uniform(random), uniform(random), uniform(random)};
            if (c.shape == 1) {
                const float l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
                if (l < 0.1f)
                    continue;
                // Projected onto the unit sphere; points too near the centre are skipped to avoid
                // dividing by a tiny length.
                p = {p[0] / l, p[1] / l, p[2] / l};
            } else if (c.shape == 2) {
                p = {normal(random), normal(random), normal(random)};
            } else if (c.shape == 3) {
                // A cloud of extent 20 around a point far from the origin, testing rounding at
                // large coordinates.
                p = {1000 + 10 * p[0], -500 + 10 * p[1], 250 + 10 * p[2]};
            } else if (c.shape == 4) {
                const float l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
                if (l < 0.1f)
                    continue;
                for (float& x : p)
                    x = std::round(x / l * 8) / 8;
            } else if (c.shape == 5) {
                const float angle = p[0] * 3.14159f;
                // Angle in about [-pi, pi] around a unit circle, at heights rounded to the
                // integers 0 to 4.
                p = {std::cos(angle), std::sin(angle), float(std::lround(2 + 2 * p[1]))};
            }
            points.push_back(p);
        }
        HullRun run(points);
        run.expectClosedSurface();
        EXPECT_EQ(run.count(), 12u) << "setUp makes a tetrahedron";
        run.runToEnd();
        if (HasFatalFailure())
            return;
        if (c.shape == 1) {
            // Points on a sphere are all extreme, so none may be left off the hull.
            EXPECT_EQ(run.vertices().size(), c.count) << "every point of a sphere is a hull vertex";
        }
        EXPECT_EQ(run.count(), 6 * run.vertices().size() - 12);
    }
}

// Only the eight box corners are extreme; edge, face and inner grid points must not become
// vertices. Eight corners give 6 * 8 - 12 = 36 indices.
TEST(Quickhull, GridsKeepOnlyTheirCorners) {
    struct Case {
        const char* name;
        std::vector<Point> points;
    };
    const Case cases[] = {
        {"integer grid", grid(4, 4, 4, 1.0f)},
        {"fine grid away from the origin", grid(5, 5, 5, 0.1f, {3.0f, -7.0f, 0.5f})},
        {"box", grid(2, 6, 3, 0.25f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HullRun run(c.points);
        run.runToEnd();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(run.vertices().size(), 8u);
        EXPECT_EQ(run.count(), 36u);
        // The grid's first and last points are its lowest and highest corners, so each corner
        // coordinate must equal one of them.
        Point low = c.points.front(), high = c.points.back();
        for (const Point& corner : positions(c.points, run.vertices()))
            for (unsigned k = 0; k < 3; ++k)
                EXPECT_TRUE(corner[k] == low[k] || corner[k] == high[k]);
    }
}

// A planar set has no volume, so its hull is its polygon drawn once per side. Its k corners give k
// - 2 triangles per side, 3(2k - 4) indices, 12 for a square.
TEST(Quickhull, CoplanarPointsGiveTheirPolygonFacingBothWays) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<Point> disc, tilted, square;
    while (disc.size() < 80) {
        const float x = uniform(random), y = uniform(random);
        // Keeps only points inside the unit disc, all on the plane z = 2.
        if (x * x + y * y <= 1)
            disc.push_back({x, y, 2.0f});
    }
    for (unsigned i = 0; i < 6; ++i)
        for (unsigned j = 0; j < 6; ++j)
            tilted.push_back({0.3f * i + 0.1f * j, -0.2f * i + 0.45f * j, 0.17f * i - 0.33f * j + 1.0f});
    for (unsigned i = 0; i < 5; ++i)
        for (unsigned j = 0; j < 5; ++j)
            square.push_back({float(i), 0.0f, float(j)});
    struct Case {
        const char* name;
        std::vector<Point> points;
        unsigned corners; // 0: whatever the polygon has
    };
    const Case cases[] = {{"random disc", disc, 0}, {"tilted grid", tilted, 4}, {"square grid", square, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HullRun run(c.points, true);
        EXPECT_EQ(run.count(), 6u) << "setUp makes a triangle, both ways";
        run.runToEnd();
        if (HasFatalFailure())
            return;
        const unsigned k = unsigned(run.vertices().size());
        if (c.corners) {
            EXPECT_EQ(k, c.corners);
        }
        EXPECT_EQ(run.count(), 3 * (2 * k - 4));
    }
}

// Three shuffled copies of each point must give the same hull positions. The vertex count matching
// shows one copy of each hull point is coloured as a vertex.
TEST(Quickhull, DuplicatesChangeNothing) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<Point> unique;
    for (unsigned i = 0; i < 60; ++i)
        unique.push_back({uniform(random), uniform(random), uniform(random)});
    std::vector<Point> repeated;
    for (unsigned copy = 0; copy < 3; ++copy)
        repeated.insert(repeated.end(), unique.begin(), unique.end());
    std::shuffle(repeated.begin(), repeated.end(), random);

    HullRun once(unique), thrice(repeated);
    once.runToEnd();
    thrice.runToEnd();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(positions(repeated, thrice.vertices()), positions(unique, once.vertices()));
    EXPECT_EQ(thrice.vertices().size(), once.vertices().size());

    const std::vector<Point> corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<Point> stacked;
    for (unsigned copy = 0; copy < 5; ++copy)
        stacked.insert(stacked.end(), corners.begin(), corners.end());
    // Five copies of each tetrahedron corner still give four vertices and four triangles.
    HullRun tetrahedron(stacked);
    tetrahedron.runToEnd();
    EXPECT_EQ(tetrahedron.vertices().size(), 4u);
    EXPECT_EQ(tetrahedron.count(), 12u);
}

TEST(Quickhull, DegenerateAndSmallSets) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        unsigned indices, vertices;
        bool flat;
    };
    std::vector<Point> line;
    for (unsigned i = 0; i < 10; ++i)
        line.push_back({0.5f * i, 1.0f + 0.25f * i, -1.0f * i});
    // Offsets of 3e-5 against a tolerance of about 1e-5 * (103 + 103 + 100), about 0.003, so the
    // slab is handled as a flat square.
    std::vector<Point> thinSlab; // thinner than the tolerance at this size
    for (unsigned i = 0; i < 4; ++i)
        for (unsigned j = 0; j < 4; ++j)
            thinSlab.push_back({100.0f + i, 100.0f + j, 100.0f + ((i + j) % 2) * 3e-5f});
    // Fewer than three distinct non-collinear points give no triangles, only their distinct
    // extreme points as vertices.
    const Case cases[] = {
        {"no points", {}, 0, 0, false},
        {"one point", {{1, 2, 3}}, 0, 1, false},
        {"two points", {{1, 2, 3}, {4, 5, 6}}, 0, 2, false},
        {"two equal points", {{1, 2, 3}, {1, 2, 3}}, 0, 1, false},
        {"three points", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 6, 3, true},
        {"three collinear points", {{0, 0, 0}, {1, 1, 1}, {3, 3, 3}}, 0, 2, false},
        {"four equal points", {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}, {7, 7, 7}}, 0, 1, false},
        {"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, 12, 4, true},
        {"tetrahedron", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 12, 4, false},
        {"tetrahedron and its centre",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.2f, 0.2f, 0.2f}}, 12, 4, false},
        {"ten on a line", line, 0, 2, false},
        {"slab within the tolerance", thinSlab, 12, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HullRun run(c.points, c.flat);
        run.runToEnd();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(run.count(), c.indices);
        EXPECT_EQ(run.vertices().size(), c.vertices);
        // At the end no point may be red or of an unknown colour.
        EXPECT_EQ(run.withColour({GREEN, YELLOW, BLUE}).size(), c.points.size());
    }
    // Built without any step, so the line's two ends must already be found by setUp.
    std::set<Point> ends = positions(line, HullRun(line).vertices());
    EXPECT_EQ(ends, (std::set<Point>{line.front(), line.back()}));
}

TEST(Quickhull, WritesOnlyWholeTrianglesWithinTheLimit) {
    std::vector<float> points = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    Quickhull hull;
    hull.setUp(points.data(), 4);
    std::vector<float> colours(12);
    struct Case {
        unsigned limit, written;
    };
    // The count is the limit rounded down to whole triangles and capped at the tetrahedron's 12: a
    // limit of 7 gives 6, 11 gives 9, 2 gives nothing.
    for (const Case& c : {Case{0, 0}, Case{2, 0}, Case{7, 6}, Case{11, 9}, Case{12, 12}, Case{100, 12}}) {
        std::vector<unsigned> indices(102, SENTINEL);
        EXPECT_EQ(hull.updateIndexBuffer(indices.data(), colours.data(), c.limit), c.written) << c.limit;
        for (unsigned k = c.written; k < indices.size(); ++k)
            ASSERT_EQ(indices[k], SENTINEL) << "limit " << c.limit << " index " << k;
    }
}

// Each refused setUp must throw with its message and leave the tetrahedron from the first setUp
// drawable with its 12 indices.
TEST(Quickhull, RefusesBadPointsAndKeepsItsHull) {
    std::vector<float> points = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    Quickhull hull;
    hull.setUp(points.data(), 4);
    std::vector<float> bad = points;
    // Makes the second coordinate of the third point not a number.
    bad[7] = std::nanf("");
    struct Case {
        float* points;
        unsigned count;
        const char* message;
    };
    float infinite[3] = {0, HUGE_VALF, 0};
    for (const Case& c : {Case{bad.data(), 4, "point coordinates must be finite"},
                          Case{infinite, 1, "point coordinates must be finite"},
                          Case{nullptr, 3, "no points given"}}) {
        try {
            hull.setUp(c.points, c.count);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const kivo::core::error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        std::vector<unsigned> indices(12);
        std::vector<float> colours(12);
        EXPECT_EQ(hull.updateIndexBuffer(indices.data(), colours.data(), 12), 12u);
    }
}

// A hull assigned from one already five steps in must then step and draw exactly as the original
// for 50 more steps. This shows the two share no state that one's steps could change for the
// other.
TEST(Quickhull, ACopyContinuesOnItsOwn) {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> points;
    for (unsigned i = 0; i < 3 * 40; ++i)
        points.push_back(uniform(random));
    Quickhull original;
    original.setUp(points.data(), 40);
    for (int step = 0; step < 5; ++step)
        original.nextStep();
    Quickhull copy;
    copy = original;
    std::vector<unsigned> a(6 * 40), b(6 * 40);
    std::vector<float> ca(3 * 40), cb(3 * 40);
    for (int step = 0; step < 50; ++step) {
        original.nextStep();
        copy.nextStep();
        // The limit is 6n - 12 for the 40 points, as the drawable uses; the buffers hold 6n.
        const unsigned na = original.updateIndexBuffer(a.data(), ca.data(), 6 * 40 - 12);
        const unsigned nb = copy.updateIndexBuffer(b.data(), cb.data(), 6 * 40 - 12);
        ASSERT_EQ(na, nb);
        ASSERT_EQ(a, b);
        ASSERT_EQ(ca, cb);
    }
}
