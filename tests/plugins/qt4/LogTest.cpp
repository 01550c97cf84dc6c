#include "plugins/qt4/LogGrid.h"
#include "plugins/qt4/LoggingAdapter.h"
#include "tests/plugins/qt4/QtApplication.h"
#include "tests/support/CpuTime.h"
#include "tests/support/Errors.h"
#include "tests/support/Wait.h"

#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/Priority.hh>

#include <QAction>
#include <QHeaderView>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QTest>
#include <QThread>
#include <QTreeView>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <cstddef>
// From the sanitizer runtime's allocator interface (GCC ships the runtime
// without its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// An adapter on the root category feeding a log view with its batches, as
// the developer window wires them.
class LogTest : public ::testing::Test {
protected:
    QtApplication application;
    QObject owner;
    LoggingAdapter* adapter = new LoggingAdapter(&owner, QStringLiteral("<unnamed>"));
    LogGrid grid{nullptr};
    std::vector<std::string> statusLines;
    bool statusOnGuiThread = true;
    std::vector<std::string> dropNotes;

    LogTest() {
        qRegisterMetaType<LogEvent>("LogEvent");
        QObject::connect(adapter, &LoggingAdapter::sigEvents, &grid, &LogGrid::addEvents);
        QObject::connect(adapter, &LoggingAdapter::sigLatestMessage, &grid, [this](const QString& line) {
            statusOnGuiThread = statusOnGuiThread && QThread::currentThread() == grid.thread();
            statusLines.push_back(line.toStdString());
        });
        QObject::connect(&grid, &LogGrid::sigDropNote, [this](const QString& note) {
            dropNotes.push_back(note.toStdString());
        });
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
        // The status line ends on the newest event's line, with the thread
        // that logged it.
        ASSERT_FALSE(statusLines.empty());
        const int newest = rows() - 1;
        EXPECT_NE(statusLines.back().find("] [" + cell(newest, 4).toString().toStdString() + "] [" +
                                          cell(newest, 3).toString().toStdString() + "] [] " +
                                          cell(newest, 6).toString().toStdString() + "\n"),
                  std::string::npos)
            << statusLines.back();
        EXPECT_NE(cell(newest, 4).toString().toStdString(), log4cpp::LoggingEvent("", "", "", 0).threadName);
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

namespace {

// Another appender beside the log view, as the file and standard error
// are: it must see every event.
class CountingAppender : public log4cpp::AppenderSkeleton {
public:
    CountingAppender() : log4cpp::AppenderSkeleton("counting") {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}
    std::atomic<long> count{0};

protected:
    void _append(const log4cpp::LoggingEvent&) override { ++count; }
};

// The bytes the program holds on its heap (the sanitizers' allocator
// keeps its own count: glibc's then sees none of them).
long long heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<long long>(mallinfo2().uordblks);
#endif
}

// The ids and messages of the table, top to bottom.
std::vector<std::pair<long long, std::string>> table(QAbstractItemModel& model) {
    std::vector<std::pair<long long, std::string>> rows;
    for (int row = 0; row < model.rowCount(); ++row)
        rows.emplace_back(model.data(model.index(row, 0)).toLongLong(),
                          model.data(model.index(row, 6)).toString().toStdString());
    return rows;
}

std::vector<std::pair<long long, std::string>> numbered(long long first, long long last) {
    std::vector<std::pair<long long, std::string>> rows;
    for (long long id = first; id <= last; ++id)
        rows.emplace_back(id, std::to_string(id));
    return rows;
}

} // namespace

// Four threads log as fast as they can while the GUI thread runs its event
// loop with the view on screen: a call queued to the GUI thread during the
// flood is answered within a bound, and afterwards the view holds its
// capacity of rows, the newest, in order, with the ids counted on. The
// drop is said once; another appender got every event.
TEST_F(LogTest, AFloodLeavesTheGuiAnsweringAndTheViewBounded) {
    constexpr int threads = 4;
    constexpr int perThread = 50000;
    constexpr int total = threads * perThread;
    constexpr int capacity = 10000;
    // A queued call waits behind at most a batch or two; unbatched, behind
    // every event queued before it.
    const std::chrono::milliseconds answerBound(1500);
    // Inside the test's time limit (ten minutes), so that a flood that
    // never ends in the view fails with what it shows, not a kill.
    kivo::test::Watchdog watchdog(std::chrono::seconds(550), "log flood");
    grid.setCapacity(capacity);
    adapter->setCapacity(capacity);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));

    log4cpp::Category& log = category("kivo.test.qt4.flood");
    CountingAppender counting;
    log.addAppender(counting);

    std::atomic<int> running{threads};
    std::atomic<int> ready{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([&, t] {
            ++ready;
            while (ready < threads)
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i)
                log.info(std::to_string(t) + " " + std::to_string(i));
            --running;
        });
    // Posts a call to the GUI thread, waits for its answer, and again,
    // until the loggers are done. What the GUI thread does before it answers
    // is measured in its own CPU time: a busy machine may leave the thread
    // waiting for a core, however little it has to do.
    const pthread_t gui = pthread_self();
    std::atomic<long long> slowestMs{0};
    std::atomic<int> probes{0};
    std::thread prober([&] {
        while (running > 0) {
            auto answered = std::make_shared<std::atomic<bool>>(false);
            const auto posted = kivo::test::threadCpuTime(gui);
            QMetaObject::invokeMethod(&grid, [answered] { *answered = true; }, Qt::QueuedConnection);
            kivo::test::waitFor([&] { return answered->load(); }, std::chrono::seconds(500),
                                std::chrono::milliseconds(1));
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     kivo::test::threadCpuTime(gui) - posted)
                                     .count();
            slowestMs = std::max(slowestMs.load(), ms);
            ++probes;
        }
    });
    const bool done = processEventsUntil(
        [&] { return running == 0 && rows() > 0 && cell(rows() - 1, 0).toLongLong() == total; },
        std::chrono::seconds(500));
    for (std::thread& logger : loggers)
        logger.join();
    // The prober's last call needs the event loop.
    ASSERT_TRUE(processEventsUntil([&] { return probes > 0 && running == 0; }));
    prober.join();
    log.removeAppender(&counting);
    ASSERT_TRUE(done) << rows();

    EXPECT_LT(slowestMs.load(), answerBound.count()) << probes << " calls queued during the flood";
    EXPECT_EQ(counting.count.load(), total);
    ASSERT_EQ(rows(), capacity);
    std::map<int, int> lastOf;
    for (int row = 0; row < rows(); ++row) {
        ASSERT_EQ(cell(row, 0).toLongLong(), total - capacity + 1 + row);
        std::istringstream message(cell(row, 6).toString().toStdString());
        int t = -1, i = -1;
        message >> t >> i;
        auto last = lastOf.find(t);
        ASSERT_TRUE(last == lastOf.end() || i == last->second + 1) << "thread " << t << " row " << row;
        lastOf[t] = i;
    }
    // Every thread in the table has all its later events there, up to its
    // last.
    for (const auto& [t, last] : lastOf)
        EXPECT_EQ(last, perThread - 1) << "thread " << t;
    EXPECT_EQ(dropNotes, std::vector<std::string>{"log view: older events dropped, keeping the newest 10000"});
}

// The view keeps its capacity of the newest events, whether the old ones
// go while they wait for the GUI thread or from the table; ids count on,
// and the drop is said once until "clear".
TEST_F(LogTest, TheViewKeepsTheNewestEventsUpToItsCapacity) {
    EXPECT_EQ(grid.capacity(), 100000);
    EXPECT_EQ(adapter->capacity(), 100000);
    grid.setCapacity(10);
    adapter->setCapacity(10);
    const std::string note = "log view: older events dropped, keeping the newest 10";
    log4cpp::Category& log = category("kivo.test.qt4.capacity");

    // 25 events before the GUI thread looks: only the newest 10 wait.
    for (int id = 1; id <= 25; ++id)
        log.info(std::to_string(id));
    waitForRows(10);
    QCoreApplication::processEvents();
    EXPECT_EQ(table(*model()), numbered(16, 25));
    EXPECT_EQ(dropNotes, std::vector<std::string>{note});

    // One at a time, each its own batch: the table drops its oldest rows.
    for (int id = 26; id <= 30; ++id) {
        log.info(std::to_string(id));
        ASSERT_TRUE(processEventsUntil([&] { return cell(rows() - 1, 0).toLongLong() == id; }));
    }
    EXPECT_EQ(table(*model()), numbered(21, 30));
    EXPECT_EQ(dropNotes, std::vector<std::string>{note});

    // A smaller capacity takes effect at once, and the note shown names it.
    grid.setCapacity(4);
    EXPECT_EQ(table(*model()), numbered(27, 30));
    EXPECT_EQ(proxy()->rowCount(), 4);
    const std::string noteOf4 = "log view: older events dropped, keeping the newest 4";
    EXPECT_EQ(dropNotes, (std::vector<std::string>{note, noteOf4}));

    // "clear" takes the note back; the next drop says it again.
    clearAction()->trigger();
    EXPECT_EQ(dropNotes, (std::vector<std::string>{note, noteOf4, ""}));
    for (int id = 31; id <= 35; ++id)
        log.info(std::to_string(id));
    ASSERT_TRUE(processEventsUntil([&] { return rows() > 0 && cell(rows() - 1, 0).toLongLong() == 35; }));
    EXPECT_EQ(table(*model()), numbered(32, 35));
    EXPECT_EQ(dropNotes, (std::vector<std::string>{note, noteOf4, "", noteOf4}));

    struct Refusal {
        std::string name;
        std::function<void()> call;
    } refusals[] = {
        {"view, 0", [&] { grid.setCapacity(0); }},
        {"view, negative", [&] { grid.setCapacity(-5); }},
        {"adapter, 0", [&] { adapter->setCapacity(0); }},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_NE(kivo::test::errorOf(refusal.call).find("a log capacity must be at least 1 event"),
                  std::string::npos);
    }
    EXPECT_EQ(grid.capacity(), 4);
    EXPECT_EQ(adapter->capacity(), 10);
}

// However the oldest events go (waiting for the GUI thread, from the
// table, or beyond a view smaller than the adapter's batches), the view
// keeps the newest and says so once; a view filled just to its capacity
// has lost nothing and says nothing.
TEST_F(LogTest, TheDropNoteComesWithTheFirstLostEventAndNotBefore) {
    struct Row {
        std::string name;
        int view, adapter;
        // Events logged before the GUI thread looks, batch by batch.
        std::vector<int> batches;
        int kept;
        bool dropped;
    } ways[] = {
        {"the capacity in one batch", 10, 10, {10}, 10, false},
        {"the capacity one at a time", 3, 3, {1, 1, 1}, 3, false},
        {"one more than the capacity waiting", 10, 10, {11}, 10, true},
        {"twice the capacity waiting", 10, 10, {20}, 10, true},
        {"one at a time past the capacity", 3, 3, {1, 1, 1, 1}, 3, true},
        {"capacity 1, four waiting", 1, 1, {4}, 1, true},
        {"capacity 1, one at a time", 1, 1, {1, 1}, 1, true},
        {"a view smaller than the adapter's batch", 4, 10, {6}, 4, true},
    };
    log4cpp::Category& log = category("kivo.test.qt4.dropnote");
    long long next = 1;
    for (const Row& row : ways) {
        SCOPED_TRACE(row.name);
        clearAction()->trigger();
        grid.setCapacity(row.view);
        adapter->setCapacity(row.adapter);
        dropNotes.clear();
        for (int batch : row.batches) {
            for (int i = 0; i < batch; ++i)
                log.info(std::to_string(next++));
            ASSERT_TRUE(processEventsUntil([&] { return rows() > 0 && cell(rows() - 1, 0).toLongLong() == next - 1; }))
                << rows();
        }
        EXPECT_EQ(table(*model()), numbered(next - row.kept, next - 1));
        const std::vector<std::string> said{"log view: older events dropped, keeping the newest " +
                                            std::to_string(row.view)};
        EXPECT_EQ(dropNotes, row.dropped ? said : std::vector<std::string>{});
    }
}

// The adapter hands a batch and its status line over outside its lock: a
// receiver that logs (say, about what it shows) gets its event in the next
// batch instead of waiting on the lock its own thread holds.
TEST_F(LogTest, AReceiverOfABatchMayLog) {
    kivo::test::Watchdog watchdog(std::chrono::seconds(60), "logging from a receiver of the log adapter");
    log4cpp::Category& log = category("kivo.test.qt4.receiver");
    struct Row {
        std::string name;
        std::function<QMetaObject::Connection(std::function<void()>)> connect;
    } receivers[] = {
        {"of the events",
         [&](std::function<void()> logs) {
             return QObject::connect(adapter, &LoggingAdapter::sigEvents, &grid,
                                     [logs](const QList<LogEvent>&, quint64) { logs(); });
         }},
        {"of the status line",
         [&](std::function<void()> logs) {
             return QObject::connect(adapter, &LoggingAdapter::sigLatestMessage, &grid,
                                     [logs](const QString&) { logs(); });
         }},
    };
    for (const Row& row : receivers) {
        SCOPED_TRACE(row.name);
        clearAction()->trigger();
        bool said = false;
        const QMetaObject::Connection connection = row.connect([&] {
            if (!std::exchange(said, true))
                log.info("seen");
        });
        log.info("logged");
        ASSERT_TRUE(processEventsUntil([&] { return rows() == 2; })) << rows();
        QObject::disconnect(connection);
        EXPECT_EQ(cell(0, 6).toString().toStdString(), "logged");
        EXPECT_EQ(cell(1, 6).toString().toStdString(), "seen");
        EXPECT_EQ(cell(1, 0).toLongLong(), cell(0, 0).toLongLong() + 1);
    }
}

// While the GUI thread is busy (here logging itself, as a console script
// that logs in a loop does), what waits for it stays within twice the
// capacity, with one queued call: the flood costs no more memory however
// long it lasts.
TEST_F(LogTest, EventsWaitingForABusyGuiThreadTakeBoundedMemory) {
    constexpr int capacity = 100;
    constexpr int events = 100000;
    // Each event held, with its texts, takes some 250 bytes: 100,000 of
    // them, or a queued call for each, would be tens of megabytes.
    constexpr long long bound = 2LL << 20;
    grid.setCapacity(capacity);
    adapter->setCapacity(capacity);
    log4cpp::Category& log = category("kivo.test.qt4.busy");
    log.info("1");
    waitForRows(1);

    const long long before = heapInUse();
    for (int id = 2; id <= events + 1; ++id)
        log.info(std::to_string(id));
    const long long grown = heapInUse() - before;
    EXPECT_LT(grown, bound);

    ASSERT_TRUE(processEventsUntil([&] { return cell(rows() - 1, 0).toLongLong() == events + 1; }));
    EXPECT_EQ(table(*model()), numbered(events + 2 - capacity, events + 1));
}
