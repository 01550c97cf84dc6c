// Every input a fuzz target once crashed or hung on, fed again through the
// same entry, each in a child process of its own: the child must end well
// within a bound of CPU time. A test per input, named by its target and
// file, so a failure names the input to reproduce it with.

#include "fuzz/Entries.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

typedef int (*Entry)(const std::uint8_t*, std::size_t);

struct Target {
    const char* name;
    Entry entry;
};

const Target kTargets[] = {
    {"cg", kivo::fuzz::cgProgram},
    {"preprocessor", kivo::fuzz::preprocess},
    {"image", kivo::fuzz::image},
    {"tile", kivo::fuzz::tile},
};

// CPU time an input may take: the slowest of them, a Cg source compiled for
// both stages in the sanitizer build, takes about a second.
const int kCpuSeconds = 30;

struct Input {
    const Target* target;
    fs::path file;
};

// Files starting with a dot (a folder's placeholder) are not inputs.
std::vector<Input> inputs() {
    std::vector<Input> all;
    for (const Target& target : kTargets) {
        const fs::path folder = fs::path(KIVO_FUZZ_REGRESSIONS) / target.name;
        if (!fs::is_directory(folder))
            continue;
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files)
            all.push_back({&target, file});
    }
    return all;
}

// As a failure names the parameter.
void PrintTo(const Input& input, std::ostream* out) { *out << input.target->name << " input " << input.file.string(); }

std::string testName(const ::testing::TestParamInfo<Input>& info) {
    std::string name = std::string(info.param.target->name) + "_" + info.param.file.filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class FuzzRegression : public ::testing::TestWithParam<Input> {};

TEST_P(FuzzRegression, EndsWell) {
    const Input& input = GetParam();
    std::ifstream in(input.file, std::ios::binary);
    ASSERT_TRUE(in) << input.file;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Entry entry = input.target->entry;

    const kivo::test::ProcessResult result = kivo::test::runInChild(
        [&] {
            // A hang ends with SIGXCPU once the bound is spent, however busy
            // the machine.
            const rlimit limit{kCpuSeconds, kCpuSeconds + 5};
            setrlimit(RLIMIT_CPU, &limit);
            return entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        },
        std::chrono::seconds(240));

    const std::string what = input.target->name + std::string(" input ") + input.file.string();
    EXPECT_FALSE(result.timedOut) << what << ": still running after 240 s of wall time";
    EXPECT_EQ(result.signal, 0) << what << ": ended by signal " << result.signal << " ("
                                << strsignal(result.signal) << ")"
                                << (result.signal == SIGXCPU ? ", over its CPU time bound" : "")
                                << "; its standard error:\n" << result.err;
    EXPECT_EQ(result.exitCode, 0) << what << "; its standard error:\n" << result.err;
    EXPECT_LT(result.cpuTime, std::chrono::seconds(kCpuSeconds)) << what;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegression, ::testing::ValuesIn(inputs()), testName);

// A path gone wrong would leave nothing to run and every test above passing.
TEST(FuzzRegressionFolders, EveryTargetHasAFolder) {
    for (const Target& target : kTargets)
        EXPECT_TRUE(fs::is_directory(fs::path(KIVO_FUZZ_REGRESSIONS) / target.name)) << target.name;
    EXPECT_FALSE(inputs().empty());
}

} // namespace
