// DefaultFileSystem on real files in a temporary folder.

#include "plugins/resources/FileSystem.h"
#include "tests/support/Errors.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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
        std::string name;
        const char* expected;
    } rows[] = {
        {"../files/scripts/", "step.py", "x = 1\n"},
        {"../files/scripts/", "sub/deep.py", "deep\n"},
        {"../files/scripts/", "./step.py", "x = 1\n"},
        {"../files/scripts/", "empty.py", ""},
        {"../files/scripts/pre_", "fix.py", "prefixed\n"},
        {"", "local.py", "local\n"},
        {"", "../files/scripts/step.py", "x = 1\n"},
        {"", folder.root() + "/files/scripts/step.py", "x = 1\n"},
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
        {"../files/scripts/", std::string("step.py\0.txt", 12), "invalid name: step.py\\0.txt"},
        {"", std::string("local.py\0", 9), "invalid name: local.py\\0"},
    };
    for (const auto& row : rows) {
        auto filesystem = res::DefaultFileSystem::create(row.root);
        EXPECT_EQ(errorOf([&] { filesystem->fetch_as_string(row.name); }), row.expected) << row.name;
        if (row.expected.compare(0, 8, "invalid ") == 0) {
            EXPECT_EQ(errorOf([&] { filesystem->save(row.name, "overwritten"); }), row.expected) << row.name;
        }
    }
    EXPECT_EQ(contentOf(absolute), "outside\n");
    EXPECT_EQ(contentOf("../files/scripts/step.py"), "x = 1\n");
    EXPECT_EQ(contentOf("local.py"), "local\n");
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
    // Links that name each other lead to no file to make.
    ASSERT_EQ(symlink("loop.py", "../files/loop.py"), 0);
    {
        kivo::test::Watchdog watchdog(std::chrono::seconds(20), "a loop of links");
        EXPECT_EQ(errorOf([&] { filesystem->save("loop.py", "x"); }), "unable to open: ../files/loop.py");
    }
    // A device is no script, even one that may be written.
    const std::string full = folder.device("full");
    ASSERT_EQ(access(full.c_str(), W_OK), 0);
    auto devices = res::DefaultFileSystem::create(full.substr(0, full.rfind('/') + 1));
    EXPECT_EQ(errorOf([&] { devices->save("full", std::string(100000, 'x')); }),
              "unable to open: " + full + ": not a regular file");
}

namespace {

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// A write that fails half way (here at a file-size limit) leaves the old
// file as it was and no scrap beside it; through a link to a file not made
// yet, it leaves no file (an empty one was left, said to be unchanged).
TEST_F(FileSystemTest, AFailedSaveLeavesTheOldFile) {
    const std::string old = "first line\nsecond line\n";
    folder.write("files/scripts/keep.py", old);
    ASSERT_EQ(symlink("later.py", "../files/scripts/ahead.py"), 0);
    const std::vector<std::string> before = filesIn("../files/scripts");
    const ProcessResult result = runInChild([] {
        // Past the limit a write fails with EFBIG instead of ending us.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto filesystem = res::DefaultFileSystem::create("../files/scripts/");
        for (const char* name : {"keep.py", "ahead.py"})
            std::fprintf(stderr, "%s\n",
                         errorOf([&] { filesystem->save(name, std::string(100000, 'y')); }).c_str());
        // Below the limit a save still works.
        filesystem->save("small.py", "z = 1\n");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "unable to write: ../files/scripts/keep.py; the file was left unchanged\n"
                          "unable to write: ../files/scripts/ahead.py; the file was left unchanged\n");
    EXPECT_EQ(contentOf("../files/scripts/keep.py"), old);
    struct stat link;
    ASSERT_EQ(lstat("../files/scripts/ahead.py", &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    std::vector<std::string> after = before;
    after.push_back("small.py");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(filesIn("../files/scripts"), after);
}

// The replacement keeps what the old file had besides its bytes: its owner
// and mode; a link to it stays a link, and a second name of it (a hard
// link) shows the new content too. A link to a file not made yet makes it.
TEST_F(FileSystemTest, SaveKeepsTheModeAndLinks) {
    ASSERT_EQ(chmod("../files/scripts/step.py", 0640), 0);
    // Saved by root, a user's file stays the user's.
    if (geteuid() == 0) {
        ASSERT_EQ(chown("../files/scripts/step.py", 65534, 65534), 0);
    }
    struct stat before;
    ASSERT_EQ(stat("../files/scripts/step.py", &before), 0);
    ASSERT_EQ(symlink("step.py", "../files/scripts/link.py"), 0);
    auto filesystem = res::DefaultFileSystem::create("../files/scripts/");
    filesystem->save("link.py", "through the link\n");
    struct stat status;
    ASSERT_EQ(lstat("../files/scripts/link.py", &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(contentOf("../files/scripts/step.py"), "through the link\n");
    ASSERT_EQ(stat("../files/scripts/step.py", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, before.st_uid);
    EXPECT_EQ(status.st_gid, before.st_gid);

    ASSERT_EQ(link("../files/scripts/pre_fix.py", "../files/scripts/second.py"), 0);
    filesystem->save("pre_fix.py", "under both names\n");
    EXPECT_EQ(contentOf("../files/scripts/second.py"), "under both names\n");

    ASSERT_EQ(symlink("later.py", "../files/scripts/ahead.py"), 0);
    filesystem->save("ahead.py", "made through the link\n");
    ASSERT_EQ(lstat("../files/scripts/ahead.py", &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(contentOf("../files/scripts/later.py"), "made through the link\n");

    // A link to a link to a file not made yet: each is read in its own
    // folder.
    ASSERT_EQ(symlink("sub/hop.py", "../files/scripts/chain.py"), 0);
    ASSERT_EQ(symlink("../chained.py", "../files/scripts/sub/hop.py"), 0);
    filesystem->save("chain.py", "made through two links\n");
    EXPECT_EQ(contentOf("../files/scripts/chained.py"), "made through two links\n");
    ASSERT_EQ(lstat("../files/scripts/sub/hop.py", &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// Whatever the user could write before a save can still be saved, and
// nothing else: a write-protected file stays as it is; a folder that takes
// no new file still has its files saved, though no new file beside them
// can be made; a name that leaves no room for a longer one beside it is
// saved too; another user's file that the user may write stays that
// user's.
TEST_F(FileSystemTest, SaveWritesWhatTheUserMayWriteAndNothingElse) {
    const std::string longName(250, 'n');
    folder.write("files/open/protected.py", "old\n");
    folder.write("files/open/" + longName, "old\n");
    folder.write("files/closed/kept.py", "old\n");
    folder.write("files/open/shared.py", "old\n");
    const struct {
        const char* name;
        std::string file;
        std::string error;
        const char* after;
    } rows[] = {
        {"write-protected file", "open/protected.py", "unable to open: ../files/open/protected.py", "old\n"},
        {"folder without new files", "closed/kept.py", "", "new\n"},
        {"new file in that folder", "closed/new.py", "unable to open: ../files/closed/new.py", ""},
        {"long name", "open/" + longName, "", "new\n"},
        {"another user's file", "open/shared.py", "", "new\n"},
    };
    struct stat shared;
    ASSERT_EQ(stat("../files/open/shared.py", &shared), 0);
    ASSERT_EQ(chmod("../files/open/shared.py", 0664), 0);
    const ProcessResult result = runInChild([&] {
        // Permissions bind only an ordinary user.
        if (geteuid() == 0) {
            const std::vector<std::string> paths = {"../files",        "../files/open",
                                                    "../files/open/protected.py", "../files/open/" + longName,
                                                    "../files/closed", "../files/closed/kept.py"};
            for (const std::string& path : paths)
                if (chown(path.c_str(), 65534, 65534) != 0)
                    return 2;
            // Root's, but the group may write it.
            if (chown("../files/open/shared.py", 0, 65534) != 0)
                return 2;
            if (chmod(folder.root().c_str(), 0711) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                return 3;
        }
        if (chmod("../files/open/protected.py", 0444) != 0 || chmod("../files/closed", 0555) != 0)
            return 4;
        auto filesystem = res::DefaultFileSystem::create("../files/");
        for (const auto& row : rows)
            std::fprintf(stderr, "%s: %s\n", row.name, errorOf([&] { filesystem->save(row.file, "new\n"); }).c_str());
        return 0;
    });
    ASSERT_EQ(chmod("../files/closed", 0755), 0);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string expected;
    for (const auto& row : rows)
        expected += std::string(row.name) + ": " + row.error + "\n";
    EXPECT_EQ(result.err, expected);
    for (const auto& row : rows)
        EXPECT_EQ(contentOf("../files/" + row.file), row.after) << row.name;
    EXPECT_EQ(filesIn("../files/open"), (std::vector<std::string>{longName, "protected.py", "shared.py"}));
    struct stat after;
    ASSERT_EQ(stat("../files/open/shared.py", &after), 0);
    EXPECT_EQ(after.st_uid, shared.st_uid);
    EXPECT_EQ(filesIn("../files/closed"), std::vector<std::string>{"kept.py"});
}

// A relative root (the empty one too) stays the folder it named when the
// file system was made: after the working directory changes, names still
// read and write there, and nothing appears below the new working
// directory. Messages keep showing the root as given.
TEST_F(FileSystemTest, ARootStaysTheFolderItNamedWhenMade) {
    auto scripts = res::DefaultFileSystem::create("../files/scripts/");
    auto here = res::DefaultFileSystem::create("");
    const std::string elsewhere = folder.root() + "/files/scripts/sub";
    char previous[PATH_MAX];
    ASSERT_TRUE(getcwd(previous, sizeof previous));
    ASSERT_EQ(chdir(elsewhere.c_str()), 0);
    std::string read, readHere, missing;
    const std::string error = errorOf([&] {
        read = scripts->fetch_as_string("step.py");
        scripts->save("step.py", "moved = False\n");
        readHere = here->fetch_as_string("local.py");
        here->save("local.py", "still here\n");
        missing = errorOf([&] { scripts->fetch_as_string("missing.py"); });
    });
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(read, "x = 1\n");
    EXPECT_EQ(readHere, "local\n");
    EXPECT_EQ(missing, "unable to open: ../files/scripts/missing.py");
    EXPECT_EQ(contentOf("../files/scripts/step.py"), "moved = False\n");
    EXPECT_EQ(contentOf("local.py"), "still here\n");
    EXPECT_EQ(filesIn(elsewhere), std::vector<std::string>{"deep.py"});
}

// A name that is no regular file is refused at once, not read and not
// written: a pipe would wait for a reader or a writer, /dev/zero would
// fill memory until the process is killed, /dev/null would take the text
// and lose it. Each is tried in a child that ends itself should it grow
// by 256 MB (status 98), and is killed should it wait.
TEST_F(FileSystemTest, ANameThatIsNoRegularFileIsRefusedWithoutWaitingOrReading) {
    ASSERT_EQ(mkfifo("../files/scripts/pipe.py", 0644), 0);
    ASSERT_EQ(symlink(folder.device("zero").c_str(), "../files/scripts/zero.py"), 0);
    ASSERT_EQ(symlink(folder.device("null").c_str(), "../files/scripts/null.py"), 0);
    for (const char* name : {"pipe.py", "zero.py", "null.py"}) {
        SCOPED_TRACE(name);
        const ProcessResult result = runInChild(
            [name] {
                GrowthWatchdog growth(256 * 1024, name);
                auto filesystem = res::DefaultFileSystem::create("../files/scripts/");
                std::fprintf(stderr, "%s\n", errorOf([&] { filesystem->fetch_as_string(name); }).c_str());
                std::fprintf(stderr, "%s\n", errorOf([&] { filesystem->save(name, "x = 1\n"); }).c_str());
                return 0;
            },
            std::chrono::seconds(5));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const std::string refused = "unable to open: ../files/scripts/" + std::string(name) + ": not a regular file\n";
        EXPECT_EQ(result.err, refused + refused);
        EXPECT_LT(result.cpuTime, std::chrono::seconds(4));
    }
    struct stat status;
    ASSERT_EQ(lstat("../files/scripts/pipe.py", &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    ASSERT_EQ(lstat("../files/scripts/null.py", &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(filesIn("../files/scripts"), (std::vector<std::string>{"empty.py", "null.py", "pipe.py", "pre_fix.py",
                                                                     "step.py", "sub", "zero.py"}));
}

// A file that is there but may not be read fails otherwise than a name
// with no file: only the latter is FileMissing, for a page that may make
// it; the former says why.
TEST_F(FileSystemTest, AFileThatCannotBeReadIsToldFromOneThatIsMissing) {
    folder.write("files/scripts/secret.py", "hidden = 1\n");
    ASSERT_EQ(chmod("../files/scripts/secret.py", 0200), 0);
    const ProcessResult result = runInChild([&] {
        // Permissions bind only an ordinary user.
        if (geteuid() == 0) {
            for (const char* path : {"../files", "../files/scripts", "../files/scripts/secret.py"})
                if (chown(path, 65534, 65534) != 0)
                    return 2;
            if (chmod(folder.root().c_str(), 0711) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                return 3;
        }
        auto filesystem = res::DefaultFileSystem::create("../files/scripts/");
        for (const char* name : {"secret.py", "missing.py"}) {
            try {
                filesystem->fetch_as_string(name);
                std::fprintf(stderr, "%s: read\n", name);
            } catch (const res::FileMissing& e) {
                std::fprintf(stderr, "%s: missing: %s\n", name, e.what());
            } catch (const std::runtime_error& e) {
                std::fprintf(stderr, "%s: %s\n", name, e.what());
            }
        }
        return 0;
    });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "secret.py: unable to open: ../files/scripts/secret.py: permission denied\n"
                          "missing.py: missing: unable to open: ../files/scripts/missing.py\n");
}

// Where the file is written in place (a second name links it; its folder
// takes no new file; another user's file), a save that does not fit under a
// size limit leaves every byte of the old file, under each of its names, and
// says so. A file already past the limit has room reserved for nothing: its
// write fails partway, and the old bytes are put back.
TEST_F(FileSystemTest, AnInPlaceSaveThatDoesNotFitLeavesTheFileAsItWas) {
    const std::string old = "first line\nsecond line\n";
    const std::string big(6000, 'o');
    const struct {
        const char* file;
        const std::string& old;
        std::string content;
        const char* said;
    } rows[] = {
        {"linked/kept.py", old, std::string(100000, 'y'), "; the file was left unchanged"},
        {"closed/kept.py", old, std::string(100000, 'y'), "; the file was left unchanged"},
        {"open/shared.py", old, std::string(100000, 'y'), "; the file was left unchanged"},
        // Putting back the old bytes meets the same limit, so the message
        // cannot promise more, though every byte is back.
        {"closed/big.py", big, std::string(5000, 'y'), "; the file may be damaged"},
    };
    for (const auto& row : rows)
        folder.write("files/" + std::string(row.file), row.old);
    ASSERT_EQ(link("../files/linked/kept.py", "../files/linked/other.py"), 0);
    ASSERT_EQ(chmod("../files/open/shared.py", 0664), 0);
    const ProcessResult result = runInChild([&] {
        // Permissions bind only an ordinary user.
        if (geteuid() == 0) {
            for (const char* path : {"../files", "../files/linked", "../files/linked/kept.py", "../files/closed",
                                     "../files/closed/kept.py", "../files/closed/big.py", "../files/open"})
                if (chown(path, 65534, 65534) != 0)
                    return 2;
            // Root's, but the group may write it: it cannot be replaced by
            // a file of this user's.
            if (chown("../files/open/shared.py", 0, 65534) != 0)
                return 2;
            if (chmod(folder.root().c_str(), 0711) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                return 3;
        }
        if (chmod("../files/closed", 0555) != 0)
            return 4;
        // Past the limit a write fails with EFBIG instead of ending us.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 5;
        auto filesystem = res::DefaultFileSystem::create("../files/");
        for (const auto& row : rows) {
            const std::string error = errorOf([&] { filesystem->save(row.file, row.content); });
            const bool kept = contentOf("../files/" + std::string(row.file)) == row.old;
            std::fprintf(stderr, "%s: %s\n", kept ? "kept" : "changed", error.c_str());
        }
        if (contentOf("../files/linked/other.py") != old)
            return 6;
        // Below the limit the same files are saved.
        for (const auto& row : rows)
            filesystem->save(row.file, "small\n");
        return 0;
    });
    ASSERT_EQ(chmod("../files/closed", 0755), 0);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string expected;
    for (const auto& row : rows)
        expected += "kept: unable to write: ../files/" + std::string(row.file) + row.said + "\n";
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(contentOf("../files/linked/other.py"), "small\n");
    EXPECT_EQ(filesIn("../files/closed"), (std::vector<std::string>{"big.py", "kept.py"}));
    EXPECT_EQ(filesIn("../files/open"), std::vector<std::string>{"shared.py"});
    for (const auto& row : rows)
        EXPECT_EQ(contentOf("../files/" + std::string(row.file)), "small\n") << row.file;
}
