// Textures loaded through DevIL and drawn with real GL, and the depth
// framebuffer, in a window of a private X server.

#include "core/Core.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/resources/Framebuffer.h"
#include "plugins/resources/Resources.h"
#include "plugins/resources/Texture.h"
#include "tests/support/GlDraw.h"
#include "tests/support/Errors.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <GL/glew.h>
#include <jpeglib.h>
#include <png.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

// A 24-bit BMP of width x height grey pixels.
std::string bmp(int width, int height) {
    const size_t row = (size_t(width) * 3 + 3) & ~size_t(3);
    std::string bytes(54, '\0');
    const auto put = [&](size_t at, size_t value, int count) {
        for (int i = 0; i < count; ++i)
            bytes[at + i] = char((value >> (8 * i)) & 0xff);
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put(2, 54 + row * height, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, size_t(width), 4);
    put(22, size_t(height), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, row * height, 4);
    return bytes + std::string(row * height, '\x40');
}

// An 8 x 8 grey baseline JPEG whose frame header then claims width x height.
std::string jpegClaiming(int width, int height) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* encoded = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &encoded, &size);
    info.image_width = 8;
    info.image_height = 8;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(8 * 3, 128);
    for (int y = 0; y < 8; ++y) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(encoded), size);
    std::free(encoded);
    // Markers after the start of image: each with a two-byte length.
    for (size_t at = 2; at + 9 < bytes.size(); at += 2 + (size_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]))) {
        if (uint8_t(bytes[at + 1]) != 0xc0)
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

// A PNG that declares width x height RGB pixels and holds the first `rows`
// of them (all black): a decoder reading one cut short may allocate the
// whole image before it notices; a whole one it decodes in full.
std::string pngWithRows(int width, int height, int rows) {
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
        },
        [](png_structp) {});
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
    png_destroy_write_struct(&png, &info);
    return bytes;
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

class TextureTest : public ::testing::Test {
protected:
    TextureTest() : server(320, 240), watchdog(std::chrono::seconds(60), "texture test"), core(new kivo::core::Core) {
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
    folder.write("bin/garbage.png", "not an image");
    glEnable(GL_TEXTURE_2D);
    for (const char* file : {"missing.png", "garbage.png", ""}) {
        LogCapture log;
        res::Texture texture;
        texture.load(file);
        EXPECT_EQ(texture.texture_id(), 0u) << file;
        texture.bind();
        EXPECT_EQ(integer(GL_TEXTURE_BINDING_2D), 0) << file;
        EXPECT_EQ(log.messages("kivo.plugins.resources.texture"),
                  std::vector<std::string>{"unable to load texture: " + std::string(file)});
        EXPECT_TRUE(log.contains("kivo.plugins.resources.texture", 400, "unable to load texture: " + std::string(file)));
    }
    for (GLuint name = 1; name < 32; ++name)
        EXPECT_FALSE(glIsTexture(name)) << name;
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Images whose header claims more than GL takes (GL_MAX_TEXTURE_SIZE), or
// far more than a texture should take once decoded, are refused like any
// other image that does not load: TGA, JPEG and PNG images from their
// header, before the decoder allocates or converts anything of that size;
// those of other formats once decoded, before GL is handed them.
TEST_F(TextureTest, AnImageClaimingAHugeSizeIsRefused) {
    const GLint limit = integer(GL_MAX_TEXTURE_SIZE);
    ASSERT_GT(limit, 0);
    std::string palette1k = tgaHeader(1, 1, 256, 24, 40000, 40000, 8);
    palette1k.resize(1024, '\x11');
    std::string rlePalette = palette1k;
    rlePalette[2] = 9;
    const struct {
        const char* name;
        const char* file;
        std::string bytes;
    } rows[] = {
        {"true-colour TGA header alone, 40000 x 40000", "header.tga", tgaHeader(2, 0, 0, 0, 40000, 40000, 24)},
        {"true-colour TGA with a body", "body.tga",
         tgaHeader(2, 0, 0, 0, 40000, 40000, 24) + std::string(1024, '\x55')},
        {"palette TGA of 1 kB", "palette.tga", palette1k},
        {"run-length palette TGA of 1 kB", "rle.tga", rlePalette},
        {"16-bit TGA", "sixteen.TGA", tgaHeader(2, 0, 0, 0, 40000, 40000, 16)},
        {"JPEG whose frame says 30000 x 30000", "frame.jpg", jpegClaiming(30000, 30000)},
        {"the same JPEG with tables and more before its frame", "tables.jpg", jpegWithTablesFirst(30000, 30000)},
        {"PNG whose header says 30000 x 30000", "header.png", pngWithRows(30000, 30000, 1)},
        {"whole PNG of 16000 x 5000, each within GL's size", "long.png", pngWithRows(16000, 5000, 5000)},
        {"JPEG without an extension, known by its content", "frame", jpegClaiming(30000, 30000)},
        {"within GL's size, but 1 GB decoded", "gigabyte.tga", tgaHeader(2, 0, 0, 0, 16384, 16384, 32)},
        {"one texel wider than GL takes", "wide.tga",
         tgaHeader(2, 0, 0, 0, limit + 1, 1, 24) + std::string(size_t(limit + 1) * 3, '\x40')},
        {"a BMP one texel wider than GL takes", "wide.bmp", bmp(limit + 1, 1)},
    };
    for (const auto& row : rows) {
        folder.write("bin/" + std::string(row.file), row.bytes);
        LogCapture log;
        res::Texture texture;
        const size_t allocated = largestAllocation([&] { texture.load(row.file); });
        EXPECT_EQ(texture.texture_id(), 0u) << row.name;
        EXPECT_EQ(log.messages("kivo.plugins.resources.texture"),
                  std::vector<std::string>{"unable to load texture: " + std::string(row.file)})
            << row.name;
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

// A second image replaces the first one's texture; a failed load keeps
// what is there.
TEST_F(TextureTest, LoadingAgainReplacesTheTexture) {
    res::Texture texture;
    texture.enableMipMapping(false);
    texture.enableHighDetail(false);
    texture.load("columns.tga");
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
