// GLEW must come before the camera's GL headers.
#include <GL/glew.h>

#include "plugins/visuals/Skybox.h"

#include "core/error.h"
#include "plugins/opengl/GlewContext.h"
#include "plugins/visuals/skyfaces.h"

#include <string>

namespace kivo {
namespace plugins {
namespace visuals {

Skybox::Skybox(boost::shared_ptr<scene::Camera> camera) : _camera(camera), _displayList(0) {
    if (!_camera)
        throw core::error("Skybox needs a camera");
    glewGetContext();
    for (unsigned index : {0, 1, 2, 4, 3})
        _textures[index].load(std::string("../data/texture/sky3/") + sky::files[index]);

    _displayList = glGenLists(1);
    glNewList(_displayList, GL_COMPILE);
    glActiveTexture(GL_TEXTURE0);
    glClientActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    glDepthMask(GL_FALSE);
    for (const sky::Face& face : sky::faces) {
        _textures[face.texture].bind();
        glBegin(GL_QUADS);
        for (const sky::Corner& c : face.corners) {
            glTexCoord2f(c.s, c.t);
            glVertex3f(c.x, c.y, c.z);
        }
        glEnd();
    }
    glDepthMask(GL_TRUE);
    glEndList();
}

Skybox::~Skybox() {
    if (!_displayList)
        return;
    // Without a live context on this thread the list cannot be named any
    // more; it goes with its context.
    try {
        glewGetContext();
        glDeleteLists(_displayList, 1);
    } catch (const core::error&) {
    }
}

void Skybox::draw() {
    glewGetContext();
    const scene::Camera::V& position = _camera->position();
    glPushMatrix();
    glTranslatef(position[0], position[1], position[2]);
    glRotatef(sky::tilt, 1.0f, 0.0f, 0.0f);
    glCallList(_displayList);
    glPopMatrix();
}

} // namespace visuals
} // namespace plugins
} // namespace kivo
