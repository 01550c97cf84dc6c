#pragma once

#include <chrono>
#include <functional>
#include <map>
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
};

// Runs a function in a forked child (for paths that end the process); the
// child's return value is its exit code. Killed when the timeout passes.
ProcessResult runInChild(const std::function<int()>& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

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
