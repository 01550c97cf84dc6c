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
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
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

namespace {

// Waits up to `timeout` for the child to end; false when it has not.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        poll(nullptr, 0, 10);
    }
}

// The watcher: a child of the test process that starts Xvfb as its own child
// and stops it when the lifeline (fd 3) reports the end of every process
// holding its other end, or ends with it when Xvfb ends by itself. It only
// makes calls that are safe in the child of a threaded process. Xvfb also
// dies with the watcher should that be killed.
[[noreturn]] void watch(const char* screen) {
    const int lifeline = 3, displayFd = 4;
    // Holding the test's output open would keep whoever reads it waiting.
    const int devnull = ::open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (devnull > 4)
        ::close(devnull);
    const pid_t watcher = getpid();
    const pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != watcher)
            _exit(127);
        ::close(lifeline);
        execlp("Xvfb", "Xvfb", "-displayfd", "4", "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               "+extension", "GLX", "+extension", "RANDR", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(displayFd);
    if (server < 0)
        _exit(1);
    for (;;) {
        pollfd pfd = {lifeline, POLLIN, 0};
        if (poll(&pfd, 1, 200) > 0)
            break; // every holder is gone (or wrote, which nobody does)
        if (waitpid(server, nullptr, WNOHANG) == server)
            _exit(0);
    }
    kill(server, SIGTERM);
    for (int waited = 0; waited < 500; ++waited) {
        if (waitpid(server, nullptr, WNOHANG) == server)
            _exit(0);
        poll(nullptr, 0, 10);
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    _exit(0);
}

} // namespace

XServer::XServer(int width, int height) : _width(width), _height(height) {
    // Both pipes close on exec: nothing this process runs later holds them.
    int fds[2], life[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(life, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("pipe failed");
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {fds[0], fds[1], life[0], life[1]})
            ::close(fd);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Only the lifeline's reading end (3) and the display pipe's writing
        // end (4) stay; every other descriptor, other servers' lifelines
        // included, goes.
        const int lifeline = fcntl(life[0], F_DUPFD, 10);
        const int display = fcntl(fds[1], F_DUPFD, 10);
        if (lifeline < 0 || display < 0 || dup2(lifeline, 3) < 0 || dup2(display, 4) < 0)
            _exit(127);
        close_range(5, ~0U, 0);
        watch(screen.c_str());
    }
    ::close(fds[1]);
    ::close(life[0]);
    _pid = pid;
    _lifeline = life[1];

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
        ::close(_lifeline);
        if (!reap(_pid, std::chrono::seconds(10))) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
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
    if (_paused && serverPid() > 0)
        kill(serverPid(), SIGCONT);
    // Closing the lifeline asks the watcher to stop the server; it waits up
    // to five seconds for a polite end before it kills it.
    ::close(_lifeline);
    if (!reap(_pid, std::chrono::seconds(10))) {
        kill(_pid, SIGKILL); // the server dies with its watcher
        waitpid(_pid, nullptr, 0);
    }
}

// The watcher's only child is the server; 0 once it has ended.
int XServer::serverPid() const {
    const std::string watcher = std::to_string(_pid);
    std::ifstream children("/proc/" + watcher + "/task/" + watcher + "/children");
    int pid = 0;
    children >> pid;
    return pid;
}

void XServer::pause() {
    const int pid = serverPid();
    if (pid <= 0 || kill(pid, SIGSTOP) != 0)
        throw std::runtime_error("cannot stop the X server " + _display + ": it has ended");
    _paused = true;
}

void XServer::resume() {
    const int pid = serverPid();
    if (pid <= 0 || kill(pid, SIGCONT) != 0)
        throw std::runtime_error("cannot resume the X server " + _display + ": it has ended");
    _paused = false;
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
