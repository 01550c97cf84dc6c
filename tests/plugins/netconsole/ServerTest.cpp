/*
 * Checks the network console plug-in's server from outside. Loading alone publishes the plug-in to
 * Python without listening. Each start binds one loopback listener and adds one thread. Bad or
 * taken ports are refused and leave nothing behind, and a failed accept does not stop later
 * accepts. Destroying a plug-in made outside the core closes its clients and ends its threads. The
 * tests see the server only through log categories and messages, thread counts, the process's
 * listening addresses and real client sockets, so the assertions depend on the exact log texts.
 */
#include "tests/plugins/netconsole/NetConsoleFixture.h"

#include "core/LogLevel.h"
#include "plugins/netconsole/plugin.h"
#include "tests/support/CpuTime.h"
#include "tests/support/Wait.h"

#include <asio/system_error.hpp>

#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using kivo::core::LogLevel;
using kivo::test::ConsoleClient;
using kivo::test::NetConsoleTest;
using kivo::test::PythonTest;
using kivo::test::Watchdog;
using kivo::test::endingWith;
using kivo::test::listeningAddresses;
using kivo::test::threadCount;
using kivo::test::waitFor;
using namespace std::chrono_literals;

namespace {

// Log categories matched below: the plug-in itself, its server and its per-client connections.
const std::string pluginLog = "kivo.plugins.netconsole";
const std::string serverLog = "kivo.plugins.netconsole.server";
const std::string connectionLog = "kivo.plugins.netconsole.connection";

std::string loopback(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// Starts a server of the plug-in on a port that was free a moment ago; 0
// when none could be had.
unsigned short startOnAFreePort(kivo::plugins::netconsole::Plugin& plugin) {
    // A port found free can be taken before start binds it; start then throws asio::system_error
    // and another port is tried, at most five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        try {
            const unsigned short port = kivo::test::freePort();
            plugin.start(port);
            return port;
        } catch (const asio::system_error&) {
        }
    }
    // Callers assert a nonzero port, so running out of attempts fails the test instead of
    // throwing.
    return 0;
}

} // namespace

TEST_F(NetConsoleTest, LoadingRegistersTheClassesAndPublishesThePluginWithoutListening) {
    // The comparison is with the whole list, so loading logs exactly these two messages, in this
    // order, under the plug-in's category.
    EXPECT_EQ(log.messages(pluginLog), (std::vector<std::string>{"initialize()", "registering python binding"}));
    EXPECT_EQ(log.messages("kivo.plugins.netconsole.python"),
              std::vector<std::string>{"registering netconsole python bindings"});
    // The first three classes of the method resolution order show that the published object is the
    // implementation class, derived from the Python-visible interface and the core's plug-in base.
    EXPECT_EQ(text("[c.__name__ for c in type(kivo.plugins.netconsole.NetConsole).__mro__[:3]]"),
              "['kivo.plugins.netconsole.NetConsoleImpl', 'kivo.plugins.netconsole.NetConsole', 'kivo.core.Plugin']");
    EXPECT_EQ(text("type(kivo.core.Core.plugin('kivo.plugins.netconsole')).__name__"),
              "kivo.plugins.netconsole.NetConsoleImpl");
    EXPECT_EQ(pythonFailure("type(kivo.plugins.netconsole.NetConsole)()"),
              "RuntimeError: This class cannot be instantiated from Python");
    // Loading started no server: nothing listens yet.
    EXPECT_TRUE(listeningAddresses().empty());
}

TEST_F(NetConsoleTest, StartListensOnLoopbackOnlyAndGreetsEachClient) {
    const unsigned short port = startConsole();
    EXPECT_TRUE(log.contains(pluginLog, LogLevel::NOTICE, "starting netconsole on port " + std::to_string(port)));
    EXPECT_TRUE(log.contains(serverLog, LogLevel::INFO, "listening on port " + std::to_string(port)));
    // Exactly one address, the loopback one: nothing is bound on other interfaces.
    EXPECT_EQ(listeningAddresses(), std::vector<std::string>{loopback(port)});

    auto client = std::make_unique<ConsoleClient>(port);
    EXPECT_EQ(client->answer(), "> ");
    EXPECT_TRUE(log.contains(serverLog, LogLevel::INFO, "new connection"));
    // The server logs the peer's address, which is the client's own local port.
    EXPECT_TRUE(log.contains(serverLog, LogLevel::INFO, "connection from " + loopback(client->localPort())));
    EXPECT_TRUE(log.contains(connectionLog, LogLevel::INFO, "new connection"));
    EXPECT_TRUE(log.contains(connectionLog, LogLevel::DEBUG, "Connection()"));
    // A carriage return before the line feed is accepted; the debug log shows the received bytes
    // with the line feed escaped and the carriage return raw.
    EXPECT_EQ(client->exchange("=1\r\n"), "1\n> ");
    EXPECT_TRUE(log.contains(connectionLog, LogLevel::DEBUG, "received: '=1\r\\n'"));

    // The connection is torn down after the client goes, so the test polls for the destructor's
    // message; the end of file is logged as a warning.
    client.reset();
    EXPECT_TRUE(waitFor([&] { return log.contains(connectionLog, LogLevel::DEBUG, "~Connection()"); }));
    EXPECT_TRUE(log.contains(connectionLog, LogLevel::WARN, "error occured: End of file"));
}

TEST_F(NetConsoleTest, EachStartAddsAServerAndAThread) {
    const int before = threadCount();
    const unsigned short first = startConsole();
    const unsigned short second = startConsole();
    // Each start adds exactly one thread, so two starts add two.
    EXPECT_EQ(threadCount(), before + 2);
    std::vector<std::string> expected{loopback(first), loopback(second)};
    // Sorted so the comparison does not depend on which port is lower.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listeningAddresses(), expected);
    for (unsigned short port : {first, second}) {
        ConsoleClient client(port);
        EXPECT_EQ(client.answer(), "> ");
        // Each server evaluates its own port number, showing both serve at once.
        EXPECT_EQ(client.exchange("=" + std::to_string(port) + "\n"), std::to_string(port) + "\n> ");
    }
}

// Without the check asio keeps the low 16 bits, and 70000 listens on 4464.
TEST_F(NetConsoleTest, APortOutsideTheRangeIsRefusedAndNothingIsAdded) {
    const int threads = threadCount();
    // Every size of Python integer reaches the check: 2**40 comes back in decimal, and 4294971296
    // (2^32 + 4000) would otherwise wrap to 4000 in 16 or 32 bits.
    for (const std::string port : {"0", "-1", "65536", "70000", "4294971296", "2**40"})
        EXPECT_EQ(pythonFailure("kivo.plugins.netconsole.NetConsole.start(" + port + ")"),
                  "RuntimeError: invalid port " + (port == "2**40" ? std::string("1099511627776") : port) +
                      ": expected 1..65535")
            << port;
    try {
        // The C++ entry point makes the same check and throws the core's error type instead of a
        // Python exception.
        console->start(70000);
        ADD_FAILURE() << "port 70000 was accepted";
    } catch (const kivo::core::error& e) {
        EXPECT_STREQ(e.what(), "invalid port 70000: expected 1..65535");
    }
    // None of the refused starts left a thread or a listener behind.
    EXPECT_EQ(threadCount(), threads);
    EXPECT_TRUE(listeningAddresses().empty());
}

TEST_F(NetConsoleTest, APortInUseRaisesAndNothingIsAdded) {
    const unsigned short port = startConsole();
    const int threads = threadCount();
    // Python sees asio's bind message; from C++ below, the asio::system_error itself escapes.
    EXPECT_EQ(pythonFailure("kivo.plugins.netconsole.NetConsole.start(" + std::to_string(port) + ")"),
              "RuntimeError: bind: Address already in use");
    EXPECT_THROW(console->start(port), asio::system_error);
    EXPECT_EQ(threadCount(), threads);
    // The first server keeps its listener and still greets clients.
    EXPECT_EQ(listeningAddresses(), std::vector<std::string>{loopback(port)});
    ConsoleClient client(port);
    EXPECT_EQ(client.answer(), "> ");
}

// With every descriptor below the limit taken, the server's accept fails
// for want of one; once descriptors are available again the waiting client
// is served.
TEST_F(NetConsoleTest, AFailedAcceptDoesNotEndAccepting) {
    Watchdog watchdog(60s, "accept failure");
    const unsigned short port = startConsole();
    {
        ConsoleClient warmUp(port);
        ASSERT_EQ(warmUp.answer(), "> ");
    }
    // The client's socket exists before the limit drops to the lowest free
    // descriptor, so only the server's accept runs out of descriptors, not
    // the client (whatever other threads open meanwhile).
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    // The old limit is saved so that every path restores it, the one where building the client
    // throws included.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open returns the lowest free descriptor; with the soft limit set to it, no new descriptor
    // can be made. If it is 12, descriptors 0 to 11 are taken and accept's new one is refused.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::unique_ptr<ConsoleClient> client;
    try {
        // The client is built on the socket made before the limit dropped, so connecting needs no
        // new descriptor.
        client = std::make_unique<ConsoleClient>(port, socket);
    } catch (...) {
        setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    const bool failed =
        waitFor([&] { return log.contains(serverLog, LogLevel::WARN, "accept failed: Too many open files"); });
    // The limit is restored before the result is checked, so a failed wait does not leave the
    // process short of descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(failed);
    // The connection that waited while accept failed is served once descriptors are available
    // again.
    EXPECT_EQ(client->answer(), "> ");
    EXPECT_EQ(client->exchange("=6*7\n"), "42\n> ");
}

// The plug-in made outside the core, so that it can be destroyed: with one
// client idle and one whose code streams output it has stopped reading,
// destruction ends the service thread and returns.
TEST_F(PythonTest, DestroyingThePluginStopsItsThreadsWithClientsConnected) {
    Watchdog watchdog(60s, "netconsole shutdown");
    // Counted before the plug-in exists, so the final comparison shows that every thread it
    // started has ended.
    const int threads = threadCount();
    auto plugin = boost::make_shared<kivo::plugins::netconsole::Plugin>(core);
    const unsigned short port = startOnAFreePort(*plugin);
    ASSERT_NE(port, 0);
    ConsoleClient idle(port), streaming(port);
    ASSERT_EQ(idle.answer(), "> ");
    ASSERT_EQ(streaming.answer(), "> ");
    streaming.send("for i in range(10**7): print(i)\n");
    // The streaming client reads past 100000 bytes and then stops reading, so the server's writes
    // to it can block.
    ASSERT_FALSE(streaming.readUntil([](const std::string& text) { return text.size() > 100000; }).empty());

    // CPU time is measured, so a shutdown that spins while the writer is blocked shows up; less
    // than ten seconds is accepted.
    const auto begin = kivo::test::processCpuTime();
    // Dropping the only reference destroys the plug-in, and its server, on this thread.
    plugin.reset();
    EXPECT_LT(kivo::test::processCpuTime() - begin, 10s);
    EXPECT_EQ(threadCount(), threads);
    // The plug-in's last message is that its thread finished: nothing is logged after that.
    EXPECT_EQ(log.messages(pluginLog).back(), "thread finished");
    EXPECT_TRUE(log.contains(pluginLog, LogLevel::INFO, "shutting down netconsole"));
    EXPECT_TRUE(log.contains(connectionLog, LogLevel::WARN, "netconsole shutting down, closing connection"));
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(streaming.closedByPeer());
    EXPECT_TRUE(listeningAddresses().empty());
}

// Destruction lets the line that is running finish and starts no other:
// the rest of the chunk the client sent is dropped. The running line waits
// until the plug-in is shutting down, and writes nothing after that.
TEST_F(PythonTest, DestroyingThePluginFinishesTheRunningLineAndStartsNoOther) {
    Watchdog watchdog(60s, "netconsole shutdown during a chunk");
    auto plugin = boost::make_shared<kivo::plugins::netconsole::Plugin>(core);
    const unsigned short port = startOnAFreePort(*plugin);
    ASSERT_NE(port, 0);
    ConsoleClient client(port);
    ASSERT_EQ(client.answer(), "> ");
    // The file's existence is the signal; the running line polls for it every 10 ms.
    const std::string release = folder.bin() + "/release";
    // One chunk of three lines: the first prints, loops until the file exists and then sets
    // finished; the last would set started.
    client.send("import os, time\n"
                "print('waiting'); exec('while not os.path.exists(\"" + release + "\"): time.sleep(0.01)'); "
                "kivo.globals['finished'] = 1\n"
                "kivo.globals['started'] = 1\n");
    // Once waiting has arrived, the first line is known to be running.
    ASSERT_EQ(client.readUntil(endingWith("waiting\n")), "waiting\n");
    std::thread releaser([&] {
        // The file is created only after shutdown has begun, so destruction starts while the line
        // is still running.
        waitFor([&] { return log.contains(pluginLog, LogLevel::INFO, "shutting down netconsole"); }, 30s);
        folder.write("bin/release", "");
    });
    // Destruction waits for the running line, which can only end once the releaser has written the
    // file.
    plugin.reset();
    releaser.join();
    // Only finished is set: the running line completed and the next one never started.
    EXPECT_EQ(text("sorted(kivo.globals)"), "['finished']");
}
