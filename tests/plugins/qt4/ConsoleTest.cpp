/*
 * Drives a Console widget through its slots, its sendString signal and simulated key presses. It
 * then reads back the transcript and log tabs, the history and the Scintilla input to check
 * echoing, key routing, history walking and storage, styling and focus. The fixture makes a new
 * Console per row with fresh(), whose connection collects every sent string in `sent`. view()
 * finds a tab's QTextEdit by its label, and type() seeds the input with the caret at its end.
 * describe() renders a view as lines of colour runs, so prefix and text colours compare as plain
 * strings; most tests are tables of rows under SCOPED_TRACE.
 */
#include "plugins/qt4/Console.h"
#include "plugins/qt4/Scintilla.h"
#include "tests/plugins/qt4/QtApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

#include <QFontMetrics>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using kivo::plugins::qt4::Console;
using kivo::plugins::qt4::ConsoleHistory;
using kivo::plugins::qt4::ConsoleStyle;
using kivo::plugins::qt4::Scintilla;
using kivo::test::LogCapture;
using kivo::test::QtApplication;

namespace {

// Uses QColor::name(), the same form colourOf() yields, so expected and observed colours compare
// as equal strings.
std::string colour(Qt::GlobalColor colour) { return QColor(colour).name().toStdString(); }

// Written for fragments whose format sets no foreground brush, that is, text drawn in the view's
// own text colour.
const std::string noColour = "default";

std::string colourOf(const QTextCharFormat& format) {
    // Checks the property first, because foreground() on a format without one still returns a
    // default brush, which would hide whether a colour was set at all.
    return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color().name().toStdString()
                                                            : noColour;
}

// One run of text in one colour, as describe() writes it.
std::string run(const std::string& colour, const std::string& text) { return "{" + colour + "}" + text; }

// The lines of a view, each as its runs of one colour; the empty block
// that every written line leaves behind is not a line.
std::vector<std::string> describe(const QTextEdit* view) {
    std::vector<std::string> lines;
    // Each QTextBlock is one displayed line of the view.
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        std::string line;
        std::string current;
        for (QTextBlock::iterator piece = block.begin(); !piece.atEnd(); ++piece) {
            const QTextFragment fragment = piece.fragment();
            const std::string colour = colourOf(fragment.charFormat());
            // A new run opens only at the start of a line or where the colour changes, so
            // neighbouring fragments of one colour merge: a red "> " then two gray fragments "1"
            // and "+2" give run(red, "> ") + run(gray, "1+2").
            if (line.empty() || colour != current)
                line += "{" + colour + "}";
            // Remembered so that the next fragment of the same block can join this run.
            current = colour;
            line += fragment.text().toStdString();
        }
        // An empty block still adds an empty string, so blank lines inside the view stay visible
        // as lines.
        lines.push_back(line);
    }
    // Only the one trailing empty block left after a final newline is dropped; a document always
    // has at least one block, so an empty view gives no lines.
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// The plain lines of a tab log.
std::vector<std::string> linesOf(const QTextEdit* view) {
    std::vector<std::string> lines;
    // Splitting keeps empty lines between others, so an empty output line still appears as "".
    for (const QString& line : view->toPlainText().split(QLatin1Char('\n')))
        lines.push_back(line.toStdString());
    // As in describe(), only the piece after a final newline goes: "a\nb\n" gives {"a", "b"}, and
    // an empty log gives no lines.
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Keeps the order entries() returns, which the tests expect to be newest first.
std::vector<std::string> entriesOf(const ConsoleHistory& history) {
    std::vector<std::string> entries;
    for (const QString& entry : history.entries())
        entries.push_back(entry.toStdString());
    return entries;
}

// Reads the bytes as UTF-8, so literals with multibyte sequences reach Qt as single characters.
QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

// Application and log capture live for the whole test; SetUp() makes the first console so tests
// without rows can use `console` at once.
class ConsoleTest : public ::testing::Test {
protected:
    // Declared before console, so it is constructed first and destroyed after the console.
    QtApplication application;
    LogCapture log;
    std::unique_ptr<Console> console;
    // Every string sendString emitted since the last fresh(), in emission order.
    std::vector<std::string> sent;

    void SetUp() override { fresh(); }

    // A new console; what it sends is collected in `sent`.
    Console& fresh() {
        // No parent, so the unique_ptr alone owns the console; reset() deletes the previous
        // console, and its connections with it.
        console.reset(new Console(nullptr));
        // Cleared before connecting so that a row never sees sends of an earlier console.
        sent.clear();
        // Made anew for each console, since deleting the old console dropped the previous
        // connection.
        QObject::connect(console.get(), &Console::sendString,
                         [this](const QString& text) { sent.push_back(text.toStdString()); });
        return *console;
    }

    // findChild searches recursively and returns the first match, so this relies on the console
    // holding one Scintilla.
    Scintilla* input() { return console->findChild<Scintilla*>(); }

    // The view of the named tab ("console" is the transcript).
    QTextEdit* view(const char* name) {
        QTabWidget* tabs = console->findChild<QTabWidget*>();
        for (int i = 0; i < tabs->count(); ++i) {
            // Exact label match: "console", "in", "out" and "error" pick the transcript and the
            // three logs.
            if (tabs->tabText(i) != QLatin1String(name))
                continue;
            QWidget* page = tabs->widget(i);
            // A page may be the QTextEdit itself or a container holding one; both shapes are
            // accepted.
            if (QTextEdit* view = qobject_cast<QTextEdit*>(page))
                return view;
            return page->findChild<QTextEdit*>();
        }
        return nullptr;
    }

    // The input as typed so far, with the caret at its end.
    void type(const std::string& utf8) {
        // Sets the whole text at once rather than by key presses, so the text never passes through
        // the editor's key handling.
        console->showInput(text(utf8));
        int line = 0;
        int index = 0;
        input()->lineIndexFromPosition(input()->length(), &line, &index);
        input()->setCursorPosition(line, index);
    }

    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // The event goes to the input editor itself, so no focus setup is needed.
        QTest::keyClick(input(), static_cast<Qt::Key>(key), modifiers);
    }
};

} // namespace

TEST_F(ConsoleTest, CtrlReturnEchoesTheTrimmedInputSendsItWholeAndClearsIt) {
    // The rows expect red for a command's first prompt, darkRed for continuation prompts and gray
    // for the command text.
    const std::string red = colour(Qt::red), darkRed = colour(Qt::darkRed), gray = colour(Qt::gray);
    struct Row {
        std::string name;
        std::string typed;
        std::string sent;
        std::vector<std::string> transcript;
        std::vector<std::string> inLog;
    } rows[] = {
        {"one expression between blanks", "  1+2 \t", "1+2", {run(red, "> ") + run(gray, "1+2")}, {"1+2"}},
        {"three lines",
         "a = 1\nb = 2\nprint(a + b)\n",
         "a = 1\nb = 2\nprint(a + b)",
         {run(red, "> ") + run(gray, "a = 1"), run(darkRed, "> ") + run(gray, "b = 2"),
          run(darkRed, "> ") + run(gray, "print(a + b)")},
         {"a = 1", "b = 2", "print(a + b)"}},
        {"an indented line keeps its tab",
         "if x:\n\tpass",
         "if x:\n\tpass",
         {run(red, "> ") + run(gray, "if x:"), run(darkRed, "> ") + run(gray, "\tpass")},
         {"if x:", "\tpass"}},
        {"empty input", "", "", {run(red, "> ")}, {""}},
        {"markup and runs of blanks show literally",
         "'<b>a  &amp;   b</b>' \"&lt;\"",
         "'<b>a  &amp;   b</b>' \"&lt;\"",
         {run(red, "> ") + run(gray, "'<b>a  &amp;   b</b>' \"&lt;\"")},
         {"'<b>a  &amp;   b</b>' \"&lt;\""}},
    };
    // Each row: the input is trimmed at both ends, echoed line by line with prompts, sent in one
    // piece, logged, stored in history and cleared.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        type(row.typed);
        press(Qt::Key_Return, Qt::ControlModifier);
        // A command of several lines is still one emission carrying the whole trimmed text.
        EXPECT_EQ(sent, std::vector<std::string>{row.sent});
        EXPECT_EQ(describe(view("console")), row.transcript);
        // The "in" tab logs the echoed lines without prompts; empty input still logs one empty
        // line.
        EXPECT_EQ(linesOf(view("in")), row.inLog);
        // Every evaluated command enters the history, the empty one included.
        EXPECT_EQ(entriesOf(console->history()), std::vector<std::string>{row.sent});
        EXPECT_EQ(input()->text().toStdString(), "");
    }
}

// Only Ctrl with Return, Up or Down and no further modifier belongs to the console; the other
// combinations reach the editor, which breaks the line or ignores the key.
TEST_F(ConsoleTest, KeysGoToTheConsoleOrToTheEditor) {
    struct Row {
        std::string name;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::vector<std::string> sent;
        std::string input;
    } rows[] = {
        {"Ctrl+Return evaluates", Qt::Key_Return, Qt::ControlModifier, {"x"}, ""},
        {"Ctrl+Up recalls the newest entry", Qt::Key_Up, Qt::ControlModifier, {}, "old"},
        {"Ctrl+Down from a fresh input is empty", Qt::Key_Down, Qt::ControlModifier, {}, ""},
        {"Shift+Ctrl+Up is the editor's", Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier, {}, "x"},
        {"plain Return breaks the line", Qt::Key_Return, Qt::NoModifier, {}, "x\n"},
        {"keypad Enter breaks the line", Qt::Key_Enter, Qt::KeypadModifier, {}, "x\n"},
        {"Ctrl+Enter on the keypad is the editor's, which has no use for it", Qt::Key_Enter,
         Qt::ControlModifier | Qt::KeypadModifier, {}, "x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        // One older entry gives Ctrl+Up something to recall in place of the typed "x".
        console->history().add("old");
        type("x");
        press(row.key, row.modifiers);
        EXPECT_EQ(sent, row.sent);
        EXPECT_EQ(input()->text().toStdString(), row.input);
    }
}

TEST(ConsoleHistoryTest, AddsAndWalksEntries) {
    // A step is "<" (previous), ">" (next) or "+" and a command to add.
    struct Row {
        std::string name;
        std::vector<std::string> steps;
        std::vector<std::string> shown;
        std::vector<std::string> entries;
    } rows[] = {
        {"back to the oldest and forward past the newest",
         {"+first", "+second", "+third", "<", "<", "<", "<", ">", ">", ">", ">"},
         {"third", "second", "first", "first", "second", "third", "", ""},
         {"third", "second", "first"}},
        {"empty history", {"<", ">"}, {"", ""}, {}},
        {"the same command twice in a row is kept once", {"+a", "+a"}, {}, {"a"}},
        {"equal commands further back stay", {"+first", "+second", "+first"}, {}, {"first", "second", "first"}},
        {"an empty command is an entry, once", {"+", "+"}, {}, {""}},
        {"adding starts again below the newest", {"+a", "+b", "<", "<", "+c", "<", "<"}, {"b", "a", "c", "b"},
         {"c", "b", "a"}},
        {"next from a fresh input stays empty", {"+a", ">", "<"}, {"", "a"}, {"a"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a new, empty history outside any console.
        ConsoleHistory history;
        std::vector<std::string> shown;
        for (const std::string& step : row.steps) {
            // Trace of "adding starts again below the newest": after +a and +b, "<" shows b, then
            // a; +c resets the position, so "<" shows c, then b.
            if (step == "<")
                shown.push_back(history.previous().toStdString());
            else if (step == ">")
                shown.push_back(history.next().toStdString());
            else
                history.add(text(step.substr(1)));
        }
        EXPECT_EQ(shown, row.shown);
        EXPECT_EQ(entriesOf(history), row.entries);
    }
}

TEST_F(ConsoleTest, HistoryIsStoredAsQt43StreamBytes) {
    // Added oldest first; the stored bytes below keep that order, while entries() lists them
    // newest first.
    console->history().add("a");
    console->history().add(text("b\xc3\xa9"));
    // Count 2, then the oldest first: UTF-16 big-endian with byte lengths.
    const QByteArray stored = QByteArray::fromHex("00000002"
                                                  "00000002 0061"
                                                  "00000004 0062 00e9");
    // Compared as spaced hex text so that a mismatch prints readably.
    EXPECT_EQ(console->saveState().toHex(' ').toStdString(), stored.toHex(' ').toStdString());

    // The rows expect false only when the stream holds no entries and the history stays empty;
    // restored entries land above existing ones, and a repeated restored entry collapses like
    // add().
    struct Row {
        std::string name;
        std::vector<std::string> before;
        QByteArray bytes;
        bool result;
        std::vector<std::string> after;
    } rows[] = {
        {"into an empty history", {}, stored, true, {"b\xc3\xa9", "a"}},
        {"restored entries are the newest", {"keep"}, stored, true, {"b\xc3\xa9", "a", "keep"}},
        {"repeated entries collapse", {}, QByteArray::fromHex("00000002 00000002 0078 00000002 0078"), true, {"x"}},
        {"no entries into an empty history", {}, QByteArray::fromHex("00000000"), false, {}},
        {"no entries into a filled history", {"keep"}, QByteArray::fromHex("00000000"), true, {"keep"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        for (const std::string& entry : row.before)
            console->history().add(text(entry));
        EXPECT_EQ(console->restoreState(row.bytes), row.result);
        EXPECT_EQ(entriesOf(console->history()), row.after);
        // After a restore, previous() starts from the newest entry, the first of `after`, or ""
        // when there is none.
        EXPECT_EQ(console->history().previous().toStdString(), row.after.empty() ? "" : row.after.front());
    }
}

TEST_F(ConsoleTest, MalformedStoredHistoryIsRefusedAndChangesNothing) {
    // Without the refusal the huge count would loop two thousand million
    // times over a stream that has run dry.
    kivo::test::Watchdog watchdog(std::chrono::seconds(30), "restoring stored histories");
    struct Row {
        std::string name;
        QByteArray bytes;
    } rows[] = {
        {"empty", QByteArray()},
        {"count cut short", QByteArray::fromHex("000000")},
        {"count without entries", QByteArray::fromHex("00000001")},
        {"fewer entries than counted", QByteArray::fromHex("00000002 00000002 0061")},
        {"huge count", QByteArray::fromHex("7fffffff 00000002 0061")},
        {"negative count", QByteArray::fromHex("ffffffff 00000002 0061")},
        {"negative count alone", QByteArray::fromHex("ffffffff")},
        {"odd string length", QByteArray::fromHex("00000001 00000003 006100")},
        {"string longer than the bytes", QByteArray::fromHex("00000001 00000010 0061")},
        {"bytes after the history", QByteArray::fromHex("00000001 00000002 0061 00")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        // A known entry before each restore shows that a refused stream leaves the history exactly
        // as it was, neither cleared nor partly filled.
        console->history().add("keep");
        EXPECT_FALSE(console->restoreState(row.bytes));
        EXPECT_EQ(entriesOf(console->history()), std::vector<std::string>{"keep"});
    }
    // Checked once after all rows, so the refusal must be logged under the console's category at
    // least once.
    EXPECT_TRUE(log.contains("kivo.plugins.qt4.console", 400, "refusing a stored history that is malformed or truncated"));
}

TEST_F(ConsoleTest, OutputInfoAndErrorLinesHaveTheirPrefixesAndColours) {
    // Output prompts are green on the first line and darkGreen after, with text in the default
    // colour; errors are red throughout with "! ", info green throughout with "# ".
    const std::string green = colour(Qt::green), darkGreen = colour(Qt::darkGreen), red = colour(Qt::red);
    const std::string markup = "<i>a &amp;   b</i> &lt;";
    struct Row {
        std::string name;
        // A pointer to a member slot lets one table drive receivedString, error and info alike on
        // the current console.
        void (Console::*slot)(const QString&);
        std::string text;
        std::vector<std::string> transcript;
        std::vector<std::string> outLog;
        std::vector<std::string> errorLog;
    } rows[] = {
        {"output split into lines",
         &Console::receivedString,
         "one\ntwo",
         {run(green, "< ") + run(noColour, "one"), run(darkGreen, "< ") + run(noColour, "two")},
         {"one", "two"},
         {}},
        {"output with markup", &Console::receivedString, markup, {run(green, "< ") + run(noColour, markup)}, {markup}, {}},
        {"an empty output line, as print() sends it", &Console::receivedString, "", {run(green, "< ")}, {""}, {}},
        {"error", &Console::error, "bad <x>  &amp;", {run(red, "! bad <x>  &amp;")}, {}, {"bad <x>  &amp;"}},
        {"info", &Console::info, "note  <b>", {run(green, "# note  <b>")}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        (console.get()->*row.slot)(text(row.text));
        // Markup and repeated blanks in every row must show literally, not as rendered HTML.
        EXPECT_EQ(describe(view("console")), row.transcript);
        // Output goes to "out", errors to "error", info to neither, and nothing to "in".
        EXPECT_EQ(linesOf(view("out")), row.outLog);
        EXPECT_EQ(linesOf(view("error")), row.errorLog);
        EXPECT_EQ(linesOf(view("in")), std::vector<std::string>{});
    }
}

TEST_F(ConsoleTest, InputGrowsWithItsLinesUpTo400Pixels) {
    // One line's height in the lexer's default font; the rows expect 10 pixels added to the lines'
    // total, capped at 400.
    const int lineHeight = QFontMetrics(input()->lexer()->defaultFont()).height();
    struct Row {
        std::string name;
        int lines;
        int height;
    } rows[] = {
        {"one line", 1, lineHeight + 10},
        {"three lines", 3, 3 * lineHeight + 10},
        {"a hundred lines", 100, 400},
        {"one line again", 1, lineHeight + 10},
    };
    // Before any input the editor is sized for one line.
    EXPECT_EQ(input()->maximumHeight(), lineHeight + 10);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QStringList lines;
        for (int i = 0; i < row.lines; ++i)
            lines << QStringLiteral("x");
        console->showInput(lines.join(QLatin1Char('\n')));
        // Equal minimum and maximum fix the height; the last row shows that it shrinks again.
        EXPECT_EQ(input()->minimumHeight(), row.height);
        EXPECT_EQ(input()->maximumHeight(), row.height);
    }
}

TEST_F(ConsoleTest, ViewsTakeTheWidgetStyles) {
    const QFont monospace(QStringLiteral("Monospace"));
    // The expected tab stop is the width of four spaces in the monospace font.
    const qreal tabStop = QFontMetrics(monospace).horizontalAdvance(QStringLiteral("    "));
    for (const char* name : {"console", "in", "out", "error"}) {
        SCOPED_TRACE(name);
        const QTextEdit* shown = view(name);
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            EXPECT_EQ(shown->palette().color(group, QPalette::Base), QColor(Qt::black));
            EXPECT_EQ(shown->palette().color(group, QPalette::Text), QColor(Qt::white));
        }
        EXPECT_EQ(shown->font().family(), monospace.family());
        EXPECT_EQ(shown->tabStopDistance(), tabStop);
    }

    // Taken by value, so changing it affects the console only through setStyle().
    ConsoleStyle style = console->style();
    style.outView.palette.setColor(QPalette::Active, QPalette::Base, Qt::blue);
    console->setStyle(style);
    EXPECT_EQ(view("out")->palette().color(QPalette::Active, QPalette::Base), QColor(Qt::blue));
    // outView styles both the out and error logs, while the in log keeps its own style.
    EXPECT_EQ(view("error")->palette().color(QPalette::Active, QPalette::Base), QColor(Qt::blue));
    EXPECT_EQ(view("in")->palette().color(QPalette::Active, QPalette::Base), QColor(Qt::black));
    EXPECT_EQ(console->style().outView.palette.color(QPalette::Active, QPalette::Base), QColor(Qt::blue));
}

TEST_F(ConsoleTest, ReceiverThatThrowsDoesNotEscapeTheKeyPress) {
    // Connected after the fixture's collector, so Qt calls it second and the collector has already
    // recorded "x" when it throws.
    QObject::connect(console.get(), &Console::sendString, [](const QString&) { throw std::runtime_error("receiver failed"); });
    type("x");
    press(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(sent, std::vector<std::string>{"x"});
    // The input is still cleared, and the exception shows up in the console's log rather than
    // leaving the key press.
    EXPECT_EQ(input()->text().toStdString(), "");
    EXPECT_TRUE(log.contains("kivo.plugins.qt4.console", 300, "exception: receiver failed"));
}

TEST_F(ConsoleTest, FocusInputPutsTheCaretInTheInput) {
    console->show();
    console->activateWindow();
    // Focus changes take effect only in an active window, so the test waits for activation first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(console.get()));
    // Focus moves to the transcript first, so focusInput() has to move it back.
    view("console")->setFocus();
    ASSERT_TRUE(kivo::test::processEventsUntil([&] { return view("console")->hasFocus(); }));

    console->focusInput();
    EXPECT_TRUE(kivo::test::processEventsUntil([&] { return input()->hasFocus(); }));
}
