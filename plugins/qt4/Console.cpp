#include "plugins/qt4/Console.h"

#include "plugins/qt4/Scintilla.h"
#include "plugins/qt4/guard.h"

#include <QDataStream>
#include <QFontMetrics>
#include <QIODevice>
#include <QStringList>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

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
    return view;
}

// One line at the end of a tab log, exactly as it came. Inserted as plain
// text: an escaped line appended as markup loses its runs of blanks, and
// one that Qt does not take for markup shows its escapes.
void appendLine(QTextEdit* view, const QString& line) {
    view->moveCursor(QTextCursor::End);
    QTextCursor cursor = view->textCursor();
    cursor.setCharFormat(QTextCharFormat());
    cursor.insertText(line);
    cursor.insertBlock();
}

} // namespace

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
    guarded(logger, [&] { Q_EMIT sendString(text); });
    showInput(QString());
}

void Console::adjustConsoleInputHeight() {
    const qint64 lineHeight = QFontMetrics(_input->lexer()->defaultFont()).height();
    _input->setFixedHeight(static_cast<int>(std::min<qint64>(lineHeight * _input->lines() + 10, maximumInputHeight)));
}

void Console::writeLine(const QString& prefix, const QString& text, QTextEdit* view, const ConsoleTextStyle& style) {
    view->moveCursor(QTextCursor::End);
    QTextCursor cursor = view->textCursor();
    cursor.setCharFormat(style.prefix);
    cursor.insertText(prefix);
    cursor.setCharFormat(style.text);
    cursor.insertText(text);
    cursor.insertBlock();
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
