#pragma once

#include <cassert>

namespace kivo {
namespace plugins {
namespace math {

// A square matrix in one array, column-major: element (i, j) is column i,
// row j, stored at i*size + j. That is the order glMultMatrixf takes, so the
// array goes to OpenGL unchanged.
template <class T, unsigned size>
class Matrix {
public:
    static constexpr unsigned COLS = size;
    static constexpr unsigned ROWS = size;
    static constexpr unsigned SIZE = size * size;

    Matrix() {}
    explicit Matrix(const T& value) {
        for (unsigned k = 0; k < SIZE; ++k)
            _elements[k] = value;
    }

    static Matrix Identity() {
        static const Matrix identity = _make_identity();
        return identity;
    }

    static Matrix Zero() {
        static const Matrix zero(T(0));
        return zero;
    }

    T& operator[](unsigned index) {
        assert(index<SIZE);
        return _elements[index];
    }
    const T& operator[](unsigned index) const {
        assert(index<SIZE);
        return _elements[index];
    }

    T& operator()(unsigned i, unsigned j) {
        assert(i < COLS);
        assert(j < ROWS);
        return _elements[i * size + j];
    }
    const T& operator()(unsigned i, unsigned j) const {
        assert(i < COLS);
        assert(j < ROWS);
        return _elements[i * size + j];
    }

    void set(unsigned i, unsigned j, const T& value) {
        assert(i < COLS);
        assert(j < ROWS);
        _elements[i * size + j] = value;
    }

    const T* data() const { return _elements; }

private:
    static Matrix _make_identity() {
        Matrix m;
        for (unsigned i = 0; i < size; ++i)
            for (unsigned j = 0; j < size; ++j)
                m(i, j) = i == j ? T(1) : T(0);
        return m;
    }

    T _elements[SIZE];
};

template <class T, unsigned size>
bool operator==(const Matrix<T, size>& a, const Matrix<T, size>& b) {
    for (unsigned k = 0; k < Matrix<T, size>::SIZE; ++k)
        if (!(a[k] == b[k]))
            return false;
    return true;
}

// a * b applies a first, then b: in column-vector notation this is b·a.
template <class T, unsigned size>
Matrix<T, size> operator*(const Matrix<T, size>& a, const Matrix<T, size>& b) {
    Matrix<T, size> r = Matrix<T, size>::Zero();
    for (unsigned i = 0; i < size; ++i)
        for (unsigned j = 0; j < size; ++j)
            for (unsigned k = 0; k < size; ++k)
                r(i, j) += a(i, k) * b(k, j);
    return r;
}

} // namespace math
} // namespace plugins
} // namespace kivo
