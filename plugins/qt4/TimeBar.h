#pragma once

#include <QByteArray>
#include <QString>
#include <QToolBar>

#include <functional>

class QAction;
class QCheckBox;
class QDoubleSpinBox;
class QTimer;

namespace kivo {
namespace plugins {
namespace qt4 {

// Drives simulated time. While running, a 5 ms single-shot timer, re-armed
// on every tick, adds the real time since the previous tick (times the
// factor, when "factor:" is checked) to the total and emits timeStepped;
// while stopped, "prev" and "next" step the total by the step size. The
// total is held to a thousandth of a second. "fps:" shows the ticks per
// second, counted over windows of just over a second.
class TimeBar : public QToolBar {
    Q_OBJECT
public:
    // Milliseconds on a monotonic clock; the ticks and the fps window are
    // measured with it.
    typedef std::function<qint64()> Clock;

    TimeBar(const QString& title, QWidget* parent);

    bool get_running() const;
    // The factor field's value while "factor:" is checked, else 1.
    double factor() const;

    // The factor and the step size as two big-endian 64-bit doubles.
    QByteArray saveState() const;
    // Sets the factor and step fields (each clamped to its range) from
    // saveState's bytes; leaves "factor:" as it is. Bytes that are not
    // exactly two doubles, or that hold a factor of 0, a step of 0 or less,
    // or a value that is not a finite number, are refused: nothing changes
    // and the result is false.
    bool restoreState(const QByteArray& state);

    // Replaces the clock (the default one runs from the bar's construction).
    void setClock(Clock clock);

Q_SIGNALS:
    void timeStepped(double step, double total);

public Q_SLOTS:
    void running(bool on);
    // Sets the factor; "factor:" is checked exactly when it is not 1.
    void timeFactor(double factor);
    void stepNext();
    void stepPrev();
    // Adds factor() * dt to the total and emits timeStepped. An exception
    // from a receiver is logged and stops the bar.
    void stepTime(double dt);

protected Q_SLOTS:
    void onTimer();
    void startTimer();

private:
    // What QElapsedTimer's start, restart and elapsed do, on _clock.
    void start(qint64& stopwatch) const;
    qint64 restart(qint64& stopwatch) const;
    qint64 elapsed(qint64 stopwatch) const;

    bool _running = false;
    QAction* _startStop;
    QDoubleSpinBox* _total;
    QCheckBox* _factorEnabled;
    QDoubleSpinBox* _factor;
    QAction* _prev;
    QAction* _next;
    QDoubleSpinBox* _step;
    QDoubleSpinBox* _fps;
    QTimer* _timer;
    Clock _clock;
    qint64 _tickClock = 0;
    qint64 _fpsClock = 0;
    int _frames = 0;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo
