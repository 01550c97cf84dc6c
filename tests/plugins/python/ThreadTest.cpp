/*
 * Threading tests for the Python plug-in. Several native threads run code in their own
 * dictionaries, plug-in loading is raced against Python code that asks the core for a plug-in, and
 * a thread started by Python calls back into the plug-in while another thread runs code. Threads
 * take turns through PythonLock. GuardedObject holds Python values that outlive any one lock. Each
 * test creates a Watchdog with a 30 second limit.
 */
#include "tests/plugins/python/PythonFixture.h"

#include "tests/plugins/python/fixtures/PythonLocker.h"
#include "tests/support/Wait.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <thread>

using kivo::plugins::python::GILRelease;
using kivo::plugins::python::GuardedObject;
using kivo::test::Lines;
using kivo::test::PythonTest;
using kivo::test::Watchdog;
using kivo::test::waitFor;
namespace bp = boost::python;
using namespace std::chrono_literals;

TEST_F(PythonTest, ThreadsOtherThanTheLoaderRunCodeWithTheirOwnLocals) {
    constexpr int threads = 4;
    constexpr int runs = 200;
    Watchdog watchdog(30s, "four python threads");
    std::vector<std::vector<std::string>> outputs(threads);
    std::vector<int> finals(threads, -1);
    std::vector<std::string> published(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto out = boost::make_shared<Lines>();
            const std::string path = "threads.t" + std::to_string(t);
            // GuardedObject is built without the lock, but it is assigned and dereferenced only
            // while a PythonLock is held.
            GuardedObject<bp::dict> locals(*python);
            {
                PythonLock lock(*python);
                locals = bp::dict();
                (*locals)["n"] = 0;
                (*locals)["me"] = t;
            }
            // Each run takes and releases the lock, so the four threads interleave. After 200 runs
            // `n` is 200, and that value is published at the thread's own path `threads.tN`.
            for (int i = 0; i < runs; ++i) {
                PythonLock lock(*python);
                // Each print writes "me n" to this thread's `out`, so its lines run from "t 1" to
                // "t 200".
                python->exec("n = n + 1\nprint(me, n)", *locals, out, Sink());
                python->set(path, (*locals)["n"]);
            }
            // A last lock for reading the results. The shared vectors are written only at index t,
            // so no two threads touch the same slot.
            PythonLock lock(*python);
            finals[t] = bp::extract<int>((*locals)["n"]);
            published[t] = bp::extract<std::string>(bp::str(python->get(path)));
            outputs[t] = out->lines;
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(finals[t], runs);
        EXPECT_EQ(published[t], std::to_string(runs));
        ASSERT_EQ(outputs[t].size(), static_cast<std::size_t>(runs));
        EXPECT_EQ(outputs[t].front(), std::to_string(t) + " 1");
        EXPECT_EQ(outputs[t].back(), std::to_string(t) + " " + std::to_string(runs));
    }
    // Once all the exec calls are done, sys.stdout is back to the default stdout type.
    EXPECT_EQ(text("type(sys.stdout).__name__"), "kivo.python.stdout");
}

// Python code asks the core for a plug-in while another thread loads a
// plug-in whose initialize takes the Python lock. Each side waits a little
// for the other to get inside, which turns a wrong lock order into a
// certain deadlock instead of a rare one.
namespace {

// Each flag is set once its side is inside, and the other side waits on it for up to 300 ms.
std::atomic<bool> loaderInside{false};
std::atomic<bool> pythonInside{false};

void markPythonInside() { pythonInside = true; }

// Called from Python, so the GIL is held on entry. GILRelease lets the GIL go during the wait, so
// the loading thread can go on with Python meanwhile.
void awaitLoader() {
    GILRelease release;
    waitFor([] { return loaderInside.load(); }, 300ms);
}

// The bool parameter is true when the loader thread starts first.
class LockOrderTest : public PythonTest, public ::testing::WithParamInterface<bool> {};

} // namespace

TEST_P(LockOrderTest, LoadingAndPythonCallingThePluginDoNotDeadlock) {
    const bool loaderFirst = GetParam();
    Watchdog watchdog(30s, "loading against python");
    // The hook runs while the test plug-in loads. It marks the loader as inside and then waits for
    // the Python side to arrive.
    kivo::test::setPythonLockerHook([] {
        loaderInside = true;
        waitFor([] { return pythonInside.load(); }, 300ms);
    });

    std::string loadedType;
    auto runPython = [&] {
        PythonLock lock(*python);
        bp::dict locals;
        // make_function exposes the two C++ helpers to the script as `mark` and `await_loader`.
        locals["mark"] = bp::make_function(&markPythonInside);
        locals["await_loader"] = bp::make_function(&awaitLoader);
        python->exec(
            "mark()\n"
            "await_loader()\n"
            "loaded = type(kivo.core.Core.plugin('kivo.plugins.timing')).__name__\n",
            locals, Sink(), Sink());
        loadedType = bp::extract<std::string>(locals["loaded"]);
    };
    auto load = [&] { core->plugin("kivo.test.pythonlocker"); };

    std::thread first, second;
    // The first side is confirmed inside before the second thread starts, so the two bounded waits
    // always overlap.
    if (loaderFirst) {
        first = std::thread(load);
        ASSERT_TRUE(waitFor([] { return loaderInside.load(); }));
        second = std::thread(runPython);
    } else {
        first = std::thread(runPython);
        ASSERT_TRUE(waitFor([] { return pythonInside.load(); }));
        second = std::thread(load);
    }
    first.join();
    second.join();
    EXPECT_EQ(loadedType, "kivo.core.Plugin");
    // The test expects kivo.test.locker to read "1" once loading has finished.
    EXPECT_EQ(text("kivo.test.locker"), "1");
    // Cleared so that later loads of the plug-in run no hook.
    kivo::test::setPythonLockerHook(nullptr);
}

// Runs the test once with each order and names the runs LoaderFirst and PythonFirst.
INSTANTIATE_TEST_SUITE_P(BothOrders, LockOrderTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("LoaderFirst") : std::string("PythonFirst");
                         });

// A thread that Python itself started holds the GIL when it calls into the
// plug-in; waiting for the lock there must let the GIL go, or the thread
// that holds the lock could never finish its own Python code.
TEST_F(PythonTest, APythonThreadMayCallThePluginWhileAnotherRunsCode) {
    Watchdog watchdog(30s, "python thread");
    // The file the Python thread runs. It sets `done` in the dict it is given.
    folder.write("bin/work.py", "done = True\n");
    GuardedObject<bp::dict> box(*python);
    {
        PythonLock lock(*python);
        box = bp::dict();
        bp::dict locals;
        locals["path"] = folder.bin() + "/work.py";
        locals["box"] = *box;
        // The worker calls Python.exec_file. started.wait plus the short sleep make it call in
        // while this exec still holds the lock, and the exec returns only after that.
        python->exec(
            "import threading, time\n"
            "started = threading.Event()\n"
            "def work(started=started, path=path, box=box):\n"
            "    started.set()\n"
            "    kivo.plugins.python.Python.exec_file(path, box)\n"
            "kivo.globals['worker'] = threading.Thread(target=work)\n"
            "kivo.globals['worker'].start()\n"
            "started.wait()\n"
            "time.sleep(0.05)\n",
            locals, Sink(), Sink());
    }
    // Polls under the lock until the worker's exec_file has stored `done` in `box`.
    EXPECT_TRUE(waitFor([&] {
        PythonLock lock(*python);
        return box->has_key("done");
    }));
    // The worker, kept in kivo.globals, is joined so its thread has ended before the test
    // finishes.
    run("kivo.globals['worker'].join()");
}
