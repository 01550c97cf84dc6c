/*
 * Drives a TimeBar through its actions, spin boxes and check box, and records every timeStepped
 * emission as a pair of step and total. The real clock is replaced by one the test moves by hand,
 * and tick calls the timer slot directly, so each step and frame rate follows from exact
 * millisecond counts. fresh builds a new bar with that clock and recorder, and table rows use it
 * to start from a clean bar. The state tests feed hand-made QDataStream bytes to restoreState and
 * check what is kept, clamped or refused.
 */
#include "plugins/qt4/TimeBar.h"
#include "tests/plugins/qt4/QtApplication.h"
#include "tests/support/LogCapture.h"

#include <QAction>
#include <QCheckBox>
#include <QDataStream>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QIODevice>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using kivo::plugins::qt4::TimeBar;
using kivo::test::LogCapture;
using kivo::test::QtApplication;

namespace {

// First the step one emission reports, second the running total after it.
typedef std::pair<double, double> Step;

// Two doubles as a QDataStream of Qt 4.3 writes them.
QByteArray doubles(double first, double second) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // QDataStream writes big-endian by default and each double takes 8 bytes here, so a pair is 16
    // bytes; the malformed rows below cut or extend exactly that.
    stream.setVersion(QDataStream::Qt_4_3);
    stream << first << second;
    return bytes;
}

class TimeBarTest : public ::testing::Test {
public:
    // Declared first so the QApplication exists before any widget and, since members are destroyed
    // in reverse order, outlives the bar.
    QtApplication application;
    LogCapture log;
    std::unique_ptr<TimeBar> bar;
    // The bar's clock, in milliseconds; tests move it by hand.
    qint64 now = 0;
    std::vector<Step> steps;

    void SetUp() override { fresh(); }

    TimeBar& fresh() {
        // Replacing the bar destroys the old one along with its connections, so only the new bar's
        // steps reach the recorder.
        bar.reset(new TimeBar(QStringLiteral("timebar"), nullptr));
        bar->setClock([this] { return now; });
        steps.clear();
        QObject::connect(bar.get(), &TimeBar::timeStepped,
                         [this](double step, double total) { steps.push_back({step, total}); });
        return *bar;
    }

    // Returns nullptr when no action carries that text.
    QAction* action(const char* text) {
        for (QAction* action : bar->actions())
            if (action->text() == QLatin1String(text))
                return action;
        return nullptr;
    }
    // The start/stop switch is taken to be the bar's only checkable action, so the first one found
    // is returned.
    QAction* startStop() {
        for (QAction* action : bar->actions())
            if (action->isCheckable())
                return action;
        return nullptr;
    }
    // The spin boxes in the order they sit on the bar.
    QDoubleSpinBox* total() { return bar->findChildren<QDoubleSpinBox*>().at(0); }
    QDoubleSpinBox* factorField() { return bar->findChildren<QDoubleSpinBox*>().at(1); }
    QDoubleSpinBox* stepField() { return bar->findChildren<QDoubleSpinBox*>().at(2); }
    QDoubleSpinBox* fps() { return bar->findChildren<QDoubleSpinBox*>().at(3); }
    QCheckBox* factorBox() { return bar->findChild<QCheckBox*>(); }

    // One timeout of the bar's timer after the clock moved on.
    void tick(qint64 milliseconds) {
        now += milliseconds;
        // Calls the onTimer slot by name, at once and in this thread, so a test decides how much
        // clock time each step sees without waiting for the real timer.
        QMetaObject::invokeMethod(bar.get(), "onTimer", Qt::DirectConnection);
    }
};

} // namespace

TEST_F(TimeBarTest, NewBarIsStopped) {
    EXPECT_FALSE(bar->get_running());
    EXPECT_EQ(startStop()->text().toStdString(), "start");
    EXPECT_FALSE(startStop()->isChecked());
    EXPECT_EQ(startStop()->shortcut(), QKeySequence(Qt::Key_F5));
    EXPECT_EQ(startStop()->toolTip().toStdString(), "F5");
    EXPECT_FALSE(factorBox()->isChecked());
    EXPECT_EQ(factorBox()->text().toStdString(), "factor:");
    // The spin boxes show three decimals.
    EXPECT_EQ(factorField()->text().toStdString(), "1.000");
    EXPECT_FALSE(factorField()->isEnabled());
    EXPECT_EQ(stepField()->text().toStdString(), "1.000");
    EXPECT_EQ(total()->text().toStdString(), "0.000");
    EXPECT_EQ(fps()->text().toStdString(), "0.000");
    EXPECT_TRUE(total()->isReadOnly());
    EXPECT_TRUE(fps()->isReadOnly());
    EXPECT_TRUE(action("prev")->isEnabled());
    EXPECT_TRUE(stepField()->isEnabled());
    EXPECT_TRUE(action("next")->isEnabled());
    EXPECT_FALSE(action("fps:")->isEnabled());
    EXPECT_EQ(bar->saveState().toHex(' ').toStdString(), "3f f0 00 00 00 00 00 00 3f f0 00 00 00 00 00 00");
}

TEST_F(TimeBarTest, PrevAndNextStepTheTotal) {
    struct Row {
        std::string name;
        std::function<void(TimeBarTest&)> setUp;
        std::string clicks;
        std::vector<Step> expected;
    } rows[] = {
        {"step 1 without factor", [](TimeBarTest&) {}, "nnp", {{1, 1}, {1, 2}, {-1, 1}}},
        {"factor 2.5 and step 0.5",
         [](TimeBarTest& test) {
             test.factorBox()->setChecked(true);
             test.factorField()->setValue(2.5);
             // Each prev subtracts 0.5 times 2.5 = 1.25, giving totals of -1.25 and then -2.5.
             test.stepField()->setValue(0.5);
         },
         "pp",
         {{-1.25, -1.25}, {-1.25, -2.5}}},
        {"a factor counts only while checked",
         [](TimeBarTest& test) {
             test.factorField()->setValue(2);
             // With the box unchecked the first next adds only 0.5; once '+' checks it, the next
             // adds 0.5 times 2 = 1, so the total reaches 1.5.
             test.stepField()->setValue(0.5);
         },
         "n+n",
         {{0.5, 0.5}, {1, 1.5}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        row.setUp(*this);
        for (char click : row.clicks) {
            // 'n' triggers next, 'p' triggers prev, and any other character checks the factor box
            // between clicks.
            if (click == 'n')
                action("next")->trigger();
            else if (click == 'p')
                action("prev")->trigger();
            else
                factorBox()->setChecked(true);
        }
        EXPECT_EQ(steps, row.expected);
        // The read-only total field ends on the last reported total.
        EXPECT_DOUBLE_EQ(total()->value(), row.expected.back().second);
    }
}

TEST_F(TimeBarTest, TimeFactorChecksTheBoxUnlessItIsOne) {
    // The factor field keeps three decimals, so 0.3333 becomes 0.333, and factor() returns that
    // rounded value.
    bar->timeFactor(0.3333);
    EXPECT_EQ(factorField()->text().toStdString(), "0.333");
    EXPECT_TRUE(factorBox()->isChecked());
    EXPECT_TRUE(factorField()->isEnabled());
    EXPECT_DOUBLE_EQ(bar->factor(), 0.333);

    bar->timeFactor(1);
    EXPECT_FALSE(factorBox()->isChecked());
    EXPECT_FALSE(factorField()->isEnabled());
    EXPECT_DOUBLE_EQ(bar->factor(), 1);
}

TEST_F(TimeBarTest, StartingAndStoppingSwitchTheControls) {
    bar->running(true);
    EXPECT_TRUE(bar->get_running());
    EXPECT_TRUE(startStop()->isChecked());
    EXPECT_EQ(startStop()->text().toStdString(), "stop");
    EXPECT_FALSE(action("prev")->isEnabled());
    EXPECT_FALSE(stepField()->isEnabled());
    EXPECT_FALSE(action("next")->isEnabled());

    // The next tick is asked for 5 ms after the start and after every
    // tick: at most 200 steps a second.
    QTimer* timer = bar->findChild<QTimer*>();
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 5);
    // Stopped so the real timer cannot fire between the hand-made ticks; with factor 1, tick(20)
    // then yields a step of 0.02, and the slot starts the timer again.
    timer->stop();
    tick(20);
    ASSERT_EQ(steps, (std::vector<Step>{{0.02, 0.02}}));
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 5);

    // The action is the user's switch: a click stops the bar.
    startStop()->trigger();
    EXPECT_FALSE(bar->get_running());
    EXPECT_EQ(startStop()->text().toStdString(), "start");
    EXPECT_TRUE(action("prev")->isEnabled());
    EXPECT_TRUE(stepField()->isEnabled());
    EXPECT_TRUE(action("next")->isEnabled());
    EXPECT_EQ(fps()->value(), 0);

    // A timeout that was pending at the stop.
    tick(20);
    // The slot ran while the bar was stopped and added no step.
    EXPECT_EQ(steps.size(), 1u);

    // The time spent stopped is not stepped: the first tick after a new
    // start counts from the start.
    now += 5000;
    startStop()->trigger();
    EXPECT_TRUE(bar->get_running());
    tick(20);
    // Only the 20 ms since the new start count, not the 5000 ms pause: a step of 0.02 and a total
    // of 0.02 + 0.02 = 0.04.
    EXPECT_EQ(steps.back(), (Step{0.02, 0.04}));
}

TEST_F(TimeBarTest, TicksAddTheScaledRealTimeToATotalHeldToAThousandth) {
    bar->timeFactor(0.1);
    bar->running(true);
    tick(4);
    tick(4);
    ASSERT_EQ(steps.size(), 2u);
    for (const Step& step : steps) {
        EXPECT_DOUBLE_EQ(step.first, 0.0004);
        // Each 4 ms tick at factor 0.1 steps 0.0004, and the total is rounded to a thousandth
        // after every addition, so it stays 0 rather than reaching 0.0008 and rounding up to
        // 0.001.
        EXPECT_EQ(step.second, 0);
    }

    bar->timeFactor(1);
    tick(7);
    EXPECT_DOUBLE_EQ(steps.back().first, 0.007);
    EXPECT_DOUBLE_EQ(steps.back().second, 0.007);
}

TEST_F(TimeBarTest, FpsCountsTicksOverWindowsOfJustOverASecond) {
    bar->running(true);
    for (int i = 0; i < 149; ++i)
        tick(6);
    // 149 ticks of 6 ms take 894 ms, not yet a full window, so no rate is shown.
    EXPECT_EQ(fps()->value(), 0);
    // The 150th tick ends the window at 1,004 ms.
    tick(1004 - 149 * 6);
    // 150 ticks in 1004 ms: 150 / 1.004 = 149.402 per second.
    EXPECT_EQ(fps()->text().toStdString(), "149.402");
    // A new window has begun. It is over only once more than 1,000 ms
    // have passed: 101 ticks in 1,005 ms.
    tick(6);
    EXPECT_EQ(fps()->text().toStdString(), "149.402");
    for (int i = 0; i < 98; ++i)
        tick(10);
    tick(14);
    // 1 + 98 + 1 = 100 ticks in 6 + 980 + 14 = 1000 ms, which does not yet end the window.
    EXPECT_EQ(fps()->text().toStdString(), "149.402");
    tick(5);
    // 101 ticks in 1005 ms: 101 / 1.005 = 100.498.
    EXPECT_EQ(fps()->text().toStdString(), "100.498");

    // Stopping shows 0; after a pause, a new start counts afresh: the
    // ticks before the stop are not counted again.
    for (int i = 0; i < 3; ++i)
        tick(10);
    bar->running(false);
    EXPECT_EQ(fps()->text().toStdString(), "0.000");
    now += 5000;
    bar->running(true);
    for (int i = 0; i < 50; ++i)
        tick(20);
    tick(21);
    // 51 ticks in 1021 ms: 51 / 1.021 = 49.951, so the window began at the new start and holds
    // none of the three ticks from before the stop.
    EXPECT_EQ(fps()->text().toStdString(), "49.951");
}

TEST_F(TimeBarTest, RunningBarTicksOnItsTimer) {
    QElapsedTimer timer;
    timer.start();
    // A real clock: the copy of the started QElapsedTimer inside the lambda measures from the same
    // start.
    bar->setClock([timer] { return timer.elapsed(); });
    bar->running(true);
    // Here the bar's own QTimer produces the steps, so the event loop runs until three have
    // arrived.
    ASSERT_TRUE(kivo::test::processEventsUntil([&] { return steps.size() >= 3; }));
    for (const Step& step : steps)
        EXPECT_GE(step.first, 0);
    bar->running(false);
}

TEST_F(TimeBarTest, StateKeepsFactorAndStep) {
    bar->timeFactor(2.5);
    stepField()->setValue(0.25);
    const QByteArray state = bar->saveState();
    EXPECT_EQ(state.toHex(' ').toStdString(), "40 04 00 00 00 00 00 00 3f d0 00 00 00 00 00 00");

    struct Row {
        std::string name;
        QByteArray bytes;
        double factor;
        double step;
    } rows[] = {
        {"round trip", state, 2.5, 0.25},
        {"values beyond the ranges are clamped", doubles(-500, 5000), -100, 1000},
        {"a step below the smallest is clamped", doubles(1, 0.0001), 1, 0.001},
    };
    // Out-of-range values are accepted and clamped to the fields' ranges, -100 for the factor and
    // 1000 or 0.001 for the step, whereas the next test shows that non-finite, zero or
    // negative-step values are refused.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        EXPECT_TRUE(bar->restoreState(row.bytes));
        EXPECT_DOUBLE_EQ(factorField()->value(), row.factor);
        EXPECT_DOUBLE_EQ(stepField()->value(), row.step);
        // "factor:" is not part of the state.
        EXPECT_FALSE(factorBox()->isChecked());
        // The factor field holds the restored value, yet with the box unchecked factor() stays 1.
        EXPECT_DOUBLE_EQ(bar->factor(), 1);
    }
}

TEST_F(TimeBarTest, MalformedStateIsRefusedAndChangesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Row {
        std::string name;
        QByteArray bytes;
    } rows[] = {
        {"empty", QByteArray()},
        {"one double", doubles(2, 2).left(8)},
        {"cut short", doubles(2, 2).left(15)},
        {"a byte too many", doubles(2, 2) + '\0'},
        {"factor not a number", doubles(nan, 2)},
        {"step not a number", doubles(2, nan)},
        {"infinite factor", doubles(infinity, 2)},
        {"infinite step", doubles(2, -infinity)},
        {"factor 0", doubles(0, 2)},
        {"step 0", doubles(2, 0)},
        {"negative step", doubles(2, -1)},
    };
    // timeFactor(1.5) also checks the box, so the final next shows that every refused state left
    // both the factor and the step in force.
    bar->timeFactor(1.5);
    stepField()->setValue(0.5);
    const QByteArray before = bar->saveState();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(bar->restoreState(row.bytes));
        EXPECT_EQ(bar->saveState(), before);
    }
    action("next")->trigger();
    // 0.5 times 1.5 = 0.75.
    EXPECT_EQ(steps, (std::vector<Step>{{0.75, 0.75}}));
    EXPECT_TRUE(log.contains("kivo.plugins.qt4.timebar", 400, "refusing a stored time bar state that is malformed or truncated"));
}

TEST_F(TimeBarTest, ReceiverThatThrowsStopsTheBarInsteadOfEscaping) {
    // Qt calls receivers in connection order, and this one is connected after the recorder, so the
    // recorder still sees each step before this receiver throws.
    QObject::connect(bar.get(), &TimeBar::timeStepped, [](double, double) { throw std::runtime_error("step failed"); });
    bar->running(true);
    EXPECT_NO_THROW(tick(10));
    // The exception from the timer slot is caught, the bar stops and the frame rate drops to 0.
    EXPECT_FALSE(bar->get_running());
    EXPECT_EQ(fps()->value(), 0);
    EXPECT_NO_THROW(action("next")->trigger());
    // One step comes from the tick and one from next, and each throw is logged once.
    EXPECT_EQ(steps.size(), 2u);
    EXPECT_EQ(log.messages("kivo.plugins.qt4.timebar"),
              (std::vector<std::string>{"exception: step failed", "exception: step failed"}));
}
