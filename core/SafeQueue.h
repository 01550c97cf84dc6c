#pragma once

#include "core/Lockable.h"
#include "core/error.h"

#include <deque>
#include <queue>

namespace kivo {
namespace core {

// A queue that any thread may push to and pop from.
template <class T>
class SafeQueue : public Lockable {
public:
    virtual ~SafeQueue() = default;

    void push(T item) {
        ScopedLock lock(*this);
        _queue.push(item);
    }

    // Throws on an empty queue instead of reading past the end.
    T pop() {
        ScopedLock lock(*this);
        if (_queue.empty())
            throw error("pop on empty queue");
        T item = _queue.front();
        _queue.pop();
        return item;
    }

    bool empty() {
        ScopedLock lock(*this);
        return _queue.empty();
    }

private:
    std::queue<T, std::deque<T>> _queue;
};

} // namespace core
} // namespace kivo
