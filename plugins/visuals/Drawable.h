#pragma once

#include "core/ref_ptr.h"
#include "plugins/math/boundingvolume.h"

#include <boost/scoped_ptr.hpp>

namespace kivo {
namespace plugins {
namespace visuals {

// Something a geometry node can draw. The bounding volume is in the
// drawable's own coordinates; null until a derived class sets one.
class Drawable : public core::ref_ptr<Drawable> {
public:
    Drawable() {}
    virtual ~Drawable();

    virtual void draw() = 0;
    virtual void update() {}

    const math::BoundingVolume* boundingVolume() const { return _boundingVolume.get(); }

protected:
    boost::scoped_ptr<math::BoundingVolume> _boundingVolume;
};

} // namespace visuals
} // namespace plugins
} // namespace kivo
