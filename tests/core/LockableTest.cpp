/*
 * Tests Lockable's stack of nested locks and its ScopedLock, an unlock from a thread that holds
 * nothing, the assert_locked check on a TryLockable, and SafeQueue's ordering under concurrent
 * producers. Holding is always checked from a separate thread, because the owning thread can lock
 * again (the nested rows lock twice from one thread).
 */
#include "core/Lockable.h"
#include "core/SafeQueue.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

using kivo::core::Lockable;
using kivo::core::SafeQueue;
using kivo::core::TryLockable;

namespace {

// Whether another thread could take the object's mutex right now.
template <class L>
bool heldElsewhere(L& lockable) {
    // A try_lock that succeeds is undone at once, so the probe leaves the object as it found it.
    bool free = false;
    std::thread probe([&] {
        free = lockable.mutex().try_lock();
        if (free)
            lockable.mutex().unlock();
    });
    probe.join();
    return !free;
}

} // namespace

TEST(Lockable, StackSequences) {
    struct Row {
        const char* name;
        // For example, "!LU!L" throws on the first unlock, locks and unlocks cleanly, throws again
        // and ends held, which shows an error leaves the object usable.
        std::string steps;  // L = lock, U = unlock, ! = unlock that must throw
        bool heldAtEnd;
    } rows[] = {
        {"balanced pair", "LU", false},
        {"nested", "LLUU", false},
        {"one left", "LLU", true},
        {"extra unlock", "LLUU!", false},
        {"unlock first", "!", false},
        {"relock after error", "!LU!L", true},
    };
    for (const Row& row : rows) {
        Lockable lockable;
        for (char step : row.steps) {
            if (step == 'L') {
                lockable.lock();
            } else if (step == 'U') {
                lockable.unlock();
            } else {
                try {
                    lockable.unlock();
                    ADD_FAILURE() << row.name << ": unlock did not throw";
                } catch (const kivo::core::error& e) {
                    EXPECT_STREQ(e.what(), "unlock called, but no lock on stack!") << row.name;
                }
            }
        }
        EXPECT_EQ(heldElsewhere(lockable), row.heldAtEnd) << row.name;
        // Drops any entries still held before the next row starts.
        while (row.heldAtEnd && heldElsewhere(lockable))
            lockable.unlock();
    }
}

TEST(Lockable, ScopedLockNestsInsideLockWithoutTouchingTheStack) {
    Lockable lockable;
    lockable.lock();
    {
        // After the scoped lock ends, one unlock empties the stack and a second throws, which
        // shows the scoped lock never pushed an entry.
        Lockable::ScopedLock scoped(lockable);
        EXPECT_TRUE(heldElsewhere(lockable));
    }
    lockable.unlock();
    EXPECT_FALSE(heldElsewhere(lockable));
    EXPECT_THROW(lockable.unlock(), kivo::core::error);
}

TEST(Lockable, UnlockFromAnotherThreadWaitsForTheOwnerThenThrows) {
    kivo::test::Watchdog watchdog(std::chrono::seconds(20), "cross-thread unlock");
    Lockable lockable;
    lockable.lock();
    std::atomic<bool> started{false}, threw{false}, finished{false};
    std::thread other([&] {
        started = true;
        try {
            lockable.unlock();
        } catch (const kivo::core::error&) {
            threw = true;
        }
        finished = true;
    });
    ASSERT_TRUE(kivo::test::waitFor([&] { return started.load(); }));
    // If the other thread is still unfinished after this pause, its unlock is waiting for the
    // owner; it throws only after the owner releases, because that thread holds nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished);
    lockable.unlock();
    other.join();
    EXPECT_TRUE(threw);
}

TEST(Lockable, DestroyingWithHeldEntriesReleasesThem) {
    auto* lockable = new Lockable;
    lockable->lock();
    lockable->lock();
    // Two entries are still held when the object is destroyed.
    delete lockable;  // must neither hang nor trip a sanitizer
    SUCCEED();
}

TEST(AssertLocked, PassesOnlyWhileSomebodyHoldsTheObject) {
    TryLockable queueLock;
    try {
        kivo::core::assert_locked(queueLock);
        FAIL() << "no error while unlocked";
    } catch (const kivo::core::error& e) {
        EXPECT_STREQ(e.what(), "assert_locked failed!!!");
    }
    {
        TryLockable::ScopedLock held(queueLock);
        EXPECT_NO_THROW(kivo::core::assert_locked(queueLock));
    }
    EXPECT_THROW(kivo::core::assert_locked(queueLock), kivo::core::error);
}

TEST(SafeQueue, ManyProducersOneConsumerKeepsEveryItemInOrder) {
    kivo::test::Watchdog watchdog(std::chrono::seconds(30), "queue");
    // With six producers of 5000 items each, the single consumer must see each producer's indices
    // arrive as 0, 1, 2 and so on, in order.
    const int producers = 6, perProducer = 5000;
    SafeQueue<std::pair<int, int>> queue;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i)
                queue.push({p, i});
        });

    // A producer missing from the map reads as 0 through operator[], so each producer's first item
    // must have index 0.
    std::map<int, int> next;
    int received = 0;
    while (received < producers * perProducer) {
        // Only this thread pops, so an item seen here cannot be taken by another thread before the
        // pop.
        if (queue.empty()) {
            std::this_thread::yield();
            continue;
        }
        auto item = queue.pop();
        EXPECT_EQ(item.second, next[item.first]) << "producer " << item.first;
        next[item.first] = item.second + 1;
        ++received;
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(queue.empty());
}

TEST(SafeQueue, PopOnEmptyThrows) {
    SafeQueue<int> queue;
    // Pop throws on an empty queue instead of waiting for an item.
    EXPECT_THROW(queue.pop(), kivo::core::error);
    queue.push(7);
    EXPECT_EQ(queue.pop(), 7);
    EXPECT_THROW(queue.pop(), kivo::core::error);
}
