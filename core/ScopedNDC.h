#pragma once

#include <log4cpp/NDC.hh>

#include <boost/noncopyable.hpp>

#include <string>

namespace kivo {
namespace core {

// Pushes a nested diagnostic context on the calling thread for one scope.
class ScopedNDC : boost::noncopyable {
public:
    explicit ScopedNDC(const std::string& context) { log4cpp::NDC::push(context); }
    ~ScopedNDC() { log4cpp::NDC::pop(); }
};

} // namespace core
} // namespace kivo
