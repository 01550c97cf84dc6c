#pragma once

#include "plugins/visuals/Drawable.h"

#include <boost/shared_ptr.hpp>

struct GLUquadric;

namespace kivo {
namespace plugins {
namespace visuals {

// Draws another drawable's bounding sphere as a translucent sphere, textured
// with whatever 2-D texture is bound. The sphere is copied at construction
// and does not follow later changes of the drawable. Needs a current GL
// context to be made, drawn and destroyed.
class BoundingVolume : public Drawable {
public:
    // Refuses a drawable without a bounding sphere with kivo::core::error.
    explicit BoundingVolume(boost::shared_ptr<Drawable> drawable);
    ~BoundingVolume() override;
    BoundingVolume(const BoundingVolume&) = delete;
    BoundingVolume& operator=(const BoundingVolume&) = delete;

    void draw() override;

protected:
    GLUquadric* _quadric;
};

} // namespace visuals
} // namespace plugins
} // namespace kivo
