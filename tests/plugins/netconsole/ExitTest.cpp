#include "core/Core.h"
#include "plugins/netconsole/NetConsole.h"
#include "plugins/python/Python.h"
#include "tests/plugins/netconsole/ConsoleClient.h"
#include "tests/plugins/python/fixtures/ScriptHost.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"

#include <boost/python.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

using kivo::test::ConsoleClient;
using kivo::test::connectTo;
using kivo::test::ProcessResult;
using kivo::test::RunFolder;
using kivo::test::Watchdog;
using kivo::test::waitFor;
using namespace std::chrono_literals;

namespace {

// The hosts log to a file in the run folder, where the test sees when they
// have reached Core::run(): a stop() before that is not remembered, so a
// client stops the core only after it.
const char* const hostLog = "host.log";

std::string hostLogProperties() {
    return std::string("log4cpp.rootCategory=NOTICE, file\n"
                       "log4cpp.appender.file=FileAppender\n"
                       "log4cpp.appender.file.fileName=") +
           hostLog +
           "\n"
           "log4cpp.appender.file.layout=PatternLayout\n"
           "log4cpp.appender.file.layout.ConversionPattern=%p %c %m%n\n";
}

bool hostIsRunning() {
    std::ifstream in(hostLog);
    for (std::string line; std::getline(in, line);)
        if (line == "NOTICE kivo.Core core up and running")
            return true;
    return false;
}

// Registered before anything of the console exists, so it runs once the
// console's own exit work is done and before the static objects made
// earlier go: by then no thread but this one may be left.
//
// A thread that was just joined may still be listed for a moment: the
// join returns once the thread has let go of its memory, and the kernel
// removes it from /proc/self/task only after that.
void checkThatNoThreadRemains() {
    int threads = 0;
    waitFor([&threads] { return (threads = kivo::test::threadCount()) == 1; }, 5s);
    if (threads != 1) {
        std::fprintf(stderr, "%d threads still running as the static objects go\n", threads);
        std::_Exit(3);
    }
}

// The status the hosts end with, kept also when the exit's wait for Python
// runs out.
const int hostStatus = 7;

// A host as a program would be: the console started from Python, the core
// run until Python stops it, then the end of main, which ends the process
// with its static objects.
int consoleHost(unsigned short port, bool threadsMayRemain) {
    if (!threadsMayRemain)
        std::atexit(&checkThatNoThreadRemains);
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    const auto python = core->plugin<kivo::plugins::python::Python>();
    core->plugin<kivo::plugins::netconsole::NetConsole>();
    {
        kivo::plugins::python::PythonLock lock(*python);
        boost::python::dict locals;
        python->exec("kivo.plugins.netconsole.NetConsole.start(" + std::to_string(port) + ")", locals,
                     kivo::plugins::python::OutputStream::ptr(), kivo::plugins::python::OutputStream::ptr());
    }
    core->run();
    std::exit(hostStatus);
}

} // namespace

// The host returns from main while the console's threads are busy: one
// client streams a long line that is still arriving, another stops the
// core and then sits idle, or the client's own code is still running. The
// threads are gone before the static objects go, and the process ends with
// status 0 every time, and soon. Code that stays inside one native call
// cannot be interrupted and its thread outlives the wait, but the wait
// stays bounded.
TEST(NetConsoleExit, AHostThatReturnsFromMainWithClientsConnectedEndsCleanly) {
    struct Row {
        const char* name;
        int rounds;
        // What the busy client sends; it stops the core itself when
        // stopsTheCore, else the idle client does.
        std::string busy;
        bool stopsTheCore;
        bool threadsMayRemain;
    } rows[] = {
        {"a client streaming an 8 MiB line", 20, std::string(8 << 20, 'x'), false, false},
        {"a client's code still running", 3, "kivo.core.Core.stop()\nwhile True: pass\n", true, false},
        {"a client's code inside one long native call", 1, "kivo.core.Core.stop(); sum(range(10**15))\n", true, true},
    };
    Watchdog watchdog(280s, "console host exit");
    RunFolder folder(hostLogProperties());
    for (const Row& row : rows)
        for (int round = 0; round < row.rounds; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            std::remove(hostLog);
            const unsigned short port = kivo::test::freePort();
            // Forked here, while the test's other threads wait: forked beside
            // a thread making the client, the host could wait for ever for
            // an allocator lock that thread held.
            kivo::test::ChildProcess child([port, &row] { return consoleHost(port, row.threadsMayRemain); });
            ProcessResult result;
            std::thread host([&] { result = child.wait(30s); });
            {
                const std::unique_ptr<ConsoleClient> idle = connectTo(port);
                const std::unique_ptr<ConsoleClient> busy = idle ? connectTo(port) : nullptr;
                if (busy) {
                    EXPECT_EQ(idle->answer(), "> ");
                    EXPECT_EQ(busy->answer(), "> ");
                    EXPECT_TRUE(waitFor(hostIsRunning, 20s));
                    std::thread sender([&] {
                        try {
                            busy->send(row.busy);
                        } catch (const std::exception&) {
                            // The host may be gone before all of it is sent.
                        }
                    });
                    if (!row.stopsTheCore)
                        idle->send("kivo.core.Core.stop()\n");
                    sender.join();
                }
                host.join();
                ASSERT_TRUE(busy) << "the host did not listen: status " << result.exitCode << ", signal "
                                  << result.signal << (result.timedOut ? ", timed out: " : ": ") << result.err;
            }
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.signal, 0) << result.err;
            EXPECT_EQ(result.exitCode, hostStatus) << result.err;
        }
}

// A client leaves a daemon thread calling into the system from Python and
// stops the core; the host returns from main. The console's threads end
// first, then that thread is frozen before the static objects it calls
// into go: the host ends with its own status every time, and nothing
// reaches standard error.
TEST(NetConsoleExit, AHostEndsWithItsOwnStatusWhileAClientsPythonThreadCallsIntoIt) {
    Watchdog watchdog(280s, "console host exit with a python thread");
    RunFolder folder(hostLogProperties());
    folder.write("bin/busy.py", kivo::test::busyThreadScript());
    folder.write("bin/nothing.py", "");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::remove(hostLog);
        const unsigned short port = kivo::test::freePort();
        ProcessResult result;
        std::thread host([&] {
            result = kivo::test::runScriptHost({"nothing.py", "7", "--console=" + std::to_string(port)});
        });
        {
            const std::unique_ptr<ConsoleClient> client = connectTo(port);
            if (client) {
                EXPECT_EQ(client->answer(), "> ");
                EXPECT_EQ(client->exchange("kivo.plugins.python.Python.exec_file('busy.py', {})\n"), "> ");
                EXPECT_TRUE(waitFor(hostIsRunning, 20s));
                client->send("kivo.core.Core.stop()\n");
            }
            host.join();
            ASSERT_TRUE(client) << "the host did not listen: " << result.err;
        }
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.exitCode, 7) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, kivo::test::scriptHostExitWork());
    }
}
