#include "plugins/resources/Texture.h"

#include <GL/glew.h>
#include <GL/glu.h>
#include <IL/il.h>

#include <log4cpp/Category.hh>

#include <cstring>
#include <fstream>

namespace kivo {
namespace plugins {
namespace resources {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.resources.texture");

// Most bytes an image may take decoded, at four bytes a pixel (an 8192 x
// 8192 RGBA image): a texture larger than that is no texture of this
// system, and a header claiming more is refused before the decoder
// allocates for it. DevIL believes a header: a 1 kB file claiming 40000 x
// 40000 pixels had it allocate and convert gigabytes (and compute sizes
// that overflow 32 bits, so GL read far past what it had).
const unsigned long long kMaxImageBytes = 256ULL << 20;

struct Dimensions {
    unsigned long long width = 0;
    unsigned long long height = 0;
};

unsigned bigEndian(const unsigned char* bytes, int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// The dimensions in a TGA's fixed 18-byte header.
bool tgaDimensions(std::istream& in, Dimensions& out) {
    unsigned char header[18];
    if (!in.read(reinterpret_cast<char*>(header), sizeof(header)))
        return false;
    out.width = unsigned(header[12]) | unsigned(header[13]) << 8;
    out.height = unsigned(header[14]) | unsigned(header[15]) << 8;
    return true;
}

// The dimensions of a JPEG's first frame header, found as the decoder finds
// it: from marker to marker, skipping fill bytes and whatever garbage lies
// between segments.
bool jpegDimensions(std::istream& in, Dimensions& out) {
    unsigned char start[2];
    if (!in.read(reinterpret_cast<char*>(start), 2) || start[0] != 0xff || start[1] != 0xd8)
        return false;
    for (;;) {
        int c = in.get();
        while (c != EOF && c != 0xff)
            c = in.get();
        while (c == 0xff)
            c = in.get();
        if (c == EOF)
            return false;
        const unsigned marker = unsigned(c);
        // A stuffed zero, restart markers and TEM stand alone.
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7))
            continue;
        // The image data or its end before any frame: nothing to read.
        if (marker == 0xda || marker == 0xd9)
            return false;
        unsigned char length[2];
        if (!in.read(reinterpret_cast<char*>(length), 2))
            return false;
        const unsigned size = bigEndian(length, 2);
        if (size < 2)
            return false;
        // SOF0 to SOF15 but DHT, JPG and DAC.
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
            unsigned char frame[5];
            if (!in.read(reinterpret_cast<char*>(frame), sizeof(frame)))
                return false;
            out.height = bigEndian(frame + 1, 2);
            out.width = bigEndian(frame + 3, 2);
            return true;
        }
        in.seekg(std::streamoff(size - 2), std::ios::cur);
    }
}

// The dimensions in a PNG's IHDR, the chunk that must come first.
bool pngDimensions(std::istream& in, Dimensions& out) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char head[24];
    if (!in.read(reinterpret_cast<char*>(head), sizeof(head)) || std::memcmp(head, signature, 8) != 0 ||
        std::memcmp(head + 12, "IHDR", 4) != 0)
        return false;
    out.width = bigEndian(head + 16, 4);
    out.height = bigEndian(head + 20, 4);
    return true;
}

// The dimensions a file of the given DevIL type claims, for the types whose
// header is read here; false when it tells none (DevIL then decides).
bool claimedDimensions(const std::string& path, ILenum type, Dimensions& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    switch (type) {
    case IL_TGA:
        return tgaDimensions(in, out);
    case IL_JPG:
        return jpegDimensions(in, out);
    case IL_PNG:
        return pngDimensions(in, out);
    default:
        return false;
    }
}

// Whether an image of these dimensions may become a texture: GL takes it
// (`maxSize` 0: no context to ask) and it is not out of all proportion.
bool acceptable(const Dimensions& d, GLint maxSize) {
    if (maxSize > 0 && (d.width > (unsigned long long)maxSize || d.height > (unsigned long long)maxSize))
        return false;
    return d.width * d.height <= kMaxImageBytes / 4;
}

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
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    // The decoder is the one DevIL picks by the extension, or else by the
    // content; its header is read here first.
    ILenum type = path.empty() ? ILenum(IL_TYPE_UNKNOWN) : ilTypeFromExt(path.c_str());
    if (type == IL_TYPE_UNKNOWN && !path.empty())
        type = ilDetermineType(path.c_str());
    Dimensions claimed;
    if (claimedDimensions(path, type, claimed) && !acceptable(claimed, maxSize)) {
        logger.warn("unable to load texture: " + path);
        return;
    }
    ILuint image = 0;
    ilGenImages(1, &image);
    ilBindImage(image);
    const auto refuse = [&] {
        ilDeleteImages(1, &image);
        logger.warn("unable to load texture: " + path);
    };
    if (!(type == IL_TYPE_UNKNOWN ? ilLoadImage(path.c_str()) : ilLoad(type, path.c_str())))
        return refuse();
    // What DevIL made of a header not read above: GL must take it, and DevIL
    // must hold every pixel it reports (its sizes are 32-bit).
    Dimensions decoded;
    decoded.width = unsigned(ilGetInteger(IL_IMAGE_WIDTH));
    decoded.height = unsigned(ilGetInteger(IL_IMAGE_HEIGHT));
    if (!acceptable(decoded, maxSize) ||
        (unsigned long long)unsigned(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)) <
            decoded.width * decoded.height * unsigned(ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL)))
        return refuse();
    // GL is handed the pixels as one byte per channel in DevIL's format:
    // 16-bit or float images would be read past their channels' meaning and
    // palette images have no GL format; both become bytes of a real format.
    ILint format = ilGetInteger(IL_IMAGE_FORMAT);
    if (format == IL_COLOUR_INDEX)
        format = ilGetInteger(IL_PALETTE_BPP) == 4 ? IL_RGBA : IL_RGB;
    if (format != ilGetInteger(IL_IMAGE_FORMAT) || ilGetInteger(IL_IMAGE_TYPE) != IL_UNSIGNED_BYTE) {
        if (!ilConvertImage(format, IL_UNSIGNED_BYTE))
            return refuse();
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
