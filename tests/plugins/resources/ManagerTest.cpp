// The manager framework with a manager of plain text resources over real
// files: load on demand, the weak cache, the signals and groups.

#include "plugins/resources/Manager.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"

#include <boost/any.hpp>
#include <boost/thread/barrier.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace res = kivo::plugins::resources;
using namespace kivo::test;

namespace {

// Text is what the manager hands out. The tests expect the manager to hold only weak references,
// so a resource lives exactly as long as some caller keeps a Text.
typedef boost::shared_ptr<std::string> Text;

// Texts read through the file system; counts its loads.
class TextManager : public res::Skeleton<std::string> {
public:
    using Skeleton::Skeleton;
    // loads goes up before the file is read, so it also counts a load that throws.
    Text load(const std::string& key) override {
        ++loads;
        return Text(new std::string(filesystem()->fetch_as_string(key)));
    }
    // Left empty: these tests cover only load on demand.
    void reload(const std::string&) override {}
    int loads = 0;
};

// Every emission of the three signals, as "kind key [value]".
struct Signals {
    // Connecting in the constructor asks for all three signals, so every later load emits both the
    // typed and the any signal. The tests pin that order: typed first, then any.
    explicit Signals(TextManager& manager) {
        manager.resourceChanged().connect([this](const std::string& key, Text text) {
            seen.push_back("changed " + key + " " + *text);
        });
        // The any slot unpacks the boost::any back into a Text; any_cast throws if the manager
        // wrapped another type.
        manager.resourceChangedAny().connect([this](const std::string& key, boost::any resource) {
            seen.push_back("any " + key + " " + *boost::any_cast<Text>(resource));
        });
        manager.resourceRemoved().connect([this](const std::string& key) { seen.push_back("removed " + key); });
    }
    // Returns what was heard and empties the list, so each check sees only the emissions since the
    // last take.
    std::vector<std::string> take() { return std::exchange(seen, {}); }
    std::vector<std::string> seen;
};

// get("a.txt") reads the file written as bin/a.txt, so the manager's names resolve inside the run
// folder's bin directory.
class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() {
        folder.write("bin/a.txt", "alpha");
        folder.write("bin/b.txt", "beta");
    }
    // Declared before manager, so the folder is built first and destroyed last.
    RunFolder folder;
    // The default file system: names relative to the working directory.
    TextManager manager;
};

// Expected emissions are compared whole, so their order and count both matter.
typedef std::vector<std::string> Lines;

} // namespace

TEST_F(ManagerTest, AHeldResourceIsHandedOutAgainAndAReleasedOneIsLoadedAgain) {
    Signals signals(manager);
    Text first = manager.get("a.txt");
    EXPECT_EQ(*first, "alpha");
    EXPECT_EQ(manager.get("a.txt"), first);
    EXPECT_EQ(manager.loads, 1);
    EXPECT_EQ(signals.take(), (Lines{"changed a.txt alpha", "any a.txt alpha"}));

    // The cache keeps nothing alive, but the key stays until cleanup.
    boost::weak_ptr<std::string> watch = first;
    // Dropping the only holder frees the string at once, which shows the cache keeps no strong
    // reference.
    first.reset();
    EXPECT_TRUE(watch.expired());
    // The expired key is still listed; only cleanup removes it.
    EXPECT_EQ(manager.ids(), (std::set<std::string>{"a.txt"}));

    // New contents prove the next get reads the file again rather than reviving an old copy, so
    // loads goes from 1 to 2.
    folder.write("bin/a.txt", "alpha 2");
    EXPECT_EQ(*manager.get("a.txt"), "alpha 2");
    EXPECT_EQ(manager.loads, 2);
    EXPECT_EQ(signals.take(), (Lines{"changed a.txt alpha 2", "any a.txt alpha 2"}));
}

TEST_F(ManagerTest, CleanupForgetsOnlyTheDeadAndAnnouncesEachOnce) {
    Text a = manager.get("a.txt");
    Text b = manager.get("b.txt");
    Signals signals(manager);
    // With both resources held, cleanup removes nothing and stays silent.
    manager.cleanup();
    EXPECT_TRUE(signals.take().empty());

    b.reset();
    // Once b is released, cleanup drops it and announces it once; the second cleanup finds nothing
    // new to announce.
    manager.cleanup();
    EXPECT_EQ(signals.take(), (Lines{"removed b.txt"}));
    EXPECT_EQ(manager.ids(), (std::set<std::string>{"a.txt"}));
    manager.cleanup();
    EXPECT_TRUE(signals.take().empty());
    // a survived both cleanups: the same object comes back without a reload.
    EXPECT_EQ(manager.get("a.txt"), a);
}

// Signals are created when first asked for, so a slot connected after a's load hears nothing of
// it.
TEST_F(ManagerTest, OnlySignalsAskedForBeforeALoadHearOfIt) {
    std::vector<std::string> changed;
    Text a = manager.get("a.txt");
    manager.resourceChanged().connect([&](const std::string& key, Text) { changed.push_back(key); });
    EXPECT_TRUE(changed.empty());
    // The same address each time: a signal is made once per manager and then kept.
    EXPECT_EQ(&manager.resourceChanged(), &manager.resourceChanged());

    // The any-signal was never asked for: the typed one alone is emitted.
    Text b = manager.get("b.txt");
    EXPECT_EQ(changed, (Lines{"b.txt"}));
}

TEST_F(ManagerTest, AFailedLoadLeavesNoEntryAndTheLockFree) {
    Signals signals(manager);
    try {
        // The exception text carries the key that failed.
        manager.get("missing.txt");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unable to open: missing.txt");
    }
    // A failed load leaves no entry and emits nothing.
    EXPECT_TRUE(manager.ids().empty());
    EXPECT_TRUE(signals.take().empty());
    std::string fromThread;
    // The get from another thread must finish. If the failed load had left the manager's lock
    // held, this join would never return.
    std::thread other([&] { fromThread = *manager.get("a.txt"); });
    other.join();
    EXPECT_EQ(fromThread, "alpha");
    // getAny passes the same failure through.
    EXPECT_THROW(manager.getAny("missing.txt"), std::runtime_error);
}

TEST_F(ManagerTest, SlotsMayCallBackIntoTheManagerAndGetAnyWrapsTheResource) {
    std::set<std::string> seenBySlot;
    // The slot calls ids() during the emission and sees a.txt, so the entry is stored before the
    // signal fires and the slot is not blocked.
    manager.resourceChanged().connect([&](const std::string&, Text) { seenBySlot = manager.ids(); });
    boost::any any = manager.getAny("a.txt");
    EXPECT_EQ(seenBySlot, (std::set<std::string>{"a.txt"}));
    // The any holds the very Text that a later get returns.
    EXPECT_EQ(boost::any_cast<Text>(any), manager.get("a.txt"));
}

TEST_F(ManagerTest, IdIsTheTypeTextAndTheAddress) {
    std::ostringstream expected;
    // id() is type() followed by "@" and the manager's address, so two live managers never share
    // an id.
    expected << typeid(std::string).name() << "@" << static_cast<const void*>(&manager);
    EXPECT_EQ(manager.type(), typeid(std::string).name());
    EXPECT_EQ(manager.id(), expected.str());
    TextManager other;
    EXPECT_NE(other.id(), manager.id());
}

TEST(ManagerGroup, AddingAnnouncesEveryTimeAndKeepsOneEntry) {
    RunFolder folder;
    res::ManagerGroup<> group;
    EXPECT_TRUE(group.managers().empty());
    std::vector<res::ManagerBase<>::ptr> added;
    group.managerAdded().connect([&](res::ManagerBase<>::ptr manager) { added.push_back(manager); });
    // Nothing is ever removed here, so any removal announcement fails the test.
    group.managerRemoved().connect([&](res::ManagerBase<>::ptr) { ADD_FAILURE() << "removal announced"; });
    boost::shared_ptr<TextManager> first(new TextManager), second(new TextManager);
    group.add(first);
    group.add(second);
    // Adding first again announces it a third time, but the set keeps it once: three
    // announcements, two managers.
    group.add(first);
    EXPECT_EQ(added, (std::vector<res::ManagerBase<>::ptr>{first, second, first}));
    EXPECT_EQ(group.managers(), (std::set<res::ManagerBase<>::ptr>{first, second}));
}

TEST(ManagerGroup, AddFromManyThreadsLosesNoManager) {
    Watchdog watchdog(std::chrono::seconds(30), "group add");
    RunFolder folder;
    res::ManagerGroup<> group;
    std::atomic<int> announced{0};
    group.managerAdded().connect([&](res::ManagerBase<>::ptr) { ++announced; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                group.add(boost::shared_ptr<TextManager>(new TextManager));
        });
    for (auto& thread : threads)
        thread.join();
    // 4 threads × 50 adds give 200 distinct managers, and each one must be both kept and
    // announced.
    EXPECT_EQ(group.managers().size(), 200u);
    EXPECT_EQ(announced.load(), 200);
}

// Threads that ask a new manager for its signals at the same moment all
// get the same signals: no connection is lost.
TEST(ManagerSignals, ThreadsConnectingAtOnceAreAllHeard) {
    Watchdog watchdog(std::chrono::seconds(120), "signals from many threads");
    RunFolder folder;
    const int kThreads = 8, kRounds = 1000;
    // The gate counts the 8 workers plus the main thread. In each round, the first wait releases
    // the workers onto a fresh manager. The second wait keeps the main thread back until all of
    // them have connected.
    boost::barrier gate(kThreads + 1);
    std::unique_ptr<TextManager> manager;
    std::atomic<int> changed{0}, any{0}, removed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                gate.wait();
                manager->resourceChanged().connect([&](const std::string&, Text) { ++changed; });
                manager->resourceChangedAny().connect([&](const std::string&, boost::any) { ++any; });
                manager->resourceRemoved().connect([&](const std::string&) { ++removed; });
                gate.wait();
            }
        });
    const Text text(new std::string("x"));
    for (int round = 0; round < kRounds; ++round) {
        // A new manager each round means its signals do not exist yet, so all workers race to
        // create them.
        manager.reset(new TextManager);
        gate.wait();
        gate.wait();
        manager->onResourceChanged("k", text);
        manager->onResourceRemoved("k");
        // Each signal must reach all 8 slots once; exchange(0) reads the count and resets it for
        // the next round.
        ASSERT_EQ(changed.exchange(0), kThreads) << "round " << round;
        ASSERT_EQ(any.exchange(0), kThreads) << "round " << round;
        ASSERT_EQ(removed.exchange(0), kThreads) << "round " << round;
    }
    for (auto& thread : threads)
        thread.join();
}

// A slot of managerAdded that waits for another thread using the group
// must not wait for ever: the group announces after releasing its lock.
TEST(ManagerGroup, ASlotMayWaitForAThreadThatUsesTheGroup) {
    Watchdog watchdog(std::chrono::seconds(30), "group announcement");
    RunFolder folder;
    res::ManagerGroup<> group;
    std::thread other;
    std::atomic<bool> listed{false};
    bool listedInTime = false;
    group.managerAdded().connect([&](res::ManagerBase<>::ptr) {
        // The slot starts a thread that lists the group and waits up to 5 seconds for it. If add
        // still held the group's lock while announcing, managers() would block and listedInTime
        // would stay false.
        other = std::thread([&] {
            group.managers();
            listed = true;
        });
        listedInTime = waitFor([&] { return listed.load(); }, std::chrono::seconds(5));
    });
    group.add(boost::shared_ptr<TextManager>(new TextManager));
    // other is only assigned inside the slot, so it is joined after add has returned.
    other.join();
    EXPECT_TRUE(listedInTime);
}
