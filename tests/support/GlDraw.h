#pragma once

// GLEW first: it refuses to follow gl.h.
#include <GL/glew.h>

namespace kivo {
namespace test {

// One integer of GL state, e.g. integer(GL_ARRAY_BUFFER_BINDING).
inline GLint integer(GLenum name) {
    GLint value = 0;
    glGetIntegerv(name, &value);
    return value;
}

// Clears the depth buffer to 1 and draws the middle half of the view at
// depth 0.5 with the depth test on: what a depth target should then hold.
inline void drawMiddleQuadAtHalfDepth() {
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glBegin(GL_QUADS);
    glVertex3f(-0.5f, -0.5f, 0.0f);
    glVertex3f(0.5f, -0.5f, 0.0f);
    glVertex3f(0.5f, 0.5f, 0.0f);
    glVertex3f(-0.5f, 0.5f, 0.0f);
    glEnd();
}

} // namespace test
} // namespace kivo
