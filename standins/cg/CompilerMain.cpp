// The Cg layer's compiler process (see CompilerProcess.h): reads requests
// from its standard input, a socket, and answers each on it, until the host
// closes its end.
//
// Every compile runs on one long-lived thread with the stack the deepest
// source within the limits needs, so no compile makes a thread of its own.

#include "standins/cg/CompilerProcess.h"
#include "standins/cg/CompilerWire.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

using namespace kivo::cg;

constexpr int kRequests = 0; // the socket to the host

// The processor time limit is the process's total: each compile may take
// kCompileProcessorSeconds more than all before it.
void limitThisCompile() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    rlimit limit{};
    getrlimit(RLIMIT_CPU, &limit);
    limit.rlim_cur = static_cast<rlim_t>(used.tv_sec) + 1 + kCompileProcessorSeconds;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max)
        limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CPU, &limit);
}

void limitProcess() {
    // A source it crashes on leaves no core file behind in the host's
    // working folder, however often it is compiled.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
#ifndef KIVO_ADDRESS_SANITIZER
    // Under AddressSanitizer there is none: its shadow memory reserves
    // terabytes of address space up front.
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kCompilerAddressSpaceBytes) {
        limit.rlim_cur = limit.rlim_max = kCompilerAddressSpaceBytes;
        setrlimit(RLIMIT_AS, &limit);
    }
#endif
}

CompileAnswer answer(const CompileRequest& request) {
    CompileAnswer answer;
    try {
        const bool ok = compileOnCompilerStack(request.source, request.sourceName, request.entry, request.stage,
                                               answer.program, answer.listing);
        answer.outcome = ok ? CompileAnswer::Compiled : CompileAnswer::Refused;
    } catch (const std::bad_alloc&) {
        // The address space limit; glslang's state may be broken after it.
        answer.outcome = CompileAnswer::Refused;
        answer.program = CompiledProgram();
        answer.listing += "ERROR: " + request.sourceName + ": the compiler stopped on this source: it ran out of memory\n";
        answer.ending = true;
    } catch (const std::exception& e) {
        answer.outcome = CompileAnswer::Failed;
        answer.program = CompiledProgram();
        answer.listing = e.what();
        answer.ending = true;
    } catch (...) {
        answer.outcome = CompileAnswer::Failed;
        answer.program = CompiledProgram();
        answer.listing = "an unknown exception";
        answer.ending = true;
    }
    return answer;
}

void* serve(void*) {
    for (;;) {
        std::uint64_t length = 0;
        const int got = receiveLength(kRequests, length);
        if (got == 0)
            return nullptr; // the host closed its end
        std::string bytes;
        CompileRequest request;
        if (got < 0 || !receiveBytes(kRequests, length, bytes) || !decode(bytes, request)) {
            std::fprintf(stderr, "%s: a request that could not be read\n", kCompilerProgramName);
            std::_Exit(2);
        }
        limitThisCompile();
        const CompileAnswer made = answer(request);
        if (!sendMessage(kRequests, encode(made)))
            std::_Exit(0); // the host is gone
        if (made.ending)
            std::_Exit(0);
    }
}

} // namespace

int main() {
    limitProcess();
    pthread_attr_t attributes;
    pthread_t thread;
    int error = pthread_attr_init(&attributes);
    if (!error)
        error = pthread_attr_setstacksize(&attributes, kCompilerStackBytes);
    if (!error)
        error = pthread_create(&thread, &attributes, &serve, nullptr);
    if (error) {
        std::fprintf(stderr, "%s: the compiling thread could not start: %s\n", kCompilerProgramName,
                     std::strerror(error));
        return 1;
    }
    pthread_join(thread, nullptr);
    return 0;
}
