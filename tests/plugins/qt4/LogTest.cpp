#include "plugins/qt4/LogGrid.h"
#include "plugins/qt4/LoggingAdapter.h"
#include "tests/plugins/qt4/QtApplication.h"

#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/Priority.hh>

#include <QAction>
#include <QHeaderView>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QThread>
#include <QTreeView>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kivo::plugins::qt4::LogEvent;
using kivo::plugins::qt4::LogGrid;
using kivo::plugins::qt4::LoggingAdapter;
using kivo::test::processEventsUntil;
using kivo::test::QtApplication;

namespace {

bool holds(log4cpp::Category& category, const log4cpp::Appender* appender) {
    const log4cpp::AppenderSet appenders = category.getAllAppenders();
    return appenders.count(const_cast<log4cpp::Appender*>(appender)) > 0;
}

// An adapter on the root category feeding a log view through queued
// connections, as the developer window wires them.
class LogTest : public ::testing::Test {
protected:
    QtApplication application;
    QObject owner;
    LoggingAdapter* adapter = new LoggingAdapter(&owner, QStringLiteral("<unnamed>"));
    LogGrid grid{nullptr};
    std::vector<std::string> statusLines;
    bool statusOnGuiThread = true;

    LogTest() {
        qRegisterMetaType<LogEvent>("LogEvent");
        QObject::connect(adapter, &LoggingAdapter::sigEvent, &grid, &LogGrid::add, Qt::QueuedConnection);
        QObject::connect(
            adapter, &LoggingAdapter::sigMessage, &grid,
            [this](const QString& line) {
                statusOnGuiThread = statusOnGuiThread && QThread::currentThread() == grid.thread();
                statusLines.push_back(line.toStdString());
            },
            Qt::QueuedConnection);
        adapter->attach(log4cpp::Category::getRoot());
    }

    QSortFilterProxyModel* proxy() { return grid.findChild<QSortFilterProxyModel*>(); }
    QAction* clearAction() {
        for (QAction* action : grid.findChildren<QAction*>())
            if (action->text() == QLatin1String("clear"))
                return action;
        return nullptr;
    }
    QAbstractItemModel* model() { return proxy()->sourceModel(); }
    int rows() { return model()->rowCount(); }
    QVariant cell(int row, int column) { return model()->data(model()->index(row, column)); }

    // Every category logs at every priority here.
    log4cpp::Category& category(const std::string& name) {
        log4cpp::Category& category = log4cpp::Category::getInstance(name);
        category.setPriority(log4cpp::Priority::DEBUG);
        return category;
    }

    void waitForRows(int count) { ASSERT_TRUE(processEventsUntil([&] { return rows() >= count; })) << rows(); }
};

} // namespace

TEST_F(LogTest, EventsFromEightThreadsArriveInOrderWithRunningIds) {
    constexpr int threads = 8;
    constexpr int perThread = 250;
    // How a thread's events reach the adapter. Through the root category
    // log4cpp hands them over one at a time; through categories of their
    // own (additivity off), each with the adapter attached, nothing but the
    // adapter keeps the threads apart.
    struct Wiring {
        std::string name;
        std::function<log4cpp::Category&(int thread)> categoryOf;
    } wirings[] = {
        {"through the root category",
         [&](int) -> log4cpp::Category& { return category("kivo.test.qt4.threads"); }},
        {"through a category per thread",
         [&](int thread) -> log4cpp::Category& {
             log4cpp::Category& own = category("kivo.test.qt4.thread" + std::to_string(thread));
             own.setAdditivity(false);
             adapter->attach(own);
             return own;
         }},
    };
    int firstId = 1;
    for (const Wiring& wiring : wirings) {
        SCOPED_TRACE(wiring.name);
        std::vector<log4cpp::Category*> categories;
        for (int t = 0; t < threads; ++t)
            categories.push_back(&wiring.categoryOf(t));
        std::atomic<int> ready{0};
        std::vector<std::thread> loggers;
        for (int t = 0; t < threads; ++t) {
            loggers.emplace_back([&, t] {
                ++ready;
                while (ready < threads)
                    std::this_thread::yield();
                for (int i = 0; i < perThread; ++i)
                    categories[t]->info(std::to_string(t) + " " + std::to_string(i));
            });
        }
        for (std::thread& logger : loggers)
            logger.join();

        waitForRows(threads * perThread);
        ASSERT_EQ(rows(), threads * perThread);
        std::map<int, int> nextOf;
        for (int row = 0; row < rows(); ++row) {
            ASSERT_EQ(cell(row, 0).toLongLong(), firstId + row);
            std::istringstream message(cell(row, 6).toString().toStdString());
            int t = -1, i = -1;
            message >> t >> i;
            // Each thread's events keep the order in which it logged them.
            ASSERT_EQ(i, nextOf[t]++) << "thread " << t;
        }
        for (int t = 0; t < threads; ++t)
            EXPECT_EQ(nextOf[t], perThread);
        ASSERT_TRUE(processEventsUntil([&] { return statusLines.size() >= threads * perThread; }));
        EXPECT_EQ(statusLines.size(), static_cast<std::size_t>(threads * perThread));
        EXPECT_TRUE(statusOnGuiThread);

        firstId += rows();
        clearAction()->trigger();
        statusLines.clear();
    }
}

TEST_F(LogTest, EventBecomesOneRowAndOneStatusLine) {
    log4cpp::LoggingEvent event("kivo.test.qt4.fields", "hello <b>  world", "request 7", log4cpp::Priority::DEBUG);
    event.timeStamp = log4cpp::TimeStamp(1200000000, 345678);
    adapter->doAppend(event);
    waitForRows(1);

    EXPECT_EQ(cell(0, 0).typeId(), QMetaType::LongLong);
    EXPECT_EQ(cell(0, 0).toLongLong(), 1);
    EXPECT_EQ(cell(0, 1).typeId(), QMetaType::LongLong);
    EXPECT_EQ(cell(0, 1).toLongLong(), 1200000000345678LL);
    EXPECT_EQ(cell(0, 2).toString().toStdString(), "DEBUG");
    EXPECT_EQ(cell(0, 3).toString().toStdString(), "kivo.test.qt4.fields");
    EXPECT_EQ(cell(0, 4).toString().toStdString(), event.threadName);
    EXPECT_EQ(cell(0, 5).toString().toStdString(), "request 7");
    EXPECT_EQ(cell(0, 6).toString().toStdString(), "hello <b>  world");

    ASSERT_TRUE(processEventsUntil([&] { return !statusLines.empty(); }));
    const std::regex pattern(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,345 \[DEBUG \] \[)" + event.threadName +
                             R"(\] \[kivo\.test\.qt4\.fields\] \[request 7\] hello <b>  world\n)");
    EXPECT_TRUE(std::regex_match(statusLines.at(0), pattern)) << statusLines.at(0);
}

TEST_F(LogTest, ModelAnswersOnlyForItsCells) {
    category("kivo.test.qt4.model").warn("one");
    waitForRows(1);
    const char* headers[] = {"id", "time", "priority", "category", "thread", "ndc", "message"};
    ASSERT_EQ(model()->columnCount(), 7);
    for (int column = 0; column < 7; ++column)
        EXPECT_EQ(model()->headerData(column, Qt::Horizontal).toString().toStdString(), headers[column]);
    EXPECT_EQ(model()->headerData(0, Qt::Vertical), QVariant(1));

    struct Row {
        std::string name;
        QVariant answer;
    } rows[] = {
        {"another role", model()->data(model()->index(0, 6), Qt::ToolTipRole)},
        {"header column 7", model()->headerData(7, Qt::Horizontal)},
        {"header of a row beyond the events", model()->headerData(1, Qt::Vertical)},
        {"header in another role", model()->headerData(0, Qt::Horizontal, Qt::ToolTipRole)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(row.answer.isValid()) << row.answer.toString().toStdString();
    }
    // Only the root has children.
    EXPECT_EQ(model()->rowCount(model()->index(0, 0)), 0);
    EXPECT_EQ(model()->columnCount(model()->index(0, 0)), 0);
}

TEST_F(LogTest, FilterIsACaseSensitiveWildcardOverEveryColumn) {
    log4cpp::Category& log = category("kivo.test.qt4.filter");
    for (const char* message : {"Alpha", "alphabet", "beta"})
        log.info(message);
    waitForRows(3);
    QLineEdit* filter = grid.findChild<QLineEdit*>();

    struct Row {
        std::string text;
        std::vector<std::string> shown;
    } rows[] = {
        {"alpha", {"alphabet"}},
        {"Alpha", {"Alpha"}},
        {"a*t", {"alphabet"}},
        {"qt4.filter", {"Alpha", "alphabet", "beta"}},
        {"gamma", {}},
        {"", {"Alpha", "alphabet", "beta"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        filter->setText(QString::fromStdString(row.text));
        std::vector<std::string> shown;
        for (int i = 0; i < proxy()->rowCount(); ++i)
            shown.push_back(proxy()->data(proxy()->index(i, 6)).toString().toStdString());
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, row.shown);
    }
}

TEST_F(LogTest, ClearEmptiesTheTableButKeepsTheNumbering) {
    QAction* clear = clearAction();
    ASSERT_NE(clear, nullptr);

    clear->trigger();
    EXPECT_EQ(rows(), 0);

    log4cpp::Category& log = category("kivo.test.qt4.clear");
    log.info("first");
    log.info("second");
    waitForRows(2);
    clear->trigger();
    EXPECT_EQ(rows(), 0);
    // The view shows no rows either, not blank ones.
    EXPECT_EQ(proxy()->rowCount(), 0);

    log.info("third");
    waitForRows(1);
    EXPECT_EQ(cell(0, 0).toLongLong(), 3);
    EXPECT_EQ(cell(0, 6).toString().toStdString(), "third");
    ASSERT_EQ(proxy()->rowCount(), 1);
    EXPECT_EQ(proxy()->data(proxy()->index(0, 6)).toString().toStdString(), "third");
}

// A click on a column header sorts by that column; "id" and "time" sort
// as numbers.
TEST_F(LogTest, HeaderSortsByItsColumn) {
    // Eleven events whose times fall as their ids rise, with times of
    // different lengths so that sorting them as texts would mix them up.
    for (int i = 1; i <= 11; ++i) {
        log4cpp::LoggingEvent event("kivo.test.qt4.sort", "event", "", log4cpp::Priority::INFO);
        event.timeStamp = log4cpp::TimeStamp(12 - i, 0);
        adapter->doAppend(event);
    }
    waitForRows(11);
    QHeaderView* header = grid.findChild<QTreeView*>()->header();

    struct Row {
        std::string name;
        int column;
        Qt::SortOrder order;
        std::vector<int> ids;
    } rows[] = {
        {"id ascending", 0, Qt::AscendingOrder, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"id descending", 0, Qt::DescendingOrder, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"time ascending", 1, Qt::AscendingOrder, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        header->setSortIndicator(row.column, row.order);
        std::vector<int> ids;
        for (int i = 0; i < proxy()->rowCount(); ++i)
            ids.push_back(proxy()->data(proxy()->index(i, 0)).toInt());
        EXPECT_EQ(ids, row.ids);
    }
}

TEST_F(LogTest, HeaderStateTravelsThroughSaveAndRestore) {
    QTreeView* view = grid.findChild<QTreeView*>();
    view->header()->resizeSection(6, 321);
    view->header()->moveSection(6, 0);
    const QByteArray state = grid.saveState();

    LogGrid restored(nullptr);
    restored.restoreState(state);
    QHeaderView* header = restored.findChild<QTreeView*>()->header();
    EXPECT_EQ(header->sectionSize(6), 321);
    EXPECT_EQ(header->visualIndex(6), 0);

    restored.restoreState(QByteArray("not a header"));
    EXPECT_EQ(header->sectionSize(6), 321);
}

TEST_F(LogTest, AdapterLeavesLog4cppWhenQtDeletesItAndIsNeverDeletedTwice) {
    log4cpp::Category& root = log4cpp::Category::getRoot();
    log4cpp::Category& log = category("kivo.test.qt4.lifetime");

    // A second window's adapter, deleted with its window while this one
    // stays: the survivor keeps receiving, the deleted one is never called.
    auto secondWindow = std::make_unique<QObject>();
    LoggingAdapter* second = new LoggingAdapter(secondWindow.get(), QStringLiteral("<unnamed>"));
    second->attach(root);
    int secondEvents = 0;
    QObject::connect(second, &LoggingAdapter::sigEvent, [&](const LogEvent&) { ++secondEvents; });
    log.info("both");
    EXPECT_EQ(secondEvents, 1);
    secondWindow.reset();
    EXPECT_FALSE(holds(root, second));
    EXPECT_TRUE(holds(root, adapter));
    log.info("one");
    waitForRows(2);
    EXPECT_EQ(cell(1, 6).toString().toStdString(), "one");
    EXPECT_EQ(cell(1, 0).toLongLong(), 2);

    // Logging shut down first: log4cpp lets go without deleting, and Qt's
    // delete afterwards is the only one.
    auto thirdWindow = std::make_unique<QObject>();
    LoggingAdapter* third = new LoggingAdapter(thirdWindow.get(), QStringLiteral("<unnamed>"));
    third->attach(root);
    log4cpp::Category::shutdown();
    EXPECT_FALSE(holds(root, third));
    thirdWindow.reset();
    log.info("after the shutdown");
}
