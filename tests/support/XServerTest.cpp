#include "tests/support/Subprocess.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace kivo::test;

TEST(XServerHelper, StartsItsOwnScreenAndReadsItBack) {
    XServer server(640, 480);
    EXPECT_EQ(std::getenv("DISPLAY"), server.display());
    ProgramOptions options;
    options.environment["DISPLAY"] = server.display();
    auto geometry = runProgram({"xdotool", "getdisplaygeometry"}, options);
    EXPECT_EQ(geometry.out, "640 480\n");
    EXPECT_EQ(server.pixel(10, 10), 0x000000u);

    const std::string png = std::filesystem::temp_directory_path() / "kivo-support-shot.png";
    server.screenshot(png);
    EXPECT_GT(std::filesystem::file_size(png), 100u);
    std::filesystem::remove(png);
}
