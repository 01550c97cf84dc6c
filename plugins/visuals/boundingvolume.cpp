/*
 * Draws a copy of a drawable's bounding sphere as a half-transparent white GLU sphere, textured
 * through the quadric's own texture coordinates.
 */
#include "plugins/visuals/BoundingVolume.h"

#include "core/error.h"
#include "plugins/opengl/GlewContext.h"

#include <GL/glew.h>
#include <GL/glu.h>

namespace kivo {
namespace plugins {
namespace visuals {

BoundingVolume::BoundingVolume(boost::shared_ptr<Drawable> drawable) : _quadric(nullptr) {
    const math::BoundingSphere* sphere =
        drawable ? dynamic_cast<const math::BoundingSphere*>(drawable->boundingVolume()) : nullptr;
    if (!sphere)
        throw core::error("BoundingVolume needs a drawable with a bounding sphere");
    glewGetContext();
    _quadric = gluNewQuadric();
    gluQuadricTexture(_quadric, GL_TRUE);
    glTexGeni(GL_S, GL_TEXTURE_GEN_MODE, GL_SPHERE_MAP);
    glTexGeni(GL_T, GL_TEXTURE_GEN_MODE, GL_SPHERE_MAP);
    _boundingVolume.reset(new math::BoundingSphere(*sphere));
}

BoundingVolume::~BoundingVolume() { gluDeleteQuadric(_quadric); }

void BoundingVolume::draw() {
    glewGetContext();
    // The constructor only ever stores a BoundingSphere, so this cast holds.
    const math::BoundingSphere& sphere = static_cast<const math::BoundingSphere&>(*_boundingVolume);
    glPushMatrix();
    // Alpha 0.5 gives the translucency; the colour goes back to opaque white afterwards so that
    // later drawing is not tinted.
    glColor4f(1.0f, 1.0f, 1.0f, 0.5f);
    glEnable(GL_TEXTURE_2D);
    glTranslatef(sphere._center[0], sphere._center[1], sphere._center[2]);
    // The sphere has 16 slices and 16 stacks.
    gluSphere(_quadric, sphere._radius, 16, 16);
    glDisable(GL_TEXTURE_2D);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glPopMatrix();
}

} // namespace visuals
} // namespace plugins
} // namespace kivo
