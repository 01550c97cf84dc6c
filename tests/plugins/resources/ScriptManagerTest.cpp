// The script manager over real files and the real interpreter, and its two
// locks taken from native code and from Python at once.

#include "plugins/resources/FileSystem.h"
#include "tests/plugins/resources/ScriptFixture.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace res = kivo::plugins::resources;
namespace py = kivo::plugins::python;
namespace bp = boost::python;
using namespace kivo::test;

namespace {

typedef boost::shared_ptr<py::Script> ScriptPtr;

// What the change signals announced, as key and script, while it lives.
struct Announcements {
    // Connects to both change signals for as long as the object lives; the scoped connections drop
    // the slots when it goes out of scope, so each table row counts only its own announcements. A
    // slot may run on whatever thread makes the change, so the list is guarded by the mutex and
    // the untyped count is atomic.
    explicit Announcements(res::ScriptManager& manager) {
        typed = manager.resourceChanged().connect([this](const std::string& key, ScriptPtr script) {
            std::lock_guard<std::mutex> lock(mutex);
            changed.emplace_back(key, script);
        });
        untyped = manager.resourceChangedAny().connect([this](const std::string&, boost::any) { ++any; });
    }
    boost::signals2::scoped_connection typed, untyped;
    std::mutex mutex;
    std::vector<std::pair<std::string, ScriptPtr>> changed;
    std::atomic<int> any{0};
};

// Returns what() of a std::exception thrown by f, or an empty string when f returns normally;
// other exception types pass through. Tests use it to search the message rather than only check
// the type.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

// A second get hands back the same object, so the file is read and announced once: one typed and
// one untyped announcement, and one read logged at level 700.
TEST_F(ScriptManagerTest, GetCompilesOnceAndTheScriptRunsWithTheCallersLocals) {
    script("answer.py", "result = 6 * 7\n");
    Announcements announced(*manager);
    ScriptPtr first = manager->get("answer.py");
    EXPECT_EQ(manager->get("answer.py"), first);
    EXPECT_EQ(result(first), "42");
    ASSERT_EQ(announced.changed.size(), 1u);
    EXPECT_EQ(announced.changed[0].first, "answer.py");
    EXPECT_EQ(announced.changed[0].second, first);
    EXPECT_EQ(announced.any.load(), 1);
    EXPECT_EQ(first->source(), "result = 6 * 7\n");
    EXPECT_EQ(manager->ids(), (std::set<std::string>{"answer.py"}));
    EXPECT_TRUE(log.contains("kivo.plugins.resources.defaultfilesystem", 700, "reading: ../scripts/answer.py"));
}

// With the script held, one reload announces once and gives the held object the new code. Without
// it, the row expects two announcements from the same call. Either way, the last announced script
// is what get then returns.
TEST_F(ScriptManagerTest, ReloadGivesTheSameScriptTheNewCodeAndAnnouncesIt) {
    const struct {
        const char* name;
        bool cached;
        size_t announcements;
    } rows[] = {{"cached", true, 1}, {"not cached", false, 2}};
    for (const auto& row : rows) {
        const std::string name = std::string(row.name) + ".py";
        script(name, "result = 'old'\n");
        // Holding the pointer keeps the first object alive, so its identity can be compared after
        // the reload.
        ScriptPtr held;
        if (row.cached)
            held = manager->get(name);
        // Created after the first get, so that load's announcement is not counted.
        Announcements announced(*manager);
        script(name, "result = 'new'\n");
        manager->reload(name);
        ASSERT_EQ(announced.changed.size(), row.announcements) << row.name;
        EXPECT_EQ(announced.any.load(), static_cast<int>(row.announcements)) << row.name;
        ScriptPtr script = announced.changed.back().second;
        if (row.cached) {
            EXPECT_EQ(script, held) << row.name;
        }
        EXPECT_EQ(result(script), "new") << row.name;
        EXPECT_EQ(manager->get(name), script) << row.name;
    }
}

TEST_F(ScriptManagerTest, AFailedReloadKeepsTheOldCodeAndAnnouncesNothing) {
    const struct {
        const char* name;
        const char* source;  // null: the file is gone
        const char* error;
    } rows[] = {
        {"removed.py", nullptr, "unable to open: ../scripts/removed.py"},
        {"broken.py", "result = (\n", "SyntaxError"},
    };
    for (const auto& row : rows) {
        script(row.name, "result = 'old'\n");
        ScriptPtr held = manager->get(row.name);
        Announcements announced(*manager);
        // A null source stands for a deleted file; the others overwrite it with code that does not
        // compile.
        if (row.source)
            script(row.name, row.source);
        else
            std::remove((folder.root() + "/scripts/" + row.name).c_str());
        const std::string error = failureOf([&] { manager->reload(row.name); });
        // The row's text only has to appear within the message; a SyntaxError message carries more
        // than that word.
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
        EXPECT_TRUE(announced.changed.empty()) << row.name;
        // The held object still runs, and reports, the code it had before the failed reload.
        EXPECT_EQ(result(held), "old") << row.name;
        EXPECT_EQ(held->source(), "result = 'old'\n") << row.name;
    }
}

// A file that cannot be opened gives the exact message, and a syntax error throws
// PythonErrorMessage from get and from getAny. Neither leaves an id behind, so once the file is
// mended the same name compiles afresh.
TEST_F(ScriptManagerTest, AFailedGetLeavesNoEntryAndNoAnnouncement) {
    script("broken.py", "def (:\n");
    Announcements announced(*manager);
    EXPECT_EQ(failureOf([&] { manager->get("missing.py"); }), "unable to open: ../scripts/missing.py");
    EXPECT_THROW(manager->get("broken.py"), py::PythonErrorMessage);
    EXPECT_THROW(manager->getAny("broken.py"), py::PythonErrorMessage);
    EXPECT_TRUE(manager->ids().empty());
    EXPECT_TRUE(announced.changed.empty());
    script("broken.py", "result = 'mended'\n");
    EXPECT_EQ(result(manager->get("broken.py")), "mended");
}

TEST_F(ScriptManagerTest, EveryScriptManagerHasTheSameIdAndType) {
    // A second manager over a file system with an empty root still reports the same id, so the id
    // does not depend on the instance.
    res::ScriptManager other(python, res::DefaultFileSystem::create(""));
    EXPECT_EQ(manager->id(), "::kivo::plugins::resources::ScriptManager");
    EXPECT_EQ(other.id(), manager->id());
    EXPECT_EQ(manager->type(), "::kivo::plugins::python::Script");
    EXPECT_EQ(manager->python(), python);
}

namespace {

// Holds the read of one name until opened: keeps a native load inside the
// manager's lock while Python code asks for the same manager.
class GatedFileSystem : public res::FileSystem {
public:
    GatedFileSystem(const std::string& root, const std::string& gated)
        : _files(res::DefaultFileSystem::create(root)), _gated(gated) {}
    // Only the gated name blocks: it marks entry, wakes the waiter, then waits until open(). The
    // predicate wait copes with spurious wakeups and with open() arriving before the wait.
    std::string fetch_as_string(const std::string& name) override {
        if (name == _gated) {
            std::unique_lock<std::mutex> lock(_mutex);
            _entered = true;
            _changed.notify_all();
            _changed.wait(lock, [this] { return _open; });
        }
        return _files->fetch_as_string(name);
    }
    void save(const std::string& name, const std::string& content) override { _files->save(name, content); }
    bool entered() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entered;
    }
    void open() {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _changed.notify_all();
    }

private:
    res::FileSystem::ptr _files;
    std::string _gated;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _entered = false;
    bool _open = false;
};

} // namespace

// A native load holds the manager's lock while Python code on another thread
// calls the same manager: the Python side waits for the load, never the
// other way round.
TEST_F(ScriptManagerTest, APythonCallWaitsForANativeLoadInsteadOfDeadlocking) {
    Watchdog watchdog(std::chrono::seconds(30), "native load against python get");
    script("gate.py", "result = 'gate'\n");
    script("other.py", "result = 'other'\n");
    // The root is written like the paths logged elsewhere ("../scripts/…"), so the gated name
    // matches the bare "gate.py".
    boost::shared_ptr<GatedFileSystem> files(new GatedFileSystem("../scripts/", "gate.py"));
    boost::shared_ptr<res::ScriptManager> gated(new res::ScriptManager(python, files));
    // The Python code below reaches this manager as the first manager of the default group.
    resources->defaultGroup()->add(gated);

    ScriptPtr native;
    // This thread parks inside the gated read of gate.py, in the middle of the manager's native
    // load.
    std::thread loader([&] { native = gated->get("gate.py"); });
    ASSERT_TRUE(waitFor([&] { return files->entered(); }));
    std::atomic<bool> started{false};
    std::string fromPython;
    // While that load is parked, Python loads a second script, then reloads and runs the parked
    // one.
    std::thread caller([&] {
        started = true;
        run("m = kivo.plugins.resources.Resources.defaultGroup().managers()[0]\n"
            "d = {}\n"
            "m.get('other.py').run(d)\n"
            "m.reload('gate.py')\n"
            "m.get('gate.py').run(d)\n"
            "pythonResult = d['result']\n");
        fromPython = text("pythonResult");
    });
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    // The gate opens once the caller has started, whether or not it is blocked yet. Either way
    // both threads must finish and see 'gate'.
    files->open();
    loader.join();
    caller.join();
    EXPECT_EQ(result(native), "gate");
    EXPECT_EQ(fromPython, "gate");
}

// Native threads and Python code hammer one manager with loads, reloads and
// cleanups, with a change slot that itself needs Python.
TEST_F(ScriptManagerTest, NativeAndPythonCallersRunTogetherWithoutDeadlock) {
    Watchdog watchdog(std::chrono::seconds(60), "native and python callers");
    script("a.py", "result = 'a'\n");
    script("b.py", "result = 'b'\n");
    std::atomic<int> sourcesSeen{0};
    // This slot is never disconnected and may run on any of the three threads. Reading the source
    // is what ties it to Python.
    manager->resourceChanged().connect([&](const std::string&, ScriptPtr script) {
        if (!script->source().empty())
            ++sourcesSeen;
    });
    resources->defaultGroup()->add(manager);
    // Binds m once in the main namespace; the Python thread reuses it every round.
    run("m = kivo.plugins.resources.Resources.defaultGroup().managers()[0]");

    const int rounds = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // The offset t puts the two native threads on opposite names: at i = 0, thread 0
                // takes b.py and thread 1 takes a.py.
                const std::string name = (i + t) % 2 ? "a.py" : "b.py";
                ScriptPtr script = manager->get(name);
                manager->reload(name);
                // This thread's reference is dropped before cleanup runs.
                script.reset();
                manager->cleanup();
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i)
            run("d = {}\nm.get('a.py').run(d)\nm.reload('b.py')\nassert d['result'] == 'a'\n");
    });
    for (auto& thread : threads)
        thread.join();
    // One announcement per reload call gives the lower bound: 2 × 60 native reloads plus 60 from
    // Python make 180, which is 3 × rounds. Gets that load a script may add more.
    EXPECT_GE(sourcesSeen.load(), 3 * rounds);
}
