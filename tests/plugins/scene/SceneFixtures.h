#pragma once

// Small scene pieces for the pass tests: drawables with a given bound that
// count their calls, controllers that run a function, and transformations.

#include "plugins/math/boundingvolume.h"
#include "plugins/scene/Object.h"
#include "plugins/visuals/Drawable.h"

#include <pthread.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo {
namespace test {

typedef plugins::math::Vector<float, 3> V;
typedef plugins::math::TransformationT<float, 4> T;

inline plugins::math::BoundingSphere sphere(const V& centre, float radius) {
    plugins::math::BoundingSphere s;
    s._center = centre;
    s._radius = radius;
    return s;
}

inline const plugins::math::BoundingSphere& asSphere(const plugins::math::BoundingVolume* volume) {
    return dynamic_cast<const plugins::math::BoundingSphere&>(*volume);
}

// A drawable with a fixed bound (or none) that counts update and draw.
struct Box : plugins::visuals::Drawable {
    explicit Box(const V& centre = V::Zero(), float radius = 1.0f, bool bounded = true) {
        if (bounded)
            _boundingVolume.reset(new plugins::math::BoundingSphere(sphere(centre, radius)));
    }
    void draw() override { ++draws; }
    void update() override { ++updates; }
    int draws = 0;
    int updates = 0;
};

struct FunctionController : plugins::scene::Controller {
    explicit FunctionController(std::function<bool(plugins::scene::Object&)> f) : f(f) {}
    bool update(plugins::scene::Object& object, const double&) override { return f(object); }
    std::function<bool(plugins::scene::Object&)> f;
};

inline boost::shared_ptr<plugins::scene::Controller> controller(std::function<bool(plugins::scene::Object&)> f) {
    return boost::shared_ptr<plugins::scene::Controller>(new FunctionController(f));
}

inline T translation(float x, float y, float z) { return T::translation(V(x, y, z)); }
// A quarter turn that takes x to y.
inline T quarterTurnZ() { return T::rotation(0, 1, 1.5707963f); }

// Runs f on a thread of its own with a stack of `bytes` (far less than the
// 8 MB a thread gets by default) and waits for it; what f throws is thrown
// here. A pass or a destructor that recursed once per level of a tree would
// overflow it with a tree a few thousand levels deep.
inline void onSmallStack(const std::function<void()>& f, std::size_t bytes = 256 * 1024) {
    struct Call {
        const std::function<void()>* f;
        std::exception_ptr error;
    } call{&f, nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, bytes);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            Call& c = *static_cast<Call*>(p);
            try {
                (*c.f)();
            } catch (...) {
                c.error = std::current_exception();
            }
            return nullptr;
        },
        &call);
    pthread_attr_destroy(&attributes);
    if (made != 0)
        throw std::runtime_error("cannot start a thread");
    pthread_join(thread, nullptr);
    if (call.error)
        std::rethrow_exception(call.error);
}

} // namespace test
} // namespace kivo
