// A stand-in for the timing plug-in, for the demo's failure test: a real
// clock, except that every reading once the window's context is current
// (from the second on; the first is taken before the window exists) leaves
// a GL error behind, as a faulty draw call would, for the frame's own check
// to find.

#include "standins/timing/Timing.h"

#include <GL/gl.h>

#include <chrono>

namespace {

class FaultyClock : public kivo::plugins::timing::Timing {
public:
    void initialize(boost::shared_ptr<kivo::core::Core>, boost::shared_ptr<kivo::core::Plugin>) override {}

    double time() override {
        if (++_readings >= 2)
            glEnable(0);
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

private:
    unsigned _readings = 0;
};

boost::shared_ptr<kivo::core::Plugin> createPluginObject(boost::shared_ptr<kivo::core::Core>) {
    return boost::shared_ptr<kivo::core::Plugin>(new FaultyClock);
}

} // namespace

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_timing_plugin__, createPluginObject)
