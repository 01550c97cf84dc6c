#pragma once

#include "plugins/qt4/ConsoleHistory.h"
#include "plugins/qt4/ConsoleStyle.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <memory>

class QTabWidget;
class QTextEdit;

namespace kivo {
namespace plugins {
namespace qt4 {

class Scintilla;

// The Python console: a "console" tab with the coloured transcript above a
// multi-line input, and the plain logs "in", "out" and "error". It knows no
// Python: Ctrl+Return echoes the trimmed input and emits it as
// sendString; whatever comes back is shown by receivedString, info and
// error. Ctrl+Up and Ctrl+Down walk the history. Every text is shown as it
// is: markup characters and runs of blanks appear literally.
//
// Each view keeps its newest capacity() lines, under one line at its top
// that says so once it has dropped older ones ("console: older lines
// dropped, keeping the newest 10000"), and shows at most
// MAXIMUM_LINE_LENGTH characters of a line, then how many more it had.
// While the code of an input runs, what it sends is held and written
// after it, in one batch per view.
class Console : public QWidget {
    Q_OBJECT
public:
    static constexpr int DEFAULT_CAPACITY = 10000;
    static constexpr int MAXIMUM_LINE_LENGTH = 10000;

    explicit Console(QWidget* parent);
    ~Console() override;

    // At least 1 line, else kivo::core::error; older lines are dropped at
    // once, and a view that dropped lines names the new capacity.
    void setCapacity(int lines);
    int capacity() const;

    ConsoleStyle style() const;
    // Keeps the style and applies its widget styles to the views.
    void setStyle(const ConsoleStyle& style);
    ConsoleHistory& history();

    // The history as stored under "developerwindow/console": QDataStream
    // version 9 (Qt 4.3), big-endian, whatever Qt writes by default.
    QByteArray saveState() const;
    // Adds a stored history's entries as the newest ones. Bytes that are
    // not exactly one stored history are refused: the history stays as it
    // was and the result is false. Otherwise: whether the history holds an
    // entry.
    bool restoreState(const QByteArray& state);

Q_SIGNALS:
    void sendString(const QString& text);
    void deferAdjustConsoleInputHeight();

public Q_SLOTS:
    // Every line of text as an output line.
    void receivedString(const QString& text);
    void info(const QString& text);
    // Also logged on the "error" tab.
    void error(const QString& text);
    void showInput(const QString& string);
    void focusInput();

protected Q_SLOTS:
    void historyPrevious();
    void historyNext();
    void evaluate();
    // The input grows with its lines, up to 400 pixels.
    void adjustConsoleInputHeight();

private:
    struct Queues;

    void writeLine(const QString& prefix, const QString& text, QTextEdit* view, const ConsoleTextStyle& style);
    void appendLine(QTextEdit* view, const QString& line);
    void echoInputLine(const QString& line, bool first);
    void echoOutputLine(const QString& line, bool first);
    // Writes what waits, unless an input's code is running.
    void writeQueued();

    QTabWidget* _tabs;
    QTextEdit* _consoleView;
    Scintilla* _input;
    QTextEdit* _inView;
    QTextEdit* _outView;
    QTextEdit* _errorView;
    ConsoleHistory _history;
    ConsoleStyle _style;
    std::unique_ptr<Queues> _queues;
    int _capacity = DEFAULT_CAPACITY;
    bool _running = false;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
