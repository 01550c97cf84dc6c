#include "plugins/qt4/ManagerGroupModel.h"
#include "plugins/qt4/Resources.h"
#include "tests/plugins/qt4/WindowFixture.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include <atomic>
#include <filesystem>
#include <thread>

using kivo::plugins::python::Script;
using kivo::plugins::qt4::ManagerGroupModel;
using kivo::plugins::qt4::ResourcePair;
using kivo::plugins::qt4::Resources;
using kivo::plugins::resources::ManagerBase;
using kivo::plugins::resources::ManagerGroup;
using kivo::plugins::resources::ScriptManager;
using kivo::test::Numbers;
using kivo::test::processEventsUntil;

namespace {

typedef ManagerGroup<std::string> Group;

const std::string managerRow = "::kivo::plugins::resources::ScriptManager | ::kivo::plugins::python::Script | ";

// The tree as the display role shows it: "name | type | usage", children
// indented by two blanks.
void dump(const QAbstractItemModel& model, const QModelIndex& parent, const std::string& indent,
          std::vector<std::string>& rows) {
    for (int row = 0; row < model.rowCount(parent); ++row) {
        std::string text = indent;
        for (int column = 0; column < model.columnCount(parent); ++column)
            text += (column ? " | " : "") + model.index(row, column, parent).data().toString().toStdString();
        rows.push_back(text);
        dump(model, model.index(row, 0, parent), indent + "  ", rows);
    }
}

std::vector<std::string> tree(const QAbstractItemModel& model) {
    std::vector<std::string> rows;
    dump(model, QModelIndex(), "", rows);
    return rows;
}

QModelIndex find(const QAbstractItemModel& model, const std::string& name, int occurrence = 0) {
    const QModelIndexList found = model.match(model.index(0, 0), Qt::DisplayRole, QString::fromStdString(name), -1,
                                              Qt::MatchExactly | Qt::MatchRecursive);
    return occurrence < found.size() ? found[occurrence] : QModelIndex();
}

QAction* action(QWidget& widget, const QString& text) {
    for (QAction* candidate : widget.findChildren<QAction*>())
        if (candidate->text() == text)
            return candidate;
    ADD_FAILURE() << "no action " << text.toStdString();
    return nullptr;
}

class ResourceBrowserTest : public kivo::test::QtPythonTest {
protected:
    boost::shared_ptr<Group> group{new Group};
    boost::shared_ptr<ScriptManager> manager = scriptManager();

    // A model whose every change Qt's model tester checks (a broken
    // contract ends the test program).
    std::unique_ptr<ManagerGroupModel> model() {
        std::unique_ptr<ManagerGroupModel> made(new ManagerGroupModel(nullptr, group));
        new QAbstractItemModelTester(made.get(), QAbstractItemModelTester::FailureReportingMode::Fatal, made.get());
        return made;
    }
};

} // namespace

TEST_F(ResourceBrowserTest, ShowsManagersAndTheScriptsTheyReportFromAnyThread) {
    script("held.py", "result = 1\n");
    script("later.py", "result = 2\n");
    const boost::shared_ptr<Script> held = manager->get("held.py");
    group->add(manager);

    std::unique_ptr<ManagerGroupModel> browsed = model();
    QSignalSpy inserted(browsed.get(), &QAbstractItemModel::rowsInserted);
    // The manager: this test, the group and its row hold it; the script:
    // this test, plus two while the cell is drawn.
    EXPECT_EQ(tree(*browsed), (std::vector<std::string>{managerRow + "3", "  held.py |  | 3"}));
    EXPECT_TRUE(log.contains("kivo.plugins.qt4.resources", 700,
                             "new reousrce manager: ::kivo::plugins::resources::ScriptManager / "
                             "::kivo::plugins::python::Script"));

    boost::shared_ptr<Script> later;
    std::thread([&] { later = manager->get("later.py"); }).join();
    ASSERT_TRUE(processEventsUntil([&] { return inserted.count() == 1; }));
    EXPECT_EQ(inserted[0][0].value<QModelIndex>(), find(*browsed, managerRow.substr(0, managerRow.find(' '))));
    EXPECT_EQ(tree(*browsed), (std::vector<std::string>{managerRow + "3", "  held.py |  | 3", "  later.py |  | 3"}));

    boost::shared_ptr<Numbers> numbers(new Numbers);
    std::thread([&] { group->add(numbers); }).join();
    ASSERT_TRUE(processEventsUntil([&] { return inserted.count() == 2; }));
    EXPECT_EQ(tree(*browsed).size(), 4u);
    EXPECT_TRUE(log.contains("kivo.plugins.qt4.resources", 700, "resource loaded: " + manager->id() + " / later.py"));

    struct Header {
        Qt::Orientation orientation;
        int section;
        QVariant shown;
    } headers[] = {{Qt::Horizontal, 0, "name/id"}, {Qt::Horizontal, 1, "type/value"}, {Qt::Horizontal, 2, "usage"},
                   {Qt::Horizontal, 3, QVariant()},  {Qt::Vertical, 0, QVariant()}};
    for (const Header& header : headers)
        EXPECT_EQ(browsed->headerData(header.section, header.orientation), header.shown) << header.section;
}

// A script nobody holds is dropped by "reload" and kept as a "-1" row; a
// new load makes it a normal row again. The view hears of both changes.
TEST_F(ResourceBrowserTest, ReloadMarksDroppedScriptsAndReloadsTheSelectedOne) {
    script("a.py", "result = 'old'\n");
    script("b.py", "result = 'b'\n");
    const boost::shared_ptr<Script> a = manager->get("a.py");
    boost::shared_ptr<Script> b = manager->get("b.py");
    group->add(manager);
    std::unique_ptr<ManagerGroupModel> browsed = model();
    Resources widget(nullptr, browsed.get());
    QTreeView* view = widget.findChild<QTreeView*>();
    QSignalSpy changed(browsed.get(), &QAbstractItemModel::dataChanged);

    b.reset();
    action(widget, "reload")->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return changed.count() == 1; }));
    EXPECT_EQ(tree(*browsed), (std::vector<std::string>{managerRow + "3", "  a.py |  | 3", "  b.py |  | -1"}));

    b = manager->get("b.py");
    ASSERT_TRUE(processEventsUntil([&] { return changed.count() == 2; }));
    EXPECT_EQ(tree(*browsed).back(), "  b.py |  | 3");

    // The manager's row selected: only the clean-up.
    script("a.py", "result = 'new'\n");
    view->selectionModel()->setCurrentIndex(find(*browsed, "::kivo::plugins::resources::ScriptManager"),
                                            QItemSelectionModel::SelectCurrent);
    action(widget, "reload")->trigger();
    EXPECT_EQ(result(a), "old");
    view->selectionModel()->setCurrentIndex(find(*browsed, "a.py"), QItemSelectionModel::SelectCurrent);
    action(widget, "reload")->trigger();
    EXPECT_EQ(result(a), "new");

    // A dropped script selected: only the clean-up, nothing loads it again
    // (what a reload reports is queued, and one round of events delivers it).
    b.reset();
    action(widget, "reload")->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return changed.count() == 3; }));
    view->selectionModel()->setCurrentIndex(find(*browsed, "b.py"), QItemSelectionModel::SelectCurrent);
    action(widget, "reload")->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(tree(*browsed).back(), "  b.py |  | -1");
}

TEST_F(ResourceBrowserTest, AFailingReloadIsLoggedAndChangesNothing) {
    struct Row {
        std::string name;
        std::function<void()> damage;
        std::string logged;
    } rows[] = {
        {"the file is gone", [&] { std::filesystem::remove(folder.data() + "/a.py"); },
         "exception: unable to open: ../data/a.py"},
        {"the file does not compile", [&] { script("a.py", "result = (\n"); }, "SyntaxError"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script("a.py", "result = 'kept'\n");
        boost::shared_ptr<ScriptManager> scripts = scriptManager();
        const boost::shared_ptr<Script> a = scripts->get("a.py");
        group->add(scripts);
        std::unique_ptr<ManagerGroupModel> browsed = model();
        Resources widget(nullptr, browsed.get());
        QTreeView* view = widget.findChild<QTreeView*>();
        view->selectionModel()->setCurrentIndex(find(*browsed, "a.py"), QItemSelectionModel::SelectCurrent);
        row.damage();
        log.clear();

        action(widget, "reload")->trigger();
        const std::vector<std::string> logged = errors("kivo.plugins.qt4.resources");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(row.logged), std::string::npos) << logged[0];
        EXPECT_EQ(result(a), "kept");
        group.reset(new Group);
    }
}

TEST_F(ResourceBrowserTest, ADoubleClickOnAResourceRowNamesTheResource) {
    script("a.py", "result = 1\n");
    script("gone.py", "result = 2\n");
    const boost::shared_ptr<Script> a = manager->get("a.py");
    group->add(manager);
    std::unique_ptr<ManagerGroupModel> browsed(new ManagerGroupModel(nullptr, group));
    Resources widget(nullptr, browsed.get());
    QSignalSpy changed(browsed.get(), &QAbstractItemModel::dataChanged);
    // Loaded and dropped before anything draws its row (drawing would load
    // it again).
    manager->get("gone.py");
    manager->cleanup();
    ASSERT_TRUE(processEventsUntil([&] { return changed.count() == 1; }));
    widget.resize(600, 400);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    QTreeView* view = widget.findChild<QTreeView*>();
    view->expandAll();
    std::vector<ResourcePair> emitted;
    QObject::connect(&widget, &Resources::resourceDoubleClicked,
                     [&](const ResourcePair& resource) { emitted.push_back(resource); });

    struct Row {
        std::string name;
        std::string emitted;
    // The manager's row last: a double click there also folds the tree.
    } rows[] = {{"a.py", "a.py"}, {"gone.py", "gone.py"}, {"::kivo::plugins::resources::ScriptManager", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        emitted.clear();
        const QRect cell = view->visualRect(find(*browsed, row.name));
        // A click first: QTest stamps the first press of a program so that
        // Qt takes it for the second half of a double click.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        if (row.emitted.empty()) {
            EXPECT_TRUE(emitted.empty());
            continue;
        }
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_EQ(emitted[0].manager, manager);
        EXPECT_EQ(emitted[0].identifier, row.emitted);
    }
}

// Drawing the usage cell loads a script nobody holds; when that load
// fails the cell is empty, since nothing may be thrown into a paint.
TEST_F(ResourceBrowserTest, AScriptThatNoLongerLoadsShowsNoUsage) {
    script("gone.py", "result = 1\n");
    script("broken.py", "result = 2\n");
    manager->get("gone.py");
    manager->get("broken.py");
    group->add(manager);
    std::unique_ptr<ManagerGroupModel> browsed = model();
    std::filesystem::remove(folder.data() + "/gone.py");
    script("broken.py", "result = (\n");

    for (const char* name : {"gone.py", "broken.py"}) {
        SCOPED_TRACE(name);
        const QModelIndex row = find(*browsed, name);
        ASSERT_TRUE(row.isValid());
        EXPECT_EQ(browsed->index(row.row(), 2, row.parent()).data(), QVariant());
    }
    Resources widget(nullptr, browsed.get());
    widget.findChild<QTreeView*>()->expandAll();
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

// As the group reports it: twice. The resources all sit under the first
// row.
TEST_F(ResourceBrowserTest, AManagerAddedTwiceHasTwoRows) {
    script("a.py", "result = 1\n");
    std::unique_ptr<ManagerGroupModel> browsed = model();
    group->add(manager);
    group->add(manager);
    ASSERT_TRUE(processEventsUntil([&] { return browsed->rowCount() == 2; }));
    const boost::shared_ptr<Script> a = manager->get("a.py");
    ASSERT_TRUE(processEventsUntil([&] { return tree(*browsed).size() == 3u; }));
    EXPECT_EQ(tree(*browsed), (std::vector<std::string>{managerRow + "4", "  a.py |  | 3", managerRow + "4"}));
}

// The managers report from their own threads while models come and go in
// the GUI thread: no report may reach a model that is gone.
TEST_F(ResourceBrowserTest, ModelsComeAndGoWhileManagersReport) {
    script("a.py", "result = 1\n");
    group->add(manager);
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        while (!done) {
            manager->get("a.py");
            manager->cleanup();
        }
    });
    for (int i = 0; i < 50; ++i) {
        std::unique_ptr<ManagerGroupModel> browsed(new ManagerGroupModel(nullptr, group));
        QCoreApplication::processEvents();
    }
    done = true;
    reporter.join();
    QCoreApplication::processEvents();
}

// "refresh" only has the view read the tree again: nothing is dropped or
// loaded, so code injected into a script stays live.
TEST_F(ResourceBrowserTest, RefreshReadsTheTreeAgainAndLoadsNothing) {
    script("a.py", "result = 'old'\n");
    script("b.py", "result = 'b'\n");
    const boost::shared_ptr<Script> a = manager->get("a.py");
    manager->get("b.py");
    group->add(manager);
    std::unique_ptr<ManagerGroupModel> browsed = model();
    Resources widget(nullptr, browsed.get());
    QTreeView* view = widget.findChild<QTreeView*>();
    view->expandAll();
    view->selectionModel()->setCurrentIndex(find(*browsed, "a.py"), QItemSelectionModel::SelectCurrent);
    script("a.py", "result = 'new'\n");
    QSignalSpy changed(browsed.get(), &QAbstractItemModel::dataChanged);

    action(widget, "refresh")->trigger();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->isExpanded(find(*browsed, "::kivo::plugins::resources::ScriptManager")));
    EXPECT_EQ(result(a), "old");
    EXPECT_EQ(changed.count(), 0);
}
