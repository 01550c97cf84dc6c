#pragma once

// A depth texture attached to a framebuffer object: render depth into the
// texture between begin() and end(), sample it later. Needs a context made
// current through the plug-in on the calling thread.

#include "core/ref_ptr.h"

#include <string>

namespace kivo {
namespace plugins {
namespace opengl {

class Framebuffer : public core::ref_ptr<Framebuffer> {
public:
    // Throws kivo::core::error with the status text when the framebuffer is
    // incomplete; what it made is deleted again.
    Framebuffer(int width = 512, int height = 512);
    virtual ~Framebuffer();

    void bind();
    // Binds the default framebuffer.
    void unbind();
    // Binds, and sets the viewport to the texture (the old one is saved).
    void begin();
    // Restores the viewport and binds the default framebuffer.
    void end();
    unsigned int texture_id();

    // The text a framebuffer completeness status is reported with.
    static std::string statusText(unsigned int status);

private:
    int _width;
    int _height;
    unsigned int _framebuffer;
    unsigned int _texture;
};

} // namespace opengl
} // namespace plugins
} // namespace kivo
