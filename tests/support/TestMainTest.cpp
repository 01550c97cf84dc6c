/*
 * Runs the test main against fixture programs built next to this test, and checks how they exit
 * and what they print. Each row names a program, the arguments added after its path and the
 * environment it gets, the exit code expected, and texts that must or must not appear in what it
 * printed. The shared program is the contrast, showing what goes wrong when all tests share one
 * process.
 */
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using kivo::test::binDir;
using kivo::test::ProcessResult;
using kivo::test::ProgramOptions;
using kivo::test::runProgram;

namespace {

// present and absent are matched as plain substrings. A text may hold a newline and the start of
// the next line, which pins two lines as adjacent, as the row that expects RUN right before OK for
// First does.
struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    int exitCode;
    std::vector<std::string> present; // in standard output and error
    std::vector<std::string> absent;
};

// The program's file name, joined to binDir() to give the command's path.
const char* const fresh = "fresh_process_fixture";
const char* const shared = "shared_process_fixture";
// The parent main prints this phrase in its header and summary only, so its absence shows that the
// program ran gtest's own run in-process and started no child.
const std::string each = "each in a process of its own";

} // namespace

// The fixture's tests each expect to be the first test of their process, as
// a program's tests do once the interpreter or a plug-in holds process state.
TEST(TestMain, RunsEachSelectedTestInAProcessOfItsOwn) {
    // With one job at a time, a failure under fail fast stops any further child from starting, so
    // the second test never appears. With three jobs, reports come out in the order the children
    // end, so that row checks which lines are present and not their order. A non-numeric job count
    // makes the main exit with 2 before anything runs.
    const std::vector<Case> cases = {
        {"gtest's own main runs them in one process, and the second fails", shared, {}, {}, 1,
         {"[  FAILED  ] FreshProcess.Second", "a test ran before this one"}, {}},
        {"every test passes", fresh, {}, {}, 0,
         {"Running 3 tests, " + each, "[ RUN      ] FreshProcess.First\n[       OK ] FreshProcess.First (",
          "[       OK ] FreshProcess.Second (", "[       OK ] FreshProcess.Third (",
          "3 tests ran, " + each, "\n3 passed, 0 failed\n"},
         {"DISABLED_Disabled", "[  FAILED  ]"}},
        {"a failing test is named with its output, and the others still run", fresh, {},
         {{"KIVO_FIXTURE_FAULT", "Second:fail"}}, 1,
         {"failing as asked", "[  FAILED  ] FreshProcess.Second: exit code 1 (",
          "[       OK ] FreshProcess.Third (", "\n2 passed, 1 failed\n[  FAILED  ] FreshProcess.Second\n"},
         {}},
        {"a test ended by a signal fails", fresh, {}, {{"KIVO_FIXTURE_FAULT", "Third:abort"}}, 1,
         {"[  FAILED  ] FreshProcess.Third: ended by signal 6 (", "\n2 passed, 1 failed\n"}, {}},
        {"a test that ends its process with status 0 fails", fresh, {}, {{"KIVO_FIXTURE_FAULT", "First:exit"}}, 1,
         {"[  FAILED  ] FreshProcess.First: its process ended without finishing the test (",
          "\n2 passed, 1 failed\n"},
         {}},
        {"a skipped test is told apart", fresh, {}, {{"KIVO_FIXTURE_FAULT", "First:skip"}}, 0,
         {"[  SKIPPED ] FreshProcess.First (", "\n2 passed, 1 skipped, 0 failed\n"}, {}},
        {"a filter of patterns", fresh, {"--gtest_filter=FreshProcess.F*:*.Sec?nd"}, {}, 0,
         {"Running 2 tests, " + each, "\n2 passed, 0 failed\n"}, {"Third"}},
        {"a negative filter", fresh, {"--gtest_filter=-*.First"}, {}, 0,
         {"Running 2 tests, " + each, "[       OK ] FreshProcess.Third ("}, {"FreshProcess.First"}},
        {"a filter that selects nothing", fresh, {"--gtest_filter=Nothing.*"}, {}, 0,
         {"Running 0 tests, " + each, "\n0 passed, 0 failed\n"}, {}},
        {"disabled tests when asked", fresh, {"--gtest_also_run_disabled_tests"}, {}, 0,
         {"[       OK ] FreshProcess.DISABLED_Disabled (", "\n4 passed, 0 failed\n"}, {}},
        {"one named test runs in this process, as ctest runs it", fresh,
         {"--gtest_filter=FreshProcess.Second"}, {}, 0, {"[  PASSED  ] 1 test."}, {each}},
        {"listing starts no child", fresh, {"--gtest_list_tests"}, {}, 0,
         {"FreshProcess.\n  First\n  Second\n  Third\n  DISABLED_Disabled\n"}, {each, "[ RUN"}},
        {"repeated", fresh, {"--gtest_repeat=2"}, {}, 0,
         {"(iteration 1)", "(iteration 2) . . .\n\n[==========] Running 3 tests, " + each}, {"(iteration 3)"}},
        {"fail fast stops at the first failure", fresh, {"--gtest_fail_fast"},
         {{"KIVO_FIXTURE_FAULT", "First:fail"}}, 1, {"\n0 passed, 1 failed\n"}, {"FreshProcess.Second"}},
        // The shard's test runs unsharded in its child: as the only test
        // there it would fall in shard 0 and not run at all.
        {"a shard", fresh, {}, {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}}, 0,
         {"Running 1 test, " + each, "[       OK ] FreshProcess.Second (", "\n1 passed, 0 failed\n"},
         {"FreshProcess.First", "FreshProcess.Third"}},
        {"several children at once", fresh, {}, {{"KIVO_TEST_JOBS", "3"}, {"KIVO_FIXTURE_FAULT", "Third:fail"}},
         1, {"[       OK ] FreshProcess.First (", "[  FAILED  ] FreshProcess.Third: exit code 1 (", "\n2 passed, 1 failed\n"},
         {}},
        {"a number of jobs that is no number", fresh, {}, {{"KIVO_TEST_JOBS", "many"}}, 2,
         {"KIVO_TEST_JOBS must be a number of processes from 1 to 256, not \"many\""}, {"[ RUN"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv{binDir() + "/" + row.program};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        ProgramOptions options;
        options.environment = row.environment;
        const ProcessResult result = runProgram(argv, options);
        // Output and error are joined end to end, not interleaved. A present text must therefore
        // lie wholly within one stream: the report lines are on standard output, and the job-count
        // message is on standard error.
        const std::string output = result.out + result.err;
        // A fixture that hangs or is killed is reported here on its own, not only as an unexpected
        // exit code.
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.signal, 0);
        // Every failure message carries the whole output, so a failing row shows what the program
        // printed.
        EXPECT_EQ(result.exitCode, row.exitCode) << output;
        for (const std::string& text : row.present) {
            EXPECT_NE(output.find(text), std::string::npos) << "missing: " << text << "\n" << output;
        }
        for (const std::string& text : row.absent) {
            EXPECT_EQ(output.find(text), std::string::npos) << "unexpected: " << text << "\n" << output;
        }
    }
}
