#include "plugins/qt4/Console.h"
#include "plugins/qt4/Editor.h"
#include "plugins/qt4/LogGrid.h"
#include "plugins/qt4/Qsci.h"
#include "plugins/qt4/Resources.h"
#include "plugins/qt4/Scintilla.h"
#include "tests/plugins/qt4/WindowFixture.h"
#include "tests/support/Wait.h"

#include <log4cpp/Category.hh>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTreeView>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using kivo::plugins::python::Script;
using kivo::plugins::qt4::Editor;
using kivo::plugins::qt4::PythonEditorPage;
using kivo::plugins::qt4::ResourcePair;
using kivo::plugins::resources::ScriptManager;
using kivo::test::Numbers;
using kivo::test::processEventsUntil;

namespace {

const std::string key = "::kivo::plugins::resources::ScriptManager/";

// One output line as shown: its text and whether it is in the error
// colour.
struct Shown {
    std::string text;
    bool error;
    bool operator==(const Shown& other) const { return text == other.text && error == other.error; }
};

std::ostream& operator<<(std::ostream& out, const Shown& shown) {
    return out << (shown.error ? "error: \"" : "info: \"") << shown.text << '"';
}

class EditorTest : public kivo::test::WindowTest {
protected:
    Editor* editor = part<Editor>();
    QTabWidget* tabs = editor->findChild<QTabWidget*>();
    boost::shared_ptr<ScriptManager> scripts = windowScripts();

    PythonEditorPage* open(const std::string& identifier) {
        editor->openResource(ResourcePair{scripts, identifier});
        return qobject_cast<PythonEditorPage*>(tabs->currentWidget());
    }

    static QsciScintilla* text(PythonEditorPage* page) { return page->findChild<QsciScintilla*>(); }

    static void act(PythonEditorPage* page, const char* name) {
        for (QAction* action : page->findChildren<QAction*>())
            if (action->text() == QLatin1String(name))
                return action->trigger();
        ADD_FAILURE() << "no action " << name;
    }

    // The output pane's lines; the last, empty block is left out.
    static std::vector<Shown> output(PythonEditorPage* page) {
        std::vector<Shown> lines;
        const QTextDocument* document = page->findChild<QTextEdit*>()->document();
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            if (block.text().isEmpty() && !block.next().isValid())
                break;
            const QColor colour = block.begin().fragment().charFormat().foreground().color();
            lines.push_back({block.text().toStdString(), colour == Qt::red});
        }
        return lines;
    }

    static int outputHeight(PythonEditorPage* page) { return page->findChild<QSplitter*>()->sizes().at(1); }

    QTreeView* browser() { return part<kivo::plugins::qt4::Resources>()->findChild<QTreeView*>(); }

    // The browser's rows showing the text, once there are as many.
    QModelIndexList rows(const std::string& shown, int count = 1) {
        QAbstractItemModel* model = browser()->model();
        QModelIndexList found;
        processEventsUntil([&] {
            found = model->match(model->index(0, 0), Qt::DisplayRole, QString::fromStdString(shown), -1,
                                 Qt::MatchExactly | Qt::MatchRecursive);
            return found.size() >= count;
        });
        EXPECT_EQ(found.size(), count) << "rows " << shown;
        return found;
    }

    // Opens a script the way a user does: a double click on its row in the
    // resource browser of the shown window.
    PythonEditorPage* doubleClick(const std::string& identifier) {
        const QModelIndexList found = rows(identifier);
        return found.empty() ? nullptr : doubleClick(found.front());
    }

    PythonEditorPage* doubleClick(const QModelIndex& row) {
        QTreeView* view = browser();
        view->expandAll();
        const QPoint cell = view->visualRect(row).center();
        // A click first: QTest stamps the first press of a program so that
        // Qt takes it for the second half of a double click.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell);
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell);
        return qobject_cast<PythonEditorPage*>(tabs->currentWidget());
    }
};

} // namespace

TEST_F(EditorTest, EachScriptOpensOncePerKeyTitledWithItsFileName) {
    script("a.py", "result = 'a'\n");
    script("tools/deeper/b.py", "result = 'b'\n");
    std::filesystem::create_directories(folder.data() + "/tools/");
    struct Row {
        std::string identifier;
        std::string title;
    } rows[] = {{"a.py", "a.py"}, {"tools/deeper/b.py", "b.py"}, {"tools/", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.identifier);
        PythonEditorPage* page = open(row.identifier);
        ASSERT_TRUE(page);
        EXPECT_EQ(tabs->tabText(tabs->currentIndex()).toStdString(), row.title);
        EXPECT_EQ(tabs->tabToolTip(tabs->currentIndex()).toStdString(), key + row.identifier);
    }
    ASSERT_EQ(tabs->count(), 3);

    // Again through the same manager: the same page.
    tabs->setCurrentIndex(2);
    editor->openResource(ResourcePair{scripts, "a.py"});
    EXPECT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->currentIndex(), 0);

    // Only scripts open.
    boost::shared_ptr<Numbers> numbers(new Numbers);
    editor->openResource(ResourcePair{numbers, "seven"});
    editor->openResource(ResourcePair{});
    EXPECT_EQ(tabs->count(), 3);
}

// Every script manager has the same id. A page is one manager's and one
// name's: the same name under a second manager over another folder (a
// second developer window made after a change of folder) opened the first
// manager's page, whose save wrote into the other folder. The browser
// tells the managers apart by their folders.
TEST_F(EditorTest, TwoManagersOverTwoFoldersEachHaveTheirOwnPageAndFile) {
    const std::string here = folder.data() + "/";
    const std::string elsewhere = folder.root() + "/elsewhere/";
    std::filesystem::create_directories(elsewhere);
    script("a.py", "result = 'here'\n");
    std::ofstream(elsewhere + "a.py") << "result = 'elsewhere'\n";
    const boost::shared_ptr<ScriptManager> other(
        new ScriptManager(python, kivo::plugins::resources::DefaultFileSystem::create(elsewhere)));
    resources->defaultGroup()->add(other);
    // A key's row comes once its manager has loaded it.
    scripts->get("a.py");
    other->get("a.py");
    show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    std::set<std::string> folders;
    for (const QModelIndex& manager : rows("::kivo::plugins::resources::ScriptManager", 2))
        folders.insert(manager.data(Qt::ToolTipRole).toString().toStdString());
    EXPECT_EQ(folders, (std::set<std::string>{here, elsewhere}));

    std::map<std::string, PythonEditorPage*> pages;
    for (const QModelIndex& row : rows("a.py", 2)) {
        const std::string where = row.parent().data(Qt::ToolTipRole).toString().toStdString();
        EXPECT_EQ(row.data(Qt::ToolTipRole).toString().toStdString(), where + "a.py");
        pages[where] = doubleClick(row);
    }
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_TRUE(pages[here] && pages[elsewhere]);
    EXPECT_NE(pages[here], pages[elsewhere]);
    EXPECT_EQ(tabs->count(), 2);
    EXPECT_EQ(text(pages[here])->text().toStdString(), "result = 'here'\n");
    EXPECT_EQ(text(pages[elsewhere])->text().toStdString(), "result = 'elsewhere'\n");

    for (const auto& [where, page] : pages) {
        text(page)->setText(QString::fromStdString("result = 'saved to " + where + "'\n"));
        act(page, "save");
        EXPECT_TRUE(output(page).empty()) << output(page).back();
    }
    EXPECT_EQ(file("a.py"), "result = 'saved to " + here + "'\n");
    std::ifstream saved(elsewhere + "a.py");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "result = 'saved to " + elsewhere + "'\n");
}

TEST_F(EditorTest, ExecRunsTheTextWithFreshLocalsAndShowsItsOutput) {
    script("run.py", "");
    PythonEditorPage* page = open("run.py");
    EXPECT_EQ(outputHeight(page), 0);

    text(page)->setText("import sys\n"
                        "found = []\n"
                        "for name in ('scriptManager', 'developerWindow', 'developerWindowContext'):\n"
                        "    if name in dir():\n"
                        "        found.append(name)\n"
                        "print(sorted(found))\n"
                        "print('careful', file=sys.stderr)\n"
                        "defined = 1\n");
    act(page, "exec");
    EXPECT_EQ(output(page), (std::vector<Shown>{{"['developerWindow', 'developerWindowContext', 'scriptManager']", false},
                                                {"careful", true}}));
    EXPECT_GT(outputHeight(page), 0);

    text(page)->setText("print(defined)\n");
    act(page, "exec");
    EXPECT_EQ(output(page), (std::vector<Shown>{{"Traceback (most recent call last):", true},
                                                {"  File \"<string>\", line 1, in <module>", true},
                                                {"NameError: name 'defined' is not defined", true}}));
}

TEST_F(EditorTest, InjectResetAndSaveReachTheLiveScriptAndTheFile) {
    script("live.py", "result = 'file'\n");
    const boost::shared_ptr<Script> live = scripts->get("live.py");
    PythonEditorPage* page = open("live.py");
    EXPECT_EQ(text(page)->text().toStdString(), "result = 'file'\n");

    text(page)->setText("result = 'injected'\n");
    act(page, "inject");
    EXPECT_EQ(result(live), "injected");
    EXPECT_EQ(file("live.py"), "result = 'file'\n");

    act(page, "reset");
    EXPECT_EQ(text(page)->text().toStdString(), "result = 'file'\n");
    EXPECT_EQ(result(live), "file");

    text(page)->setText("result = 'saved'\n");
    act(page, "save");
    EXPECT_EQ(file("live.py"), "result = 'saved'\n");
    EXPECT_EQ(text(page)->text().toStdString(), "result = 'saved'\n");
    EXPECT_EQ(result(live), "saved");
    EXPECT_TRUE(output(page).empty());
}

// Each failure shows in the page's output, in the error colour, and loses
// nothing: the live script, the file and the text stay as they were.
TEST_F(EditorTest, FailuresShowInThePageAndChangeNothing) {
    struct Row {
        std::string name;
        std::string identifier;
        std::function<void(PythonEditorPage*)> fail;
        std::string shown;
        std::string file;
        std::string text;
        std::string live;
    } rows[] = {
        {"inject of code that does not compile", "a.py",
         [](PythonEditorPage* page) {
             text(page)->setText("result = (\n");
             act(page, "inject");
         },
         "SyntaxError: ", "result = 'kept'\n", "result = (\n", "kept"},
        {"save of code that does not compile", "b.py",
         [](PythonEditorPage* page) {
             text(page)->setText("result = (\n");
             act(page, "save");
         },
         "SyntaxError: ", "result = (\n", "result = (\n", "kept"},
        {"reset of a file that is gone", "c.py",
         [&](PythonEditorPage* page) {
             std::filesystem::remove(folder.data() + "/c.py");
             act(page, "reset");
         },
         "unable to open: ../data/c.py", "", "result = 'kept'\n", "kept"},
        {"save to a name that is a folder", "d.py",
         [&](PythonEditorPage* page) {
             std::filesystem::remove(folder.data() + "/d.py");
             std::filesystem::create_directory(folder.data() + "/d.py");
             text(page)->setText("result = 'unsaved'\n");
             act(page, "save");
         },
         "unable to open: ../data/d.py", "", "result = 'unsaved'\n", "kept"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script(row.identifier, "result = 'kept'\n");
        const boost::shared_ptr<Script> live = scripts->get(row.identifier);
        PythonEditorPage* page = open(row.identifier);
        row.fail(page);
        const std::vector<Shown> shown = output(page);
        ASSERT_FALSE(shown.empty());
        EXPECT_TRUE(shown.back().error);
        EXPECT_NE(shown.back().text.find(row.shown), std::string::npos) << shown.back().text;
        EXPECT_GT(outputHeight(page), 0);
        if (std::filesystem::is_regular_file(folder.data() + "/" + row.identifier)) {
            EXPECT_EQ(file(row.identifier), row.file);
        }
        EXPECT_EQ(text(page)->text().toStdString(), row.text);
        EXPECT_EQ(result(live), row.live);
    }
}

// A page for a file that is not there says so, and saving makes it.
TEST_F(EditorTest, APageForAMissingFileSaysSoAndSaveCreatesIt) {
    PythonEditorPage* page = open("new.py");
    ASSERT_TRUE(page);
    EXPECT_EQ(output(page), (std::vector<Shown>{{"unable to open: ../data/new.py", true}}));
    text(page)->setText("result = 'new'\n");
    act(page, "save");
    EXPECT_EQ(file("new.py"), "result = 'new'\n");
    EXPECT_EQ(result(scripts->get("new.py")), "new");
}

TEST_F(EditorTest, CtrlWClosesThePageAndOpeningAgainShowsTheFileAsItIsNow) {
    script("w.py", "result = 1\n");
    show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    PythonEditorPage* page = open("w.py");
    text(page)->setFocus();
    QTest::keyClick(text(page), Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(tabs->count(), 0);

    script("w.py", "result = 2\n");
    PythonEditorPage* again = open("w.py");
    EXPECT_NE(again, page);
    EXPECT_EQ(tabs->count(), 1);
    EXPECT_EQ(text(again)->text().toStdString(), "result = 2\n");
}

// A script whose file stopped compiling still opens with the file's text
// and the compile error, so that saving keeps what was there: closing its
// page and opening it again once showed an empty page, whose save emptied
// the file.
TEST_F(EditorTest, AScriptThatNoLongerCompilesOpensWithItsTextAndSaveKeepsIt) {
    script("broken.py", "result = (1, 2)\n");
    const boost::shared_ptr<Script> live = scripts->get("broken.py");
    show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    PythonEditorPage* page = doubleClick("broken.py");
    ASSERT_TRUE(page);
    EXPECT_EQ(text(page)->text().toStdString(), "result = (1, 2)\n");

    // Edited elsewhere: "reset" shows it as it is now, with the error.
    const std::string broken = "# edited elsewhere\nresult = (1,\n";
    script("broken.py", broken);
    act(page, "reset");
    EXPECT_EQ(text(page)->text().toStdString(), broken);
    ASSERT_FALSE(output(page).empty());
    EXPECT_NE(output(page).back().text.find("SyntaxError: "), std::string::npos) << output(page).back();

    text(page)->setFocus();
    QTest::keyClick(text(page), Qt::Key_W, Qt::ControlModifier);
    ASSERT_EQ(tabs->count(), 0);
    PythonEditorPage* again = doubleClick("broken.py");
    ASSERT_TRUE(again);
    ASSERT_NE(again, page);
    EXPECT_EQ(text(again)->text().toStdString(), broken);
    const std::vector<Shown> shown = output(again);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.back().error);
    EXPECT_NE(shown.back().text.find("SyntaxError: "), std::string::npos) << shown.back();

    // One line typed at the end, then Ctrl+S.
    text(again)->setFocus();
    text(again)->setCursorPosition(text(again)->lines() - 1, 0);
    QTest::keyClicks(text(again), "2)");
    QTest::keyClick(text(again), Qt::Key_Return);
    QTest::keyClick(text(again), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(file("broken.py"), broken + "2)\n");
    EXPECT_EQ(text(again)->text().toStdString(), broken + "2)\n");
    EXPECT_EQ(result(live), "(1, 2)");
}

// A script's text is read as Python reads it: with the codec of a coding
// declaration in its first two lines, else as UTF-8 (a UTF-8 mark first is
// allowed). What the page shows, runs and injects is that text; saving it
// unchanged writes the same bytes. A character U+FEFF after the mark is
// text like any other: Python refuses it, and so do "exec" and "inject".
TEST_F(EditorTest, ScriptsInAnyDeclaredEncodingOpenRunAndSaveUnchanged) {
    struct Row {
        std::string name;
        std::string bytes;
        QString value;
        std::string error; // for a file that Python refuses, its error
    } rows[] = {
        {"UTF-8 with non-ASCII", "result = 'gr\xc3\xbc\xc3\x9f \xe2\x82\xac'\nprint(result)\n",
         QStringLiteral(u"gr\u00fc\u00df \u20ac")},
        {"Latin-1 declared", "# -*- coding: latin-1 -*-\nresult = 'caf\xe9 \xfc'\nprint(result)\n",
         QStringLiteral(u"caf\u00e9 \u00fc")},
        {"cp1252 declared on the second line", "#!/usr/bin/env python3\n# vim: set fileencoding=cp1252 :\r\n"
                                               "result = '\x80 \x93x\x94'\r\nprint(result)\r\n",
         QStringLiteral(u"\u20ac \u201cx\u201d")},
        {"UTF-8 with its mark", "\xef\xbb\xbfresult = '\xc3\xa9'\nprint(result)\n", QStringLiteral(u"\u00e9")},
        {"two UTF-8 marks", "\xef\xbb\xbf\xef\xbb\xbfresult = 'x'\nprint(result)\n", QStringLiteral("x"),
         "SyntaxError: invalid non-printable character U+FEFF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "encoded" + std::to_string(&row - rows) + ".py";
        script(name, row.bytes);
        const boost::shared_ptr<Script> live = row.error.empty() ? scripts->get(name) : nullptr;
        PythonEditorPage* page = open(name);
        ASSERT_TRUE(page);
        // The file's error, last in the output.
        auto refused = [&] {
            const std::vector<Shown> shown = output(page);
            ASSERT_FALSE(shown.empty());
            EXPECT_TRUE(shown.back().error);
            EXPECT_NE(shown.back().text.find(row.error), std::string::npos) << shown.back();
        };
        if (row.error.empty()) {
            EXPECT_TRUE(output(page).empty());
        } else {
            refused();
        }
        EXPECT_TRUE(text(page)->text().contains(QStringLiteral("result = '") + row.value + QLatin1Char('\'')))
            << text(page)->text().toStdString();

        act(page, "exec");
        if (row.error.empty()) {
            EXPECT_EQ(output(page), (std::vector<Shown>{{row.value.toStdString(), false}}));
            act(page, "inject");
            EXPECT_EQ(result(live), row.value.toStdString());
        } else {
            refused();
            act(page, "inject");
            refused();
        }
        act(page, "save");
        EXPECT_EQ(file(name), row.bytes);
        if (live) {
            EXPECT_EQ(result(live), row.value.toStdString());
        }
    }
}

// Bytes that do not decode with the script's codec, and typed characters
// that it cannot encode, are refused with an error in the page; the file
// and the live script stay as they were.
TEST_F(EditorTest, TextThatDoesNotFitItsCodecIsRefusedAndChangesNothing) {
    const std::string latin1 = "# -*- coding: latin-1 -*-\nresult = 'caf\xe9'\n";
    struct Row {
        std::string name;
        std::string bytes;
        QString typed;
        std::string refused;
        std::string live;
    } rows[] = {
        {"undeclared bytes that are not UTF-8", "# about caf\xe9s\nresult = 'caf\xe9'\n", QString(),
         "cannot show undeclared.py: line 1 does not decode as utf-8", "kept"},
        {"undeclared bytes that are not UTF-8, further down", "# a comment\n\nresult = 'caf\xe9'\n", QString(),
         "cannot show further.py: line 3 does not decode as utf-8", "kept"},
        {"an unknown declared codec", "# coding: no-such-codec\nresult = 'x'\n", QString(),
         "cannot show unknown.py: unknown encoding: no-such-codec", "kept"},
        {"a UTF-8 mark and a Latin-1 declaration", "\xef\xbb\xbf# coding: latin-1\nresult = 'x'\n", QString(),
         "cannot show marked.py: a UTF-8 mark and a coding declaration of iso-8859-1", "kept"},
        // The editor takes its text up to a zero byte only: a save would
        // cut the file there.
        {"a zero byte", std::string("result = 'x'\n# ") + '\0' + " and more\n", QString(),
         "cannot show zero.py: line 2 holds a zero byte", "kept"},
        // Read as UTF-16, ASCII bytes (of an even count) are other
        // characters, which a save would write as UTF-8.
        {"a UTF-16 declaration in ASCII bytes", "# coding: utf-16\nresult = 1\n", QString(),
         "cannot show utf16.py: its text in utf-16 does not encode back to the same bytes", "kept"},
        {"a typed character that Latin-1 cannot encode", latin1, QStringLiteral(u"# \u20ac\n"),
         "line 3: '\xe2\x82\xac' cannot be encoded as iso-8859-1", "caf\xc3\xa9"},
        // Python reads no file or string in UTF-16.
        {"a typed declaration of UTF-16", "# a script\n", QStringLiteral("# coding: utf-16\n"),
         "in utf-16 the text would not read back as it is", "None"},
    };
    const char* const files[] = {"undeclared.py", "further.py", "unknown.py", "marked.py", "zero.py", "utf16.py", "typed.py",
                                 "declared.py"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = files[&row - rows];
        script(name, "result = 'kept'\n");
        const boost::shared_ptr<Script> live = scripts->get(name);
        script(name, row.bytes);
        PythonEditorPage* page = open(name);
        ASSERT_TRUE(page);
        if (row.typed.isEmpty()) {
            ASSERT_FALSE(output(page).empty());
            EXPECT_NE(output(page).back().text.find(row.refused), std::string::npos) << output(page).back();
            EXPECT_EQ(text(page)->text().toStdString(), "");
            EXPECT_TRUE(text(page)->isReadOnly());
        } else {
            text(page)->append(row.typed);
        }

        for (const char* refusal : {"save", "inject"}) {
            SCOPED_TRACE(refusal);
            act(page, refusal);
            const std::vector<Shown> shown = output(page);
            ASSERT_FALSE(shown.empty());
            EXPECT_TRUE(shown.back().error);
            EXPECT_EQ(shown.back().text.rfind(std::string("not ") + (refusal[0] == 's' ? "saved" : "injected"), 0), 0u)
                << shown.back();
            if (!row.typed.isEmpty()) {
                EXPECT_NE(shown.back().text.find(row.refused), std::string::npos) << shown.back();
            }
            EXPECT_EQ(file(name), row.bytes);
            EXPECT_EQ(result(live), row.live);
        }
        if (!row.typed.isEmpty()) {
            // "exec" runs the text that "inject" would: refused as well.
            text(page)->append(QStringLiteral("print('ran')\n"));
            act(page, "exec");
            const std::vector<Shown> shown = output(page);
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_TRUE(shown[0].error);
            EXPECT_EQ(shown[0].text.rfind("not run: " + row.refused, 0), 0u) << shown[0];
        }
    }
}

// A page refused for its file's bytes shows the file once it is mended
// elsewhere, and edits and saves it again; a page that holds text keeps it,
// editable and for the user to save, when a later reset cannot show the
// file.
TEST_F(EditorTest, ARefusedPageRecoversOnResetAndAPageWithTextKeepsIt) {
    script("mended.py", "result = 'caf\xe9'\n");
    PythonEditorPage* page = open("mended.py");
    ASSERT_TRUE(page);
    ASSERT_TRUE(text(page)->isReadOnly());

    const std::string mended = "# -*- coding: latin-1 -*-\nresult = 'caf\xe9'\n";
    script("mended.py", mended);
    act(page, "reset");
    EXPECT_EQ(text(page)->text().toStdString(), "# -*- coding: latin-1 -*-\nresult = 'caf\xc3\xa9'\n");
    EXPECT_FALSE(text(page)->isReadOnly());
    const boost::shared_ptr<Script> live = scripts->get("mended.py");
    EXPECT_EQ(result(live), "caf\xc3\xa9");
    text(page)->append(QStringLiteral("result += '!'\n"));
    act(page, "save");
    EXPECT_EQ(file("mended.py"), mended + "result += '!'\n");
    EXPECT_EQ(result(live), "caf\xc3\xa9!");

    script("mended.py", "result = 'caf\xe9'\n");
    act(page, "reset");
    ASSERT_FALSE(output(page).empty());
    EXPECT_NE(output(page).back().text.find("cannot show mended.py: line 1 does not decode as utf-8"),
              std::string::npos)
        << output(page).back();
    EXPECT_EQ(text(page)->text().toStdString(), "# -*- coding: latin-1 -*-\nresult = 'caf\xc3\xa9'\nresult += '!'\n");
    EXPECT_FALSE(text(page)->isReadOnly());
    act(page, "save");
    EXPECT_EQ(file("mended.py"), mended + "result += '!'\n");
    EXPECT_EQ(result(live), "caf\xc3\xa9!");
}

// The page's keys, pressed in its text while a second page waits behind
// it: each acts on the page in front only.
TEST_F(EditorTest, EachKeyActsOnThePageInFrontOnly) {
    script("front.py", "result = 'file'\n");
    script("behind.py", "result = 'behind'\n");
    const boost::shared_ptr<Script> front = scripts->get("front.py");
    const boost::shared_ptr<Script> behind = scripts->get("behind.py");
    show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    PythonEditorPage* back = open("behind.py");
    text(back)->setText("result = 'behind, edited'\n");
    PythonEditorPage* page = open("front.py");

    struct Row {
        std::string name;
        Qt::Key key;
        std::string typed;
        std::string text;
        std::string file;
        std::string live;
        std::vector<Shown> shown;
    } rows[] = {
        {"Ctrl+I injects", Qt::Key_I, "result = 'injected'\n", "result = 'injected'\n", "result = 'file'\n", "injected",
         {}},
        {"Ctrl+S saves", Qt::Key_S, "result = 'saved'\n", "result = 'saved'\n", "result = 'saved'\n", "saved", {}},
        {"Ctrl+R runs", Qt::Key_R, "print('ran')\n", "print('ran')\n", "result = 'saved'\n", "saved", {{"ran", false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        text(page)->setText(QString::fromStdString(row.typed));
        text(page)->setFocus();
        QTest::keyClick(text(page), row.key, Qt::ControlModifier);
        EXPECT_EQ(text(page)->text().toStdString(), row.text);
        EXPECT_EQ(file("front.py"), row.file);
        EXPECT_EQ(result(front), row.live);
        EXPECT_EQ(output(page), row.shown);
    }

    EXPECT_EQ(text(back)->text().toStdString(), "result = 'behind, edited'\n");
    EXPECT_EQ(file("behind.py"), "result = 'behind'\n");
    EXPECT_EQ(result(behind), "behind");
    EXPECT_TRUE(output(back).empty());
    QTest::keyClick(text(page), Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(tabs->count(), 1);
    EXPECT_EQ(tabs->currentWidget(), back);
}

// The page's keys act only while the focus is in the page. Pressed in
// another view of the window they are that view's: Ctrl+C copies its
// selection, and the page keeps its unsaved edit, its tab, its file and
// its live script. Ctrl+C in the console's transcript once reset the page,
// losing the edit, and copied nothing; Ctrl+W in the console closed it.
TEST_F(EditorTest, ThePageKeysLeaveItAloneWhileTheFocusIsElsewhere) {
    script("open.py", "result = 'file'\n");
    const boost::shared_ptr<Script> live = scripts->get("open.py");
    show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    PythonEditorPage* page = open("open.py");
    std::vector<std::string> actions;
    for (const QAction* action : page->findChildren<QAction*>())
        if (!action->shortcut().isEmpty())
            actions.push_back(action->text().toStdString() + " / " +
                              action->shortcut().toString(QKeySequence::PortableText).toStdString() + " / " +
                              action->toolTip().toStdString());
    EXPECT_EQ(actions, (std::vector<std::string>{"exec / Ctrl+R / Ctrl+R", "inject / Ctrl+I / Ctrl+I",
                                                 "reset / Ctrl+C / Ctrl+C", "save / Ctrl+S / Ctrl+S",
                                                 "close / Ctrl+W / Ctrl+W"}));
    const QString edited = QStringLiteral("print('ran')\n");
    text(page)->setText(edited);

    type("print('copy me')");
    auto* console = part<kivo::plugins::qt4::Console>();
    QTextEdit* transcript = console->findChild<QTabWidget*>()->widget(0)->findChild<QTextEdit*>();
    auto* input = console->findChild<kivo::plugins::qt4::Scintilla*>();
    QTreeView* logView = part<kivo::plugins::qt4::LogGrid>()->findChild<QTreeView*>();
    log4cpp::Category::getInstance("kivo.test.keys").warn("logged line");
    QAbstractItemModel* events = logView->model();
    QModelIndexList logged;
    ASSERT_TRUE(processEventsUntil([&] {
        logged = events->match(events->index(0, 6), Qt::DisplayRole, QStringLiteral("logged line"));
        return !logged.empty();
    }));

    struct Row {
        std::string name;
        QWidget* view;
        std::function<void()> select;
        std::string copied;
    } rows[] = {
        {"the console's transcript", transcript, [&] {
             transcript->moveCursor(QTextCursor::Start);
             ASSERT_TRUE(transcript->find(QStringLiteral("copy me")));
         },
         "copy me"},
        {"the console's input", input,
         [&] {
             console->showInput(QStringLiteral("typed here"));
             input->selectAll();
         },
         "typed here"},
        {"the log view", logView, [&] { logView->setCurrentIndex(logged.front()); }, "logged line"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QApplication::clipboard()->setText(QStringLiteral("not copied"));
        row.select();
        row.view->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), row.view);
        for (const Qt::Key key : {Qt::Key_C, Qt::Key_S, Qt::Key_W, Qt::Key_R, Qt::Key_I})
            QTest::keyClick(row.view, key, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), row.copied);
        EXPECT_EQ(text(page)->text().toStdString(), edited.toStdString());
        EXPECT_EQ(tabs->count(), 1);
        EXPECT_EQ(tabs->currentWidget(), page);
        EXPECT_EQ(file("open.py"), "result = 'file'\n");
        EXPECT_EQ(result(live), "file");
        EXPECT_TRUE(output(page).empty());
    }

    // In the page they are the page's, but for Ctrl+C where a selection
    // can be copied: in the page's text and in its output pane.
    text(page)->setFocus();
    QTest::keyClick(text(page), Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(output(page), (std::vector<Shown>{{"ran", false}}));
    QTextEdit* pane = page->findChild<QTextEdit*>();
    const struct {
        std::string name;
        QWidget* view;
        std::function<void()> select;
        std::string copied;
    } copies[] = {
        {"the page's text", text(page), [&] { text(page)->setSelection(0, 0, 0, 5); }, "print"},
        {"the page's output", pane,
         [&] {
             pane->moveCursor(QTextCursor::Start);
             ASSERT_TRUE(pane->find(QStringLiteral("ran")));
         },
         "ran"},
    };
    for (const auto& copy : copies) {
        SCOPED_TRACE(copy.name);
        QApplication::clipboard()->setText(QStringLiteral("not copied"));
        copy.select();
        copy.view->setFocus();
        QTest::keyClick(copy.view, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), copy.copied);
        EXPECT_EQ(text(page)->text().toStdString(), edited.toStdString());
        EXPECT_EQ(result(live), "file");
    }
    // The output pane keeps only Ctrl+C: the page's other keys still act
    // from there.
    text(page)->setText(QStringLiteral("print('saved from the pane')\n"));
    pane->setFocus();
    QTest::keyClick(pane, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(file("open.py"), "print('saved from the pane')\n");
    text(page)->setText(edited);
    text(page)->setFocus();
    QTest::keyClick(text(page), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(file("open.py"), edited.toStdString());
    QTest::keyClick(text(page), Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(tabs->count(), 0);
}

// Indentation that the editor makes follows the script: Return after an
// indented line copies its indentation in the script's own characters, and
// Tab gives a level as wide as the script's (4 spaces where no line is
// indented yet). A tab in a script indented with spaces once made Python
// refuse it (TabError).
TEST_F(EditorTest, NewLinesAreIndentedAsTheScriptIndents) {
    struct Row {
        std::string name;
        std::string source;
        int line; // Return at its end
        bool tab; // then Tab
        const char* typed;
        std::string saved;
        const char* before = ""; // typed before the Return
        bool missing = false;    // no file: the page starts empty
    } rows[] = {
        {"indented with spaces", "def f():\n    if True:\n        x = 1\n", 2, false, "y = 2",
         "def f():\n    if True:\n        x = 1\n        y = 2\n"},
        {"indented with tabs", "def f():\n\tif True:\n\t\tx = 1\n", 2, false, "y = 2",
         "def f():\n\tif True:\n\t\tx = 1\n\t\ty = 2\n"},
        {"not indented yet", "x = [\n]\n", 0, true, "2,", "x = [\n    2,\n]\n"},
        {"Tab where the script indents with tabs", "x = [\n]\nif x:\n\tx = 1\n", 0, true, "2,",
         "x = [\n\t2,\n]\nif x:\n\tx = 1\n"},
        {"tabs after a line continued with spaces", "import os.path as p, sys as s\nx = (p,\n     s)\ndef f():\n\tx = 1\n", 4,
         false, "y = 2", "import os.path as p, sys as s\nx = (p,\n     s)\ndef f():\n\tx = 1\n\ty = 2\n"},
        {"indented by 2 spaces", "x = [\n]\nif x:\n  x = 1\n", 0, true, "2,", "x = [\n  2,\n]\nif x:\n  x = 1\n"},
        // The lines of a docstring are no block: an example in one, indented
        // with spaces, once made the new line of a script indented with tabs
        // spaces (TabError).
        {"tabs after a docstring indented with spaces", "\"\"\"A tool.\n\nUsage:\n    tool.py\n\"\"\"\ndef f():\n\tx = 1\n",
         6, false, "y = 2", "\"\"\"A tool.\n\nUsage:\n    tool.py\n\"\"\"\ndef f():\n\tx = 1\n\ty = 2\n"},
        {"CRLF lines", "def f():\r\n    x = 1\r\n", 1, false, "y = 2", "def f():\r\n    x = 1\r\n    y = 2\r\n"},
        {"LF first, a CRLF line later", "def f():\n    x = 1\n    y = 0\r\n", 1, false, "z = 2",
         "def f():\n    x = 1\n    z = 2\n    y = 0\r\n"},
        {"CR lines indented with tabs", "def f():\r\tx = 1\r", 1, false, "y = 2", "def f():\r\tx = 1\r\ty = 2\r"},
        {"a page with no file yet", "", 0, true, "2]", "x = [\n    2]", "x = [", true},
    };
    show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "indent" + std::to_string(&row - rows) + ".py";
        if (!row.missing)
            script(name, row.source);
        PythonEditorPage* page = open(name);
        ASSERT_TRUE(page);
        const size_t shown = output(page).size();
        QsciScintilla* editor = text(page);
        editor->setFocus();
        // At the end of the line, before its line end.
        const QString line = editor->text(row.line);
        int end = line.size();
        while (end > 0 && (line.at(end - 1) == QLatin1Char('\n') || line.at(end - 1) == QLatin1Char('\r')))
            --end;
        editor->setCursorPosition(row.line, end);
        QTest::keyClicks(editor, row.before);
        QTest::keyClick(editor, Qt::Key_Return);
        if (row.tab)
            QTest::keyClick(editor, Qt::Key_Tab);
        QTest::keyClicks(editor, row.typed);
        QTest::keyClick(editor, Qt::Key_S, Qt::ControlModifier);
        EXPECT_EQ(file(name), row.saved);
        // Saved, it still compiles: the reload after the save shows no error.
        EXPECT_EQ(output(page).size(), shown) << output(page).back();
        EXPECT_NO_THROW(scripts->get(name));
    }
}

// A page writes the file that it shows, wherever the working directory has
// gone since: a script run in the console moved it, and the save went to a
// file of the same name below the new one.
TEST_F(EditorTest, APageSavesItsOwnFileAfterTheWorkingDirectoryChanges) {
    script("moved.py", "result = 'before'\n");
    const boost::shared_ptr<Script> live = scripts->get("moved.py");
    PythonEditorPage* page = open("moved.py");
    ASSERT_TRUE(page);
    const std::string elsewhere = folder.root() + "/elsewhere";
    std::filesystem::create_directories(elsewhere + "/bin");
    std::filesystem::create_directories(elsewhere + "/data");
    type("import os; os.chdir('" + elsewhere + "/bin')");
    ASSERT_EQ(std::filesystem::current_path().string(), elsewhere + "/bin");

    text(page)->setText("result = 'after'\n");
    act(page, "save");
    std::filesystem::current_path(folder.bin());
    EXPECT_TRUE(output(page).empty()) << output(page).back();
    EXPECT_EQ(file("moved.py"), "result = 'after'\n");
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/data/moved.py"));
    EXPECT_EQ(result(live), "after");
    act(page, "reset");
    EXPECT_EQ(text(page)->text().toStdString(), "result = 'after'\n");
}

namespace {

// Past the limit a write fails with EFBIG instead of ending the process.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        const rlimit limit = {bytes, previous.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous);
        signal(SIGXFSZ, previousHandler);
    }
    rlimit previous;
    sighandler_t previousHandler;
};

// Root writes where others may not: for the length of a scope the process
// acts as the user "nobody", for whom a folder that takes no new files
// does what it says.
struct AsOrdinaryUser {
    AsOrdinaryUser() {
        if (geteuid() != 0)
            return;
        dropped = setegid(65534) == 0 && seteuid(65534) == 0;
        EXPECT_TRUE(dropped);
    }
    ~AsOrdinaryUser() {
        if (dropped) {
            EXPECT_EQ(seteuid(0), 0);
            EXPECT_EQ(setegid(0), 0);
        }
    }
    bool dropped = false;
};

} // namespace

// Where a save writes the file in place (a second name links it; its folder
// takes no new files), a new text that does not fit under a size limit
// leaves every byte of the file, and the page says that it did.
TEST_F(EditorTest, ASaveThatDoesNotFitLeavesTheFileAndSaysSo) {
    const std::string old = "result = 'old'\n";
    script("linked.py", old);
    ASSERT_EQ(link((folder.data() + "/linked.py").c_str(), (folder.data() + "/second.py").c_str()), 0);
    script("closed/kept.py", old);
    if (geteuid() == 0) {
        for (const std::string& path : {folder.root(), folder.data(), folder.data() + "/closed"})
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((folder.data() + "/closed/kept.py").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((folder.data() + "/linked.py").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod((folder.data() + "/closed").c_str(), 0555), 0);
    const std::string longer = "result = '" + std::string(100000, 'y') + "'\n";
    for (const char* name : {"linked.py", "closed/kept.py"}) {
        SCOPED_TRACE(name);
        const boost::shared_ptr<Script> live = scripts->get(name);
        PythonEditorPage* page = open(name);
        ASSERT_TRUE(page);
        text(page)->setText(QString::fromStdString(longer));
        {
            AsOrdinaryUser user;
            FileSizeLimit limit(4096);
            act(page, "save");
        }
        const std::vector<Shown> shown = output(page);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), (Shown{"unable to write: ../data/" + std::string(name) + "; the file was left unchanged",
                                       true}));
        EXPECT_EQ(file(name), old);
        EXPECT_EQ(result(live), "old");
    }
    EXPECT_EQ(file("second.py"), old);
    ASSERT_EQ(chmod((folder.data() + "/closed").c_str(), 0755), 0);
    // No scrap beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.data() + "/closed"),
                            std::filesystem::directory_iterator()),
              1);
}

// A script name that is no regular file is refused with an error on the
// page, at once: a pipe once held the window until a writer came, a link to
// /dev/zero filled memory until the process was killed; a save to a pipe
// held it until a reader came, and one to /dev/null lost the text. A page
// on such a name holds no text and is read-only; one that holds the text of
// the file that was there keeps it.
TEST_F(EditorTest, AScriptThatIsNoRegularFileIsRefusedAtOnce) {
    const struct {
        const char* name;
        std::function<int(const std::string&)> make;
    } rows[] = {
        {"pipe.py", [](const std::string& path) { return mkfifo(path.c_str(), 0644); }},
        {"zero.py", [this](const std::string& path) { return symlink(folder.device("zero").c_str(), path.c_str()); }},
        {"null.py", [this](const std::string& path) { return symlink(folder.device("null").c_str(), path.c_str()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kivo::test::Watchdog watchdog(std::chrono::seconds(20), row.name);
        kivo::test::GrowthWatchdog growth(512 * 1024, row.name);
        const std::string path = folder.data() + "/" + row.name;
        const Shown refused{"unable to open: ../data/" + std::string(row.name) + ": not a regular file", true};
        script(row.name, "result = 'regular'\n");
        PythonEditorPage* page = open(row.name);
        ASSERT_TRUE(page);
        ASSERT_EQ(std::filesystem::remove(path), true);
        ASSERT_EQ(row.make(path), 0);
        text(page)->setText("result = 'edited'\n");
        act(page, "save");
        ASSERT_FALSE(output(page).empty());
        EXPECT_EQ(output(page).back(), refused);
        EXPECT_EQ(text(page)->text().toStdString(), "result = 'edited'\n");
        act(page, "close");

        PythonEditorPage* again = open(row.name);
        ASSERT_TRUE(again);
        EXPECT_NE(again, page);
        EXPECT_EQ(output(again), std::vector<Shown>{refused});
        EXPECT_EQ(text(again)->text().toStdString(), "");
        EXPECT_TRUE(text(again)->isReadOnly());
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_FALSE(S_ISREG(status.st_mode));
    }
}

// A page on a file that the user may write but not read once showed
// nothing, editable, and Ctrl+S wrote that nothing over the file. Such a
// page is read-only, and its save and inject are refused with the reason;
// the file keeps its bytes, and once it can be read a reset shows it.
TEST_F(EditorTest, APageThatCouldNotReadItsFileCannotWriteIt) {
    const std::string secret = "result = 'secret'\n";
    script("secret.py", secret);
    const std::string path = folder.data() + "/secret.py";
    if (geteuid() == 0) {
        for (const std::string& owned : {folder.root(), folder.data(), path})
            ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    PythonEditorPage* page = nullptr;
    {
        AsOrdinaryUser user;
        page = open("secret.py");
        ASSERT_TRUE(page);
        text(page)->setFocus();
        QTest::keyClick(text(page), Qt::Key_S, Qt::ControlModifier);
        act(page, "inject");
    }
    const std::string why = "unable to open: ../data/secret.py: permission denied";
    const std::string held = "the page holds no text of secret.py, which could not be shown (" + why +
                             "); reset it once it can";
    EXPECT_EQ(output(page), (std::vector<Shown>{{why, true}, {"not saved: " + held, true}, {"not injected: " + held, true}}));
    EXPECT_TRUE(text(page)->isReadOnly());
    EXPECT_EQ(text(page)->text().toStdString(), "");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(file("secret.py"), secret);

    act(page, "reset");
    EXPECT_EQ(text(page)->text().toStdString(), secret);
    EXPECT_FALSE(text(page)->isReadOnly());

    // Once such a file is gone, a reset makes the page one for a new file,
    // which a save makes.
    script("gone.py", secret);
    ASSERT_EQ(chmod((folder.data() + "/gone.py").c_str(), 0200), 0);
    PythonEditorPage* gone = nullptr;
    {
        AsOrdinaryUser user;
        gone = open("gone.py");
    }
    ASSERT_TRUE(gone);
    ASSERT_TRUE(text(gone)->isReadOnly());
    std::filesystem::remove(folder.data() + "/gone.py");
    act(gone, "reset");
    EXPECT_FALSE(text(gone)->isReadOnly());
    text(gone)->setText("result = 'made'\n");
    act(gone, "save");
    EXPECT_EQ(file("gone.py"), "result = 'made'\n");
}
