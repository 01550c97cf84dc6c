#include "plugins/resources/Texture.h"

#include "core/error.h"
#include "plugins/resources/devil.h"
#include "plugins/resources/regularfile.h"

#include <GL/glew.h>
#include <GL/glu.h>
#include <IL/il.h>

#include <log4cpp/Category.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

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

// What the header walk learns that loading the image needs.
struct Layout {
    // A JPEG of four components: DevIL hands over its C, M, Y and K as
    // RGBA, in Adobe's convention (0 is full ink).
    bool ink = false;
    // A true-colour or grey TGA that carries a colour map (DevIL would read
    // the map as pixels), or a 1 or 4-bit BMP whose palette is shorter than
    // the 2 or 16 colours DevIL reads: DevIL is shown `head` (for the TGA
    // the header without the map and the identification field, for the BMP
    // the header and the palette filled up), then the file from `pixels` on.
    bool spliced = false;
    std::string head;
    unsigned long long pixels = 0;
    // The colours a palette BMP holds (0: not one): DevIL reads 16 for any
    // 4-bit image, the indices past the file's ones included.
    unsigned long long colours = 0;
};

// TGA: an 18-byte header, an identification field, a colour map (which
// DevIL reads for colour-mapped images only), then the pixels as stored or
// in run-length packets of up to 128 pixels.
std::string tgaRefused(Source& in, GLint maxSize, Layout& layout) {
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
    const std::string idPastTheEnd = "identification field of " + std::to_string(idLength) +
                                     " bytes, past the end of its " + std::to_string(in.size()) + " bytes";
    if (start > in.size())
        return idPastTheEnd;
    const auto mapPastTheEnd = [&](long long entries) {
        return "colour map of " + std::to_string(entries) + " entries, more than its " + std::to_string(in.size()) +
               " bytes hold";
    };
    if (mapped) {
        // DevIL reads a 16-bit map into its first entry only, leaving the
        // rest as the allocator gave it.
        if (mapBits != 24 && mapBits != 32)
            return "colour map of " + std::to_string(mapBits) + "-bit entries, which DevIL does not decode";
        if (mapLength <= 0)
            return "colour map of " + std::to_string(mapLength) + " entries";
        start += (unsigned long long)mapLength * (mapBits / 8);
        if (start > in.size())
            return mapPastTheEnd(mapLength);
    } else if (h[1] == 1) {
        // The map of an image that needs none is skipped; DevIL would take
        // it for the first pixels.
        const unsigned entries = littleEndian(h + 5, 2);
        start += (unsigned long long)entries * ((mapBits + 7) / 8);
        if (start > in.size())
            return mapPastTheEnd(entries);
        layout.spliced = true;
        layout.head.assign(reinterpret_cast<const char*>(h), sizeof(h));
        // No map: its type, first entry, length and entry size.
        std::fill(layout.head.begin() + 1, layout.head.begin() + 2, '\0');
        std::fill(layout.head.begin() + 3, layout.head.begin() + 8, '\0');
        std::string id(idLength, '\0');
        if (!in.read(reinterpret_cast<unsigned char*>(&id[0]), idLength))
            return idPastTheEnd;
        layout.head += id;
        layout.pixels = start;
    }
    const unsigned long long pixels = (unsigned long long)width * height;
    const unsigned pixelBytes = (bits + 7) / 8;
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
// bit on each 8 x 8 block of the full-size component (in a progressive
// image, in its first DC scan), which bounds the pixels the scans can
// hold; the rest of the file (application data, comments, tables) holds
// none. Arithmetic coding has no such bound and is not taken, nor the
// lossless and hierarchical processes DevIL's decoder lacks.
std::string jpegRefused(Source& in, GLint maxSize, Layout& layout) {
    unsigned char start[2];
    if (!in.read(start, 2) || start[0] != 0xff || start[1] != 0xd8)
        return "no JPEG start-of-image marker";
    bool frame = false, inScan = false;
    unsigned width = 0, height = 0, scans = 0;
    unsigned long long scanBytes = 0;
    for (;;) {
        // The next marker: fill bytes and whatever lies between segments
        // skipped, as the decoder does; in entropy-coded data a stuffed
        // zero and the restart markers belong to the data.
        const unsigned long long dataStart = in.position();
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
        // What lay before the marker and its 0xff.
        if (inScan && in.position() >= dataStart + 2)
            scanBytes += in.position() - dataStart - 2;
        inScan = false;
        if (marker == 0xd9) {
            if (!frame)
                return "no JPEG frame header";
            if ((unsigned long long)width * height > scanBytes * 512)
                return size(width, height) + " pixels, more than the " + std::to_string(scanBytes) +
                       " bytes of its scans can hold";
            return "";
        }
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
            unsigned char header[6];
            if (segment < 2 + sizeof(header) || !in.read(header, sizeof(header)))
                return "a JPEG frame header cut short";
            frame = true;
            height = bigEndian(header + 1, 2);
            width = bigEndian(header + 3, 2);
            layout.ink = header[5] == 4;
            const std::string refused = dimensionsRefused(width, height, maxSize);
            if (!refused.empty())
                return refused;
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
        inScan = marker == 0xda;
    }
}

// A PNG chunk for a message: "its" and the type's four letters, or the
// type's bytes in hex when they are not letters.
std::string pngChunk(const unsigned char* type) {
    if (std::all_of(type, type + 4, [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }))
        return "its " + std::string(reinterpret_cast<const char*>(type), 4) + " chunk";
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%08x", bigEndian(type, 4));
    return "a chunk of type " + std::string(hex);
}

// PNG: the header chunk comes first; the pixels, a filter byte on each row,
// are deflated, which expands at most 1032 to 1. Then the chunks, each a
// length, a type, that many bytes and a checksum, up to the end chunk.
// DevIL's reader does not stop at the end of the file: given a PNG cut in or
// after a chunk before its pixels, it goes on reading lengths and checksums
// past it for minutes. So every chunk must lie inside the file, up to and
// including IEND, with the pixel data (IDAT) before it.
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
    bool pixels = false;
    in.seek(8);
    for (;;) {
        unsigned char chunk[8];
        if (!in.read(chunk, sizeof(chunk)))
            return "the PNG data ends before its IEND chunk";
        const unsigned long long length = bigEndian(chunk, 4);
        // The chunk's data and its four-byte checksum.
        if (!in.skip(length + 4))
            return "the PNG data ends inside " + pngChunk(chunk + 4);
        if (std::memcmp(chunk + 4, "IEND", 4) == 0)
            return pixels ? "" : "no PNG IDAT chunk before its IEND chunk: no pixels";
        pixels = pixels || std::memcmp(chunk + 4, "IDAT", 4) == 0;
    }
}

// The BMP information headers by their size, as the writers of each name
// them; DevIL reads only the 40-byte Windows one (any other it takes for an
// OS/2 header, and reads wrongly).
std::string bmpHeaderName(unsigned size) {
    switch (size) {
    case 12:
        return "an OS/2 1.x header (12 bytes)";
    case 16:
    case 64:
        return "an OS/2 2.x header (" + std::to_string(size) + " bytes)";
    case 52:
        return "a V2 header (52 bytes)";
    case 56:
        return "a V3 header (56 bytes)";
    case 108:
        return "a V4 header (108 bytes)";
    case 124:
        return "a V5 header (124 bytes)";
    default:
        return "an information header of " + std::to_string(size) + " bytes";
    }
}

// BMP: a 14-byte file header, the 40-byte Windows information header, for
// 32-bit bit fields the three colour masks, for 1, 4 and 8-bit pixels the
// palette, then uncompressed rows padded to four bytes from the offset the
// file header gives.
std::string bmpRefused(Source& in, GLint maxSize, Layout& layout) {
    unsigned char h[54];
    if (!in.read(h, 18) || h[0] != 'B' || h[1] != 'M')
        return "no BMP header";
    const unsigned headerSize = littleEndian(h + 14, 4);
    if (headerSize != 40)
        return "BMP with " + bmpHeaderName(headerSize) +
               ", which DevIL does not read (it reads the 40-byte Windows header only)";
    if (!in.read(h + 18, sizeof(h) - 18))
        return "BMP header cut short";
    const unsigned long long offset = littleEndian(h + 10, 4);
    const long long width = int(littleEndian(h + 18, 4));
    // Negative for rows stored top-down.
    const long long height = int(littleEndian(h + 22, 4));
    const unsigned bits = littleEndian(h + 28, 2), compression = littleEndian(h + 30, 4);
    const unsigned long long declared = littleEndian(h + 46, 4);
    const bool palette = bits == 1 || bits == 4 || bits == 8;
    if (!(compression == 0 && (palette || bits == 24 || bits == 32)) && !(compression == 3 && bits == 32))
        return "BMP of " + std::to_string(bits) + "-bit pixels, compression " + std::to_string(compression) +
               ": only uncompressed 1, 4, 8, 24 and 32-bit BMP images and 32-bit bit fields are taken";
    if (width < 0)
        return "BMP width " + std::to_string(width);
    const unsigned long long rows = (unsigned long long)(height < 0 ? -height : height);
    const std::string refused = dimensionsRefused((unsigned long long)width, rows, maxSize);
    if (!refused.empty())
        return refused;
    if (compression == 3) {
        // DevIL reads the masks from the 12 bytes before the pixels, where a
        // 40-byte header puts them; it keeps eight bits of each.
        static const unsigned char standard[12] = {0, 0, 0xff, 0, 0, 0xff, 0, 0, 0xff, 0, 0, 0};
        unsigned char masks[12], read[12];
        if (offset < sizeof(h) + sizeof(masks) || !in.read(masks, sizeof(masks)))
            return "BMP bit fields past its pixel offset " + std::to_string(offset);
        if (std::memcmp(masks, standard, sizeof(masks)) != 0) {
            char text[64];
            std::snprintf(text, sizeof(text), "%08x, %08x, %08x", littleEndian(masks, 4), littleEndian(masks + 4, 4),
                          littleEndian(masks + 8, 4));
            return std::string("BMP bit fields ") + text + ": only 00ff0000, 0000ff00, 000000ff are taken";
        }
        in.seek(offset - sizeof(read));
        if (!in.read(read, sizeof(read)) || std::memcmp(read, standard, sizeof(read)) != 0)
            return "BMP bit fields " + std::to_string(offset - sizeof(h) - sizeof(masks)) +
                   " bytes before its pixels, where DevIL does not read them";
    }
    const unsigned long long row = ((unsigned long long)width * bits + 31) / 32 * 4;
    if (palette) {
        // DevIL reads the palette from right after the header: as many
        // colours as the header declares for 8-bit pixels (allocated on
        // its word), all 16 or 2 of smaller ones, also when the file holds
        // fewer and its pixels follow them.
        const unsigned long long most = 1ull << bits;
        if (declared > most)
            return "BMP palette of " + std::to_string(declared) + " colours for " + std::to_string(bits) +
                   "-bit pixels";
        layout.colours = declared == 0 ? most : declared;
        if (sizeof(h) + layout.colours * 4 > in.size())
            return "BMP palette of " + std::to_string(layout.colours) + " colours, more than its " +
                   std::to_string(in.size()) + " bytes hold";
        if (bits < 8 && layout.colours < most) {
            // DevIL is shown the header and the file's palette filled up
            // with black to the colours it reads, then the pixels; the
            // colours past the file's stay refused as indices.
            std::string colours(size_t(layout.colours) * 4, '\0');
            if (!in.read(reinterpret_cast<unsigned char*>(&colours[0]), colours.size()))
                return "BMP header cut short";
            if (offset > in.size() || row * rows > in.size() - offset)
                return moreThanItHolds((unsigned long long)width, rows, in.size());
            const unsigned long long pixelsAt = sizeof(h) + most * 4;
            const unsigned long long fileSize = pixelsAt + (in.size() - offset);
            for (int i = 0; i < 4; ++i) {
                h[2 + i] = (unsigned char)(fileSize >> (8 * i));
                h[10 + i] = (unsigned char)(pixelsAt >> (8 * i));
                h[46 + i] = (unsigned char)(most >> (8 * i));
            }
            layout.spliced = true;
            layout.head.assign(reinterpret_cast<const char*>(h), sizeof(h));
            layout.head += colours;
            layout.head.resize(size_t(pixelsAt), '\0');
            layout.pixels = offset;
        }
    }
    if (offset > in.size() || row * rows > in.size() - offset)
        return moreThanItHolds((unsigned long long)width, rows, in.size());
    return "";
}

// Why the file of this DevIL type cannot become a texture, or "".
std::string headerRefused(Source& in, ILenum type, GLint maxSize, Layout& layout) {
    switch (type) {
    case IL_TGA:
        return tgaRefused(in, maxSize, layout);
    case IL_JPG:
        return jpegRefused(in, maxSize, layout);
    case IL_PNG:
        return pngRefused(in, maxSize);
    case IL_BMP:
        return bmpRefused(in, maxSize, layout);
    default:
        return "not a TGA, JPEG, PNG or BMP image: no other format is checked before it is decoded";
    }
}

// The format a file's first bytes announce, or "" for none of those with a
// signature (a TGA has none).
std::string contentFormat(Source& in) {
    unsigned char head[10] = {};
    in.read(head, sizeof(head));
    in.seek(0);
    const auto starts = [&](const char* signature, size_t length) { return std::memcmp(head, signature, length) == 0; };
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return "PNG";
    if (starts("\xff\xd8\xff", 3))
        return "JPEG";
    if (starts("BM", 2))
        return "BMP";
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return "GIF";
    if (starts("8BPS", 4))
        return "PSD";
    if (starts("II*\0", 4) || starts("MM\0*", 4))
        return "TIFF";
    if (starts("DDS ", 4))
        return "DDS";
    if (starts("#?RADIANCE", 10) || starts("#?RGBE", 6))
        return "HDR";
    return "";
}

// The name contentFormat gives the formats of these DevIL types.
std::string formatName(ILenum type) {
    switch (type) {
    case IL_TGA:
        return "TGA";
    case IL_JPG:
        return "JPEG";
    case IL_PNG:
        return "PNG";
    case IL_BMP:
        return "BMP";
    case IL_GIF:
        return "GIF";
    case IL_PSD:
        return "PSD";
    case IL_TIF:
        return "TIFF";
    case IL_DDS:
        return "DDS";
    case IL_HDR:
        return "HDR";
    default:
        return "";
    }
}

// DevIL's error codes, by name and in words.
std::string ilErrorText(ILenum error) {
    switch (error) {
    case IL_NO_ERROR:
        return "IL_NO_ERROR, though it failed";
    case IL_INVALID_ENUM:
        return "IL_INVALID_ENUM, an argument it does not know";
    case IL_OUT_OF_MEMORY:
        return "IL_OUT_OF_MEMORY, out of memory";
    case IL_FORMAT_NOT_SUPPORTED:
        return "IL_FORMAT_NOT_SUPPORTED, a format it does not support";
    case IL_INTERNAL_ERROR:
        return "IL_INTERNAL_ERROR, an error inside DevIL";
    case IL_INVALID_VALUE:
        return "IL_INVALID_VALUE, a value it does not take";
    case IL_ILLEGAL_OPERATION:
        return "IL_ILLEGAL_OPERATION, an operation it does not allow";
    case IL_ILLEGAL_FILE_VALUE:
        return "IL_ILLEGAL_FILE_VALUE, a value in the file it does not take";
    case IL_INVALID_FILE_HEADER:
        return "IL_INVALID_FILE_HEADER, a header it does not take";
    case IL_INVALID_PARAM:
        return "IL_INVALID_PARAM, a parameter it does not take";
    case IL_COULD_NOT_OPEN_FILE:
        return "IL_COULD_NOT_OPEN_FILE, the file could not be opened";
    case IL_INVALID_EXTENSION:
        return "IL_INVALID_EXTENSION, an extension it does not know";
    case IL_FILE_READ_ERROR:
        return "IL_FILE_READ_ERROR, the file could not be read to its end";
    case IL_INVALID_CONVERSION:
        return "IL_INVALID_CONVERSION, a conversion it cannot make";
    case IL_BAD_DIMENSIONS:
        return "IL_BAD_DIMENSIONS, dimensions it does not take";
    case IL_LIB_GIF_ERROR:
        return "IL_LIB_GIF_ERROR, the GIF library failed on it";
    case IL_LIB_JPEG_ERROR:
        return "IL_LIB_JPEG_ERROR, the JPEG library failed on it";
    case IL_LIB_PNG_ERROR:
        return "IL_LIB_PNG_ERROR, the PNG library failed on it";
    case IL_LIB_TIFF_ERROR:
        return "IL_LIB_TIFF_ERROR, the TIFF library failed on it";
    case IL_UNKNOWN_ERROR:
        return "IL_UNKNOWN_ERROR, an error it does not name";
    default:
        return "error " + std::to_string(error) + ", which DevIL does not name";
    }
}

// A stream of `head`, then the file from `from` on, for DevIL to read as
// if it were the file.
class Spliced {
public:
    static FILE* open(std::string head, int fd, unsigned long long from, unsigned long long fileSize) {
        // The stream owns the splice once it is open, and deletes it on close.
        std::unique_ptr<Spliced> spliced(new Spliced(std::move(head), fd, from, fileSize));
        FILE* file = fopencookie(spliced.get(), "rb", {read, nullptr, seek, close});
        if (file != nullptr)
            spliced.release();
        return file;
    }

private:
    Spliced(std::string head, int fd, unsigned long long from, unsigned long long fileSize)
        : _head(std::move(head)), _fd(fd), _from(from), _size(_head.size() + (fileSize - from)) {}

    static ssize_t read(void* cookie, char* out, size_t count) {
        Spliced& s = *static_cast<Spliced*>(cookie);
        if (s._position >= s._size)
            return 0;
        count = size_t(std::min<unsigned long long>(count, s._size - s._position));
        if (s._position < s._head.size()) {
            count = std::min(count, size_t(s._head.size() - s._position));
            std::memcpy(out, s._head.data() + s._position, count);
            s._position += count;
            return ssize_t(count);
        }
        ssize_t got;
        do
            got = pread(s._fd, out, count, off_t(s._from + s._position - s._head.size()));
        while (got < 0 && errno == EINTR);
        if (got > 0)
            s._position += (unsigned long long)got;
        return got;
    }

    static int seek(void* cookie, off64_t* offset, int whence) {
        Spliced& s = *static_cast<Spliced*>(cookie);
        const long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (long long)s._position : (long long)s._size;
        if (base + *offset < 0)
            return -1;
        s._position = (unsigned long long)(base + *offset);
        *offset = off64_t(s._position);
        return 0;
    }

    static int close(void* cookie) {
        delete static_cast<Spliced*>(cookie);
        return 0;
    }

    std::string _head;
    int _fd;
    unsigned long long _from;
    unsigned long long _size;
    unsigned long long _position = 0;
};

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
    if (!devilInitialised())
        throw core::error("unable to load texture: " + path +
                          ": DevIL is not initialised; load the plug-in kivo.plugins.resources first");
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
    const bool byExtension = type != IL_TYPE_UNKNOWN;
    if (!byExtension)
        type = ilDetermineTypeF(file);
    Layout layout;
    {
        Source in(fileno(file), (unsigned long long)status.st_size);
        const std::string content = contentFormat(in);
        if (byExtension && !content.empty() && content != formatName(type))
            refused = "named " + path.substr(path.rfind('.')) + ", but its content is a " + content + " image";
        else
            refused = headerRefused(in, type, maxSize, layout);
    }
    FILE* spliced = nullptr;
    if (refused.empty() && layout.spliced) {
        spliced = Spliced::open(layout.head, fileno(file), layout.pixels, (unsigned long long)status.st_size);
        if (spliced == nullptr)
            refused = std::strerror(errno);
    }
    if (!refused.empty()) {
        std::fclose(file);
        return refuse(refused);
    }
    ILuint image = 0;
    ilGenImages(1, &image);
    ilBindImage(image);
    std::rewind(file);
    const bool loaded = ilLoadF(type, spliced != nullptr ? spliced : file);
    if (spliced != nullptr)
        std::fclose(spliced);
    std::fclose(file);
    const auto drop = [&](const std::string& why) {
        ilDeleteImages(1, &image);
        refuse(why);
    };
    if (!loaded)
        return drop("DevIL cannot decode it: " + ilErrorText(ilGetError()));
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
        ILint colours = ilGetInteger(IL_PALETTE_NUM_COLS);
        if (layout.colours != 0 && (unsigned long long)colours > layout.colours)
            colours = ILint(layout.colours);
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
    if (layout.ink) {
        if (format != IL_RGBA || ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL) != 4 ||
            ilGetInteger(IL_IMAGE_TYPE) != IL_UNSIGNED_BYTE)
            return drop("a JPEG of four components that DevIL did not decode into four bytes a pixel");
        // Adobe stores ink inverted (0 is full ink): a channel is its stored
        // ink times the stored black.
        ILubyte* pixel = ilGetData();
        for (unsigned long long i = 0; i < decodedWidth * decodedHeight; ++i, pixel += 4) {
            for (int c = 0; c < 3; ++c)
                pixel[c] = ILubyte((unsigned(pixel[c]) * pixel[3] + 127) / 255);
            pixel[3] = 0xff;
        }
        format = IL_RGB;
    }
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
