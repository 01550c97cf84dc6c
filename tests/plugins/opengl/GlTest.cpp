// GL contexts with their extension records, and the depth framebuffer, on
// Mesa's GL under a real X server, through the plug-in loaded by the core.

#include "core/Core.h"
#include "core/error.h"
#include "core/LogLevel.h"
#include "plugins/opengl/Framebuffer.h"
#include "plugins/opengl/GlewContext.h"
#include "plugins/opengl/OpenGL.h"
#include "tests/plugins/opengl/Harness.h"
#include "tests/support/GlDraw.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <GL/glew.h>
#include <GL/glx.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace gl = kivo::plugins::opengl;
using kivo::core::error;
using namespace kivo::test;

namespace {

// Reads one pixel of the current read buffer and packs it as 0xRRGGBB, so a pure red pixel (255,
// 0, 0) gives 0xff0000 and can be compared with the colours the tests clear to.
unsigned readPixel(int x, int y) {
    unsigned char rgb[3] = {0, 0, 0};
    glReadPixels(x, y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
}

// Callers pass the low bit of each byte of a colour, so 0x00ff00 gives (0, 1, 0); this works only
// for colours whose channels are all 0x00 or 0xff.
void clearTo(float r, float g, float b) {
    glClearColor(r, g, b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

class GlTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the X server runs before the core loads the
    // plug-in and before the 160x120 window is made on it; the watchdog ends a test that hangs for
    // 60 seconds.
    GlTest() : server(320, 240), watchdog(std::chrono::seconds(60), "gl test"), core(new kivo::core::Core) {
        plugin = core->plugin<gl::OpenGL>();
        window = plugin->createWindow(160, 120, "gl", false);
    }

    bool shows(unsigned colour) {
        // Polls the server's own copy of the screen at (10, 10) until it has the colour or waitFor
        // gives up, so it sees only what a swap actually presented.
        return waitFor([&] { return server.pixel(10, 10) == colour; });
    }

    // Makes the context current here, clears the window to the colour and
    // presents it.
    bool draws(const boost::shared_ptr<gl::Context>& context, unsigned colour) {
        context->makeCurrent(window);
        // For 0xff0000 this clears to (1, 0, 0).
        clearTo((colour >> 16) & 1, (colour >> 8) & 1, colour & 1);
        context->swapBuffers(window);
        return shows(colour);
    }

    XServer server;
    Watchdog watchdog;
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core;
    boost::shared_ptr<gl::OpenGL> plugin;
    boost::shared_ptr<gl::Window> window;
};

} // namespace

TEST_F(GlTest, TheRecordFollowsMakeCurrent) {
    auto second = plugin->createWindow(100, 80, "second", false);
    auto one = plugin->createContext(window);
    // Creating a context installs its extension record for this thread at once, so this pointer is
    // the first context's record.
    GLEWContextStruct* first = glewGetContext();
    // The new context is not current, but its record is the thread's.
    EXPECT_FALSE(glContextCurrent());
    auto two = plugin->createContext(second);
    GLEWContextStruct* other = glewGetContext();
    // Each context gets its own record, filled at creation: the FBO flag and version string are
    // already set before anything is made current.
    EXPECT_NE(first, other);
    EXPECT_TRUE(first->framebufferObject);
    EXPECT_FALSE(first->version.empty());

    // Making a context current switches the thread's record back to that context's, in whichever
    // order the contexts are used.
    one->makeCurrent(window);
    EXPECT_EQ(glewGetContext(), first);
    EXPECT_TRUE(glContextCurrent());
    two->makeCurrent(second);
    EXPECT_EQ(glewGetContext(), other);
    one->makeCurrent(window);
    EXPECT_EQ(glewGetContext(), first);
}

TEST_F(GlTest, ClearedPixelsReachTheWindowWithASwap) {
    auto context = plugin->createContext(window);
    context->makeCurrent(window);
    // Drawing and reading both use the back buffer, so readPixel sees the cleared colour before
    // the swap and shows sees it only after.
    glDrawBuffer(GL_BACK);
    glReadBuffer(GL_BACK);
    for (unsigned colour : {0xff0000u, 0x00ff00u}) {
        clearTo((colour >> 16) & 1, (colour >> 8) & 1, colour & 1);
        EXPECT_EQ(readPixel(5, 5), colour);
        context->swapBuffers(window);
        EXPECT_TRUE(shows(colour)) << std::hex << colour;
    }
}

TEST_F(GlTest, MakingCurrentAgainSwitchesOnlyTheRecord) {
    auto context = plugin->createContext(window);
    LogCapture log;
    context->makeCurrent(window);
    context->makeCurrent(window);
    // Two makeCurrent calls on the same window produce exactly one such message, so only one of
    // them goes through the path that logs it.
    EXPECT_EQ(log.messages("kivo.plugins.opengl.context_win"),
              (std::vector<std::string>{"makeCurrent - setting context required!"}));
    GLEWContextStruct* record = glewGetContext();
    context->release();
    EXPECT_FALSE(glContextCurrent());
    // Release drops the current context but leaves the thread's record in place.
    EXPECT_EQ(glewGetContext(), record);
    // With nothing current, release has nothing to do and succeeds.
    context->release();
}

// A swap on a window the context is not current on fails by itself; the X
// error it causes is not left for the next call to report as its own.
TEST_F(GlTest, AFailedSwapFailsItselfAndTheNextCallSucceeds) {
    auto other = plugin->createWindow(100, 80, "other", false);
    auto context = plugin->createContext(window);
    context->makeCurrent(window);
    LogCapture log;
    // The context is current on window, not on other, so this swap must throw and log the failure.
    EXPECT_EQ(errorOf([&] { context->swapBuffers(other); }), "unable to swap buffers");
    EXPECT_TRUE(log.contains("kivo.plugins.opengl.context_win", kivo::core::LogLevel::ERROR, "swap_buffers failed"));
    // The window made later lies on top, where the screen is read.
    EXPECT_EQ(errorOf([&] { context->makeCurrent(other); }), "");
    // After making the context current on other, a clear and swap reach the screen; (10, 10) lies
    // in other, which was made last.
    clearTo(0, 0, 1);
    EXPECT_EQ(errorOf([&] { context->swapBuffers(other); }), "");
    EXPECT_TRUE(shows(0x0000ff));
}

// X reports errors late: one left by an earlier request that nothing was
// waiting for goes to the log, not to the next call that checks for its own.
TEST_F(GlTest, AnEarlierRequestsErrorIsNotTakenForTheNextCalls) {
    auto other = plugin->createWindow(100, 80, "other", false);
    auto context = plugin->createContext(window);
    context->makeCurrent(window);
    // The plug-in's own connection to the server, as GL uses it.
    Display* display = glXGetCurrentDisplay();
    ASSERT_NE(display, nullptr);
    struct Call {
        const char* name;
        std::function<void()> call;
    };
    const Call calls[] = {
        {"swapBuffers", [&] { context->swapBuffers(window); }},
        {"makeCurrent", [&] { context->makeCurrent(other); }},
        {"release", [&] { context->release(); }},
        {"makeCurrent after release", [&] { context->makeCurrent(window); }},
    };
    for (const Call& row : calls) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        // A window that does not exist: the server answers with an error
        // that arrives whenever the connection next waits for it.
        XMapWindow(display, XAllocID(display));
        XFlush(display);
        // Each call must succeed even though a stale error is pending on the connection when it
        // runs.
        EXPECT_EQ(errorOf(row.call), "");
        EXPECT_FALSE(log.contains("kivo.plugins.opengl.context_win", kivo::core::LogLevel::ERROR,
                                  "swap_buffers failed"));
        const std::vector<std::string> x = log.messages("kivo.plugins.opengl.win32.x11");
        // The stale error is logged exactly once, under the X11 logger; rfind with position 0
        // checks that the message starts with the BadWindow text.
        ASSERT_EQ(x.size(), 1u);
        EXPECT_EQ(x[0].rfind("X error: BadWindow", 0), 0u) << x[0];
    }
}

TEST_F(GlTest, AWorkerThreadDraws) {
    auto context = plugin->createContext(window);
    // The record installed by createContext on this thread, which the worker must see again after
    // making the same context current.
    GLEWContextStruct* record = glewGetContext();
    GLEWContextStruct* seen = nullptr;
    std::thread worker([&] {
        context->makeCurrent(window);
        seen = glewGetContext();
        clearTo(0, 0, 1);
        context->swapBuffers(window);
        context->release();
    });
    worker.join();
    // The record belongs to the context, not the thread: another thread that makes it current gets
    // the same pointer.
    EXPECT_EQ(seen, record);
    EXPECT_TRUE(shows(0x0000ff));
}

TEST_F(GlTest, AContextThatAnotherThreadHoldsIsRefused) {
    auto context = plugin->createContext(window);
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, done = false;
    // The holder keeps the context current until the main thread sets done, and releases it only
    // then.
    std::thread holder([&] {
        context->makeCurrent(window);
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
        context->release();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits until the holder has made the context current before trying to take it here.
        changed.wait(lock, [&] { return held; });
    }
    EXPECT_EQ(errorOf([&] { context->makeCurrent(window); }), "unable to make rendering_context current");
    // A refused makeCurrent leaves nothing current on this thread.
    EXPECT_FALSE(glContextCurrent());
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    holder.join();
    // Once the holder has released it, the same context can be made current and draw here.
    EXPECT_TRUE(draws(context, 0xff0000));
}

TEST_F(GlTest, AThreadThatEndsLetsGoOfItsContext) {
    auto context = plugin->createContext(window);
    // The thread ends without calling release, yet the context can still be made current and draw
    // here afterwards.
    std::thread([&] { context->makeCurrent(window); }).join();
    EXPECT_TRUE(draws(context, 0x00ff00));
}

TEST_F(GlTest, AThreadWithoutAContextGetsAnErrorNotACrash) {
    auto context = plugin->createContext(window);
    std::string record, framebuffer;
    std::thread fresh([&] {
        // The fresh thread never had a context made current or created, so both the record lookup
        // and a framebuffer's construction must throw rather than crash.
        record = errorOf([] { glewGetContext(); });
        framebuffer = errorOf([] { gl::Framebuffer depth; });
    });
    fresh.join();
    EXPECT_EQ(record, "no gl context made current on this thread");
    EXPECT_EQ(framebuffer, "no gl context made current on this thread");
}

TEST_F(GlTest, ADestroyedContextLeavesNoDanglingRecord) {
    auto context = plugin->createContext(window);
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0;
    std::string afterwards;
    std::thread user([&] {
        context->makeCurrent(window);
        // Release keeps the record on the user thread, so the record still points at this context
        // when the main thread destroys it.
        context->release();
        std::unique_lock<std::mutex> lock(mutex);
        step = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return step == 2; });
        afterwards = errorOf([] { glewGetContext(); });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return step == 1; });
        // Destroyed while the user thread is parked at step 1, so its later lookup must notice
        // that its record's context is gone.
        context.reset();
        step = 2;
    }
    changed.notify_all();
    user.join();
    EXPECT_EQ(afterwards, "the gl context of this thread was destroyed");
    // The main thread holds the same record from createContext and gets the same error.
    EXPECT_EQ(errorOf([] { glewGetContext(); }), "the gl context of this thread was destroyed");
    auto another = plugin->createContext(window);
    // A new context made current replaces the dead record, and lookups work again.
    another->makeCurrent(window);
    EXPECT_NO_THROW(glewGetContext());
}

TEST_F(GlTest, AFailedCreationKeepsThePreviousRecord) {
    auto context = plugin->createContext(window);
    GLEWContextStruct* record = glewGetContext();
    auto broken = plugin->createWindow(50, 50, "broken", false);
    // Sets the window's fbconfig by hand so that context creation on it fails.
    broken->device()->fbconfig = 0x7ffffff;
    EXPECT_EQ(errorOf([&] { plugin->createContext(broken); }), "unable to create rendering context");
    // The failed creation does not replace the thread's record with one for a context that never
    // came to be.
    EXPECT_EQ(glewGetContext(), record);
}

TEST_F(GlTest, ADepthFramebufferTakesTheDepthOfWhatIsDrawn) {
    auto context = plugin->createContext(window);
    context->makeCurrent(window);
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    // The default viewport spans the 160-pixel-wide window.
    EXPECT_EQ(viewport[2], 160);

    gl::Framebuffer depth;
    GLint bound = -1, texture = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    // Construction leaves the depth texture bound but the window's framebuffer (0) still in use.
    EXPECT_EQ(bound, 0);
    EXPECT_NE(depth.texture_id(), 0u);
    EXPECT_EQ(static_cast<unsigned>(texture), depth.texture_id());

    depth.begin();
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
    EXPECT_NE(bound, 0);
    GLint inside[4];
    glGetIntegerv(GL_VIEWPORT, inside);
    // begin binds the FBO and sets a 512x512 viewport to match the default texture; end must
    // restore both the binding and the window's viewport.
    EXPECT_EQ(std::vector<GLint>(inside, inside + 4), (std::vector<GLint>{0, 0, 512, 512}));
    kivo::test::drawMiddleQuadAtHalfDepth();
    depth.end();
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
    EXPECT_EQ(bound, 0);
    GLint after[4];
    glGetIntegerv(GL_VIEWPORT, after);
    EXPECT_EQ(std::vector<GLint>(after, after + 4), std::vector<GLint>(viewport, viewport + 4));

    std::vector<float> values(512 * 512);
    glBindTexture(GL_TEXTURE_2D, depth.texture_id());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, values.data());
    // Texels are stored row by row, so (256, 256) is index 256 * 512 + 256 = 131328 and lies under
    // the quad at depth 0.5; (10, 10) lies outside it and keeps the clear depth of 1.0.
    EXPECT_NEAR(values[256 * 512 + 256], 0.5f, 0.01f);
    EXPECT_NEAR(values[10 * 512 + 10], 1.0f, 0.01f);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(FramebufferStatus, EveryStatusHasItsText) {
    const std::pair<unsigned int, const char*> rows[] = {
        {0x8CD6, "FRAMEBUFFER_INCOMPLETE_ATTACHMENT"},
        {0x8CD7, "FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT"},
        {0x8CD9, "FRAMEBUFFER_INCOMPLETE_DIMENSIONS"},
        {0x8CDA, "FRAMEBUFFER_INCOMPLETE_FORMATS"},
        {0x8CDB, "FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER"},
        {0x8CDC, "FRAMEBUFFER_INCOMPLETE_READ_BUFFER"},
        {0x8CDD, "FRAMEBUFFER_UNSUPPORTED"},
        {0, "Framebuffer status is 0, opengl not initialized?"},
        {0x8CD5, "Framebuffer status is 0, opengl not initialized?"},
        {0x8CD8, "Framebuffer status is 0, opengl not initialized?"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(gl::Framebuffer::statusText(row.first), row.second) << std::hex << row.first;
}

TEST_F(GlTest, AnIncompleteFramebufferLeavesNothingBehind) {
    auto context = plugin->createContext(window);
    context->makeCurrent(window);
    for (auto size : {std::make_pair(0, 0), std::make_pair(-4, 16)}) {
        LogCapture log;
        // Both a zero size and a negative width make construction throw with the
        // incomplete-attachment status as its text.
        const std::string text = errorOf([&] { gl::Framebuffer depth(size.first, size.second); });
        EXPECT_EQ(text, "FRAMEBUFFER_INCOMPLETE_ATTACHMENT") << size.first;
        EXPECT_TRUE(log.contains("kivo.plugins.opengl.framebuffer", 300, text)) << size.first;
        GLint bound = -1;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
        EXPECT_EQ(bound, 0) << size.first;
        // No texture or framebuffer name from 1 to 31 is alive afterwards, so the failed
        // construction deleted what it made.
        for (GLuint name = 1; name < 32; ++name) {
            EXPECT_FALSE(glIsTexture(name)) << name;
            EXPECT_FALSE(glIsFramebufferEXT(name)) << name;
        }
    }
    // Empties GL's error queue, which the bad sizes may have filled, so no stale error is left on
    // the context.
    while (glGetError() != GL_NO_ERROR) {
    }
}

TEST_F(GlTest, WithoutACurrentContextTheStatusTellsSo) {
    auto context = plugin->createContext(window);
    // createContext alone makes nothing current, so the framebuffer's status check reads 0 and
    // throws the fallback text.
    EXPECT_FALSE(glContextCurrent());
    EXPECT_EQ(errorOf([] { gl::Framebuffer depth; }), "Framebuffer status is 0, opengl not initialized?");
}
