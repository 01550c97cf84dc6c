#pragma once

#include <functional>
#include <string>

namespace kivo {
namespace test {

// The text of the exception that f throws, or "" when it returns.
std::string errorOf(const std::function<void()>& f);

} // namespace test
} // namespace kivo
