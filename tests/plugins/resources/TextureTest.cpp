// Textures loaded through DevIL and drawn with real GL, and the depth
// framebuffer, in a window of a private X server.

#include "core/Core.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/resources/Framebuffer.h"
#include "plugins/resources/Resources.h"
#include "plugins/resources/Texture.h"
#include "tests/support/CpuTime.h"
#include "tests/support/GlDraw.h"
#include "tests/support/Errors.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <GL/glew.h>
#include <jpeglib.h>
#include <png.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace gl = kivo::plugins::opengl;
namespace res = kivo::plugins::resources;
using namespace kivo::test;

namespace {

// Columns of red, blue, green and white (the first `width` of them), two
// equal rows: what every test image shows.
const unsigned kColumns[4] = {0xff0000, 0x0000ff, 0x00ff00, 0xffffff};

unsigned channel(unsigned colour, int c) { return (colour >> (16 - 8 * c)) & 0xff; }

void writePng(const std::string& path, int colorType, int bitDepth, int width) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, 2, bitDepth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[4];
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < 4; ++i)
            palette[i] = {png_byte(channel(kColumns[i], 0)), png_byte(channel(kColumns[i], 1)),
                          png_byte(channel(kColumns[i], 2))};
        png_set_PLTE(png, info, palette, 4);
    }
    png_write_info(png, info);
    std::vector<png_byte> row;
    for (int x = 0; x < width; ++x) {
        if (colorType == PNG_COLOR_TYPE_PALETTE) {
            row.push_back(png_byte(x));
            continue;
        }
        const int channels = colorType == PNG_COLOR_TYPE_RGBA ? 4 : 3;
        for (int c = 0; c < channels; ++c) {
            const unsigned value = c < 3 ? channel(kColumns[x], c) : 0xff;
            if (bitDepth == 16)
                row.push_back(png_byte(value));  // high byte first
            row.push_back(png_byte(value));
        }
    }
    for (int y = 0; y < 2; ++y)
        png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// Uncompressed true-colour TGA, pixels in blue-green-red order.
void writeTga(const std::string& path, int width) {
    std::vector<unsigned char> bytes(18, 0);
    bytes[2] = 2;
    bytes[12] = static_cast<unsigned char>(width);
    bytes[14] = 2;
    bytes[16] = 24;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 2; c >= 0; --c)
                bytes.push_back(static_cast<unsigned char>(channel(kColumns[x], c)));
    std::ofstream(path.c_str(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// An 18-byte TGA header.
std::string tgaHeader(int imageType, int colourMapType, int mapLength, int mapEntryBits, int width, int height,
                      int bits) {
    std::string header(18, '\0');
    header[1] = char(colourMapType);
    header[2] = char(imageType);
    header[5] = char(mapLength & 0xff);
    header[6] = char(mapLength >> 8);
    header[7] = char(mapEntryBits);
    header[12] = char(width & 0xff);
    header[13] = char(width >> 8);
    header[14] = char(height & 0xff);
    header[15] = char(height >> 8);
    header[16] = char(bits);
    return header;
}

// A 24-bit BMP of width x |height| grey pixels; a negative height stores
// the rows top-down.
std::string bmp(int width, int height) {
    const size_t row = (size_t(width) * 3 + 3) & ~size_t(3);
    const size_t rows = size_t(std::abs(height));
    std::string bytes(54, '\0');
    const auto put = [&](size_t at, size_t value, int count) {
        for (int i = 0; i < count; ++i)
            bytes[at + i] = char((value >> (8 * i)) & 0xff);
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put(2, 54 + row * rows, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, size_t(width), 4);
    put(22, size_t(unsigned(height)), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, row * rows, 4);
    return bytes + std::string(row * rows, '\x40');
}

// `value` as `count` little-endian bytes.
std::string littleEndian(unsigned long long value, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += char((value >> (8 * i)) & 0xff);
    return bytes;
}

// A BMP of an information header of `headerSize` bytes (OS/2's 12, or the
// Windows fields and zeros after them), `tables` (palette or masks) and
// `pixels`, the rows as stored.
std::string bmpFile(unsigned headerSize, int width, int height, int bits, int compression, unsigned colours,
                    const std::string& tables, const std::string& pixels) {
    std::string info;
    if (headerSize == 12) {
        info = littleEndian(12, 4) + littleEndian(unsigned(width), 2) + littleEndian(unsigned(height), 2) +
               littleEndian(1, 2) + littleEndian(unsigned(bits), 2);
    } else {
        info = littleEndian(headerSize, 4) + littleEndian(unsigned(width), 4) + littleEndian(unsigned(height), 4) +
               littleEndian(1, 2) + littleEndian(unsigned(bits), 2) + littleEndian(unsigned(compression), 4) +
               littleEndian(pixels.size(), 4) + littleEndian(2835, 4) + littleEndian(2835, 4) +
               littleEndian(colours, 4) + littleEndian(0, 4);
        info.resize(headerSize, '\0');
    }
    const size_t offset = 14 + info.size() + tables.size();
    return "BM" + littleEndian(offset + pixels.size(), 4) + littleEndian(0, 4) + littleEndian(offset, 4) + info +
           tables + pixels;
}

// A BMP palette: blue, green, red and a zero byte a colour.
std::string bmpPalette(const std::vector<unsigned>& colours) {
    std::string bytes;
    for (unsigned colour : colours)
        bytes += littleEndian(colour, 3) + '\0';
    return bytes;
}

// A JPEG libjpeg encodes from `components` channels of width x height
// pixels, sample(x, y, channel) each, with the settings `configure` adds to
// its defaults.
std::string encodeJpeg(int width, int height, J_COLOR_SPACE space, int components,
                       const std::function<JSAMPLE(int, int, int)>& sample,
                       const std::function<void(jpeg_compress_struct&)>& configure = {}) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* encoded = nullptr;
    unsigned long length = 0;
    jpeg_mem_dest(&info, &encoded, &length);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    if (configure)
        configure(info);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(size_t(width) * size_t(components));
    for (int y = 0; y < height; ++y) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = sample(int(i) / components, y, int(i) % components);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(encoded), length);
    std::free(encoded);
    return bytes;
}

// `bytes`, a JPEG, with its frame header claiming width x height.
std::string withFrameSize(std::string bytes, int width, int height) {
    // Segments after the start of image, each with a two-byte length.
    for (size_t at = 2; at + 9 < bytes.size(); at += 2 + (size_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]))) {
        if (uint8_t(bytes[at + 1]) != 0xc0 && uint8_t(bytes[at + 1]) != 0xc2)
            continue;
        bytes[at + 5] = char(height >> 8);
        bytes[at + 6] = char(height & 0xff);
        bytes[at + 7] = char(width >> 8);
        bytes[at + 8] = char(width & 0xff);
        return bytes;
    }
    ADD_FAILURE() << "no frame header";
    return bytes;
}

// An 8 x 8 grey baseline JPEG whose frame header then claims width x height.
std::string jpegClaiming(int width, int height) {
    return withFrameSize(encodeJpeg(8, 8, JCS_RGB, 3, [](int, int, int) { return JSAMPLE(128); }), width, height);
}

// The bytes of a one-scan JPEG's entropy-coded data: from its scan header
// to its end-of-image marker.
size_t scanBytes(const std::string& jpeg) {
    const size_t scan = jpeg.find("\xff\xda");
    return jpeg.size() - 2 - (scan + 2 + (size_t(uint8_t(jpeg[scan + 2])) << 8 | uint8_t(jpeg[scan + 3])));
}

// The same JPEG with what may come before its frame header in front of it:
// an application segment holding bytes that look like a small frame, fill
// bytes, a marker without a length and the Huffman tables (which some
// encoders write before the frame).
std::string jpegWithTablesFirst(int width, int height) {
    const std::string plain = jpegClaiming(width, height);
    std::string tables, rest;
    for (size_t at = 2; at + 4 <= plain.size();) {
        const size_t length = size_t(uint8_t(plain[at + 2])) << 8 | uint8_t(plain[at + 3]);
        const std::string segment = plain.substr(at, 2 + length);
        if (uint8_t(plain[at + 1]) == 0xda) {
            rest += plain.substr(at);
            break;
        }
        (uint8_t(plain[at + 1]) == 0xc4 ? tables : rest) += segment;
        at += 2 + length;
    }
    const std::string smallFrame("\xff\xc0\x00\x0b\x08\x00\x08\x00\x08\x01\x01\x11\x00", 13);
    const std::string application = std::string("\xff\xe1\x00", 3) + char(2 + smallFrame.size()) + smallFrame;
    return plain.substr(0, 2) + application + "\xff\xff\xff" + std::string("\xff\x01", 2) + tables + rest;
}

// libpng writing into a string; the write structures go with the scope.
struct PngToString {
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PngToString() {
        png_set_write_fn(
            png, &bytes,
            [](png_structp p, png_bytep data, png_size_t n) {
                static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
            },
            [](png_structp) {});
    }
    ~PngToString() { png_destroy_write_struct(&png, &info); }
    PngToString(const PngToString&) = delete;
    PngToString& operator=(const PngToString&) = delete;
};

// A PNG that declares width x height RGB pixels and holds the first `rows`
// of them (all black): a decoder reading one cut short may allocate the
// whole image before it notices; a whole one it decodes in full.
std::string pngWithRows(int width, int height, int rows) {
    PngToString writer;
    png_structp png = writer.png;
    png_infop info = writer.info;
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(size_t(width) * 3, 0);
    for (int i = 0; i < rows; ++i)
        png_write_row(png, row.data());
    if (rows == height)
        png_write_end(png, nullptr);
    else
        png_write_flush(png);
    return writer.bytes;
}

// The four test columns, two rows, as a palette, grey or RGB PNG with a
// tRNS chunk (one entry of the palette, one grey level, one colour
// transparent); grey shows the columns as 00, 55, aa and ff.
std::string pngWithTransparency(int colorType) {
    PngToString writer;
    png_structp png = writer.png;
    png_infop info = writer.info;
    png_set_IHDR(png, info, 4, 2, 8, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[4];
    for (int i = 0; i < 4; ++i)
        palette[i] = {png_byte(channel(kColumns[i], 0)), png_byte(channel(kColumns[i], 1)),
                      png_byte(channel(kColumns[i], 2))};
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette, 4);
        png_byte alpha[4] = {0xff, 0x00, 0xff, 0x80};
        png_set_tRNS(png, info, alpha, 4, nullptr);
    } else {
        png_color_16 transparent = {};
        transparent.gray = 0x55;
        transparent.blue = 0xff;
        png_set_tRNS(png, info, nullptr, 0, &transparent);
    }
    png_write_info(png, info);
    std::vector<png_byte> row;
    for (int x = 0; x < 4; ++x) {
        if (colorType == PNG_COLOR_TYPE_PALETTE)
            row.push_back(png_byte(x));
        else if (colorType == PNG_COLOR_TYPE_GRAY)
            row.push_back(png_byte(0x55 * x));
        else
            for (int c = 0; c < 3; ++c)
                row.push_back(png_byte(channel(kColumns[x], c)));
    }
    for (int y = 0; y < 2; ++y)
        png_write_row(png, row.data());
    png_write_end(png, nullptr);
    return writer.bytes;
}

// A width x height JPEG of a busy pattern, baseline or progressive.
std::string encodedJpeg(int width, int height, bool progressive) {
    return encodeJpeg(
        width, height, JCS_RGB, 3,
        [width](int x, int y, int c) {
            const size_t i = size_t(x) * 3 + size_t(c);
            return JSAMPLE((i * 7 + size_t(y) * 13 + (i * size_t(y)) % 17) & 0xff);
        },
        [progressive](jpeg_compress_struct& info) {
            if (progressive)
                jpeg_simple_progression(&info);
        });
}

// The scans of a JPEG. Entropy-coded data never holds 0xff 0xda: a 0xff
// there is followed by a stuffed zero or a restart marker.
size_t scanCount(const std::string& jpeg) {
    size_t scans = 0;
    for (size_t at = jpeg.find("\xff\xda"); at != std::string::npos; at = jpeg.find("\xff\xda", at + 2))
        ++scans;
    return scans;
}

// `jpeg` with empty scans (a refinement of one component's AC
// coefficients, no data) before its end, as many as make `scans` in all.
std::string withScans(const std::string& jpeg, size_t scans) {
    std::string added;
    for (size_t has = scanCount(jpeg); has < scans; ++has)
        added += std::string("\xff\xda\x00\x08\x01\x01\x00\x01\x3f\x10", 10);
    return jpeg.substr(0, jpeg.size() - 2) + added + jpeg.substr(jpeg.size() - 2);
}

// That JPEG, progressive, claiming width x height, with `extra` empty scans
// before its end.
std::string jpegWithScans(int width, int height, int extra) {
    const std::string bytes = withFrameSize(encodedJpeg(64, 64, true), width, height);
    return withScans(bytes, scanCount(bytes) + size_t(extra));
}

// `jpeg` with `padding` bytes of application data (APP2 segments, as
// colour profiles are stored) after its start-of-image marker.
std::string withPadding(const std::string& jpeg, size_t padding) {
    std::string segments;
    while (padding > 0) {
        const size_t length = std::min<size_t>(padding, 65533);
        segments += std::string("\xff\xe2", 2) + char((length + 2) >> 8) + char((length + 2) & 0xff) +
                    std::string(length, '\x5a');
        padding -= length;
    }
    return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

// A colour-mapped TGA, 8-bit indices into `map` (24-bit entries, one
// colour each), the rows given bottom first.
std::string mappedTga(int imageType, const std::vector<unsigned>& map, int width, const std::string& indices) {
    std::string bytes = tgaHeader(imageType, 1, int(map.size()), 24, width, int(indices.size()) / width, 8);
    for (unsigned colour : map)
        for (int c = 2; c >= 0; --c)
            bytes += char(channel(colour, c));
    return bytes + indices;
}

// The largest single allocation that f makes (any thread's, while it runs),
// as the address sanitizer sees them; 0 in a build without it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
size_t largestAllocation(const std::function<void()>& f) {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void*, size_t size) {
            if (!watching.load(std::memory_order_relaxed))
                return;
            size_t seen = largest.load();
            while (size > seen && !largest.compare_exchange_weak(seen, size)) {
            }
        },
        [](const volatile void*) {});
    EXPECT_NE(installed, 0);
    largest = 0;
    watching = true;
    f();
    watching = false;
    return largest;
}
#else
size_t largestAllocation(const std::function<void()>& f) {
    f();
    return 0;
}
#endif

unsigned readPixel(int x, int y) {
    unsigned char rgb[3] = {0, 0, 0};
    glReadPixels(x, y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
}

GLint parameter(GLenum name) {
    GLint value = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
    return value;
}

using kivo::test::integer;

// The reason in the one line the texture code logged, refusing `file`, or
// a description of what it logged instead.
std::string refusal(LogCapture& log, const std::string& file) {
    const auto messages = log.messages("kivo.plugins.resources.texture");
    const std::string prefix = "unable to load texture: " + file + ": ";
    if (messages.size() != 1 || messages[0].compare(0, prefix.size(), prefix) != 0 ||
        !log.contains("kivo.plugins.resources.texture", 400, messages[0]))
        return "<" + std::to_string(messages.size()) + " lines: " + (messages.empty() ? "" : messages[0]) + ">";
    return messages[0].substr(prefix.size());
}

class TextureTest : public ::testing::Test {
protected:
    explicit TextureTest(std::chrono::seconds timeout = std::chrono::seconds(60))
        : server(320, 240), watchdog(timeout, "texture test"), core(new kivo::core::Core) {
        // The resources plug-in initialises DevIL.
        core->plugin<res::Resources>();
        opengl = core->plugin<gl::OpenGL>();
        window = opengl->createWindow(64, 64, "textures", false);
        context = opengl->createContext(window);
        context->makeCurrent(window);
        glViewport(0, 0, 64, 64);
        writeTga(folder.bin() + "/columns.tga", 4);
        writePng(folder.bin() + "/columns.png", PNG_COLOR_TYPE_RGB, 8, 4);
    }

    // Loads `file` without mip-maps and with nearest filtering, so that
    // each texel draws as it is.
    static void loadTexelExact(res::Texture& texture, const std::string& file) {
        texture.enableMipMapping(false);
        texture.enableHighDetail(false);
        texture.load(file);
    }

    // Draws the texture over the whole window and reads the middle of each
    // of its texels back.
    std::vector<unsigned> drawn(res::Texture& texture, int width) {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_TEXTURE_2D);
        texture.bind();
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0);
        glVertex2f(-1, -1);
        glTexCoord2f(1, 0);
        glVertex2f(1, -1);
        glTexCoord2f(1, 1);
        glVertex2f(1, 1);
        glTexCoord2f(0, 1);
        glVertex2f(-1, 1);
        glEnd();
        texture.unbind();
        std::vector<unsigned> seen;
        for (int y : {16, 48})
            for (int x = 0; x < width; ++x)
                seen.push_back(readPixel((2 * x + 1) * 32 / width, y));
        return seen;
    }

    XServer server;
    Watchdog watchdog;
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core;
    boost::shared_ptr<gl::OpenGL> opengl;
    boost::shared_ptr<gl::Window> window;
    boost::shared_ptr<gl::Context> context;
};

std::vector<unsigned> expectedColumns(int width) {
    std::vector<unsigned> rows(kColumns, kColumns + width);
    rows.insert(rows.end(), kColumns, kColumns + width);
    return rows;
}

} // namespace

TEST_F(TextureTest, ImagesOfEveryKindDrawAsTheyLook) {
    const struct {
        const char* file;
        int colorType;  // -1: a TGA
        int bitDepth;
    } rows[] = {
        {"tga", -1, 0},
        {"rgb8.png", PNG_COLOR_TYPE_RGB, 8},
        {"rgba8.png", PNG_COLOR_TYPE_RGBA, 8},
        {"rgb16.png", PNG_COLOR_TYPE_RGB, 16},
        {"palette.png", PNG_COLOR_TYPE_PALETTE, 8},
    };
    for (const auto& row : rows)
        for (int width : {4, 3}) {
            const std::string file = std::to_string(width) + row.file;
            if (row.colorType >= 0)
                writePng(folder.bin() + "/" + file, row.colorType, row.bitDepth, width);
            else
                writeTga(folder.bin() + "/" + file + ".tga", width);
            for (bool mipMapping : {true, false}) {
                // GLU scales a mip-mapped image to power-of-two sizes,
                // which blends columns; odd widths are drawn unscaled.
                if (mipMapping && width == 3)
                    continue;
                res::Texture texture;
                texture.enableMipMapping(mipMapping);
                texture.enableHighDetail(false);
                texture.load(row.colorType >= 0 ? file : file + ".tga");
                EXPECT_NE(texture.texture_id(), 0u) << file;
                EXPECT_EQ(drawn(texture, width), expectedColumns(width)) << file << " mip-mapping " << mipMapping;
                EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << file;
            }
        }
    EXPECT_EQ(integer(GL_UNPACK_ALIGNMENT), 4);
}

TEST_F(TextureTest, FilterAndWrapSettingsReachTheLoadedTexture) {
    const struct {
        const char* name;
        std::function<void(res::Texture&)> settings;
        GLint mag, min, wrap;
    } rows[] = {
        {"defaults", [](res::Texture&) {}, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, GL_CLAMP_TO_EDGE},
        {"no mip-maps", [](res::Texture& t) { t.enableMipMapping(false); }, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE},
        {"no mip-maps, low detail",
         [](res::Texture& t) {
             t.enableMipMapping(false);
             t.enableHighDetail(false);
         },
         GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE},
        {"mip-maps again after low detail",
         [](res::Texture& t) {
             t.enableMipMapping(false);
             t.enableHighDetail(false);
             t.enableMipMapping(true);
         },
         GL_NEAREST, GL_NEAREST_MIPMAP_NEAREST, GL_CLAMP_TO_EDGE},
        {"low then high detail",
         [](res::Texture& t) {
             t.enableHighDetail(false);
             t.enableHighDetail(true);
         },
         GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, GL_CLAMP_TO_EDGE},
        {"mirrored repeat", [](res::Texture& t) { t.setTextureWrapMode(res::MIRRORED_REPEAT); }, GL_LINEAR,
         GL_LINEAR_MIPMAP_LINEAR, GL_MIRRORED_REPEAT},
        {"repeat", [](res::Texture& t) { t.setTextureWrapMode(res::REPEAT); }, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR,
         GL_REPEAT},
        {"clamp", [](res::Texture& t) { t.setTextureWrapMode(res::CLAMP); }, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR,
         GL_CLAMP},
        {"an unknown mode keeps the wrap",
         [](res::Texture& t) {
             t.setTextureWrapMode(res::MIRRORED_REPEAT);
             t.setTextureWrapMode(static_cast<res::TextureWrapMode>(7));
         },
         GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, GL_MIRRORED_REPEAT},
    };
    for (const auto& row : rows) {
        res::Texture texture;
        row.settings(texture);
        texture.load("columns.png");
        texture.bind();
        EXPECT_EQ(integer(GL_TEXTURE_BINDING_2D), static_cast<GLint>(texture.texture_id())) << row.name;
        EXPECT_EQ(parameter(GL_TEXTURE_MAG_FILTER), row.mag) << row.name;
        EXPECT_EQ(parameter(GL_TEXTURE_MIN_FILTER), row.min) << row.name;
        EXPECT_EQ(parameter(GL_TEXTURE_WRAP_S), row.wrap) << row.name;
        EXPECT_EQ(parameter(GL_TEXTURE_WRAP_T), row.wrap) << row.name;
    }
}

TEST_F(TextureTest, AFileDevILCannotReadMakesNoTextureAndSaysSo) {
    std::string rightToLeft = tgaHeader(2, 0, 0, 0, 1, 1, 24) + std::string(3, '\x40');
    rightToLeft[17] = 0x10;
    std::string longIdentification = tgaHeader(2, 0, 0, 0, 1, 1, 24) + std::string(10, 'i');
    longIdentification[0] = char(200);
    // A baseline JPEG without its quantisation tables.
    std::string noTables = encodedJpeg(16, 16, false);
    for (size_t at = noTables.find("\xff\xdb"); at != std::string::npos; at = noTables.find("\xff\xdb"))
        noTables.erase(at, 2 + (size_t(uint8_t(noTables[at + 2])) << 8 | uint8_t(noTables[at + 3])));
    const std::string png = pngWithRows(4, 4, 4);
    const struct {
        const char* file;
        std::string bytes;  // none: the file is not written
        std::string reason;
    } rows[] = {
        {"missing.png", "", "No such file or directory"},
        {"garbage.png", "not an image", "no PNG header"},
        {"", "", "No such file or directory"},
        {"png.jpg", png, "named .jpg, but its content is a PNG image"},
        {"png.JPEG", png, "named .JPEG, but its content is a PNG image"},
        {"jpeg.tga", encodedJpeg(16, 16, false), "named .tga, but its content is a JPEG image"},
        {"png.bmp", png, "named .bmp, but its content is a PNG image"},
        {"bmp.tga", bmp(5, 3), "named .tga, but its content is a BMP image"},
        {"gif.png", "GIF89a" + std::string(16, '\0'), "named .png, but its content is a GIF image"},
        {"longid.tga", longIdentification, "identification field of 200 bytes, past the end of its 28 bytes"},
        {"righttoleft.tga", rightToLeft, "DevIL cannot decode it: IL_INVALID_FILE_HEADER, a header it does not take"},
        {"notables.jpg", noTables, "DevIL cannot decode it: IL_LIB_JPEG_ERROR, the JPEG library failed on it"},
    };
    glEnable(GL_TEXTURE_2D);
    for (const auto& row : rows) {
        if (!row.bytes.empty())
            folder.write("bin/" + std::string(row.file), row.bytes);
        LogCapture log;
        res::Texture texture;
        texture.load(row.file);
        EXPECT_EQ(texture.texture_id(), 0u) << row.file;
        texture.bind();
        EXPECT_EQ(integer(GL_TEXTURE_BINDING_2D), 0) << row.file;
        EXPECT_EQ(refusal(log, row.file), row.reason);
    }
    for (GLuint name = 1; name < 32; ++name)
        EXPECT_FALSE(glIsTexture(name)) << name;
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A run-length true-colour TGA of one colour, in packets of 128 pixels:
// runs, or raw packets that spell out each pixel.
std::string rleTga(int width, int height, int bits = 24, bool raw = false) {
    const size_t pixels = size_t(width) * size_t(height);
    std::string packet(1, raw ? '\x7f' : '\xff');
    packet += std::string(size_t(bits / 8) * (raw ? 128 : 1), '\x60');
    std::string bytes = tgaHeader(10, 0, 0, 0, width, height, bits);
    bytes.reserve(bytes.size() + pixels / 128 * packet.size() + packet.size());
    for (size_t done = 0; done < pixels; done += 128)
        bytes += packet;
    return bytes;
}

// Images GL cannot take (a side over GL_MAX_TEXTURE_SIZE), and headers
// claiming more pixels than their file holds, are refused from the header,
// before the decoder allocates or converts anything of that size, with the
// reason in the warning; an image GL takes loads however large it is.
TEST_F(TextureTest, AnImageIsRefusedOnlyWhenGLCannotTakeItOrItsFileCannotHoldIt) {
    const GLint limit = integer(GL_MAX_TEXTURE_SIZE);
    ASSERT_GT(limit, 0);
    // The largest image the tests load: 16384 x 8192 where GL takes it.
    const int side = std::min(limit, 16384);
    std::string palette1k = tgaHeader(1, 1, 256, 24, 40000, 40000, 8);
    palette1k.resize(1024, '\x11');
    std::string rlePalette = palette1k;
    rlePalette[2] = 9;
    const std::string overGL = "over the " + std::to_string(limit) + " GL takes on a side";
    const struct {
        const char* name;
        const char* file;
        std::string bytes;
        std::string reason;
    } rows[] = {
        {"true-colour TGA header alone, 40000 x 40000", "header.tga", tgaHeader(2, 0, 0, 0, 40000, 40000, 24),
         "40000 x 40000 pixels, " + overGL},
        {"true-colour TGA with a body", "body.tga",
         tgaHeader(2, 0, 0, 0, 40000, 40000, 24) + std::string(1024, '\x55'), overGL},
        {"palette TGA of 1 kB", "palette.tga", palette1k, overGL},
        {"run-length palette TGA of 1 kB", "rle.tga", rlePalette, overGL},
        {"16-bit TGA", "sixteen.TGA", tgaHeader(2, 0, 0, 0, 40000, 40000, 16), overGL},
        {"JPEG whose frame says 30000 x 30000", "frame.jpg", jpegClaiming(30000, 30000), overGL},
        {"the same JPEG with tables and more before its frame", "tables.jpg", jpegWithTablesFirst(30000, 30000),
         overGL},
        {"PNG whose header says 30000 x 30000", "header.png", pngWithRows(30000, 30000, 1), overGL},
        {"JPEG without an extension, known by its content", "frame", jpegClaiming(30000, 30000), overGL},
        {"one texel wider than GL takes", "wide.tga",
         tgaHeader(2, 0, 0, 0, limit + 1, 1, 24) + std::string(size_t(limit + 1) * 3, '\x40'),
         std::to_string(limit + 1) + " x 1 pixels, " + overGL},
        {"a BMP one texel wider than GL takes", "wide.bmp", bmp(limit + 1, 1), overGL},
        {"a TGA header alone claiming 1 GB that GL takes", "gigabyte.tga",
         tgaHeader(2, 0, 0, 0, side, side, 32), "more than its 18 bytes can hold"},
        {"an uncompressed TGA of 1 kB claiming 16384 x 8192", "kilobyte.tga",
         tgaHeader(2, 0, 0, 0, side, side / 2, 24) + std::string(1024 - 18, '\x40'),
         std::to_string(side) + " x " + std::to_string(side / 2) + " pixels, more than its 1024 bytes can hold"},
        {"a run-length TGA of 1 kB claiming 16384 x 8192", "rle1k.tga", rleTga(side, side / 2).substr(0, 1024),
         "more than its 1024 bytes can hold"},
        {"a JPEG of a few hundred bytes claiming 16384 x 16384", "small.jpg", jpegClaiming(side, side),
         "bytes of its scans can hold"},
        {"a PNG of one row claiming 16384 x 8192", "row.png", pngWithRows(side, side / 2, 1), "bytes can hold"},
        // One row more than the file could hold at the most its coding
        // packs in a byte: 512 pixels a byte of a JPEG's scans (one bit a
        // block), 1032 bytes of rows a byte of a PNG (deflate's most).
        {"a JPEG claiming one row more than its scans can hold", "edge.jpg",
         jpegClaiming(1024, int(scanBytes(jpegClaiming(8, 8)) / 2 + 1)), "bytes of its scans can hold"},
        {"a PNG claiming one row more than its bytes can hold", "edge.png",
         pngWithRows(1024, int(pngWithRows(1024, 1, 1).size() * 1032 / (1 + 3 * 1024) + 1), 1), "bytes can hold"},
    };
    for (const auto& row : rows) {
        folder.write("bin/" + std::string(row.file), row.bytes);
        LogCapture log;
        res::Texture texture;
        const size_t allocated = largestAllocation([&] { texture.load(row.file); });
        EXPECT_EQ(texture.texture_id(), 0u) << row.name;
        EXPECT_NE(refusal(log, row.file).find(row.reason), std::string::npos)
            << row.name << ": " << refusal(log, row.file);
        EXPECT_LT(allocated, size_t(16) << 20) << row.name;
    }
    // As wide as GL takes still loads.
    folder.write("bin/widest.tga", tgaHeader(2, 0, 0, 0, limit, 1, 24) + std::string(size_t(limit) * 3, '\x40'));
    folder.write("bin/widest.bmp", bmp(limit, 1));
    for (const char* file : {"widest.tga", "widest.bmp"}) {
        res::Texture widest;
        widest.load(file);
        EXPECT_NE(widest.texture_id(), 0u) << file;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A true-colour or grey TGA may carry a colour map it does not use; its
// pixels come after it.
TEST_F(TextureTest, ATgaThatNeedsNoColourMapSkipsTheOneItCarries) {
    const std::string map(9, '\x33');
    // Red and green, blue first.
    const std::string pixels("\x00\x00\xff\x00\xff\x00", 6);
    std::string identified = tgaHeader(2, 1, 3, 24, 2, 1, 24) + "ident" + map + pixels;
    identified[0] = 5;
    const struct {
        const char* name;
        std::string bytes;
        std::vector<unsigned> texels;
    } rows[] = {
        {"true colour", tgaHeader(2, 1, 3, 24, 2, 1, 24) + map + pixels, {0xff0000, 0x00ff00}},
        {"true colour after an identification field", identified, {0xff0000, 0x00ff00}},
        {"run-length true colour", tgaHeader(10, 1, 3, 24, 2, 1, 24) + map + '\x01' + pixels, {0xff0000, 0x00ff00}},
        {"grey, a map of 15-bit entries", tgaHeader(3, 1, 2, 15, 2, 1, 8) + "\x11\x22\x33\x44\x40\xc0",
         {0x404040, 0xc0c0c0}},
    };
    for (const auto& row : rows) {
        folder.write("bin/mapped.tga", row.bytes);
        LogCapture log;
        res::Texture texture;
        loadTexelExact(texture, "mapped.tga");
        ASSERT_NE(texture.texture_id(), 0u) << row.name << ": " << refusal(log, "mapped.tga");
        std::vector<unsigned> twice = row.texels;
        twice.insert(twice.end(), row.texels.begin(), row.texels.end());
        EXPECT_EQ(drawn(texture, 2), twice) << row.name;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Four-component JPEGs hold ink as Adobe stores it, inverted; they draw in
// the colours that ink shows (each channel times the black, over 255).
TEST_F(TextureTest, CmykAndYcckJpegsDrawInTheirColours) {
    const JSAMPLE ink[4][4] = {{0, 0, 0xff, 0x28}, {0xff, 0xff, 0xff, 0x80}, {0xff, 0, 0, 0xc0}, {0x80, 0xff, 0x40, 0xff}};
    const unsigned colours[4] = {0x000028, 0x808080, 0xc00000, 0x80ff40};
    for (const J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK}) {
        const std::string file = space == JCS_CMYK ? "cmyk.jpg" : "ycck.jpg";
        // Columns of 8 x 8 blocks, each of one colour, coded at full
        // resolution: what the JPEG keeps of them is that colour.
        folder.write("bin/" + file, encodeJpeg(
                                        32, 16, JCS_CMYK, 4, [&](int x, int, int c) { return ink[x / 8][c]; },
                                        [space](jpeg_compress_struct& info) {
                                            jpeg_set_colorspace(&info, space);
                                            jpeg_set_quality(&info, 100, TRUE);
                                            for (int i = 0; i < info.num_components; ++i)
                                                info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
                                        }));
        LogCapture log;
        res::Texture texture;
        loadTexelExact(texture, file);
        ASSERT_NE(texture.texture_id(), 0u) << file << ": " << refusal(log, file);
        const std::vector<unsigned> seen = drawn(texture, 4);
        for (size_t i = 0; i < seen.size(); ++i)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(int(channel(seen[i], c)), int(channel(colours[i % 4], c)), 3)
                    << file << " texel " << i << " channel " << c;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// BMPs of the 40-byte Windows header load: palette images of 1, 4 and 8
// bits, each index within the palette the file declares, and 32-bit bit
// fields of the usual masks. Other headers DevIL does not read; they, and
// what the palette or the masks do not allow, are refused.
TEST_F(TextureTest, BmpsDevILReadsLoadAndOthersAreRefusedWithTheReason) {
    const std::vector<unsigned> four(kColumns, kColumns + 4);
    std::vector<unsigned> full = four;
    full.resize(256, 0x123456);
    const std::string masks = littleEndian(0xff0000, 4) + littleEndian(0xff00, 4) + littleEndian(0xff, 4);
    std::string bgrx;
    for (unsigned colour : four)
        bgrx += littleEndian(colour, 3) + '\0';
    const std::string bgr = bgrx.substr(0, 3) + bgrx.substr(4, 3) + bgrx.substr(8, 3) + bgrx.substr(12, 3);
    const auto twice = [](const std::string& row) { return row + row; };
    const std::vector<unsigned> eight = {kColumns[0], kColumns[1], kColumns[2], kColumns[3],
                                         0x808080,    0x00ffff,    0xff00ff,    0xffff00};
    std::vector<unsigned> sixteen = eight;
    for (unsigned colour : eight)
        sixteen.push_back(colour ^ 0x404040);
    const struct {
        const char* name;
        std::string bytes;
        int width;
        std::vector<unsigned> texels;  // of one row; none: refused
        std::string reason;
    } rows[] = {
        {"8-bit, 4 colours declared, 3 wide", bmpFile(40, 3, 2, 8, 0, 4, bmpPalette(four), twice(std::string("\x00\x01\x02\x00", 4))),
         3, {kColumns[0], kColumns[1], kColumns[2]}, ""},
        {"8-bit, all 256 colours", bmpFile(40, 4, 2, 8, 0, 0, bmpPalette(full), twice(std::string("\x00\x01\x02\x03", 4))), 4, four,
         ""},
        {"4-bit, 3 wide", bmpFile(40, 3, 2, 4, 0, 0, bmpPalette(full).substr(0, 64), twice(std::string("\x01\x20\0\0", 4))),
         3, {kColumns[0], kColumns[1], kColumns[2]}, ""},
        {"1-bit, 3 wide", bmpFile(40, 3, 2, 1, 0, 2, bmpPalette({kColumns[0], kColumns[1]}), twice(std::string("\x40\0\0\0", 4))),
         3, {kColumns[0], kColumns[1], kColumns[0]}, ""},
        {"32-bit bit fields", bmpFile(40, 4, 2, 32, 3, 0, masks, twice(bgrx)), 4, four, ""},
        {"OS/2 1.x", bmpFile(12, 4, 2, 24, 0, 0, "", twice(bgr)), 4, {},
         "BMP with an OS/2 1.x header (12 bytes), which DevIL does not read"},
        {"V4", bmpFile(108, 4, 2, 24, 0, 0, "", twice(bgr)), 4, {}, "BMP with a V4 header (108 bytes)"},
        {"V5 bit fields", bmpFile(124, 4, 2, 32, 3, 0, masks, twice(bgrx)), 4, {}, "BMP with a V5 header (124 bytes)"},
        {"8-bit, an index past the 2 colours declared", bmpFile(40, 4, 2, 8, 0, 2, bmpPalette(four), twice(std::string("\x00\x01\x00\x03", 4))),
         4, {}, "colour indices past its palette of 2 colours"},
        {"4-bit, an index past the 4 colours declared", bmpFile(40, 4, 2, 4, 0, 4, bmpPalette(full).substr(0, 64),
                                                                 twice(std::string("\x01\x25\0\0", 4))),
         4, {}, "colour indices past its palette of 4 colours"},
        {"8-bit, 100000 colours declared", bmpFile(40, 4, 2, 8, 0, 100000, bmpPalette(four), twice(std::string("\x00\x01\x02\x03", 4))),
         4, {}, "BMP palette of 100000 colours for 8-bit pixels"},
        {"8-bit, a palette past the end of the file", bmpFile(40, 4, 2, 8, 0, 256, bmpPalette(four), ""), 4, {},
         "BMP palette of 256 colours, more than its 70 bytes hold"},
        // DevIL reads 16 colours of any 4-bit image and 2 of any 1-bit one,
        // whatever it declares; a file may hold fewer.
        {"4-bit, 2 colours declared, the file ending before 16", bmpFile(40, 2, 1, 4, 0, 2, bmpPalette(four).substr(0, 8),
                                                                       std::string("\x01\0\0\0", 4)),
         2, {kColumns[0], kColumns[1]}, ""},
        {"4-bit, 8 colours declared, 5 wide", bmpFile(40, 5, 2, 4, 0, 8, bmpPalette(eight), twice(std::string("\x71\x23\x40\0", 4))),
         5, {eight[7], eight[1], eight[2], eight[3], eight[4]}, ""},
        {"4-bit, 16 colours declared", bmpFile(40, 4, 2, 4, 0, 16, bmpPalette(sixteen), twice(std::string("\xf0\x9a\0\0", 4))),
         4, {sixteen[15], sixteen[0], sixteen[9], sixteen[10]}, ""},
        {"8-bit, 3 colours declared", bmpFile(40, 3, 2, 8, 0, 3, bmpPalette({kColumns[2], kColumns[0], kColumns[3]}),
                                              twice(std::string("\x02\x00\x01\x00", 4))),
         3, {kColumns[3], kColumns[2], kColumns[0]}, ""},
        {"1-bit, 1 colour declared", bmpFile(40, 3, 2, 1, 0, 1, bmpPalette({kColumns[1]}), twice(std::string(4, '\0'))),
         3, {kColumns[1], kColumns[1], kColumns[1]}, ""},
        {"4-bit, an index past the 8 colours the file holds", bmpFile(40, 4, 2, 4, 0, 8, bmpPalette(eight),
                                                                       twice(std::string("\x01\x29\0\0", 4))),
         4, {}, "colour indices past its palette of 8 colours"},
        // Writers may leave a gap between the palette and the pixels; the
        // pixels are where the header's offset says, past the gap.
        {"4-bit, 8 colours declared, a gap before the pixels",
         bmpFile(40, 5, 2, 4, 0, 8, bmpPalette(eight) + std::string(12, '\x33'), twice(std::string("\x71\x23\x40\0", 4))),
         5, {eight[7], eight[1], eight[2], eight[3], eight[4]}, ""},
        {"4-bit, 8 colours declared, the file ending inside them", bmpFile(40, 2, 1, 4, 0, 8, bmpPalette(four), ""),
         2, {}, "BMP palette of 8 colours, more than its 70 bytes hold"},
        {"bit fields of other masks", bmpFile(40, 4, 2, 32, 3, 0, littleEndian(0xff000000, 4) + masks.substr(0, 8), twice(bgrx)),
         4, {}, "BMP bit fields ff000000, 00ff0000, 0000ff00: only 00ff0000, 0000ff00, 000000ff are taken"},
        {"bit fields, then a gap before the pixels", bmpFile(40, 4, 2, 32, 3, 0, masks + std::string(4, '\0'), twice(bgrx)),
         4, {}, "BMP bit fields 4 bytes before its pixels, where DevIL does not read them"},
        {"16-bit", bmpFile(40, 4, 2, 16, 0, 0, "", twice(std::string(8, '\x10'))), 4, {},
         "BMP of 16-bit pixels, compression 0"},
    };
    for (const auto& row : rows) {
        folder.write("bin/image.bmp", row.bytes);
        LogCapture log;
        res::Texture texture;
        loadTexelExact(texture, "image.bmp");
        if (row.texels.empty()) {
            EXPECT_EQ(texture.texture_id(), 0u) << row.name;
            EXPECT_NE(refusal(log, "image.bmp").find(row.reason), std::string::npos)
                << row.name << ": " << refusal(log, "image.bmp");
            continue;
        }
        EXPECT_NE(texture.texture_id(), 0u) << row.name << ": " << refusal(log, "image.bmp");
        if (texture.texture_id() == 0)
            continue;
        std::vector<unsigned> both = row.texels;
        both.insert(both.end(), row.texels.begin(), row.texels.end());
        EXPECT_EQ(drawn(texture, row.width), both) << row.name;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// DevIL alone takes seconds to decode an image of hundreds of megabytes.
class LargeTextureTest : public TextureTest {
protected:
    LargeTextureTest() : TextureTest(std::chrono::seconds(240)) {}
};

// A whole image that GL takes loads however large it is decoded: here 384
// MB from 4 MB of run-length packets.
TEST_F(LargeTextureTest, AWholeImageGLTakesLoadsFarOver256MBDecoded) {
    const GLint limit = integer(GL_MAX_TEXTURE_SIZE);
    const int side = std::min(limit, 16384);
    folder.write("bin/large.tga", rleTga(side, side / 2));
    LogCapture log;
    res::Texture texture;
    texture.enableMipMapping(false);
    texture.load("large.tga");
    ASSERT_NE(texture.texture_id(), 0u) << refusal(log, "large.tga");
    EXPECT_TRUE(log.messages("kivo.plugins.resources.texture").empty());
    texture.bind();
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    EXPECT_EQ(width, side);
    EXPECT_EQ(height, side / 2);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Files whose header lies to the decoder in other ways: a colour map DevIL
// reads as signed, or past the file; pixels the file does not hold (DevIL
// reports success for a file that ends early and leaves the rest of the
// image as the allocator gave it); a JPEG of thousands of scans, each a pass
// over the whole image; formats whose headers are not read here (GIF, PSD,
// HDR). Each is refused with the warning, quickly, allocating little.
TEST_F(TextureTest, AFileThatDoesNotHoldWhatItsHeaderClaimsIsRefused) {
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13) +
                            std::string(",\xe8\x03\xe8\x03\x64\x00\x64\x00\x00\x02\x02\x44\x01\x00;", 16);
    const std::string psd = std::string("8BPS\x00\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x40\x00\x00\x00"
                                        "\x40\x00\x08\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01",
                                        40) +
                            std::string(20, '\x7f');
    const std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
    std::string wholeTga = tgaHeader(2, 0, 0, 0, 64, 64, 24) + std::string(64 * 64 * 3, '\x40');
    // An 8 x 8 image after a 10-byte identification field.
    std::string idTga = tgaHeader(2, 0, 0, 0, 8, 8, 24) + std::string(10, 'i') + std::string(8 * 8 * 3, '\x40');
    idTga[0] = 10;
    const std::string baseline = encodedJpeg(64, 64, false), progressive = encodedJpeg(64, 64, true);
    const int side = std::min(integer(GL_MAX_TEXTURE_SIZE), 16384);
    // 590 kB, nearly all of it application data, around the scans of 64 x
    // 48 pixels: the progressive one's padded with empty scans to 100.
    const std::string padded = withFrameSize(withPadding(encodedJpeg(64, 48, false), 590000), side, side);
    const std::string paddedProgressive =
        withFrameSize(withScans(withPadding(encodedJpeg(64, 48, true), 590000), 100), side, side);
    // The same bytes loose after its first segment, where the decoder
    // skips them.
    std::string loose = withFrameSize(encodedJpeg(64, 48, false), side, side);
    loose.insert(4 + (size_t(uint8_t(loose[4])) << 8 | uint8_t(loose[5])), std::string(590000, '\x5a'));
    const char* const notChecked = "no other format is checked";
    // The header, and a tRNS chunk of a 3 x 3 grey image, its checksum cut.
    const std::string cutTrns =
        std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x03\x00\x00\x00\x03\x08\x00\x00\x00\x00"
                    "\x73\x43\xea\x63\x00\x00\x00\x02tRNS\x00\x05\x06\xf9",
                    45);
    const std::string wholePng = pngWithRows(8, 8, 8);
    const std::string pngHeader = wholePng.substr(0, 8 + 25);
    const std::string iend("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
    const struct {
        const char* name;
        const char* file;
        std::string bytes;
        std::string reason;
    } rows[] = {
        {"1 x 1 TGA with 32768 24-bit map entries", "map32768.tga",
         tgaHeader(1, 1, 32768, 24, 1, 1, 8) + std::string(4, '\0'), "colour map of -32768 entries"},
        {"1 x 1 TGA with 65535 24-bit map entries", "map65535.tga",
         tgaHeader(1, 1, 65535, 24, 1, 1, 8) + std::string(4, '\0'), "colour map of -1 entries"},
        {"a colour map past the end of the file", "mapend.tga", tgaHeader(1, 1, 200, 24, 1, 1, 8) + '\0',
         "colour map of 200 entries, more than its 19 bytes hold"},
        {"a colour map of 15-bit entries", "map15.tga", tgaHeader(1, 1, 2, 15, 1, 1, 8) + std::string(5, '\0'),
         "15-bit entries"},
        // Red and green, as 16-bit entries.
        {"a colour map of 16-bit entries", "map16.tga",
         tgaHeader(1, 1, 2, 16, 2, 1, 8) + std::string("\x00\x7c\xe0\x03\x00\x01", 6),
         "colour map of 16-bit entries, which DevIL does not decode"},
        {"a colour map that a true-colour image does not need, past the end of the file", "mapend2.tga",
         tgaHeader(2, 1, 200, 24, 1, 1, 24) + std::string(3, '\0'),
         "colour map of 200 entries, more than its 21 bytes hold"},
        {"an index past the colour map", "index.tga", mappedTga(1, {0xff0000, 0x00ff00}, 2, std::string("\x00\xc8", 2)),
         "colour indices past its palette of 2 colours"},
        {"the first index past the colour map", "index2.tga",
         mappedTga(1, {0xff0000, 0x00ff00}, 2, std::string("\x00\x02", 2)), "colour indices past its palette of 2 colours"},
        {"a GIF frame outside its screen", "frame.gif", gif, notChecked},
        {"the same GIF without an extension", "framegif", gif, notChecked},
        {"a run-length PSD cut short", "cut.psd", psd, notChecked},
        {"HDR claiming 30000 x 30000", "huge.hdr", hdr + "-Y 30000 +X 30000\n", notChecked},
        {"HDR claiming -5 x -5", "negative.hdr", hdr + "-Y -5 +X -5\n", notChecked},
        {"a truncated HDR", "cut.hdr", hdr + "-Y 64 +X 64\n" + std::string(100, '\x02'), notChecked},
        {"progressive JPEG of 8192 x 8192 with 20000 empty scans", "scans.jpg", jpegWithScans(8192, 8192, 20000),
         "more than 100 JPEG scans"},
        {"a JPEG padded with application data, its frame claiming 16384 x 16384", "padded.jpg", padded,
         "pixels, more than the " + std::to_string(scanBytes(padded)) + " bytes of its scans can hold"},
        {"its progressive twin of 100 scans", "paddedprogressive.jpg", paddedProgressive,
         "bytes of its scans can hold"},
        {"a JPEG of bytes between its segments, its frame claiming 16384 x 16384", "loose.jpg", loose,
         "pixels, more than the " + std::to_string(scanBytes(loose)) + " bytes of its scans can hold"},
        {"an uncompressed TGA cut short", "cut.tga", wholeTga.substr(0, 18 + 64 * 3 * 10),
         "64 x 64 pixels, more than its 1938 bytes can hold"},
        {"an uncompressed TGA with an identification field, one byte short", "cutid.tga",
         idTga.substr(0, idTga.size() - 1), "8 x 8 pixels, more than its 219 bytes can hold"},
        {"a run-length TGA of raw packets, one byte short", "cutraw.tga",
         rleTga(64, 64, 24, true).substr(0, 18 + 32 * 385 - 1), "run-length data ends after 3968 of 64 x 64 pixels"},
        {"a BMP one byte short", "cut.bmp", bmp(64, 64).substr(0, 54 + 192 * 64 - 1),
         "64 x 64 pixels, more than its 12341 bytes can hold"},
        {"a run-length TGA missing its last packet's pixel", "cutrle.tga", rleTga(64, 64).substr(0, 18 + 126),
         "run-length data ends after 3968 of 64 x 64 pixels"},
        {"a baseline JPEG cut short", "cut.jpg", baseline.substr(0, baseline.size() / 2),
         "ends before its end-of-image marker"},
        {"a progressive JPEG cut short", "cutprogressive.jpg", progressive.substr(0, progressive.size() * 3 / 4),
         "ends before its end-of-image marker"},
        {"a PNG cut short in its data", "cut.png", pngWithRows(64, 64, 64).substr(0, 8 + 25 + 8 + 10),
         "the PNG data ends inside its IDAT chunk"},
        {"a 3 x 3 grey PNG cut inside its tRNS chunk", "cuttrns.png", cutTrns, "the PNG data ends inside its tRNS chunk"},
        {"a PNG whose IEND chunk is missing", "noend.png", wholePng.substr(0, wholePng.size() - 12),
         "the PNG data ends before its IEND chunk"},
        {"a PNG without pixels", "nopixels.png", pngHeader + iend, "no PNG IDAT chunk before its IEND chunk"},
        {"a PNG cut inside its IHDR chunk", "cutheader.png", wholePng.substr(0, 8 + 25 - 3),
         "the PNG data ends inside its IHDR chunk"},
        // Chunk types may hold any letter, z included.
        {"a PNG cut inside its zTXt chunk", "cutztxt.png", pngHeader + std::string("\x00\x00\x00\x10zTXtkey\0\0", 13),
         "the PNG data ends inside its zTXt chunk"},
        {"a PNG chunk claiming 4 GB", "huge.png", pngHeader + std::string("\xff\xff\xff\xf0\x00\x01\x02\x03", 8) + iend,
         "the PNG data ends inside a chunk of type 00010203"},
    };
    for (const auto& row : rows) {
        folder.write("bin/" + std::string(row.file), row.bytes);
        LogCapture log;
        res::Texture texture;
        const auto start = kivo::test::processCpuTime();
        const size_t allocated = largestAllocation([&] { texture.load(row.file); });
        EXPECT_LT(kivo::test::processCpuTime() - start, std::chrono::seconds(2)) << row.name;
        EXPECT_EQ(texture.texture_id(), 0u) << row.name;
        EXPECT_NE(refusal(log, row.file).find(row.reason), std::string::npos)
            << row.name << ": " << refusal(log, row.file);
        EXPECT_LT(allocated, size_t(64) << 20) << row.name;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A PNG cut at any length is refused at once, saying why: DevIL's reader,
// given one that ends in or after a tRNS chunk, reads on past the end for
// minutes. The whole image loads.
TEST_F(TextureTest, APngCutAtAnyLengthIsRefusedAtOnceAndTheWholeOneLoads) {
    const std::vector<unsigned> grey = {0x000000, 0x555555, 0xaaaaaa, 0xffffff};
    const struct {
        const char* name;
        int colorType;
        std::vector<unsigned> columns;
    } rows[] = {
        {"palette", PNG_COLOR_TYPE_PALETTE, expectedColumns(4)},
        {"grey", PNG_COLOR_TYPE_GRAY, {grey[0], grey[1], grey[2], grey[3], grey[0], grey[1], grey[2], grey[3]}},
        {"RGB", PNG_COLOR_TYPE_RGB, expectedColumns(4)},
    };
    for (const auto& row : rows) {
        const std::string bytes = pngWithTransparency(row.colorType);
        folder.write("bin/whole.png", bytes);
        {
            LogCapture log;
            res::Texture texture;
            loadTexelExact(texture, "whole.png");
            ASSERT_NE(texture.texture_id(), 0u) << row.name << ": " << refusal(log, "whole.png");
            EXPECT_EQ(drawn(texture, 4), row.columns) << row.name;
        }
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            folder.write("bin/cut.png", bytes.substr(0, cut));
            LogCapture log;
            res::Texture texture;
            const auto start = kivo::test::processCpuTime();
            texture.load("cut.png");
            EXPECT_LT(kivo::test::processCpuTime() - start, std::chrono::seconds(2)) << row.name << " cut at " << cut;
            EXPECT_EQ(texture.texture_id(), 0u) << row.name << " cut at " << cut;
            EXPECT_EQ(refusal(log, "cut.png").find('<'), std::string::npos)
                << row.name << " cut at " << cut << ": " << refusal(log, "cut.png");
        }
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Whole images of each kind the checks read load, and so do the textures
// the system ships.
TEST_F(TextureTest, AWholeImageOfEachCheckedFormatLoads) {
    folder.write("bin/mapped.tga", mappedTga(1, {kColumns[0], kColumns[1], kColumns[2], kColumns[3]}, 4,
                                             std::string("\x00\x01\x02\x03\x00\x01\x02\x03", 8)));
    folder.write("bin/mappedrle.tga", mappedTga(9, {kColumns[0], kColumns[1], kColumns[2], kColumns[3]}, 4,
                                                std::string("\x03\x00\x01\x02\x03\x03\x00\x01\x02\x03", 10)));
    folder.write("bin/rle.tga", rleTga(64, 64));
    folder.write("bin/rle32.tga", rleTga(64, 64, 32));
    folder.write("bin/rleraw.tga", rleTga(64, 64, 24, true));
    // Colour-mapped runs: 64 bytes of packets for 4096 pixels.
    std::string runs;
    for (int packet = 0; packet < 32; ++packet)
        runs += std::string("\xff\x00", 2);
    folder.write("bin/mappedruns.tga", tgaHeader(9, 1, 1, 24, 64, 64, 8) + "\x60\x60\x60" + runs);
    folder.write("bin/grey.tga", tgaHeader(3, 0, 0, 0, 8, 8, 8) + std::string(64, '\x80'));
    folder.write("bin/sixteen.tga", tgaHeader(2, 0, 0, 0, 8, 8, 16) + std::string(128, '\x21'));
    folder.write("bin/baseline.jpg", encodedJpeg(64, 64, false));
    folder.write("bin/progressive.jpg", encodedJpeg(64, 64, true));
    folder.write("bin/grey.bmp", bmp(5, 3));
    folder.write("bin/topdown.bmp", bmp(5, -3));
    folder.write("bin/noextension", encodedJpeg(64, 64, false));
    const struct {
        const char* file;
        GLint width, height;
        bool columns;  // drawn as the four test columns
    } rows[] = {
        {"columns.tga", 4, 2, true},
        {"mapped.tga", 4, 2, true},
        {"mappedrle.tga", 4, 2, true},
        {"rle.tga", 64, 64, false},
        {"rle32.tga", 64, 64, false},
        {"rleraw.tga", 64, 64, false},
        {"mappedruns.tga", 64, 64, false},
        {"grey.tga", 8, 8, false},
        {"sixteen.tga", 8, 8, false},
        {"baseline.jpg", 64, 64, false},
        {"progressive.jpg", 64, 64, false},
        {"columns.png", 4, 2, true},
        {"grey.bmp", 5, 3, false},
        {"topdown.bmp", 5, 3, false},
        {"noextension", 64, 64, false},
        {"../data/texture/sky3/up.tga", 0, 0, false},
        {"../data/texture/grass00.jpg", 0, 0, false},
        {"../data/texture/water02.jpg", 0, 0, false},
    };
    for (const auto& row : rows) {
        LogCapture log;
        res::Texture texture;
        loadTexelExact(texture, row.file);
        ASSERT_NE(texture.texture_id(), 0u) << row.file << ": " << refusal(log, row.file);
        EXPECT_TRUE(log.messages("kivo.plugins.resources.texture").empty()) << row.file;
        if (row.columns) {
            EXPECT_EQ(drawn(texture, 4), expectedColumns(4)) << row.file;
        }
        texture.bind();
        GLint width = 0, height = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        if (row.width > 0) {
            EXPECT_EQ(width, row.width) << row.file;
            EXPECT_EQ(height, row.height) << row.file;
        } else {
            EXPECT_GT(width, 0) << row.file;
        }
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A path that is no regular file (a FIFO with no writer would stop the
// thread at its first read; a directory is no image) is refused without
// waiting.
TEST_F(TextureTest, APathThatIsNotARegularFileIsRefused) {
    ASSERT_EQ(mkfifo((folder.bin() + "/fifo.jpg").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((folder.bin() + "/folder.tga").c_str(), 0700), 0);
    for (const char* file : {"fifo.jpg", "folder.tga"}) {
        LogCapture log;
        res::Texture texture;
        texture.load(file);
        EXPECT_EQ(texture.texture_id(), 0u) << file;
        EXPECT_EQ(refusal(log, file), "not a regular file");
    }
}

// A second image replaces the first one's texture; a failed load keeps
// what is there.
TEST_F(TextureTest, LoadingAgainReplacesTheTexture) {
    res::Texture texture;
    loadTexelExact(texture, "columns.tga");
    const GLuint first = texture.texture_id();
    writePng(folder.bin() + "/three.png", PNG_COLOR_TYPE_RGB, 8, 3);
    texture.load("three.png");
    const GLuint second = texture.texture_id();
    EXPECT_NE(second, 0u);
    EXPECT_FALSE(glIsTexture(first));
    EXPECT_EQ(drawn(texture, 3), expectedColumns(3));
    texture.load("missing.png");
    EXPECT_EQ(texture.texture_id(), second);
    EXPECT_TRUE(glIsTexture(second));
    EXPECT_EQ(drawn(texture, 3), expectedColumns(3));
}

TEST_F(TextureTest, UnbindOnlyDisablesTexturingAndTheDestructorFreesTheName) {
    GLuint name = 0;
    {
        res::Texture texture;
        texture.load("columns.tga");
        name = texture.texture_id();
        glEnable(GL_TEXTURE_2D);
        texture.bind();
        texture.unbind();
        EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
        EXPECT_EQ(integer(GL_TEXTURE_BINDING_2D), static_cast<GLint>(name));
        EXPECT_TRUE(glIsTexture(name));
    }
    EXPECT_FALSE(glIsTexture(name));
}

TEST_F(TextureTest, TheDepthFramebufferTakesTheDepthOfWhatIsDrawn) {
    res::Framebuffer depth;
    // A complete framebuffer stays bound after construction.
    EXPECT_NE(integer(GL_FRAMEBUFFER_BINDING_EXT), 0);
    ASSERT_NE(depth.texture_id(), 0u);
    glBindTexture(GL_TEXTURE_2D, depth.texture_id());
    GLint width = 0, height = 0, format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    EXPECT_EQ(width, 512);
    EXPECT_EQ(height, 512);
    EXPECT_EQ(format, GL_DEPTH_COMPONENT);
    EXPECT_EQ(parameter(GL_TEXTURE_COMPARE_FUNC), GL_LEQUAL);
    EXPECT_EQ(parameter(GL_DEPTH_TEXTURE_MODE), GL_INTENSITY);
    EXPECT_EQ(parameter(GL_TEXTURE_COMPARE_MODE), GL_NONE);
    EXPECT_EQ(parameter(GL_TEXTURE_MIN_FILTER), GL_NEAREST);
    EXPECT_EQ(parameter(GL_TEXTURE_WRAP_S), GL_CLAMP);
    depth.unbind();
    EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING_EXT), 0);

    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    depth.begin();
    EXPECT_NE(integer(GL_FRAMEBUFFER_BINDING_EXT), 0);
    GLint inside[4];
    glGetIntegerv(GL_VIEWPORT, inside);
    EXPECT_EQ(std::vector<GLint>(inside, inside + 4), (std::vector<GLint>{0, 0, 512, 512}));
    kivo::test::drawMiddleQuadAtHalfDepth();
    depth.end();
    EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING_EXT), 0);
    GLint after[4];
    glGetIntegerv(GL_VIEWPORT, after);
    EXPECT_EQ(std::vector<GLint>(after, after + 4), std::vector<GLint>(viewport, viewport + 4));

    std::vector<float> values(512 * 512);
    glBindTexture(GL_TEXTURE_2D, depth.texture_id());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, values.data());
    EXPECT_NEAR(values[256 * 512 + 256], 0.5f, 0.01f);
    EXPECT_NEAR(values[10 * 512 + 10], 1.0f, 0.01f);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(TextureTest, AnIncompleteDepthFramebufferLeavesNothingBehind) {
    for (auto size : {std::make_pair(0, 0), std::make_pair(-4, 16)}) {
        LogCapture log;
        const std::string text = errorOf([&] { res::Framebuffer depth(size.first, size.second); });
        EXPECT_EQ(text, "FRAMEBUFFER_INCOMPLETE_ATTACHMENT") << size.first;
        EXPECT_TRUE(log.contains("kivo.plugins.resources.framebuffer", 300, text)) << size.first;
        EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING_EXT), 0) << size.first;
        for (GLuint name = 1; name < 32; ++name) {
            EXPECT_FALSE(glIsTexture(name)) << name;
            EXPECT_FALSE(glIsFramebufferEXT(name)) << name;
        }
    }
    while (glGetError() != GL_NO_ERROR) {
    }
}

// A host that never loaded the resources plug-in (and never called ilInit
// itself) is told so when it loads a texture, and goes on; DevIL would end
// it with SIGSEGV. A host that loaded the plug-in, or called ilInit itself
// as the terrain program does, loads the image.
TEST(TextureHost, WithoutTheResourcesPlugInLoadingSaysSoAndTheHostGoesOn) {
    XServer server(320, 240);
    RunFolder folder;
    writePng(folder.bin() + "/columns.png", PNG_COLOR_TYPE_RGB, 8, 4);
    const struct {
        const char* how;
        std::string output;
    } rows[] = {
        {"nothing", "error: unable to load texture: columns.png: DevIL is not initialised; load the plug-in "
                    "kivo.plugins.resources first\nalive\n"},
        {"plugin", "loaded\nalive\n"},
        {"ilinit", "loaded\nalive\n"},
    };
    for (const auto& row : rows) {
        const ProcessResult result = runProgram({binDir() + "/resources_texture_host", "columns.png", row.how});
        EXPECT_EQ(result.signal, 0) << row.how << ": " << result.err;
        EXPECT_EQ(result.exitCode, 0) << row.how << ": " << result.err;
        EXPECT_EQ(result.out, row.output) << row.how;
    }
}

TEST(DepthFramebuffer, WithoutACurrentContextItSaysSo) {
    XServer server(320, 240);
    Watchdog watchdog(std::chrono::seconds(60), "framebuffer without context");
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    auto opengl = core->plugin<gl::OpenGL>();
    auto window = opengl->createWindow(64, 64, "no context", false);
    // The thread has the context's extension record, but GL has no context.
    auto context = opengl->createContext(window);
    EXPECT_EQ(errorOf([] { res::Framebuffer depth; }), "Framebuffer status is 0, opengl not initialized?");
}
