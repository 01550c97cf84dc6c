/*
 * Builds the whole developer window on a 1280 by 1024 screen, puts content in each part, waits
 * until the GL view shows a drawn frame, then saves a screenshot of the X server's screen. The
 * fixture asks for the larger screen, and near compares one pixel read back from the server with
 * an expected colour.
 */
#include "plugins/qt4/Editor.h"
#include "plugins/qt4/Resources.h"
#include "plugins/qt4/TimeBar.h"
#include "tests/plugins/qt4/WindowFixture.h"

#include <log4cpp/Category.hh>

#include <QDockWidget>
#include <QTest>
#include <QTreeView>

#include <cstdlib>
#include <filesystem>

using kivo::plugins::qt4::Editor;
using kivo::plugins::qt4::GlWidget;
using kivo::plugins::qt4::ResourcePair;
using kivo::test::processEventsUntil;

namespace {

class ScreenshotTest : public kivo::test::WindowTest {
protected:
    // The window's 1280 by 1000 geometry set below has to fit on this screen.
    ScreenshotTest() : WindowTest(1280, 1024) {}
};

// Splits a 0xRRGGBB value into its three bytes and accepts each channel within 2 of the expected
// one, which absorbs rounding: the clear colour 0.1, 0.2, 0.4 times 255 gives 25.5, 51 and 102,
// checked as 26, 51, 102.
bool near(unsigned rgb, int red, int green, int blue) {
    return std::abs(static_cast<int>(rgb >> 16 & 0xff) - red) <= 2 &&
           std::abs(static_cast<int>(rgb >> 8 & 0xff) - green) <= 2 && std::abs(static_cast<int>(rgb & 0xff) - blue) <= 2;
}

} // namespace

// The window as a user first meets it: every dock open, a frame in the GL
// view. The picture lands beside the test programs as
// developer-window.png.
TEST_F(ScreenshotTest, TheDeveloperWindowWithEveryDockAndAFrame) {
    core->plugin("kivo.plugins.opengl");
    // Under identity matrices the triangle's corners lie inside the view, so the centre of the
    // view shows the triangle while its corners keep the clear colour.
    script("paint.py", "gl = kivo.plugins.opengl.gl\n"
                       "gl.ClearColor(0.1, 0.2, 0.4, 1.0)\n"
                       "gl.Clear(gl.GL_COLOR_BUFFER_BIT)\n"
                       "gl.MatrixMode(gl.GL_PROJECTION)\n"
                       "gl.LoadIdentity()\n"
                       "gl.MatrixMode(gl.GL_MODELVIEW)\n"
                       "gl.LoadIdentity()\n"
                       "gl.Begin(gl.GL_TRIANGLES)\n"
                       "gl.Color3f(1.0, 0.0, 0.0)\n"
                       "gl.Vertex3f(-0.8, -0.8, 0.0)\n"
                       "gl.Color3f(0.0, 1.0, 0.0)\n"
                       "gl.Vertex3f(0.8, -0.8, 0.0)\n"
                       "gl.Color3f(0.0, 0.0, 1.0)\n"
                       "gl.Vertex3f(0.0, 0.8, 0.0)\n"
                       "gl.End()\n"
                       "developerWindowContext['frames'] = developerWindowContext.get('frames', 0) + 1\n");
    type("developerWindow.setPaintScript(scriptManager.get('paint.py'))");
    type("=1 + 2");
    type("print('hello from the console')");
    log4cpp::Category::getInstance("kivo.demo").warn("a warning for the log view");
    part<Editor>()->openResource(ResourcePair{windowScripts(), "paint.py"});
    window->timeBar()->stepNext();

    window->setGeometry(0, 0, 1280, 1000);
    show();
    part<kivo::plugins::qt4::Resources>()->findChild<QTreeView*>()->expandAll();
    for (QDockWidget* dock : window->findChildren<QDockWidget*>())
        EXPECT_FALSE(dock->visibleRegion().isEmpty()) << dock->objectName().toStdString();
    GlWidget* view = part<GlWidget>();
    const QPoint corner = view->mapToGlobal(QPoint(4, 4));
    const kivo::test::XServer& server = application.server();
    // Frames arrive through the event loop, so the corner pixel is polled until it turns to the
    // clear colour; on failure the last pixel read is printed in hex.
    ASSERT_TRUE(processEventsUntil([&] { return near(server.pixel(corner.x(), corner.y()), 26, 51, 102); }))
        << std::hex << server.pixel(corner.x(), corner.y());
    const QPoint middle = view->mapToGlobal(view->rect().center());
    // The centre maps to (0, 0), which lies inside the triangle, so it must not show the clear
    // colour.
    EXPECT_FALSE(near(server.pixel(middle.x(), middle.y()), 26, 51, 102));

    const std::string png = kivo::test::binDir() + "/developer-window.png";
    server.screenshot(png);
    // A size above 10000 bytes rules out an empty or nearly empty file.
    EXPECT_GT(std::filesystem::file_size(png), 10000u);
}
