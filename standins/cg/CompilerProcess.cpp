// The compiler process runs the program beside kivo.cg.so, started with
// posix_spawn (the host has threads and GL contexts: it is never forked).
// Host and process talk over a socket pair; the process's end is its
// standard input, and it inherits no other descriptor of the host but its
// standard error (standard output goes there too, so nothing it might print
// mixes with the host's output).

#include "standins/cg/CompilerProcess.h"
#include "standins/cg/CompilerWire.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo {
namespace cg {

namespace {

// An answer larger than this is not one the compiler process makes.
constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t(1) << 30;

std::string errorLine(const std::string& sourceName, const std::string& what) {
    return "ERROR: " + sourceName + ": " + what + "\n";
}

// The folder of kivo.cg.so, from the address of a function inside it.
std::string libraryFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&libraryFolder), &info) || !info.dli_fname)
        return ".";
    const std::string file = info.dli_fname;
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

const std::string& programPath() {
    static const std::string path = libraryFolder() + "/" + kCompilerProgramName;
    return path;
}

// What ended a process, for the listing.
std::string howItEnded(int status) {
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return name ? std::string("SIG") + name : "signal " + std::to_string(WTERMSIG(status));
    }
    if (WIFEXITED(status))
        return "it exited with status " + std::to_string(WEXITSTATUS(status));
    return "it ended";
}

// A descriptor at 3 or above: the ends of the socket pair must not land on
// the standard descriptors that the spawned process's set-up rearranges.
int aboveStandard(int fd) {
    if (fd > 2)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

class CompilerProcess {
public:
    bool compile(const std::string& message, const std::string& sourceName, CompiledProgram& program,
                 std::string& listing) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_owner != getpid())
            forgetInheritedProcess();
        // Should this thread leave the exchange half-way (memory running
        // out), the process's next answer would be out of step: end it.
        struct EndUnlessDone {
            CompilerProcess& process;
            bool done = false;
            ~EndUnlessDone() {
                if (!done)
                    process.end();
            }
        } guard{*this};
        // A process that died while idle (killed, say) is replaced, and so
        // is one that went before it read the request.
        bool sent = false;
        int sendError = 0;
        for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
            if (_pid > 0 && hasEnded())
                end();
            if (_pid <= 0) {
                std::string why;
                if (!start(why)) {
                    listing = errorLine(sourceName, "the compiler program " + programPath() +
                                                                " could not start: " + why);
                    guard.done = true;
                    return false;
                }
            }
            sent = sendMessage(_socket, message);
            if (!sent) {
                sendError = errno;
                end();
            }
        }
        if (!sent) {
            listing = errorLine(sourceName, "the compiler process took no request: " +
                                                        std::string(std::strerror(sendError)));
            guard.done = true;
            return false;
        }

        CompileAnswer answer;
        std::string stopped;
        if (!receive(answer, stopped)) {
            listing = errorLine(sourceName, "the compiler stopped on this source: " + stopped);
            guard.done = true;
            return false;
        }
        if (answer.ending)
            end();
        guard.done = true;
        if (answer.outcome == CompileAnswer::Failed) {
            // As if the compile had run in this process.
            throw std::runtime_error(answer.listing);
        }
        listing = std::move(answer.listing);
        if (answer.outcome != CompileAnswer::Compiled)
            return false;
        program = std::move(answer.program);
        return true;
    }

private:
    bool start(std::string& why) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            why = std::strerror(errno);
            return false;
        }
        const int host = aboveStandard(ends[0]);
        const int child = aboveStandard(ends[1]);
        if (host < 0 || child < 0) {
            why = std::strerror(errno);
            if (host >= 0)
                close(host);
            if (child >= 0)
                close(child);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // Its end of the pair becomes its standard input (dup2 leaves
        // close-on-exec off there); its standard output is its standard
        // error; every other descriptor, whatever the host opened without
        // close-on-exec, is closed.
        posix_spawn_file_actions_adddup2(&actions, child, 0);
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // No signal blocked, none ignored, whatever the calling thread and
        // the host set.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const std::string& path = programPath();
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        pid_t pid = -1;
        const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(child);
        if (error) {
            close(host);
            why = std::strerror(error);
            return false;
        }
        _pid = pid;
        _socket = host;
        _owner = getpid();
        return true;
    }

    // Whether the process has ended (it is reaped then).
    bool hasEnded() {
        int status = 0;
        const pid_t got = waitpid(_pid, &status, WNOHANG);
        if (got == 0)
            return false;
        _pid = -1; // reaped, or not ours to reap any more
        return true;
    }

    // Ends the process, if there is one, and reaps it; how it ended, when
    // it was reaped here.
    std::string end() {
        std::string how = "it ended";
        if (_socket >= 0)
            close(_socket);
        _socket = -1;
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            int status = 0;
            pid_t got;
            while ((got = waitpid(_pid, &status, 0)) < 0 && errno == EINTR) {
            }
            if (got == _pid)
                how = howItEnded(status);
        }
        _pid = -1;
        return how;
    }

    // A process made by another process that forked this one belongs to
    // that one: this one starts its own.
    void forgetInheritedProcess() {
        if (_socket >= 0)
            close(_socket);
        _socket = -1;
        _pid = -1;
    }

    // The answer to the request sent; false with what stopped the process.
    bool receive(CompileAnswer& answer, std::string& stopped) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kCompileWallSeconds);
        for (;;) {
            pollfd ready = {_socket, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                end();
                stopped = "no answer within " + std::to_string(kCompileWallSeconds) + " s";
                return false;
            }
            const int n = poll(&ready, 1, static_cast<int>(left));
            if (n > 0)
                break;
            if (n < 0 && errno != EINTR) {
                stopped = std::strerror(errno);
                end();
                return false;
            }
        }
        std::uint64_t length = 0;
        std::string bytes;
        if (receiveLength(_socket, length) != 1 || length > kMaxAnswerBytes || !receiveBytes(_socket, length, bytes) ||
            !decode(bytes, answer)) {
            // The process died (its end of the pair closed with it), or said
            // something no compiler process says: the kill is for the latter.
            stopped = end();
            return false;
        }
        return true;
    }

    std::mutex _mutex;
    pid_t _pid = -1;
    pid_t _owner = 0; // the process that started it
    int _socket = -1;
};

CompilerProcess& compilerProcess() {
    // Never destroyed: a thread may compile while the host exits. The
    // process ends when the host does, as its end of the pair closes.
    static CompilerProcess* process = new CompilerProcess;
    return *process;
}

} // namespace

bool compileInCompilerProcess(const std::string& source, const std::string& sourceName, const std::string& entry,
                              Stage stage, CompiledProgram& program, std::string& listing) {
    listing.clear();
    // As compile() says it, without sending 2 GB first.
    if (source.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        listing += "ERROR: " + sourceName + ": the program text is larger than 2 GB\n";
        return false;
    }
    return compilerProcess().compile(encode(source, sourceName, entry, stage), sourceName, program, listing);
}

} // namespace cg
} // namespace kivo
