#pragma once

namespace kivo {
namespace test {

// A mapped X window on $DISPLAY (the XServer helper's) with a GLX 4.5
// compatibility context current on the calling thread, for GL tests that
// run without the OpenGL plug-in. GLX pbuffers fail on Xvfb with llvmpipe,
// hence a real window.
class GlWindow {
public:
    GlWindow(int width = 64, int height = 64);
    ~GlWindow();
    GlWindow(const GlWindow&) = delete;
    GlWindow& operator=(const GlWindow&) = delete;

    void makeCurrent();
    // Leaves the calling thread without a current GL context.
    void release();
    // The GLX context, as an opaque address.
    const void* glContext() const;

    int width() const { return _width; }
    int height() const { return _height; }

private:
    void destroy();

    struct State;
    State* _state;
    int _width;
    int _height;
};

} // namespace test
} // namespace kivo
