// The skybox drawn on Mesa's GL: each face where its direction points, the
// box following the camera, and the sky images the build generates.

#include "tests/plugins/visuals/GlFixture.h"

#include "plugins/resources/Resources.h"
#include "plugins/visuals/Skybox.h"

#include <GL/glu.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace scene = kivo::plugins::scene;
using kivo::plugins::visuals::Skybox;
using kivo::test::GlFixture;

namespace {

typedef scene::Camera::V V;

// A 2x2 uncompressed 24-bit image of one colour.
void writeTga(const std::string& path, unsigned rgb) {
    unsigned char header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header), 18);
    for (int i = 0; i < 4; ++i) {
        const char bgr[3] = {char(rgb & 0xff), char((rgb >> 8) & 0xff), char(rgb >> 16)};
        out.write(bgr, 3);
    }
}

class SkyboxTest : public GlFixture {
protected:
    SkyboxTest() : camera(new scene::Camera) {
        // Textures come through DevIL, which the resources plug-in sets up.
        core->plugin<kivo::plugins::resources::Resources>();
        glMatrixMode(GL_PROJECTION);
        gluPerspective(90.0, 1.0, 1.0, 100000.0);
        glMatrixMode(GL_MODELVIEW);
        glColor3f(1, 1, 1);
    }

    // Gives the run folder a data folder of its own with these sky files.
    void ownData(const std::map<std::string, unsigned>& faces) {
        fs::remove(folder.data());
        fs::create_directories(folder.data() + "/texture/sky3");
        for (const auto& face : faces)
            writeTga(folder.data() + "/texture/sky3/" + face.first, face.second);
    }

    void look(const V& position, const V& direction) {
        camera->position() = position;
        const V up = direction[1] != 0 ? V(0, 0, -1) : V(0, 1, 0);
        glLoadIdentity();
        gluLookAt(position[0], position[1], position[2], position[0] + direction[0], position[1] + direction[1],
                  position[2] + direction[2], up[0], up[1], up[2]);
    }

    boost::shared_ptr<scene::Camera> camera;
};

const unsigned kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kYellow = 0xffff00, kMagenta = 0xff00ff,
               kBlack = 0, kWhite = 0xffffff;

} // namespace

TEST_F(SkyboxTest, EachFaceLiesWhereItsDirectionPointsAroundTheCamera) {
    ownData({{"up.tga", kRed}, {"lt.tga", kGreen}, {"rt.tga", kBlue}, {"ft.tga", kYellow}, {"bk.tga", kMagenta}});
    Skybox sky(camera);
    struct Case {
        const char* name;
        V position, direction;
        unsigned colour;
    } cases[] = {
        {"up", V(0, 0, 0), V(0, 1, 0), kRed},
        {"+x", V(0, 0, 0), V(1, 0, 0), kBlue},
        {"+z", V(0, 0, 0), V(0, 0, 1), kYellow},
        {"-x", V(0, 0, 0), V(-1, 0, 0), kGreen},
        {"-z", V(0, 0, 0), V(0, 0, -1), kMagenta},
        {"no bottom", V(0, 0, 0), V(0, -1, 0), kBlack},
        {"up from elsewhere", V(100, 50, -30), V(0, 1, 0), kRed},
        // A box that stayed put would show these from outside.
        {"-x from far along +x", V(25000, 0, 0), V(-1, 0, 0), kGreen},
        {"down from high above", V(0, 15000, 0), V(0, -1, 0), kBlack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        look(c.position, c.direction);
        clear();
        sky.draw();
        for (float x : {-0.5f, 0.0f, 0.5f})
            for (float y : {-0.5f, 0.0f, 0.5f})
                EXPECT_EQ(pixel(x, y), c.colour) << x << ", " << y;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(SkyboxTest, TheTopFaceIsTurnedFiveDegreesAndDrawingLeavesNoTrace) {
    ownData({{"up.tga", kRed}});
    Skybox sky(camera);
    // From (100, 50, -30) looking along -z, the top face's front edge lies
    // 10000 above and 10000 ahead, tipped down by the turn about x: its
    // edge is seen at 45 - 5 degrees above the view direction.
    look(V(100, 50, -30), V(0, 0, -1));
    glEnable(GL_DEPTH_TEST);
    GLint depth = 0;
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
    GLfloat before[16], after[16];
    glGetFloatv(GL_MODELVIEW_MATRIX, before);
    clear();
    sky.draw();
    const float edge = std::tan(40.0f * 3.14159265f / 180.0f);
    EXPECT_EQ(pixel(0.0f, edge + 0.04f), kRed);
    EXPECT_NE(pixel(0.0f, edge - 0.04f), kRed);

    // Depth was not written and is writable again.
    GLfloat written = 0;
    glReadPixels(50, 50, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &written);
    EXPECT_EQ(written, 1.0f);
    GLboolean mask = GL_FALSE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    EXPECT_EQ(mask, GL_TRUE);
    GLint depthAfter = 0;
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depthAfter);
    EXPECT_EQ(depthAfter, depth);
    glGetFloatv(GL_MODELVIEW_MATRIX, after);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(after[i], before[i]);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(SkyboxTest, MissingImagesLeaveUntexturedFacesAndACameraIsNeeded) {
    ownData({});
    EXPECT_EQ(errorOf([] { Skybox none((boost::shared_ptr<scene::Camera>())); }), "Skybox needs a camera");
    Skybox sky(camera);
    look(V(0, 0, 0), V(1, 0, 0));
    clear();
    sky.draw();
    EXPECT_EQ(pixel(0.0f, 0.0f), kWhite);
}

// The build's sky: blue above the horizon, a haze below it that darkens
// downwards, and its horizon level with the ground although the box is
// drawn turned by five degrees: straight ahead the sky shows the same
// colour all around, the colour the terrain's haze fades into there.
TEST_F(SkyboxTest, TheGeneratedSkyIsBlueAboveTheHorizonAndHazyBelow) {
    Skybox sky(camera);
    const float above = std::tan(12.0f * 3.14159265f / 180.0f), below = -std::tan(25.0f * 3.14159265f / 180.0f);
    const auto luminance = [](unsigned c) {
        return 0.3 * double(c >> 16) + 0.59 * double((c >> 8) & 0xff) + 0.11 * double(c & 0xff);
    };
    std::vector<unsigned> ahead;
    for (const V& direction : {V(1, 0, 0), V(-1, 0, 0), V(0, 0, 1), V(0, 0, -1)}) {
        SCOPED_TRACE(::testing::Message() << direction[0] << " " << direction[2]);
        look(V(0, 0, 0), direction);
        clear();
        sky.draw();
        for (float x : {-0.6f, 0.0f, 0.6f}) {
            const unsigned sky = pixel(x, above), ground = pixel(x, below), horizon = pixel(x, 0.0f);
            // Blue sky, or clouds on it, over a greyish haze that is darker.
            EXPECT_GT(int(sky & 0xff) - int(sky >> 16), 20) << std::hex << sky;
            EXPECT_GT(int(sky & 0xff), int(ground & 0xff) + 40) << std::hex << sky << " " << ground;
            EXPECT_LT(std::abs(int(ground & 0xff) - int(ground >> 16)), 50) << std::hex << ground;
            EXPECT_LT(ground >> 16, 160u) << std::hex << ground;
            // The haze lightens towards the horizon.
            EXPECT_GT(luminance(horizon), luminance(ground) + 30) << std::hex << horizon << " " << ground;
        }
        ahead.push_back(pixel(0.0f, 0.0f));
    }
    for (unsigned colour : ahead)
        for (int shift : {0, 8, 16})
            EXPECT_NEAR(int((colour >> shift) & 0xff), int((ahead[0] >> shift) & 0xff), 3)
                << std::hex << colour << " against " << ahead[0];
}
