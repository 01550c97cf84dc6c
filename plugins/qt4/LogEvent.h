#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace kivo {
namespace plugins {
namespace qt4 {

// One log event as the log view shows it; copied into every queued signal
// and into the table. Registered with Qt's meta-types as "LogEvent".
struct LogEvent {
    QString category;
    QString message;
    QString ndc;
    QString thread;
    // Microseconds since the epoch.
    qint64 time = 0;
    // log4cpp's value: DEBUG 700 down to FATAL 0.
    int priority = 0;
    // The adapter's running number, from 1.
    quint32 id = 0;
};

} // namespace qt4
} // namespace plugins
} // namespace kivo

Q_DECLARE_METATYPE(kivo::plugins::qt4::LogEvent)
