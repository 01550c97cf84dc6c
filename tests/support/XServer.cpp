#include "tests/support/XServer.h"

#include "tests/support/Subprocess.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo {
namespace test {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
typedef std::unique_ptr<Display, DisplayCloser> DisplayHandle;

DisplayHandle open(const std::string& name) {
    DisplayHandle display(XOpenDisplay(name.c_str()));
    if (!display)
        throw std::runtime_error("cannot open display " + name);
    return display;
}

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

std::unique_ptr<XImage, ImageDeleter> grab(Display* display, int x, int y, int width, int height) {
    std::unique_ptr<XImage, ImageDeleter> image(
        XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap));
    if (!image)
        throw std::runtime_error("XGetImage failed");
    return image;
}

unsigned rgb(XImage* image, int x, int y) {
    const unsigned long value = XGetPixel(image, x, y);
    auto channel = [value](unsigned long mask) {
        if (!mask)
            return 0u;
        int shift = 0;
        while (!((mask >> shift) & 1))
            ++shift;
        unsigned long bits = mask >> shift;
        unsigned v = static_cast<unsigned>((value & mask) >> shift);
        return bits == 255 ? v : static_cast<unsigned>(v * 255 / bits);
    };
    return (channel(image->red_mask) << 16) | (channel(image->green_mask) << 8) | channel(image->blue_mask);
}

} // namespace

XServer::XServer(int width, int height) : _width(width), _height(height) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fdText = std::to_string(fds[1]);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        const int devnull = ::open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
               "tcp", "-noreset", "+extension", "GLX", "+extension", "RANDR", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(fds[1]);
    _pid = pid;

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd = {fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        char c;
        if (::read(fds[0], &c, 1) != 1)
            break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        throw std::runtime_error("Xvfb did not start");
    }
    number.pop_back();
    _display = ":" + number;

    const char* previous = std::getenv("DISPLAY");
    _hadDisplay = previous != nullptr;
    if (previous)
        _previousDisplay = previous;
    setenv("DISPLAY", _display.c_str(), 1);
}

XServer::~XServer() {
    if (_hadDisplay)
        setenv("DISPLAY", _previousDisplay.c_str(), 1);
    else
        unsetenv("DISPLAY");
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status;
        while (waitpid(_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(_pid, SIGKILL);
                waitpid(_pid, &status, 0);
                break;
            }
            usleep(10000);
        }
    }
}

int XServer::xdotool(const std::string& arguments) const {
    ProgramOptions options;
    options.environment["DISPLAY"] = _display;
    options.timeout = std::chrono::seconds(20);
    return runProgram({"sh", "-c", "exec xdotool " + arguments}, options).exitCode;
}

unsigned XServer::pixel(int x, int y) const {
    DisplayHandle display = open(_display);
    auto image = grab(display.get(), x, y, 1, 1);
    return rgb(image.get(), 0, 0);
}

void XServer::screenshot(const std::string& pngPath) const { writePng(pngPath, pixels()); }

std::vector<unsigned> XServer::pixels() const {
    DisplayHandle display = open(_display);
    auto image = grab(display.get(), 0, 0, _width, _height);
    std::vector<unsigned> result(static_cast<std::size_t>(_width) * _height);
    for (int y = 0; y < _height; ++y)
        for (int x = 0; x < _width; ++x)
            result[static_cast<std::size_t>(y) * _width + x] = rgb(image.get(), x, y);
    return result;
}

void XServer::writePng(const std::string& pngPath, const std::vector<unsigned>& pixels) const {
    if (pixels.size() != static_cast<std::size_t>(_width) * _height)
        throw std::invalid_argument("writePng: the pixels are not of the screen's size");
    FILE* file = std::fopen(pngPath.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot write " + pngPath);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Made before setjmp: a jump back must not skip its destructor.
    std::vector<png_byte> row(static_cast<std::size_t>(_width) * 3);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("png write failed: " + pngPath);
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, _width, _height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < _height; ++y) {
        for (int x = 0; x < _width; ++x) {
            const unsigned c = pixels[static_cast<std::size_t>(y) * _width + x];
            row[x * 3] = static_cast<png_byte>(c >> 16);
            row[x * 3 + 1] = static_cast<png_byte>(c >> 8);
            row[x * 3 + 2] = static_cast<png_byte>(c);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

} // namespace test
} // namespace kivo
