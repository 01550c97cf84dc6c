#pragma once

#include "plugins/math/frustum.h"
#include "plugins/math/plane.h"
#include "plugins/math/transformation.h"
#include "plugins/math/vector.h"

namespace kivo {
namespace plugins {
namespace math {

class BoundingSphere;

class BoundingVisitor {
public:
    virtual ~BoundingVisitor();
    virtual void visit(BoundingSphere& sphere) = 0;
};

class BoundingConstVisitor {
public:
    virtual ~BoundingConstVisitor();
    virtual void visit(const BoundingSphere& sphere) = 0;
};

class BoundingVolume {
public:
    BoundingVolume() {}
    BoundingVolume(const BoundingVolume&) {}
    BoundingVolume& operator=(const BoundingVolume&) { return *this; }
    virtual ~BoundingVolume() {}

    // Afterwards this volume encloses its former self and other.
    virtual void combine(const BoundingVolume& other) = 0;
    // As combine(other), with other moved by t first.
    virtual void combine(const BoundingVolume& other, const TransformationT<float, 4>& t) = 0;
    virtual float planeTest(PlaneT<float>& plane) const = 0;
    // Replaces target by this volume moved by t.
    virtual void update(BoundingVolume& target, const TransformationT<float, 4>& t) const = 0;
    virtual void set(const BoundingVolume& other) = 0;
    // False when the volume lies entirely outside the frustum. mask is in/out:
    // see BoundingSphere::visible.
    virtual bool visible(const Frustum& frustum, unsigned int& mask) const = 0;
    virtual void accept(BoundingConstVisitor& visitor) const = 0;
    virtual void accept(BoundingVisitor& visitor) = 0;
};

// The operations are compiled into the math library (kivo.plugins.math).
// Volumes handed to them must be spheres; any other kind is refused with
// kivo::core::error.
class BoundingSphere : public BoundingVolume {
public:
    BoundingSphere() : _center(Vector<float, 3>::Zero()), _radius(1.0f) {}
    BoundingSphere(const BoundingSphere& other)
        : BoundingVolume(other), _center(other._center), _radius(other._radius) {}
    BoundingSphere& operator=(const BoundingSphere& other) {
        _center = other._center;
        _radius = other._radius;
        return *this;
    }
    ~BoundingSphere() override;

    void combine(const BoundingVolume& other) override;
    // A scaling t grows the other sphere by the largest factor it stretches
    // any direction by.
    void combine(const BoundingVolume& other, const TransformationT<float, 4>& t) override;
    // The signed distance by which the sphere clears the plane: positive when
    // it lies wholly on the inner side, negative when wholly on the outer
    // side, 0 when it touches or crosses the plane.
    float planeTest(PlaneT<float>& plane) const override;
    void update(BoundingVolume& target, const TransformationT<float, 4>& t) const override;
    void set(const BoundingVolume& other) override;
    // Bit i of mask set means "already known to lie wholly inside plane i",
    // so that plane is not tested. Planes the sphere lies wholly inside get
    // their bit set on the way out, for the children of a node whose bound
    // encloses theirs. A culling pass starts with 0.
    bool visible(const Frustum& frustum, unsigned int& mask) const override;
    void accept(BoundingConstVisitor& visitor) const override;
    void accept(BoundingVisitor& visitor) override;

    Vector<float, 3> _center;
    float _radius;
};

} // namespace math
} // namespace plugins
} // namespace kivo
