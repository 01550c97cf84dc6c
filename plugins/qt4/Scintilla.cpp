#include "plugins/qt4/Scintilla.h"

#include <QKeyEvent>

namespace kivo {
namespace plugins {
namespace qt4 {

Scintilla::Scintilla(QWidget* parent) : QsciScintilla(parent) {}

void Scintilla::keyPressEvent(QKeyEvent* event) {
    // Exactly Control: Shift, Alt, Meta or the keypad flag beside it leave
    // the key to the editor.
    if (event->modifiers() == Qt::ControlModifier) {
        switch (event->key()) {
        case Qt::Key_Up:
            Q_EMIT controlKeyUpPressed();
            return;
        case Qt::Key_Down:
            Q_EMIT controlKeyDownPressed();
            return;
        case Qt::Key_Return:
            Q_EMIT controlReturnPressed();
            return;
        default:
            break;
        }
    }
    QsciScintillaBase::keyPressEvent(event);
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
