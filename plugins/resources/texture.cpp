#include "plugins/resources/Texture.h"
#include "plugins/resources/regularfile.h"

#include <GL/glew.h>
#include <GL/glu.h>
#include <IL/il.h>

#include <log4cpp/Category.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace kivo {
namespace plugins {
namespace resources {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.resources.texture");

// DevIL believes what a header says: it allocates for the size it claims,
// reads a TGA's colour-map length as a signed number, and reports success
// for a file that ends before its pixels do (leaving the rest of the image
// as the allocator gave it). So a file is read here first, and whatever of
// it DevIL would believe is checked against what GL takes and what the file
// holds; only formats read this way are handed to DevIL at all.

// Reads a file by offset, through a small buffer: enough to walk the
// packets of a run-length image or the segments of a JPEG without reading
// more of the file than the walk needs.
class Source {
public:
    Source(int fd, unsigned long long size) : _fd(fd), _size(size) {}

    unsigned long long size() const { return _size; }
    unsigned long long position() const { return _position; }
    bool atEnd() const { return _position >= _size; }

    // The next byte, or EOF past the end.
    int get() {
        if (_position >= _bufferStart + _bufferLength && !fill())
            return EOF;
        return _buffer[_position++ - _bufferStart];
    }

    bool read(unsigned char* out, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const int c = get();
            if (c == EOF)
                return false;
            out[i] = static_cast<unsigned char>(c);
        }
        return true;
    }

    // Skips `count` bytes; false when the file ends first.
    bool skip(unsigned long long count) {
        if (count > _size - _position)
            return false;
        _position += count;
        return true;
    }

    void seek(unsigned long long position) { _position = position; }

private:
    bool fill() {
        if (_position >= _size)
            return false;
        ssize_t got;
        do
            got = pread(_fd, _buffer, sizeof(_buffer), off_t(_position));
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return false;
        _bufferStart = _position;
        _bufferLength = size_t(got);
        return true;
    }

    int _fd;
    unsigned long long _size;
    unsigned long long _position = 0;
    unsigned long long _bufferStart = 0;
    size_t _bufferLength = 0;
    unsigned char _buffer[64 * 1024];
};

unsigned bigEndian(const unsigned char* bytes, int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

unsigned littleEndian(const unsigned char* bytes, int count) {
    unsigned value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

std::string size(unsigned long long width, unsigned long long height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// Why an image of these dimensions cannot become a texture, or "": GL must
// take each side (`maxSize` 0: no context to ask), and the image decoded
// at four bytes a pixel must fit the 32-bit sizes of DevIL and GL.
std::string dimensionsRefused(unsigned long long width, unsigned long long height, GLint maxSize) {
    if (width == 0 || height == 0)
        return size(width, height) + " pixels: no image";
    if (maxSize > 0 && (width > (unsigned long long)maxSize || height > (unsigned long long)maxSize))
        return size(width, height) + " pixels, over the " + std::to_string(maxSize) + " GL takes on a side";
    if (width * height > (unsigned long long)INT_MAX / 4)
        return size(width, height) + " pixels, over the 2 GB that sizes of 32 bits can count";
    return "";
}

// The refusal of a header claiming more pixels than its file holds.
std::string moreThanItHolds(unsigned long long width, unsigned long long height, unsigned long long bytes) {
    return size(width, height) + " pixels, more than its " + std::to_string(bytes) + " bytes can hold";
}

// TGA: an 18-byte header, an identification field, a colour map (which
// DevIL reads for colour-mapped images only), then the pixels as stored or
// in run-length packets of up to 128 pixels.
std::string tgaRefused(Source& in, GLint maxSize) {
    unsigned char h[18];
    if (!in.read(h, sizeof(h)))
        return "shorter than a TGA header";
    const unsigned idLength = h[0];
    const unsigned type = h[2];
    // DevIL reads the colour map's length as a signed 16-bit number.
    const int mapLength = int(short(littleEndian(h + 5, 2)));
    const unsigned mapBits = h[7];
    const unsigned width = littleEndian(h + 12, 2), height = littleEndian(h + 14, 2);
    const unsigned bits = h[16];
    const bool mapped = type == 1 || type == 9, truecolour = type == 2 || type == 10, grey = type == 3 || type == 11;
    const bool runLength = type >= 9;
    if (!mapped && !truecolour && !grey)
        return "TGA image type " + std::to_string(type) + " is not one DevIL decodes";
    // The pixel sizes DevIL turns into a real format: an index into the
    // map, a true-colour pixel, a grey byte.
    if ((mapped && bits != 8) || (truecolour && bits != 15 && bits != 16 && bits != 24 && bits != 32) ||
        (grey && bits != 8))
        return "TGA image type " + std::to_string(type) + " with " + std::to_string(bits) + "-bit pixels";
    const std::string refused = dimensionsRefused(width, height, maxSize);
    if (!refused.empty())
        return refused;
    unsigned long long start = 18 + idLength;
    if (mapped) {
        if (mapBits != 16 && mapBits != 24 && mapBits != 32)
            return "colour map of " + std::to_string(mapBits) + "-bit entries";
        if (mapLength <= 0)
            return "colour map of " + std::to_string(mapLength) + " entries";
        start += (unsigned long long)mapLength * (mapBits / 8);
    }
    const unsigned long long pixels = (unsigned long long)width * height;
    const unsigned pixelBytes = (bits + 7) / 8;
    if (start > in.size())
        return "colour map of " + std::to_string(mapLength) + " entries, more than its " +
               std::to_string(in.size()) + " bytes hold";
    const unsigned long long data = in.size() - start;
    if (!runLength)
        return pixels * pixelBytes > data ? moreThanItHolds(width, height, in.size()) : "";
    // A packet of one header byte and one pixel stands for at most 128.
    if (pixels > data / (1 + pixelBytes) * 128 + 128)
        return moreThanItHolds(width, height, in.size());
    // DevIL reads packets until the image is full, and takes the end of the
    // file for data: each packet must be there.
    in.seek(start);
    for (unsigned long long done = 0; done < pixels;) {
        const int packet = in.get();
        if (packet == EOF)
            return "run-length data ends after " + std::to_string(done) + " of " + size(width, height) + " pixels";
        const unsigned count = (unsigned(packet) & 0x7f) + 1;
        if (!in.skip(packet & 0x80 ? pixelBytes : (unsigned long long)count * pixelBytes))
            return "run-length data ends after " + std::to_string(done) + " of " + size(width, height) + " pixels";
        done += count;
    }
    return "";
}

// Scans a progressive JPEG may have, well past the ten or so of the usual
// scripts: each scan is a pass over the whole image, so thousands of empty
// ones cost minutes.
const unsigned kMaxJpegScans = 100;

// JPEG: segments from marker to marker; after each start of scan, its
// entropy-coded data up to the next marker. The decoder stops at the end of
// the file as if the image ended there and leaves the rest unwritten, so
// the end-of-image marker must be there. Huffman coding spends at least one
// bit on each 8 x 8 block of the full-size component, which bounds the
// pixels a file can hold; arithmetic coding has no such bound and is not
// taken, nor the lossless and hierarchical processes DevIL's decoder lacks.
std::string jpegRefused(Source& in, GLint maxSize) {
    unsigned char start[2];
    if (!in.read(start, 2) || start[0] != 0xff || start[1] != 0xd8)
        return "no JPEG start-of-image marker";
    bool frame = false;
    unsigned width = 0, height = 0, scans = 0;
    for (;;) {
        // The next marker: fill bytes and whatever lies between segments
        // skipped, as the decoder does; in entropy-coded data a stuffed
        // zero and the restart markers belong to the data.
        int c = in.get();
        for (;;) {
            while (c != EOF && c != 0xff)
                c = in.get();
            while (c == 0xff)
                c = in.get();
            if (c == EOF)
                return "the JPEG data ends before its end-of-image marker";
            if (c != 0x00 && c != 0x01 && !(c >= 0xd0 && c <= 0xd7))
                break;
            c = in.get();
        }
        const unsigned marker = unsigned(c);
        if (marker == 0xd9)
            return frame ? "" : "no JPEG frame header";
        unsigned char length[2];
        if (!in.read(length, 2))
            return "the JPEG data ends before its end-of-image marker";
        const unsigned segment = bigEndian(length, 2);
        if (segment < 2)
            return "a JPEG segment of length " + std::to_string(segment);
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
            if (marker != 0xc0 && marker != 0xc1 && marker != 0xc2)
                return "JPEG process " + std::to_string(marker - 0xc0) + " (lossless, hierarchical or arithmetic)";
            if (frame)
                return "a second JPEG frame header";
            unsigned char header[5];
            if (segment < 2 + sizeof(header) || !in.read(header, sizeof(header)))
                return "a JPEG frame header cut short";
            frame = true;
            height = bigEndian(header + 1, 2);
            width = bigEndian(header + 3, 2);
            const std::string refused = dimensionsRefused(width, height, maxSize);
            if (!refused.empty())
                return refused;
            if ((unsigned long long)width * height > in.size() * 512)
                return moreThanItHolds(width, height, in.size());
            if (!in.skip(segment - 2 - sizeof(header)))
                return "the JPEG data ends before its end-of-image marker";
            continue;
        }
        if (marker == 0xcc)
            return "JPEG arithmetic coding";
        if (marker == 0xda) {
            if (!frame)
                return "a JPEG scan before its frame header";
            if (++scans > kMaxJpegScans)
                return "more than " + std::to_string(kMaxJpegScans) + " JPEG scans";
        }
        if (!in.skip(segment - 2))
            return "the JPEG data ends before its end-of-image marker";
    }
}

// PNG: the header chunk comes first; the pixels, a filter byte on each row,
// are deflated, which expands at most 1032 to 1.
std::string pngRefused(Source& in, GLint maxSize) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char head[26];
    if (!in.read(head, sizeof(head)) || std::memcmp(head, signature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0)
        return "no PNG header";
    const unsigned width = bigEndian(head + 16, 4), height = bigEndian(head + 20, 4);
    const std::string refused = dimensionsRefused(width, height, maxSize);
    if (!refused.empty())
        return refused;
    static const unsigned channels[7] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned depth = head[24], colourType = head[25];
    if (colourType > 6 || channels[colourType] == 0 || depth == 0 || depth > 16)
        return "PNG colour type " + std::to_string(colourType) + " of depth " + std::to_string(depth);
    const unsigned long long row = ((unsigned long long)width * channels[colourType] * depth + 7) / 8;
    if (height * (1 + row) > in.size() * 1032)
        return moreThanItHolds(width, height, in.size());
    return "";
}

// BMP: uncompressed true-colour pixels after a Windows information header,
// rows padded to four bytes, from the offset the file header gives.
std::string bmpRefused(Source& in, GLint maxSize) {
    unsigned char h[54];
    if (!in.read(h, sizeof(h)) || h[0] != 'B' || h[1] != 'M')
        return "no BMP header";
    const unsigned long long offset = littleEndian(h + 10, 4);
    const unsigned headerSize = littleEndian(h + 14, 4);
    const long long width = int(littleEndian(h + 18, 4));
    // Negative for rows stored top-down.
    const long long height = int(littleEndian(h + 22, 4));
    const unsigned bits = littleEndian(h + 28, 2), compression = littleEndian(h + 30, 4);
    if (headerSize < 40 || compression != 0 || (bits != 24 && bits != 32))
        return "BMP of " + std::to_string(bits) + "-bit pixels, compression " + std::to_string(compression) +
               ": only uncompressed 24 and 32-bit BMP images are taken";
    if (width < 0)
        return "BMP width " + std::to_string(width);
    const unsigned long long rows = (unsigned long long)(height < 0 ? -height : height);
    const std::string refused = dimensionsRefused((unsigned long long)width, rows, maxSize);
    if (!refused.empty())
        return refused;
    const unsigned long long row = ((unsigned long long)width * bits + 31) / 32 * 4;
    if (offset > in.size() || row * rows > in.size() - offset)
        return moreThanItHolds((unsigned long long)width, rows, in.size());
    return "";
}

// Why the file of this DevIL type cannot become a texture, or "".
std::string headerRefused(Source& in, ILenum type, GLint maxSize) {
    switch (type) {
    case IL_TGA:
        return tgaRefused(in, maxSize);
    case IL_JPG:
        return jpegRefused(in, maxSize);
    case IL_PNG:
        return pngRefused(in, maxSize);
    case IL_BMP:
        return bmpRefused(in, maxSize);
    default:
        return "not a TGA, JPEG, PNG or BMP image: no other format is checked before it is decoded";
    }
}

// The file at `path`, taken only when it is a regular file (a FIFO or a
// device would stop the thread at open or at the first read), with its
// status; the stream DevIL reads from it blocks as usual.
FILE* openRegular(const std::string& path, struct stat& status, std::string& refused) {
    FileRefusal refusal;
    const int fd = openRegularFile(path, refusal);
    if (fd < 0) {
        refused = refusal == FileRefusal::cannotOpen ? std::strerror(errno) : "not a regular file";
        return nullptr;
    }
    if (fstat(fd, &status) != 0) {
        refused = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        refused = std::strerror(errno);
        close(fd);
    }
    return file;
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
    const auto refuse = [&](const std::string& why) { logger.warn("unable to load texture: " + path + ": " + why); };
    struct stat status;
    std::string refused;
    FILE* const file = openRegular(path, status, refused);
    if (file == nullptr)
        return refuse(refused);
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    // The decoder is the one DevIL picks by the extension, or else by the
    // content; what it will believe of the header is read here first.
    ILenum type = ilTypeFromExt(path.c_str());
    if (type == IL_TYPE_UNKNOWN)
        type = ilDetermineTypeF(file);
    {
        Source in(fileno(file), (unsigned long long)status.st_size);
        refused = headerRefused(in, type, maxSize);
    }
    if (!refused.empty()) {
        std::fclose(file);
        return refuse(refused);
    }
    ILuint image = 0;
    ilGenImages(1, &image);
    ilBindImage(image);
    std::rewind(file);
    const bool loaded = ilLoadF(type, file);
    std::fclose(file);
    const auto drop = [&](const std::string& why) {
        ilDeleteImages(1, &image);
        refuse(why);
    };
    if (!loaded)
        return drop("DevIL cannot decode it (error " + std::to_string(ilGetError()) + ")");
    // What DevIL made of it: GL must take it, and DevIL must hold every
    // pixel it reports (its sizes are 32-bit).
    const unsigned long long decodedWidth = unsigned(ilGetInteger(IL_IMAGE_WIDTH));
    const unsigned long long decodedHeight = unsigned(ilGetInteger(IL_IMAGE_HEIGHT));
    refused = dimensionsRefused(decodedWidth, decodedHeight, maxSize);
    if (!refused.empty())
        return drop("decoded as " + refused);
    const unsigned long long needed =
        decodedWidth * decodedHeight * unsigned(ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL));
    if ((unsigned long long)unsigned(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)) < needed)
        return drop("decoded into fewer bytes than " + size(decodedWidth, decodedHeight) + " pixels need");
    // Indices past the end of the palette would have the conversion below
    // read past it.
    ILint format = ilGetInteger(IL_IMAGE_FORMAT);
    if (format == IL_COLOUR_INDEX) {
        const ILint colours = ilGetInteger(IL_PALETTE_NUM_COLS);
        const ILubyte* data = ilGetData();
        bool within = ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL) == 1 && colours > 0 && data != nullptr;
        for (unsigned long long i = 0; within && i < needed; ++i)
            within = data[i] < colours;
        if (!within)
            return drop("colour indices past its palette of " + std::to_string(colours) + " colours");
    }
    // GL is handed the pixels as one byte per channel in DevIL's format:
    // 16-bit or float images would be read past their channels' meaning and
    // palette images have no GL format; both become bytes of a real format.
    if (format == IL_COLOUR_INDEX)
        format = ilGetInteger(IL_PALETTE_BPP) == 4 ? IL_RGBA : IL_RGB;
    if (format != ilGetInteger(IL_IMAGE_FORMAT) || ilGetInteger(IL_IMAGE_TYPE) != IL_UNSIGNED_BYTE) {
        if (!ilConvertImage(format, IL_UNSIGNED_BYTE))
            return drop("DevIL cannot convert it to bytes (error " + std::to_string(ilGetError()) + ")");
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
