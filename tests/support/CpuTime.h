#pragma once

#include <chrono>

#include <pthread.h>

namespace kivo {
namespace test {

// What a test that bounds how long work takes measures: the CPU time the
// work used. A busy machine stretches the wall clock by its load; the CPU
// time a piece of work needs stays. (A child's is in ProcessResult::cpuTime.)

// Every thread of this process together.
std::chrono::nanoseconds processCpuTime();

// One thread of this process, the calling one unless told.
std::chrono::nanoseconds threadCpuTime(pthread_t thread = pthread_self());

} // namespace test
} // namespace kivo
