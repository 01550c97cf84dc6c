/*
 * Forks children that either run a function or exec a program, with standard input, output and
 * error on close-on-exec pipes. In the parent, collect() writes the input and reads both outputs
 * until end of file or a deadline, killing the child with SIGKILL on timeout. It then reaps the
 * child with wait4 to fill in the exit code, signal and CPU times. Each child has the kernel kill
 * it when its parent dies. ChildProcess separates the fork from the collecting, so the two can
 * happen on different threads.
 */
#include "tests/support/Subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo {
namespace test {

namespace {

// Owns both ends of a pipe. An end set to -1 is closed, so closing twice, or destroying after a
// close, does nothing more.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // O_CLOEXEC keeps the ends out of an exec'd program, while the copies dup2 puts on 0, 1
        // and 2 survive because dup2 clears the flag.
        if (pipe2(fd, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~Pipe() { closeBoth(); }
    void closeRead() { closeOne(0); }
    void closeWrite() { closeOne(1); }
    void closeBoth() { closeOne(0); closeOne(1); }
    void closeOne(int i) {
        if (fd[i] >= 0)
            ::close(fd[i]);
        fd[i] = -1;
    }
};

// Feeds input, drains both outputs until they close or the deadline passes,
// then reaps the child.
ProcessResult collect(pid_t pid, Pipe& in, Pipe& out, Pipe& err, const std::string& input,
                      std::chrono::milliseconds timeout) {
    ProcessResult result;
    // The parent closes the child's ends; while it still held a write end, reads on out and err
    // would never see end of file.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    std::size_t written = 0;
    // Empty input closes stdin at once, so the child reads end of file. Otherwise the write end is
    // made non-blocking, so a full pipe cannot stall the loop.
    if (input.empty())
        in.closeWrite();
    else
        fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Runs until both output pipes are closed; an unfinished stdin does not keep it going.
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // On timeout the child is killed and reading stops, keeping whatever output had
            // already arrived.
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // A closed end has fd -1, which poll ignores, so finished pipes drop out without the array
        // being rebuilt.
        pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        std::string* sinks[2] = {&result.out, &result.err};
        Pipe* pipes[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            // POLLHUP or POLLERR without data still leads to a read, and its 0 or error result
            // closes that pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                pipes[i]->closeRead();
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Writes resume where the last one stopped: with 100000 bytes of input and 65536 taken
            // first, the next write starts at offset 65536.
            const ssize_t n = ::write(in.fd[1], input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            // A failed write ends the feeding of input, just as a finished one does.
            if (n < 0 || written == input.size())
                in.closeWrite();
        }
    }
    in.closeWrite();
    int status = 0;
    rusage usage{};
    // Retries only when a signal interrupts the wait; after a timeout kill it returns once the
    // child is gone.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto time = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    result.userTime = time(usage.ru_utime);
    result.systemTime = time(usage.ru_stime);
    // The rusage times are microsecond timevals: 1.25 s of user time plus 0.5 s of system time
    // gives 1750000 µs, held as nanoseconds.
    result.cpuTime = result.userTime + result.systemTime;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// A child is killed with the test that made it: a test ended by its
// watchdog (or killed by ctest) would otherwise leave behind a child that
// waits for the test for ever, such as a host waiting to be stopped.
// `parent` is the test's process id taken before the fork, in case the test
// ended before the child got here.
void dieWithParent(pid_t parent) {
    // If the parent had already died before prctl took effect, the child has been reparented and
    // getppid differs, so it exits with 124 by itself.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        std::_Exit(124);
}

void redirect(Pipe& in, Pipe& out, Pipe& err) {
    dup2(in.fd[0], 0);
    dup2(out.fd[1], 1);
    dup2(err.fd[1], 2);
}

} // namespace

struct ChildProcess::State {
    Pipe in, out, err;
    pid_t pid = -1;
};

ChildProcess::ChildProcess(const std::function<int()>& body) : _state(new State) {
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dieWithParent(parent);
        redirect(_state->in, _state->out, _state->err);
        // 125 is the exit code left when body throws.
        int code = 125;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "uncaught exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "uncaught exception\n");
        }
        // _Exit skips stdio flushing as well as the atexit handlers and static destructors copied
        // from the parent, so buffers are flushed by hand.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    _state->pid = pid;
}

ChildProcess::~ChildProcess() {
    if (_state->pid > 0) {
        // A child never waited for is killed and reaped, so it leaves no zombie.
        kill(_state->pid, SIGKILL);
        while (waitpid(_state->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (_state->pid <= 0)
        throw std::logic_error("ChildProcess::wait: waited for already");
    const pid_t pid = _state->pid;
    // pid is cleared before collecting, so the destructor neither kills nor reaps a child that
    // collect already reaped.
    _state->pid = -1;
    return collect(pid, _state->in, _state->out, _state->err, "", timeout);
}

ProcessResult runInChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    return ChildProcess(body).wait(timeout);
}

ProcessResult runProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
    if (argv.empty())
        throw std::invalid_argument("runProgram: empty argv");
    // Everything the child needs is made before the fork, so that it only
    // makes system calls until the exec: another thread of the test may
    // hold a lock at the moment of the fork (the allocator's), and the
    // child would wait for it for ever.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> entries;
    // Inherited variables stay unless options.environment names them: with PATH=/bin in the
    // options, the inherited PATH entry is dropped and the new one is appended.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!options.environment.count(text.substr(0, text.find('='))))
            entries.push_back(text);
    }
    for (const auto& entry : options.environment)
        entries.push_back(entry.first + "=" + entry.second);
    std::vector<char*> environment;
    for (const std::string& entry : entries)
        environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
    Pipe in, out, err;
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dieWithParent(parent);
        redirect(in, out, err);
        if (!options.errorFile.empty()) {
            // Standard error is reopened on the file after redirect, replacing the pipe, so err's
            // read end sees only end of file.
            const int file = ::open(options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (file < 0 || dup2(file, 2) < 0)
                std::_Exit(126);
            ::close(file);
        }
        // Exit code 126 marks a setup failure before the exec, and 127 below marks a failed exec.
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            std::_Exit(126);
        execvpe(args[0], args.data(), environment.data());
        std::_Exit(127);
    }
    return collect(pid, in, out, err, options.input, options.timeout);
}

} // namespace test
} // namespace kivo
