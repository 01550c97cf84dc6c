// DefaultFileSystem on real files in a temporary folder.

#include "plugins/resources/FileSystem.h"
#include "tests/support/Errors.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace res = kivo::plugins::resources;
using namespace kivo::test;

namespace {

std::string contentOf(const std::string& path) {
    std::ifstream in(path.c_str());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class FileSystemTest : public ::testing::Test {
protected:
    FileSystemTest() {
        folder.write("files/scripts/step.py", "x = 1\n");
        folder.write("files/scripts/empty.py", "");
        folder.write("files/scripts/sub/deep.py", "deep\n");
        folder.write("files/secret.txt", "outside\n");
        folder.write("bin/local.py", "local\n");
        folder.write("files/scripts/pre_fix.py", "prefixed\n");
    }
    RunFolder folder;
};

} // namespace

TEST_F(FileSystemTest, FetchReadsRootPlusName) {
    const struct {
        const char* root;
        const char* name;
        const char* expected;
    } rows[] = {
        {"../files/scripts/", "step.py", "x = 1\n"},
        {"../files/scripts/", "sub/deep.py", "deep\n"},
        {"../files/scripts/", "./step.py", "x = 1\n"},
        {"../files/scripts/", "empty.py", ""},
        {"../files/scripts/pre_", "fix.py", "prefixed\n"},
        {"", "local.py", "local\n"},
        {"", "../files/scripts/step.py", "x = 1\n"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(res::DefaultFileSystem::create(row.root)->fetch_as_string(row.name), row.expected)
            << row.root << row.name;
}

TEST_F(FileSystemTest, FailuresNameThePathAndEscapesAreRefused) {
    const std::string absolute = folder.root() + "/files/secret.txt";
    const struct {
        const char* root;
        std::string name;
        std::string expected;
    } rows[] = {
        {"../files/", "missing.py", "unable to open: ../files/missing.py"},
        {"../files/", "scripts", "unable to open: ../files/scripts"},
        {"", "nowhere/missing.py", "unable to open: nowhere/missing.py"},
        {"../files/scripts/", "../secret.txt", "invalid name: ../secret.txt"},
        {"../files/scripts/", "sub/../../secret.txt", "invalid name: sub/../../secret.txt"},
        {"../files/scripts/", "..", "invalid name: .."},
        {"../files/scripts/", "../../../../../../etc/passwd", "invalid name: ../../../../../../etc/passwd"},
        {"../files/scripts/", absolute, "invalid name: " + absolute},
    };
    for (const auto& row : rows) {
        auto filesystem = res::DefaultFileSystem::create(row.root);
        EXPECT_EQ(errorOf([&] { filesystem->fetch_as_string(row.name); }), row.expected) << row.name;
        if (std::string(row.expected, 0, 8) == "invalid ") {
            EXPECT_EQ(errorOf([&] { filesystem->save(row.name, "overwritten"); }), row.expected) << row.name;
        }
    }
    EXPECT_EQ(contentOf(absolute), "outside\n");
}

TEST_F(FileSystemTest, SaveReplacesTheFileAndLogsBothWays) {
    LogCapture log;
    auto filesystem = res::DefaultFileSystem::create("../files/scripts/");
    filesystem->save("step.py", "y = 2\n");
    EXPECT_EQ(contentOf("../files/scripts/step.py"), "y = 2\n");
    filesystem->save("step.py", "");
    EXPECT_EQ(filesystem->fetch_as_string("step.py"), "");
    filesystem->save("new.py", "z = 3\n");
    EXPECT_EQ(filesystem->fetch_as_string("new.py"), "z = 3\n");
    EXPECT_EQ(log.messages("kivo.plugins.resources.defaultfilesystem"),
              (std::vector<std::string>{"writing: ../files/scripts/step.py", "writing: ../files/scripts/step.py",
                                        "reading: ../files/scripts/step.py", "writing: ../files/scripts/new.py",
                                        "reading: ../files/scripts/new.py"}));
}

TEST_F(FileSystemTest, ASaveThatCannotOpenOrWriteSaysSo) {
    auto filesystem = res::DefaultFileSystem::create("../files/");
    EXPECT_EQ(errorOf([&] { filesystem->save("nofolder/x.py", "x"); }), "unable to open: ../files/nofolder/x.py");
    EXPECT_EQ(errorOf([&] { filesystem->save("scripts", "x"); }), "unable to open: ../files/scripts");
    // A device that takes no bytes: the write fails after the open worked.
    ASSERT_EQ(access("/dev/full", W_OK), 0);
    auto devices = res::DefaultFileSystem::create("/dev/");
    EXPECT_EQ(errorOf([&] { devices->save("full", std::string(100000, 'x')); }), "unable to write: /dev/full");
}
