#pragma once

#include "plugins/qt4/ConsoleConnector.h"
#include "plugins/qt4/ResourcePair.h"
#include "plugins/resources/ScriptManager.h"

#include <boost/shared_ptr.hpp>

#include <QString>
#include <QWidget>

#include <map>
#include <utility>
#include <string>

class QSplitter;
class QTabWidget;
class QTextEdit;
class QsciScintilla;

namespace kivo {
namespace plugins {
namespace qt4 {

// One script of a script manager in an editor above an output pane, with
// the actions "exec" (Ctrl+R), "inject" (Ctrl+I), "reset" (Ctrl+C), "save"
// (Ctrl+S) and "close" (Ctrl+W), whose keys act only while the focus is in
// the page; in the page's text and its output pane Ctrl+C copies. Every
// run starts from fresh locals completed by the function given. The page
// keeps its manager alive.
//
// The text is the file's as Python reads it: decoded with the codec that a
// coding declaration in its first two lines names, else as UTF-8 (after a
// UTF-8 mark, which save puts back). "save" and "inject" encode it with
// the codec that the text declares; "exec" runs the same text.
//
// What fails (a file that is gone or cannot be written, code that does not
// compile, bytes that are no text in their codec, typed characters that the
// codec cannot write) is shown in the output pane in the error format and
// changes nothing: a failed save does not reload, a failed inject leaves
// the live script as it was, a reset that cannot read or decode the file
// leaves the text as it was. A file that does not compile still shows its
// text. A page opened on a file that is there but cannot be read or does
// not decode holds no text, is read-only and refuses to save or inject,
// saying why, until a reset shows the file; a page on a name with no file
// yet is empty and editable, and a save makes the file.
class PythonEditorPage : public QWidget {
    Q_OBJECT
public:
    PythonEditorPage(boost::shared_ptr<resources::ScriptManager> manager, const std::string& id,
                     ScriptLocalsFunction locals, QWidget* parent);
    ~PythonEditorPage() override;

Q_SIGNALS:
    void close(QWidget* page);
    void execPythonCode(const QString& code);

public Q_SLOTS:
    // Writes the text to the script's file, then reset().
    void save();
    // Emits close(this); the page itself stays.
    void close();
    // Clears the output and runs the text.
    void exec();
    // Compiles the text into the live script; the file stays as it is.
    void inject();
    // Shows the file's text, then reloads it into the live script.
    void reset();
    void stdOut(const QString& line);
    void stdErr(const QString& line);

private:
    void write(const QString& line, bool error);
    // Each line of a failure's text as an error line.
    void showError(const std::string& text);
    // The bytes of the page's text for the file; false, with the refusal
    // shown after the prefix refused, when there are none.
    bool encode(const std::string& refused, std::string& bytes);
    // Makes the page read-only, saying why, when it holds no text.
    void blockIfEmpty(const std::string& why);
    void unblock();

    boost::shared_ptr<resources::ScriptManager> _manager;
    std::string _id;
    QsciScintilla* _editor;
    QTextEdit* _output;
    ConsoleConnector* _connector;
    QSplitter* _splitter;
    // The file began with a UTF-8 mark.
    bool _mark;
    // Why the file could not be shown, while the page holds none of it;
    // empty when it is not so.
    std::string _blocked;
};

// The script editor: a tab per open resource, one per manager object and
// identifier, with the manager's id, "/" and the identifier as its tool
// tip. Only a script manager's resources open.
class Editor : public QWidget {
    Q_OBJECT
public:
    Editor(ScriptLocalsFunction locals, QWidget* parent);

public Q_SLOTS:
    // Takes the page's tab away; the page stays a hidden child.
    void remove(QWidget* page);
    // Shows the resource's page, made on first use.
    void openResource(::kivo::plugins::qt4::ResourcePair resource);

private:
    // A page's manager (which the page keeps alive) and identifier.
    typedef std::pair<const void*, std::string> Page;

    QTabWidget* _tabs;
    ScriptLocalsFunction _locals;
    std::map<Page, QWidget*> _pages;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
