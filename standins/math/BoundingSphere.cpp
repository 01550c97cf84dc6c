#include "plugins/math/boundingvolume.h"

#include "core/error.h"

#include <algorithm>
#include <cmath>

namespace kivo {
namespace plugins {
namespace math {

namespace {

// Sphere arithmetic runs in double; results go back to float rounded so
// that the float sphere still encloses what the double one did.
struct Sphere {
    double c[3];
    double r;
};

Sphere fromFloat(const BoundingSphere& s) {
    return Sphere{{s._center[0], s._center[1], s._center[2]}, s._radius};
}

double distance(const double* a, const double* b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

float roundUp(double value) {
    float f = static_cast<float>(value);
    if (static_cast<double>(f) < value)
        f = std::nextafter(f, HUGE_VALF);
    return f;
}

void store(const Sphere& s, BoundingSphere& target) {
    for (unsigned i = 0; i < 3; ++i)
        target._center[i] = static_cast<float>(s.c[i]);
    const double rounded[3] = {target._center[0], target._center[1], target._center[2]};
    target._radius = roundUp(s.r + distance(rounded, s.c));
}

const BoundingSphere& asSphere(const BoundingVolume& volume) {
    const BoundingSphere* sphere = dynamic_cast<const BoundingSphere*>(&volume);
    if (!sphere)
        throw kivo::core::error("bounding volume is not a sphere");
    return *sphere;
}

BoundingSphere& asSphere(BoundingVolume& volume) {
    BoundingSphere* sphere = dynamic_cast<BoundingSphere*>(&volume);
    if (!sphere)
        throw kivo::core::error("bounding volume is not a sphere");
    return *sphere;
}

// The largest factor by which the linear part of t stretches any direction:
// the largest singular value, the square root of the largest eigenvalue of
// the symmetric LᵀL, solved in closed form.
double largestStretch(const TransformationT<float, 4>& t) {
    double l[3][3]; // l[row][column]
    for (unsigned row = 0; row < 3; ++row)
        for (unsigned column = 0; column < 3; ++column)
            l[row][column] = t(column, row);
    double a[3][3];
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j)
            a[i][j] = l[0][i] * l[0][j] + l[1][i] * l[1][j] + l[2][i] * l[2][j];

    double largest;
    const double p1 = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    if (p1 == 0.0) {
        largest = std::max(a[0][0], std::max(a[1][1], a[2][2]));
    } else {
        const double q = (a[0][0] + a[1][1] + a[2][2]) / 3.0;
        const double p2 = (a[0][0] - q) * (a[0][0] - q) + (a[1][1] - q) * (a[1][1] - q) +
                          (a[2][2] - q) * (a[2][2] - q) + 2.0 * p1;
        const double p = std::sqrt(p2 / 6.0);
        double b[3][3];
        for (unsigned i = 0; i < 3; ++i)
            for (unsigned j = 0; j < 3; ++j)
                b[i][j] = (a[i][j] - (i == j ? q : 0.0)) / p;
        const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                           b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                           b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
        const double r = std::max(-1.0, std::min(1.0, det / 2.0));
        largest = q + 2.0 * p * std::cos(std::acos(r) / 3.0);
        // The closed form can come out a hair low; the largest eigenvalue is
        // never below a diagonal element (a column's squared length).
        for (unsigned i = 0; i < 3; ++i)
            largest = std::max(largest, a[i][i]);
    }
    // Guard the rounding of the closed form with a relative margin.
    return std::sqrt(std::max(largest, 0.0)) * (1.0 + 1e-12);
}

Sphere moved(const BoundingSphere& s, const TransformationT<float, 4>& t) {
    if (t.isIdentity())
        return fromFloat(s);
    Sphere r;
    for (unsigned i = 0; i < 3; ++i) {
        double sum = t(3, i);
        for (unsigned j = 0; j < 3; ++j)
            sum += static_cast<double>(s._center[j]) * t(j, i);
        r.c[i] = sum;
    }
    r.r = s._radius * largestStretch(t);
    return r;
}

// Grows target to the smallest sphere that encloses it and other; a target
// that already encloses other keeps its exact values.
void enclose(BoundingSphere& target, const Sphere& other) {
    const Sphere self = fromFloat(target);
    const double d = distance(self.c, other.c);
    if (d + other.r <= self.r)
        return;
    if (d + self.r <= other.r) {
        store(other, target);
        return;
    }
    Sphere s;
    s.r = (d + self.r + other.r) / 2.0;
    const double towards = (s.r - self.r) / d;
    for (unsigned i = 0; i < 3; ++i)
        s.c[i] = self.c[i] + (other.c[i] - self.c[i]) * towards;
    s.r = std::max(s.r, std::max(distance(s.c, self.c) + self.r, distance(s.c, other.c) + other.r));
    store(s, target);
}

// How far the sphere clears the plane, in units of the normal's length:
// dist is the centre's signed offset, reach the radius on that scale.
struct Clearance {
    double dist;
    double reach;
};

Clearance clearance(const BoundingSphere& s, const PlaneT<float>& plane) {
    double dot = 0.0, length = 0.0;
    for (unsigned i = 0; i < 3; ++i) {
        dot += static_cast<double>(plane.normal[i]) * s._center[i];
        length += static_cast<double>(plane.normal[i]) * plane.normal[i];
    }
    return Clearance{dot - plane.distance, s._radius * std::sqrt(length)};
}

} // namespace

BoundingVisitor::~BoundingVisitor() {}
BoundingConstVisitor::~BoundingConstVisitor() {}

BoundingSphere::~BoundingSphere() {}

void BoundingSphere::combine(const BoundingVolume& other) {
    enclose(*this, fromFloat(asSphere(other)));
}

void BoundingSphere::combine(const BoundingVolume& other, const TransformationT<float, 4>& t) {
    enclose(*this, moved(asSphere(other), t));
}

float BoundingSphere::planeTest(PlaneT<float>& plane) const {
    const Clearance c = clearance(*this, plane);
    if (c.dist - c.reach > 0.0)
        return static_cast<float>(c.dist - c.reach);
    if (c.dist + c.reach < 0.0)
        return static_cast<float>(c.dist + c.reach);
    return 0.0f;
}

void BoundingSphere::update(BoundingVolume& target, const TransformationT<float, 4>& t) const {
    BoundingSphere& sphere = asSphere(target);
    store(moved(*this, t), sphere);
}

void BoundingSphere::set(const BoundingVolume& other) {
    const BoundingSphere& sphere = asSphere(other);
    _center = sphere._center;
    _radius = sphere._radius;
}

bool BoundingSphere::visible(const Frustum& frustum, unsigned int& mask) const {
    unsigned int inside = mask;
    for (unsigned i = 0; i < 6; ++i) {
        const unsigned int bit = 1u << i;
        if (inside & bit)
            continue;
        const Clearance c = clearance(*this, frustum.planes[i]);
        if (c.dist < -c.reach)
            return false;
        if (c.dist >= c.reach)
            inside |= bit;
    }
    mask = inside;
    return true;
}

void BoundingSphere::accept(BoundingConstVisitor& visitor) const {
    visitor.visit(*this);
}

void BoundingSphere::accept(BoundingVisitor& visitor) {
    visitor.visit(*this);
}

} // namespace math
} // namespace plugins
} // namespace kivo
