#include "tests/plugins/python/fixtures/ScriptHost.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

using kivo::test::ProcessResult;
using kivo::test::RunFolder;
using kivo::test::Watchdog;
using namespace std::chrono_literals;

// A script leaves a daemon thread calling into the system, and the host
// ends: by returning from main, or by exit() while it holds a PythonLock.
// The interpreter is never finalised, so that thread is still running as
// the static objects go: it has to be frozen first. The host ends with its
// own status every time, and nothing reaches standard error (a crash in the
// thread would leave the sanitizer's report there, with the status the
// host gave).
TEST(PythonExit, AHostEndsWithItsOwnStatusWhilePythonThreadsCallIntoIt) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        int rounds;
    } rows[] = {
        {"returning from main", {}, 10},
        {"calling exit in a PythonLock", {"--exit-in-lock"}, 3},
    };
    Watchdog watchdog(280s, "python host exit");
    RunFolder folder;
    folder.write("bin/busy.py", kivo::test::busyThreadScript());
    for (const Row& row : rows)
        for (int round = 0; round < row.rounds; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            std::vector<std::string> arguments{"busy.py", "7"};
            arguments.insert(arguments.end(), row.options.begin(), row.options.end());
            const ProcessResult result = kivo::test::runScriptHost(arguments);
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.signal, 0) << result.err;
            EXPECT_EQ(result.exitCode, 7) << result.err;
            EXPECT_EQ(result.err, "");
            // The program's own exit work still runs after the freeze.
            EXPECT_EQ(result.out, kivo::test::scriptHostExitWork());
        }
}
