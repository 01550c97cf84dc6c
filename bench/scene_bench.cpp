// The update and culling passes over trees of about 1,000, 10,000 and
// 100,000 objects: a root, a level of group nodes and a level of geometry
// leaves, each leaf with one bounded drawable. Each pass is timed quiet
// (nothing changed: no transformation or bound is recomputed) and forced
// (every global transformation and bound recomputed). Prints the cost per
// frame and per object, how the cost per object scales with the size of
// the tree (against the smallest tree) and the forced pass against the
// quiet one. Last, the time to attach the objects of a deep chain, built
// from the bottom up and from the top down, against as many children of one
// node.
#include "plugins/scene/Camera.h"
#include "plugins/scene/CullingContext.h"
#include "plugins/scene/GeometryNode.h"
#include "plugins/scene/Node.h"
#include "plugins/visuals/Drawable.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

namespace math = kivo::plugins::math;
namespace scene = kivo::plugins::scene;
typedef math::Vector<float, 3> V;
typedef math::TransformationT<float, 4> T;
using Clock = std::chrono::steady_clock;

// A drawable with a unit bound and nothing to draw or update.
struct Dot : kivo::plugins::visuals::Drawable {
    Dot() { _boundingVolume.reset(new math::BoundingSphere); }
    void draw() override {}
};

struct Tree {
    boost::shared_ptr<scene::Node> root;
    std::size_t objects;
};

// Groups on a square grid 4,000 units wide around the camera at the
// origin, leaves on a small grid inside their group: part of the tree lies
// in view, part beside and behind it.
Tree build(std::size_t wanted) {
    // 1 + b + b * b objects.
    const std::size_t b =
        static_cast<std::size_t>(std::lround((-1.0 + std::sqrt(4.0 * static_cast<double>(wanted) - 3.0)) / 2.0));
    const std::size_t side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(b))));
    Tree tree{boost::shared_ptr<scene::Node>(new scene::Node), 1};
    for (std::size_t g = 0; g < b; ++g) {
        boost::shared_ptr<scene::Node> group(new scene::Node);
        group->localTransformation() = T::translation(V(-2000.0f + 4000.0f * static_cast<float>(g % side) / side, 0.0f,
                                                        -2000.0f + 4000.0f * static_cast<float>(g / side) / side));
        for (std::size_t l = 0; l < b; ++l) {
            boost::shared_ptr<scene::GeometryNode> leaf(new scene::GeometryNode(scene::Object::CULL_FRUSTUM));
            leaf->attach(boost::shared_ptr<Dot>(new Dot));
            leaf->localTransformation() =
                T::translation(V(3.0f * static_cast<float>(l % side), 0.0f, 3.0f * static_cast<float>(l / side)));
            group->attach(leaf);
        }
        tree.root->attach(group);
        tree.objects += 1 + b;
    }
    tree.root->update(0.0, true);
    return tree;
}

// The mean time of one pass in microseconds, in the best of nine rounds
// (the least disturbed by other work on the machine); each round runs for
// about 40 ms.
double microsecondsPerPass(const std::function<void()>& pass) {
    std::size_t repetitions = 1;
    for (;;) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < repetitions; ++i)
            pass();
        if (Clock::now() - start > std::chrono::milliseconds(40))
            break;
        repetitions *= 2;
    }
    std::vector<double> rounds;
    for (int round = 0; round < 9; ++round) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < repetitions; ++i)
            pass();
        rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / repetitions);
    }
    return *std::min_element(rounds.begin(), rounds.end());
}

// Milliseconds to build: the tree is dropped untimed, from the top, so that
// no destructor recurses through a deep chain.
double millisecondsToBuild(const std::function<boost::shared_ptr<scene::Node>()>& build) {
    const auto start = Clock::now();
    boost::shared_ptr<scene::Node> top = build();
    const double time = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    while (!top->_childs.empty()) {
        boost::shared_ptr<scene::Object> next = top->_childs.back();
        top->detach(next);
        if (boost::shared_ptr<scene::Node> n = boost::dynamic_pointer_cast<scene::Node>(next))
            top = n;
    }
    return time;
}

struct Figures {
    std::size_t objects;
    std::size_t visible;
    double quiet, forced, cull; // microseconds per pass
};

} // namespace

int main() {
    scene::Camera camera;
    camera.update(T::Identity());
    const math::Frustum frustum = camera.frustum();

    std::vector<Figures> figures;
    for (std::size_t wanted : {1000u, 10000u, 100000u}) {
        Tree tree = build(wanted);
        scene::CullingContext ctx;
        ctx.frustum = frustum;
        auto cull = [&] {
            ctx.visibleNodes.clear();
            ctx.planeMask = 0;
            ctx.acceptAll = false;
            tree.root->cull(ctx);
        };
        Figures f{tree.objects, 0, 0, 0, 0};
        f.quiet = microsecondsPerPass([&] { tree.root->update(0.016, false); });
        f.forced = microsecondsPerPass([&] { tree.root->update(0.016, true); });
        f.cull = microsecondsPerPass(cull);
        cull();
        f.visible = ctx.visibleNodes.size();
        figures.push_back(f);
    }

    std::printf("tree: a root, b group nodes, b geometry leaves per group (one bounded drawable each)\n");
    std::printf("%9s %8s | %-13s %10s %11s %9s\n", "objects", "visible", "pass", "ms/frame", "us/object", "scaling");
    const Figures& smallest = figures.front();
    for (const Figures& f : figures) {
        const struct {
            const char* name;
            double time, smallestTime;
        } passes[] = {{"update quiet", f.quiet, smallest.quiet},
                      {"update forced", f.forced, smallest.forced},
                      {"cull", f.cull, smallest.cull}};
        for (const auto& p : passes) {
            const double perObject = p.time / f.objects;
            std::printf("%9zu %8zu | %-13s %10.3f %11.4f %9.2f\n", f.objects, f.visible, p.name, p.time / 1000.0,
                        perObject, perObject / (p.smallestTime / smallest.objects));
        }
    }
    std::printf("scaling: cost per object against the %zu-object tree (1.00 = linear)\n", smallest.objects);
    for (const Figures& f : figures)
        std::printf("forced / quiet update at %zu objects: %.2f\n", f.objects, f.forced / f.quiet);

    // Attaching checks for cycles; its cost must not grow with the depth of
    // a chain, however the chain is built.
    const int depth = 30000;
    const double flat = millisecondsToBuild([&] {
        boost::shared_ptr<scene::Node> root(new scene::Node);
        for (int i = 0; i < depth; ++i)
            root->attach(boost::shared_ptr<scene::Node>(new scene::Node));
        return root;
    });
    const double bottomUp = millisecondsToBuild([&] {
        boost::shared_ptr<scene::Node> top(new scene::Node);
        for (int i = 1; i < depth; ++i) {
            boost::shared_ptr<scene::Node> n(new scene::Node);
            n->attach(top);
            top = n;
        }
        return top;
    });
    const double topDown = millisecondsToBuild([&] {
        boost::shared_ptr<scene::Node> top(new scene::Node), bottom = top;
        for (int i = 1; i < depth; ++i) {
            boost::shared_ptr<scene::Node> n(new scene::Node);
            bottom->attach(n);
            bottom = n;
        }
        return top;
    });
    std::printf("attach: %d children of one node %.2f ms; a chain %d deep built bottom up %.2f ms (ratio %.2f), "
                "top down %.2f ms (ratio %.2f)\n",
                depth, flat, depth, bottomUp, bottomUp / flat, topDown, topDown / flat);
    return 0;
}
