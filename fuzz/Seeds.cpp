// Writes small valid inputs of every kind a fuzz target's reader takes into
// a corpus folder: kivo_fuzz_seeds image|tile|preprocessor <folder>. Valid
// files take the fuzzer past the first checks at once; it cuts and bends
// them from there.
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The corpus folder from the command line; every save writes beneath it, so main sets it before
// any seed function runs.
std::string folder;

// Writes the bytes unchanged in binary mode. A folder that cannot be opened, or a write that
// fails, leaves the stream failed and ends the process with status 1.
void save(const std::string& name, const std::string& bytes) {
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out << bytes;
    if (!out) {
        std::cerr << "kivo_fuzz_seeds: cannot write " << folder << "/" << name << "\n";
        std::exit(1);
    }
}

// Least significant byte first: le(0x0102, 2) gives 0x02 then 0x01; bits above the requested width
// are dropped.
std::string le(unsigned value, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += char(value >> (8 * i) & 0xff);
    return s;
}

// Most significant byte first: be(0x0102, 2) gives 0x01 then 0x02.
std::string be(unsigned value, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i)
        s += char(value >> (8 * i) & 0xff);
    return s;
}

// A byte pattern for pixels: varied enough that run-length packets and
// palette indices both occur.
unsigned char pixelByte(int i) { return (unsigned char)(i / 3 * 37 % 5); }

// Builds a 4 x 3 TGA file: the header, a 3-byte identification field, an optional colour map of
// mapLength entries holding i*29, then pixel data that is either raw or one run packet followed by
// one raw packet. Bytes per pixel round up, so 16 bits take 2 and 24 take 3.
std::string tga(int type, int bits, int mapType, int mapLength, int mapBits, bool runLength) {
    const int w = 4, h = 3, bytes = (bits + 7) / 8;
    std::string s;
    s += char(3); // identification field of 3 bytes
    s += char(mapType);
    s += char(type);
    s += le(0, 2) + le(mapLength, 2) + char(mapBits);
    s += le(0, 2) + le(0, 2) + le(w, 2) + le(h, 2) + char(bits) + char(0x20);
    s += "id!";
    for (int i = 0; i < mapLength * ((mapBits + 7) / 8); ++i)
        s += char(i * 29);
    if (!runLength) {
        for (int i = 0; i < w * h * bytes; ++i)
            s += char(pixelByte(i) % (mapLength ? mapLength : 256));
    } else {
        // A run of 5, then 7 stored pixels.
        s += char(0x80 | 4);
        for (int b = 0; b < bytes; ++b)
            s += char(1);
        s += char(6);
        for (int i = 0; i < 7 * bytes; ++i)
            s += char(pixelByte(i) % (mapLength ? mapLength : 256));
    }
    return s;
}

// Builds a 5 x 2 BMP with a 14-byte file header, a 40-byte info header, optional masks, a palette
// and two rows.
std::string bmp(int bits, int compression, int colours) {
    const int w = 5, h = -2; // top-down
    // Each row is padded to a multiple of 4 bytes: at 24 bits, 5*24 = 120 bits, (120+31)/32*4 = 16
    // bytes; at 1 bit, (5+31)/32*4 = 4 bytes.
    const int row = (w * bits + 31) / 32 * 4;
    // Paletted depths get colours entries, or the full 1 << bits when colours is 0: bits4 gets 16,
    // bits4-8colours 8, bits8-3colours 3.
    const int paletteEntries = bits <= 8 ? (colours ? colours : 1 << bits) : 0;
    const int masks = compression == 3 ? 12 : 0;
    // 54 is the two headers; compression 3 adds three 4-byte masks; each palette entry adds 4
    // bytes. Example: bmp(8, 0, 3) gives 54 + 0 + 12 = 66.
    const unsigned offset = 54 + masks + paletteEntries * 4;
    std::string s = "BM" + le(offset + row * 2, 4) + le(0, 4) + le(offset, 4);
    // The height of -2 is written as its 32-bit two's complement.
    s += le(40, 4) + le(w, 4) + le(unsigned(h), 4) + le(1, 2) + le(bits, 2) + le(compression, 4);
    s += le(row * 2, 4) + le(2835, 4) + le(2835, 4) + le(colours, 4) + le(0, 4);
    if (compression == 3)
        s += le(0xff0000, 4) + le(0xff00, 4) + le(0xff, 4);
    for (int i = 0; i < paletteEntries; ++i)
        s += le(0x102030u * unsigned(i + 1), 4);
    for (int i = 0; i < row * 2; ++i)
        s += char(bits <= 8 ? pixelByte(i) % (paletteEntries > 1 ? 2 : 1) : pixelByte(i) * 40);
    return s;
}

// Encodes a 3 x 3 PNG in memory: the write callback appends each chunk to out, and the flush
// callback has nothing to do.
std::string png(int colourType, int depth, bool transparency, bool interlaced) {
    std::string out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    png_set_write_fn(
        p, &out,
        [](png_structp q, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(q))->append(reinterpret_cast<const char*>(data), n);
        },
        [](png_structp) {});
    const int w = 3, h = 3;
    png_set_IHDR(p, info, w, h, depth, colourType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
        png_set_PLTE(p, info, palette, 4);
        if (transparency) {
            png_byte alpha[2] = {0, 128};
            // Two alpha values cover palette entries 0 and 1; entries 2 and 3 stay opaque.
            png_set_tRNS(p, info, alpha, 2, nullptr);
        }
    } else if (transparency) {
        png_color_16 colour = {0, 1, 2, 3, 1};
        png_set_tRNS(p, info, nullptr, 0, &colour);
    }
    png_set_gAMA(p, info, 0.45455);
    png_write_info(p, info);
    // Palette and grey images have one sample per pixel.
    const int channels = colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : colourType == PNG_COLOR_TYPE_RGB ? 3
                         : colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    // Example: palette at depth 2 gives (3*1*2+7)/8 = 1 byte per row; grey at depth 16 gives
    // (48+7)/8 = 6.
    const int rowBytes = (w * channels * depth + 7) / 8;
    std::vector<png_byte> row(rowBytes);
    // With Adam7, png_set_interlace_handling returns 7, and each pass is given every full row
    // while libpng keeps the pixels of that pass.
    const int passes = interlaced ? png_set_interlace_handling(p) : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < h; ++y) {
            for (int i = 0; i < rowBytes; ++i)
                row[i] = png_byte(colourType == PNG_COLOR_TYPE_PALETTE ? (i + y) % 4 * (depth == 8 ? 1 : 0x11)
                                                                       : (i + y) * 50);
            png_write_row(p, row.data());
        }
    }
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

std::string jpeg(int components, bool progressive) {
    jpeg_compress_struct c;
    jpeg_error_mgr error;
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer and sets size in jpeg_finish_compress; the bytes are
    // copied into out before the buffer is freed.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = 16;
    c.image_height = 8;
    c.input_components = components;
    // Four components are given as CMYK.
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 50, TRUE);
    if (progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(16 * components);
    while (c.next_scanline < c.image_height) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = (unsigned char)(i * 16 + c.next_scanline * 30);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return out;
}

void images() {
    save("mapped.tga", tga(1, 8, 1, 4, 24, false));
    save("mapped-rle.tga", tga(9, 8, 1, 4, 32, true));
    save("truecolour24.tga", tga(2, 24, 0, 0, 0, false));
    save("truecolour32-rle.tga", tga(10, 32, 0, 0, 0, true));
    save("truecolour16.tga", tga(2, 16, 0, 0, 0, false));
    save("truecolour-with-map.tga", tga(2, 24, 1, 3, 24, false));
    save("grey.tga", tga(3, 8, 0, 0, 0, false));
    save("grey-rle.tga", tga(11, 8, 0, 0, 0, true));
    save("bits1.bmp", bmp(1, 0, 0));
    save("bits4.bmp", bmp(4, 0, 0));
    save("bits4-8colours.bmp", bmp(4, 0, 8));
    save("bits8-3colours.bmp", bmp(8, 0, 3));
    save("bits24.bmp", bmp(24, 0, 0));
    save("bits32.bmp", bmp(32, 0, 0));
    save("bitfields.bmp", bmp(32, 3, 0));
    save("grey.png", png(PNG_COLOR_TYPE_GRAY, 8, false, false));
    save("grey-trns.png", png(PNG_COLOR_TYPE_GRAY, 8, true, false));
    save("grey16.png", png(PNG_COLOR_TYPE_GRAY, 16, false, false));
    save("grey-alpha.png", png(PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false));
    save("rgb-trns.png", png(PNG_COLOR_TYPE_RGB, 8, true, false));
    save("rgba-interlaced.png", png(PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true));
    save("palette-trns.png", png(PNG_COLOR_TYPE_PALETTE, 8, true, false));
    save("palette2.png", png(PNG_COLOR_TYPE_PALETTE, 2, false, false));
    save("grey.jpg", jpeg(1, false));
    save("rgb.jpg", jpeg(3, false));
    save("rgb-progressive.jpg", jpeg(3, true));
    save("cmyk.jpg", jpeg(4, false));
}

// Produces count big-endian 16-bit heights. Positions where i % 4 equals salt hold -9999 and the
// rest hold i*97 - 300 + salt, both cut to 16 bits. Example: heights(4, 0) gives -9999, -203,
// -106, -9.
std::string heights(int count, int salt) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += be(unsigned(i % 4 == salt ? -9999 : i * 97 - 300 + salt) & 0xffff, 2);
    return s;
}

void tiles() {
    // Three rows by four columns with 16-bit heights, matching the 12 heights after the NUL byte.
    const std::string header = "BYTEORDER      M\r\nLAYOUT       BIL\r\nNROWS 3\r\nNCOLS 4\r\nNBANDS 1\r\nNBITS 16\r\n"
                               "BANDROWBYTES 8\r\nTOTALROWBYTES 8\r\nULXMAP -19.99583333333333\r\n";
    save("tile", header + '\0' + heights(12, 1));
    // The same kind of tile, with only the three size lines.
    save("tile-crlf-only", std::string("NROWS 2\r\nNCOLS 2\r\nNBITS 16\r\n") + '\0' + heights(4, 0));
    // Lines end in a bare carriage return, and all three heights are 7.
    save("tile-flat", std::string("NROWS 1\rNCOLS 3\rNBITS 16\r") + '\0' + be(7, 2) + be(7, 2) + be(7, 2));
    // Lines end in a bare line feed.
    save("tile-line-feeds", std::string("NROWS 2\nNCOLS 2\nNBITS 16\n") + '\0' + heights(4, 2));
    // The header asks for 2 x 2 heights but only 3 follow.
    save("tile-short", std::string("NROWS 2\r\nNCOLS 2\r\nNBITS 16\r\n") + '\0' + heights(3, 0));
}

void preprocessor() {
    // Mixes defined(), arithmetic precedence, ! on an undefined name, #elif and #else branches,
    // and #undef followed by #ifndef.
    save("conditionals.cg", "#define A 1\n#if defined(A) && A + 2 * 3 == 7 || !B\nfloat a;\n#elif 0\n#else\n"
                            "#endif\n#ifdef A\n#undef A\n#endif\n#ifndef A\nfloat b;\n#endif\n");
    // Includes a macro nested in its own argument, token pasting, stringizing, and H naming itself
    // in its own body.
    save("functions.cg", "#define F(x, y) ((x) * (y) + G(x))\n#define G(z) z ## 1 + #z\n#define H F(F(1, 2), H)\n"
                         "float4 main() : COLOR { return F(H, 3); }\n");
    // Includes #line with a file name, __LINE__ after it, #error inside a conditional, #include,
    // #version, #extension, an empty directive and an unknown one.
    save("lines.cg", "#line 100 \"other\"\n#if __LINE__ == 101\n#error here\n#endif\n#pragma once\n"
                     "#include \"x.h\"\n#version 110\n#extension all : warn\n#\n#unknown\n"
                     "#define L __LINE__ __FILE__ __VERSION__\nint x = L;\n");
    // Includes a backslash continuation and a block comment spanning lines inside a definition,
    // and character, unsigned, octal and hexadecimal literals in #if. A division by zero sits
    // behind a false &&.
    save("continued.cg", "#define LONG 1 + \\\n  2 /* comment \n over lines */ + 3 // line\nint y = LONG;\n"
                         "#if 'A' == 65 && -1 > 0u && (0 && (1 / 0)) == 0 && 010 == 8 && 0x10 == 16\n#endif\n");
}

} // namespace

int main(int argc, char** argv) {
    // Wrong usage and an unknown kind both return 2, while a failed write exits with 1 from save.
    if (argc != 3) {
        std::cerr << "usage: kivo_fuzz_seeds image|tile|preprocessor <folder>\n";
        return 2;
    }
    folder = argv[2];
    const std::string kind = argv[1];
    if (kind == "image")
        images();
    else if (kind == "tile")
        tiles();
    else if (kind == "preprocessor")
        preprocessor();
    else {
        std::cerr << "kivo_fuzz_seeds: no seeds of " << kind << "\n";
        return 2;
    }
    return 0;
}
