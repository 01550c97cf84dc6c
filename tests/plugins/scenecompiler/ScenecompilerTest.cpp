// The scene compiler loaded by name through a real core, and the rendering
// stack it shares with the renderer.

#include "core/Core.h"
#include "core/LogLevel.h"
#include "plugins/scenecompiler/Factory.h"
#include "plugins/scenecompiler/RenderingStack.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"

#include <gtest/gtest.h>

#include <log4cpp/Category.hh>

#include <string>
#include <vector>

namespace sc = kivo::plugins::scenecompiler;
namespace scene = kivo::plugins::scene;
using namespace kivo::test;

namespace {

// A stack with nodes on it, as a compiler would leave it.
struct FilledStack : sc::RenderingStack {
    explicit FilledStack(const std::vector<boost::shared_ptr<scene::GeometryNode>>& nodes) { _nodes = nodes; }
    size_t capacity() const { return _nodes.capacity(); }
};

struct EmptyStack : sc::RenderingStack {
    using sc::RenderingStack::RenderingStack;
    size_t capacity() const { return _nodes.capacity(); }
};

} // namespace

TEST(ScenecompilerTest, LoadsByNameAloneAndHandsOutNewCompilers) {
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    LogCapture log;

    boost::shared_ptr<sc::Factory> factory = boost::dynamic_pointer_cast<sc::Factory>(core->plugin("kivo.plugins.scenecompiler"));
    ASSERT_TRUE(factory);
    EXPECT_EQ(core->plugin<sc::Factory>(), factory);
    EXPECT_TRUE(log4cpp::Category::exists("kivo.plugins.scenecompiler.compilerimpl"));

    // Nothing else was loaded (no Python plug-in, so nothing registered or
    // published), and the plug-in logged nothing itself.
    std::vector<std::string> loads;
    for (const std::string& m : log.messages("kivo.Core"))
        if (m.rfind("request for unknown plugin", 0) == 0)
            loads.push_back(m);
    EXPECT_EQ(loads, std::vector<std::string>{"request for unknown plugin 'kivo.plugins.scenecompiler', loading..."});
    for (const LogLine& line : log.lines())
        EXPECT_EQ(line.category.rfind("kivo.plugins.scenecompiler", 0), std::string::npos) << line.message;

    boost::shared_ptr<sc::Compiler> first = factory->createCompiler();
    boost::shared_ptr<sc::Compiler> second = factory->createCompiler();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.use_count(), 1);
}

TEST(ScenecompilerTest, RenderingStackReservesRoomAndOwnsItsNodes) {
    struct Case {
        const char* name;
        bool useDefault;
        unsigned int n;
        size_t atLeast;
        size_t atMost;
    };
    const Case cases[] = {
        {"default", true, 0, 25, size_t(-1)},
        {"zero", false, 0, 0, 0},
        {"hundred", false, 100, 100, size_t(-1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<EmptyStack> stack(c.useDefault ? new EmptyStack : new EmptyStack(c.n));
        EXPECT_TRUE(stack->begin() == stack->end());
        EXPECT_GE(stack->capacity(), c.atLeast);
        EXPECT_LE(stack->capacity(), c.atMost);
    }

    std::vector<boost::shared_ptr<scene::GeometryNode>> nodes;
    for (int i = 0; i < 3; ++i)
        nodes.emplace_back(new scene::GeometryNode(scene::Object::CULL_NEVER));
    std::vector<boost::weak_ptr<scene::GeometryNode>> watched(nodes.begin(), nodes.end());
    boost::shared_ptr<sc::RenderingStack> stack(new FilledStack(nodes));
    EXPECT_EQ(std::vector<boost::shared_ptr<scene::GeometryNode>>(stack->begin(), stack->end()), nodes);
    nodes.clear();
    EXPECT_FALSE(watched[0].expired());
    stack.reset();
    for (const auto& w : watched)
        EXPECT_TRUE(w.expired());
}
