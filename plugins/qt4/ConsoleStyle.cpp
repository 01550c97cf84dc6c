/*
 * Builds the console's default looks. Each line kind gets a pair of monospace character formats,
 * one for its prefix and one for its text. Each view gets a white-on-black palette with a
 * monospace font, which apply() sets on a QTextEdit.
 */
#include "plugins/qt4/ConsoleStyle.h"

#include <QFontMetrics>
#include <QTextEdit>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

const QString monospace = QStringLiteral("Monospace");

// A text style with the given foregrounds; an invalid colour sets none, so
// the view's own text colour shows.
ConsoleTextStyle textStyle(const QColor& prefix, const QColor& text) {
    ConsoleTextStyle style;
    if (prefix.isValid())
        style.prefix.setForeground(prefix);
    if (text.isValid())
        style.text.setForeground(text);
    return style;
}

} // namespace

ConsoleTextStyle::ConsoleTextStyle() {
    prefix.setFontFamilies({monospace});
    text.setFontFamilies({monospace});
}

ConsoleWidgetStyle::ConsoleWidgetStyle() : font(monospace) {
    // Only the Active and Inactive groups are set; the Disabled group keeps the palette's default
    // colours.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Base, Qt::black);
        palette.setColor(group, QPalette::Text, Qt::white);
    }
}

void ConsoleWidgetStyle::apply(QTextEdit* view) const {
    view->setPalette(palette);
    view->setFont(font);
    // The tab width is the pixel advance of four blanks in this font: at 7 pixels a blank, tabs
    // stop every 28 pixels.
    view->setTabStopDistance(QFontMetrics(font).horizontalAdvance(QStringLiteral("    ")));
}

ConsoleStyle::ConsoleStyle()
    : input(textStyle(Qt::red, Qt::gray)), inputContinuation(textStyle(Qt::darkRed, Qt::gray)),
      output(textStyle(Qt::green, QColor())), outputContinuation(textStyle(Qt::darkGreen, QColor())),
      info(textStyle(Qt::green, Qt::green)), error(textStyle(Qt::red, Qt::red)) {}

} // namespace qt4
} // namespace plugins
} // namespace kivo
