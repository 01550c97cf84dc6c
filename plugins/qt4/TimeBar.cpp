/*
 * Builds the time bar's widgets and runs its tick loop. running(true) zeroes the frame count,
 * stamps both stopwatches from _clock and arms the single-shot timer. Each onTimer then measures
 * the real interval, re-arms the timer and passes the seconds to stepTime, which scales them by
 * factor(), adds them to the total field and emits timeStepped. The stopwatches are plain
 * millisecond readings of _clock, so setClock changes the source of every measurement at once.
 * saveState and restoreState carry only the factor and step fields.
 */
#include "plugins/qt4/TimeBar.h"

#include "plugins/qt4/guard.h"

#include <QAction>
#include <QCheckBox>
#include <QDataStream>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QIODevice>
#include <QKeySequence>
#include <QTimer>

#include <cmath>
#include <limits>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

// Receives both the exceptions that guarded catches from timeStepped's receivers and the warning
// for a refused stored state.
log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.qt4.timebar");

// Only the interval the timer is armed with; each tick measures how much time actually passed, so
// a late tick still adds the right amount.
constexpr int tickMilliseconds = 5;
constexpr qint64 fpsWindowMilliseconds = 1000;

// Stored states keep the layout of Qt 4.3 whatever Qt reads them.
constexpr QDataStream::Version stateVersion = QDataStream::Qt_4_3;

QDoubleSpinBox* newSpinBox(double minimum, double maximum) {
    QDoubleSpinBox* box = new QDoubleSpinBox;
    // Decimals first: the range is rounded to them.
    box->setDecimals(3);
    box->setRange(minimum, maximum);
    return box;
}

// The started QElapsedTimer is captured by value, so every copy of the returned clock counts from
// this one start.
TimeBar::Clock monotonicClock() {
    QElapsedTimer timer;
    timer.start();
    return [timer] { return timer.elapsed(); };
}

} // namespace

// _clock is set in the initializer list, before running(false) or any stopwatch reads it.
TimeBar::TimeBar(const QString& title, QWidget* parent) : QToolBar(title, parent), _clock(monotonicClock()) {
    _startStop = addAction(QStringLiteral("start/stop"));
    _startStop->setCheckable(true);
    _startStop->setShortcut(QKeySequence(Qt::Key_F5));
    _startStop->setToolTip(_startStop->shortcut().toString(QKeySequence::PortableText));
    connect(_startStop, &QAction::toggled, this, &TimeBar::running);

    // The widest range, so the total field never clamps a sum.
    const double largest = std::numeric_limits<double>::max();
    _total = newSpinBox(-largest, largest);
    _total->setReadOnly(true);
    addWidget(_total);

    addSeparator();

    _factorEnabled = new QCheckBox(QStringLiteral("factor:"));
    addWidget(_factorEnabled);
    // A negative factor runs time backwards; for example -2 turns a 5 ms tick into a step of
    // -0.01.
    _factor = newSpinBox(-100, 100);
    _factor->setValue(1);
    addWidget(_factor);
    connect(_factorEnabled, &QCheckBox::toggled, _factor, &QWidget::setEnabled);

    addSeparator();

    _prev = addAction(QStringLiteral("prev"));
    // The lower bound keeps prev and next from ever stepping by 0.
    _step = newSpinBox(0.001, 1000);
    _step->setValue(1);
    addWidget(_step);
    _next = addAction(QStringLiteral("next"));
    connect(_next, &QAction::triggered, this, &TimeBar::stepNext);
    connect(_prev, &QAction::triggered, this, &TimeBar::stepPrev);

    addSeparator();

    addAction(QStringLiteral("fps:"))->setEnabled(false);
    _fps = newSpinBox(0, 1000000);
    _fps->setReadOnly(true);
    addWidget(_fps);

    _timer = new QTimer(this);
    // Single-shot and re-armed by onTimer, so a slow step never lets ticks queue up behind it.
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &TimeBar::onTimer);

    running(false);
    timeFactor(1);
}

bool TimeBar::get_running() const { return _running; }

double TimeBar::factor() const { return _factorEnabled->isChecked() ? _factor->value() : 1.0; }

QByteArray TimeBar::saveState() const {
    QByteArray state;
    QDataStream stream(&state, QIODevice::WriteOnly);
    stream.setVersion(stateVersion);
    stream << _factor->value() << _step->value();
    return state;
}

bool TimeBar::restoreState(const QByteArray& state) {
    QDataStream stream(state);
    stream.setVersion(stateVersion);
    // If the bytes run short, the stream's status becomes other than Ok and the check below
    // refuses them.
    double factor = 0;
    double step = 0;
    stream >> factor >> step;
    // Stored settings come from outside: a NaN would stick in the total
    // forever, a factor or step of 0 would stop time without a word.
    if (stream.status() != QDataStream::Ok || !stream.atEnd() || !std::isfinite(factor) || !std::isfinite(step) ||
        factor == 0 || step <= 0) {
        if (logger.isWarnEnabled())
            logger.warn("refusing a stored time bar state that is malformed or truncated");
        return false;
    }
    _factor->setValue(factor);
    _step->setValue(step);
    return true;
}

void TimeBar::setClock(Clock clock) { _clock = std::move(clock); }

void TimeBar::running(bool on) {
    _running = on;
    _prev->setEnabled(!on);
    _step->setEnabled(!on);
    _next->setEnabled(!on);
    // Re-enters once through toggled when the check state changes; the
    // second pass finds everything as it leaves it.
    _startStop->setChecked(on);
    _startStop->setText(on ? QStringLiteral("stop") : QStringLiteral("start"));
    if (on) {
        // The fps count starts over with each run, so a stop does not carry old frames into the
        // next window.
        _frames = 0;
        start(_fpsClock);
        start(_tickClock);
        startTimer();
    } else {
        // A timeout still pending finds the bar stopped and does nothing.
        _fps->setValue(0);
    }
}

void TimeBar::startTimer() { _timer->start(tickMilliseconds); }

void TimeBar::timeFactor(double factor) {
    _factor->setValue(factor);
    _factorEnabled->setChecked(factor != 1);
    // This is needed because setChecked emits toggled only on a change: at construction the box is
    // already unchecked, so without this line the field would stay enabled.
    _factor->setEnabled(factor != 1);
}

void TimeBar::stepTime(double dt) {
    const double step = factor() * dt;
    _total->setValue(_total->value() + step);
    // The total is read back after setValue has rounded it to three decimals, so receivers get the
    // shown total but the unrounded step; for example 1.000 plus a step of 0.0046 gives a total of
    // 1.005.
    const double total = _total->value();
    // While stopped, running(false) only repeats the stopped state; while running, it ends the
    // tick loop.
    if (!guarded(logger, [&] { Q_EMIT timeStepped(step, total); }))
        running(false);
}

void TimeBar::stepNext() { stepTime(_step->value()); }

void TimeBar::stepPrev() { stepTime(-_step->value()); }

void TimeBar::onTimer() {
    if (!_running)
        return;
    // Milliseconds since the previous tick, or since running(true) for the first tick.
    const qint64 milliseconds = restart(_tickClock);
    // Re-armed before the step: the next tick's interval includes the time
    // the step took.
    startTimer();
    // For example, 7 ms becomes a dt of 0.007.
    stepTime(milliseconds / 1000.0);
    // A step that stopped the bar leaves "fps:" at 0.
    if (!_running)
        return;
    ++_frames;
    if (elapsed(_fpsClock) > fpsWindowMilliseconds) {
        // For example, 250 frames and a restart of 1003 ms give 249.25.
        const double fps = _frames / (restart(_fpsClock) / 1000.0);
        _frames = 0;
        _fps->setValue(fps);
    }
}

void TimeBar::start(qint64& stopwatch) const { stopwatch = _clock(); }

qint64 TimeBar::restart(qint64& stopwatch) const {
    const qint64 now = _clock();
    const qint64 milliseconds = now - stopwatch;
    stopwatch = now;
    return milliseconds;
}

qint64 TimeBar::elapsed(qint64 stopwatch) const { return _clock() - stopwatch; }

} // namespace qt4
} // namespace plugins
} // namespace kivo
