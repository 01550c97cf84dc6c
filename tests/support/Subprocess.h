#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivo {
namespace test {

struct ProcessResult {
    int exitCode = -1;   // exit status, or -1 when killed by a signal
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool timedOut = false;
    std::string out;
    std::string err;
    // The child's processor time, in its own code and in the kernel's, and
    // their sum: what bounds a child's work on a busy machine.
    std::chrono::microseconds userTime{0};
    std::chrono::microseconds systemTime{0};
    std::chrono::nanoseconds cpuTime{0};
};

// Runs a function in a forked child (for paths that end the process); the
// child's return value is its exit code. Killed when the timeout passes.
//
// Fork only while the test's other threads are idle (waiting, not making
// or freeing memory): the child has a copy of the sanitizer's allocator as
// it was at the fork, and an allocator lock another thread held then is
// never released in the child, which waits for it at its next allocation.
ProcessResult runInChild(const std::function<int()>& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A function running in a forked child, collected later, for a test that
// talks to the child from several threads: the child is made where the
// test's other threads are idle (see runInChild), and its end is waited
// for on another thread. A child not waited for is killed, and so is a
// child whose making thread ends first.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<int()>& body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits for the child's end as runInChild does; once only.
    ProcessResult wait(std::chrono::milliseconds timeout);

private:
    struct State;
    std::unique_ptr<State> _state;
};

struct ProgramOptions {
    std::string workingDirectory;                 // empty: inherit
    std::map<std::string, std::string> environment; // added to the inherited one
    std::string input;                            // written to standard input
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // When set, standard error goes to this file (made or emptied, as a
    // shell's "2>" does) instead of into ProcessResult::err.
    std::string errorFile;
};

// Runs a program (argv[0] is searched on PATH) and collects its output.
ProcessResult runProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

} // namespace test
} // namespace kivo
