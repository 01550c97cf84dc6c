#include "plugins/controllers/InterpolateController.h"

#include "core/error.h"

#include <cmath>

namespace kivo {
namespace plugins {
namespace controllers {

namespace {

typedef math::TransformationT<float, 4> Transformation;
typedef math::Vector<float, 3> Vector;

// The rate of every timed action is a quotient by its duration, and the
// timeline's loop relies on timed actions spending time.
void checkDuration(double duration) {
    if (!(duration > 0.0) || !std::isfinite(duration))
        throw core::error("invalid duration");
}

// The rate of an action: its amount per second. A duration so small that
// the rate overflows would make every pose the action touches infinite.
float rate(float amount, double duration) {
    const float r = static_cast<float>(amount / duration);
    if (std::isfinite(amount) && !std::isfinite(r))
        throw core::error("invalid duration");
    return r;
}

// A rotation writes the matrix at the two axes' indices.
void checkAxes(const int* axes) {
    if (!axes || axes[0] < 0 || axes[0] > 3 || axes[1] < 0 || axes[1] > 3)
        throw core::error("invalid axes");
}

void checkVector(const float* vector) {
    if (!vector)
        throw core::error("invalid vector");
}

} // namespace

InterpolateController::Action::Action(double duration) : _duration(duration), _remaining(duration) {}

InterpolateController::Action::~Action() = default;

// An action that changes the object gradually over its duration.
class InterpolateController::Timed : public Action {
public:
    explicit Timed(double duration) : Action(duration) {}

    // When exactly the remaining time is left, the action stays running with
    // nothing remaining; the next update finishes it with a step of 0.
    bool apply(boost::shared_ptr<scene::Object> object, double& left) override {
        if (_remaining < left) {
            change(object->localTransformation(), _remaining);
            left -= _remaining;
            _remaining = _duration;
            return true;
        }
        change(object->localTransformation(), left);
        _remaining -= left;
        left = 0.0;
        return false;
    }

protected:
    virtual void change(Transformation& local, double step) = 0;
};

class InterpolateController::Rotate : public Timed {
public:
    Rotate(double duration, const int* axes, float angle)
        : Timed(duration), _axis1(axes[0]), _axis2(axes[1]), _rate(rate(angle, duration)) {}

    int _axis1;
    int _axis2;
    float _rate;

protected:
    void change(Transformation& local, double step) override {
        local = Transformation::rotation(_axis1, _axis2, static_cast<float>(_rate * step)) * local;
    }
};

class InterpolateController::Translate : public Timed {
public:
    // The caller's vector changes only once all three rates are known good.
    Translate(double duration, float* vector) : Timed(duration) {
        for (unsigned i = 0; i < 3; ++i)
            _velocity[i] = rate(vector[i], duration);
        for (unsigned i = 0; i < 3; ++i)
            vector[i] = _velocity[i];
    }

    float _velocity[3];

protected:
    void change(Transformation& local, double step) override {
        Vector offset;
        for (unsigned i = 0; i < 3; ++i)
            offset[i] = static_cast<float>(_velocity[i] * step);
        local = local * Transformation::translation(offset);
    }
};

class InterpolateController::Straight : public Timed {
public:
    Straight(double duration, float distance) : Timed(duration), _speed(rate(distance, duration)) {}

    float _speed;

protected:
    void change(Transformation& local, double step) override {
        local = Transformation::translation(Vector(0.0f, 0.0f, static_cast<float>(_speed * step))) * local;
    }
};

class InterpolateController::Set : public Action {
public:
    Set(const int* axes, float angle, const float* position)
        : Action(0.0), _axis1(axes[0]), _axis2(axes[1]), _angle(angle) {
        for (unsigned i = 0; i < 3; ++i)
            _position[i] = position[i];
    }

    bool apply(boost::shared_ptr<scene::Object> object, double&) override {
        object->localTransformation() = Transformation::rotation(_axis1, _axis2, _angle) *
                                        Transformation::translation(Vector(_position[0], _position[1], _position[2]));
        return true;
    }

    float _position[3];
    int _axis1;
    int _axis2;
    float _angle;
};

InterpolateController::InterpolateController(boost::shared_ptr<scene::Object> object) : _current(0), _object(object), _timed(false), _loop(0.0) {
    if (!_object)
        throw core::error("controller without an object");
}

InterpolateController::~InterpolateController() {
    _actions.clear();
    _object.reset();
}

void InterpolateController::add(double duration, int* axes, float angle) {
    checkDuration(duration);
    checkAxes(axes);
    _actions.emplace_back(new Rotate(duration, axes, angle));
    _timed = true;
    _loop += duration;
}

void InterpolateController::add(double duration, float* vector) {
    checkDuration(duration);
    checkVector(vector);
    _actions.emplace_back(new Translate(duration, vector));
    _timed = true;
    _loop += duration;
}

void InterpolateController::add(int* axes, float angle, float* position) {
    checkAxes(axes);
    checkVector(position);
    _actions.emplace_back(new Set(axes, angle, position));
}

void InterpolateController::add(double duration, float distance) {
    checkDuration(duration);
    _actions.emplace_back(new Straight(duration, distance));
    _timed = true;
    _loop += duration;
}

bool InterpolateController::update(scene::Object&, const double& timeStep) {
    if (_actions.empty())
        return false;
    // An infinite step would never run out.
    if (!std::isfinite(timeStep))
        throw core::error("invalid time step");
    if (!(timeStep > 0.0))
        return true;
    if (!_timed) {
        // Nothing here spends time, so no step would ever be used up: one
        // round of poses, ending where it began.
        for (std::size_t i = 0; i < _actions.size(); ++i) {
            double left = timeStep;
            _actions[_current]->apply(_object, left);
            if (++_current == _actions.size())
                _current = 0;
        }
        return true;
    }
    double left = timeStep;
    // A whole loop brings the timeline back to where it stood, so all whole
    // loops but one are skipped; the one kept passes every Set, which puts
    // the pose where the skipped loops would have left it. Less than two
    // loops remain, and each round through the actions spends at least the
    // longest duration, so the loop below runs a bounded number of actions.
    if (left >= 2.0 * _loop)
        left = _loop + std::fmod(left, _loop);
    while (left > 0.0)
        if (_actions[_current]->apply(_object, left) && ++_current == _actions.size())
            _current = 0;
    return true;
}

} // namespace controllers
} // namespace plugins
} // namespace kivo
