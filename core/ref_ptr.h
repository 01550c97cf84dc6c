#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace kivo {
namespace core {

// Non-template root of every shared object, so that any of them can be held
// and destroyed through one polymorphic base.
struct ref_ptr_base : boost::noncopyable {
    virtual ~ref_ptr_base() = default;
};

// Every shared class X derives from ref_ptr<X>: it becomes non-copyable and
// polymorphic and carries X::ptr, the shared pointer it is always held in.
template <class T>
struct ref_ptr : ref_ptr_base {
    typedef boost::shared_ptr<T> ptr;
    virtual ~ref_ptr() = default;
};

} // namespace core
} // namespace kivo
