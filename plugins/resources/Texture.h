#pragma once

// A two-dimensional GL texture loaded from an image file through DevIL, and
// its wrap and filter settings, which take effect at the next load. Needs a
// current GL context on the calling thread.
// Load the plug-in kivo.plugins.resources first: it initialises DevIL,
// without which load throws kivo::core::error.

#include <string>

namespace kivo {
namespace plugins {
namespace resources {

enum TextureWrapMode : int { REPEAT = 0, MIRRORED_REPEAT = 1, CLAMP = 2, CLAMP_TO_EDGE = 3 };

class Texture {
public:
    Texture();
    ~Texture();

    // A value outside the enumeration is kept but leaves the wrap values.
    void setTextureWrapMode(const TextureWrapMode& mode);
    void enableHighDetail(bool on);
    void enableMipMapping(bool on);
    void enableBlending(bool on);

    // Replaces the texture of an earlier load. A file that is not a
    // regular file, or that DevIL cannot read, leaves the texture as it was
    // and logs a warning with the path and the reason. TGA, JPEG, PNG and
    // BMP images load, their rows in the order the file stores them; their
    // header is read before DevIL decodes them, and an image wider or
    // higher than the context's GL_MAX_TEXTURE_SIZE, claiming more pixels
    // than its file holds, or of a kind DevIL reads wrongly, is refused
    // there. Other formats are refused. Throws kivo::core::error, before
    // anything else, while DevIL is not initialised (neither the plug-in
    // nor the host called ilInit).
    void load(const std::string& path);
    void bind();
    // Disables 2D texturing; the binding stays.
    void unbind();
    unsigned int texture_id();

private:
    unsigned int _id;
    TextureWrapMode _wrapMode;
    int _magFilter;
    int _minFilter;
    int _wrapS;
    int _wrapT;
    bool _mipMapping;
    bool _blending;
    bool _highDetail;
};

} // namespace resources
} // namespace plugins
} // namespace kivo
