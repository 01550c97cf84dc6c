#include "plugins/resources/Texture.h"

#include <GL/glew.h>
#include <GL/glu.h>
#include <IL/il.h>

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace resources {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.resources.texture");

} // namespace

Texture::Texture()
    : _id(0), _wrapMode(CLAMP_TO_EDGE), _magFilter(GL_LINEAR), _minFilter(GL_LINEAR_MIPMAP_LINEAR),
      _wrapS(GL_CLAMP_TO_EDGE), _wrapT(GL_CLAMP_TO_EDGE), _mipMapping(true), _blending(true), _highDetail(true) {}

Texture::~Texture() {
    if (_id != 0)
        glDeleteTextures(1, &_id);
}

void Texture::setTextureWrapMode(const TextureWrapMode& mode) {
    static const GLint wraps[] = {GL_REPEAT, GL_MIRRORED_REPEAT, GL_CLAMP, GL_CLAMP_TO_EDGE};
    _wrapMode = mode;
    if (mode >= REPEAT && mode <= CLAMP_TO_EDGE)
        _wrapS = _wrapT = wraps[mode];
}

void Texture::enableHighDetail(bool on) {
    _highDetail = on;
    _magFilter = on ? GL_LINEAR : GL_NEAREST;
    if (_mipMapping)
        _minFilter = on ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
    else
        _minFilter = _magFilter;
}

void Texture::enableMipMapping(bool on) {
    _mipMapping = on;
    if (on)
        _minFilter = _minFilter == GL_NEAREST ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR;
    else
        _minFilter = _minFilter == GL_NEAREST_MIPMAP_NEAREST ? GL_NEAREST : GL_LINEAR;
}

void Texture::enableBlending(bool on) { _blending = on; }

void Texture::load(const std::string& path) {
    ILuint image = 0;
    ilGenImages(1, &image);
    ilBindImage(image);
    if (!ilLoadImage(path.c_str())) {
        ilDeleteImages(1, &image);
        logger.warn("unable to load texture: " + path);
        return;
    }
    // GL is handed the pixels as one byte per channel in DevIL's format:
    // 16-bit or float images would be read past their channels' meaning and
    // palette images have no GL format; both become bytes of a real format.
    ILint format = ilGetInteger(IL_IMAGE_FORMAT);
    if (format == IL_COLOUR_INDEX)
        format = ilGetInteger(IL_PALETTE_BPP) == 4 ? IL_RGBA : IL_RGB;
    if (format != ilGetInteger(IL_IMAGE_FORMAT) || ilGetInteger(IL_IMAGE_TYPE) != IL_UNSIGNED_BYTE) {
        if (!ilConvertImage(format, IL_UNSIGNED_BYTE)) {
            ilDeleteImages(1, &image);
            logger.warn("unable to load texture: " + path);
            return;
        }
    }
    const GLint width = ilGetInteger(IL_IMAGE_WIDTH);
    const GLint height = ilGetInteger(IL_IMAGE_HEIGHT);
    const GLint bytesPerPixel = ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL);

    // The texture of an earlier load goes; its name is freed only after the
    // new one is made, so the two never share a name.
    const GLuint previous = _id;
    glGenTextures(1, &_id);
    if (previous != 0)
        glDeleteTextures(1, &previous);
    bind();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, _wrapS);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, _wrapT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, _magFilter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, _minFilter);
    // DevIL packs rows tightly; with GL's default alignment a row of an odd
    // width would be read skewed and past the end of the pixels.
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (_mipMapping)
        gluBuild2DMipmaps(GL_TEXTURE_2D, bytesPerPixel, width, height, format, GL_UNSIGNED_BYTE, ilGetData());
    else
        glTexImage2D(GL_TEXTURE_2D, 0, bytesPerPixel, width, height, 0, format, GL_UNSIGNED_BYTE, ilGetData());
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    ilDeleteImages(1, &image);
    unbind();
}

void Texture::bind() { glBindTexture(GL_TEXTURE_2D, _id); }

void Texture::unbind() { glDisable(GL_TEXTURE_2D); }

unsigned int Texture::texture_id() { return _id; }

} // namespace resources
} // namespace plugins
} // namespace kivo
