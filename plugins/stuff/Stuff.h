#pragma once

#include "core/Plugin.h"
#include "core/ref_ptr.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace opengl {
class View;
}
namespace stuff {

// Something that sets up a view and draws into it with the GL context
// current on the calling thread. The second pointer of the drawing
// operations carries whatever a host wants to hand on; the examples here
// ignore it.
class DrawingExample : public core::ref_ptr<DrawingExample> {
public:
    typedef boost::shared_ptr<opengl::View> ViewPtr;
    typedef boost::shared_ptr<void> UserPtr;

    virtual ~DrawingExample();
    virtual void render(ViewPtr view, UserPtr second) = 0;
    virtual void setupFrame(ViewPtr view, UserPtr second) = 0;
    virtual void drawGeometry(ViewPtr view, UserPtr second) = 0;
    // Angles in degrees, applied about x, then y, then z.
    virtual void setRotation(float x, float y, float z) = 0;
    virtual void rotate(float x, float y, float z) = 0;
    virtual bool isRotating() = 0;
    virtual void setRotating(bool rotating) = 0;
};

// The example drawers plug-in's interface.
class Stuff : public core::Plugin {
public:
    static std::string pluginName() { return "kivo.plugins.stuff"; }

    virtual ~Stuff();
    // A new drawer of the given name; throws kivo::core::error
    // "no such example drawer" for an unknown one.
    virtual boost::shared_ptr<DrawingExample> exampleDrawer(const std::string& name) = 0;
};

} // namespace stuff
} // namespace plugins
} // namespace kivo
