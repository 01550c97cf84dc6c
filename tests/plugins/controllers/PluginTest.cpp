// The plug-in object, requested by name through a real core.

#include "core/Core.h"
#include "plugins/controllers/Controllers.h"
#include "plugins/python/Python.h"
#include "plugins/scene/Scene.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"

#include <log4cpp/Priority.hh>

#include <gtest/gtest.h>

using namespace kivo::test;

// Nothing publishes "plugins.controllers" in the Python tree, so the
// plug-in's initialize fails, also after other plug-ins have published
// beside it, and the request fails with Python's lookup error every time.
TEST(ControllersPlugin, LoadingByNameFailsWithThePythonLookupError) {
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    LogCapture log;
    core->plugin<kivo::plugins::scene::Scene>();
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            core->plugin(kivo::plugins::controllers::Controllers::pluginName());
            FAIL() << "loaded";
        } catch (const kivo::plugins::python::PythonErrorMessage& e) {
            EXPECT_NE(std::string(e.what()).find("AttributeError"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("'controllers'"), std::string::npos) << e.what();
        }
    }
    bool logged = false;
    for (const LogLine& line : log.lines())
        logged |= line.priority == log4cpp::Priority::ERROR && line.message.rfind("failed: ", 0) == 0 &&
                  line.message.find("'controllers'") != std::string::npos;
    EXPECT_TRUE(logged);
}
