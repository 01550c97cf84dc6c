// Trees that change under their passes: controllers that attach and detach
// while the pass walks the lists they change, passes that an exception
// ends, and the checks that keep a tree a tree.

#include "core/error.h"
#include "plugins/scene/Camera.h"
#include "plugins/scene/CullingContext.h"
#include "plugins/scene/GeometryNode.h"
#include "plugins/scene/Node.h"
#include "tests/plugins/scene/SceneFixtures.h"
#include "tests/support/Errors.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace scene = kivo::plugins::scene;
namespace math = kivo::plugins::math;
using namespace kivo::test;
using scene::Object;

namespace {

boost::shared_ptr<scene::Node> node() { return boost::shared_ptr<scene::Node>(new scene::Node); }

boost::shared_ptr<scene::GeometryNode> geometry(const V& centre) {
    boost::shared_ptr<scene::GeometryNode> g(new scene::GeometryNode(Object::CULL_FRUSTUM));
    g->attach(boost::shared_ptr<Box>(new Box(centre, 1.0f)));
    return g;
}

std::vector<scene::GeometryNode*> visible(Object& root) {
    scene::Camera camera;
    camera.update(T::Identity());
    scene::CullingContext ctx;
    ctx.frustum = camera.frustum();
    root.cull(ctx);
    return ctx.visibleNodes;
}

V origin(const Object& object) { return math::transformPoint(object.globalTransformation(), V::Zero()); }

// A controller that runs a function with itself as an argument, so that it
// can detach itself.
struct Changer : scene::Controller {
    explicit Changer(std::function<void(Object&, scene::Controller&)> f) : f(f) {}
    bool update(Object& object, const double&) override {
        f(object, *this);
        return false;
    }
    std::function<void(Object&, scene::Controller&)> f;
};

// A pointer to name a controller by, which owns nothing.
boost::shared_ptr<scene::Controller> unowned(scene::Controller& c) {
    return boost::shared_ptr<scene::Controller>(&c, [](scene::Controller*) {});
}

// root -> first, mover -> child, last; every object counts its updates in
// runs under its name. The tree holds the only strong reference to the
// mover and its controllers, so an object or controller freed while it
// still runs shows up under the address sanitizer.
struct Fixture {
    Fixture() {
        root->attach(first);
        boost::shared_ptr<scene::Node> m = node();
        root->attach(m);
        root->attach(last);
        mover = m;
        root->attachController(counted("root"));
        first->attachController(counted("first"));
        m->attachController(counted("mover"));
        last->attachController(counted("last"));
        m->attach(child);
        child->attachController(counted("child"));
    }

    boost::shared_ptr<scene::Controller> counted(const std::string& name) {
        return controller([this, name](Object&) {
            ++runs[name];
            return false;
        });
    }

    boost::shared_ptr<scene::Node> root = node(), first = node();
    boost::weak_ptr<scene::Node> mover;
    boost::shared_ptr<scene::Node> child = node();
    boost::shared_ptr<scene::GeometryNode> last = geometry(V(0, 0, -10));
    std::map<std::string, int> runs;
    int pass = 0;
};

} // namespace

TEST(ChangesDuringAPass, AttachAndDetachFromAControllerOverManyPasses) {
    const int passes = 40;
    const int later = passes * (passes - 1) / 2; // attached in pass k, run from pass k + 1
    struct Case {
        const char* name;
        // What the mover's extra controller does in every pass.
        std::function<void(Fixture&, Object& self, scene::Controller& me)> change;
        std::function<void(Fixture&)> check;
    };
    const Case cases[] = {
        {"attach a child to the ancestor whose children the pass walks",
         [](Fixture& f, Object&, scene::Controller&) {
             boost::shared_ptr<scene::Node> n = node();
             n->attachController(f.counted("new"));
             f.root->attach(n);
         },
         [&](Fixture& f) {
             EXPECT_EQ(f.runs["new"], later);
             EXPECT_EQ(f.root->_childs.size(), 3u + passes);
             EXPECT_EQ(f.runs["last"], passes);
         }},
        {"attach a child to itself, whose children the pass has yet to walk",
         [](Fixture& f, Object& self, scene::Controller&) {
             boost::shared_ptr<scene::Node> n = node();
             n->attachController(f.counted("new"));
             dynamic_cast<scene::Node&>(self).attach(n);
         },
         [&](Fixture& f) { EXPECT_EQ(f.runs["new"], passes * (passes + 1) / 2); }},
        {"attach a controller to its own object while its controllers run",
         [](Fixture& f, Object& self, scene::Controller&) { self.attachController(f.counted("new")); },
         [&](Fixture& f) {
             EXPECT_EQ(f.runs["new"], later);
             EXPECT_EQ(f.mover.lock()->_controllers.size(), 3u + passes);
         }},
        {"detach itself from its parent",
         [](Fixture& f, Object& self, scene::Controller&) { f.root->detach(self.shared_from_this()); },
         [&](Fixture& f) {
             // Its own update went on to its child, then it was gone.
             EXPECT_EQ(f.runs["mover"], 1);
             EXPECT_EQ(f.runs["child"], 1);
             EXPECT_TRUE(f.mover.expired());
             EXPECT_EQ(f.root->_childs, (std::vector<boost::shared_ptr<Object>>{f.first, f.last}));
             EXPECT_EQ(f.runs["last"], passes);
         }},
        {"detach a later sibling before the pass reaches it",
         [](Fixture& f, Object&, scene::Controller&) {
             if (f.last->hasParent())
                 f.root->detach(f.last);
         },
         [&](Fixture& f) {
             EXPECT_EQ(f.runs["last"], 0);
             EXPECT_FALSE(f.last->hasParent());
             EXPECT_EQ(f.root->_childs.size(), 2u);
         }},
        {"detach its own controller while it runs",
         [](Fixture& f, Object& self, scene::Controller& me) {
             ++f.runs["changer"];
             self.detachController(unowned(me));
         },
         [&](Fixture& f) {
             EXPECT_EQ(f.runs["changer"], 1);
             EXPECT_EQ(f.mover.lock()->_controllers.size(), 2u);
             EXPECT_EQ(f.runs["mover"], passes);
         }},
        {"detach a later controller before it runs",
         [](Fixture& f, Object& self, scene::Controller&) {
             if (self._controllers.size() > 2)
                 self.detachController(self._controllers[2]);
         },
         [&](Fixture& f) {
             EXPECT_EQ(f.runs["third"], 0);
             EXPECT_EQ(f.mover.lock()->_controllers.size(), 2u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        {
            boost::shared_ptr<scene::Node> mover = f.mover.lock();
            mover->attachController(boost::shared_ptr<scene::Controller>(
                new Changer([&f, &c](Object& self, scene::Controller& me) { c.change(f, self, me); })));
            mover->attachController(f.counted("third"));
        }
        for (f.pass = 1; f.pass <= passes; ++f.pass)
            f.root->update(0.01, false);
        c.check(f);
        EXPECT_EQ(f.runs["root"], passes);
        EXPECT_EQ(f.runs["first"], passes);
        // The culling pass sees the same tree.
        f.root->update(0.0, true);
        EXPECT_EQ(visible(*f.root).size(), f.last->hasParent() ? 1u : 0u);
    }
}

// The node's list is empty by the time it gathers the bounds of the
// children that changed.
TEST(ChangesDuringAPass, AChildThatMovesAndLeavesItsParentEmptyTakesItsBoundAlong) {
    boost::shared_ptr<scene::Node> root = node(), group = node();
    boost::shared_ptr<scene::GeometryNode> leaver = geometry(V(0, 0, -10));
    root->attach(group);
    group->attach(leaver);
    root->update(0.0, true);
    ASSERT_EQ(visible(*root).size(), 1u);
    leaver->attachController(controller([&](Object& o) {
        o.localTransformation() = translation(1, 0, 0);
        group->detach(o.shared_from_this());
        return true;
    }));
    EXPECT_TRUE(root->update(0.1, false));
    EXPECT_TRUE(group->_childs.empty());
    EXPECT_FALSE(leaver->hasParent());
    EXPECT_EQ(group->localBoundingVolume(), nullptr);
    EXPECT_TRUE(visible(*root).empty());
    EXPECT_TRUE(root->update(0.1, true));
}

TEST(AbortedPass, WhatMovedBeforeTheErrorIsCulledWhereItIsNowAndTheRestFollows) {
    // root -> group -> mover, raiser, all behind the camera: the mover comes
    // into view in the pass that the raiser's controller ends, before the
    // group's bound, which the culling pass tests first, follows it.
    boost::shared_ptr<scene::Node> root = node(), group = node();
    boost::shared_ptr<scene::GeometryNode> mover = geometry(V::Zero()), raiser = geometry(V(0, 0, 60));
    root->attach(group);
    group->attach(mover);
    group->attach(raiser);
    mover->localTransformation() = translation(0, 0, 50);
    bool move = false, raise = false;
    mover->attachController(controller([&](Object& o) {
        if (move)
            o.localTransformation() = translation(0, 0, -50);
        return std::exchange(move, false);
    }));
    raiser->attachController(controller([&](Object&) {
        if (raise)
            throw kivo::core::error("controller failed");
        return false;
    }));
    root->update(0.0, true);
    EXPECT_TRUE(visible(*root).empty());

    move = raise = true;
    EXPECT_EQ(errorOf([&] { root->update(0.1, false); }), "controller failed");
    const std::vector<scene::GeometryNode*> justTheMover{mover.get()};
    EXPECT_EQ(visible(*root), justTheMover);
    raise = false;
    root->update(0.1, false);
    EXPECT_EQ(visible(*root), justTheMover);

    // An object whose first controller moved it and whose second one raised,
    // in a pass over its own subtree: the next pass places it although no
    // controller reports a change then.
    boost::shared_ptr<scene::GeometryNode> both = geometry(V::Zero());
    group->attach(both);
    root->update(0.0, true);
    both->attachController(controller([](Object& o) {
        o.localTransformation() = translation(7, 0, 0);
        return true;
    }));
    bool raiseSecond = true;
    both->attachController(controller([&](Object&) -> bool {
        if (raiseSecond)
            throw kivo::core::error("second failed");
        return false;
    }));
    EXPECT_EQ(errorOf([&] { both->update(0.1, false); }), "second failed");
    both->_controllers.erase(both->_controllers.begin());
    raiseSecond = false;
    root->update(0.1, false);
    EXPECT_NEAR(origin(*both)[0], 7.0f, 1e-5);
    EXPECT_NEAR(asSphere(both->_boundingVolume.get())._center[0], 7.0f, 1e-5);
}

TEST(UpdatePass, RefusesATimeStepThatIsNotFinite) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double step : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
        boost::shared_ptr<scene::Node> root = node(), child = node();
        root->attach(child);
        child->localTransformation() = translation(1, 0, 0);
        int runs = 0;
        child->attachController(controller([&](Object&) { return ++runs > 0; }));
        EXPECT_EQ(errorOf([&] { root->update(step, true); }), "invalid time step") << step;
        EXPECT_EQ(runs, 0) << step;
        EXPECT_TRUE(child->globalTransformation().isIdentity()) << step;
    }
}

TEST(Attach, CyclesAreRefusedWhateverTheObjectsListings) {
    boost::shared_ptr<scene::Node> a = node(), b = node(), c = node(), d = node();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        boost::shared_ptr<scene::Node> parent, child;
        bool refused;
    };
    const Case cases[] = {
        {"a child under its own child", [&] { a->attach(b); }, b, a, true},
        {"a grandparent under its grandchild", [&] { b->attach(c); }, c, a, true},
        // b now also sits in d's list and names d as its parent, so walking
        // up from c passes d, not a.
        {"a parent that its child no longer names", [&] { d->attach(b); }, c, a, true},
        // b is still in a's list but names no parent at all.
        {"a parent whose former sibling list went", [&] { d->detach(b); }, c, a, true},
        {"an unrelated node", [] {}, c, d, false},
        {"a node into a second parent", [] {}, a, d, false},
        {"a node under one that left its other parent", [&] { c->detach(d); }, d, c, false},
    };
    for (const Case& row : cases) {
        row.arrange();
        const std::string error = errorOf([&] { row.parent->attach(row.child); });
        EXPECT_EQ(error, row.refused ? "cannot attach an object to itself or below itself" : "") << row.name;
    }
}

// Built from the bottom up, each new node becomes the parent of the chain
// so far; from the top down, the child of its bottom. Searching the child's
// subtree made the first quadratic, walking up from the parent the second.
TEST(Attach, ADeepChainBuildsEitherWayAndStaysACycleFreeChain) {
    Watchdog watchdog(std::chrono::seconds(60), "building deep chains");
    const int depth = 30000;
    for (bool bottomUp : {true, false}) {
        boost::shared_ptr<scene::Node> top = node(), bottom = top;
        for (int i = 1; i < depth; ++i) {
            boost::shared_ptr<scene::Node> n = node();
            if (bottomUp) {
                n->attach(top);
                top = n;
            } else {
                bottom->attach(n);
                bottom = n;
            }
        }
        EXPECT_EQ(errorOf([&] { bottom->attach(top); }), "cannot attach an object to itself or below itself")
            << bottomUp;
        // Taken apart from the top, so that no destructor recurses through
        // the whole chain.
        int length = 1;
        while (!top->_childs.empty()) {
            boost::shared_ptr<Object> next = top->_childs.front();
            top->detach(next);
            top = boost::static_pointer_cast<scene::Node>(next);
            ++length;
        }
        EXPECT_EQ(length, depth) << bottomUp;
        EXPECT_EQ(top, bottom) << bottomUp;
    }
}

TEST(Detach, RefusesWhatIsNotAttachedAndForgetsTheParentOnlyWhereItWasOne) {
    boost::shared_ptr<scene::Node> a = node(), b = node(), child = node();
    a->attach(child);
    a->attach(child);
    b->attach(child);
    EXPECT_EQ(errorOf([&] { b->detach(a); }), "cannot detach an object that is not a child");
    EXPECT_EQ(errorOf([&] { b->detach(boost::shared_ptr<Object>()); }), "cannot detach an object that is not a child");
    EXPECT_EQ(errorOf([&] { a->detachController(controller([](Object&) { return false; })); }),
              "cannot detach a controller that is not attached");
    // Both listings in a go; the child still names b.
    a->detach(child);
    EXPECT_TRUE(a->_childs.empty());
    EXPECT_EQ(child->parent(), b.get());
    b->detach(child);
    EXPECT_FALSE(child->hasParent());
}

// A chain far deeper than a thread's stack holds frames for, were each level
// a call: on a thread with a small stack the passes walk it, an error at its
// bottom unwinds it, leaving every node on the way to be recomputed, and
// the chain goes.
TEST(DeepChain, PassesErrorsAndDestructionFinishOnASmallStack) {
    Watchdog watchdog(std::chrono::seconds(90), "a deep chain");
    const int depth = 100000;
    boost::shared_ptr<scene::Node> root = node(), bottom = root;
    root->culling(Object::CULL_NEVER);
    for (int i = 1; i < depth; ++i) {
        boost::shared_ptr<scene::Node> n = node();
        n->localTransformation() = translation(1, 0, 0);
        bottom->attach(n);
        bottom = n;
    }
    boost::shared_ptr<scene::GeometryNode> leaf = geometry(V::Zero());
    leaf->localTransformation() = translation(1, 0, 0);
    bottom->attach(leaf);
    const boost::shared_ptr<Box> box = boost::dynamic_pointer_cast<Box>(leaf->_drawables[0]);
    bool raise = false;
    leaf->attachController(controller([&](Object&) {
        if (raise)
            throw kivo::core::error("controller failed");
        return false;
    }));

    onSmallStack([&] {
        EXPECT_TRUE(root->update(0.0, true));
        EXPECT_EQ(origin(*leaf)[0], float(depth));
        EXPECT_EQ(asSphere(root->_boundingVolume.get())._center[0], float(depth));
        EXPECT_FALSE(root->update(0.1, false));
        EXPECT_EQ(box->updates, 1);
        EXPECT_EQ(visible(*root), std::vector<scene::GeometryNode*>{leaf.get()});

        raise = true;
        EXPECT_EQ(errorOf([&] { root->update(0.1, false); }), "controller failed");
        raise = false;
        // Moved without a controller saying so: only the marks that the
        // error left make the next quiet pass place it.
        bottom->localTransformation() = translation(2, 0, 0);
        EXPECT_TRUE(root->update(0.1, false));
        EXPECT_EQ(origin(*leaf)[0], float(depth + 1));
        EXPECT_EQ(asSphere(root->_boundingVolume.get())._center[0], float(depth + 1));
    });

    const boost::weak_ptr<scene::GeometryNode> gone = leaf;
    leaf.reset();
    bottom.reset();
    // All of it by the time the reset returns, not some of it at the end
    // of the thread.
    onSmallStack([&] {
        root.reset();
        EXPECT_TRUE(gone.expired());
    });
}
