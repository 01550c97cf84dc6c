#pragma once

#include "plugins/scene/Object.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <vector>

namespace kivo {
namespace plugins {
namespace controllers {

// Moves one object along a looping timeline of actions. Each update spends
// its time step on the running action and, when that one finishes, on the
// following ones; after the last action the timeline starts again with the
// first. The running action and its remaining time carry over between
// updates.
//
// Rotations and Set poses turn in the plane of two axes (0 to 3) by an angle
// in radians. Timed actions need a positive, finite duration, large enough
// that the action's rate (its amount divided by the duration) is a finite
// float; add refuses anything else (and null arrays, and axes out of range)
// with kivo::core::error, adding nothing and leaving the caller's arrays
// alone.
class InterpolateController : public scene::Controller {
public:
    class Action {
    public:
        explicit Action(double duration);
        // The kinds are owned and freed through Action pointers.
        virtual ~Action();
        // Spends time from left on the object; true when the action
        // finished.
        virtual bool apply(boost::shared_ptr<scene::Object> object, double& left) = 0;

        double _duration;
        double _remaining;
    };
    class Timed;
    class Rotate;
    class Translate;
    class Set;
    class Straight;

    // Refuses an empty object.
    explicit InterpolateController(boost::shared_ptr<scene::Object> object);
    ~InterpolateController() override;

    // Turns the object about its own axes axes[0], axes[1] by angle in total.
    void add(double duration, int* axes, float angle);
    // Moves the object along its parent's axes by vector in total. The
    // caller's vector holds the velocity (vector / duration) afterwards.
    void add(double duration, float* vector);
    // Replaces the local transformation by rotation(axes, angle) *
    // translation(position), at once.
    void add(int* axes, float angle, float* position);
    // Moves the object along its own z axis by distance in total.
    void add(double duration, float distance);

    // False without actions. Refuses a time step that is not finite. A step
    // of 0 or less applies nothing. A timeline of Set actions only applies
    // each of them once per update. A step of two loops of the timeline or
    // more skips all whole loops but one, so an update never runs through
    // the timeline more than about twice: with a Set in the timeline the
    // pose is the one the whole step would give; without one, the skipped
    // loops' own movement is left out.
    bool update(scene::Object& object, const double& timeStep) override;

private:
    static const long EPSILON = 5;

    std::vector<std::unique_ptr<Action>> _actions;
    unsigned _current;
    boost::shared_ptr<scene::Object> _object;
    // Whether any action spends time.
    bool _timed;
    // The time one pass through the timeline takes.
    double _loop;
};

} // namespace controllers
} // namespace plugins
} // namespace kivo
