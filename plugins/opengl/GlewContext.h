#pragma once

// The extension record of a GL context. Every module reaches the GL
// extensions (framebuffer objects, buffer objects, float textures) only
// after glewGetContext() has confirmed that its thread has a context made
// current through the plug-in, and reads here what that context offers.

#include <atomic>
#include <string>

struct GLEWContextStruct {
    // False once the context it belongs to is destroyed.
    std::atomic<bool> alive{true};
    std::string version;
    std::string renderer;
    bool framebufferObject = false;
    bool vertexBufferObject = false;
    bool textureFloat = false;
};

// The record made current last on the calling thread. Throws
// kivo::core::error when the thread has none, or when its context is gone.
GLEWContextStruct* glewGetContext();
