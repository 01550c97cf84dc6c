/*
 * Reads CPU-time clocks with clock_gettime, either for the whole process or for one thread through
 * the clock id that pthread_getcpuclockid gives, and turns any failure into a runtime_error.
 */
#include "tests/support/CpuTime.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace kivo {
namespace test {

namespace {

std::chrono::nanoseconds read(clockid_t clock) {
    timespec now = {};
    if (clock_gettime(clock, &now) != 0)
        throw std::runtime_error(std::string("cannot read a CPU clock: ") + std::strerror(errno));
    // Whole seconds and nanoseconds add exactly: tv_sec 2 and tv_nsec 500000000 give 2500000000
    // ns.
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

std::chrono::nanoseconds processCpuTime() { return read(CLOCK_PROCESS_CPUTIME_ID); }

std::chrono::nanoseconds threadCpuTime(pthread_t thread) {
    clockid_t clock;
    const int error = pthread_getcpuclockid(thread, &clock);
    if (error != 0)
        throw std::runtime_error(std::string("cannot find a thread's CPU clock: ") + std::strerror(error));
    return read(clock);
}

} // namespace test
} // namespace kivo
