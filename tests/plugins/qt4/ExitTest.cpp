#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <vector>

using kivo::test::ProcessResult;
using namespace std::chrono_literals;

namespace {

// The XServer and a run folder with a runtime folder of its own: else Qt
// says on standard error that it made one up.
struct HostSetting {
    explicit HostSetting(const std::string& properties = kivo::test::RunFolder::defaultProperties())
        : folder(properties), runtime(folder.root() + "/runtime") {
        EXPECT_EQ(mkdir(runtime.c_str(), 0700), 0);
    }

    // Runs qt4_window_host with the arguments.
    ProcessResult run(const std::vector<std::string>& arguments) const {
        kivo::test::ProgramOptions options;
        options.timeout = 60s;
        options.environment["XDG_RUNTIME_DIR"] = runtime;
        std::vector<std::string> argv{kivo::test::binDir() + "/qt4_window_host"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return kivo::test::runProgram(argv, options);
    }

    kivo::test::XServer server;
    kivo::test::RunFolder folder;
    std::string runtime;
};

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace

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
    const HostSetting host;
    for (const Row& row : rows)
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            const ProcessResult result = host.run({row.argument});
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

// Python's exit work runs while the process ends, when Qt's own static
// objects may be gone already: an atexit handler that reached for the
// window through Python then crashed the host (SIGSEGV in Qt's thread
// data) instead of letting it end with its status. Every use of the window
// from Python now raises once the process is ending; the handler's error
// is reported as any handler's, and the handlers after it still run.
TEST(WindowExit, PythonExitWorkThatUsesTheWindowGetsAnErrorAndTheHostItsStatus) {
    struct Row {
        const char* name;
        const char* call;
    } rows[] = {
        {"a window's binding", "window.updateGlWidget()"},
        {"a new window", "kivo.plugins.qt4.Qt4.createDeveloperWindow()"},
    };
    kivo::test::Watchdog watchdog(240s, "python exit work with a window");
    // Python's standard error, where atexit reports a handler's error.
    const HostSetting host(kivo::test::RunFolder::defaultProperties() +
                           "log4cpp.category.kivo.plugins.python.stderr=NOTICE, file\n"
                           "log4cpp.appender.file=FileAppender\n"
                           "log4cpp.appender.file.fileName=python.log\n"
                           "log4cpp.appender.file.append=false\n"
                           "log4cpp.appender.file.layout=PatternLayout\n"
                           "log4cpp.appender.file.layout.ConversionPattern=%m%n\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove("later.txt");
        // Handlers run last registered first: "later" comes after the one
        // that uses the window.
        host.folder.write("bin/handlers.py", std::string("import atexit\n"
                                                         "window = developerWindow\n"
                                                         "def later():\n"
                                                         "    with open('later.txt', 'w') as note:\n"
                                                         "        note.write('ran\\n')\n"
                                                         "atexit.register(later)\n"
                                                         "def use_the_window():\n"
                                                         "    ") +
                                                 row.call + "\natexit.register(use_the_window)\n");
        const ProcessResult result = host.run({"3", "handlers.py"});
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.exitCode, 3) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(contentOf("later.txt"), "ran\n");
        const std::string log = contentOf("python.log");
        EXPECT_NE(log.find("in use_the_window"), std::string::npos) << log;
        EXPECT_NE(log.find("RuntimeError: the process is ending"), std::string::npos) << log;
    }
}
