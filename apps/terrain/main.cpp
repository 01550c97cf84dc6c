// kivo_terrain: flies a camera along a looping path over the clipmap
// terrain under a sky box, in an 800 x 600 full-screen window, until Escape
// (or SIGINT, SIGTERM or SIGHUP).
// Run it from the run folder: it reads ../data.

#include "apps/terrain/demo.h"
#include "core/Core.h"
#include "plugins/opengl/CgProgram.h"
#include "plugins/opengl/OpenGL.h"
#include "plugins/scene/CameraNode.h"
#include "plugins/scene/GeometryNode.h"
#include "plugins/scene/Node.h"
#include "plugins/visuals/Skybox.h"
#include "plugins/visuals/Terrain.h"
#include "standins/timing/Timing.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <IL/il.h>
#include <log4cpp/Category.hh>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Fetched for the program's own messages; it has none.
[[maybe_unused]] log4cpp::Category& logger = log4cpp::Category::getInstance("app_cg_test");

// The signal that asked the program to end, 0 while none did. Handlers
// may run on two threads at once: only one of them takes the first signal.
std::atomic<int> endSignal(0);
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only use a lock-free atomic");

// The first signal asks for the end after the current frame. A frame or a
// set-up that hangs (on an X server that stopped, say) would never get
// there, so a second one, of any of the three, ends the program at once by
// its default action, leaving the screen mode as it is.
extern "C" void requestEnd(int n) {
    int none = 0;
    if (endSignal.compare_exchange_strong(none, n))
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(n, &action, nullptr);
    // Blocked while this handler runs: it takes effect on the return.
    raise(n);
}

const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ctrl+C, a kill or a hang-up ends the flight as Escape does: killed
// outright, the program would leave the screen at the window's mode and end
// without its closing line. A signal that the program was started with ignored (as
// nohup leaves a hang-up) stays ignored.
void takeEndSignals() {
    struct sigaction action = {};
    action.sa_handler = requestEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int n : kEndSignals) {
        struct sigaction current = {};
        if (sigaction(n, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaction(n, &action, nullptr);
    }
}

// Registered before anything else, so it runs after whatever the rest of
// the program leaves to exit (the window system's threads and the screen
// mode go back there): after a signal the program then ends by it, as its
// caller expects of a program that signal ended.
extern "C" void endByTheSignal() {
    const int n = endSignal;
    if (n == 0)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(n, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, n);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(n);
    _exit(128 + n);
}

} // namespace

int main(int, char**) {
    using namespace kivo;
    using namespace kivo::plugins;

    std::atexit(endByTheSignal);
    takeEndSignals();
    try {
        std::cout << "> kivo! <" << std::endl;
        ilInit();

        boost::shared_ptr<core::Core> core(new core::Core);
        boost::shared_ptr<timing::Timing> timing = core->plugin<timing::Timing>();
        // Taken before the window and the scene exist: the first frame's
        // step covers the whole set-up.
        double last = timing->time();
        boost::shared_ptr<opengl::OpenGL> opengl = core->plugin<opengl::OpenGL>();

        boost::shared_ptr<opengl::Window> window = opengl->createWindow(800, 600, "bla", true);
        boost::shared_ptr<opengl::Context> context = opengl->createContext(window);
        context->makeCurrent(window);
        opengl::Keyboard* keyboard = window->keyboard();

        boost::shared_ptr<scene::Node> root(new scene::Node(scene::Object::CULL_FRUSTUM));
        boost::shared_ptr<scene::CameraNode> cameraNode(new scene::CameraNode);
        boost::shared_ptr<scene::Camera> camera(new scene::Camera);
        cameraNode->camera(camera);
        const apps::CameraControllers controllers = apps::setUpCamera(cameraNode, keyboard);
        root->attach(cameraNode);

        opengl::CgProgram::connect("simpleShader");
        boost::shared_ptr<scene::GeometryNode> geometry(new scene::GeometryNode(scene::Object::CULL_FRUSTUM));
        boost::shared_ptr<visuals::Terrain> terrain(new visuals::Terrain(15, 4, camera));
        boost::shared_ptr<visuals::Skybox> skybox(new visuals::Skybox(camera));
        terrain->create();
        geometry->attach(skybox);
        geometry->attach(terrain);

        root->culling(scene::Object::CULL_NEVER);
        geometry->culling(scene::Object::CULL_NEVER);
        root->attach(geometry);

        root->update(0.0, true);
        // The terrain's update in the first frame culls with the corners of
        // the camera's last frustum, which the frame only takes after it:
        // let them be those of the camera's starting pose.
        camera->frustum();
        std::cout << geometry->localTransformation() << std::endl;
        std::cout << geometry->globalTransformation() << std::endl;

        glEnable(GL_DEPTH_TEST);
        camera->projection();

        bool running = true;
        while (running) {
            const double now = timing->time();
            const double step = now - last;
            root->update(step, false);

            scene::CullingContext culling;
            culling.frustum = camera->frustum();
            root->cull(culling);

            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            // Nothing here switches back: the terrain's clipmap update sets
            // filled polygons again every frame.
            if (keyboard->keyDown(opengl::Keyboard::KS_SPACE))
                glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
            for (scene::GeometryNode* node : culling.visibleNodes) {
                glLoadIdentity();
                camera->view();
                node->draw();
            }
            context->swapBuffers(window);
            last = now;

            if (keyboard->keyDown(opengl::Keyboard::KS_ESCAPE) || endSignal != 0)
                running = false;
            const GLenum e = glGetError();
            if (e != GL_NO_ERROR) {
                const GLubyte* text = gluErrorString(e);
                throw std::runtime_error(text ? reinterpret_cast<const char*>(text)
                                              : "GL error " + std::to_string(e));
            }
        }
    } catch (...) {
        // Every failure ends the same way, whatever was thrown, and with an
        // exit status rather than an abort.
        std::cout << "!!! Error occured !!!" << std::endl;
        std::cout << apps::failureText() << std::endl;
        return 1;
    }
    std::cout << "> narf! <" << std::endl;
    return 0;
}
