/*
 * Runs a callable and returns the message of a std::exception it throws; other thrown types pass
 * through.
 */
#include "tests/support/Errors.h"

#include <exception>

namespace kivo {
namespace test {

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace test
} // namespace kivo
