#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace kivo::test;

TEST(Subprocess, ReportsExitCodesSignalsOutputAndTimeouts) {
    auto exited = runInChild([] {
        std::printf("out");
        std::fprintf(stderr, "err");
        return 3;
    });
    EXPECT_EQ(exited.exitCode, 3);
    EXPECT_EQ(exited.out, "out");
    EXPECT_EQ(exited.err, "err");

    auto killed = runInChild([] {
        std::abort();
        return 0;
    });
    EXPECT_EQ(killed.signal, SIGABRT);

    auto slow = runProgram({"sleep", "30"}, ProgramOptions{"", {}, "", std::chrono::milliseconds(200), ""});
    EXPECT_TRUE(slow.timedOut);

    auto echoed = runProgram({"cat"}, ProgramOptions{"", {}, "line\n", std::chrono::seconds(10), ""});
    EXPECT_EQ(echoed.out, "line\n");
}

