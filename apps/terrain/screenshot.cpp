// kivo_screenshot <file.png>: writes what the screen of $DISPLAY shows (its
// root window) as an RGB PNG. scripts/demo uses it to show what the demo
// drew on a virtual screen. Exits 2 on bad arguments, 1 when the display
// cannot be read or the file cannot be written (a half-written one is
// removed).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// One channel of a pixel scaled to eight bits, whatever the visual's masks.
unsigned channel(unsigned long pixel, unsigned long mask) {
    if (!mask)
        return 0;
    int shift = 0;
    while (!((mask >> shift) & 1))
        ++shift;
    const unsigned long bits = mask >> shift;
    return unsigned(((pixel & mask) >> shift) * 255 / bits);
}

bool writePng(const std::string& path, XImage* image) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(size_t(image->width) * 3);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            row[size_t(x) * 3] = png_byte(channel(pixel, image->red_mask));
            row[size_t(x) * 3 + 1] = png_byte(channel(pixel, image->green_mask));
            row[size_t(x) * 3 + 2] = png_byte(channel(pixel, image->blue_mask));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kivo_screenshot <file.png>\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "kivo_screenshot: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                              AllPlanes, ZPixmap);
    if (!image) {
        XCloseDisplay(display);
        std::fprintf(stderr, "kivo_screenshot: cannot read the screen\n");
        return 1;
    }
    const bool written = writePng(argv[1], image);
    XDestroyImage(image);
    XCloseDisplay(display);
    if (!written) {
        std::remove(argv[1]);
        std::fprintf(stderr, "kivo_screenshot: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
