// The main of a test program whose tests each need a process of their own:
// the embedded Python interpreter starts once per process and is never
// started again, and plug-in libraries stay loaded (with their static state)
// once a test has loaded them. ctest runs each test in a process of its own
// anyway; run directly with several tests selected, this main runs each of
// them in a child (the same program, filtered to that one test) and reports
// them as one run. One test selected, --gtest_list_tests, or a run inside
// such a child: gtest's own run, in this process.
//
// Honoured in the parent: --gtest_filter, --gtest_also_run_disabled_tests,
// sharding (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX), --gtest_repeat and
// --gtest_fail_fast. The children get every other flag as given. Tests run in
// the order they were declared (--gtest_shuffle is not applied), and each
// child writes --gtest_output's report anew, so it holds the last test only.
// KIVO_TEST_JOBS=<n> runs up to n children at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Set in a child's environment: the child runs its one test as gtest does.
constexpr const char* kChildVariable = "KIVO_TEST_IN_CHILD";

// The flag's name when the argument is a gtest flag ("--gtest_filter=x",
// "-gtest_filter", "/gtest_filter" or "--gtest-filter" give "filter"), else "".
std::string gtestFlagName(const std::string& argument) {
    size_t start = argument.find_first_not_of("-/");
    if (start == std::string::npos || start == 0) {
        return "";
    }
    std::string rest = argument.substr(start);
    if (rest.compare(0, 6, "gtest_") != 0 && rest.compare(0, 6, "gtest-") != 0) {
        return "";
    }
    std::string name = rest.substr(6, rest.find('=') == std::string::npos ? std::string::npos
                                                                          : rest.find('=') - 6);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// A filter that names one test exactly selects at most one: no list pass is
// needed to know a child is not (this is how ctest runs each test).
bool namesOneTest(const std::string& filter) {
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

struct Selected {
    std::string name; // "Suite.Test"
};

// The tests gtest would run with the flags given: its own filtering,
// disabled tests and sharding, found by a listing pass with nothing printed.
std::vector<Selected> selectedTests() {
    std::string output = GTEST_FLAG_GET(output);
    GTEST_FLAG_SET(output, ""); // a listing pass writes the listing as the report
    GTEST_FLAG_SET(list_tests, true);
    std::fflush(stdout);
    int savedOut = dup(STDOUT_FILENO);
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    (void)RUN_ALL_TESTS();
    std::fflush(stdout);
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
    GTEST_FLAG_SET(list_tests, false);
    GTEST_FLAG_SET(output, output);

    std::vector<Selected> tests;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& info = *suite.GetTestInfo(j);
            if (info.should_run()) {
                tests.push_back({std::string(info.test_suite_name()) + "." + info.name()});
            }
        }
    }
    return tests;
}

struct Outcome {
    enum Kind { passed, skipped, failed } kind = failed;
    std::string reason; // why it failed, in words
    std::string output; // the child's standard output and error, interleaved
    long milliseconds = 0;
};

std::string readFile(int fd) {
    std::string text;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// A child running one test. Its output goes to an unlinked temporary file,
// not a pipe: a process the test starts (an X server's watcher) may keep a
// pipe open after the child has ended.
struct Child {
    std::string name;
    pid_t pid = -1;
    int outputFd = -1;
    std::chrono::steady_clock::time_point start;
};

Child startChild(const std::string& name, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment) {
    Child child;
    child.name = name;
    char path[] = "/tmp/kivo-test-XXXXXX";
    child.outputFd = mkostemp(path, O_CLOEXEC);
    if (child.outputFd < 0) {
        std::fprintf(stderr, "cannot make a file for a test's output: %s\n", std::strerror(errno));
        std::exit(2);
    }
    unlink(path);

    std::vector<std::string> argvStrings = arguments;
    argvStrings.push_back("--gtest_filter=" + name);
    std::vector<char*> argv;
    for (std::string& argument : argvStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = environment;
    std::vector<char*> envp;
    for (std::string& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    child.start = std::chrono::steady_clock::now();
    child.pid = fork();
    if (child.pid < 0) {
        std::fprintf(stderr, "cannot start a process for %s: %s\n", name.c_str(), std::strerror(errno));
        std::exit(2);
    }
    if (child.pid == 0) {
        dup2(child.outputFd, STDOUT_FILENO);
        dup2(child.outputFd, STDERR_FILENO);
        execve("/proc/self/exe", argv.data(), envp.data());
        std::fprintf(stderr, "cannot run /proc/self/exe: %s\n", std::strerror(errno));
        _exit(127);
    }
    return child;
}

bool contains(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

Outcome finish(Child& child, int status) {
    Outcome outcome;
    outcome.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - child.start)
                               .count();
    outcome.output = readFile(child.outputFd);
    close(child.outputFd);
    if (WIFSIGNALED(status)) {
        outcome.reason = std::string("ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                         strsignal(WTERMSIG(status)) + ")";
    } else if (WEXITSTATUS(status) != 0) {
        outcome.reason = "exit code " + std::to_string(WEXITSTATUS(status));
    } else if (contains(outcome.output, "[  SKIPPED ] " + child.name)) {
        outcome.kind = Outcome::skipped;
    } else if (contains(outcome.output, "[       OK ] " + child.name)) {
        outcome.kind = Outcome::passed;
    } else {
        // Exit code 0 without the test's end: the test ended its process
        // (exit(0) in the code under test), or the child ran nothing; neither
        // counts as a pass.
        outcome.reason = "its process ended without finishing the test";
    }
    return outcome;
}

void report(const std::string& name, const Outcome& outcome) {
    switch (outcome.kind) {
    case Outcome::passed:
        std::printf("[       OK ] %s (%ld ms)\n", name.c_str(), outcome.milliseconds);
        break;
    case Outcome::skipped:
        std::printf("[  SKIPPED ] %s (%ld ms)\n", name.c_str(), outcome.milliseconds);
        break;
    case Outcome::failed:
        std::fwrite(outcome.output.data(), 1, outcome.output.size(), stdout);
        if (!outcome.output.empty() && outcome.output.back() != '\n') {
            std::printf("\n");
        }
        std::printf("[  FAILED  ] %s: %s (%ld ms)\n", name.c_str(), outcome.reason.c_str(),
                    outcome.milliseconds);
        break;
    }
    std::fflush(stdout);
}

int jobsFromEnvironment() {
    const char* value = std::getenv("KIVO_TEST_JOBS");
    if (value == nullptr || *value == '\0') {
        return 1;
    }
    char* end = nullptr;
    long jobs = std::strtol(value, &end, 10);
    if (*end != '\0' || jobs < 1 || jobs > 256) {
        std::fprintf(stderr, "KIVO_TEST_JOBS must be a number of processes from 1 to 256, not \"%s\"\n",
                     value);
        std::exit(2);
    }
    return static_cast<int>(jobs);
}

// Runs each test in a child, up to `jobs` at once, reporting each as it ends
// (in order of declaration when one at a time). Returns the failed tests.
std::vector<std::string> runInChildren(const std::vector<Selected>& tests,
                                       const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment, int jobs,
                                       int& passed, int& skipped, bool& stopped) {
    std::vector<std::string> failed;
    std::deque<Selected> waiting(tests.begin(), tests.end());
    std::map<pid_t, Child> running;
    while (!waiting.empty() || !running.empty()) {
        while (!stopped && !waiting.empty() && static_cast<int>(running.size()) < jobs) {
            Child child = startChild(waiting.front().name, arguments, environment);
            waiting.pop_front();
            if (jobs == 1) {
                std::printf("[ RUN      ] %s\n", child.name.c_str());
                std::fflush(stdout);
            }
            running.emplace(child.pid, child);
        }
        if (running.empty()) {
            break;
        }
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "waiting for a test's process: %s\n", std::strerror(errno));
            std::exit(2);
        }
        auto found = running.find(pid);
        if (found == running.end()) {
            continue; // not one of ours (a process a test left behind)
        }
        Child child = found->second;
        running.erase(found);
        Outcome outcome = finish(child, status);
        if (jobs > 1) {
            std::printf("[ RUN      ] %s\n", child.name.c_str());
        }
        report(child.name, outcome);
        if (outcome.kind == Outcome::failed) {
            failed.push_back(child.name);
            if (GTEST_FLAG_GET(fail_fast)) {
                stopped = true;
            }
        } else if (outcome.kind == Outcome::skipped) {
            ++skipped;
        } else {
            ++passed;
        }
    }
    return failed;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> original(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);

    bool deathTestChild = false;
    for (const std::string& argument : original) {
        deathTestChild = deathTestChild || gtestFlagName(argument) == "internal_run_death_test";
    }
    if (std::getenv(kChildVariable) != nullptr || deathTestChild || GTEST_FLAG_GET(list_tests) ||
        namesOneTest(GTEST_FLAG_GET(filter))) {
        return RUN_ALL_TESTS();
    }

    std::vector<Selected> tests = selectedTests();

    // The children's command line: every argument but those the parent acts
    // on; each child gets its own filter.
    static const char* const parentFlags[] = {"filter", "repeat", "shuffle", "random_seed", "brief"};
    std::vector<std::string> arguments;
    for (const std::string& argument : original) {
        std::string flag = gtestFlagName(argument);
        if (std::find(std::begin(parentFlags), std::end(parentFlags), flag) == std::end(parentFlags)) {
            arguments.push_back(argument);
        }
    }
    // A child runs its one test once, unsharded (its shard could leave the
    // test out); GTEST_FILTER would be overridden by the flag anyway.
    static const char* const parentVariables[] = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX",
                                                  "GTEST_SHARD_STATUS_FILE", "GTEST_REPEAT",
                                                  "GTEST_SHUFFLE", "GTEST_RANDOM_SEED",
                                                  "GTEST_BRIEF", "GTEST_FILTER"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        if (std::find(std::begin(parentVariables), std::end(parentVariables), name) ==
            std::end(parentVariables)) {
            environment.push_back(text);
        }
    }
    environment.push_back(std::string(kChildVariable) + "=1");

    const int jobs = jobsFromEnvironment();
    const int repeat = GTEST_FLAG_GET(repeat);
    bool anyFailed = false;
    bool stopped = false;
    for (int iteration = 0; !stopped && (repeat < 0 || iteration < std::max(repeat, 1)); ++iteration) {
        if (repeat != 1) {
            std::printf("\nRepeating all tests (iteration %d) . . .\n\n", iteration + 1);
        }
        std::printf("[==========] Running %zu test%s, each in a process of its own.\n", tests.size(),
                    tests.size() == 1 ? "" : "s");
        std::fflush(stdout);
        auto start = std::chrono::steady_clock::now();
        int passed = 0;
        int skipped = 0;
        std::vector<std::string> failed =
            runInChildren(tests, arguments, environment, jobs, passed, skipped, stopped);
        long total = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
        std::printf("[==========] %d test%s ran, each in a process of its own. (%ld ms total)\n",
                    passed + skipped + static_cast<int>(failed.size()),
                    passed + skipped + failed.size() == 1 ? "" : "s", total);
        std::printf("%d passed, ", passed);
        if (skipped > 0) {
            std::printf("%d skipped, ", skipped);
        }
        std::printf("%zu failed\n", failed.size());
        for (const std::string& name : failed) {
            std::printf("[  FAILED  ] %s\n", name.c_str());
        }
        std::fflush(stdout);
        anyFailed = anyFailed || !failed.empty();
    }
    return anyFailed ? 1 : 0;
}
