// The scene plug-in from Python: loaded through a real core, with
// controllers written in Python and run by update passes from Python and
// from native threads.

#include "core/Core.h"
#include "plugins/python/Python.h"
#include "plugins/scene/CullingContext.h"
#include "plugins/scene/Scene.h"
#include "plugins/visuals/Visuals.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/plugins/scene/SceneFixtures.h"

#include <boost/python.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace bp = boost::python;
namespace scene = kivo::plugins::scene;
namespace py = kivo::plugins::python;
using namespace kivo::test;

namespace {

class ScenePythonTest : public ::testing::Test {
protected:
    ScenePythonTest() {
        // The drawables' class comes from the visuals plug-in.
        core->plugin<kivo::plugins::visuals::Visuals>();
        run("s = kivo.plugins.scene.Scene");
    }

    // Statements in the main namespace.
    void run(const std::string& code) {
        py::PythonLock lock(*python);
        python->exec(code, bp::object(), py::OutputStream::ptr(), py::OutputStream::ptr());
    }

    std::string text(const std::string& expression) {
        py::PythonLock lock(*python);
        const bp::object value = python->eval(expression, bp::object(), py::OutputStream::ptr(), py::OutputStream::ptr());
        return bp::extract<std::string>(bp::str(value));
    }

    // The exception line the statements end with, empty when they succeed.
    std::string failure(const std::string& code) {
        try {
            run(code);
        } catch (const py::PythonErrorMessage& e) {
            return lastLine(e.what());
        }
        return "";
    }

    static std::string lastLine(const std::string& text) {
        std::istringstream lines(text);
        std::string line, last;
        while (std::getline(lines, line))
            if (!line.empty())
                last = line;
        return last;
    }

    template <class T>
    boost::shared_ptr<T> native(const std::string& expression) {
        py::PythonLock lock(*python);
        const bp::object value = python->eval(expression, bp::object(), py::OutputStream::ptr(), py::OutputStream::ptr());
        // The pointer the Python object holds, not one that would drop a
        // Python reference when released.
        return bp::extract<boost::shared_ptr<T>&>(value)();
    }

    bool errorPending() {
        py::PythonLock lock(*python);
        return PyErr_Occurred() != nullptr;
    }

    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core{new kivo::core::Core};
    LogCapture log;
    boost::shared_ptr<scene::Scene> plugin = core->plugin<scene::Scene>();
    boost::shared_ptr<py::Python> python = core->plugin<py::Python>();
};

// A root with one child node whose controller returns VALUE and records
// what it was called with.
const char* const kTree = R"(
calls = []
def record(o, t):
    calls.append((type(o).__name__, t))
    return VALUE
root = s.createNode()
child = s.createNode()
root.attach(child)
child.attachController(s.createController(record))
)";

std::string tree(const std::string& value) {
    std::string code = kTree;
    code.replace(code.find("VALUE"), 5, value);
    return code;
}

} // namespace

TEST_F(ScenePythonTest, ThePluginAndItsObjectsAreReachable) {
    const struct {
        const char* expression;
        const char* value;
    } cases[] = {
        {"[c.__name__ for c in type(s).__mro__][:2]", "['kivo.plugins.scene.Scene', 'kivo.core.Plugin']"},
        {"type(s.createNode()).__name__", "kivo.plugins.scene.Node"},
        {"type(s.createGeometryNode()).__name__", "kivo.plugins.scene.GeometryNode"},
        {"[c.__name__ for c in type(s.createGeometryNode()).__mro__][:2]",
         "['kivo.plugins.scene.GeometryNode', 'kivo.plugins.scene.Object']"},
        {"type(s.createController(len)).__name__", "kivo.plugins.scene.Controller"},
        {"s.createNode().hasParent(), s.createGeometryNode().hasParent()", "(False, False)"},
        // New objects carry no controller and no bound.
        {"s.createNode().update(0.0, False), s.createGeometryNode().update(0.0, False)", "(False, False)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(c.expression), c.value) << c.expression;
    boost::shared_ptr<scene::Node> node = plugin->createNode();
    EXPECT_EQ(node->_cullingMode, scene::Object::CULL_FRUSTUM);
    EXPECT_EQ(node->localBoundingVolume(), nullptr);
    EXPECT_TRUE(node->_controllers.empty());
    EXPECT_EQ(plugin->createGeometryNode()->_cullingMode, scene::Object::CULL_FRUSTUM);
    EXPECT_TRUE(plugin->createSceneGraph() != nullptr);
    EXPECT_EQ(failure("type(s.createNode())()"), "RuntimeError: This class cannot be instantiated from Python");
}

TEST_F(ScenePythonTest, TheCallablesTruthReportsAChange) {
    const struct {
        const char* value;
        const char* changed;
    } cases[] = {
        {"None", "False"}, {"0", "False"},   {"[]", "False"},      {"()", "False"},  {"''", "False"},
        {"1", "True"},     {"'x'", "True"},  {"[0]", "True"},      {"True", "True"}, {"0.5", "True"},
    };
    for (const auto& c : cases) {
        run(tree(c.value));
        EXPECT_EQ(text("root.update(0.25, False)"), c.changed) << c.value;
        EXPECT_EQ(text("calls"), "[('kivo.plugins.scene.Node', 0.25)]") << c.value;
        EXPECT_EQ(text("child.hasParent(), root.hasParent()"), "(True, False)");
    }
    // A change forces the child's transformation update.
    run(tree("True"));
    boost::shared_ptr<scene::Node> child = native<scene::Node>("child");
    child->localTransformation() = kivo::plugins::math::TransformationT<float, 4>::translation(
        kivo::plugins::math::Vector<float, 3>(1, 2, 3));
    run("root.update(0.0, False)");
    EXPECT_EQ(child->globalTransformation()(3, 1), 2.0f);
}

TEST_F(ScenePythonTest, ARaisingCallableAbortsThePass) {
    run(tree("1 / 0"));
    // From Python the exception arrives as it was raised.
    run("try:\n"
        "    root.update(0.0, False)\n"
        "    caught = None\n"
        "except ZeroDivisionError as e:\n"
        "    caught = str(e)\n");
    EXPECT_EQ(text("caught"), "division by zero");

    // A native caller gets the traceback and no error is left pending,
    // whether or not it holds the Python lock around the pass.
    boost::shared_ptr<scene::Node> root = native<scene::Node>("root");
    const char* const callers[] = {"this thread", "another thread", "this thread holding the Python lock"};
    for (int caller = 0; caller < 3; ++caller) {
        std::string message;
        auto updateFromNative = [&] {
            try {
                root->update(0.0, false);
            } catch (const py::PythonErrorMessage& e) {
                message = e.what();
            }
        };
        if (caller == 1) {
            std::thread(updateFromNative).join();
        } else if (caller == 2) {
            py::PythonLock lock(*python);
            updateFromNative();
        } else {
            updateFromNative();
        }
        EXPECT_EQ(lastLine(message), "ZeroDivisionError: division by zero") << callers[caller];
        EXPECT_NE(message.find("in record"), std::string::npos) << message;
        EXPECT_FALSE(errorPending());
    }
    EXPECT_EQ(text("len(calls)"), "4");
}

TEST_F(ScenePythonTest, BadAttachmentsRaise) {
    run(tree("True"));
    const struct {
        const char* statement;
        const char* error;
    } cases[] = {
        {"root.attach(None)", "RuntimeError: cannot attach an empty object"},
        {"root.attach(root)", "RuntimeError: cannot attach an object to itself or below itself"},
        {"child.attach(root)", "RuntimeError: cannot attach an object to itself or below itself"},
        {"root.attachController(None)", "RuntimeError: cannot attach an empty controller"},
        {"s.createGeometryNode().attach(None)", "RuntimeError: cannot attach an empty drawable"},
        {"s.createController(None)", "RuntimeError: cannot create a controller without a callable"},
        {"s.createController(5)", "RuntimeError: cannot create a controller without a callable"},
        {"root.detach(s.createNode())", "RuntimeError: cannot detach an object that is not a child"},
        {"root.detachController(s.createController(len))",
         "RuntimeError: cannot detach a controller that is not attached"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.statement), c.error) << c.statement;
        EXPECT_FALSE(errorPending());
    }
    EXPECT_EQ(text("root.update(0.0, False), len(calls)"), "(True, 1)");
}

// Native threads run passes over a tree that Python built, and drop it, all
// without holding the interpreter lock themselves.
TEST_F(ScenePythonTest, NativeThreadsRunPythonControllersAndDropTheTree) {
    run("count = [0]\n"
        "def tick(o, t):\n"
        "    count[0] += 1\n"
        "    return count[0] % 2\n"
        "root = s.createNode()\n"
        "for k in range(4):\n"
        "    n = s.createNode()\n"
        "    n.attachController(s.createController(tick))\n"
        "    g = s.createGeometryNode()\n"
        "    g.attachController(s.createController(tick))\n"
        "    n.attach(g)\n"
        "    root.attach(n)\n");
    boost::shared_ptr<scene::Node> root = native<scene::Node>("root");
    run("del root, n, g, tick");
    std::vector<std::thread> threads;
    std::mutex passes;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                // One pass at a time: a tree is not shared between passes.
                std::lock_guard<std::mutex> one(passes);
                root->update(0.01, false);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(text("count[0]"), std::to_string(3 * 20 * 8));
    std::thread([&] { root.reset(); }).join();
    EXPECT_FALSE(errorPending());
}

// Python controllers that change the tree while the pass walks it, in
// passes run from Python and from a native thread. Under the sanitizers and
// Python's debug allocator, an object or controller freed while it still
// runs, or Python touched without the lock, ends the test.
TEST_F(ScenePythonTest, PythonControllersChangeTheTreeDuringThePass) {
    const int passes = 20;
    struct Case {
        const char* name;
        const char* change; // the body of change(o, t), on the mover
        const char* expression;
        const char* value;
    };
    const Case cases[] = {
        {"attach a child to the root",
         "n = s.createNode()\n    n.attachController(counter('new'))\n    root.attach(n)", "runs.get('new', 0)",
         "190"},
        {"attach a child to itself", "n = s.createNode()\n    n.attachController(counter('new'))\n    o.attach(n)",
         "runs.get('new', 0)", "210"},
        {"attach a controller to itself", "o.attachController(counter('new'))", "runs.get('new', 0)", "190"},
        {"detach itself", "root.detach(o)", "runs['mover'], runs['child'], runs['change'], runs['last']",
         "(1, 1, 1, 20)"},
        {"detach its own controller", "o.detachController(me)", "runs['change'], runs['mover'], runs['third']",
         "(1, 20, 20)"},
        {"detach a later controller", "if runs['change'] == 1: o.detachController(third)",
         "runs['change'], runs.get('third', 0)", "(20, 0)"},
    };
    for (const Case& c : cases) {
        for (bool fromPython : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fromPython ? ", from Python" : ", from a native thread"));
            run(std::string("runs = {}\n"
                            "def counter(name):\n"
                            "    def count(o, t):\n"
                            "        runs[name] = runs.get(name, 0) + 1\n"
                            "    return s.createController(count)\n"
                            "root = s.createNode()\n"
                            "first, mover, last, child = [s.createNode() for k in range(4)]\n"
                            "for x in (first, mover, last):\n"
                            "    root.attach(x)\n"
                            "mover.attach(child)\n"
                            "for name in ('root', 'first', 'mover', 'last', 'child'):\n"
                            "    globals()[name].attachController(counter(name))\n"
                            "def change(o, t):\n"
                            "    runs['change'] = runs.get('change', 0) + 1\n"
                            "    ") +
                c.change +
                "\n"
                "me = s.createController(change)\n"
                "third = counter('third')\n"
                "mover.attachController(me)\n"
                "mover.attachController(third)\n"
                "del mover, x\n");
            if (fromPython) {
                run("for k in range(" + std::to_string(passes) + "):\n    root.update(0.01, False)\n");
            } else {
                boost::shared_ptr<scene::Node> root = native<scene::Node>("root");
                std::thread([&] {
                    for (int k = 0; k < passes; ++k)
                        root->update(0.01, false);
                }).join();
            }
            EXPECT_EQ(text(c.expression), c.value);
            EXPECT_EQ(text("runs['root'], runs['first']"), "(20, 20)");
            EXPECT_EQ(text("root.update(0.0, True)"), "True");
            EXPECT_FALSE(errorPending());
        }
    }
}

// A native pass keeps the Python lock across consecutive Python controllers
// but lets it go for native code in between and at its end: a thread that
// needs the lock meanwhile gets it. Were the lock held there, waiting for
// that thread would never end.
TEST_F(ScenePythonTest, NativeCodeOfANativePassRunsWithoutThePythonLock) {
    Watchdog watchdog(std::chrono::seconds(60), "native code waiting for the Python lock");
    run("ticks = [0]\n"
        "def tick(o, t):\n"
        "    ticks[0] += 1\n"
        "    if ticks[0] == fail_at:\n"
        "        raise ValueError('tick failed')\n"
        "fail_at = -1\n");
    auto pythonController = [&] {
        py::PythonLock lock(*python);
        const bp::object c = python->eval("s.createController(tick)", bp::object(), py::OutputStream::ptr(),
                                          py::OutputStream::ptr());
        return bp::extract<boost::shared_ptr<scene::Controller>&>(c)();
    };
    std::vector<std::string> heldBy;
    auto lockIsFree = [&](const std::string& where) {
        bool ran = false;
        std::thread([&] {
            py::PythonLock lock(*python);
            python->exec("ticks[0] += 0", bp::object(), py::OutputStream::ptr(), py::OutputStream::ptr());
            ran = true;
        }).join();
        if (!ran || PyGILState_Check())
            heldBy.push_back(where);
    };
    struct Probe : kivo::plugins::visuals::Drawable {
        std::function<void()> f;
        void draw() override {}
        void update() override { f(); }
    };

    // root -> a, b, g, c; every object has a Python controller, b a native
    // one after its Python one, g a drawable.
    boost::shared_ptr<scene::Node> root = plugin->createNode(), a = plugin->createNode(), b = plugin->createNode(),
                                   c = plugin->createNode();
    boost::shared_ptr<scene::GeometryNode> g = plugin->createGeometryNode();
    boost::shared_ptr<Probe> probe(new Probe);
    probe->f = [&] { lockIsFree("a drawable's update"); };
    g->attach(probe);
    for (scene::Object* o : std::vector<scene::Object*>{root.get(), a.get(), b.get(), g.get(), c.get()})
        o->attachController(pythonController());
    b->attachController(controller([&](scene::Object&) {
        lockIsFree("a native controller");
        return false;
    }));
    for (boost::shared_ptr<scene::Node> n : {a, b, c})
        root->attach(n);
    root->attach(g);

    auto pass = [&] {
        try {
            root->update(0.01, false);
        } catch (const py::PythonErrorMessage& e) {
            EXPECT_EQ(lastLine(e.what()), "ValueError: tick failed");
        }
        lockIsFree("the host after the pass");
    };
    pass();
    std::thread(pass).join();
    // A pass that a Python controller ends, after the lock was kept.
    run("fail_at = ticks[0] + 2");
    std::thread(pass).join();
    EXPECT_TRUE(heldBy.empty()) << heldBy.front();
    EXPECT_EQ(text("ticks[0]"), "12");
    EXPECT_FALSE(errorPending());
}

// A chain deeper than any thread's stack could walk one call per level,
// built from Python: a pass from Python, passes from a native thread with a
// small stack, and the chain dropped by Python and by such a thread (each
// level's release goes through the Python object that held it).
TEST_F(ScenePythonTest, ADeepChainUpdatesCullsAndGoes) {
    Watchdog watchdog(std::chrono::seconds(100), "a deep chain from Python");
    run("def chain(depth):\n"
        "    top = bottom = s.createNode()\n"
        "    for k in range(depth - 1):\n"
        "        n = s.createNode()\n"
        "        bottom.attach(n)\n"
        "        bottom = n\n"
        "    return top\n"
        "deep = chain(100000)\n");
    EXPECT_EQ(text("deep.update(0.1, True), deep.update(0.1, False)"), "(True, False)");
    boost::shared_ptr<scene::Node> root = native<scene::Node>("deep");
    onSmallStack([&] {
        EXPECT_TRUE(root->update(0.1, true));
        scene::CullingContext ctx;
        ctx.acceptAll = true;
        EXPECT_FALSE(root->cull(ctx));
    });
    root.reset();
    run("del deep");

    run("deep = chain(100000)");
    root = native<scene::Node>("deep");
    run("del deep");
    onSmallStack([&] { root.reset(); }, 1024 * 1024);
    EXPECT_FALSE(errorPending());
}
