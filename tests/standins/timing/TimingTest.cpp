/*
 * Checks that the Timing plug-in, taken from a fresh Core inside a temporary run folder, reports a
 * time that grows across a short sleep.
 */
#include "core/Core.h"
#include "standins/timing/Timing.h"
#include "tests/support/RunFolder.h"

#include <gtest/gtest.h>

#include <thread>

using kivo::plugins::timing::Timing;

TEST(Timing, LoadsByNameAndAdvancesMonotonically) {
    kivo::test::RunFolder folder;
    auto core = boost::shared_ptr<kivo::core::Core>(new kivo::core::Core);
    auto timing = core->plugin<Timing>();
    const double first = timing->time();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double second = timing->time();
    // Across a 20 ms sleep the bounds accept 0.015 to 5, so time() must count seconds: a
    // millisecond count would differ by about 20.
    EXPECT_GE(second - first, 0.015);
    EXPECT_LT(second - first, 5.0);
}
