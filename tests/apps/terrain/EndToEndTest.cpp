// The demo program end to end: the built kivo_terrain on the build's
// generated data, in a run folder of its own, on a private X server and
// driven with xdotool: what it prints, what it draws, how it answers its
// keys and the full-screen request, and how it fails.

#include "apps/terrain/demo.h"
#include "plugins/scene/Object.h"
#include "tests/plugins/opengl/Harness.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

// Generous bounds: the sanitised build draws with a software GL, and CI may
// have two cores for several of these at once, or every core busy four
// times over (the start-up then takes minutes).
const std::chrono::seconds kStartUp(600);
const std::chrono::seconds kRun(800);
const std::chrono::milliseconds kPoll(200);

std::string program() { return binDir() + "/kivo_terrain"; }

// The shipped logging: notices to standard error and to kivo.log.
std::string shippedProperties() {
    std::ifstream in(binDir() + "/kivo.logging.properties");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// kivo_terrain running in the background in the current working directory
// (a run folder's bin).
class Demo {
public:
    Demo(const XServer* server, const std::string& path = program(),
         const std::map<std::string, std::string>& environment = {}, const std::string& errorFile = "")
        : _server(server) {
        ProgramOptions options;
        options.workingDirectory = fs::current_path().string();
        options.environment = environment;
        options.errorFile = errorFile;
        if (server)
            options.environment.emplace("DISPLAY", server->display());
        options.timeout = kRun;
        _result = std::async(std::launch::async, [path, options] { return runProgram({path}, options); });
    }

    ~Demo() {
        if (_result.valid())
            quit();
    }

    bool running() const { return _result.wait_for(0s) != std::future_status::ready; }

    // Escape is held until the program has ended: it looks at the key once
    // a frame, and a short press could fall between two looks.
    ProcessResult quit() {
        if (_server)
            _server->xdotool("keydown Escape");
        _result.wait();
        if (_server)
            _server->xdotool("keyup Escape");
        return _result.get();
    }

    // For runs that end by themselves.
    ProcessResult result() { return _result.get(); }

private:
    const XServer* _server;
    std::future<ProcessResult> _result;
};

// What one screenful shows, judged by region.
struct Screen {
    int width = 0;
    int height = 0;
    std::vector<unsigned> pixels;

    static Screen of(const XServer& server) { return Screen{server.width(), server.height(), server.pixels()}; }

    // Sky and clouds: bright and bluish or white. The ground (water,
    // earth, grass) is darker or warmer.
    static bool skyLike(unsigned c) {
        const int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
        return b >= 140 && b + 10 >= r && b + 10 >= g;
    }
    static bool blackish(unsigned c) {
        return ((c >> 16) & 255) < 12 && ((c >> 8) & 255) < 12 && (c & 255) < 12;
    }
    static double luminance(unsigned c) {
        return 0.3 * ((c >> 16) & 255) + 0.59 * ((c >> 8) & 255) + 0.11 * (c & 255);
    }

    // The share of the rows from y0 to y1 that passes the test.
    double share(int y0, int y1, bool (*test)(unsigned)) const {
        size_t hits = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < width; ++x)
                hits += test(pixels[size_t(y) * width + x]);
        return double(hits) / (double(y1 - y0) * width);
    }
    double meanLuminance(int y0, int y1) const {
        double sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < width; ++x)
                sum += luminance(pixels[size_t(y) * width + x]);
        return sum / (double(y1 - y0) * width);
    }
    size_t colours(int y0, int y1) const {
        std::set<unsigned> seen;
        for (int y = y0; y < y1; ++y)
            seen.insert(pixels.begin() + y * width, pixels.begin() + (y + 1) * width);
        return seen.size();
    }

    double skyAtTop() const { return share(0, height / 4, skyLike); }
    double skyAtBottom() const { return share(height - height / 4, height, skyLike); }
    double black() const { return share(0, height, blackish); }

    // Sky in the top quarter; in the bottom quarter ground that is lit
    // (not dark) and textured (not one flat colour).
    bool skyOverGround() const {
        const int bottom = height - height / 4;
        return skyAtTop() > 0.9 && share(bottom, height, skyLike) < 0.1 && meanLuminance(bottom, height) > 20 &&
               colours(bottom, height) >= 16;
    }

    // The share of pixels that changed visibly.
    double changedFrom(const Screen& other) const {
        size_t changed = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            const unsigned a = pixels[i], b = other.pixels[i];
            for (int shift : {0, 8, 16})
                if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > 24) {
                    ++changed;
                    break;
                }
        }
        return double(changed) / double(pixels.size());
    }

    std::string describe() const {
        std::ostringstream text;
        text << "sky at the top " << skyAtTop() << ", sky at the bottom " << skyAtBottom() << ", black " << black()
             << ", bottom luminance " << meanLuminance(height - height / 4, height) << ", bottom colours "
             << colours(height - height / 4, height);
        return text.str();
    }
};

// Kept beside the build for a look after the run.
std::string keep(const XServer& server, const Screen& screen, const std::string& name) {
    const fs::path folder = fs::path(binDir()).parent_path() / "e2e";
    fs::create_directories(folder);
    const std::string path = (folder / (name + ".png")).string();
    server.writePng(path, screen.pixels);
    return path;
}

// Waits until the demo shows a frame that passes the test, or ends.
bool waitForScreen(const XServer& server, const Demo& demo, Screen& screen,
                   const std::function<bool(const Screen&)>& test, std::chrono::milliseconds timeout) {
    return waitFor(
               [&] {
                   screen = Screen::of(server);
                   return test(screen) || !demo.running();
               },
               timeout, kPoll) &&
           demo.running();
}

// What the program prints before its first frame, as a pattern: its own
// lines exactly; between them, the clipmap's report of the tile it loaded
// and of its finest level's first fill.
const std::string kSetUpLines = "> kivo! <\n"
                                "57600000, 57600000, 2\n"
                                "Max/Min: [0-9]+,[0-9]+\n"
                                "0: [0-9]+, [0-9]+, 1, 1\n"
                                "TransformationT<1,0,0,0\\|0,1,0,0\\|0,0,1,0\\|0,0,0,1>\n"
                                "TransformationT<1,0,0,0\\|0,1,0,0\\|0,0,1,0\\|0,0,0,1>\n";

// A normal end after Escape.
void expectNormalOutput(const ProcessResult& result) {
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(std::regex_match(result.out, std::regex(kSetUpLines + "> narf! <\n"))) << result.out;
}

} // namespace

TEST(Demo, FliesOverTheTerrainUntilEscape) {
    XServer server(800, 600);
    Watchdog watchdog(kRun + 60s, "demo flight");
    RunFolder folder(shippedProperties());
    Demo demo(&server);

    Screen first, second;
    ASSERT_TRUE(waitForScreen(server, demo, first, [](const Screen& s) { return s.skyOverGround(); }, kStartUp))
        << first.describe();
    keep(server, first, "flight-first");
    const auto firstSeen = std::chrono::steady_clock::now();
    // A later moment: the camera has moved on, and the view still shows
    // sky over ground.
    EXPECT_TRUE(waitForScreen(server, demo, second,
                              [&](const Screen& s) {
                                  return std::chrono::steady_clock::now() - firstSeen > 1s && s.skyOverGround() &&
                                         s.changedFrom(first) > 0.02;
                              },
                              90s))
        << second.describe() << ", changed " << second.changedFrom(first);
    keep(server, second, "flight-second");

    expectNormalOutput(demo.quit());
}

// Space draws the frame as lines while it is held and filled again once it
// is let go. Keypad 9 turns the camera up at a radian a second on top of
// the path, which never looks up so far: the sky reaches the bottom.
TEST(Demo, SpaceDrawsLinesAndTheKeypadTurnsTheCamera) {
    XServer server(800, 600);
    Watchdog watchdog(kRun + 60s, "demo keys");
    RunFolder folder(shippedProperties());
    Demo demo(&server);

    Screen screen;
    ASSERT_TRUE(waitForScreen(server, demo, screen, [](const Screen& s) { return s.skyOverGround(); }, kStartUp))
        << screen.describe();

    server.xdotool("keydown space");
    EXPECT_TRUE(waitForScreen(server, demo, screen, [](const Screen& s) { return s.black() > 0.5; }, 60s))
        << screen.describe();
    keep(server, screen, "keys-lines");
    server.xdotool("keyup space");
    EXPECT_TRUE(waitForScreen(server, demo, screen, [](const Screen& s) { return s.black() < 0.01; }, 60s))
        << screen.describe();

    EXPECT_LT(screen.skyAtBottom(), 0.5) << screen.describe();
    server.xdotool("keydown KP_9");
    EXPECT_TRUE(waitForScreen(server, demo, screen, [](const Screen& s) { return s.skyAtBottom() > 0.9; }, 60s))
        << screen.describe();
    server.xdotool("keyup KP_9");
    keep(server, screen, "keys-turned-up");

    expectNormalOutput(demo.quit());
}

namespace {

// The run folder's data as links to the build's, without one file.
void dataWithout(const RunFolder& folder, const std::string& missing) {
    const fs::path data = folder.data();
    fs::remove(data);
    fs::create_directory(data);
    // Committed data is linked in as folders: follow them.
    const fs::path source = fs::canonical(dataDir());
    for (auto it = fs::recursive_directory_iterator(source, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(source);
        if (it->is_directory())
            fs::create_directories(data / relative);
        else if (relative != missing)
            fs::create_symlink(it->path(), data / relative);
    }
    ASSERT_FALSE(fs::exists(data / missing));
}

// The program copied into the run folder with links to every library but
// one: its libraries are found beside it. The Cg compiler program goes too,
// as kivo.cg.so starts the one beside the path it was loaded from.
std::string programWithout(const RunFolder& folder, const std::string& library) {
    const std::string copy = folder.bin() + "/kivo_terrain";
    fs::copy_file(program(), copy);
    for (const auto& entry : fs::directory_iterator(binDir()))
        if ((entry.path().extension() == ".so" || entry.path().filename() == "kivo_cg_compiler") &&
            entry.path().filename() != library)
            fs::create_symlink(entry.path(), fs::path(folder.bin()) / entry.path().filename());
    return copy;
}

// The program as programWithout gives it, with the test clock as its timing
// plug-in.
std::string programWithTestClock(const RunFolder& folder) {
    const std::string path = programWithout(folder, "kivo.plugins.timing.so");
    fs::create_symlink(KIVO_TEST_CLOCK_LIBRARY, fs::path(folder.bin()) / "kivo.plugins.timing.so");
    return path;
}

} // namespace

// A frame's step is the time between two readings of the clock: once the
// clock stops, the camera stops and every frame shows the same picture.
TEST(Demo, AClockThatStopsStopsTheCamera) {
    XServer server(800, 600);
    Watchdog watchdog(kRun + 60s, "demo stopped clock");
    RunFolder folder(shippedProperties());
    Demo demo(&server, programWithTestClock(folder), {{"KIVO_TEST_CLOCK", "stops"}});
    // The clock stops at its third reading, in the second frame.
    const auto readings = [] {
        std::ifstream in("clock-readings");
        unsigned n = 0;
        in >> n;
        return n;
    };
    const auto framesAfter = [&](unsigned reading) {
        return waitFor([&] { return readings() >= reading || !demo.running(); }, kStartUp) && demo.running();
    };

    Screen first, later;
    ASSERT_TRUE(framesAfter(6));
    // A drawn picture, which a moving camera would change.
    ASSERT_TRUE(waitForScreen(server, demo, first,
                              [](const Screen& s) { return s.black() < 0.01 && s.colours(0, s.height) >= 16; },
                              kStartUp))
        << first.describe();
    ASSERT_TRUE(framesAfter(readings() + 5));
    later = Screen::of(server);
    EXPECT_LT(later.changedFrom(first), 0.001) << keep(server, later, "stopped-clock-later");

    expectNormalOutput(demo.quit());
}

// An image that does not load is skipped with a warning and the flight goes
// on and ends as usual: a sky face whose header claims 40000 x 40000
// true-colour pixels (and has nothing after it), and a ground texture that
// is a FIFO with no writer, which would stop the demo before its window
// draws, where Escape cannot reach it.
TEST(Demo, AnImageThatDoesNotLoadIsSkippedAndTheFlightGoesOn) {
    struct Row {
        const char* name;
        const char* file;
        std::function<void(RunFolder&, const std::string& path)> make;
        const char* warning;
    } rows[] = {
        {"a huge sky face", "texture/sky3/up.tga",
         [](RunFolder& folder, const std::string&) {
             std::string header(18, '\0');
             header[2] = 2;
             header[12] = header[14] = char(40000 & 0xff);
             header[13] = header[15] = char(40000 >> 8);
             header[16] = 24;
             folder.write("data/texture/sky3/up.tga", header);
         },
         "unable to load texture: ../data/texture/sky3/up.tga"},
        {"a FIFO as ground texture", "texture/grass00.jpg",
         [](RunFolder&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         "unable to load texture: ../data/texture/grass00.jpg: not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        XServer server(800, 600);
        Watchdog watchdog(kRun + 60s, "demo image that does not load");
        RunFolder folder(shippedProperties());
        dataWithout(folder, row.file);
        row.make(folder, folder.data() + "/" + row.file);
        Demo demo(&server);

        Screen screen;
        ASSERT_TRUE(waitForScreen(server, demo, screen, [](const Screen& s) { return s.skyOverGround(); }, kStartUp))
            << screen.describe();
        const ProcessResult result = demo.quit();
        expectNormalOutput(result);
        EXPECT_NE(result.err.find(row.warning), std::string::npos) << result.err;
    }
}

// A terrain fragment program with the seven parameters the terrain has
// always fed it and no land cover (it reads water, clutter and grass at two
// scales of its own): the flight shows ground with it, nothing is logged as
// an error, and the program ends normally.
TEST(Demo, FliesWithATerrainProgramWithoutALandCover) {
    XServer server(800, 600);
    Watchdog watchdog(kRun + 60s, "demo seven-parameter program");
    RunFolder folder(shippedProperties());
    dataWithout(folder, "shader/terrainf.cg");
    {
        std::ifstream in(KIVO_SEVEN_PARAMETER_PROGRAM);
        std::stringstream source;
        source << in.rdbuf();
        ASSERT_NE(source.str().find("uniform sampler2D snow) : COLOR"), std::string::npos);
        folder.write("data/shader/terrainf.cg", source.str());
    }
    Demo demo(&server);

    Screen screen;
    ASSERT_TRUE(waitForScreen(server, demo, screen, [](const Screen& s) { return s.skyOverGround(); }, kStartUp))
        << screen.describe();
    keep(server, screen, "seven-parameters");
    const ProcessResult result = demo.quit();
    expectNormalOutput(result);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
}

namespace {

// Where the path has taken the camera `seconds` in, when one frame steps
// it there from its start: its height and how far it looks down (radians,
// below 0). The path turns the camera about its own axes only while it
// looks level or straight ahead, so it never rolls: the horizon runs
// across the screen.
struct PathPoint {
    double height, pitch;
};

PathPoint pathAt(double seconds) {
    namespace math = kivo::plugins::math;
    struct Body : kivo::plugins::scene::Object {
        bool update(const double& step, bool force) override { return updateTransformation(step, force); }
        const math::BoundingVolume* localBoundingVolume() const override { return nullptr; }
    };
    boost::shared_ptr<Body> body(new Body);
    body->localTransformation() = kivo::apps::startingTransformation();
    kivo::apps::createPath(body)->update(*body, seconds);
    const kivo::apps::Transformation& t = body->localTransformation();
    const math::Vector<float, 3> position = math::transformPoint(t, math::Vector<float, 3>::Zero());
    const math::Vector<float, 3> direction = math::transformDirection(t, math::Vector<float, 3>(0, 0, -1));
    return {position[1], std::asin(std::max(-1.0f, std::min(1.0f, direction[1])))};
}

// What a frame of the flight shows, judged by where the path has the
// camera: the screen row of the horizon and of the ground at a given
// distance, from the camera's height and pitch and its 45 degrees of view
// from top to bottom.
struct Landscape {
    const Screen& screen;
    PathPoint at;

    // The row (from the top) that shows the given elevation, radians.
    double rowOf(double elevation) const {
        const double half = screen.height / 2.0;
        return half - half * std::tan(elevation - at.pitch) / std::tan(22.5 * 3.14159265358979 / 180.0);
    }
    double rowOfGroundAt(double distance) const { return rowOf(-std::atan(at.height / distance)); }

    unsigned pixel(int x, int y) const { return screen.pixels[size_t(y) * screen.width + x]; }
    // Water, also half hazed; not the haze itself, which is brighter.
    static bool waterLike(unsigned c) {
        const int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
        return b > r + 25 && b > g + 5 && Screen::luminance(c) < 150;
    }
    static bool greenish(unsigned c) {
        const int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
        return g > r + 8 && g > b;
    }
    static bool earthy(unsigned c) {
        const int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
        return r >= g - 5 && r > b + 10;
    }

    // The luminance spread of a row: the ground's texture and light make
    // one, a band of the sky box has none.
    double rowSpread(int y) const {
        double low = 255, high = 0;
        for (int x = 0; x < screen.width; x += 2) {
            low = std::min(low, Screen::luminance(pixel(x, y)));
            high = std::max(high, Screen::luminance(pixel(x, y)));
        }
        return high - low;
    }

    // The largest change of a row's mean colour from one row to the next,
    // rows `from` to `to`. Far off the ground hazes into the colour the sky
    // shows in the same direction, so the picture runs on smoothly from the
    // sky above the horizon, over the sky box below it, to the far ground;
    // haze of another colour leaves a step where the terrain ends.
    double largestStep(int from, int to) const {
        const auto mean = [&](int y, int shift) {
            double sum = 0;
            for (int x = 0; x < screen.width; x += 2)
                sum += (pixel(x, y) >> shift) & 255;
            return sum / (screen.width / 2);
        };
        double largest = 0;
        for (int y = from; y + 1 <= to; ++y)
            for (int shift : {0, 8, 16})
                largest = std::max(largest, std::abs(mean(y + 1, shift) - mean(y, shift)));
        return largest;
    }

    // The most rows in a row, within `around` of the horizon, that all
    // show one colour: each row even across the screen, and the last like
    // the first. The sky's gradient and the hazed ground change too fast
    // for that; a band of the sky box's haze does not.
    int flatBand() const {
        const int horizon = int(rowOf(0));
        const int from = std::max(0, horizon - 60), to = std::min(screen.height, horizon + 150);
        const auto even = [&](int y) {
            for (int shift : {0, 8, 16}) {
                int low = 255, high = 0;
                for (int x = 0; x < screen.width; x += 4) {
                    low = std::min(low, int((pixel(x, y) >> shift) & 255));
                    high = std::max(high, int((pixel(x, y) >> shift) & 255));
                }
                if (high - low > 6)
                    return false;
            }
            return true;
        };
        const auto mean = [&](int y, int shift) {
            double sum = 0;
            for (int x = 0; x < screen.width; x += 4)
                sum += (pixel(x, y) >> shift) & 255;
            return sum / (screen.width / 4);
        };
        int longest = 0;
        for (int y = from; y < to; ++y) {
            if (!even(y))
                continue;
            int end = y;
            while (end + 1 < to && even(end + 1) &&
                   std::abs(mean(end + 1, 0) - mean(y, 0)) <= 4 && std::abs(mean(end + 1, 8) - mean(y, 8)) <= 4 &&
                   std::abs(mean(end + 1, 16) - mean(y, 16)) <= 4)
                ++end;
            longest = std::max(longest, end - y + 1);
        }
        return longest;
    }
};

// The test clock's number of readings so far: one a frame, the first
// before the window.
unsigned clockReadings() {
    std::ifstream in("clock-readings");
    unsigned n = 0;
    in >> n;
    return n;
}

} // namespace

// The flight shows a landscape, at points all along the path, the camera
// held at each by the test clock: below the horizon mostly land, of more
// than one colour, water in the minority; ground in the distance (15 to
// 40 km off) drawn, hazed but not replaced by the sky behind it; between
// ground and sky no band of one flat colour. And every frame is drawn with
// depth testing on.
TEST(Demo, FliesOverALandscape) {
    XServer server(800, 600);
    Watchdog watchdog(2 * kRun, "demo landscape");
    RunFolder folder(shippedProperties());
    Demo demo(&server, programWithTestClock(folder), {{"KIVO_TEST_CLOCK", "follows"}});
    const auto framesAfter = [&](unsigned reading) {
        return waitFor([&] { return clockReadings() >= reading || !demo.running(); }, kStartUp, kPoll) &&
               demo.running();
    };
    // The first frame steps the path by 0; from then on the clock holds.
    ASSERT_TRUE(framesAfter(2));

    size_t water = 0, ground = 0, green = 0, earth = 0, land = 0;
    // The frames that showed distant ground, and a horizon, to judge: each
    // check below must have judged some.
    int distantFrames = 0, horizonFrames = 0;
    for (const double seconds : {2.0, 10.0, 20.0, 27.0, 38.0, 48.0, 62.0, 76.0}) {
        SCOPED_TRACE(::testing::Message() << seconds << " s into the path");
        {
            std::ofstream("clock-time.new") << seconds << std::endl;
        }
        fs::rename("clock-time.new", "clock-time");
        // Frames that began after the new time was in place, one of them
        // shown.
        ASSERT_TRUE(framesAfter(clockReadings() + 3));
        const Screen screen = Screen::of(server);
        const std::string shot = keep(server, screen, "landscape-" + std::to_string(int(seconds)));
        const Landscape view{screen, pathAt(seconds)};

        // The ground within 30 km.
        const int near = std::max(0, int(view.rowOfGroundAt(30000)));
        if (near < screen.height - 100) {
            size_t frameWater = 0, frameGround = 0;
            double sum = 0, squares = 0;
            size_t frameLand = 0;
            for (int y = near; y < screen.height; y += 2)
                for (int x = 0; x < screen.width; x += 2) {
                    const unsigned c = view.pixel(x, y);
                    ++frameGround;
                    if (Landscape::waterLike(c)) {
                        ++frameWater;
                        continue;
                    }
                    ++frameLand;
                    green += Landscape::greenish(c);
                    earth += Landscape::earthy(c);
                    sum += Screen::luminance(c);
                    squares += Screen::luminance(c) * Screen::luminance(c);
                }
            water += frameWater;
            ground += frameGround;
            land += frameLand;
            EXPECT_LT(double(frameWater) / frameGround, 0.5) << "water below the horizon; " << shot;
            const double mean = frameLand ? sum / frameLand : 0;
            const double spread = frameLand ? std::sqrt(std::max(0.0, squares / frameLand - mean * mean)) : 0;
            EXPECT_GE(spread, 5.0) << "the land's luminance varies so little; " << shot;
        }
        // The ground from 15 to 40 km off.
        const int from = std::max(0, int(view.rowOfGroundAt(40000)));
        const int to = std::min(screen.height, int(view.rowOfGroundAt(15000)));
        if (to - from >= 20) {
            ++distantFrames;
            int textured = 0;
            for (int y = from; y < to; ++y)
                textured += view.rowSpread(y) >= 12;
            EXPECT_GE(double(textured) / (to - from), 0.8)
                << "rows " << from << " to " << to << " of distant ground look like the sky box; " << shot;
        }
        if (view.rowOf(0) > 20 && view.rowOf(0) < screen.height - 20) {
            ++horizonFrames;
            EXPECT_LT(view.flatBand(), 20) << "a band of one flat colour at the horizon (row " << int(view.rowOf(0))
                                           << "); " << shot;
            const int horizon = int(view.rowOf(0));
            const int far = std::min(screen.height - 1, int(view.rowOfGroundAt(40000)));
            const double step = view.largestStep(horizon - 20, far);
            EXPECT_LT(step, 16) << "a step of colour between the sky and the far ground, rows " << horizon - 20
                                 << " to " << far << "; " << shot;
        }
    }
    ASSERT_GT(ground, 0u);
    EXPECT_GE(distantFrames, 1) << "no frame showed ground 15 to 40 km off";
    EXPECT_GE(horizonFrames, 1) << "no frame showed the horizon";
    EXPECT_LE(double(water) / ground, 0.3) << "water along the path";
    EXPECT_GE(double(green) / land, 0.05) << "green land";
    EXPECT_GE(double(earth) / land, 0.05) << "earthen or rocky land";

    std::ifstream depthTest("clock-depth-test");
    int on = -1;
    depthTest >> on;
    EXPECT_EQ(on, 1) << "a frame drawn without depth testing";
    expectNormalOutput(demo.quit());
}

// Every failure ends the run with status 1 and its message, without the
// closing line: errors as "!!! Error occured !!!" and the message on
// standard output, a Cg error as its own line on standard error. A GL
// error left by a frame is the frame's own check's to report.
TEST(Demo, FailuresEndWithTheirMessageAndStatusOne) {
    struct Row {
        const char* name;
        std::function<std::string(const RunFolder&)> prepare;  // returns the program to run
        bool display;
        std::string out;  // a pattern
        std::string errContains;
    } rows[] = {
        {"no timing library",
         [](const RunFolder& f) { return programWithout(f, "kivo.plugins.timing.so"); }, true,
         "> kivo! <\n!!! Error occured !!!\nload library failed\n", "failed: load library failed"},
        {"no display", [](const RunFolder&) { return program(); }, false,
         "> kivo! <\n!!! Error occured !!!\nunable to open display\n", ""},
        {"no tile header",
         [](const RunFolder& f) {
             dataWithout(f, "strm30/W020N40.HDR");
             return program();
         },
         true, "> kivo! <\n!!! Error occured !!!\nunable to open: \\.\\./data/strm30/W020N40\\.HDR: No such file or directory\n", ""},
        {"a GL error in a frame",
         [](const RunFolder& f) { return programWithTestClock(f); },
         true, kSetUpLines + "!!! Error occured !!!\ninvalid enumerant\n", ""},
        {"no terrain vertex shader",
         [](const RunFolder& f) {
             dataWithout(f, "shader/terrainv.cg");
             return program();
         },
         true, "> kivo! <\n",
         "simpleShader: creating program from file: The file could not be read. "
         "(../data/shader/terrainv.cg: no such file)\n"},
    };
    XServer server(800, 600);
    Watchdog watchdog(4 * kRun, "demo failures");
    for (const Row& row : rows) {
        RunFolder folder(shippedProperties());
        const std::string path = row.prepare(folder);
        // The test clock, where a row puts it in, leaves a GL error in every
        // frame.
        Demo demo(row.display ? &server : nullptr, path,
                  {{"DISPLAY", row.display ? server.display() : ""}, {"KIVO_TEST_CLOCK", "gl-error"}});
        const ProcessResult result = demo.result();
        EXPECT_EQ(result.exitCode, 1) << row.name << "\n" << result.err;
        EXPECT_EQ(result.signal, 0) << row.name;
        EXPECT_TRUE(std::regex_match(result.out, std::regex(row.out))) << row.name << "\n" << result.out;
        EXPECT_NE(result.err.find(row.errContains), std::string::npos) << row.name << "\n" << result.err;
    }
}

// The X server goes away in mid-flight: the frame's swap, or its drawing
// when the driver met the loss first, fails with the plug-in's error, and
// the program ends through its error path instead of crashing in GL on the
// dead connection.
TEST(Demo, AServerThatGoesAwayEndsTheRunWithStatusOne) {
    std::unique_ptr<XServer> server(new XServer(800, 600));
    Watchdog watchdog(kRun + 60s, "demo server loss");
    RunFolder folder(shippedProperties());
    Demo demo(nullptr, program(), {{"DISPLAY", server->display()}});
    Screen screen;
    ASSERT_TRUE(waitForScreen(*server, demo, screen, [](const Screen& s) { return s.skyOverGround(); }, kStartUp))
        << screen.describe();
    server.reset();
    const ProcessResult result = demo.result();
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(kSetUpLines + "!!! Error occured !!!\n"
                                                                      "(unable to swap buffers|lost the connection to "
                                                                      "the X server)\n")))
        << result.out;
}

// On a screen of another size the full-screen request either changes the
// screen's mode, which comes back when the program ends, or, when the
// screen has no 800 x 600 mode, asks whether to use a window instead.
TEST(Demo, FullScreenOnALargerScreen) {
    struct Row {
        const char* name;
        bool offerMode;
        int runningWidth;
    } rows[] = {{"mode offered", true, 800}, {"no such mode: the question", false, 1024}};
    for (const Row& row : rows) {
        XServer server(1024, 768);
        Watchdog watchdog(kRun + 60s, "demo full screen");
        if (row.offerMode)
            addScreenMode(server.display(), 800, 600);
        RunFolder folder(shippedProperties());
        Demo demo(&server);
        if (!row.offerMode) {
            unsigned long dialog = 0;
            ASSERT_TRUE(waitFor([&] { return (dialog = findWindowNamed(server.display(), "Tovu GL")) != 0; }, kStartUp))
                << row.name;
            const std::string id = std::to_string(dialog);
            EXPECT_TRUE(waitFor([&] { return server.xdotool("getwindowfocus | grep -qx " + id) == 0; })) << row.name;
            // No: full screen on the screen as it is.
            server.xdotool("key n");
        }
        // Drawing: the sky at the top of the window.
        EXPECT_TRUE(waitFor([&] { return Screen::skyLike(server.pixel(400, 20)) || !demo.running(); }, kStartUp, kPoll) &&
                    demo.running())
            << row.name;
        int width = 0, height = 0;
        currentScreenSize(server.display(), width, height);
        EXPECT_EQ(width, row.runningWidth) << row.name;

        expectNormalOutput(demo.quit());
        currentScreenSize(server.display(), width, height);
        EXPECT_EQ(width, 1024) << row.name;
        EXPECT_EQ(height, 768) << row.name;
    }
}

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The log lines at the start of a text, each as "[category] [context]
// message" (the parts both shipped layouts share), and where they end.
std::vector<std::string> leadingLogLines(const std::string& text, bool withThread, std::size_t& end) {
    const std::regex line(withThread ? R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[[A-Z]+ *\] \[[^\]]*\] (\[.*))"
                                     : R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[[A-Z]+ *\] (\[.*))");
    std::vector<std::string> lines;
    end = 0;
    for (std::size_t next; (next = text.find('\n', end)) != std::string::npos; end = next + 1) {
        std::smatch match;
        const std::string one = text.substr(end, next - end);
        if (!std::regex_match(one, match, line))
            break;
        lines.push_back(match[1]);
    }
    return lines;
}

} // namespace

// The shipped logging writes its standard-error lines through the
// process's own standard error. Opened a second time by name, a file there
// had two offsets, and what the program itself then wrote to standard error
// (here the Cg compiler's report of a broken shader) overwrote the log lines
// before it. Whatever standard error is, it holds every log line once, in
// order, and then the compiler's report.
TEST(Demo, LogLinesAndTheProgramsOwnErrorsShareStandardError) {
    struct Row {
        const char* name;
        bool toFile;
    } rows[] = {{"standard error a file", true}, {"standard error a pipe", false}};
    XServer server(800, 600);
    Watchdog watchdog(2 * kRun + 60s, "demo standard error");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunFolder folder(shippedProperties());
        dataWithout(folder, "shader/terrainv.cg");
        folder.write("data/shader/terrainv.cg", "float4 main( : POSITION { return 1; }\n");
        const std::string errorFile = row.toFile ? folder.root() + "/err.log" : "";
        Demo demo(&server, program(), {}, errorFile);
        const ProcessResult result = demo.result();
        EXPECT_EQ(result.exitCode, 1) << result.err;
        const std::string err = row.toFile ? readFile(errorFile) : result.err;

        std::size_t logEnd = 0, fileEnd = 0;
        const std::vector<std::string> logged = leadingLogLines(err, false, logEnd);
        const std::vector<std::string> inFile = leadingLogLines(readFile("kivo.log"), true, fileEnd);
        ASSERT_FALSE(logged.empty()) << err;
        EXPECT_EQ(logged.front(), "[kivo.Core] [] initialized") << err;
        // The same lines as the log file, none lost or cut.
        EXPECT_EQ(logged, inFile) << err;
        EXPECT_EQ(err.substr(logEnd).rfind("simpleShader: creating program from file: The compile returned an error. "
                                           "(../data/shader/terrainv.cg)\n",
                                           0),
                  0u)
            << err;
    }
}

namespace {

// The test's child process that runs the program at `path`, 0 for none.
pid_t childRunning(const std::string& path) {
    const fs::path wanted = fs::canonical(path);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (name) state ppid ...", where the name may hold anything.
        const std::string stat = readFile((entry.path() / "stat").string());
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        std::error_code error;
        if (parent == getpid() && fs::read_symlink(entry.path() / "exe", error) == wanted)
            return pid_t(std::stoi(name));
    }
    return 0;
}

} // namespace

// Ctrl+C, a kill and a hang-up end the full-screen flight as Escape does:
// the screen is back at its own size, the program's closing line is
// written and the log holds what it holds after Escape; then the program
// ends by that signal, as a shell that ran it must see (status 128 + the
// signal's number). Killed outright, the program left the screen at 800 x
// 600.
TEST(Demo, ASignalEndsTheFlightAsEscapeDoesAndThenTheProgram) {
    struct Row {
        const char* name;
        int signal;  // 0: Escape, whose log the others must match
    } rows[] = {{"Escape", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    std::vector<std::string> logAfterEscape;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        XServer server(1024, 768);
        Watchdog watchdog(kRun + 60s, "demo signal");
        addScreenMode(server.display(), 800, 600);
        RunFolder folder(shippedProperties());
        Demo demo(&server);
        // Drawing, at the mode it asked for.
        int width = 0, height = 0;
        ASSERT_TRUE(waitFor(
                        [&] {
                            currentScreenSize(server.display(), width, height);
                            return (width == 800 && Screen::skyLike(server.pixel(400, 20))) || !demo.running();
                        },
                        kStartUp, kPoll) &&
                    demo.running())
            << "screen " << width << " x " << height;

        ProcessResult result;
        if (row.signal == 0) {
            result = demo.quit();
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.signal, 0);
        } else {
            const pid_t pid = childRunning(program());
            ASSERT_GT(pid, 0);
            ASSERT_EQ(kill(pid, row.signal), 0);
            result = demo.result();
            EXPECT_EQ(result.signal, row.signal) << result.err;
            EXPECT_EQ(result.exitCode, -1);
        }
        EXPECT_TRUE(std::regex_match(result.out, std::regex(kSetUpLines + "> narf! <\n"))) << result.out;
        currentScreenSize(server.display(), width, height);
        EXPECT_EQ(width, 1024);
        EXPECT_EQ(height, 768);

        const std::string log = readFile("kivo.log");
        std::size_t end = 0;
        const std::vector<std::string> lines = leadingLogLines(log, true, end);
        EXPECT_EQ(end, log.size()) << "not all log lines whole: " << log;
        if (row.signal == 0) {
            ASSERT_FALSE(lines.empty());
            logAfterEscape = lines;
        } else {
            EXPECT_EQ(lines, logAfterEscape);
        }
    }
}

namespace {

// Whether a signal sent to the process waits there, not yet taken by any
// of its threads.
bool signalPending(pid_t pid, int signal) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

} // namespace

// A frame that never ends (here on an X server that stopped answering)
// does not keep the program alive past a second signal: the first asks for
// the end after the frame, as always; the second ends the program at once,
// by that signal, without its closing line. Before, it outlived every
// signal but SIGKILL.
TEST(Demo, ASecondSignalEndsTheProgramAtOnceWhenAFrameHangs) {
    XServer server(800, 600);
    Watchdog watchdog(kRun + 60s, "demo second signal");
    RunFolder folder(shippedProperties());
    Demo demo(&server);
    Screen screen;
    ASSERT_TRUE(waitForScreen(server, demo, screen, [](const Screen& s) { return s.skyOverGround(); }, kStartUp))
        << screen.describe();
    const pid_t pid = childRunning(program());
    ASSERT_GT(pid, 0);
    server.pause();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Two signals sent before the first is taken are one.
    ASSERT_TRUE(waitFor([pid] { return !signalPending(pid, SIGTERM); }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // It ends while the server stays stopped. (Only a hang is bounded here:
    // on a busy machine taking down a process of this size alone can take
    // seconds.)
    const bool ended = waitFor([&] { return !demo.running(); }, 120s);
    if (!ended)
        kill(pid, SIGKILL);
    const ProcessResult result = demo.result();
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.signal, SIGTERM) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(kSetUpLines))) << result.out;
}
