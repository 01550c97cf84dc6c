// The compiler process: a source the compiler does not survive, or a
// compiler process that dies, fails that compile only; the host goes on and
// the next compile works.

#include "standins/cg/CgGL.h"
#include "tests/standins/cg/CgTestSupport.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char* const kGoodProgram = "float4 main(uniform float4 c) : COLOR { return c; }\n";
const char* const kStopped = ": the compiler stopped on this source: ";

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first line of /proc/<pid>/<what>, "" when there is none.
std::string procLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The compiler processes this process started, by their name.
std::vector<pid_t> compilerProcesses() {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        const std::string stat = procLine("/proc/" + std::to_string(pid) + "/stat");
        // "pid (comm) state ppid ..."; comm is cut to 15 characters.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(kivo_cg_compile)") == std::string::npos)
            continue;
        if (std::atoi(stat.c_str() + close + 4) == getpid() && stat[close + 2] != 'Z')
            found.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return found;
}

// The one compiler process, after a compile has started it.
pid_t compilerProcess(CGcontext context) {
    EXPECT_NE(cgCreateProgram(context, CG_SOURCE, kGoodProgram, CG_PROFILE_GLSLF, "main", nullptr), nullptr)
        << cgGetLastListing(context);
    const std::vector<pid_t> pids = compilerProcesses();
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? -1 : pids[0];
}

char stateOf(pid_t pid) {
    const std::string stat = procLine("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos ? 'X' : stat[close + 2];
}

// Whether a process killed has ended whole: its first thread is a zombie
// and its others are gone (they may take a while longer, and until then
// its descriptors are open and it cannot be reaped).
bool endedWhole(pid_t pid) {
    if (stateOf(pid) != 'Z')
        return false;
    int threads = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        (void)entry;
        ++threads;
    }
    return threads == 1;
}

// A typo of the shipped terrain shader: one entry parameter's name deleted.
std::string terrainWithoutAName() {
    std::string text = fileText(kivo::test::dataDir() + "/shader/terrainv.cg");
    const std::size_t at = text.find("uniform float2 cameraPos,");
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, std::string("uniform float2 cameraPos,").size(), "uniform float2 ,");
}

// Sources that glslang's front end crashed on after every check of the
// layer let them through.
struct CrashingSource {
    const char* name;
    std::string source; // empty: the terrain shader with a name deleted
    const char* entry;
};

void PrintTo(const CrashingSource& row, std::ostream* out) {
    *out << row.name;
}

std::vector<CrashingSource> crashingSources() {
    return {
        {"LoneKeyword", "in", "main"},
        {"Redeclaration", "float a;float4 a", "main"},
        {"UnfinishedConditionalInACall", "float z=a(0?5:", "main"},
        {"UnfinishedConditionalInAReturn", "float s(){return 1?2:", "main"},
        {"UnfinishedArrayParameter", "float s(float[", "main"},
        {"ParameterWithoutAName", "float4 main(float : D) : COLOR { return 1; }", "main"},
        {"UniformWithoutAName", "float4 main(uniform float4 : COLOR0) : COLOR { return float4(1, 0, 0, 1); }",
         "main"},
        {"TerrainShaderWithANameDeleted", "", "renderSimpleGridV"},
    };
}

class CgCrashingSource : public ::testing::TestWithParam<CrashingSource> {};

TEST_P(CgCrashingSource, FailsThatCompileOnlyInEitherStage) {
    const CrashingSource& row = GetParam();
    const std::string source = row.source.empty() ? terrainWithoutAName() : row.source;
    CGcontext context = cgCreateContext();
    for (const CGprofile profile : {CG_PROFILE_GLSLV, CG_PROFILE_GLSLF}) {
        SCOPED_TRACE(profile == CG_PROFILE_GLSLV ? "vertex" : "fragment");
        kivo::test::CgErrors errors;
        EXPECT_EQ(cgCreateProgram(context, CG_SOURCE, source.c_str(), profile, row.entry, nullptr), nullptr);
        EXPECT_EQ(cgGetError(), CG_COMPILER_ERROR);
        EXPECT_STRNE(cgGetLastListing(context), "");
        EXPECT_NE(cgCreateProgram(context, CG_SOURCE, kGoodProgram, CG_PROFILE_GLSLF, "main", nullptr), nullptr)
            << cgGetLastListing(context);
        EXPECT_EQ(cgGetError(), CG_NO_ERROR);
    }
    cgDestroyContext(context);
}

INSTANTIATE_TEST_SUITE_P(Sources, CgCrashingSource, ::testing::ValuesIn(crashingSources()),
                         [](const ::testing::TestParamInfo<CrashingSource>& info) { return info.param.name; });

// The thread that compiles, once it waits for the compiler's answer.
bool waitingForAnswer(pid_t thread) {
    const std::string call = procLine("/proc/self/task/" + std::to_string(thread) + "/syscall");
    const long number = std::atol(call.c_str());
    return number == SYS_poll || number == SYS_ppoll;
}

TEST(CgCompilerProcess, AKilledCompilerFailsTheCompileItWasOnAndTheNextOneWorks) {
    CGcontext context = cgCreateContext();
    const pid_t pid = compilerProcess(context);
    ASSERT_GT(pid, 0);

    // Stopped, it takes the request and answers nothing; killed then, it
    // is killed in the middle of that compile.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    std::atomic<pid_t> compiling{0};
    CGprogram program = nullptr;
    std::thread compile([&] {
        compiling = static_cast<pid_t>(syscall(SYS_gettid));
        program = cgCreateProgram(context, CG_SOURCE, kGoodProgram, CG_PROFILE_GLSLF, "main", nullptr);
    });
    EXPECT_TRUE(kivo::test::waitFor([&] { return compiling && waitingForAnswer(compiling); }));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    compile.join();
    EXPECT_EQ(program, nullptr);
    EXPECT_EQ(cgGetError(), CG_COMPILER_ERROR);
    EXPECT_EQ(cgGetLastListing(context), std::string("ERROR: program") + kStopped + "SIGKILL\n");
    // Reaped: no process of that number is left, not even a zombie.
    EXPECT_EQ(stateOf(pid), 'X');

    EXPECT_NE(cgCreateProgram(context, CG_SOURCE, kGoodProgram, CG_PROFILE_GLSLF, "main", nullptr), nullptr)
        << cgGetLastListing(context);
    cgDestroyContext(context);
}

// One that died between compiles is replaced before the next: that compile
// does not fail.
TEST(CgCompilerProcess, ACompilerKilledBetweenCompilesIsReplaced) {
    CGcontext context = cgCreateContext();
    const pid_t pid = compilerProcess(context);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(kivo::test::waitFor([&] { return endedWhole(pid); }));
    EXPECT_NE(cgCreateProgram(context, CG_SOURCE, kGoodProgram, CG_PROFILE_GLSLF, "main", nullptr), nullptr)
        << cgGetLastListing(context);
    EXPECT_EQ(stateOf(pid), 'X');
    const std::vector<pid_t> now = compilerProcesses();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], pid);
    cgDestroyContext(context);
}

// Of the host's descriptors the compiler process has none but the standard
// ones (its input the socket to the host), also of those opened without
// close-on-exec.
TEST(CgCompilerProcess, TheCompilerInheritsNoDescriptorOfTheHost) {
    const int open = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC
    ASSERT_GE(open, 0);
    CGcontext context = cgCreateContext();
    pid_t pid = compilerProcess(context);
    ASSERT_GT(pid, 0);
    // Started before the descriptor was open: a new one sees it.
    kill(pid, SIGKILL);
    EXPECT_TRUE(kivo::test::waitFor([&] { return endedWhole(pid); }));
    pid = compilerProcess(context);
    ASSERT_GT(pid, 0);
    std::vector<std::string> fds;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(entry.path().filename().string());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0").string().rfind("socket:", 0), 0u);
    close(open);
    cgDestroyContext(context);
}

// A program the host starts later holds no end of the socket to the
// compiler process: while such a program ran, a compiler whose host had
// gone would not see its end of the pair close, and would stay.
TEST(CgCompilerProcess, AProgramTheHostStartsHoldsNoEndOfTheCompilersSocket) {
    CGcontext context = cgCreateContext();
    ASSERT_GT(compilerProcess(context), 0);
    const kivo::test::ProcessResult listed = kivo::test::runProgram({"sh", "-c", "ls -l /proc/$$/fd/"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out.find("socket:"), std::string::npos) << listed.out;
    cgDestroyContext(context);
}

// The signal bit of /proc/<pid>/status's line `field` ("SigBlk", "SigIgn").
bool signalSet(pid_t pid, const std::string& field, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (signal - 1)) & 1;
    return true;
}

// The compiler process has the signals and limits of its own, whatever the
// host set: none blocked by the compiling thread or ignored by the host (an
// ignored or blocked SIGXCPU would take its processor time limit away), and
// no core file, also where the host allows them.
TEST(CgCompilerProcess, TheCompilerHasItsOwnSignalsAndLimits) {
    const kivo::test::ProcessResult result = kivo::test::runInChild([] {
        // The sanitizer's own core file setting stays out of the way.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(sanitizer ? sanitizer : "") + ":disable_coredump=0").c_str(), 1);
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
        setrlimit(RLIMIT_CORE, &core);
        std::signal(SIGXCPU, SIG_IGN);
        std::signal(SIGTERM, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGXCPU);
        sigaddset(&blocked, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        CGcontext context = cgCreateContext();
        if (!cgCreateProgram(context, CG_SOURCE, kGoodProgram, CG_PROFILE_GLSLF, "main", nullptr))
            return 1;
        const std::vector<pid_t> pids = compilerProcesses();
        if (pids.size() != 1)
            return 2;
        for (const int signal : {SIGXCPU, SIGUSR1})
            if (signalSet(pids[0], "SigBlk", signal))
                std::printf("%s blocked\n", sigabbrev_np(signal));
        for (const int signal : {SIGXCPU, SIGTERM})
            if (signalSet(pids[0], "SigIgn", signal))
                std::printf("%s ignored\n", sigabbrev_np(signal));
        std::ifstream limits("/proc/" + std::to_string(pids[0]) + "/limits");
        for (std::string line; std::getline(limits, line);)
            if (line.rfind("Max core file size", 0) == 0) {
                std::istringstream words(line.substr(std::strlen("Max core file size")));
                std::string soft;
                words >> soft;
                std::printf("core files up to %s bytes\n", soft.c_str());
            }
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "core files up to 0 bytes\n");
}

// Compiles from several threads take turns; each gets its own program.
TEST(CgCompilerProcess, CompilesFromSeveralThreadsEachGetTheirOwnAnswer) {
    CGcontext context = cgCreateContext();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string name = "c" + std::to_string(t);
            const std::string source = "float4 main(uniform float4 " + name + ") : COLOR { return " + name + "; }\n";
            for (int i = 0; i < 10; ++i) {
                CGprogram program = cgCreateProgram(context, CG_SOURCE, source.c_str(), CG_PROFILE_GLSLF, "main", nullptr);
                if (!program || !cgGetNamedParameter(program, name.c_str()))
                    ++wrong;
                if (program)
                    cgDestroyProgram(program);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    cgDestroyContext(context);
}

// A process forked from the host compiles with a compiler process of its
// own, not the host's.
TEST(CgCompilerProcess, AForkedHostStartsItsOwnCompiler) {
    CGcontext context = cgCreateContext();
    const pid_t pid = compilerProcess(context);
    ASSERT_GT(pid, 0);
    const kivo::test::ProcessResult result = kivo::test::runInChild([pid, context] {
        for (int i = 0; i < 3; ++i)
            if (!cgCreateProgram(context, CG_SOURCE, kGoodProgram, CG_PROFILE_GLSLF, "main", nullptr))
                return 1;
        const std::vector<pid_t> own = compilerProcesses();
        return own.size() == 1 && own[0] != pid ? 0 : 2;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(cgCreateProgram(context, CG_SOURCE, kGoodProgram, CG_PROFILE_GLSLF, "main", nullptr), nullptr);
    EXPECT_EQ(compilerProcesses(), std::vector<pid_t>{pid});
    cgDestroyContext(context);
}

// A copy of kivo.cg.so in a folder without the compiler program beside it
// compiles nothing, and says where it looked.
TEST(CgCompilerProcess, WithoutTheCompilerProgramACompileFailsNamingIt) {
    kivo::test::RunFolder folder;
    const std::string copy = folder.root() + "/alone/kivo.cg.so";
    fs::create_directories(folder.root() + "/alone");
    fs::copy_file(kivo::test::binDir() + "/kivo.cg.so", copy);
    const kivo::test::ProcessResult result = kivo::test::runInChild([&copy] {
        void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 1;
        }
        auto createContext = reinterpret_cast<decltype(&cgCreateContext)>(dlsym(library, "cgCreateContext"));
        auto createProgram = reinterpret_cast<decltype(&cgCreateProgram)>(dlsym(library, "cgCreateProgram"));
        auto getError = reinterpret_cast<decltype(&cgGetError)>(dlsym(library, "cgGetError"));
        auto lastListing = reinterpret_cast<decltype(&cgGetLastListing)>(dlsym(library, "cgGetLastListing"));
        CGcontext context = createContext();
        const CGprogram program = createProgram(context, CG_SOURCE, kGoodProgram, CG_PROFILE_GLSLF, "main", nullptr);
        std::printf("%s\n%d\n%s", program ? "a program" : "no program", static_cast<int>(getError()),
                    lastListing(context));
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "no program\n1\nERROR: program: the compiler program " + fs::path(copy).parent_path().string() +
                              "/kivo_cg_compiler could not start: No such file or directory\n");
}

} // namespace
