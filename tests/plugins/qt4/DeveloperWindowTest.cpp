/*
 * Checks the developer window built by the WindowTest fixture: the docks and menus around its GL
 * view, and the step and paint Python scripts driven by the time bar. It also covers saving and
 * loading settings, log events from any thread reaching a bounded log view, a bounded Python
 * console, the resources browser and the focus shortcut. The fixture provides the window with its
 * Python, logging and file helpers, and this file adds the time bar, dock lookup by object name
 * and settle(). Many checks poll with processEventsUntil, because log events, script loads and
 * dock visibility arrive through the event loop.
 */
#include "plugins/qt4/Console.h"
#include "plugins/qt4/Editor.h"
#include "plugins/qt4/LogGrid.h"
#include "plugins/qt4/Resources.h"
#include "plugins/qt4/Scintilla.h"
#include "plugins/qt4/TimeBar.h"
#include "tests/plugins/qt4/WindowFixture.h"
#include "tests/support/Errors.h"

#include <log4cpp/Category.hh>

#include <QAction>
#include <QApplication>
#include <QDataStream>
#include <QDockWidget>
#include <QHeaderView>
#include <QIODevice>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTreeView>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using kivo::plugins::qt4::Console;
using kivo::plugins::qt4::DeveloperWindow;
using kivo::plugins::qt4::Editor;
using kivo::plugins::qt4::GlWidget;
using kivo::plugins::qt4::LogGrid;
using kivo::plugins::qt4::Resources;
using kivo::plugins::qt4::Scintilla;
using kivo::plugins::qt4::TimeBar;
using kivo::test::errorOf;
using kivo::test::processEventsUntil;

namespace {

// Object names of the four docks, used to find them in this window and in a restored one.
const char* const pythonDock = "developerwindow.dock.python";
const char* const loggingDock = "developerwindow.dock.logging";
const char* const editorDock = "developerwindow.dock.editor";
const char* const resourcesDock = "developerwindow.dock.resources";
const std::string windowCategory = "kivo.plugins.qt4.developerwindow";

// Searches recursively from the first row for an exact display-text match in the given column and
// returns the first hit, or an invalid index that callers test with isValid().
QModelIndex find(const QAbstractItemModel& model, const QString& name, int column = 0) {
    const QModelIndexList found =
        model.match(model.index(0, column), Qt::DisplayRole, name, 1, Qt::MatchExactly | Qt::MatchRecursive);
    return found.empty() ? QModelIndex() : found.front();
}

// Counts root appenders by name; the tests expect one named "<unnamed>" while the window lives and
// none once it is gone.
int appendersNamed(const std::string& name) {
    int count = 0;
    for (log4cpp::Appender* appender : log4cpp::Category::getRoot().getAllAppenders())
        count += appender->getName() == name;
    return count;
}

// Two doubles with QDataStream defaults, factor then step, in the layout the time bar's
// restoreState accepts.
QByteArray timeBarState(double factor, double step) {
    QByteArray state;
    QDataStream stream(&state, QIODevice::WriteOnly);
    stream << factor << step;
    return state;
}

class DeveloperWindowTest : public kivo::test::WindowTest {
protected:
    // Initialized after the WindowTest base has built the window, where part<> finds it by object
    // name.
    TimeBar* bar = part<TimeBar>("TimeBar");

    QDockWidget* dock(const char* name) const { return part<QDockWidget>(QString::fromLatin1(name)); }

    // Drains what the last action queued.
    void settle() {
        // Several passes let events posted while handling earlier ones run too.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
};

} // namespace

TEST_F(DeveloperWindowTest, HoldsItsToolsAroundTheGlView) {
    EXPECT_EQ(window->windowTitle().toStdString(), "kivo control");
    EXPECT_FALSE(window->isVisible());
    EXPECT_STREQ(window->centralWidget()->metaObject()->className(), "kivo::plugins::qt4::GlWidget");

    struct Dock {
        const char* name;
        const char* title;
        Qt::DockWidgetArea area;
        const char* holds;
    } docks[] = {
        {pythonDock, "python", Qt::BottomDockWidgetArea, "kivo::plugins::qt4::Console"},
        {loggingDock, "logging", Qt::BottomDockWidgetArea, "kivo::plugins::qt4::LogGrid"},
        {editorDock, "editor", Qt::RightDockWidgetArea, "kivo::plugins::qt4::Editor"},
        {resourcesDock, "resources", Qt::RightDockWidgetArea, "kivo::plugins::qt4::Resources"},
    };
    for (const Dock& expected : docks) {
        SCOPED_TRACE(expected.name);
        QDockWidget* found = dock(expected.name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->windowTitle().toStdString(), expected.title);
        EXPECT_EQ(window->dockWidgetArea(found), expected.area);
        EXPECT_STREQ(found->widget()->metaObject()->className(), expected.holds);
    }
    EXPECT_EQ(window->toolBarArea(bar), Qt::TopToolBarArea);
    EXPECT_EQ(window->timeBar(), bar);

    // Each entry becomes "menu / entry / shortcut"; PortableText keeps the shortcut text the same
    // on every platform, and an entry without a shortcut ends in "/ ".
    std::vector<std::string> menus;
    for (QAction* menu : window->menuBar()->actions())
        for (QAction* entry : menu->menu()->actions())
            menus.push_back(menu->text().toStdString() + " / " + entry->text().toStdString() + " / " +
                            entry->shortcut().toString(QKeySequence::PortableText).toStdString());
    EXPECT_EQ(menus, (std::vector<std::string>{"File / Run Script / Ctrl+Shift+R", "File / Close / ",
                                               "Extras / Focus Python Console / Ctrl+P"}));

    // Its script manager reads "../data/" and sits in the default group.
    script("found.py", "result = 'found'\n");
    EXPECT_EQ(result(windowScripts()->get("found.py")), "found");
    EXPECT_EQ(value("scriptManager.get('found.py') is not None"), "True");
}

TEST_F(DeveloperWindowTest, TheStepScriptSeesEveryStepOfTheTimeBarAndTheContext) {
    std::vector<std::pair<double, double>> stepped;
    // Records each timeStepped emission to compare with what the script saw.
    QObject::connect(bar, &TimeBar::timeStepped, [&](double step, double total) { stepped.emplace_back(step, total); });
    // Set from the console, so the step script can only read it if both share
    // developerWindowContext.
    type("developerWindowContext['typed'] = 'in the console'");
    // The script appends step, total, the console's value and whether a local from its previous
    // run survived; `leftover` is set last so that any later run would see it if locals carried
    // over.
    window->setStepScript(python->compile("seen = developerWindowContext.setdefault('seen', [])\n"
                                          "seen.append((time_step, time_total, developerWindowContext['typed'],\n"
                                          "             'leftover' in dir()))\n"
                                          "leftover = 1\n",
                                          "step.py"));
    // Two steps forward and one back, then free running until at least six steps; the third step,
    // the backward one, is checked below as step -1 with total 1.
    bar->stepNext();
    bar->stepNext();
    bar->stepPrev();
    bar->running(true);
    ASSERT_TRUE(processEventsUntil([&] { return stepped.size() >= 6; }));
    bar->running(false);

    // Python objects are read only while holding the lock.
    PythonLock lock(*python);
    boost::python::dict locals = window->pythonLocals(boost::python::dict());
    const boost::python::list seen(locals["developerWindowContext"]["seen"]);
    // Exactly one script run for each emitted step, none missed or doubled.
    ASSERT_EQ(boost::python::len(seen), static_cast<long>(stepped.size()));
    for (std::size_t i = 0; i < stepped.size(); ++i) {
        SCOPED_TRACE(i);
        const boost::python::tuple step(seen[i]);
        EXPECT_EQ(boost::python::extract<double>(step[0])(), stepped[i].first);
        EXPECT_EQ(boost::python::extract<double>(step[1])(), stepped[i].second);
        EXPECT_EQ(boost::python::extract<std::string>(step[2])(), "in the console");
        // leftover is never seen, so each run starts with fresh locals.
        EXPECT_FALSE(boost::python::extract<bool>(step[3])());
    }
    EXPECT_EQ(stepped[2], std::make_pair(-1.0, 1.0));
}

TEST_F(DeveloperWindowTest, AFailingScriptLogsOneErrorAndStopsTheTimeBar) {
    show();
    script("bad.py", "raise ValueError('bad file')\n");
    // Each failing script raises ValueError('bad <what>') from "<what>.py", so the row's name
    // appears in the logged message.
    const auto raising = [&](const std::string& what) {
        return python->compile("raise ValueError('bad " + what + "')\n", what + ".py");
    };
    struct Row {
        std::string name;
        std::function<void()> fail;
        std::string prefix;
    } rows[] = {
        {"step", [&] { window->setStepScript(raising("step")); }, "exception in step script: "},
        {"paint",
         [&] {
             window->setPaintScript(raising("paint"));
             // The paint script runs only when the view repaints, so the row asks for an update.
             window->updateGlWidget();
         },
         "exception in paint script: "},
        {"file", [&] { window->runScript(QStringLiteral("../data/bad.py")); }, "exception in script: ../data/bad.py: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        bar->running(true);
        row.fail();
        // Each failure must stop the running time bar; polling allows the failure to surface on a
        // later event.
        ASSERT_TRUE(processEventsUntil([&] { return !bar->get_running(); }));
        // Runs any further queued work, so that a second error would be counted.
        settle();
        const std::vector<std::string> logged = errors(windowCategory);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].substr(0, row.prefix.size()), row.prefix);
        EXPECT_NE(logged[0].find("ValueError: bad " + row.name), std::string::npos) << logged[0];
        // Clears both scripts so that the next row starts without a failing one.
        window->setStepScript(nullptr);
        window->setPaintScript(nullptr);
    }
}

TEST_F(DeveloperWindowTest, ThePaintScriptDrawsIntoTheView) {
    // Loads the OpenGL plugin the paint script imports.
    core->plugin("kivo.plugins.opengl");
    window->setPaintScript(python->compile("gl = kivo.plugins.opengl.gl\n"
                                           "gl.ClearColor(1.0, 0.0, 1.0, 1.0)\n"
                                           "gl.Clear(gl.GL_COLOR_BUFFER_BIT)\n"
                                           "developerWindowContext['paints'] = developerWindowContext.get('paints', 0) + 1\n"
                                           "developerWindowContext['timed'] = 'time_step' in dir() or 'time_total' in dir()\n",
                                           "paint.py"));
    show();
    // Reads the framebuffer back; its centre must be the colour the script cleared to.
    const QImage frame = part<GlWidget>()->grabFramebuffer();
    ASSERT_FALSE(frame.isNull());
    EXPECT_EQ(frame.pixelColor(frame.width() / 2, frame.height() / 2), QColor(255, 0, 255));
    // time_step and time_total are given to the step script only, not to the paint script.
    EXPECT_EQ(value("developerWindowContext['timed']"), "False");

    // Each updateGlWidget() runs the paint script exactly once more.
    const int paints = std::stoi(value("developerWindowContext['paints']"));
    window->updateGlWidget();
    EXPECT_EQ(std::stoi(value("developerWindowContext['paints']")), paints + 1);
    EXPECT_TRUE(errors(windowCategory).empty());
}

// What a cancelled "Run Script" dialog hands over.
TEST_F(DeveloperWindowTest, NoFileNameRunsNothing) {
    bar->running(true);
    // An empty name runs nothing, logs nothing and leaves the time bar running.
    window->runScript(QString());
    EXPECT_TRUE(bar->get_running());
    EXPECT_TRUE(errors(windowCategory).empty());
    bar->running(false);
}

TEST_F(DeveloperWindowTest, SettingsRoundTripThroughAnIniFile) {
    const QString path = QString::fromStdString(folder.bin() + "/settings.ini");
    window->setGeometry(120, 90, 700, 520);
    window->addDockWidget(Qt::LeftDockWidgetArea, dock(loggingDock));
    type("first = 1");
    type("second = 2");
    // Each saved part gets a value other than its default, so a round trip that loses it shows.
    part<LogGrid>()->findChild<QTreeView*>()->header()->resizeSection(6, 333);
    ASSERT_TRUE(bar->restoreState(timeBarState(2.5, 0.25)));
    part<Resources>()->findChild<QTreeView*>()->header()->resizeSection(0, 251);
    {
        QSettings settings(path, QSettings::IniFormat);
        window->saveSettings(settings);
        QStringList keys = settings.allKeys();
        keys.sort();
        // Sorted so the result does not depend on the order QSettings returns keys in; "dummy" is
        // the marker that the geometry test below shows loadSettings requires.
        EXPECT_EQ(keys.join(' ').toStdString(),
                  "developerwindow/console developerwindow/dockstate developerwindow/dummy developerwindow/geometry "
                  "developerwindow/logging developerwindow/resources developerwindow/timebar");
    }

    // The first QSettings went out of scope above, which writes its contents to the file before
    // this second window reads them.
    std::unique_ptr<DeveloperWindow> restored(qt4->createDeveloperWindow());
    const auto other = [&](const char* name) { return restored->findChild<QDockWidget*>(QString::fromLatin1(name)); };
    {
        QSettings settings(path, QSettings::IniFormat);
        restored->loadSettings(settings);
    }
    EXPECT_EQ(restored->geometry(), QRect(120, 90, 700, 520));
    EXPECT_EQ(restored->dockWidgetArea(other(loggingDock)), Qt::LeftDockWidgetArea);
    // The restored history must equal the one typed into the first window.
    EXPECT_EQ(restored->findChild<Console*>()->history().entries(), part<Console>()->history().entries());
    EXPECT_EQ(restored->findChild<LogGrid*>()->saveState(), part<LogGrid>()->saveState());
    EXPECT_EQ(restored->timeBar()->saveState(), timeBarState(2.5, 0.25));
    EXPECT_EQ(restored->findChild<Resources*>()->saveState(), part<Resources>()->saveState());
}

// Settings from another desktop, or damaged ones, must not leave the
// window without a size or somewhere nobody can see it.
TEST_F(DeveloperWindowTest, AStoredGeometryIsUsedOnlyWhenItShowsTheWindow) {
    // loadSettings keeps the current geometry unless the marker is set and the stored value is a
    // non-empty rectangle that lies on a screen.
    const QRect before(50, 40, 600, 450);
    struct Row {
        std::string name;
        QVariant geometry;
        bool marker;
        QRect expected;
    } rows[] = {
        {"settings without the marker", QRect(10, 20, 640, 480), false, before},
        {"no geometry", QVariant(), true, before},
        {"an empty rectangle", QRect(), true, before},
        {"no width", QRect(10, 20, 0, 480), true, before},
        {"on no screen", QRect(-5000, -4000, 640, 480), true, before},
        {"not a rectangle", QStringLiteral("large"), true, before},
        {"on the screen", QRect(10, 20, 640, 480), true, QRect(10, 20, 640, 480)},
    };
    int written = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        window->setGeometry(before);
        // A new file per row, so no row reads keys left by another.
        QSettings settings(QString::fromStdString(folder.bin() + "/geometry" + std::to_string(written++) + ".ini"),
                           QSettings::IniFormat);
        // An invalid QVariant leaves the key unset.
        if (row.geometry.isValid())
            settings.setValue("developerwindow/geometry", row.geometry);
        if (row.marker)
            settings.setValue("developerwindow/dummy", true);
        window->loadSettings(settings);
        EXPECT_EQ(window->geometry(), row.expected);
    }
}

TEST_F(DeveloperWindowTest, LogEventsOfEveryThreadReachTheWindowUntilItGoes) {
    EXPECT_EQ(appendersNamed("<unnamed>"), 1);
    // Logged and joined on another thread, so the event can only reach the grid through the GUI
    // event loop, as the polling below requires.
    std::thread([] { log4cpp::Category::getInstance("kivo.test.elsewhere").warn("from another thread"); }).join();
    const QAbstractItemModel* table = part<LogGrid>()->findChild<QTreeView*>()->model();
    EXPECT_TRUE(processEventsUntil([&] { return find(*table, QStringLiteral("from another thread"), 6).isValid(); }));
    // The status bar shows the latest event with its category in brackets.
    EXPECT_NE(window->statusBar()->currentMessage().toStdString().find("[kivo.test.elsewhere] [] from another thread"),
              std::string::npos);

    // Destroying the window removes its appender; a later warning from another thread then reaches
    // no window, and processEvents runs anything it might have posted.
    window.reset();
    EXPECT_EQ(appendersNamed("<unnamed>"), 0);
    std::thread([] { log4cpp::Category::getInstance("kivo.test.elsewhere").warn("after the window"); }).join();
    QCoreApplication::processEvents();
}

// A host bounds the log view; once it drops its oldest events, a note
// beside the status line says so, where the next log line cannot cover it.
// The other appenders still get every event.
TEST_F(DeveloperWindowTest, AHostBoundsTheLogViewAndTheStatusBarSaysWhenItDrops) {
    show();
    EXPECT_EQ(window->logCapacity(), 100000);
    window->setLogCapacity(3);
    // A capacity below 1 throws with this message and leaves the capacity unchanged.
    EXPECT_NE(errorOf([&] { window->setLogCapacity(0); }).find("a log capacity must be at least 1 event, not 0"),
              std::string::npos);
    EXPECT_EQ(window->logCapacity(), 3);

    // Five events against a capacity of 3: the view keeps only events 3 to 5.
    std::thread([] {
        for (int i = 1; i <= 5; ++i)
            log4cpp::Category::getInstance("kivo.test.capacity").warn("event " + std::to_string(i));
    }).join();
    const QAbstractItemModel* table = part<LogGrid>()->findChild<QTreeView*>()->model();
    ASSERT_TRUE(processEventsUntil([&] { return find(*table, QStringLiteral("event 5"), 6).isValid(); }));
    std::vector<std::string> shown;
    for (int row = 0; row < table->rowCount(); ++row)
        shown.push_back(table->data(table->index(row, 6)).toString().toStdString());
    // In whatever order the view sorts them.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"event 3", "event 4", "event 5"}));
    // The fixture's capture appender still gets all five.
    EXPECT_EQ(log.messages("kivo.test.capacity"),
              (std::vector<std::string>{"event 1", "event 2", "event 3", "event 4", "event 5"}));

    const QList<QLabel*> notes = window->statusBar()->findChildren<QLabel*>();
    // The drop note is the only QLabel in the status bar.
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes.front()->text().toStdString(), "log view: older events dropped, keeping the newest 3");
    EXPECT_NE(window->statusBar()->currentMessage().toStdString().find("[kivo.test.capacity] [] event 5"),
              std::string::npos);
    // A status bar hides its other widgets while it shows a message.
    EXPECT_TRUE(notes.front()->isVisible());
}

// A host bounds the Python console as it bounds the log view, and the
// transcript says at its top that it dropped lines.
TEST_F(DeveloperWindowTest, AHostBoundsThePythonConsole) {
    EXPECT_EQ(window->consoleCapacity(), 10000);
    window->setConsoleCapacity(2);
    EXPECT_NE(errorOf([&] { window->setConsoleCapacity(0); }).find("a console capacity must be at least 1 line, not 0"),
              std::string::npos);
    EXPECT_EQ(window->consoleCapacity(), 2);
    // Three output lines against a capacity of 2 drop the first, and a "# " note takes the
    // transcript's first line.
    part<Console>()->receivedString(QStringLiteral("one\ntwo\nthree"));
    // Tab 0 holds the transcript.
    EXPECT_EQ(part<Console>()->findChild<QTabWidget*>()->widget(0)->findChild<QTextEdit*>()->toPlainText().toStdString(),
              "# console: older lines dropped, keeping the newest 2\n< two\n< three\n");
}

TEST_F(DeveloperWindowTest, AScriptLoadedElsewhereShowsInTheBrowserAndOpensWithADoubleClick) {
    script("tools/shown.py", "result = 'shown'\n");
    // Tabifying puts the editor behind the resources dock, so opening a script must raise it.
    window->tabifyDockWidget(dock(editorDock), dock(resourcesDock));
    show();
    QTreeView* view = part<Resources>()->findChild<QTreeView*>();
    const QAbstractItemModel& tree = *view->model();

    boost::shared_ptr<kivo::plugins::python::Script> held;
    const boost::shared_ptr<kivo::plugins::resources::ScriptManager> scripts = windowScripts();
    // Loaded on another thread through the window's script manager; `held` keeps the script loaded
    // while the browser shows it.
    std::thread([&] { held = scripts->get("tools/shown.py"); }).join();
    ASSERT_TRUE(processEventsUntil([&] { return find(tree, QStringLiteral("tools/shown.py")).isValid(); }));
    const QModelIndex row = find(tree, QStringLiteral("tools/shown.py"));
    EXPECT_EQ(tree.index(row.row(), 2, row.parent()).data().toString().toStdString(), "3");
    // The script's parent row names the manager that loaded it.
    EXPECT_EQ(row.parent().data().toString().toStdString(), "::kivo::plugins::resources::ScriptManager");
    EXPECT_TRUE(dock(editorDock)->visibleRegion().isEmpty());

    view->expandAll();
    // A click first: QTest stamps the first press of a program so that Qt
    // takes it for the second half of a double click.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(row).center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(row).center());
    QTabWidget* pages = part<Editor>()->findChild<QTabWidget*>();
    // Opening adds one editor page, named after the file without its folder.
    ASSERT_EQ(pages->count(), 1);
    EXPECT_EQ(pages->tabText(0).toStdString(), "shown.py");
    EXPECT_TRUE(processEventsUntil([&] { return !dock(editorDock)->visibleRegion().isEmpty(); }));
}

TEST_F(DeveloperWindowTest, CtrlPBringsThePythonConsoleForward) {
    // The logging dock is tabified second, so it starts in front of the console dock.
    window->tabifyDockWidget(dock(pythonDock), dock(loggingDock));
    show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // A new window starts with the console ready for typing.
    EXPECT_EQ(QApplication::focusWidget(), part<Console>()->findChild<Scintilla*>());
    part<GlWidget>()->setFocus();
    // With the logging tab in front, the console dock has no visible region.
    ASSERT_TRUE(processEventsUntil([&] { return dock(pythonDock)->visibleRegion().isEmpty(); }));

    // Ctrl+P, the Extras menu shortcut, must raise the console dock and focus its input.
    QTest::keyClick(window.get(), Qt::Key_P, Qt::ControlModifier);
    EXPECT_TRUE(processEventsUntil([&] { return !dock(pythonDock)->visibleRegion().isEmpty(); }));
    EXPECT_EQ(QApplication::focusWidget(), part<Console>()->findChild<Scintilla*>());
}

TEST_F(DeveloperWindowTest, AWindowIsMadeOnTheGuiThreadOnly) {
    std::string refused;
    // Creating and deleting a window on another thread must throw; errorOf returns the message.
    std::thread([&] { refused = errorOf([&] { delete qt4->createDeveloperWindow(); }); }).join();
    EXPECT_EQ(refused, "a developer window can only be used on the Qt GUI thread");
}
