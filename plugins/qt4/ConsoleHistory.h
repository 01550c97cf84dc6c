#pragma once

#include <QString>

#include <deque>
#include <vector>

class QDataStream;

namespace kivo {
namespace plugins {
namespace qt4 {

// The commands typed at the console, newest first, and the place reached
// while walking them with previous() and next(). Unlimited.
class ConsoleHistory {
public:
    // Puts text in front unless it equals the newest entry; back to a fresh
    // input below the newest entry.
    void add(const QString& text);
    // One entry older, stopping at the oldest; "" when empty.
    QString previous();
    // One entry newer; "" once past the newest.
    QString next();
    // Newest first.
    std::vector<QString> entries() const;

private:
    friend QDataStream& operator<<(QDataStream& stream, const ConsoleHistory& history);
    friend QDataStream& operator>>(QDataStream& stream, ConsoleHistory& history);

    std::deque<QString> _entries;
    // 0: a fresh input; k > 0: entry k - 1 is shown.
    std::size_t _position = 0;
};

// A qint32 count, then the entries as QStrings from the oldest to the
// newest.
QDataStream& operator<<(QDataStream& stream, const ConsoleHistory& history);

// Reads what operator<< writes and adds the entries in the order read, so
// they become newer than those already there. Bytes that do not hold a
// whole history (a negative count, fewer entries than counted, a broken
// string) add nothing and leave the stream's status other than Ok.
QDataStream& operator>>(QDataStream& stream, ConsoleHistory& history);

} // namespace qt4
} // namespace plugins
} // namespace kivo
