#pragma once

#include "plugins/qt4/Qsci.h"

class QKeyEvent;

namespace kivo {
namespace plugins {
namespace qt4 {

// The console's input editor: Ctrl+Return, Ctrl+Up and Ctrl+Down become
// signals; every other key, Ctrl+Enter on the keypad and plain Return
// included, is the editor's own.
class Scintilla : public QsciScintilla {
    Q_OBJECT
public:
    explicit Scintilla(QWidget* parent);

Q_SIGNALS:
    void controlReturnPressed();
    void controlKeyUpPressed();
    void controlKeyDownPressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
