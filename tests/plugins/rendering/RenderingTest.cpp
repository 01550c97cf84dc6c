// The renderer plug-in loaded by name through a real core, natively and
// from Python, with its Python classes and published object.

#include "core/Core.h"
#include "core/LogLevel.h"
#include "plugins/python/Python.h"
#include "plugins/rendering/Rendering.h"
#include "plugins/scene/Node.h"
#include "plugins/scenecompiler/RenderingStack.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"

#include <boost/python.hpp>

#include <gtest/gtest.h>

#include <log4cpp/Category.hh>

#include <string>

namespace bp = boost::python;
namespace py = kivo::plugins::python;
namespace rendering = kivo::plugins::rendering;
namespace scene = kivo::plugins::scene;
using kivo::core::LogLevel;
using namespace kivo::test;

namespace {

// Fixture with a run folder, a real core and captured logging; Python is fetched from the core on
// each call rather than kept.
class RenderingTest : public ::testing::Test {
public:
    std::string text(const std::string& expression) {
        py::PythonLock lock(*python());
        // An empty namespace object and empty output streams; the value is turned into text by
        // Python's str, so a string comes back without quotes while list elements keep theirs.
        const bp::object value = python()->eval(expression, bp::object(), py::OutputStream::ptr(), py::OutputStream::ptr());
        return bp::extract<std::string>(bp::str(value));
    }

    void run(const std::string& code) {
        py::PythonLock lock(*python());
        python()->exec(code, bp::object(), py::OutputStream::ptr(), py::OutputStream::ptr());
    }

    boost::shared_ptr<py::Python> python() { return core->plugin<py::Python>(); }

    RunFolder folder;
    // Declared after the folder, so the core is made once the run folder exists and destroyed
    // before it.
    boost::shared_ptr<kivo::core::Core> core{new kivo::core::Core};
    LogCapture log;
};

} // namespace

// Each way of loading runs in a process, core and interpreter of its own.
struct Loader {
    const char* name;
    void (*load)(RenderingTest&);
};

// gtest calls PrintTo to show a parameter, so failures name the loader instead of dumping the
// struct's bytes.
void PrintTo(const Loader& loader, std::ostream* out) { *out << loader.name; }

class RenderingLoadTest : public RenderingTest, public ::testing::WithParamInterface<Loader> {};

TEST_P(RenderingLoadTest, PublishesThePluginObject) {
    GetParam().load(*this);
    boost::shared_ptr<rendering::Rendering> plugin = core->plugin<rendering::Rendering>();
    ASSERT_TRUE(plugin);

    EXPECT_TRUE(log.contains("kivo.plugins.rendering", LogLevel::INFO, "registering python bindings"));
    // Both child categories must exist, yet neither may have logged anything while the plug-in
    // loaded.
    for (const char* quiet : {"kivo.plugins.rendering.bindings", "kivo.plugins.rendering.rendererimpl"}) {
        EXPECT_TRUE(log4cpp::Category::exists(quiet)) << quiet;
        EXPECT_TRUE(log.messages(quiet).empty()) << quiet;
    }

    // The published object's class is the implementation, with Rendering and kivo.core.Plugin as
    // the next two classes of its MRO.
    EXPECT_EQ(text("type(kivo.plugins.rendering.Rendering).__name__"), "kivo.plugins.rendering.RenderingImpl");
    EXPECT_EQ(text("[k.__name__ for k in type(kivo.plugins.rendering.Rendering).__mro__][:3]"),
              "['kivo.plugins.rendering.RenderingImpl', 'kivo.plugins.rendering.Rendering', 'kivo.core.Plugin']");
    // Only what kivo.core.Plugin offers, and no constructor.
    EXPECT_EQ(text("[n for n in dir(kivo.plugins.rendering.Rendering) if not n.startswith('_')]"), "[]");
    // __mro__[2] is kivo.core.Plugin, as checked above, so that base offers nothing public either.
    EXPECT_EQ(text("[n for n in dir(type(kivo.plugins.rendering.Rendering).__mro__[2]) if not n.startswith('_')]"),
              "[]");
    // Calling the class must raise RuntimeError; made records which branch ran so that text can
    // read it back.
    run("try:\n"
        "    type(kivo.plugins.rendering.Rendering)()\n"
        "    made = 'made'\n"
        "except RuntimeError:\n"
        "    made = 'refused'\n");
    EXPECT_EQ(text("made"), "refused");

    // The tree holds the core's own plug-in object.
    py::PythonLock lock(*python());
    // The lock taken above stays held through the extract, which also touches Python objects.
    const bp::object published = python()->get("plugins.rendering.Rendering");
    rendering::Rendering* held = bp::extract<rendering::Rendering*>(published);
    // Equal pointers show that the Python tree wraps the core's own instance.
    EXPECT_EQ(held, plugin.get());
}

// The name generator makes each instance end in its loader's name, e.g.
// Loaders/RenderingLoadTest.PublishesThePluginObject/Native.
INSTANTIATE_TEST_SUITE_P(
    Loaders, RenderingLoadTest,
    ::testing::Values(Loader{"Native", [](RenderingTest& t) { t.core->plugin("kivo.plugins.rendering"); }},
                      Loader{"FromPython",
                             [](RenderingTest& t) { t.run("kivo.core.Core.plugin('kivo.plugins.rendering')"); }}),
    [](const ::testing::TestParamInfo<Loader>& info) { return std::string(info.param.name); });

TEST_F(RenderingTest, EveryRendererIsNewAndRenderIgnoresItsArguments) {
    boost::shared_ptr<rendering::Rendering> plugin = core->plugin<rendering::Rendering>();
    boost::shared_ptr<rendering::Renderer> first = plugin->createRenderer();
    boost::shared_ptr<rendering::Renderer> second = plugin->createRenderer();
    ASSERT_TRUE(first && second);
    // Two calls give two distinct renderers.
    EXPECT_NE(first, second);

    // Null stack and objects must be accepted without a crash.
    first->render(boost::shared_ptr<kivo::plugins::scenecompiler::RenderingStack>(), boost::shared_ptr<scene::Object>(),
                  boost::shared_ptr<scene::Object>());
    boost::shared_ptr<kivo::plugins::scenecompiler::RenderingStack> stack(new kivo::plugins::scenecompiler::RenderingStack);
    boost::shared_ptr<scene::Object> root(new scene::Node(scene::Object::CULL_NEVER));
    // root is passed as both scene objects.
    second->render(stack, root, root);
    // It kept nothing.
    EXPECT_EQ(stack.use_count(), 1);
    EXPECT_EQ(root.use_count(), 1);
    // begin equal to end: nothing was pushed onto the stack.
    EXPECT_TRUE(stack->begin() == stack->end());
}
