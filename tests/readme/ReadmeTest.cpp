// The README's section "Your own program", taken from the README itself:
// its program is built with the README's own command against this build
// (the section's build/ stands for the build these tests belong to) and run
// in a run folder on a private X server until Escape; its console lines are
// typed one by one into the network console of a running host. A README
// whose example no longer builds, runs or prints what it shows fails here.

#include "core/Core.h"
#include "plugins/python/Python.h"
#include "tests/plugins/netconsole/ConsoleClient.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <boost/python.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kivo::test;
using namespace std::chrono_literals;
using kivo::plugins::python::OutputStream;
using kivo::plugins::python::Python;
using kivo::plugins::python::PythonLock;

namespace {

// Generous: the sanitised build compiles and draws slowly, and CI may run
// several of these at once.
const std::chrono::seconds kBuild(600);
const std::chrono::seconds kRun(300);

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The README's text under the heading, up to the next heading of the same
// or a higher level; "" when there is no such heading.
std::string section(const std::string& heading) {
    const std::string readme = readFile(KIVO_README);
    const std::string start = heading + "\n";
    std::string::size_type at = readme.rfind(start, 0) == 0 ? 0 : readme.find("\n" + start);
    if (at == std::string::npos)
        return "";
    at = readme.find('\n', at + 1) + 1;
    const std::string::size_type level = heading.find(' ');
    for (std::string::size_type next = readme.find("\n#", at); next != std::string::npos;
         next = readme.find("\n#", next + 1)) {
        const std::string::size_type hashes = readme.find_first_not_of('#', next + 1) - (next + 1);
        if (hashes <= level && readme[next + 1 + hashes] == ' ')
            return readme.substr(at, next + 1 - at);
    }
    return readme.substr(at);
}

// The contents of the text's fenced blocks marked with the language, in
// order, each without its fences.
std::vector<std::string> fencedBlocks(const std::string& text, const std::string& language) {
    std::vector<std::string> blocks;
    std::istringstream lines(text);
    std::string line;
    bool inside = false, wanted = false;
    std::string block;
    while (std::getline(lines, line)) {
        if (line.rfind("```", 0) == 0) {
            if (inside && wanted)
                blocks.push_back(block);
            wanted = !inside && line.substr(3) == language;
            inside = !inside;
            block.clear();
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
}

// The one block of the language in the section.
std::string onlyBlock(const std::string& text, const std::string& language) {
    const std::vector<std::string> blocks = fencedBlocks(text, language);
    EXPECT_EQ(blocks.size(), 1u) << "```" << language << " blocks in the README's section";
    return blocks.empty() ? "" : blocks.front();
}

// The shipped logging: notices to standard error and to kivo.log.
std::string shippedProperties() { return readFile(binDir() + "/kivo.logging.properties"); }

// A stand-in for the repository's root as the README's commands see it:
// build/ is the build these tests run from.
struct Checkout {
    fs::path root;
    explicit Checkout(const fs::path& where) : root(where) {
        fs::create_directories(root);
        fs::create_directory_symlink(fs::path(binDir()).parent_path(), root / "build");
    }
};

// A colour written glClearColor(r, g, b, a) in the code, as the screen
// shows it (0xRRGGBB).
bool clearColour(const std::string& code, unsigned& colour) {
    static const std::regex call(R"(glClearColor\(\s*([0-9.]+)f?\s*,\s*([0-9.]+)f?\s*,\s*([0-9.]+)f?\s*,)");
    std::smatch found;
    if (!std::regex_search(code, found, call))
        return false;
    colour = 0;
    for (int i = 1; i <= 3; ++i)
        colour = colour << 8 | unsigned(std::lround(std::stod(found[i]) * 255));
    return true;
}

// The sanitizer options of the section's command that runs hello, as
// NAME=value pairs; empty when it gives none.
std::map<std::string, std::string> sanitizerOptions(const std::string& text) {
    std::map<std::string, std::string> options;
    static const std::regex option(R"(\b((?:ASAN|UBSAN|LSAN)_OPTIONS)=(\S+))");
    for (const std::string& block : fencedBlocks(text, "sh"))
        if (block.find("hello") != std::string::npos && block.find("pkg-config") == std::string::npos)
            for (std::sregex_iterator it(block.begin(), block.end(), option), end; it != end; ++it)
                options[(*it)[1]] = (*it)[2];
    return options;
}

// The line of the section's ```sh blocks that holds pkg-config: the build
// command.
std::string buildCommand(const std::string& text) {
    std::string command;
    for (const std::string& block : fencedBlocks(text, "sh")) {
        std::istringstream lines(block);
        for (std::string line; std::getline(lines, line);)
            if (line.find("pkg-config") != std::string::npos)
                command = line + "\n";
    }
    return command;
}

// Builds `source` as `name` in the checkout with the command; the program's
// path.
fs::path build(const Checkout& checkout, const std::string& name, const std::string& source,
               const std::string& command) {
    std::ofstream(checkout.root / (name + ".cpp")) << source;
    ProgramOptions options;
    options.workingDirectory = checkout.root.string();
    options.timeout = kBuild;
    const ProcessResult built = runProgram({"/bin/sh", "-e", "-c", command}, options);
    EXPECT_EQ(built.exitCode, 0) << "the README's command\n" << command << "failed:\n" << built.out << built.err;
    EXPECT_TRUE(fs::exists(checkout.root / name)) << command;
    return checkout.root / name;
}

// `command` building `name` where it builds `from`.
std::string renamed(std::string command, const std::string& from, const std::string& name) {
    return std::regex_replace(command, std::regex("\\b" + from + "\\b"), name);
}

bool closeTo(unsigned a, unsigned b) {
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > 2)
            return false;
    return true;
}

} // namespace

// The example program: built by the README's command from hello.cpp in the
// repository's root, run in a run folder of its own (the shipped logging
// configuration, ../data beside it); it opens its window cleared to its
// colour, prints the kivo tree as the README shows it and ends with status
// 0 on Escape.
TEST(Readme, TheExampleProgramBuildsWithTheReadmesCommandAndRunsAsShown) {
    const std::string text = section("## Your own program");
    ASSERT_NE(text, "") << "README.md has no section \"## Your own program\"";
    const std::string program = onlyBlock(text, "cpp");
    const std::string printed = onlyBlock(text, "text");
    std::string command;
    for (const std::string& block : fencedBlocks(text, "sh"))
        if (block.find("pkg-config") != std::string::npos)
            command = block;
    ASSERT_NE(program, "");
    ASSERT_NE(command, "") << "no build command (a ```sh block with pkg-config) in the section";

    RunFolder folder(shippedProperties());
    const Checkout checkout(folder.root() + "/checkout");
    folder.write("checkout/hello.cpp", program);

    ProgramOptions build;
    build.workingDirectory = checkout.root.string();
    build.timeout = kBuild;
    const ProcessResult built = runProgram({"/bin/sh", "-e", "-c", command}, build);
    ASSERT_EQ(built.exitCode, 0) << "the README's command\n" << command << "failed:\n" << built.out << built.err;
    ASSERT_TRUE(fs::exists(checkout.root / "hello")) << command;

    XServer server;
    ProgramOptions run;
    run.workingDirectory = folder.bin();
    run.timeout = kRun;
    // Run as the README runs it against the sanitizer build.
    run.environment = sanitizerOptions(text);
    const std::string hello = (checkout.root / "hello").string();
    std::future<ProcessResult> running = std::async(std::launch::async, [&] { return runProgram({hello}, run); });
    const bool windowShown = waitFor(
        [&] {
            return running.wait_for(0s) == std::future_status::ready ||
                   server.xdotool("search --classname kivo.plugins.opengl.window") == 0;
        },
        kRun, 200ms);
    EXPECT_TRUE(windowShown) << "no window";

    // X places the window at the screen's corner (there is no window
    // manager); it is cleared once a frame.
    unsigned expected = 0;
    EXPECT_TRUE(clearColour(program, expected)) << "no glClearColor in the README's program";
    const auto ended = [&] { return running.wait_for(0s) == std::future_status::ready; };
    EXPECT_TRUE(waitFor([&] { return ended() || closeTo(server.pixel(10, 10), expected); }, 60s, 100ms) &&
                closeTo(server.pixel(10, 10), expected))
        << std::hex << "the window shows 0x" << server.pixel(10, 10) << ", not its clear colour 0x" << expected;

    // Held until the program has seen it: it looks once a frame.
    server.xdotool("keydown Escape");
    const ProcessResult result = running.get();
    server.xdotool("keyup Escape");
    EXPECT_FALSE(result.timedOut) << "it did not end after Escape";
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, printed) << result.err;
    EXPECT_NE(result.err.find("plugin 'kivo.plugins.opengl' loaded"), std::string::npos) << result.err;
}

// The console lines: a host starts the network console with the README's
// own line and waits in Core::run(); each line of the README's Python block
// is typed into it and answers with the prompt alone, or with what its
// "# prints:" comment shows. Nothing raises.
TEST(Readme, TheConsoleLinesRunInAHostsNetworkConsoleAsShown) {
    const std::string text = section("## Your own program");
    ASSERT_NE(text, "") << "README.md has no section \"## Your own program\"";
    const std::string lines = onlyBlock(text, "python");
    ASSERT_NE(lines, "");
    static const std::regex startLine(R"(`(kivo\.core\.Core\.plugin\('kivo\.plugins\.netconsole'\)\.start\()(\d+)\)`)");
    std::smatch start;
    ASSERT_TRUE(std::regex_search(text, start, startLine)) << "the section does not say how to start the console";

    XServer server;
    RunFolder folder(shippedProperties());
    const unsigned short port = freePort();
    const std::string starting = start[1].str() + std::to_string(port) + ")";
    ChildProcess host([&] {
        boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
        const auto python = core->plugin<Python>();
        {
            PythonLock lock(*python);
            boost::python::dict locals;
            python->exec(starting, locals, OutputStream::ptr(), OutputStream::ptr());
        }
        core->run();
        return 0;
    });

    const std::unique_ptr<ConsoleClient> client = connectTo(port, 60s);
    if (!client) {
        const ProcessResult result = host.wait(kRun);
        FAIL() << "the README's line did not start the console:\n" << result.out << result.err;
    }
    EXPECT_EQ(client->answer(), "> ");

    std::istringstream typed(lines);
    for (std::string line; std::getline(typed, line);) {
        if (line.empty())
            continue;
        const std::string::size_type shown = line.find("  # prints: ");
        const std::string expected = shown == std::string::npos ? "> " : line.substr(shown + 12) + "\n> ";
        EXPECT_EQ(client->exchange(line + "\n"), expected) << line;
    }

    // The core has to be waiting in run() before a stop reaches it.
    const std::string log = folder.bin() + "/kivo.log";
    EXPECT_TRUE(waitFor([&] { return readFile(log).find("core up and running") != std::string::npos; }, 60s, 50ms));
    client->send("kivo.core.Core.stop()\n");
    const ProcessResult result = host.wait(kRun);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// The same command builds a program that uses the classes of the other
// plug-ins' headers: a node of the scene, its camera (GLU), the math
// library and a drawable, which needs the visuals' library.
TEST(Readme, TheCommandAlsoBuildsAProgramUsingNodesCameraMathAndDrawables) {
    const std::string text = section("## Your own program");
    const std::string command = buildCommand(text);
    ASSERT_NE(command, "") << "no build command (a ```sh block with pkg-config) in the section";
    RunFolder folder(shippedProperties());
    const Checkout checkout(folder.root() + "/checkout");
    const fs::path program = build(checkout, "others", R"(
#include "plugins/math/boundingvolume.h"
#include "plugins/scene/Camera.h"
#include "plugins/scene/Node.h"
#include "plugins/visuals/Drawable.h"

#include <GL/gl.h>

#include <iostream>

namespace math = kivo::plugins::math;
namespace scene = kivo::plugins::scene;

struct Dot : kivo::plugins::visuals::Drawable {
    Dot() { _boundingVolume.reset(new math::BoundingSphere); }
    void draw() override { glBegin(GL_POINTS); glVertex3f(0, 0, 0); glEnd(); }
};

int main() {
    boost::shared_ptr<scene::Node> root(new scene::Node), child(new scene::Node);
    root->attach(child);
    scene::Camera camera;
    void (scene::Camera::*view)() = &scene::Camera::view; // calls GLU
    Dot dot;
    math::BoundingSphere sphere;
    sphere.combine(*dot.boundingVolume());
    std::cout << child->hasParent() << (view != nullptr) << std::endl;
}
)", renamed(command, "hello", "others"));
    ASSERT_TRUE(fs::exists(program));
    ProgramOptions run;
    run.workingDirectory = folder.bin();
    run.timeout = kRun;
    const ProcessResult result = runProgram({program.string()}, run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "11\n") << result.err;
}

// The section on scene nodes from Python: its host, built with its own
// command and run in a run folder, prints what the section shows.
TEST(Readme, TheScenePublishingHostBuildsAndPrintsAsShown) {
    const std::string text = section("## Scene nodes from Python");
    ASSERT_NE(text, "") << "README.md has no section \"## Scene nodes from Python\"";
    const std::string program = onlyBlock(text, "cpp");
    const std::string printed = onlyBlock(text, "text");
    const std::string command = buildCommand(text);
    ASSERT_NE(command, "") << "no build command (a ```sh block with pkg-config) in the section";
    static const std::regex output(R"(-o (\S+))");
    std::smatch name;
    ASSERT_TRUE(std::regex_search(command, name, output)) << command;

    RunFolder folder(shippedProperties());
    const Checkout checkout(folder.root() + "/checkout");
    const fs::path host = build(checkout, name[1], program, command);
    ASSERT_TRUE(fs::exists(host));
    ProgramOptions run;
    run.workingDirectory = folder.bin();
    run.timeout = kRun;
    const ProcessResult result = runProgram({host.string()}, run);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, printed) << result.err;
}
