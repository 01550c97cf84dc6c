#include "plugins/qt4/Editor.h"

#include "plugins/python/Script.h"
#include "plugins/qt4/ConsoleStyle.h"
#include "plugins/qt4/Qsci.h"
#include "plugins/qt4/SourceText.h"
#include "plugins/qt4/guard.h"

#include <QAction>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QSplitter>
#include <QStringDecoder>
#include <QStringList>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolBar>
#include <QVBoxLayout>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.qt4.editor");

// The text of whatever was thrown; nothing may leave a slot.
template <class Body>
bool attempt(Body&& body, std::string& failure) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    return false;
}

// The editor's whole text. QScintilla's text() decodes it the way
// QString::fromUtf8 does, which drops a leading U+FEFF: save would write
// one mark less than the file had, and exec would run text other than the
// file's.
QString wholeText(QsciScintilla* editor) {
    QByteArray bytes(editor->length() + 1, '\0');
    editor->SendScintilla(QsciScintillaBase::SCI_GETTEXT, static_cast<unsigned long>(bytes.size()), bytes.data());
    bytes.chop(1);
    QStringDecoder decode(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decode(bytes);
}

// Indentation that the editor makes (a new line, the Tab key) follows the
// script: tabs where its first indented block starts with a tab, else
// spaces, as many a level as that block has, 4 where no block is indented
// yet. QScintilla's default of tabs put tab characters into scripts
// indented with spaces, which Python then refuses. The block is found by
// Python's tokenizer: a line inside a string (a docstring's example) or a
// bracket is aligned as its author liked and says nothing. New lines end as
// the script's first line does: a bare line feed in a script of CRLF lines
// mixed the two.
void followScript(QsciScintilla* editor, python::Python& python, const QString& text) {
    QString indentation;
    try {
        if (!text.isEmpty())
            indentation = firstIndentation(python, text);
    } catch (const std::exception& e) {
        if (logger.isWarnEnabled())
            logger.warn(std::string("no indentation found, 4 spaces taken: ") + e.what());
    }
    const bool tabs = indentation.startsWith(QLatin1Char('\t'));
    int spaces = 0;
    while (spaces < indentation.size() && indentation.at(spaces) == QLatin1Char(' '))
        ++spaces;
    editor->setIndentationsUseTabs(tabs);
    // 0 is a tab's width.
    editor->setIndentationWidth(tabs ? 0 : spaces > 0 ? spaces : 4);
    QsciScintilla::EolMode eol = QsciScintilla::EolUnix;
    for (int at = 0; at < text.size(); ++at) {
        if (text.at(at) == QLatin1Char('\n'))
            break;
        if (text.at(at) == QLatin1Char('\r')) {
            const bool crlf = at + 1 < text.size() && text.at(at + 1) == QLatin1Char('\n');
            eol = crlf ? QsciScintilla::EolWindows : QsciScintilla::EolMac;
            break;
        }
    }
    editor->setEolMode(eol);
}

// Keeps Ctrl+C a read-only view's own. Such a view claims no key before
// the shortcuts, so "reset" (Ctrl+C) took the key of a user copying a
// failure from the output pane and threw the page's edit away.
class CopyStaysHere : public QObject {
public:
    explicit CopyStaysHere(QObject* view) : QObject(view) { view->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ShortcutOverride &&
            static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy))
            event->accept();
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

PythonEditorPage::PythonEditorPage(boost::shared_ptr<resources::ScriptManager> manager, const std::string& id,
                                   ScriptLocalsFunction locals, QWidget* parent)
    : QWidget(parent), _manager(manager), _id(id), _mark(false) {
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    _splitter = new QSplitter(Qt::Vertical);

    _editor = new QsciScintilla;
    _editor->setLexer(new QsciLexerPython(_editor));
    _editor->setAutoIndent(true);
    _editor->setAutoCompletionSource(QsciScintilla::AcsAll);
    _editor->setAutoCompletionThreshold(2);
    for (int margin = 0; margin < 3; ++margin)
        _editor->setMarginWidth(margin, 0);
    _editor->setCaretLineVisible(true);
    _editor->setCaretLineBackgroundColor(QColor(240, 240, 240));
    _editor->setWrapMode(QsciScintilla::WrapNone);
    // Also for a page that gets no text of its file.
    followScript(_editor, *manager->python(), QString());
    _splitter->addWidget(_editor);

    _output = new QTextEdit;
    _output->setReadOnly(true);
    _output->setLineWrapMode(QTextEdit::NoWrap);
    ConsoleStyle().consoleView.apply(_output);
    new CopyStaysHere(_output);
    _splitter->addWidget(_output);
    layout->addWidget(_splitter);
    _splitter->setSizes({1, 0});

    // Every run gets fresh locals: names one run defines are gone in the
    // next; the names the function adds are there each time.
    _connector = new ConsoleConnector(
        manager->python(), [locals](boost::python::dict) { return locals(boost::python::dict()); }, this);
    connect(this, &PythonEditorPage::execPythonCode, _connector, &ConsoleConnector::sendString);
    connect(_connector, &ConsoleConnector::onStdOut, this, &PythonEditorPage::stdOut);
    connect(_connector, &ConsoleConnector::onStdErr, this, &PythonEditorPage::stdErr);

    QToolBar* tools = new QToolBar(this);
    const struct {
        const char* text;
        Qt::Key key;
        void (PythonEditorPage::*slot)();
    } actions[] = {
        {"exec", Qt::Key_R, &PythonEditorPage::exec},
        {"inject", Qt::Key_I, &PythonEditorPage::inject},
        {"reset", Qt::Key_C, &PythonEditorPage::reset},
        {"save", Qt::Key_S, &PythonEditorPage::save},
        {"close", Qt::Key_W, qOverload<>(&PythonEditorPage::close)},
    };
    // The keys are the page's only while the focus is in it. Meant for the
    // whole window, Ctrl+C in the console or the log view reset the page
    // (its edit gone) instead of copying, and Ctrl+W there closed it. The
    // context counts from the widgets that hold an action, and the tool
    // bar holds none of the page's text: the page holds them too.
    for (const auto& made : actions) {
        QAction* action = tools->addAction(QString::fromLatin1(made.text));
        action->setShortcut(QKeySequence(Qt::CTRL | made.key));
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        action->setToolTip(action->shortcut().toString(QKeySequence::PortableText));
        addAction(action);
        connect(action, &QAction::triggered, this, made.slot);
    }
    layout->addWidget(tools);

    // Last, so that a file that cannot be read has a pane to be told in.
    reset();
}

PythonEditorPage::~PythonEditorPage() = default;

// The file's bytes are written only from text that the page holds and
// that encodes back in the script's codec; anything else would overwrite
// the file with what the user never saw.
void PythonEditorPage::save() {
    std::string bytes;
    if (!encode("not saved: ", bytes))
        return;
    std::string failure;
    if (!attempt([&] { _manager->filesystem()->save(_id, bytes); }, failure)) {
        showError(failure);
        return;
    }
    reset();
}

void PythonEditorPage::close() { Q_EMIT close(this); }

void PythonEditorPage::exec() {
    _output->setPlainText(QString());
    Q_EMIT execPythonCode(wholeText(_editor));
}

// Compiled from the bytes that "save" would write, which Python decodes
// back to the page's text whatever codec the script declares.
void PythonEditorPage::inject() {
    std::string bytes;
    if (!encode("not injected: ", bytes))
        return;
    std::string failure;
    const bool injected = attempt(
        [&] {
            const boost::shared_ptr<python::Script> script = _manager->get(_id);
            const boost::shared_ptr<python::Python> python = _manager->python();
            python::PythonLock lock(*python);
            script->code(python->compileCode(bytes, _id), bytes);
        },
        failure);
    if (!injected)
        showError(failure);
}

// The text comes from the file as it is on disk, whether or not it
// compiles: reloading first and showing the live script's source left the
// page empty for a file that did not compile, and a save then emptied the
// file.
void PythonEditorPage::reset() {
    std::string failure;
    std::string bytes;
    bool missing = false;
    const bool read = attempt(
        [&] {
            try {
                bytes = _manager->filesystem()->fetch_as_string(_id);
            } catch (const resources::FileMissing&) {
                missing = true;
                throw;
            }
        },
        failure);
    if (!read) {
        // A file that is not there may be made by a save; one that is there
        // but was not read must not get the page's emptiness written over it.
        if (missing)
            unblock();
        else
            blockIfEmpty(failure);
        showError(failure);
        return;
    }
    SourceText source;
    if (!attempt([&] { source = decodeSource(*_manager->python(), bytes); }, failure)) {
        failure = "cannot show " + _id + ": " + failure;
        blockIfEmpty(failure);
        showError(failure);
        return;
    }
    unblock();
    _editor->setText(source.text);
    followScript(_editor, *_manager->python(), source.text);
    _mark = source.mark;
    if (!attempt([&] { _manager->reload(_id); }, failure))
        showError(failure);
}

// A page with no text of the file must not write its emptiness over it;
// one with text keeps it, for the user to save or not.
void PythonEditorPage::blockIfEmpty(const std::string& why) {
    if (_editor->length() != 0)
        return;
    _blocked = why;
    _editor->setReadOnly(true);
}

void PythonEditorPage::unblock() {
    _blocked.clear();
    _editor->setReadOnly(false);
}

bool PythonEditorPage::encode(const std::string& refused, std::string& bytes) {
    std::string failure;
    if (!_blocked.empty()) {
        failure = "the page holds no text of " + _id + ", which could not be shown (" + _blocked +
                  "); reset it once it can";
    } else if (attempt([&] { bytes = encodeSource(*_manager->python(), wholeText(_editor), _mark); }, failure)) {
        return true;
    }
    showError(refused + failure);
    return false;
}

void PythonEditorPage::stdOut(const QString& line) { write(line, false); }

void PythonEditorPage::stdErr(const QString& line) { write(line, true); }

void PythonEditorPage::write(const QString& line, bool error) {
    const ConsoleStyle style;
    _output->moveCursor(QTextCursor::End);
    QTextCursor cursor = _output->textCursor();
    cursor.setCharFormat(error ? style.error.text : style.info.text);
    cursor.insertText(line);
    cursor.insertBlock();
    const QList<int> sizes = _splitter->sizes();
    if (sizes.size() > 1 && sizes[1] == 0)
        _splitter->setSizes({1, 1});
}

void PythonEditorPage::showError(const std::string& text) {
    QStringList lines = QString::fromStdString(text).split(QLatin1Char('\n'));
    while (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    for (const QString& line : lines)
        stdErr(line);
}

Editor::Editor(ScriptLocalsFunction locals, QWidget* parent) : QWidget(parent), _locals(locals) {
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    _tabs = new QTabWidget(this);
    layout->addWidget(_tabs);
}

void Editor::remove(QWidget* page) {
    for (auto entry = _pages.begin(); entry != _pages.end(); ++entry) {
        if (entry->second == page) {
            _pages.erase(entry);
            break;
        }
    }
    const int index = _tabs->indexOf(page);
    if (index >= 0)
        _tabs->removeTab(index);
}

void Editor::openResource(ResourcePair resource) {
    if (!resource.manager)
        return;
    guarded(logger, [&] {
        // Every script manager has the same id: the page is the manager
        // object's, else a second manager's script showed the first one's
        // page, whose save wrote into the other folder.
        const QString key = QString::fromStdString(resource.manager->id() + "/" + resource.identifier);
        const auto open = _pages.find(Page(resource.manager.get(), resource.identifier));
        if (open != _pages.end()) {
            _tabs->setCurrentWidget(open->second);
            return;
        }
        const boost::shared_ptr<resources::ScriptManager> scripts =
            boost::dynamic_pointer_cast<resources::ScriptManager>(resource.manager);
        if (!scripts)
            return;
        const QString title = QString::fromStdString(resource.identifier).split(QLatin1Char('/')).last();
        PythonEditorPage* page = new PythonEditorPage(scripts, resource.identifier, _locals, this);
        const int index = _tabs->addTab(page, title);
        _tabs->setTabToolTip(index, key);
        _tabs->setCurrentIndex(index);
        connect(page, qOverload<QWidget*>(&PythonEditorPage::close), this, &Editor::remove);
        _pages[Page(resource.manager.get(), resource.identifier)] = page;
    });
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
