// Python controllers in an update pass: one quiet pass over 10,000 of them,
// run from a native thread (one that holds no Python thread state, like a
// host's render thread) against the same pass run from Python. The tree is
// a root, 100 group nodes and 100 leaves per group, each leaf with its own
// controller, a Python function that reports no change. A second tree has
// geometry leaves with a drawable, so native code (the drawables' update)
// runs between every two Python controllers. The baseline is what a pass
// cost when every Python controller took the Python lock for itself: the
// lock and one call of the same function, 10,000 times, on a native thread.
#include "bench/BenchSupport.h"
#include "core/Core.h"
#include "plugins/python/Python.h"
#include "plugins/scene/Scene.h"

#include <boost/python.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

namespace bp = boost::python;
namespace scene = kivo::plugins::scene;
using kivo::plugins::python::OutputStream;
using kivo::plugins::python::Python;
using kivo::plugins::python::PythonLock;
using Clock = std::chrono::steady_clock;

constexpr int groups = 100;
constexpr int leavesPerGroup = 100;
constexpr int controllers = groups * leavesPerGroup;
constexpr int passesPerRound = 20;
constexpr int rounds = 9;

struct Dot : kivo::plugins::visuals::Drawable {
    void draw() override {}
};

// Microseconds per controller of one pass, the best of the rounds (the
// least disturbed by other work on the machine), measured on a thread of
// its own after one pass of warm-up.
double onNativeThread(const std::function<void()>& pass, int passes = passesPerRound, int count = rounds) {
    std::vector<double> times;
    std::thread([&] {
        pass();
        for (int round = 0; round < count; ++round) {
            const auto start = Clock::now();
            for (int i = 0; i < passes; ++i)
                pass();
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                            (passes * controllers));
        }
    }).join();
    return *std::min_element(times.begin(), times.end());
}

} // namespace

int main() {
    kivo::bench::enterRunFolder();
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    boost::shared_ptr<scene::Scene> plugin = core->plugin<scene::Scene>();
    boost::shared_ptr<Python> python = core->plugin<Python>();

    auto run = [&](const std::string& code) {
        PythonLock lock(*python);
        python->exec(code, bp::object(), OutputStream::ptr(), OutputStream::ptr());
    };
    run("def quiet(o, t):\n"
        "    return None\n"
        "bench_controllers = [kivo.plugins.scene.Scene.createController(quiet) for k in range(" +
        std::to_string(controllers) + ")]\n");

    boost::shared_ptr<scene::Node> plain = plugin->createNode(), drawn = plugin->createNode();
    {
        PythonLock lock(*python);
        const bp::object list = python->eval("bench_controllers", bp::object(), OutputStream::ptr(), OutputStream::ptr());
        for (int g = 0; g < groups; ++g) {
            boost::shared_ptr<scene::Node> group = plugin->createNode(), drawnGroup = plugin->createNode();
            for (int l = 0; l < leavesPerGroup; ++l) {
                const boost::shared_ptr<scene::Controller> c =
                    bp::extract<boost::shared_ptr<scene::Controller>&>(list[g * leavesPerGroup + l])();
                boost::shared_ptr<scene::Node> leaf = plugin->createNode();
                leaf->attachController(c);
                group->attach(leaf);
                boost::shared_ptr<scene::GeometryNode> drawnLeaf = plugin->createGeometryNode();
                drawnLeaf->attach(boost::shared_ptr<Dot>(new Dot));
                drawnLeaf->attachController(c);
                drawnGroup->attach(drawnLeaf);
            }
            plain->attach(group);
            drawn->attach(drawnGroup);
        }
        python->set("bench.root", bp::object(plain));
    }

    const double native = onNativeThread([&] { plain->update(0.016, false); });
    const double nativeDrawn = onNativeThread([&] { drawn->update(0.016, false); });

    // The same pass called from Python, timed by Python.
    run("import time\n"
        "bench_times = []\n"
        "kivo.bench.root.update(0.016, False)\n"
        "for r in range(" +
        std::to_string(rounds) +
        "):\n"
        "    start = time.perf_counter()\n"
        "    for i in range(" +
        std::to_string(passesPerRound) +
        "):\n"
        "        kivo.bench.root.update(0.016, False)\n"
        "    bench_times.append((time.perf_counter() - start) * 1e6 / " +
        std::to_string(passesPerRound * controllers) + ")\n");
    double fromPython = 0.0;
    {
        PythonLock lock(*python);
        fromPython = bp::extract<double>(
            python->eval("min(bench_times)", bp::object(), OutputStream::ptr(), OutputStream::ptr()));
    }

    // The baseline: the lock taken for every call of the function.
    bp::object* quiet = nullptr;
    {
        PythonLock lock(*python);
        quiet = new bp::object(python->eval("quiet", bp::object(), OutputStream::ptr(), OutputStream::ptr()));
    }
    boost::shared_ptr<scene::Node> probe = plugin->createNode();
    bp::object* target = nullptr;
    {
        PythonLock lock(*python);
        target = new bp::object(probe);
    }
    // Slow: a few rounds of one pass.
    const double lockPerCall = onNativeThread(
        [&] {
            for (int i = 0; i < controllers; ++i) {
                PythonLock lock(*python);
                PyObject* result = PyObject_CallFunctionObjArgs(quiet->ptr(), target->ptr(), Py_None, nullptr);
                Py_XDECREF(result);
            }
        },
        1, 3);
    {
        PythonLock lock(*python);
        delete quiet;
        delete target;
    }

    std::printf("one quiet update pass over %d Python controllers (%d passes x %d rounds, best round)\n",
                controllers, passesPerRound, rounds);
    std::printf("from a native thread:                    %.3f us per controller, %.2f ms per pass\n", native,
                native * controllers / 1000.0);
    std::printf("from Python:                             %.3f us per controller, %.2f ms per pass\n", fromPython,
                fromPython * controllers / 1000.0);
    std::printf("native thread, a drawable between each:  %.3f us per controller\n", nativeDrawn);
    std::printf("baseline, the lock for every controller: %.3f us per controller\n", lockPerCall);
    std::printf("ratio native / Python: %.2f\n", native / fromPython);
    std::printf("ratio baseline / native: %.1f\n", lockPerCall / native);
    std::printf("target: at most 0.5 us per controller from a native thread\n");
    return 0;
}
