#include "tests/support/CpuTime.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

using namespace kivo::test;
using namespace std::chrono_literals;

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

// CPU time counts work, not waiting, however busy the machine: a child or
// a thread that spins has used what it spun, one that sleeps next to
// nothing.
TEST(CpuTime, CountsWorkAndNotWaiting) {
    const auto spin = [](std::chrono::nanoseconds amount) {
        const auto end = threadCpuTime() + amount;
        while (threadCpuTime() < end) {
        }
    };
    const ProcessResult spun = runInChild([&spin] {
        spin(300ms);
        return 0;
    });
    EXPECT_GE(spun.cpuTime, 300ms);
    const ProcessResult slept = runInChild([] {
        std::this_thread::sleep_for(300ms);
        return 0;
    });
    EXPECT_LT(slept.cpuTime, 150ms);

    const auto process = processCpuTime();
    const auto mine = threadCpuTime();
    std::atomic<bool> stop(false);
    std::thread spinner([&stop] {
        while (!stop) {
        }
    });
    EXPECT_TRUE(waitFor([&] { return threadCpuTime(spinner.native_handle()) >= 200ms; }, 60s));
    stop = true;
    spinner.join();
    EXPECT_GE(processCpuTime() - process, 200ms);
    EXPECT_LT(threadCpuTime() - mine, 150ms);
}


namespace {

// Whether the process is gone (or dead and waiting to be reaped).
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const std::size_t end = line.rfind(')');
    return end == std::string::npos || line.compare(end, 3, ") Z") == 0;
}

} // namespace

// A test that ends while its child runs (its watchdog, or ctest killing it)
// takes the child with it, rather than leave a host behind that waits for
// the test for ever.
TEST(Subprocess, AChildEndsWithTheTestThatMadeIt) {
    const std::string pidFile =
        (std::filesystem::temp_directory_path() / ("kivo-child-" + std::to_string(getpid()))).string();
    // Each row starts the child, which writes its pid to pidFile, without
    // waiting for it. A child made by runInChild or ChildProcess is forked
    // on the calling thread while no other thread runs (its body allocates);
    // runProgram waits for its program, so it runs on a thread of its own.
    struct Row {
        const char* name;
        std::function<void()> start;
    } rows[] = {
        {"runInChild's ChildProcess",
         [&pidFile] {
             new ChildProcess([&pidFile] {
                 std::ofstream(pidFile) << getpid() << std::endl;
                 for (;;)
                     pause();
                 return 0;
             });
         }},
        {"runProgram",
         [&pidFile] {
             std::thread([&pidFile] {
                 runProgram({"sh", "-c", "echo $$ > " + pidFile + "; exec sleep 60"});
             }).detach();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(pidFile.c_str());
        // The test stands in for a test ended while its child runs.
        const ProcessResult test = runInChild([&row, &pidFile] {
            row.start();
            waitFor(
                [&pidFile] {
                    pid_t child = 0;
                    return static_cast<bool>(std::ifstream(pidFile) >> child);
                },
                20s);
            std::_Exit(0);
            return 0;
        });
        EXPECT_EQ(test.exitCode, 0) << test.err;
        pid_t child = 0;
        std::ifstream(pidFile) >> child;
        ASSERT_GT(child, 0);
        EXPECT_TRUE(waitFor([child] { return processEnded(child); }, 10s));
        kill(child, SIGKILL);
    }
    std::remove(pidFile.c_str());
}
