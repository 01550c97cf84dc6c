// How many log events per second the developer window's log view takes
// when four threads log as fast as they can, against the same events
// logged through an appender that does nothing, in the same run. The view
// is on screen (its own Xvfb) with a status bar, wired as the window wires
// it, at its default capacity; each round logs four times that many events,
// so the view spends most of it full and dropping its oldest rows. A round
// of the view ends when its newest row is the last event logged. Also
// prints the slowest answer to a call queued to the GUI thread during the
// view's rounds.
#include "bench/BenchSupport.h"
#include "plugins/qt4/LogEvent.h"
#include "plugins/qt4/LogGrid.h"
#include "plugins/qt4/LoggingAdapter.h"
#include "tests/support/XServer.h"

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>

#include <QAbstractItemModel>
#include <QApplication>
#include <QMainWindow>
#include <QSortFilterProxyModel>
#include <QStatusBar>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kivo::plugins::qt4::LogEvent;
using kivo::plugins::qt4::LogGrid;
using kivo::plugins::qt4::LoggingAdapter;
using Clock = std::chrono::steady_clock;

constexpr int threads = 4;
constexpr int rounds = 5;

class NullAppender : public log4cpp::AppenderSkeleton {
public:
    NullAppender() : log4cpp::AppenderSkeleton("null") {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

protected:
    void _append(const log4cpp::LoggingEvent&) override {}
};

// Starts the threads together; each logs `perThread` events of the same
// shape as a program's log line. Returns when all have logged.
void flood(log4cpp::Category& category, int perThread) {
    std::atomic<int> ready{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([&, t] {
            ++ready;
            while (ready < threads)
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i)
                category.info("thread " + std::to_string(t) + " step " + std::to_string(i) + ": something happened");
        });
    for (std::thread& logger : loggers)
        logger.join();
}

double eventsPerSecond(int events, Clock::duration time) {
    return events / std::chrono::duration<double>(time).count();
}

} // namespace

int main(int argc, char** argv) {
    kivo::test::XServer server(1024, 768);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    qRegisterMetaType<LogEvent>("LogEvent");

    // The developer window's log dock and status bar, wired as it wires them.
    QMainWindow window;
    LogGrid* grid = new LogGrid(&window);
    window.setCentralWidget(grid);
    LoggingAdapter* adapter = new LoggingAdapter(&window, QStringLiteral("<unnamed>"));
    QObject::connect(adapter, &LoggingAdapter::sigEvents, grid, &LogGrid::addEvents);
    QStatusBar* statusBar = window.statusBar();
    QObject::connect(adapter, &LoggingAdapter::sigLatestMessage, statusBar,
                     [statusBar](const QString& line) { statusBar->showMessage(line); });
    window.resize(1000, 700);
    window.show();
    const QAbstractItemModel* model = grid->findChild<QSortFilterProxyModel*>()->sourceModel();

    log4cpp::Category& viewed = log4cpp::Category::getInstance("kivo.bench.log.view");
    viewed.setAdditivity(false);
    viewed.setPriority(log4cpp::Priority::INFO);
    adapter->attach(viewed);
    log4cpp::Category& discarded = log4cpp::Category::getInstance("kivo.bench.log.null");
    discarded.setAdditivity(false);
    discarded.setPriority(log4cpp::Priority::INFO);
    NullAppender null;
    discarded.addAppender(null);

    const int capacity = grid->capacity();
    const int perThread = capacity;
    const int events = threads * perThread;
    std::vector<double> viewRates, nullRates;
    long long slowestAnswerMs = 0;
    quint32 lastId = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            const Clock::time_point start = Clock::now();
            flood(discarded, perThread);
            nullRates.push_back(eventsPerSecond(events, Clock::now() - start));
        }
        {
            const Clock::time_point start = Clock::now();
            std::atomic<bool> logged{false};
            std::thread loggers([&] {
                flood(viewed, perThread);
                logged = true;
            });
            // Calls queued to the GUI thread while the loggers run.
            std::atomic<long long> slowest{0};
            std::atomic<bool> probing{true};
            std::thread prober([&] {
                while (!logged) {
                    auto answered = std::make_shared<std::atomic<bool>>(false);
                    const Clock::time_point posted = Clock::now();
                    QMetaObject::invokeMethod(grid, [answered] { *answered = true; }, Qt::QueuedConnection);
                    while (!*answered && probing)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    slowest = std::max<long long>(
                        slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted).count());
                }
            });
            lastId += static_cast<quint32>(events);
            const auto arrived = [&] {
                const int rows = model->rowCount();
                return rows > 0 && model->data(model->index(rows - 1, 0)).toLongLong() == lastId;
            };
            while (!(logged && arrived()))
                QCoreApplication::processEvents();
            viewRates.push_back(eventsPerSecond(events, Clock::now() - start));
            probing = false;
            loggers.join();
            prober.join();
            slowestAnswerMs = std::max<long long>(slowestAnswerMs, slowest);
        }
    }
    discarded.removeAppender(&null);

    const double view = kivo::bench::median(viewRates);
    const double baseline = kivo::bench::median(nullRates);
    const auto range = [](const std::vector<double>& v) {
        return std::to_string(static_cast<long>(*std::min_element(v.begin(), v.end()))) + "-" +
               std::to_string(static_cast<long>(*std::max_element(v.begin(), v.end())));
    };
    std::printf("log view capacity %d rows; %d threads, %d events a round, %d rounds\n", capacity, threads, events,
                rounds);
    std::printf("log view:      %10.0f events/s median (%s)\n", view, range(viewRates).c_str());
    std::printf("null appender: %10.0f events/s median (%s)\n", baseline, range(nullRates).c_str());
    std::printf("ratio null/view: %.2f\n", baseline / view);
    std::printf("slowest answer to a queued GUI call during the view's rounds: %lld ms\n", slowestAnswerMs);
    std::printf("rows at the end: %d\n", model->rowCount());
    return 0;
}
