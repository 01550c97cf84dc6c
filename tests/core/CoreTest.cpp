/*
 * Tests the plugin core end to end: how a dotted plugin name maps to a library file and an entry
 * symbol, that a loaded plugin is built once and then served from a cache, that a failure at any
 * stage of a load raises an error and caches nothing, and that run blocks until stop. Most tests
 * use the CoreTest fixture, which gives each test a fresh Core in its own run folder and captures
 * log events, so a test can check the exact messages, their categories and their context. The
 * kivo.test.* fixture plugins are read back as Probe to count how often each was constructed.
 */
#include "core/Core.h"
#include "core/LogLevel.h"
#include "tests/core/fixtures/Probe.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kivo::core::Core;
using kivo::core::LogLevel;
using kivo::core::PluginError;
using kivo::test::LogCapture;
using kivo::test::Probe;
using kivo::test::RunFolder;

namespace {

// A core in its own run folder, with every log event captured.
class CoreTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the folder exists before the Core constructor
    // runs; the lifecycle test that removes kivo.logging.properties from a run folder shows that
    // the constructor throws without it.
    RunFolder folder;
    boost::shared_ptr<Core> core{new Core};
    LogCapture log;

    boost::shared_ptr<Probe> probe(const std::string& name) {
        // The cast yields null when the plugin is not a Probe, which is why callers assert on the
        // result before using it.
        return boost::dynamic_pointer_cast<Probe>(core->plugin(name));
    }

    // The message of the exception a request for `name` throws; the test
    // fails if it throws nothing or not a kivo::core::error.
    template <class E = kivo::core::error>
    std::string failure(const std::string& name) {
        // Only E is caught; any other exception leaves this helper and the test fails on it.
        try {
            core->plugin(name);
        } catch (const E& e) {
            return e.what();
        }
        // Reached only when the request threw nothing; the empty string also makes the caller's
        // comparison fail.
        ADD_FAILURE() << "no " << typeid(E).name() << " for " << name;
        return "";
    }
};

bool isLoaded(const std::string& file) {
    // RTLD_NOLOAD returns a handle only if the library is already mapped and never loads it; a
    // successful call raises the reference count, so the handle is closed again to leave that
    // count as it was.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace

// The file is the name plus ".so"; the symbol replaces every dot with an underscore and wraps the
// result in __init_ and _plugin__, while existing underscores pass unchanged, as the "a.b_c.d" row
// shows.
TEST(CoreNames, FileAndEntrySymbolFollowTheDottedName) {
    struct Row {
        std::string name, file, symbol;
    } rows[] = {
        {"kivo.plugins.opengl", "kivo.plugins.opengl.so", "__init_kivo_plugins_opengl_plugin__"},
        {"kivo.plugins.scenecompiler", "kivo.plugins.scenecompiler.so", "__init_kivo_plugins_scenecompiler_plugin__"},
        {"plain", "plain.so", "__init_plain_plugin__"},
        {"a.b_c.d", "a.b_c.d.so", "__init_a_b_c_d_plugin__"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Core::libraryFileName(row.name), row.file) << row.name;
        EXPECT_EQ(Core::entrySymbol(row.name), row.symbol) << row.name;
    }
}

TEST_F(CoreTest, LoadsOnceAndReturnsTheCachedObject) {
    auto first = probe("kivo.test.good");
    ASSERT_TRUE(first);
    const int constructions = first->constructions();
    // Clearing here leaves only the second request's messages to compare.
    log.clear();

    auto second = probe("kivo.test.good");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(second->constructions(), constructions);
    // The typed lookup without a name finds the cached plugin by its type.
    EXPECT_EQ(core->plugin<Probe>().get(), first.get());

    const std::string type = typeid(*first).name();
    const std::vector<std::string> expected = {
        "Core::_load_plugin(kivo.test.good)",
        " - plugin map -",
        "id: kivo.test.good typeid.name(): " + type,
        " - plugin map -",
        "returning plugin with typeid.name(): " + type,
    };
    auto lines = log.messages("kivo.Core");
    // Only the first five lines are compared, so further messages after them do not fail the test.
    lines.resize(std::min(lines.size(), expected.size()));
    EXPECT_EQ(lines, expected);
    // A cached lookup never reaches the loader, whose messages are logged under kivo.Core.win.
    EXPECT_TRUE(log.messages("kivo.Core.win").empty());
}

TEST_F(CoreTest, FirstLoadLogsEveryStepUnderItsContext) {
    ASSERT_TRUE(probe("kivo.test.good"));

    const std::vector<std::string> core_lines = {
        "Core::_load_plugin(kivo.test.good)",
        " - plugin map -",
        " - plugin map -",
        "request for unknown plugin 'kivo.test.good', loading...",
    };
    EXPECT_EQ(log.messages("kivo.Core"), core_lines);
    const std::vector<std::string> loader_lines = {
        "filename 'kivo.test.good.so'",
        "searching for symbol '__init_kivo_test_good_plugin__'",
        "creating plugin object",
        "calling initialize",
        "plugin 'kivo.test.good' loaded",
    };
    EXPECT_EQ(log.messages("kivo.Core.win"), loader_lines);
    // Every loader line must carry the nested context that names the plugin being loaded.
    for (const auto& line : log.lines()) {
        if (line.category == "kivo.Core.win") {
            EXPECT_EQ(line.ndc, "loading plugin (kivo.test.good)") << line.message;
        }
    }
    EXPECT_TRUE(log.contains("kivo.Core", LogLevel::INFO, "request for unknown plugin 'kivo.test.good', loading..."));
    EXPECT_TRUE(log.contains("kivo.Core.win", LogLevel::NOTICE, "plugin 'kivo.test.good' loaded"));
}

TEST_F(CoreTest, FailedLoadsReportPluginErrorsAndCacheNothing) {
    struct Row {
        std::string name, message;
        // Whether the library is still mapped after the failure: the first two stages leave no
        // mapping, every later stage leaves the library loaded.
        bool staysMapped;
    } rows[] = {
        {"kivo.test.absent", "load library failed", false},
        {"kivo.test.noentry", "init symbol not found", false},
        {"kivo.test.nullfactory", "init function returned no factory", true},
        {"kivo.test.nullobject", "factory returned no plugin object", true},
        {"kivo.test.selfish", "plugin requested while it loads", true},
        {"kivo.test.initerror", "fixture refuses to initialize", true},
    };
    for (const Row& row : rows) {
        log.clear();
        EXPECT_EQ(failure(row.name), row.message) << row.name;
        EXPECT_TRUE(log.contains("kivo.Core.win", LogLevel::ERROR, "failed: " + row.message)) << row.name;
        EXPECT_EQ(isLoaded(row.name + ".so"), row.staysMapped) << row.name;
        // Nothing was cached: the next request goes through the loader again.
        log.clear();
        // A second request must fail the same way and log a fresh load, since a failure leaves
        // nothing in the cache.
        EXPECT_EQ(failure(row.name), row.message) << row.name;
        EXPECT_TRUE(log.contains("kivo.Core", LogLevel::INFO, "request for unknown plugin '" + row.name + "', loading..."));
    }
}

TEST_F(CoreTest, NamesThatAreNotDottedIdentifiersAreRefused) {
    // Paths, empty segments, a space and a trailing newline are all refused with the same message
    // as a missing library.
    const char* names[] = {"", "../bin/kivo.test.good", "/tmp/x", "kivo/test", ".kivo", "kivo.", "kivo..test",
                           "kivo test", "kivo.test.good\n"};
    for (const char* name : names) {
        log.clear();
        EXPECT_EQ(failure<PluginError>(name), "load library failed") << name;
        EXPECT_TRUE(log.contains("kivo.Core.win", LogLevel::ERROR, "failed: load library failed")) << name;
    }
}

TEST_F(CoreTest, OtherExceptionsAreLoggedAndPassUnchanged) {
    // An exception that is not a kivo::core::error still gets a "failed: " log line but reaches
    // the caller as its own type, and the library stays mapped.
    EXPECT_THROW(core->plugin("kivo.test.initstd"), std::logic_error);
    EXPECT_TRUE(log.contains("kivo.Core.win", LogLevel::ERROR, "failed: fixture logic failure"));
    EXPECT_TRUE(isLoaded("kivo.test.initstd.so"));
}

TEST_F(CoreTest, TypedLookupOfAnotherTypeFailsAndKeepsThePluginCached) {
    try {
        core->plugin<kivo::test::Unrelated>();
        FAIL() << "no error";
    } catch (const kivo::core::error& e) {
        EXPECT_STREQ(e.what(), "invalid plugin conversion");
    }
    // The failed conversion left the loaded plugin cached, so the Probe request below must not log
    // a new load of kivo.test.good.
    log.clear();
    EXPECT_TRUE(core->plugin<Probe>());
    EXPECT_FALSE(log.contains("kivo.Core", LogLevel::INFO, "request for unknown plugin 'kivo.test.good', loading..."));
}

TEST_F(CoreTest, PluginMayLoadAnotherFromItsInitialize) {
    auto loader = probe("kivo.test.loader");
    ASSERT_TRUE(loader);
    // The loader fixture requests kivo.test.good from its initialize; one construction shows the
    // nested load was reused, not repeated.
    EXPECT_EQ(loader->note(), "loaded 1");
    EXPECT_EQ(probe("kivo.test.good")->constructions(), 1);
}

TEST_F(CoreTest, MissingLibraryLoadsOnceItAppears) {
    const fs::path target = fs::path(kivo::test::binDir()) / "kivo.test.late.so";
    // Removing the file first makes the first request fail, which shows a failed load is not
    // remembered once the file exists.
    fs::remove(target);
    EXPECT_EQ(failure<PluginError>("kivo.test.late"), "load library failed");

    fs::copy_file(fs::path(KIVO_OFFPATH_DIR) / "kivo.test.late.so", target);
    // Removes the copied library even when an assertion below returns early.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove(path); }
    } cleanup{target};
    auto late = boost::dynamic_pointer_cast<Probe>(core->plugin("kivo.test.late"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->constructions(), 1);
}

TEST_F(CoreTest, RacingThreadsShareOneSlowConstruction) {
    kivo::test::Watchdog watchdog(std::chrono::seconds(30), "racing loads");
    std::vector<boost::shared_ptr<kivo::core::Plugin>> got(8);
    std::vector<std::thread> threads;
    // Eight threads request the slow plugin at once; one shared pointer and a single construction
    // show the other requests wait for the load already under way.
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = core->plugin("kivo.test.slow"); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& plugin : got)
        EXPECT_EQ(plugin.get(), got[0].get());
    EXPECT_EQ(boost::dynamic_pointer_cast<Probe>(got[0])->constructions(), 1);
}

TEST_F(CoreTest, RunReturnsOnStopOnly) {
    kivo::test::Watchdog watchdog(std::chrono::seconds(30), "run/stop");
    // A stop with no thread in run must not make a later run return at once.
    core->stop();  // nobody waits: not remembered

    std::atomic<int> returned{0};
    auto runner = [&] {
        core->run();
        ++returned;
    };
    std::thread a(runner), b(runner);
    ASSERT_TRUE(kivo::test::waitFor([&] {
        int running = 0;
        for (const auto& message : log.messages("kivo.Core"))
            running += message == "core up and running";
        return running == 2;
    }));
    // Gives a run that wrongly returns early time to show up in the counter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(returned, 0);

    // One stop has to release both waiting runs.
    core->stop();
    a.join();
    b.join();
    EXPECT_EQ(returned, 2);
    EXPECT_TRUE(log.contains("kivo.Core", LogLevel::NOTICE, "core shutting down"));
}

TEST(CoreLifecycle, ConfiguresLoggingAndLogsStartAndShutdown) {
    // The pattern "%p %c %m%n" writes priority, category and message, which is the form the
    // searches below expect.
    RunFolder folder(
        "log4cpp.rootCategory=DEBUG, file\n"
        "log4cpp.appender.file=FileAppender\n"
        "log4cpp.appender.file.fileName=core.log\n"
        "log4cpp.appender.file.layout=PatternLayout\n"
        "log4cpp.appender.file.layout.ConversionPattern=%p %c %m%n\n");
    {
        // The inner scope destroys the core, so its shutdown line is in the file before it is
        // read.
        boost::shared_ptr<Core> core(new Core);
        core->plugin("kivo.test.good");
    }
    std::ifstream in(folder.bin() + "/core.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("NOTICE kivo.Core initialized\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("NOTICE kivo.Core.win plugin 'kivo.test.good' loaded\n"), std::string::npos);
    EXPECT_NE(text.str().find("NOTICE kivo.Core shutdown\n"), std::string::npos);
}

TEST(CoreLifecycle, MissingConfigurationLeavesTheConstructor) {
    RunFolder folder;
    fs::remove(folder.bin() + "/kivo.logging.properties");
    EXPECT_ANY_THROW(boost::shared_ptr<Core>(new Core));
}
