#pragma once

#include "plugins/math/matrix.h"
#include "plugins/math/vector.h"

#include <cassert>
#include <cmath>
#include <ostream>

namespace kivo {
namespace plugins {
namespace math {

// A matrix with three flags describing it. A set flag is a guarantee, a
// cleared one promises nothing; the setters assert when asked to set a flag
// the matrix does not deserve. _identity implies _linear and _affine.
template <class T, unsigned size>
class TransformationT : public Matrix<T, size> {
public:
    typedef Matrix<T, size> matrix_type;

    // With update false the flags start cleared: a caller that does not know
    // the matrix's properties must not get flags that happen to claim them.
    TransformationT(const matrix_type& matrix, bool update)
        : matrix_type(matrix), _identity(false), _linear(false), _affine(false) {
        if (update)
            _update_flags();
    }

    static TransformationT Identity() {
        static const TransformationT identity = _make_identity();
        return identity;
    }

    static TransformationT translation(const Vector<T, 3>& offset) {
        TransformationT t = Identity();
        for (unsigned i = 0; i < 3; ++i)
            t(size - 1, i) = offset[i];
        t._set_identity(false);
        t._set_linear(false);
        return t;
    }

    // Turns in the plane of the two axes, axis1 toward axis2 for a positive
    // angle, in radians: rotation(0, 1, pi / 2) takes x to +y and y to -x
    // (transformPoint, transformDirection), the right-handed turn about z;
    // rotation(1, 2, a) turns about x and rotation(2, 0, a) about y the
    // same way, and swapping the axes turns the other way.
    static TransformationT rotation(unsigned axis1, unsigned axis2, const T& angle) {
        assert(axis1<size);
        assert(axis2<size);
        TransformationT t = Identity();
        const T s = T(std::sin(static_cast<float>(angle)));
        const T c = T(std::cos(static_cast<float>(angle)));
        t(axis1, axis1) = c;
        t(axis2, axis2) = c;
        t(axis1, axis2) = s;
        t(axis2, axis1) = -s;
        t._set_identity(false);
        // A turn that involves the homogeneous axis writes into row or
        // column size-1, so the matrix may no longer be affine or free of
        // translation; the flags inherited from the identity would lie.
        if (axis1 == size - 1 || axis2 == size - 1) {
            t._set_affine(t._check_affine());
            t._set_linear(t._affine ? t._check_linear() : false);
        }
        return t;
    }

    bool isIdentity() const {
        if (_identity)
            assert((*this==Matrix<T,size>::Identity()) == _identity);
        return _identity;
    }

    bool isAffine() const {
        if (_affine)
            assert(_check_affine() == _affine);
        return _affine;
    }

    bool _check_affine() const {
        const unsigned last = size - 1;
        for (unsigned i = 0; i < last; ++i)
            if (!((*this)(i, last) == T(0)))
                return false;
        return (*this)(last, last) == T(1);
    }

    bool _check_linear() const {
        if (!isAffine())
            return false;
        const unsigned last = size - 1;
        for (unsigned j = 0; j < last; ++j)
            if (!((*this)(last, j) == T(0)))
                return false;
        return true;
    }

    void _set_identity(bool value) {
        if (value)
            assert((*this==Matrix<T,size>::Identity()) == value);
        _identity = value;
        if (_identity) {
            _linear = true;
            _affine = true;
        }
    }

    void _set_affine(bool value) {
        if (value)
            assert(_check_affine() == value);
        _affine = value;
    }

    void _set_linear(bool value) {
        if (value)
            assert(_check_linear() == value);
        _linear = value;
    }

    // Recomputes the flags after the matrix was written element by element.
    void _update_flags() {
        _set_identity(static_cast<const matrix_type&>(*this) == matrix_type::Identity());
        if (_identity)
            return;
        _set_affine(_check_affine());
        _set_linear(_affine ? _check_linear() : false);
    }

    bool _identity;
    bool _linear;
    bool _affine;

private:
    static TransformationT _make_identity() { return TransformationT(matrix_type::Identity(), true); }
};

// a * b applies a first, then b. The product keeps no flag: whether it is
// affine is not worked out here.
template <class T, unsigned size>
TransformationT<T, size> operator*(const TransformationT<T, size>& a, const TransformationT<T, size>& b) {
    if (a.isIdentity())
        return b;
    if (b.isIdentity())
        return a;
    typedef Matrix<T, size> M;
    return TransformationT<T, size>(static_cast<const M&>(a) * static_cast<const M&>(b), false);
}

// M·(v, 1) with the translation in column 3.
template <class T>
Vector<T, 3> transformPoint(const TransformationT<T, 4>& t, const Vector<T, 3>& v) {
    if (t.isIdentity())
        return v;
    Vector<T, 3> r = Vector<T, 3>::Zero();
    for (unsigned j = 0; j < 3; ++j)
        for (unsigned i = 0; i < 3; ++i)
            r[i] += v[j] * t(j, i);
    for (unsigned i = 0; i < 3; ++i)
        r[i] += t(3, i);
    return r;
}

template <class T>
Vector<T, 3> transformDirection(const TransformationT<T, 4>& t, const Vector<T, 3>& v) {
    if (t.isIdentity())
        return v;
    Vector<T, 3> r = Vector<T, 3>::Zero();
    for (unsigned j = 0; j < 3; ++j)
        for (unsigned i = 0; i < 3; ++i)
            r[i] += v[j] * t(j, i);
    return r;
}

// Row by row: TransformationT<1,0,0,5|0,1,0,6|0,0,1,7|0,0,0,1>.
template <class T, unsigned size>
std::ostream& operator<<(std::ostream& out, const TransformationT<T, size>& t) {
    out << "TransformationT<";
    for (unsigned r = 0; r < size; ++r) {
        if (r != 0)
            out << "|";
        for (unsigned c = 0; c < size; ++c) {
            if (c != 0)
                out << ",";
            out << t(c, r);
        }
    }
    return out << ">";
}

} // namespace math
} // namespace plugins
} // namespace kivo
