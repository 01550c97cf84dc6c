#pragma once

#include <string>
#include <vector>

namespace kivo {
namespace test {

// Its own Xvfb on a free display number, started with the given screen size
// and stopped on destruction. DISPLAY points at it while it lives (and is
// restored afterwards), so code under test and xdotool find it. The server
// ends with the test process however that ends (a crash, a kill, an exit
// without destructors): a small watcher process stops it once the process
// that started it is gone.
class XServer {
public:
    XServer(int width = 800, int height = 600);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return _display; }
    int width() const { return _width; }
    int height() const { return _height; }

    // Runs xdotool with the given arguments against this server; returns its
    // exit code.
    int xdotool(const std::string& arguments) const;

    // Reads back the root window and writes it as a PNG.
    void screenshot(const std::string& pngPath) const;

    // The root window, row by row, each pixel as 0xRRGGBB.
    std::vector<unsigned> pixels() const;
    // Writes pixels of the screen's size (as pixels() gives them) as a PNG.
    void writePng(const std::string& pngPath, const std::vector<unsigned>& pixels) const;

    // The colour of one root-window pixel as 0xRRGGBB.
    unsigned pixel(int x, int y) const;

    // Stops the server (SIGSTOP) until resume(), as a server that hangs:
    // its clients wait for answers that do not come. The destructor resumes
    // it before it ends it.
    void pause();
    void resume();

private:
    int serverPid() const;

    int _pid = -1;      // the watcher's
    bool _paused = false;
    int _lifeline = -1; // open while this process lives; the watcher waits on it
    std::string _display;
    std::string _previousDisplay;
    bool _hadDisplay = false;
    int _width;
    int _height;
};

} // namespace test
} // namespace kivo
