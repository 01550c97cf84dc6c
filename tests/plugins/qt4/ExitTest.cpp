#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <vector>

using kivo::test::ProcessResult;
using namespace std::chrono_literals;

// A host whose developer window is shown ends as it asks to: exit() from a
// timer, or Qt's own exit(1) when the X connection breaks. At exit log4cpp
// deletes its categories and then every appender it knows; the window's
// log adapter then took itself off categories already freed (a crash, or
// a sanitizer report on standard error). A host may also shut log4cpp down
// itself, which deletes every appender it knows, before it deletes the
// window: the adapter, the window's, must go once.
TEST(WindowExit, AHostWithAShownWindowEndsWithItsStatus) {
    struct Row {
        const char* name;
        const char* argument;
        int status;
        // What Qt itself says first, if anything; no report of a sanitizer
        // may follow. Where it is empty, nothing may reach standard error.
        const char* said;
    } rows[] = {
        {"exit(3) from a timer", "3", 3, ""},
        {"Qt's exit(1) on a broken X connection", "--break-x", 1, "The X11 connection broke"},
        {"log4cpp shut down before the window goes", "--shutdown", 0, ""},
    };
    kivo::test::Watchdog watchdog(240s, "window host exit");
    kivo::test::XServer server;
    kivo::test::RunFolder folder;
    // Else Qt says on standard error that it made one up.
    const std::string runtime = folder.root() + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    for (const Row& row : rows)
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            kivo::test::ProgramOptions options;
            options.timeout = 60s;
            options.environment["XDG_RUNTIME_DIR"] = runtime;
            const ProcessResult result =
                kivo::test::runProgram({kivo::test::binDir() + "/qt4_window_host", row.argument}, options);
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.signal, 0) << result.err;
            EXPECT_EQ(result.exitCode, row.status) << result.err;
            if (*row.said == '\0') {
                EXPECT_EQ(result.err, "");
            } else {
                // Xlib may add its own word on the broken connection.
                EXPECT_EQ(result.err.rfind(row.said, 0), 0u) << result.err;
                EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
                EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
            }
        }
}
