#pragma once

#include "core/error.h"

#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <deque>
#include <stack>

namespace kivo {
namespace core {

// A mutex plus a stack of held locks, so that lock() and unlock() can be
// called from separate places (and from Python) instead of only in scopes.
// The entries of the stack belong to whichever thread holds the mutex.
template <class M, class L>
class LockableTemplate : boost::noncopyable {
public:
    typedef M mutex_type;
    typedef L lock_type;

    // Holds the mutex for a scope without touching the lock stack.
    class ScopedLock : boost::noncopyable {
    public:
        explicit ScopedLock(LockableTemplate& lockable) : _lock(lockable._mutex) {}

    private:
        L _lock;
    };

    LockableTemplate() = default;

    virtual ~LockableTemplate() {
        // Held entries release their acquisitions before the mutex goes.
        while (!_locks.empty())
            _locks.pop();
    }

    void lock() {
        // Constructing the lock is where the call blocks; pushing happens
        // only once this thread owns the mutex.
        boost::shared_ptr<L> held = boost::make_shared<L>(_mutex);
        _locks.push(held);
    }

    void unlock() {
        // A thread that does not own the mutex waits here until the owner
        // has let go completely, and then finds the stack empty.
        L guard(_mutex);
        if (_locks.empty())
            throw error("unlock called, but no lock on stack!");
        _locks.pop();
    }

    M& mutex() { return _mutex; }

private:
    M _mutex;
    std::stack<boost::shared_ptr<L>, std::deque<boost::shared_ptr<L>>> _locks;
};

typedef LockableTemplate<boost::recursive_mutex, boost::unique_lock<boost::recursive_mutex>> Lockable;
typedef LockableTemplate<boost::try_mutex, boost::unique_lock<boost::try_mutex>> TryLockable;

// Throws unless somebody currently holds the object's mutex.
inline void assert_locked(TryLockable& lockable) {
    bool acquired = false;
    try {
        boost::unique_lock<boost::try_mutex> attempt(lockable.mutex(), boost::try_to_lock);
        acquired = attempt.owns_lock();
    } catch (const boost::lock_error&) {
        return;
    }
    if (acquired)
        throw error("assert_locked failed!!!");
}

} // namespace core
} // namespace kivo
