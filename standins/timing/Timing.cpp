/*
 * Supplies the timing plug-in: the entry macro hands the core a factory making the class below,
 * whose time() reads the steady clock in seconds.
 */
#include "standins/timing/Timing.h"

#include <chrono>

namespace kivo {
namespace plugins {
namespace timing {

namespace {

class Plugin : public Timing {
public:
    void initialize(boost::shared_ptr<core::Core>, boost::shared_ptr<core::Plugin>) override {}

    double time() override {
        using namespace std::chrono;
        // The steady clock never runs backwards, but its epoch is unspecified, so only differences
        // between readings mean anything.
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
};

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core>) {
    return boost::shared_ptr<core::Plugin>(new Plugin);
}

} // namespace

} // namespace timing
} // namespace plugins
} // namespace kivo

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_timing_plugin__, kivo::plugins::timing::createPluginObject)
