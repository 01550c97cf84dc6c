#pragma once

#include "plugins/scene/Object.h"

#include <boost/shared_ptr.hpp>

namespace kivo {
namespace plugins {
namespace controllers {

// Hands every update to an application callback with nothing but the time
// step.
class SimpleNodeController : public scene::Controller {
public:
    // Returns whether it changed the object's local transformation.
    typedef bool (*Callback)(boost::shared_ptr<scene::Object> object, const double& timeStep);

    // Refuses an empty object or callback.
    SimpleNodeController(boost::shared_ptr<scene::Object> object, Callback callback);
    ~SimpleNodeController() override;

    // The pass's update: the same as update(timeStep), for the controller's
    // own object.
    bool update(scene::Object& object, const double& timeStep) override;
    virtual bool update(const double& timeStep);

private:
    boost::shared_ptr<scene::Object> _object;
    Callback _callback;
};

} // namespace controllers
} // namespace plugins
} // namespace kivo
