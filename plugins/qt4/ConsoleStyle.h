#pragma once

#include <QFont>
#include <QPalette>
#include <QTextCharFormat>

class QTextEdit;

namespace kivo {
namespace plugins {
namespace qt4 {

// How one kind of transcript line looks: its two-character prefix and the
// rest. Both in "Monospace".
struct ConsoleTextStyle {
    ConsoleTextStyle();

    QTextCharFormat prefix;
    QTextCharFormat text;
};

// How a view looks: white "Monospace" text on black while active or
// inactive.
struct ConsoleWidgetStyle {
    ConsoleWidgetStyle();

    // Palette and font, and tab stops four blanks of the font apart.
    void apply(QTextEdit* view) const;

    QPalette palette;
    QFont font;
};

// The console's looks; the script editor's pages use them too.
struct ConsoleStyle {
    ConsoleStyle();

    ConsoleTextStyle input;
    ConsoleTextStyle inputContinuation;
    ConsoleTextStyle output;
    ConsoleTextStyle outputContinuation;
    ConsoleTextStyle info;
    ConsoleTextStyle error;
    ConsoleWidgetStyle consoleView;
    ConsoleWidgetStyle inView;
    ConsoleWidgetStyle outView;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
