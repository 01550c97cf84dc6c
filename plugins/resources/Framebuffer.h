#pragma once

// A framebuffer object whose only attachment is a depth texture, for
// rendering depth into a texture. The depth texture compares with LEQUAL
// and reads as intensity. Needs a context made current through the OpenGL
// plug-in on the calling thread.

#include "core/ref_ptr.h"

namespace kivo {
namespace plugins {
namespace resources {

class Framebuffer : public core::ref_ptr<Framebuffer> {
public:
    // Leaves the new framebuffer bound. Throws kivo::core::error with the
    // status text when it is incomplete; what it made is deleted again.
    Framebuffer(int width = 512, int height = 512);
    virtual ~Framebuffer();

    void bind();
    void unbind();
    // Binds, and sets the viewport to the texture (the old one is saved).
    void begin();
    // Restores the viewport and binds framebuffer 0.
    void end();
    unsigned int texture_id();

private:
    int _width;
    int _height;
    unsigned int _framebuffer;
    unsigned int _depthTexture;
};

} // namespace resources
} // namespace plugins
} // namespace kivo
