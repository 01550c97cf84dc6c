#pragma once

// A header class: compiled into every deliverable that uses it.

#include "core/ref_ptr.h"
#include "plugins/math/frustum.h"
#include "plugins/math/plane.h"
#include "plugins/math/transformation.h"
#include "plugins/math/vector.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <cmath>

namespace kivo {
namespace plugins {
namespace scene {

// A fixed perspective and a pose taken from a transformation. The culling
// frustum uses tan(fov) for its half extents, so it is wider than the view
// that projection() sets up with fov as the full angle.
class Camera : public core::ref_ptr<Camera> {
public:
    typedef math::Vector<float, 3> V;

    Camera()
        : _initialUp(0.0f, 1.0f, 0.0f), _initialRight(1.0f, 0.0f, 0.0f), _initialDirection(0.0f, 0.0f, -1.0f),
          _position(V::Zero()), _direction(_initialDirection), _up(_initialUp), _right(_initialRight), _fov(0.785f),
          _aspect(1.33f), _near(1.0f), _far(100000.0f) {
        // Until the first update the pose is that of the identity, and the
        // corners are those of its frustum, rather than undefined memory.
        _nearHeight = std::tan(_fov) * _near;
        _farHeight = std::tan(_fov) * _far;
        _nearWidth = _nearHeight * _aspect;
        _farWidth = _aspect * _farHeight;
        frustum();
    }
    virtual ~Camera() {}

    void update(const math::TransformationT<float, 4>& t) {
        _position = math::transformPoint(t, V::Zero());
        _direction = math::transformDirection(t, _initialDirection);
        _right = math::transformDirection(t, _initialRight);
        _up = math::transformDirection(t, _initialUp);
    }

    // The world's up stays up in the rendered view, whatever the pose's up.
    void view() {
        const V centre = _position + _direction;
        gluLookAt(_position[0], _position[1], _position[2], centre[0], centre[1], centre[2], _initialUp[0],
                  _initialUp[1], _initialUp[2]);
    }

    void projection() {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        gluPerspective(_fov * 180.0 / 3.14f, _aspect, _near, _far);
        glMatrixMode(GL_MODELVIEW);
    }

    // Planes 0 near, 1 far, 2 right, 3 left, 4 top, 5 bottom, normals
    // inwards; keeps the eight corners for frustumRect.
    math::Frustum frustum() {
        const V& p = _position;
        const V& d = _direction;
        const V& u = _up;
        const V& r = _right;
        V* c = _corners;
        c[0] = ((p + d * _near) + r * _nearWidth) + u * _nearHeight;
        c[1] = c[0] - u * (2 * _nearHeight);
        c[2] = c[0] - r * (2 * _nearWidth);
        c[3] = c[2] - u * (2 * _nearHeight);
        c[4] = ((p + d * _far) + r * _farWidth) + u * _farHeight;
        c[5] = c[4] - u * (2 * _farHeight);
        c[6] = c[4] - r * (2 * _farWidth);
        c[7] = c[6] - u * (2 * _farHeight);
        math::Frustum f;
        f.planes[0] = math::planeFromPoints(c[0], c[1], c[2]);
        f.planes[1] = math::planeFromPoints(c[4], c[6], c[5]);
        f.planes[2] = math::planeFromPoints(c[0], c[4], c[1]);
        f.planes[3] = math::planeFromPoints(c[2], c[3], c[6]);
        f.planes[4] = math::planeFromPoints(c[0], c[2], c[4]);
        f.planes[5] = math::planeFromPoints(c[1], c[5], c[3]);
        return f;
    }

    V& position() { return _position; }

    // The horizontal extent of the last frustum's corners: largest x,
    // largest z, smallest x, smallest z.
    void frustumRect(float rect[4]) {
        rect[0] = rect[2] = _corners[0][0];
        rect[1] = rect[3] = _corners[0][2];
        for (const V& c : _corners) {
            if (c[0] > rect[0])
                rect[0] = c[0];
            if (c[2] > rect[1])
                rect[1] = c[2];
            if (c[0] < rect[2])
                rect[2] = c[0];
            if (c[2] < rect[3])
                rect[3] = c[2];
        }
    }

    V _initialUp;
    V _initialRight;
    V _initialDirection;
    V _position;
    V _direction;
    V _up;
    V _right;
    float _fov;
    float _aspect;
    float _near;
    float _far;
    float _nearHeight;
    float _farHeight;
    float _nearWidth;
    float _farWidth;
    V _corners[8];
};

} // namespace scene
} // namespace plugins
} // namespace kivo
