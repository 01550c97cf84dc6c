// A stand-in for the timing plug-in, for the demo's end-to-end tests, under
// the real plug-in's name. What it does is chosen by KIVO_TEST_CLOCK:
// - "gl-error": a real clock, except that every reading once the window's
//   context is current (from the second on; the first is taken before the
//   window exists) leaves a GL error behind, as a faulty draw call would;
// - "stops": half a second more at each of the first three readings, then
//   the same time for ever; the number of readings so far is kept in the
//   file "clock-readings" of the working directory;
// - "follows": 100 plus the number of seconds the file "clock-time" of the
//   working directory holds (0 while there is none), so a test puts the
//   camera at a point of its path and keeps it there; readings counted as
//   for "stops". Once the window's context is current (from the second
//   reading on) each reading also writes to "clock-depth-test" whether the
//   frame about to be drawn has depth testing on: 1 or 0.

#include "standins/timing/Timing.h"

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class TestClock : public kivo::plugins::timing::Timing {
public:
    void initialize(boost::shared_ptr<kivo::core::Core>, boost::shared_ptr<kivo::core::Plugin>) override {}

    double time() override {
        ++_readings;
        if (_mode == "stops") {
            std::ofstream("clock-readings") << _readings << std::endl;
            return 100.0 + 0.5 * double(std::min(_readings, 3u));
        }
        if (_mode == "follows") {
            if (_readings >= 2)
                std::ofstream("clock-depth-test") << (glIsEnabled(GL_DEPTH_TEST) ? 1 : 0) << std::endl;
            std::ofstream("clock-readings") << _readings << std::endl;
            double seconds = 0.0;
            std::ifstream("clock-time") >> seconds;
            return 100.0 + seconds;
        }
        if (_mode == "gl-error" && _readings >= 2)
            glEnable(0);
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

private:
    const std::string _mode = std::getenv("KIVO_TEST_CLOCK") ? std::getenv("KIVO_TEST_CLOCK") : "";
    unsigned _readings = 0;
};

boost::shared_ptr<kivo::core::Plugin> createPluginObject(boost::shared_ptr<kivo::core::Core>) {
    return boost::shared_ptr<kivo::core::Plugin>(new TestClock);
}

} // namespace

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_timing_plugin__, createPluginObject)
