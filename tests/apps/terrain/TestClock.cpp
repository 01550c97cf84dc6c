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
//   reading on) each reading also writes to "clock-depth-test" whether
//   every frame so far was drawn with depth testing on: 1 or 0.
// The files are replaced whole (written aside, then renamed), so a test that
// reads one while the program runs never finds it empty or half written.

#include "standins/timing/Timing.h"

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void replaceFile(const std::string& name, unsigned value) {
    const std::string aside = name + ".new";
    std::ofstream(aside) << value << std::endl;
    std::rename(aside.c_str(), name.c_str());
}

class TestClock : public kivo::plugins::timing::Timing {
public:
    void initialize(boost::shared_ptr<kivo::core::Core>, boost::shared_ptr<kivo::core::Plugin>) override {}

    double time() override {
        ++_readings;
        if (_mode == "stops") {
            replaceFile("clock-readings", _readings);
            return 100.0 + 0.5 * double(std::min(_readings, 3u));
        }
        if (_mode == "follows") {
            if (_readings >= 2) {
                _depthTestedThroughout = _depthTestedThroughout && glIsEnabled(GL_DEPTH_TEST);
                replaceFile("clock-depth-test", _depthTestedThroughout ? 1 : 0);
            }
            replaceFile("clock-readings", _readings);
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
    bool _depthTestedThroughout = true;
};

boost::shared_ptr<kivo::core::Plugin> createPluginObject(boost::shared_ptr<kivo::core::Core>) {
    return boost::shared_ptr<kivo::core::Plugin>(new TestClock);
}

} // namespace

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_timing_plugin__, createPluginObject)
