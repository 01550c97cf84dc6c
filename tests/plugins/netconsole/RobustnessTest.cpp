#include "tests/plugins/netconsole/NetConsoleFixture.h"

#include "core/LogLevel.h"
#include "tests/support/StandardStreams.h"
#include "tests/support/Wait.h"

#include <algorithm>
#include <map>
#include <thread>

#include <sys/socket.h>

using kivo::core::LogLevel;
using kivo::test::ConsoleClient;
using kivo::test::NetConsoleTest;
using kivo::test::StandardStreamsCapture;
using kivo::test::Watchdog;
using kivo::test::endingWith;
using kivo::test::waitFor;
using namespace std::chrono_literals;

namespace {

const std::string connectionLog = "kivo.plugins.netconsole.connection";

// The lines of a text, without their line feeds; a rest without one is
// left out.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::function<bool(const std::string&)> holdingLines(std::size_t count) {
    return [count](const std::string& text) {
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
    };
}

} // namespace


// The client goes while its code prints: the next print fails, the code
// ends with its traceback going nowhere, and the server serves the next
// client. Without MSG_NOSIGNAL-style sends the process would die of SIGPIPE.
// Nothing of it reaches the process's own standard streams.
TEST_F(NetConsoleTest, AClientLeavingDuringAMillionLinesEndsOnlyItsCode) {
    Watchdog watchdog(60s, "disconnect during output");
    const unsigned short port = startConsole();
    StandardStreamsCapture streams;
    {
        ConsoleClient client(port);
        ASSERT_EQ(client.answer(), "> ");
        client.send("for i in range(1000000): print(i)\n");
        ASSERT_TRUE(client.readUntil([](const std::string& text) { return text.size() > 100000; }).size() > 100000);
        client.reset();
    }
    EXPECT_TRUE(waitFor([&] { return log.contains(connectionLog, LogLevel::WARN, "exception in python exec: <unknown>"); }, 30s));
    EXPECT_EQ(streams.text(), "");
    EXPECT_TRUE(loggedStartingWith(connectionLog, LogLevel::WARN, "write failed: "));
    ConsoleClient next(port);
    EXPECT_EQ(next.answer(), "> ");
    EXPECT_EQ(next.exchange("=1\n"), "1\n> ");
}

// A client that sends code producing endless output and never reads holds
// the Python lock only until its write deadline; then it is closed and
// the other client, waiting behind it, is served.
TEST_F(NetConsoleTest, AClientThatNeverReadsIsClosedAfterTheWriteDeadline) {
    Watchdog watchdog(90s, "client that never reads");
    const unsigned short port = startConsole();
    ConsoleClient stalled(port);
    ASSERT_EQ(stalled.answer(), "> ");
    stalled.send("for i in range(10**7): print('x' * 100)\n");
    ConsoleClient other(port);
    other.send("=1\n");
    EXPECT_EQ(other.answer(2, 60s), "> 1\n> ");
    EXPECT_TRUE(log.contains(connectionLog, LogLevel::WARN,
                             "client stopped reading, write timed out after 5 seconds, closing connection"));
    EXPECT_TRUE(stalled.closedByPeer());
}

// Two clients on two ports, so two service threads run their chunks at
// once: each receives exactly its own output, in order, and one prompt.
TEST_F(NetConsoleTest, TwoClientsOutputStaysApart) {
    Watchdog watchdog(60s, "two clients");
    const unsigned short ports[] = {startConsole(), startConsole()};
    constexpr int lines = 2000;
    std::string expected[2];
    std::string received[2];
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
        const std::string name = c == 0 ? "first" : "second";
        for (int i = 0; i < lines; ++i)
            expected[c] += name + " " + std::to_string(i) + "\n";
        expected[c] += "> ";
        clients.emplace_back([&, c, name] {
            ConsoleClient client(ports[c]);
            if (client.answer() != "> ")
                return;
            client.send("for i in range(" + std::to_string(lines) + "): print('" + name + "', i)\n");
            received[c] = client.answer();
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(received[0], expected[0]);
    EXPECT_EQ(received[1], expected[1]);
}

// A Python thread and another client's code write to one client's stream
// at once. The server's end of that stream gets a small send buffer, so
// the sends keep waiting for the reader, and a waiting writer lets the GIL
// go: every line must still arrive whole, and once.
TEST_F(NetConsoleTest, AStreamWrittenByTwoThreadsAtOnceDeliversEveryLineWhole) {
    Watchdog watchdog(60s, "shared stream");
    const unsigned short port = startConsole();
    constexpr int lines = 1000;
    ConsoleClient owner(port);
    ASSERT_EQ(owner.answer(), "> ");
    ASSERT_EQ(owner.exchange("import sys; kivo.globals['shared'] = sys.stdout\n"), "> ");
    const int serverEnd = owner.serverEnd();
    ASSERT_GE(serverEnd, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(serverEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    ConsoleClient writer(port);
    ASSERT_EQ(writer.answer(), "> ");
    const std::string count = std::to_string(lines);
    const std::string padding = std::string(80, '.');
    writer.send("import threading; s = kivo.globals['shared']\n"
                "t = threading.Thread(target=lambda s=s: [s.write('thread %d " + padding + "\\n' % i) for i in range(" +
                count + ")]); t.start()\n"
                "for i in range(" + count + "): s.write('client %d " + padding + "\\n' % i)\n"
                "t.join()\n");
    const std::vector<std::string> got = linesOf(owner.readUntil(holdingLines(2 * lines), 30s));
    EXPECT_EQ(writer.answer(), "> ");

    std::map<std::string, int> seen;
    for (const std::string& line : got)
        ++seen[line];
    ASSERT_EQ(got.size(), 2u * lines);
    for (const std::string who : {"thread", "client"})
        for (int i = 0; i < lines; ++i) {
            const std::string line = who + " " + std::to_string(i) + " " + padding;
            EXPECT_EQ(seen[line], 1) << line;
        }
    // The owner's own lines still work afterwards.
    EXPECT_EQ(owner.exchange("=2+2\n"), "4\n> ");
}
