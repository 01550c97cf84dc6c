/*
 * Keeps the console's commands in a deque, newest at the front, with a position that previous()
 * and next() move through and that add() resets to a fresh input. The stream operators write the
 * entries oldest first, so reading them back through add(), which pushes to the front, rebuilds
 * the newest-first order.
 */
#include "plugins/qt4/ConsoleHistory.h"

#include <QDataStream>

#include <algorithm>

namespace kivo {
namespace plugins {
namespace qt4 {

void ConsoleHistory::add(const QString& text) {
    _position = 0;
    if (_entries.empty() || text != _entries.front())
        _entries.push_front(text);
}

QString ConsoleHistory::previous() {
    if (_entries.empty())
        return QString();
    // The position is clamped at the oldest entry. With 3 entries: position 0 becomes 1 and shows
    // entries[0]; later presses stop at 3, showing entries[2].
    _position = std::min(_position + 1, _entries.size());
    return _entries[_position - 1];
}

QString ConsoleHistory::next() {
    if (_entries.empty())
        return QString();
    if (_position > 0)
        --_position;
    // Going from position 1 down to 0 returns "" for a fresh input.
    return _position > 0 ? _entries[_position - 1] : QString();
}

std::vector<QString> ConsoleHistory::entries() const { return std::vector<QString>(_entries.begin(), _entries.end()); }

QDataStream& operator<<(QDataStream& stream, const ConsoleHistory& history) {
    stream << static_cast<qint32>(history._entries.size());
    for (auto entry = history._entries.rbegin(); entry != history._entries.rend(); ++entry)
        stream << *entry;
    return stream;
}

QDataStream& operator>>(QDataStream& stream, ConsoleHistory& history) {
    qint32 count = 0;
    stream >> count;
    if (stream.status() != QDataStream::Ok)
        return stream;
    if (count < 0) {
        stream.setStatus(QDataStream::ReadCorruptData);
        return stream;
    }
    // The count comes from stored settings: reading stops at the first entry
    // the bytes do not hold, so a huge count costs no more than the bytes.
    std::vector<QString> read;
    for (qint32 i = 0; i < count; ++i) {
        QString entry;
        stream >> entry;
        if (stream.status() != QDataStream::Ok)
            return stream;
        read.push_back(entry);
    }
    // Entries are added only after all of them were read, so a stream that breaks partway adds
    // nothing; add() still drops one equal to the newest.
    for (const QString& entry : read)
        history.add(entry);
    return stream;
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
