#include "plugins/qt4/Console.h"

#include "core/error.h"

#include "plugins/qt4/Scintilla.h"
#include "plugins/qt4/guard.h"

#include <QDataStream>
#include <QFontMetrics>
#include <QIODevice>
#include <QStringList>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.qt4.console");

// Stored histories keep the layout of Qt 4.3 whatever Qt reads them.
constexpr QDataStream::Version stateVersion = QDataStream::Qt_4_3;

constexpr int maximumInputHeight = 400;

QTextEdit* newView() {
    QTextEdit* view = new QTextEdit;
    view->setReadOnly(true);
    view->setLineWrapMode(QTextEdit::NoWrap);
    // Nothing edits a view but the console, and the steps to undo its
    // writing would keep every line ever written.
    view->document()->setUndoRedoEnabled(false);
    return view;
}

// One line waiting for its view: a prefix and a text, each in its format
// (a tab log's lines have no prefix and the plain format).
struct QueuedLine {
    QString prefix;
    QString text;
    QTextCharFormat prefixFormat;
    QTextCharFormat textFormat;
};

// The lines waiting for one view, no more than it keeps: an older one would
// be dropped as soon as it was written.
struct Queue {
    QTextEdit* view = nullptr;
    // What the view's note starts with: the transcript's lines have a
    // prefix, the tab logs' have none.
    QString notePrefix;
    std::deque<QueuedLine> lines;
    // Lines were dropped from the queue: none of the view's own stays.
    bool full = false;
    // The capacity that the note above the view's lines names; 0 while the
    // view has dropped nothing and has no note.
    int noted = 0;
};

// What a view that dropped lines says at its top, as the log view says it.
QString dropNote(int capacity) {
    return QStringLiteral("console: older lines dropped, keeping the newest %1").arg(capacity);
}

// A line as a view shows it: cut after MAXIMUM_LINE_LENGTH characters,
// never inside a character, and then says how much it had.
QString shown(const QString& line) {
    if (line.size() <= Console::MAXIMUM_LINE_LENGTH)
        return line;
    qsizetype kept = Console::MAXIMUM_LINE_LENGTH;
    if (line.at(kept - 1).isHighSurrogate())
        --kept;
    return line.left(kept) + QStringLiteral(" [... %1 more characters]").arg(line.size() - kept);
}

void enqueue(Queue& queue, QueuedLine line, int capacity) {
    line.text = shown(line.text);
    queue.lines.push_back(std::move(line));
    while (queue.lines.size() > static_cast<std::size_t>(capacity)) {
        queue.lines.pop_front();
        queue.full = true;
    }
}

// Drops the view's oldest lines beyond `capacity`, below its note; every
// written line ends with a block break, so the last block is empty and no
// line. Whether it dropped any.
bool dropOldest(const Queue& queue, int capacity) {
    QTextDocument* document = queue.view->document();
    const int note = queue.noted > 0 ? 1 : 0;
    const int excess = document->blockCount() - 1 - note - capacity;
    if (excess <= 0)
        return false;
    QTextCursor oldest(document);
    oldest.movePosition(QTextCursor::NextBlock, QTextCursor::MoveAnchor, note);
    oldest.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, excess);
    oldest.removeSelectedText();
    return true;
}

// Puts the note on top of the view, or makes the one there name the
// capacity in force. A view that starts further down without a word looks
// like the whole of what was said.
void note(Queue& queue, int capacity, const ConsoleTextStyle& style) {
    if (queue.noted == capacity)
        return;
    QTextCursor cursor(queue.view->document());
    if (queue.noted > 0) {
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    } else {
        cursor.insertBlock();
        cursor.movePosition(QTextCursor::Start);
    }
    if (!queue.notePrefix.isEmpty()) {
        cursor.setCharFormat(style.prefix);
        cursor.insertText(queue.notePrefix);
    }
    cursor.setCharFormat(style.text);
    cursor.insertText(dropNote(capacity));
    queue.noted = capacity;
}

// Keeps the view's newest `capacity` lines, saying so once lines are gone.
void trim(Queue& queue, int capacity, const ConsoleTextStyle& noteStyle) {
    if (dropOldest(queue, capacity) || queue.noted > 0)
        note(queue, capacity, noteStyle);
}

// One edit for the whole queue, then the view scrolled to its end once.
void write(Queue& queue, int capacity, const ConsoleTextStyle& noteStyle) {
    if (queue.lines.empty())
        return;
    QTextDocument* document = queue.view->document();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    if (queue.full) {
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
        queue.noted = 0;
    }
    cursor.movePosition(QTextCursor::End);
    for (const QueuedLine& line : queue.lines) {
        if (!line.prefix.isEmpty()) {
            cursor.setCharFormat(line.prefixFormat);
            cursor.insertText(line.prefix);
        }
        cursor.setCharFormat(line.textFormat);
        cursor.insertText(line.text);
        cursor.insertBlock();
    }
    if (queue.full)
        note(queue, capacity, noteStyle);
    trim(queue, capacity, noteStyle);
    cursor.endEditBlock();
    queue.lines.clear();
    queue.full = false;
    queue.view->moveCursor(QTextCursor::End);
}

} // namespace

struct Console::Queues {
    Queue console, in, out, error;
    Queue* all[4] = {&console, &in, &out, &error};

    Queue& of(const QTextEdit* view) {
        for (Queue* queue : all)
            if (queue->view == view)
                return *queue;
        throw std::logic_error("a view the console does not have");
    }
};

Console::Console(QWidget* parent) : QWidget(parent, Qt::WindowFlags()) {
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    _tabs = new QTabWidget(this);
    layout->addWidget(_tabs);

    QWidget* page = new QWidget(this);
    QVBoxLayout* pageLayout = new QVBoxLayout(page);
    pageLayout->setSpacing(0);
    pageLayout->setContentsMargins(0, 0, 0, 0);

    _consoleView = newView();
    pageLayout->addWidget(_consoleView, 0);

    _input = new Scintilla(this);
    _input->setMarginWidth(1, 0);
    _input->setWrapMode(QsciScintilla::WrapCharacter);
    _input->setAutoIndent(true);
    _input->setIndentationsUseTabs(true);
    _input->setTabWidth(2);
    _input->setEolMode(QsciScintilla::EolUnix);
    _input->setCaretLineVisible(true);
    _input->setCaretLineBackgroundColor(QColor(240, 240, 240, 255));
    _input->setLexer(new QsciLexerPython(this));
    pageLayout->addWidget(_input, 0);

    _tabs->addTab(page, QStringLiteral("console"));
    _inView = newView();
    _tabs->addTab(_inView, QStringLiteral("in"));
    _outView = newView();
    _tabs->addTab(_outView, QStringLiteral("out"));
    _errorView = newView();
    _tabs->addTab(_errorView, QStringLiteral("error"));
    _queues.reset(new Queues);
    _queues->console.view = _consoleView;
    _queues->console.notePrefix = QStringLiteral("# ");
    _queues->in.view = _inView;
    _queues->out.view = _outView;
    _queues->error.view = _errorView;

    connect(_input, &QsciScintilla::linesChanged, this, &Console::adjustConsoleInputHeight);
    connect(_input, &Scintilla::controlReturnPressed, this, &Console::evaluate);
    connect(_input, &Scintilla::controlKeyUpPressed, this, &Console::historyPrevious);
    connect(_input, &Scintilla::controlKeyDownPressed, this, &Console::historyNext);
    connect(this, &Console::deferAdjustConsoleInputHeight, this, &Console::adjustConsoleInputHeight,
            Qt::QueuedConnection);

    setStyle(style());
    adjustConsoleInputHeight();
}

Console::~Console() = default;

void Console::setCapacity(int lines) {
    if (lines < 1)
        throw core::error("a console capacity must be at least 1 line, not " + std::to_string(lines));
    _capacity = lines;
    for (Queue* queue : _queues->all) {
        while (queue->lines.size() > static_cast<std::size_t>(lines)) {
            queue->lines.pop_front();
            queue->full = true;
        }
        trim(*queue, lines, _style.info);
    }
}

int Console::capacity() const { return _capacity; }

void Console::writeQueued() {
    if (_running)
        return;
    for (Queue* queue : _queues->all)
        write(*queue, _capacity, _style.info);
}

ConsoleStyle Console::style() const { return _style; }

void Console::setStyle(const ConsoleStyle& style) {
    _style = style;
    style.inView.apply(_inView);
    style.outView.apply(_outView);
    style.outView.apply(_errorView);
    style.consoleView.apply(_consoleView);
}

ConsoleHistory& Console::history() { return _history; }

QByteArray Console::saveState() const {
    QByteArray state;
    QDataStream stream(&state, QIODevice::WriteOnly);
    stream.setVersion(stateVersion);
    stream << _history;
    return state;
}

bool Console::restoreState(const QByteArray& state) {
    QDataStream stream(state);
    stream.setVersion(stateVersion);
    ConsoleHistory restored = _history;
    stream >> restored;
    if (stream.status() != QDataStream::Ok || !stream.atEnd()) {
        if (logger.isWarnEnabled())
            logger.warn("refusing a stored history that is malformed or truncated");
        return false;
    }
    _history = restored;
    return !_history.entries().empty();
}

void Console::receivedString(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (int i = 0; i < parts.size(); ++i)
        echoOutputLine(parts[i], i == 0);
}

void Console::info(const QString& text) { writeLine(QStringLiteral("# "), text, _consoleView, style().info); }

void Console::error(const QString& text) {
    writeLine(QStringLiteral("! "), text, _consoleView, style().error);
    appendLine(_errorView, text);
}

void Console::showInput(const QString& string) { _input->setText(string); }

void Console::focusInput() { _input->setFocus(Qt::OtherFocusReason); }

void Console::historyPrevious() { showInput(_history.previous()); }

void Console::historyNext() { showInput(_history.next()); }

void Console::evaluate() {
    const QString text = _input->text().trimmed();
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    _history.add(text);
    for (int i = 0; i < lines.size(); ++i)
        echoInputLine(lines[i], i == 0);
    // What the code sends while it runs is written once it has run.
    struct Running {
        Console& console;
        explicit Running(Console& console) : console(console) { console._running = true; }
        ~Running() {
            console._running = false;
            console.writeQueued();
        }
    };
    {
        Running running(*this);
        guarded(logger, [&] { Q_EMIT sendString(text); });
    }
    showInput(QString());
}

void Console::adjustConsoleInputHeight() {
    const qint64 lineHeight = QFontMetrics(_input->lexer()->defaultFont()).height();
    _input->setFixedHeight(static_cast<int>(std::min<qint64>(lineHeight * _input->lines() + 10, maximumInputHeight)));
}

void Console::writeLine(const QString& prefix, const QString& text, QTextEdit* view, const ConsoleTextStyle& style) {
    enqueue(_queues->of(view), {prefix, text, style.prefix, style.text}, _capacity);
    writeQueued();
}

// One line at the end of a tab log, exactly as it came. Inserted as plain
// text: an escaped line appended as markup loses its runs of blanks, and
// one that Qt does not take for markup shows its escapes.
void Console::appendLine(QTextEdit* view, const QString& line) {
    enqueue(_queues->of(view), {QString(), line, QTextCharFormat(), QTextCharFormat()}, _capacity);
    writeQueued();
}

void Console::echoInputLine(const QString& line, bool first) {
    appendLine(_inView, line);
    const ConsoleStyle style = this->style();
    writeLine(QStringLiteral("> "), line, _consoleView, first ? style.input : style.inputContinuation);
}

void Console::echoOutputLine(const QString& line, bool first) {
    appendLine(_outView, line);
    const ConsoleStyle style = this->style();
    writeLine(QStringLiteral("< "), line, _consoleView, first ? style.output : style.outputContinuation);
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
