#include "tests/plugins/qt4/QtApplication.h"

#include "tests/support/Wait.h"

#include <QLocale>

namespace kivo {
namespace test {

QtApplication::QtApplication(int width, int height) : _server(width, height) {
    // The offscreen platform cannot host GL views; everything runs as it
    // will on a desktop.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_XCB_GL_INTEGRATION", "xcb_glx");
    static int argc = 1;
    static char name[] = "kivo_qt4_test";
    static char* argv[] = {name, nullptr};
    _application.reset(new QApplication(argc, argv));
    QLocale::setDefault(QLocale::c());
}

QtApplication::~QtApplication() = default;

bool processEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        timeout, std::chrono::milliseconds(1));
}

} // namespace test
} // namespace kivo
