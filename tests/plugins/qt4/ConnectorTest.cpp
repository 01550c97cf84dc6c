/*
 * Tests ConsoleConnector, which runs each text sent to its sendString slot as Python and emits the
 * printed lines through onStdOut and onStdErr. It also tests the Console widget once the two are
 * wired together. The fixture records each emitted line with its channel in `received`, builds
 * connectors with a chosen locals function, and can wire one to a Console as the developer window
 * does. Text starting with '=' runs as an expression whose value is printed and kept as
 * __netconsole_result_helper__, and other text runs as statements. Failures inside the slot are
 * logged and never thrown, and the console bounds each view by a line capacity and a maximum line
 * length.
 */
#include "plugins/qt4/Console.h"
#include "plugins/qt4/ConsoleConnector.h"
#include "plugins/qt4/Scintilla.h"
#include "core/error.h"
#include "tests/plugins/python/PythonFixture.h"
#include "tests/plugins/qt4/QtApplication.h"

#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using kivo::plugins::qt4::Console;
using kivo::plugins::qt4::ConsoleConnector;
using kivo::plugins::qt4::ScriptLocalsFunction;
using kivo::plugins::qt4::Scintilla;
using kivo::test::PythonTest;
using kivo::test::QtApplication;

namespace {

// One emitted line: "out" for onStdOut, "err" for onStdErr.
struct Line {
    std::string channel;
    std::string text;
    bool operator==(const Line& other) const { return channel == other.channel && text == other.text; }
};

// Lets EXPECT_EQ print Line values when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Line& line) { return out << line.channel << ": \"" << line.text << '"'; }

Line out(const std::string& text) { return {"out", text}; }
Line err(const std::string& text) { return {"err", text}; }

std::vector<Line> traceback(int line, const std::string& error) {
    return {err("Traceback (most recent call last):"), err("  File \"<string>\", line " + std::to_string(line) + ", in <module>"),
            err(error)};
}

// The developer window's function: the same dictionary every time.
boost::python::dict keep(boost::python::dict locals) { return locals; }

class ConnectorTest : public PythonTest {
protected:
    QtApplication application;
    std::vector<Line> received;

    std::unique_ptr<ConsoleConnector> connector(ScriptLocalsFunction locals = &keep) {
        // A connector on the fixture's python with no parent. Both signals append to `received` in
        // the order they are emitted.
        std::unique_ptr<ConsoleConnector> made(new ConsoleConnector(python, locals, nullptr));
        QObject::connect(made.get(), &ConsoleConnector::onStdOut,
                         [this](const QString& line) { received.push_back(out(line.toStdString())); });
        QObject::connect(made.get(), &ConsoleConnector::onStdErr,
                         [this](const QString& line) { received.push_back(err(line.toStdString())); });
        return made;
    }

    // A connector wired to the console as the developer window wires them.
    std::unique_ptr<ConsoleConnector> wiredTo(Console& console) {
        std::unique_ptr<ConsoleConnector> made = connector();
        // Input goes from the console to the slot, output to receivedString, and errors to
        // Console::error.
        QObject::connect(&console, &Console::sendString, made.get(), &ConsoleConnector::sendString);
        QObject::connect(made.get(), &ConsoleConnector::onStdOut, &console, &Console::receivedString);
        QObject::connect(made.get(), &ConsoleConnector::onStdErr, &console, &Console::error);
        return made;
    }

    // Types the text into the console's input and presses Ctrl+Return.
    static void evaluate(Console& console, const char* typed) {
        // showInput fills the input editor, and Ctrl+Return on its Scintilla child sends the text.
        console.showInput(QString::fromUtf8(typed));
        QTest::keyClick(console.findChild<Scintilla*>(), Qt::Key_Return, Qt::ControlModifier);
    }

    // Sends each text and checks what that send alone emitted.
    struct Send {
        std::string text;
        std::vector<Line> emitted;
    };
    // `received` is cleared before each send, so each expectation covers that send alone.
    void exchange(ConsoleConnector& connector, const std::vector<Send>& sends) {
        for (const Send& send : sends) {
            SCOPED_TRACE(send.text);
            received.clear();
            connector.sendString(QString::fromStdString(send.text));
            EXPECT_EQ(received, send.emitted);
        }
    }
};

} // namespace

TEST_F(ConnectorTest, RunsTextsAndEmitsWhatTheyPrintLineByLine) {
    // Built with an explicit length so the zero byte stays inside the string.
    const std::string zeroByte("a\0b", 3);
    struct Row {
        std::string name;
        std::vector<Send> sends;
        // Rows that don't name a locals function use `keep`, so their names persist between sends.
        ScriptLocalsFunction locals = &keep;
    } rows[] = {
        {"an expression is printed", {{"=1+2", {out("3")}}}},
        {"names stay between calls", {{"x = 41", {}}, {"=x + 1", {out("42")}}}},
        {"the value is kept as the result helper", {{"=1+2", {out("3")}}, {"=__netconsole_result_helper__ * 2", {out("6")}}}},
        {"several lines are one piece of code", {{"a = 1\nb = 2\nprint(a + b)\nprint(a - b)", {out("3"), out("-1")}}}},
        {"an empty text does nothing", {{"", {}}}},
        {"a bare = is an empty expression, and keeps the old result",
         {{"=5", {out("5")}},
          {"=", {err("  File \"<string>\", line 0"), err("    "), err("SyntaxError: invalid syntax")}},
          {"=__netconsole_result_helper__", {out("5")}}}},
        {"a blank before = makes a statement",
         {{" =1", {err("  File \"<string>\", line 1"), err("    =1"), err("IndentationError: unexpected indent")}}}},
        {"output without a line break comes with the next line",
         {{"import sys; sys.stdout.write('abc')", {}}, {"print('def')", {out("abcdef")}}}},
        {"printed lines come before the traceback",
         [&] {
             std::vector<Line> emitted{out("1"), out("2")};
             for (const Line& line : traceback(3, "ValueError: x"))
                 emitted.push_back(line);
             return std::vector<Send>{{"print(1)\nprint(2)\nraise ValueError('x')", emitted}};
         }()},
        {"standard error", {{"import sys; print('careful', file=sys.stderr)", {err("careful")}}}},
        {"non-ASCII text both ways",
         {{"s = '\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80'", {}},
          {"=len(s)", {out("5")}},
          {"print(s)", {out("\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80")}}}},
        {"a zero byte in the output is kept", {{"print('a\\0b')", {out(zeroByte)}}}},
        {"a locals function that gives fresh locals forgets names",
         {{"x = 1", {}}, {"=x", traceback(1, "NameError: name 'x' is not defined")}},
         [](boost::python::dict) { return boost::python::dict(); }},
        {"the locals function's entries are seen",
         {{"=answer", {out("42")}}},
         [](boost::python::dict locals) {
             // An entry added by the locals function is visible to the code that is run.
             locals["answer"] = 42;
             return locals;
         }},
    };
    // A fresh connector for each row, so names never leak from one row into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<ConsoleConnector> connected = connector(row.locals);
        exchange(*connected, row.sends);
    }
    EXPECT_FALSE(errorPending());
}

TEST_F(ConnectorTest, FailingCodeIsLoggedAtInfo) {
    std::unique_ptr<ConsoleConnector> connected = connector();
    connected->sendString(QStringLiteral("="));
    // A bare '=' fails to compile. The test expects the Python logger at level 400 and the
    // connector's logger at level 600.
    EXPECT_TRUE(log.contains("kivo.plugins.python", 400, "aborting duo python error"));
    EXPECT_TRUE(log.contains("kivo.plugins.qt4.consoleconnector", 600, "exception: <unknown>"));
}

// As in an interactive session: what one line defines, the functions,
// lambdas, classes and comprehensions of later lines see.
TEST_F(ConnectorTest, NamesTypedEarlierAreSeenInNestedScopesTypedLater) {
    struct Row {
        std::string name;
        std::vector<std::string> texts;
        std::string printed;
    } rows[] = {
        {"function", {"import math", "def f():\n    return math.floor(2.5)", "=f()"}, "2"},
        {"lambda", {"y = 5", "g = lambda: y", "=g()"}, "5"},
        {"class body", {"y = 6", "class C:\n    v = y", "=C.v"}, "6"},
        {"comprehension", {"y = 7", "=[y for _ in range(2)]"}, "[7, 7]"},
        {"function calling a function", {"def inner(): return 8", "def outer(): return inner()", "=outer()"}, "8"},
        {"the object tree and builtins stay", {"=type(kivo).__name__ + str(len('ab'))"}, "kivo.plugins.python.TreeObject2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh connector and runs its texts in order. Only the last text, an
        // expression, prints anything.
        std::unique_ptr<ConsoleConnector> connected = connector();
        received.clear();
        for (const std::string& text : row.texts)
            connected->sendString(QString::fromStdString(text));
        EXPECT_EQ(received, std::vector<Line>{out(row.printed)});
    }
}

TEST_F(ConnectorTest, NothingLeavesTheSlot) {
    struct Row {
        std::string name;
        ScriptLocalsFunction locals;
        std::string logged;
    } rows[] = {
        {"a C++ exception", [](boost::python::dict) -> boost::python::dict { throw std::runtime_error("no locals"); },
         "exception: no locals"},
        {"a Python error around the code",
         [](boost::python::dict) -> boost::python::dict {
             PyErr_SetString(PyExc_TypeError, "bad locals");
             // Raises the Python error just set as a C++ exception, so the return after it is
             // never reached.
             boost::python::throw_error_already_set();
             return boost::python::dict();
         },
         "exception: TypeError: bad locals"},
        {"something that is no exception", [](boost::python::dict) -> boost::python::dict { throw 42; },
         "exception: unknown exception"},
    };
    // Each locals function throws in a different way: a C++ exception, a Python error, or a thrown
    // int. Each time sendString must catch it, emit nothing, log at level 300 and leave no Python
    // error set.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<ConsoleConnector> connected = connector(row.locals);
        received.clear();
        EXPECT_NO_THROW(connected->sendString(QStringLiteral("=1")));
        EXPECT_EQ(received, std::vector<Line>{});
        EXPECT_TRUE(log.contains("kivo.plugins.qt4.consoleconnector", 300, row.logged));
        EXPECT_FALSE(errorPending());
    }
}

TEST_F(ConnectorTest, StreamKeptByPythonOutlivesItsConnector) {
    std::unique_ptr<ConsoleConnector> connected = connector();
    // Python keeps a reference to the connector's stdout stream in sys.
    connected->sendString(QStringLiteral("import sys; sys.kept_stream = sys.stdout"));
    connected.reset();
    received.clear();
    // Writing to the kept stream after the connector is gone must emit nothing to `received`.
    run("import sys; sys.kept_stream.write('late\\n'); del sys.kept_stream");
    EXPECT_EQ(received, std::vector<Line>{});
}

// The console wired to a connector as the developer window wires them.
TEST_F(ConnectorTest, ConsoleShowsWhatItsCodePrints) {
    Console console(nullptr);
    std::unique_ptr<ConsoleConnector> connected = wiredTo(console);
    QTabWidget* tabs = console.findChild<QTabWidget*>();
    // Tab 0 is the transcript. Its lines start with '>' for echoed input, '<' for output and '!'
    // for errors, as the expected text shows.
    QTextEdit* transcript = tabs->widget(0)->findChild<QTextEdit*>();

    // A tab indent and HTML-like markup, which must appear as plain text with the spaces kept.
    for (const char* typed : {"for i in range(2):\n\tprint('<b>  %d</b>' % i)", "1/0"})
        evaluate(console, typed);
    EXPECT_EQ(transcript->toPlainText().toStdString(),
              "> for i in range(2):\n"
              "> \tprint('<b>  %d</b>' % i)\n"
              "< <b>  0</b>\n"
              "< <b>  1</b>\n"
              "> 1/0\n"
              "! Traceback (most recent call last):\n"
              "!   File \"<string>\", line 1, in <module>\n"
              "! ZeroDivisionError: division by zero\n");
}

// Code that prints far more than the console keeps: each view keeps its
// newest lines (the input's echo among them, the oldest gone) under one
// line at its top that says so, with the capacity in force; a view that
// dropped nothing has no such line. A line longer than a view shows is cut
// with a note of how much more it had, and the input takes the next
// command, whose echo and answer follow.
TEST_F(ConnectorTest, ConsoleKeepsTheNewestLinesOfAFloodAndGoesOnAnswering) {
    Console console(nullptr);
    EXPECT_EQ(console.capacity(), Console::DEFAULT_CAPACITY);
    // A capacity of 0 is rejected with kivo::core::error. From here on each view keeps 50 lines.
    EXPECT_THROW(console.setCapacity(0), kivo::core::error);
    console.setCapacity(50);
    std::unique_ptr<ConsoleConnector> connected = wiredTo(console);
    QTabWidget* tabs = console.findChild<QTabWidget*>();
    // A tab is either a QTextEdit itself or contains one. Its text ends with a line feed, so the
    // last split piece must be empty and is removed.
    const auto linesOf = [&](int tab) {
        QWidget* page = tabs->widget(tab);
        QTextEdit* view = qobject_cast<QTextEdit*>(page) ? qobject_cast<QTextEdit*>(page) : page->findChild<QTextEdit*>();
        QStringList lines = view->toPlainText().split(QLatin1Char('\n'));
        EXPECT_EQ(lines.takeLast(), QString());
        return lines;
    };

    const auto dropped = [](int capacity) {
        return QStringLiteral("console: older lines dropped, keeping the newest %1").arg(capacity);
    };
    // Printing 30000 x's shows this line plus a note of 20000 more, so the test implies
    // MAXIMUM_LINE_LENGTH is 10000.
    const QString longLine = QString(Console::MAXIMUM_LINE_LENGTH, QLatin1Char('x'));
    evaluate(console, "for i in range(1000):\n\tprint(i)\nprint('x' * 30000)");
    QStringList transcript, out;
    // 1000 numbers plus the long line overflow the 50 lines: "< 951", 48 lines from 952 to 999 and
    // the long line make exactly 50, and the echoed input is gone.
    for (int i = 952; i < 1000; ++i) {
        transcript << QStringLiteral("< %1").arg(i);
        out << QString::number(i);
    }
    transcript << QStringLiteral("< ") + longLine + QStringLiteral(" [... 20000 more characters]");
    out << longLine + QStringLiteral(" [... 20000 more characters]");
    EXPECT_EQ(linesOf(0), QStringList() << QStringLiteral("# ") + dropped(50) << QStringLiteral("< 951") << transcript);
    EXPECT_EQ(linesOf(2), QStringList() << dropped(50) << QStringLiteral("951") << out);
    // The input editor is emptied once the text is sent.
    EXPECT_EQ(console.findChild<Scintilla*>()->text(), QString());
    // Said as the transcript says what is no output: green, after "# ".
    const auto noteColours = [&] {
        // Collects the foreground colour of every fragment in the first block, the note. A single
        // #00ff00 means the whole note is green.
        const QTextBlock note = tabs->widget(0)->findChild<QTextEdit*>()->document()->begin();
        std::set<std::string> colours;
        for (QTextBlock::iterator part = note.begin(); !part.atEnd(); ++part)
            colours.insert(part.fragment().charFormat().foreground().color().name().toStdString());
        return colours;
    };
    EXPECT_EQ(noteColours(), std::set<std::string>{"#00ff00"});

    evaluate(console, "=6*7");
    // The echo and "< 42" push out the two oldest lines, "< 951" and "< 952", hence
    // transcript.mid(1). Tab 2 drops only "951".
    EXPECT_EQ(linesOf(0), QStringList() << QStringLiteral("# ") + dropped(50) << transcript.mid(1)
                                        << QStringLiteral("> =6*7") << QStringLiteral("< 42"));
    EXPECT_EQ(linesOf(2), QStringList() << dropped(50) << out << QStringLiteral("42"));
    // Tab 1 holds the input history, one entry per typed line. It dropped nothing, so it has no
    // note.
    EXPECT_EQ(linesOf(1), QStringList() << QStringLiteral("for i in range(1000):") << QStringLiteral("\tprint(i)")
                                        << QStringLiteral("print('x' * 30000)") << QStringLiteral("=6*7"));
    EXPECT_EQ(linesOf(3), QStringList());

    console.setCapacity(2);
    // Lowering the capacity trims the views at once, and their notes name the new capacity, 2. Tab
    // 1 now gains a note too.
    EXPECT_EQ(linesOf(0), QStringList() << QStringLiteral("# ") + dropped(2) << QStringLiteral("> =6*7")
                                        << QStringLiteral("< 42"));
    EXPECT_EQ(linesOf(1), QStringList() << dropped(2) << QStringLiteral("print('x' * 30000)") << QStringLiteral("=6*7"));
    EXPECT_EQ(noteColours(), std::set<std::string>{"#00ff00"});
    console.setCapacity(1);
    EXPECT_EQ(linesOf(0), QStringList() << QStringLiteral("# ") + dropped(1) << QStringLiteral("< 42"));
    // More room later: the note names the capacity now in force.
    console.setCapacity(3);
    console.info(QStringLiteral("more"));
    // Raising the capacity to 3 brings nothing back. The note names 3, and info() adds a line
    // after "# ".
    EXPECT_EQ(linesOf(0), QStringList() << QStringLiteral("# ") + dropped(3) << QStringLiteral("< 42")
                                        << QStringLiteral("# more"));
    // A character of two code units at the cut is kept whole or not at all.
    const QString before(Console::MAXIMUM_LINE_LENGTH - 1, QLatin1Char('x'));
    // `before` is one unit short of the limit and the emoji takes two UTF-16 units. The emoji
    // would cross the cut, so it is dropped whole, and its two units plus "y" make the 3 more
    // characters reported.
    console.receivedString(before + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("y"));
    console.setCapacity(1);
    EXPECT_EQ(linesOf(0), QStringList() << QStringLiteral("# ") + dropped(1)
                                        << QStringLiteral("< ") + before + QStringLiteral(" [... 3 more characters]"));
    // A second flood past the capacity: the view starts afresh from the
    // newest lines, still under one note.
    console.setCapacity(50);
    evaluate(console, "for i in range(100):\n\tprint(i)");
    QStringList again = QStringList() << QStringLiteral("# ") + dropped(50);
    for (int i = 50; i < 100; ++i)
        again << QStringLiteral("< %1").arg(i);
    // A flood of 100 lines at capacity 50 keeps 50 to 99, drops the echo, and leaves one note at
    // the top.
    EXPECT_EQ(linesOf(0), again);
    EXPECT_EQ(noteColours(), std::set<std::string>{"#00ff00"});
}

// The owner's function may keep Python objects of its own; the connector
// lets go of them under the lock, whichever thread deletes it. Python's
// debug allocator aborts the case when it does not.
TEST_F(ConnectorTest, OwnersPythonObjectsAreReleasedUnderTheLock) {
    std::unique_ptr<ConsoleConnector> connected;
    {
        PythonLock lock(*python);
        boost::python::dict extra;
        extra["answer"] = boost::python::str("forty-two");
        // The lambda holds `extra`, a Python dict made under the lock, so the connector's locals
        // function owns a Python object.
        connected = connector([extra](boost::python::dict locals) {
            locals.update(extra);
            return locals;
        });
    }
    received.clear();
    connected->sendString(QStringLiteral("=answer"));
    EXPECT_EQ(received, std::vector<Line>{out("forty-two")});
    // The connector is deleted here without any PythonLock held.
    connected.reset();
}
