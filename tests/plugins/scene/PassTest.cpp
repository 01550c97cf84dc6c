// The update and culling passes over small trees, checked against the
// transformations and bounds they must produce.

#include "core/error.h"
#include "plugins/scene/CameraNode.h"
#include "plugins/scene/CullingContext.h"
#include "plugins/scene/GeometryNode.h"
#include "plugins/scene/Node.h"
#include "tests/plugins/scene/SceneFixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace scene = kivo::plugins::scene;
namespace math = kivo::plugins::math;
using namespace kivo::test;
using scene::Object;

namespace {

boost::shared_ptr<scene::Node> node(Object::CullingMode mode = Object::CULL_FRUSTUM) {
    return boost::shared_ptr<scene::Node>(new scene::Node(mode));
}

boost::shared_ptr<scene::GeometryNode> geometry(const V& centre, float radius,
                                                Object::CullingMode mode = Object::CULL_FRUSTUM) {
    boost::shared_ptr<scene::GeometryNode> g(new scene::GeometryNode(mode));
    g->attach(boost::shared_ptr<Box>(new Box(centre, radius)));
    return g;
}

// An object whose local bound the test sets, and which records the plane
// mask it is culled with.
struct Probe : Object {
    bool update(const double& t, bool force) override { return updateTransformation(t, force); }
    const math::BoundingVolume* localBoundingVolume() const override { return bound.get(); }
    bool cull(scene::CullingContext& ctx) override {
        masks.push_back(ctx.planeMask);
        return Object::cull(ctx);
    }
    boost::shared_ptr<math::BoundingSphere> bound;
    std::vector<unsigned int> masks;
};

void expectPoint(const V& actual, const V& expected, const char* what) {
    for (unsigned k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], 1e-4) << what << " [" << k << "]";
}

V origin(const Object& object) { return math::transformPoint(object.globalTransformation(), V::Zero()); }

// The frustum of a camera at the origin looking down -z.
math::Frustum identityFrustum() {
    scene::Camera camera;
    camera.update(T::Identity());
    return camera.frustum();
}

std::vector<scene::GeometryNode*> visible(Object& root, const math::Frustum& frustum) {
    scene::CullingContext ctx;
    ctx.frustum = frustum;
    root.cull(ctx);
    return ctx.visibleNodes;
}

} // namespace

TEST(UpdatePass, ChildrenMoveAndTurnWithTheirParentsButNotWithTheRoot) {
    boost::shared_ptr<scene::Node> root = node(), arm = node();
    boost::shared_ptr<scene::GeometryNode> hand = geometry(V::Zero(), 1.0f);
    root->attach(arm);
    arm->attach(hand);
    root->localTransformation() = translation(100, 0, 0);
    arm->localTransformation() = translation(5, 0, 0);
    hand->localTransformation() = quarterTurnZ() * translation(1, 0, 0);

    // Without controllers and without force nothing moves.
    EXPECT_FALSE(root->update(0.1, false));
    EXPECT_TRUE(arm->globalTransformation().isIdentity());
    EXPECT_TRUE(hand->globalTransformation().isIdentity());

    EXPECT_TRUE(root->update(0.0, true));
    EXPECT_TRUE(root->globalTransformation().isIdentity());
    expectPoint(origin(*arm), V(5, 0, 0), "arm");
    // The hand's own turn, then its offset, then the arm's offset.
    expectPoint(origin(*hand), V(6, 0, 0), "hand");
    expectPoint(math::transformPoint(hand->globalTransformation(), V(1, 0, 0)), V(6, 1, 0), "hand's x");

    // A turned arm carries the hand's offset round with it.
    arm->localTransformation() = quarterTurnZ() * translation(5, 0, 0);
    EXPECT_TRUE(root->update(0.0, true));
    expectPoint(origin(*hand), V(5, 1, 0), "hand after the arm's turn");
    arm->localTransformation() = translation(1, 0, 0) * quarterTurnZ();
    EXPECT_TRUE(root->update(0.0, true));
    expectPoint(origin(*hand), V(0, 2, 0), "hand turned about the arm");

    // The world bound follows the global transformation, all the way up.
    const math::BoundingSphere& handBound = asSphere(hand->_boundingVolume.get());
    expectPoint(handBound._center, V(0, 2, 0), "hand bound");
    expectPoint(asSphere(root->_boundingVolume.get())._center, V(0, 2, 0), "root bound");
}

TEST(UpdatePass, ControllersRunFirstThenTransformationsThenBounds) {
    boost::shared_ptr<scene::Node> root = node(), arm = node();
    boost::shared_ptr<scene::GeometryNode> hand = geometry(V::Zero(), 1.0f);
    boost::shared_ptr<Box> box = boost::dynamic_pointer_cast<Box>(hand->_drawables[0]);
    root->attach(arm);
    arm->attach(hand);

    std::vector<std::string> calls;
    bool move = true;
    root->attachController(controller([&](Object&) {
        calls.push_back("root");
        return false;
    }));
    arm->attachController(controller([&](Object& o) {
        calls.push_back("arm first");
        if (move)
            o.localTransformation() = o.localTransformation() * translation(10, 0, 0);
        return move;
    }));
    // Called although the first one already reported a change.
    arm->attachController(controller([&](Object&) {
        calls.push_back("arm second");
        return false;
    }));
    V armSeenByHand;
    hand->attachController(controller([&](Object& o) {
        calls.push_back("hand");
        // The parent's global transformation is already this pass's.
        armSeenByHand = origin(*o.parent());
        return false;
    }));

    EXPECT_TRUE(root->update(1.0, false));
    EXPECT_EQ(calls, (std::vector<std::string>{"root", "arm first", "arm second", "hand"}));
    expectPoint(armSeenByHand, V(10, 0, 0), "arm as the hand's controller saw it");
    expectPoint(origin(*hand), V(10, 0, 0), "hand");
    // The bounds were gathered after the moves.
    expectPoint(asSphere(arm->localBoundingVolume())._center, V::Zero(), "arm's local bound");
    expectPoint(asSphere(root->localBoundingVolume())._center, V(10, 0, 0), "root's local bound");
    expectPoint(asSphere(root->_boundingVolume.get())._center, V(10, 0, 0), "root's world bound");
    // A geometry node that moved leaves its drawables alone.
    EXPECT_EQ(box->updates, 0);

    move = false;
    calls.clear();
    EXPECT_FALSE(root->update(1.0, false));
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(box->updates, 1);
    expectPoint(origin(*hand), V(10, 0, 0), "hand after a quiet pass");
}

// Depth first: a node's controllers, then its children's subtrees one after
// the other, each finished (its bounds gathered) before the next begins,
// then the node's own bound. A later sibling's controller so sees an earlier
// sibling's subtree as this pass leaves it, and its ancestors' bounds as the
// last pass left them.
TEST(UpdatePass, EachSubtreeIsFinishedBeforeTheNextSiblingsTurn) {
    std::vector<std::string> trace;
    struct Traced : Box {
        Traced(std::vector<std::string>& trace, const std::string& name) : trace(trace), name(name) {}
        void update() override { trace.push_back(name + " drawables"); }
        std::vector<std::string>& trace;
        std::string name;
    };
    auto traced = [&](const std::string& name) {
        boost::shared_ptr<scene::GeometryNode> g(new scene::GeometryNode(Object::CULL_FRUSTUM));
        g->attach(boost::shared_ptr<Traced>(new Traced(trace, name)));
        return g;
    };
    // root -> a -> (a1, a2), root -> b -> b1
    boost::shared_ptr<scene::Node> root = node(), a = node(), b = node();
    boost::shared_ptr<scene::GeometryNode> a1 = traced("a1"), a2 = traced("a2"), b1 = traced("b1");
    root->attach(a);
    a->attach(a1);
    a->attach(a2);
    root->attach(b);
    b->attach(b1);
    bool move = false;
    V aSeenByB, rootSeenByB;
    const struct {
        boost::shared_ptr<scene::Object> object;
        const char* name;
    } objects[] = {{root, "root"}, {a, "a"}, {a1, "a1"}, {a2, "a2"}, {b, "b"}, {b1, "b1"}};
    for (const auto& o : objects) {
        const std::string name = o.name;
        o.object->attachController(controller([&, name](Object& self) {
            trace.push_back(name);
            if (name == "a1" && move)
                self.localTransformation() = translation(5, 0, 0);
            if (name == "b") {
                aSeenByB = asSphere(a->_boundingVolume.get())._center;
                rootSeenByB = asSphere(root->_boundingVolume.get())._center;
            }
            return name == "a1" && move;
        }));
    }
    root->update(0.0, true);
    const V rootBefore = asSphere(root->_boundingVolume.get())._center;

    trace.clear();
    move = true;
    EXPECT_TRUE(root->update(0.1, false));
    EXPECT_EQ(trace, (std::vector<std::string>{"root", "a", "a1", "a2", "a2 drawables", "b", "b1", "b1 drawables"}));
    const V aAfter = asSphere(a->_boundingVolume.get())._center;
    const V rootAfter = asSphere(root->_boundingVolume.get())._center;
    ASSERT_GT(aAfter[0], 0.1f) << "a1's move must move a's bound for this case to mean anything";
    ASSERT_GT(rootAfter[0], rootBefore[0] + 0.1f);
    expectPoint(aSeenByB, aAfter, "a's bound when b's controller ran");
    expectPoint(rootSeenByB, rootBefore, "root's bound when b's controller ran");
}

// What a pass recomputes in a tree of nested nodes: the object that its
// controller moved and everything below it, nothing beside it. A geometry
// node that the pass forces leaves its drawables alone, so their updates
// tell which ones it forced; a local transformation that the host changed
// by hand (n1's) takes effect only where the pass forces, and so does the
// bound that its node gathers.
TEST(UpdatePass, AMoveForcesItsSubtreeAndNothingBesideIt) {
    const struct {
        const char* mover;
        std::set<std::string> forced;
    } cases[] = {
        {"nothing", {}},
        {"p", {"pa", "n1", "pb"}},
        {"n", {"n1"}},
        {"pa", {"pa"}},
    };
    // Below the root, which adds nothing; the offsets tell the ancestors
    // that each origin composes.
    const std::map<std::string, std::vector<std::string>> paths = {
        {"pa", {"p", "pa"}}, {"n1", {"p", "n", "n1"}}, {"pb", {"p", "pb"}}, {"r", {"r"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mover);
        // root -> p -> (pa, n -> n1, pb), root -> r
        boost::shared_ptr<scene::Node> root = node(), p = node(), n = node();
        std::map<std::string, boost::shared_ptr<scene::GeometryNode>> g;
        for (const auto& path : paths)
            g[path.first] = geometry(V::Zero(), 1.0f);
        root->attach(p);
        p->attach(g["pa"]);
        p->attach(n);
        n->attach(g["n1"]);
        p->attach(g["pb"]);
        root->attach(g["r"]);
        const std::map<std::string, boost::shared_ptr<Object>> objects = {
            {"p", p}, {"n", n}, {"pa", g["pa"]}, {"n1", g["n1"]}, {"pb", g["pb"]}, {"r", g["r"]}};
        std::map<std::string, float> before = {{"p", 1},    {"pa", 10},    {"n", 100},
                                               {"n1", 1000}, {"pb", 10000}, {"r", 100000}};
        for (const auto& o : objects)
            o.second->localTransformation() = translation(before[o.first], 0, 0);
        root->update(0.0, true);

        std::map<std::string, float> now = before;
        for (const char* name : {"p", "n", "pa"}) {
            const bool moves = name == std::string(c.mover);
            if (moves)
                now[name] = 2 * before[name];
            objects.at(name)->attachController(controller([moves, x = now[name]](Object& self) {
                if (moves)
                    self.localTransformation() = translation(x, 0, 0);
                return moves;
            }));
        }
        now["n1"] = 2 * before["n1"];
        g["n1"]->localTransformation() = translation(now["n1"], 0, 0);
        std::map<std::string, int> updatesBefore;
        for (const auto& geometryNode : g)
            updatesBefore[geometryNode.first] = boost::dynamic_pointer_cast<Box>(geometryNode.second->_drawables[0])->updates;

        EXPECT_EQ(root->update(0.1, false), !c.forced.empty());
        for (const auto& path : paths) {
            const std::string& name = path.first;
            const bool forced = c.forced.count(name) > 0;
            float x = 0;
            for (const std::string& step : path.second)
                x += forced ? now[step] : before[step];
            EXPECT_EQ(origin(*g[name])[0], x) << name;
            EXPECT_EQ(boost::dynamic_pointer_cast<Box>(g[name]->_drawables[0])->updates - updatesBefore[name],
                      forced ? 0 : 1)
                << name;
        }
        EXPECT_EQ(asSphere(n->localBoundingVolume())._center[0], c.forced.count("n1") ? now["n1"] : before["n1"]);
    }
}

TEST(UpdatePass, ANodeBoundIsTheUnionOfItsBoundedChildren) {
    boost::shared_ptr<scene::Node> root = node(), parent = node();
    boost::shared_ptr<Probe> unbounded(new Probe), bounded(new Probe), other(new Probe);
    bounded->bound.reset(new math::BoundingSphere(sphere(V(1, 0, 0), 1.0f)));
    other->bound.reset(new math::BoundingSphere(sphere(V(-1, 0, 0), 1.0f)));
    root->attach(parent);
    parent->attach(unbounded);
    parent->attach(bounded);
    bounded->localTransformation() = translation(0, 4, 0);

    // The first bounded child sets the bound, moved by its local transformation.
    EXPECT_TRUE(root->update(0.0, true));
    const math::BoundingSphere* local = &asSphere(parent->localBoundingVolume());
    expectPoint(local->_center, V(1, 4, 0), "one bounded child");
    EXPECT_NEAR(local->_radius, 1.0f, 1e-4);

    parent->attach(other);
    EXPECT_TRUE(root->update(0.0, true));
    local = &asSphere(parent->localBoundingVolume());
    EXPECT_LE((local->_center - V(1, 4, 0)).length() + 1.0f, local->_radius + 1e-3);
    EXPECT_LE((local->_center - V(-1, 0, 0)).length() + 1.0f, local->_radius + 1e-3);

    // Children that all lose their bounds take the node's along.
    bounded->bound.reset();
    other->bound.reset();
    EXPECT_TRUE(root->update(0.0, true));
    EXPECT_EQ(parent->localBoundingVolume(), nullptr);
    EXPECT_EQ(root->localBoundingVolume(), nullptr);
}

TEST(UpdatePass, ObjectsWithoutBoundsKeepTheUnitSphereAtTheOrigin) {
    boost::shared_ptr<scene::Node> root = node();
    boost::shared_ptr<scene::GeometryNode> empty(new scene::GeometryNode(Object::CULL_FRUSTUM));
    root->attach(empty);
    empty->localTransformation() = translation(0, 0, -60);
    EXPECT_TRUE(root->update(0.0, true));
    EXPECT_EQ(empty->localBoundingVolume(), nullptr);
    const math::BoundingSphere& world = asSphere(empty->_boundingVolume.get());
    expectPoint(world._center, V::Zero(), "world bound");
    EXPECT_EQ(world._radius, 1.0f);

    // A camera at z = -50 looking down -z sees z = -60, but the node is
    // tested by its bound, which lies behind the camera.
    scene::Camera camera;
    camera.update(translation(0, 0, -50));
    EXPECT_TRUE(visible(*root, camera.frustum()).empty());
}

TEST(UpdatePass, BadAttachmentsAreRefusedAndChangeNothing) {
    boost::shared_ptr<scene::Node> root = node(), child = node();
    root->attach(child);
    boost::shared_ptr<scene::GeometryNode> g(new scene::GeometryNode(Object::CULL_FRUSTUM));
    struct Case {
        const char* name;
        std::function<void()> attach;
        const char* error;
    };
    const Case cases[] = {
        {"empty child", [&] { root->attach(boost::shared_ptr<Object>()); }, "cannot attach an empty object"},
        {"itself", [&] { root->attach(root); }, "cannot attach an object to itself or below itself"},
        {"an ancestor", [&] { child->attach(root); }, "cannot attach an object to itself or below itself"},
        {"empty controller", [&] { root->attachController(boost::shared_ptr<scene::Controller>()); },
         "cannot attach an empty controller"},
        {"empty drawable", [&] { g->attach(boost::shared_ptr<kivo::plugins::visuals::Drawable>()); },
         "cannot attach an empty drawable"},
    };
    for (const Case& c : cases) {
        try {
            c.attach();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const kivo::core::error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
    EXPECT_EQ(root->_childs.size(), 1u);
    EXPECT_TRUE(child->_childs.empty());
    EXPECT_TRUE(root->_controllers.empty());
    EXPECT_TRUE(g->_drawables.empty());
    EXPECT_FALSE(root->hasParent());
    EXPECT_TRUE(root->update(0.0, true));
}

TEST(UpdatePass, AChildThatOutlivesItsParentForgetsIt) {
    boost::shared_ptr<scene::GeometryNode> child = geometry(V::Zero(), 1.0f);
    {
        boost::shared_ptr<scene::Node> parent = node();
        parent->attach(child);
        child->localTransformation() = translation(3, 0, 0);
        EXPECT_TRUE(parent->update(0.0, true));
        EXPECT_TRUE(child->hasParent());
    }
    EXPECT_FALSE(child->hasParent());
    // As a root it keeps the global transformation it had.
    EXPECT_TRUE(child->update(0.0, true));
    expectPoint(origin(*child), V(3, 0, 0), "orphan");
}

TEST(CullingPass, TheThreeModesAgainstAKnownFrustum) {
    // A camera at the origin looking down -z with a half angle of 0.785 rad.
    const math::Frustum frustum = identityFrustum();
    struct Case {
        const char* name;
        Object::CullingMode rootMode;
        Object::CullingMode middleMode;
        std::vector<int> visible; // indices into the geometry nodes below
    };
    // Geometry: 0 ahead, 1 behind, 2 far to the left, 3 ahead but in mode
    // CULL_ALWAYS, 4 (under the middle node) ahead, 5 (under the middle
    // node) behind, 6 a camera node's sibling ahead, after the middle node.
    const Case cases[] = {
        {"frustum", Object::CULL_FRUSTUM, Object::CULL_FRUSTUM, {0, 4, 6}},
        {"root never culled", Object::CULL_NEVER, Object::CULL_FRUSTUM, {0, 1, 2, 4, 5, 6}},
        {"middle always culled", Object::CULL_FRUSTUM, Object::CULL_ALWAYS, {0, 6}},
        // The accept-all flag set by the middle node holds for the rest of
        // the pass, its later siblings too.
        {"middle never culled", Object::CULL_FRUSTUM, Object::CULL_NEVER, {0, 4, 5, 6}},
        {"root always culled", Object::CULL_ALWAYS, Object::CULL_NEVER, {}},
    };
    for (const Case& c : cases) {
        boost::shared_ptr<scene::Node> root = node(c.rootMode), middle = node(c.middleMode);
        std::vector<boost::shared_ptr<scene::GeometryNode>> g = {
            geometry(V(0, 0, -10), 1), geometry(V(0, 0, 10), 1), geometry(V(-1000, 0, -10), 1),
            geometry(V(0, 0, -10), 1, Object::CULL_ALWAYS), geometry(V(0, 2, -20), 1), geometry(V(0, 0, 30), 1),
            geometry(V(1, 0, -5), 1)};
        boost::shared_ptr<scene::CameraNode> cameraNode(new scene::CameraNode);
        cameraNode->camera(boost::shared_ptr<scene::Camera>(new scene::Camera));
        for (int k : {0, 1, 2, 3})
            root->attach(g[k]);
        root->attach(cameraNode);
        root->attach(middle);
        middle->attach(g[4]);
        middle->attach(g[5]);
        root->attach(g[6]);
        root->update(0.0, true);

        std::vector<scene::GeometryNode*> expected;
        for (int k : c.visible)
            expected.push_back(g[k].get());
        EXPECT_EQ(visible(*root, frustum), expected) << c.name;
    }
}

TEST(CullingPass, EachChildStartsWithTheMaskItsParentHadBeforeTheFirstChild) {
    const math::Frustum frustum = identityFrustum();
    boost::shared_ptr<scene::Node> root = node();
    boost::shared_ptr<Probe> first(new Probe), second(new Probe);
    // The first child sits well inside the left and right planes, which
    // sets their bits on its way through.
    first->bound.reset(new math::BoundingSphere(sphere(V(0, 0, -50), 1)));
    // The second one is large enough to cross the near plane, and so is
    // the root's bound, which encloses it.
    second->bound.reset(new math::BoundingSphere(sphere(V(0, 0, -50), 60)));
    root->attach(first);
    root->attach(second);
    root->update(0.0, true);
    first->_boundingVolume->set(*first->bound);
    second->_boundingVolume->set(*second->bound);

    scene::CullingContext ctx;
    ctx.frustum = frustum;
    ctx.planeMask = 0x20; // the bottom plane already known to be passed
    unsigned int rootMask = ctx.planeMask;
    ASSERT_TRUE(root->_boundingVolume->visible(frustum, rootMask));
    EXPECT_FALSE(root->cull(ctx));
    ASSERT_EQ(first->masks.size(), 1u);
    ASSERT_EQ(second->masks.size(), 1u);
    EXPECT_EQ(first->masks[0], rootMask);
    EXPECT_EQ(second->masks[0], rootMask);
    // The node puts its own mask back after every child.
    EXPECT_EQ(ctx.planeMask, rootMask);
    unsigned int afterFirst = rootMask;
    first->_boundingVolume->visible(frustum, afterFirst);
    EXPECT_NE(afterFirst, rootMask) << "the first child's test must change the mask for this case to mean anything";
}

// Below the first level: a node's children start with the mask that the
// node's own test left, and the node's later siblings with their parent's
// again, however deep the subtree before them went. A mask carried out of a
// subtree would skip planes that a later sibling lies outside of.
TEST(CullingPass, ANodesMaskReachesItsChildrenButNotItsLaterSiblings) {
    const math::Frustum frustum = identityFrustum();
    // root -> (inner -> deep -> (first, second), left, later)
    boost::shared_ptr<scene::Node> root = node(), inner = node(), deep = node();
    boost::shared_ptr<Probe> first(new Probe), second(new Probe), later(new Probe);
    // Well inside every plane, so the nodes above them pass every plane.
    first->bound.reset(new math::BoundingSphere(sphere(V(0, 0, -50), 1)));
    second->bound.reset(new math::BoundingSphere(sphere(V(0, 0, -50), 1)));
    later->bound.reset(new math::BoundingSphere(sphere(V(0, 0, -50), 60)));
    // Far outside the left plane.
    boost::shared_ptr<scene::GeometryNode> left = geometry(V(-1000, 0, -10), 1);
    root->attach(inner);
    inner->attach(deep);
    deep->attach(first);
    deep->attach(second);
    root->attach(left);
    root->attach(later);
    root->update(0.0, true);
    for (Probe* probe : {first.get(), second.get(), later.get()})
        probe->_boundingVolume->set(*probe->bound);

    unsigned int rootMask = 0;
    ASSERT_TRUE(root->_boundingVolume->visible(frustum, rootMask));
    unsigned int deepMask = rootMask;
    ASSERT_TRUE(inner->_boundingVolume->visible(frustum, deepMask));
    ASSERT_TRUE(deep->_boundingVolume->visible(frustum, deepMask));
    ASSERT_NE(deepMask, rootMask) << "the inner nodes must pass planes that the root does not for this case to mean anything";

    scene::CullingContext ctx;
    ctx.frustum = frustum;
    EXPECT_FALSE(root->cull(ctx));
    EXPECT_TRUE(ctx.visibleNodes.empty());
    EXPECT_EQ(first->masks, std::vector<unsigned int>{deepMask});
    EXPECT_EQ(second->masks, std::vector<unsigned int>{deepMask});
    EXPECT_EQ(later->masks, std::vector<unsigned int>{rootMask});
    EXPECT_EQ(ctx.planeMask, rootMask);
}

// An object whose own update and cull run another tree's passes: once the
// inner pass ends, the outer one goes on where it was, below a node and
// before that node's later siblings.
TEST(CullingPass, APassRunInsideAPassLeavesTheOuterOneWhereItWas) {
    struct Portal : Object {
        bool update(const double& t, bool force) override {
            const bool moved = updateTransformation(t, force);
            return inner->update(t, force) || moved;
        }
        const math::BoundingVolume* localBoundingVolume() const override { return nullptr; }
        bool cull(scene::CullingContext& ctx) override {
            if (Object::cull(ctx))
                return true;
            inner->cull(ctx);
            return false;
        }
        boost::shared_ptr<scene::Node> inner = node();
    };
    // root -> a -> (portal, g1), root -> g2; the portal's tree: inner -> b -> g3
    boost::shared_ptr<scene::Node> root = node(), a = node(), b = node();
    boost::shared_ptr<Portal> portal(new Portal);
    boost::shared_ptr<scene::GeometryNode> g1 = geometry(V::Zero(), 1), g2 = geometry(V::Zero(), 1),
                                           g3 = geometry(V::Zero(), 1);
    root->attach(a);
    a->attach(portal);
    a->attach(g1);
    root->attach(g2);
    portal->inner->attach(b);
    b->attach(g3);
    a->localTransformation() = translation(1, 0, -10);
    g1->localTransformation() = translation(10, 0, 0);
    g2->localTransformation() = translation(100, 0, -200);
    b->localTransformation() = translation(0, 1, -20);
    g3->localTransformation() = translation(0, 10, 0);

    EXPECT_TRUE(root->update(0.0, true));
    // Without a bound of its own the portal would be tested by the unit
    // sphere round the origin, which touches the near plane.
    portal->_boundingVolume->set(sphere(V(0, 0, -10), 1));
    expectPoint(origin(*g1), V(11, 0, -10), "g1");
    expectPoint(origin(*g2), V(100, 0, -200), "g2");
    expectPoint(origin(*g3), V(0, 11, -20), "g3");
    expectPoint(asSphere(root->_boundingVolume.get())._center, asSphere(root->localBoundingVolume())._center, "root");
    EXPECT_FALSE(root->update(0.1, false));

    scene::CullingContext ctx;
    ctx.frustum = identityFrustum();
    EXPECT_FALSE(root->cull(ctx));
    EXPECT_EQ(ctx.visibleNodes, (std::vector<scene::GeometryNode*>{g3.get(), g1.get(), g2.get()}));
}

// A host class that extends a node's update and cull and then runs Node's:
// the passes must call it wherever it sits, once each, and reach what lies
// below it; a plain node below it is walked as ever; a move above it
// reaches it, and its own move reaches the bounds above it.
TEST(DerivedNode, ItsOverridesRunOncePerPassAndItsSubtreeStillTakesPart) {
    struct Counting : scene::Node {
        bool update(const double& t, bool force) override {
            ++updates;
            return Node::update(t, force);
        }
        bool cull(scene::CullingContext& ctx) override {
            ++culls;
            return hide || Node::cull(ctx);
        }
        int updates = 0, culls = 0;
        bool hide = false;
    };
    struct Case {
        const char* name;
        // Where the counting nodes sit: at the root, below a plain node,
        // below another counting node.
        bool countingRoot, countingMiddle;
    };
    const Case cases[] = {
        {"below plain nodes", false, false},
        {"at the root", true, false},
        {"below another one", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // root -> middle -> counting -> (leaf, plain -> deepLeaf), root -> after
        boost::shared_ptr<Counting> counting(new Counting);
        std::vector<Counting*> counters{counting.get()};
        auto maybeCounting = [&](bool derived) {
            if (!derived)
                return node();
            boost::shared_ptr<Counting> n(new Counting);
            counters.push_back(n.get());
            return boost::shared_ptr<scene::Node>(n);
        };
        boost::shared_ptr<scene::Node> root = maybeCounting(c.countingRoot), middle = maybeCounting(c.countingMiddle),
                                       plain = node();
        boost::shared_ptr<Box> leafBox(new Box), deepBox(new Box);
        boost::shared_ptr<scene::GeometryNode> leaf(new scene::GeometryNode(Object::CULL_FRUSTUM)),
            deepLeaf(new scene::GeometryNode(Object::CULL_FRUSTUM)), after = geometry(V::Zero(), 1);
        leaf->attach(leafBox);
        deepLeaf->attach(deepBox);
        root->attach(middle);
        middle->attach(counting);
        counting->attach(leaf);
        counting->attach(plain);
        plain->attach(deepLeaf);
        root->attach(after);
        middle->localTransformation() = translation(0, 0, -10);
        counting->localTransformation() = translation(1, 0, 0);
        plain->localTransformation() = translation(0, 2, 0);
        after->localTransformation() = translation(0, 0, -30);

        // A forced pass moves everything below the counting node with it.
        EXPECT_TRUE(root->update(0.0, true));
        for (Counting* n : counters)
            EXPECT_EQ(n->updates, 1);
        expectPoint(origin(*leaf), V(1, 0, -10), "leaf");
        expectPoint(origin(*deepLeaf), V(1, 2, -10), "deep leaf");
        expectPoint(asSphere(counting->localBoundingVolume())._center, V(0, 1, 0), "counting node's bound");
        // A quiet pass reaches the drawables below it.
        EXPECT_FALSE(root->update(0.1, false));
        for (Counting* n : counters)
            EXPECT_EQ(n->updates, 2);
        EXPECT_EQ(leafBox->updates, 1);
        EXPECT_EQ(deepBox->updates, 1);
        // A move above it moves it and what lies below it; its own move
        // reaches the bounds above it.
        int movingMiddle = 0, movingCounting = 0;
        middle->attachController(controller([&](Object& o) {
            if (!movingMiddle)
                return false;
            o.localTransformation() = translation(0, 0, float(movingMiddle));
            movingMiddle = 0;
            return true;
        }));
        counting->attachController(controller([&](Object& o) {
            if (!movingCounting)
                return false;
            o.localTransformation() = translation(float(movingCounting), 0, 0);
            movingCounting = 0;
            return true;
        }));
        movingMiddle = -20;
        EXPECT_TRUE(root->update(0.1, false));
        expectPoint(origin(*deepLeaf), V(1, 2, -20), "deep leaf after its grandparent moved");
        movingCounting = 3;
        EXPECT_TRUE(root->update(0.1, false));
        expectPoint(origin(*leaf), V(3, 0, -20), "leaf after its parent moved");
        expectPoint(asSphere(middle->localBoundingVolume())._center, V(3, 1, 0), "bound above the moved node");
        for (Counting* n : counters)
            EXPECT_EQ(n->updates, 4);

        EXPECT_EQ(visible(*root, identityFrustum()),
                  (std::vector<scene::GeometryNode*>{leaf.get(), deepLeaf.get(), after.get()}));
        for (Counting* n : counters)
            EXPECT_EQ(n->culls, 1);
        // What the override answers holds: a hidden node hides its subtree
        // and the pass goes on after it.
        counting->hide = true;
        EXPECT_EQ(visible(*root, identityFrustum()), std::vector<scene::GeometryNode*>{after.get()});
        for (Counting* n : counters)
            EXPECT_EQ(n->culls, 2);
    }
}
