#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace kivo::test;

TEST(XServerHelper, StartsItsOwnScreenAndReadsItBack) {
    XServer server(640, 480);
    EXPECT_EQ(std::getenv("DISPLAY"), server.display());
    ProgramOptions options;
    options.environment["DISPLAY"] = server.display();
    auto geometry = runProgram({"xdotool", "getdisplaygeometry"}, options);
    EXPECT_EQ(geometry.out, "640 480\n");
    EXPECT_EQ(server.pixel(10, 10), 0x000000u);

    const std::string png = std::filesystem::temp_directory_path() / "kivo-support-shot.png";
    server.screenshot(png);
    EXPECT_GT(std::filesystem::file_size(png), 100u);
    std::filesystem::remove(png);
}

namespace {

// A process that exists and is not a zombie.
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

// The processes whose parent is pid.
std::vector<int> childrenOf(int pid) {
    std::vector<int> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text) || text.rfind(')') == std::string::npos)
            continue;
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        char state;
        int parent = 0;
        fields >> state >> parent;
        if (parent == pid)
            children.push_back(std::stoi(name));
    }
    return children;
}

} // namespace

// However a test process ends, its X server goes with it, and the next run
// folder made removes the dead process's folder but no living one's.
TEST(XServerHelper, ATestThatDiesTakesItsServerAndRunFolderWithIt) {
    struct Ending {
        const char* name;
        void (*end)();
    };
    const Ending endings[] = {
        {"killed", [] { raise(SIGKILL); }},
        {"aborted", [] { std::abort(); }},
        {"exits without destructors", [] { std::_Exit(0); }},
    };
    RunFolder living;
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        const ProcessResult child = runInChild([&ending] {
            XServer server(64, 64);
            RunFolder folder;
            // The server runs under a watcher, the only child here.
            int pid = 0;
            for (int watcher : childrenOf(getpid()))
                for (int server : childrenOf(watcher))
                    pid = server;
            std::printf("%d %s\n", pid, folder.root().c_str());
            std::fflush(stdout);
            ending.end();
            return 0;
        });
        std::istringstream out(child.out);
        int pid = 0;
        std::string root;
        out >> pid >> root;
        ASSERT_GT(pid, 0) << child.out << child.err;
        ASSERT_FALSE(root.empty());

        EXPECT_TRUE(waitFor([pid] { return !running(pid); }, std::chrono::seconds(15)));
        // (Any test process making a run folder meanwhile may remove it too.)
        RunFolder next;
        EXPECT_FALSE(std::filesystem::exists(root));
        EXPECT_TRUE(std::filesystem::exists(living.bin()));
    }
}

// A paused server answers no client until it is resumed, and one left
// paused still ends with its XServer.
TEST(XServerHelper, APausedServerAnswersOnlyOnceResumed) {
    int pid = 0;
    {
        XServer server(64, 64);
        for (int watcher : childrenOf(getpid()))
            for (int child : childrenOf(watcher))
                pid = child;
        ASSERT_GT(pid, 0);
        ProgramOptions options;
        options.environment["DISPLAY"] = server.display();
        options.timeout = std::chrono::seconds(2);
        server.pause();
        EXPECT_TRUE(runProgram({"xdotool", "getdisplaygeometry"}, options).timedOut);
        server.resume();
        options.timeout = std::chrono::seconds(60);
        EXPECT_EQ(runProgram({"xdotool", "getdisplaygeometry"}, options).out, "64 64\n");
        server.pause();
    }
    EXPECT_TRUE(waitFor([pid] { return !running(pid); }, std::chrono::seconds(15)));
}
