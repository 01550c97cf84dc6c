/*
 * End-to-end tests of the network console's line protocol. Each test starts a server from Python
 * on a free port through the fixture, connects real ConsoleClients over loopback, and compares the
 * bytes returned with expected transcripts. A client first reads the greeting prompt; after that,
 * each exchange sends bytes and waits for the answer that ends in a prompt. The cases cover
 * chunking and split lines, errors and tracebacks, exit calls, names kept per client, the
 * overlong-line limit, and how functions, classes and comprehensions see a client's names.
 */
#include "tests/plugins/netconsole/NetConsoleFixture.h"

#include "core/LogLevel.h"

#include <regex>

using kivo::core::LogLevel;
using kivo::test::ConsoleClient;
using kivo::test::NetConsoleTest;
using kivo::test::endingWith;
using kivo::test::matches;

namespace {

// The log category whose warnings the tests look for with log.contains.
const std::string connectionLog = "kivo.plugins.netconsole.connection";

// The full traceback, plus the following prompt, that a client gets for an undefined name in a
// one-line statement.
std::string nameError(const std::string& name) {
    return "Traceback (most recent call last):\n"
           "  File \"<string>\", line 1, in <module>\n"
           "NameError: name '" +
           name + "' is not defined\n> ";
}

} // namespace

// Each row is a fresh client; every send is answered before the next one
// goes, and the answers together must match (… stands for any text).
TEST_F(NetConsoleTest, ExchangesFollowTheLineProtocol) {
    // Each send is exchanged in turn, and expected is a pattern for matches. A send without a line
    // feed, such as "pri", is answered by the bare prompt, hence the leading "> " in several rows.
    // The zero-byte row passes its length, 36, so the embedded \0 does not cut the string short.
    // In the failing-chunk row the traceback loses its trailing "> ", because only the end of the
    // chunk gets a prompt.
    struct Row {
        std::string name;
        std::vector<std::string> sends;
        std::string expected;
    } rows[] = {
        {"expression with carriage return", {"=1+1\r\n"}, "2\n> "},
        {"names stay with the client", {"x = 5\n", "=x\n"}, "> 5\n> "},
        {"two prints in one chunk, one prompt", {"print(1)\nprint(2)\n"}, "1\n2\n> "},
        {"line split over two sends", {"pri", "nt(3)\n"}, "> 3\n> "},
        {"empty line", {"\n"}, "> "},
        {"lines and a rest in one chunk", {"a = 1\nb = 2\n=a+", "b\n"}, "> 3\n> "},
        {"output without a line feed gets one", {"print('abc', end='')\n"}, "abc\n> "},
        {"several lines in one write", {"import sys; sys.stdout.write('a\\n\\nb')\n"}, "a\n\nb\n> "},
        {"standard error comes back too", {"import sys; print('oops', file=sys.stderr)\n"}, "oops\n> "},
        {"a bare = stores nothing",
         {"=5\n", "=\n", "=__netconsole_result_helper__\n"},
         "5\n> "
         "  File \"<string>\", line 0\n    \nSyntaxError: invalid syntax\n> "
         "5\n> "},
        {"name error traceback", {"=undefined_name\n"}, nameError("undefined_name")},
        {"a failing line does not stop the chunk", {"print(1)\nundefined_name\nprint(2)\n"},
         "1\n" + nameError("undefined_name").substr(0, nameError("undefined_name").size() - 2) + "2\n> "},
        {"invalid utf-8", {"print('\xff')\n", "=1\n"},
         "…SyntaxError: (unicode error) 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte\n> "
         "1\n> "},
        {"zero byte fails its own line only",
         {std::string("print(1)\nprint(2)\0print(3)\nprint(4)\n", 36)},
         "1\nValueError: source code string cannot contain null bytes\n4\n> "},
        {"exit() does not end the host", {"exit()\n", "=7\n"}, "Traceback (most recent call last):\n…SystemExit: None\n> 7\n> "},
        {"sys.exit does not end the host", {"import sys; sys.exit(3)\n", "=8\n"}, "…SystemExit: 3\n> 8\n> "},
        {"unicode output", {"print('\xc3\xa9t\xc3\xa9')\n"}, "\xc3\xa9t\xc3\xa9\n> "},
        {"= prints through the client's own print", {"def print(x): __builtins__.print('<%s>' % x)\n", "=9\n"},
         "> <9>\n> "},
        {"= with print not callable fails like the statement", {"print = None\n", "=9\n"},
         "> …TypeError: 'NoneType' object is not callable\n> "},
    };
    const unsigned short port = startConsole();
    for (const Row& row : rows) {
        // A fresh client per row, so names bound in one row cannot leak into the next.
        ConsoleClient client(port);
        // The server greets each connection with a prompt, which must be read before the first
        // exchange.
        ASSERT_EQ(client.answer(), "> ") << row.name;
        std::string received;
        for (const std::string& bytes : row.sends)
            received += client.exchange(bytes);
        EXPECT_TRUE(matches(received, row.expected)) << row.name << "\nreceived: " << received;
    }
}

TEST_F(NetConsoleTest, ClientsKeepTheirOwnNames) {
    const unsigned short port = startConsole();
    ConsoleClient first(port), second(port);
    ASSERT_EQ(first.answer(), "> ");
    ASSERT_EQ(second.answer(), "> ");
    EXPECT_EQ(first.exchange("x = 5\n"), "> ");
    // The second client never bound x, so it gets a NameError.
    EXPECT_EQ(second.exchange("=x\n"), nameError("x"));
    EXPECT_EQ(first.exchange("=x\n"), "5\n> ");
    // The same NameError is also logged as a warning whose message reads "<unknown>".
    EXPECT_TRUE(log.contains(connectionLog, LogLevel::WARN, "exception in python exec: <unknown>"));
    // The global namespace is shared by everybody.
    EXPECT_EQ(first.exchange("kivo.globals['y'] = 6\n"), "> ");
    // Unlike client names, kivo.globals is shared, so the second client sees the first's write.
    EXPECT_EQ(second.exchange("=kivo.globals['y']\n"), "6\n> ");
}

TEST_F(NetConsoleTest, ALongLineRunsWhenItsLineFeedArrivesAfterSeveralChunks) {
    const unsigned short port = startConsole();
    ConsoleClient client(port);
    ASSERT_EQ(client.answer(), "> ");
    // "=len('" is 6 bytes and "')\n" 3, so 6 + 2991 + 3 = 3000 bytes, more than two 1023-byte
    // reads.
    const std::string line = "=len('" + std::string(2991, 'a') + "')\n";
    ASSERT_EQ(line.size(), 3000u);
    client.send(line);
    // answer() would stop at the first bare prompt, since "> " alone counts one prompt and ends
    // with "> "; waiting for the final "2991\n> " collects every chunk's answer.
    const std::string received = client.readUntil(endingWith("2991\n> "));
    // A read takes at most 1023 bytes, and each chunk without a complete
    // line is answered by the prompt alone.
    ASSERT_TRUE(std::regex_match(received, std::regex("(> ){2,}2991\n> "))) << received;
}

TEST_F(NetConsoleTest, AnOverlongLineIsRefusedAndServingGoesOn) {
    const unsigned short port = startConsole();
    ConsoleClient client(port);
    ASSERT_EQ(client.answer(), "> ");
    const std::string refused = "line too long: more than 65536 bytes without a line feed, discarded\n";
    // Unterminated: refused once it passes the limit, then dropped up to
    // its line feed, after which the next line runs.
    EXPECT_EQ(client.exchange("x = 1\n"), "> ");
    // 14 + 70000 bytes with no line feed pass the 65536-byte limit.
    client.send("print('never')" + std::string(70000, ' '));
    // The first line of this send is still the tail of the refused line and is dropped up to its
    // line feed; "=1+1" then runs and answers "2".
    client.send("print('never either')\n=1+1\n");
    const std::string received = client.readUntil(endingWith("> 2\n> "));
    ASSERT_NE(received.find(refused), std::string::npos) << received;
    // Before the refusal only bare prompts may arrive, one per chunk that held no complete line.
    EXPECT_TRUE(std::regex_match(received.substr(0, received.find(refused)), std::regex("(> )+")));
    // The refusal is sent once, not once per chunk past the limit.
    EXPECT_EQ(received.find(refused, received.find(refused) + 1), std::string::npos);
    EXPECT_EQ(received.find("never"), std::string::npos);
    EXPECT_TRUE(log.contains(connectionLog, LogLevel::WARN, "line too long, discarded"));
    // The client's names survived the refusal.
    EXPECT_EQ(client.exchange("=x\n"), "1\n> ");
}

// Each client's lines run as module code of its own: what one line binds is
// seen by the functions, lambdas, classes and comprehensions of later
// lines. Both clients bind the same names to their own values, one after
// the other, and each still sees only its own; the main namespace gets none
// of them.
TEST_F(NetConsoleTest, EachClientsLinesRunAsModuleCodeWithItsOwnNames) {
    struct Row {
        std::string name;
        // Each setup line is exchanged on its own and must answer the bare prompt.
        std::vector<std::string> setup;  // "{v}" stands for the client's value
        std::string expression;
        std::string expected;
    } rows[] = {
        {"comprehension", {"x = {v}"}, "=[x for i in range(2)]", "[{v}, {v}]"},
        {"generator expression", {"x = {v}"}, "=tuple(x for i in range(2))", "({v}, {v})"},
        {"lambda and import", {"import math", "x = {v}"}, "=(lambda: (math.floor(math.pi), x))()", "(3, {v})"},
        {"function", {"x = {v}", "def f(): return x"}, "=f()", "{v}"},
        {"import used in a function", {"import math", "def g(): return math.sqrt({v} * {v})"}, "=g()", "{v}.0"},
        {"class body", {"x = {v}", "class C: y = x; z = [x for i in range(1)]"}, "=(C.y, C.z, C.__module__)",
         "({v}, [{v}], '__main__')"},
        {"main namespace from a function", {"def h(): return sys.__name__, type(kivo).__name__"}, "=h()",
         "('sys', 'kivo.plugins.python.TreeObject')"},
        {"global", {"def k(): global counter; counter = {v}", "k()"}, "=counter", "{v}"},
    };
    // Replaces every "{v}"; the values "5" and "6" contain no "{v}", so the loop ends.
    const auto withValue = [](std::string text, const std::string& value) {
        for (std::string::size_type at; (at = text.find("{v}")) != std::string::npos;)
            text.replace(at, 3, value);
        return text;
    };
    const unsigned short port = startConsole();
    ConsoleClient first(port), second(port);
    ASSERT_EQ(first.answer(), "> ");
    ASSERT_EQ(second.answer(), "> ");
    struct Client {
        ConsoleClient& connection;
        std::string value;
    } clients[] = {{first, "5"}, {second, "6"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both clients run all their setup lines before either evaluates the expression, so if
        // names were shared, the second client's binding would overwrite the first's and the first
        // client's answer would show it.
        for (Client& client : clients)
            for (const std::string& line : row.setup)
                EXPECT_EQ(client.connection.exchange(withValue(line, client.value) + "\n"), "> ");
        for (Client& client : clients)
            EXPECT_EQ(client.connection.exchange(row.expression + "\n"), withValue(row.expected, client.value) + "\n> ");
    }
    // The main module's namespace must hold none of the clients' names, not even the helper that
    // "=" uses.
    for (const char* name : {"x", "math", "f", "C", "counter", "__netconsole_result_helper__"})
        EXPECT_EQ(text(std::string("'") + name + "' in __import__('__main__').__dict__"), "False") << name;
}
