/*
 * Fixed-size numeric vectors of `size` elements of T, held inline in one array, with checked
 * element access, iteration as plain pointers, and arithmetic and products as free templates. The
 * free norm functions work on any iterator range, and length() hands them its own begin and end.
 * Each element-wise operator builds a default-constructed result and writes every element before
 * returning it.
 */
#pragma once

#include <cassert>
#include <cmath>
#include <iterator>

namespace kivo {
namespace plugins {
namespace math {

template <class T, unsigned size>
class Vector {
public:
    // Elements are not set here, so for a built-in T they hold no defined value until written.
    Vector() {}
    explicit Vector(const T& value) { fill(value); }
    Vector(T x, T y, T z) {
        static_assert(size == 3, "the (x, y, z) constructor is for three-element vectors");
        _elements[0] = x;
        _elements[1] = y;
        _elements[2] = z;
    }

    Vector& fill(const T& value) {
        for (unsigned k = 0; k < size; ++k)
            _elements[k] = value;
        return *this;
    }

    static Vector Zero() {
        // Built once on the first call and copied out on each return.
        static const Vector zero(T(0));
        return zero;
    }

    T& operator[](unsigned index) {
        assert(index<size);
        return _elements[index];
    }
    const T& operator[](unsigned index) const {
        assert(index<size);
        return _elements[index];
    }

    T* begin() { return _elements; }
    T* end() { return _elements + size; }
    const T* begin() const { return _elements; }
    const T* end() const { return _elements + size; }

    T length() const;

    // Scales in place to unit length and returns the old length; for example, (3, 4, 0) becomes
    // (0.6, 0.8, 0) and 5 is returned.
    T normalize() {
        const T l = length();
        assert(l!=T(0));
        for (unsigned k = 0; k < size; ++k)
            _elements[k] /= l;
        return l;
    }

private:
    T _elements[size];
};

template <class Iterator>
typename std::iterator_traits<Iterator>::value_type squaredNorm(Iterator first, Iterator last) {
    typedef typename std::iterator_traits<Iterator>::value_type T;
    T sum = T(0);
    for (; first != last; ++first)
        sum += *first * *first;
    return sum;
}

template <class Iterator>
typename std::iterator_traits<Iterator>::value_type norm(Iterator first, Iterator last) {
    typedef typename std::iterator_traits<Iterator>::value_type T;
    // The sum goes through float for std::sqrt and is converted back to T, so (3, 4, 12) gives
    // sqrt(169) = 13.
    return T(std::sqrt(static_cast<float>(squaredNorm(first, last))));
}

template <class T, unsigned size>
T Vector<T, size>::length() const {
    return norm(begin(), end());
}

template <class T, unsigned size>
Vector<T, size> operator+(const Vector<T, size>& a, const Vector<T, size>& b) {
    Vector<T, size> r;
    for (unsigned k = 0; k < size; ++k)
        r[k] = a[k] + b[k];
    return r;
}

template <class T, unsigned size>
Vector<T, size> operator-(const Vector<T, size>& a, const Vector<T, size>& b) {
    Vector<T, size> r;
    for (unsigned k = 0; k < size; ++k)
        r[k] = a[k] - b[k];
    return r;
}

// The scalar takes the vector's element type, so that v * 2 needs no cast.
template <class T>
struct ScalarOf {
    typedef T type;
};

template <class T, unsigned size>
Vector<T, size> operator*(const Vector<T, size>& a, const typename ScalarOf<T>::type& s) {
    Vector<T, size> r;
    for (unsigned k = 0; k < size; ++k)
        r[k] = a[k] * s;
    return r;
}

template <class T, unsigned size>
Vector<T, size> operator/(const Vector<T, size>& a, const typename ScalarOf<T>::type& s) {
    Vector<T, size> r;
    for (unsigned k = 0; k < size; ++k)
        r[k] = a[k] / s;
    return r;
}

template <class T, unsigned size>
Vector<T, size>& operator+=(Vector<T, size>& a, const Vector<T, size>& b) {
    for (unsigned k = 0; k < size; ++k)
        a[k] += b[k];
    return a;
}

template <class T, unsigned size>
T dot(const Vector<T, size>& a, const Vector<T, size>& b) {
    T sum = T(0);
    for (unsigned k = 0; k < size; ++k)
        sum += a[k] * b[k];
    return sum;
}

template <class T>
Vector<T, 3> cross(const Vector<T, 3>& a, const Vector<T, 3>& b) {
    // Right-handed order, for example (1, 0, 0) x (0, 1, 0) = (0, 0, 1).
    return Vector<T, 3>(a[1] * b[2] - a[2] * b[1],
                        a[2] * b[0] - a[0] * b[2],
                        a[0] * b[1] - a[1] * b[0]);
}

} // namespace math
} // namespace plugins
} // namespace kivo
