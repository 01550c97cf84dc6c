// How quickly the developer window's Python console takes what a script
// prints: 100,000 short lines, a million short lines and one line of 10 MB,
// each printed by one input evaluated in the console (Ctrl+Return) and
// timed until the console has shown it and answers a call queued to the
// GUI thread; with the growth of the process's peak memory over the run
// and what it still holds after. The baseline is the console's writing as
// it was before its batches and its bound, fed by a connector of its own:
// every line written at once to the transcript and the "out" tab, each
// write moving the view's cursor to the end, nothing dropped. Both are on
// screen on their own Xvfb.
//
//     console_bench [--full]
//
// The baseline of a million lines took about 11 minutes when measured, so
// it runs only with --full.
#include "bench/BenchSupport.h"
#include "core/Core.h"
#include "plugins/python/Python.h"
#include "plugins/qt4/Console.h"
#include "plugins/qt4/ConsoleConnector.h"
#include "plugins/qt4/ConsoleStyle.h"
#include "plugins/qt4/Scintilla.h"
#include "tests/support/XServer.h"

#include <boost/python/dict.hpp>

#include <QApplication>
#include <QStringList>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <malloc.h>

namespace {

using kivo::plugins::qt4::Console;
using kivo::plugins::qt4::ConsoleConnector;
using kivo::plugins::qt4::ConsoleStyle;
using kivo::plugins::qt4::ConsoleTextStyle;
using Clock = std::chrono::steady_clock;

// The console's views before the batches: one write per line, each moving
// the view's cursor (and so its scroll position) to the end.
class BeforeConsole : public QWidget {
public:
    BeforeConsole() {
        QVBoxLayout* layout = new QVBoxLayout(this);
        for (QTextEdit** view : {&_transcript, &_out}) {
            *view = new QTextEdit(this);
            (*view)->setReadOnly(true);
            (*view)->setLineWrapMode(QTextEdit::NoWrap);
            _style.consoleView.apply(*view);
            layout->addWidget(*view);
        }
    }

    void receivedString(const QString& text) {
        const QStringList parts = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
        for (int i = 0; i < parts.size(); ++i) {
            appendLine(parts[i]);
            const ConsoleStyle style = _style;
            writeLine(QStringLiteral("< "), parts[i], i == 0 ? style.output : style.outputContinuation);
        }
    }

private:
    void appendLine(const QString& line) {
        _out->moveCursor(QTextCursor::End);
        QTextCursor cursor = _out->textCursor();
        cursor.setCharFormat(QTextCharFormat());
        cursor.insertText(line);
        cursor.insertBlock();
    }

    void writeLine(const QString& prefix, const QString& text, const ConsoleTextStyle& style) {
        _transcript->moveCursor(QTextCursor::End);
        QTextCursor cursor = _transcript->textCursor();
        cursor.setCharFormat(style.prefix);
        cursor.insertText(prefix);
        cursor.setCharFormat(style.text);
        cursor.insertText(text);
        cursor.insertBlock();
    }

    QTextEdit* _transcript;
    QTextEdit* _out;
    ConsoleStyle _style;
};

// A field of /proc/self/status in MB ("VmHWM", "VmRSS").
double statusMegabytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string name = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, name.size(), name) == 0)
            return std::stod(line.substr(name.size())) / 1024;
    return 0;
}

// Memory freed by an earlier run goes back to the system first, so that a
// run's growth is not hidden in it; then the peak resident size starts
// again from the current one.
void resetPeak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
    double seconds = 0;
    double peakGrowthMb = 0;
    double heldMb = 0; // resident after the views went, over before the run
};

// Runs `evaluate` (which returns once the code has run) on a window made by
// `make`, shown; then waits for a queued call to be answered.
Figures measure(const std::function<std::unique_ptr<QWidget>()>& make,
                const std::function<void(QWidget&)>& evaluate) {
    Figures figures;
    malloc_trim(0);
    const double before = statusMegabytes("VmRSS");
    {
        std::unique_ptr<QWidget> window = make();
        window->resize(1000, 700);
        window->show();
        QCoreApplication::processEvents();
        resetPeak();
        const double start = statusMegabytes("VmHWM");
        const Clock::time_point began = Clock::now();
        evaluate(*window);
        bool answered = false;
        QMetaObject::invokeMethod(window.get(), [&answered] { answered = true; }, Qt::QueuedConnection);
        while (!answered)
            QCoreApplication::processEvents();
        figures.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        figures.peakGrowthMb = statusMegabytes("VmHWM") - start;
    }
    QCoreApplication::processEvents();
    malloc_trim(0);
    figures.heldMb = statusMegabytes("VmRSS") - before;
    return figures;
}

void print(const char* what, const Figures& figures) {
    std::printf("  %-9s %8.2f s, peak memory +%7.1f MB, held after %7.1f MB\n", what, figures.seconds,
                figures.peakGrowthMb, figures.heldMb);
}

} // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    kivo::bench::enterRunFolder();
    kivo::test::XServer server(1024, 768);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    const auto python = core->plugin<kivo::plugins::python::Python>();
    const auto keep = [](boost::python::dict locals) { return locals; };

    struct Case {
        const char* name;
        const char* code;
        bool baseline;
    } cases[] = {
        {"100,000 short lines", "for i in range(100000):\n\tprint('line', i)", true},
        {"1,000,000 short lines", "for i in range(1000000):\n\tprint('line', i)", full},
        {"one line of 10 MB", "print('x' * 10000000)", true},
    };
    std::printf("console capacity %d lines a view, lines shown up to %d characters\n", Console::DEFAULT_CAPACITY,
                Console::MAXIMUM_LINE_LENGTH);
    for (const Case& c : cases) {
        std::printf("%s:\n", c.name);
        const Figures console = measure(
            [&] {
                std::unique_ptr<QWidget> made(new Console(nullptr));
                Console* shown = static_cast<Console*>(made.get());
                ConsoleConnector* connector = new ConsoleConnector(python, keep, shown);
                QObject::connect(shown, &Console::sendString, connector, &ConsoleConnector::sendString);
                QObject::connect(connector, &ConsoleConnector::onStdOut, shown, &Console::receivedString);
                QObject::connect(connector, &ConsoleConnector::onStdErr, shown, &Console::error);
                return made;
            },
            [&](QWidget& window) {
                Console& shown = static_cast<Console&>(window);
                shown.showInput(QString::fromUtf8(c.code));
                QMetaObject::invokeMethod(shown.findChild<kivo::plugins::qt4::Scintilla*>(), "controlReturnPressed");
            });
        print("console", console);
        if (!c.baseline) {
            std::printf("  before    skipped (--full runs it)\n");
            continue;
        }
        ConsoleConnector* beforeConnector = nullptr;
        const Figures before = measure(
            [&] {
                std::unique_ptr<QWidget> made(new BeforeConsole);
                BeforeConsole* shown = static_cast<BeforeConsole*>(made.get());
                beforeConnector = new ConsoleConnector(python, keep, shown);
                QObject::connect(beforeConnector, &ConsoleConnector::onStdOut, shown, &BeforeConsole::receivedString);
                return made;
            },
            [&](QWidget&) { beforeConnector->sendString(QString::fromUtf8(c.code)); });
        print("before", before);
        std::printf("  ratio before/console: time %.1f, peak memory %.1f\n", before.seconds / console.seconds,
                    before.peakGrowthMb / console.peakGrowthMb);
    }
    return 0;
}
