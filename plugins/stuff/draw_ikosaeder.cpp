/*
 * Draws the same icosahedron in two ways. Ikosaeder, a DrawingExample, sets up the view, the
 * projection and an animated rotation, then sends the triangles in immediate mode.
 * IkosaederGeometry uploads the corners once into vertex buffers and draws from them. Both read
 * the corner and colour tables built here, so corner k takes the colour of face k/3. render calls
 * setupFrame before drawGeometry, so the matrices are in place when the triangles go out. All GL
 * work needs a current context on the calling thread.
 */
#include "plugins/stuff/IkosaederGeometry.h"
#include "plugins/stuff/plugin.h"

#include "core/Core.h"
#include "core/error.h"
#include "plugins/opengl/GlewContext.h"
#include "plugins/opengl/OpenGL.h"
#include "standins/timing/Timing.h"

#include <GL/glew.h>
#include <GL/glu.h>

#include <log4cpp/Category.hh>

#include <vector>

namespace kivo {
namespace plugins {
namespace stuff {

namespace {

[[maybe_unused]] log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.stuff.draw_ikosaeder");

template <class T>
struct Point {
    Point(T x, T y, T z) : x(x), y(y), z(z) {}
    T x, y, z;
};

// Twenty faces of three corners give 60 corners, the length of the corner table and the number of
// interleaved records.
const unsigned int kTriangles = 20;
const unsigned int kCorners = 3 * kTriangles;

// The 60 corners of the 20 faces, three per face.
std::vector<Point<float>> ikosaederVertices() {
    // Built once on the first call and copied out to each caller. faces lists three indices into
    // the twelve points of v for each face.
    static const std::vector<Point<float>> corners = [] {
        const float a = 0.7f;
        // b comes to about 0.433, so a point such as {b, a, 0} lies about 0.82 from the centre.
        // Every point lies at that distance, as each holds a, b and 0 in some order and sign.
        const float b = static_cast<float>(0.7 / 1.618034);
        const Point<float> v[12] = {{b, a, 0},  {-b, a, 0},  {-b, -a, 0}, {b, -a, 0}, {0, b, a},   {0, -b, a},
                                    {0, -b, -a}, {0, b, -a}, {a, 0, b},   {a, 0, -b}, {-a, 0, -b}, {-a, 0, b}};
        const int faces[kTriangles][3] = {{0, 1, 4},  {0, 1, 7},   {2, 3, 5},  {2, 3, 6},  {4, 5, 8},
                                          {4, 5, 11}, {6, 7, 9},   {6, 7, 10}, {8, 9, 0},  {8, 9, 3},
                                          {10, 11, 1}, {10, 11, 2}, {0, 4, 8},  {2, 6, 10}, {1, 7, 10},
                                          {3, 6, 9},  {3, 5, 8},   {0, 7, 9},  {2, 5, 11}, {1, 4, 11}};
        std::vector<Point<float>> table;
        table.reserve(kCorners);
        for (const auto& face : faces)
            for (int corner : face)
                table.push_back(v[corner]);
        return table;
    }();
    return corners;
}

// One colour per face; the table has one more than there are faces.
std::vector<Point<float>> ikosaederColours() {
    static const std::vector<Point<float>> colours = {
        {0, 0, 1},         {0, 1, 0},         {1, 0, 0},         {1, 1, 0},         {1, 0, 1},
        {0, 1, 1},         {1, 0.5f, 0.5f},   {0.5f, 1, 0.5f},   {0.5f, 0.5f, 1},   {1, 1, 0.5f},
        {1, 1, 0.5f},      {1, 0.5f, 1},      {0.5f, 0.5f, 0.5f}, {0.3f, 0.8f, 0.3f}, {0.8f, 0.3f, 0.3f},
        {0.3f, 0.3f, 0.8f}, {0.8f, 0.8f, 0.3f}, {0.8f, 0.3f, 0.8f}, {0.3f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f},
        {0.3f, 0.3f, 0.3f}};
    return colours;
}

// The icosahedron in immediate mode, turning about x at 10 and about y at
// 30 degrees per second of the timing plug-in's time.
class Ikosaeder : public DrawingExample {
public:
    // _timing is declared before _lastTime, so it is already set when _lastTime reads the clock.
    // The first frame's step therefore runs from construction.
    explicit Ikosaeder(boost::shared_ptr<core::Core> core)
        : _timing(core->plugin<timing::Timing>()), _lastTime(_timing->time()), _rotating(true), _angleX(0),
          _angleY(0), _angleZ(0) {}

    void render(ViewPtr view, UserPtr second) override {
        setupFrame(view, second);
        drawGeometry(view, second);
    }

    void setupFrame(ViewPtr view, UserPtr) override {
        // Refused before the clock is read, so the drawer's turn is kept.
        if (!view)
            throw core::error("no view to draw into");
        const double now = _timing->time();
        // A step of 0.5 turns x by 5 and y by 15 degrees below.
        const double step = now - _lastTime;
        _lastTime = _timing->time();

        glEnable(GL_DEPTH_TEST);
        // With the scissor set to the view's rectangle, glClear clears only that rectangle and
        // leaves the rest of the window alone.
        glEnable(GL_SCISSOR_TEST);
        glDisable(GL_CULL_FACE);
        const unsigned int width = view->width();
        const unsigned int height = view->height();
        glViewport(view->x(), view->y(), width, height);
        glScissor(view->x(), view->y(), width, height);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // The aspect ratio comes from the view; 800 by 600 gives 1.33, so the shape is not
        // stretched.
        gluPerspective(60.0, double(width) / double(height), 0.1, 100.0);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        // Moves the shape 2 units away. At a radius of about 0.82 it spans depths 1.18 to 2.82,
        // inside the 0.1 to 100 clip range.
        glTranslatef(0, 0, -2);

        // The clock is read even while stopped, so resuming does not jump by the time spent
        // stopped.
        if (isRotating()) {
            _angleX += float(step * 10);
            _angleY += float(step * 30);
        }
        glRotatef(_angleX, 1, 0, 0);
        glRotatef(_angleY, 0, 1, 0);
        glRotatef(_angleZ, 0, 0, 1);
    }

    void drawGeometry(ViewPtr, UserPtr) override {
        const std::vector<Point<float>> vertices = ikosaederVertices();
        const std::vector<Point<float>> colours = ikosaederColours();
        glBegin(GL_TRIANGLES);
        std::vector<Point<float>>::const_iterator colour = colours.begin();
        unsigned int k = 0;
        for (const Point<float>& v : vertices) {
            glColor3f(colour->x, colour->y, colour->z);
            glVertex3f(v.x, v.y, v.z);
            // Moves to the next face's colour after every third corner; k = 3 moves to colour 1.
            // The wrap to the first colour comes into play only when there are at least as many
            // faces as colours.
            if (++k % 3 == 0 && ++colour == colours.end())
                colour = colours.begin();
        }
        glEnd();
    }

    void setRotation(float x, float y, float z) override {
        _angleX = x;
        _angleY = y;
        _angleZ = z;
    }

    void rotate(float x, float y, float z) override {
        _angleX += x;
        _angleY += y;
        _angleZ += z;
    }

    bool isRotating() override { return _rotating; }
    void setRotating(bool rotating) override { _rotating = rotating; }

private:
    boost::shared_ptr<timing::Timing> _timing;
    double _lastTime;
    bool _rotating;
    float _angleX, _angleY, _angleZ;
};

} // namespace

// Each call makes a drawer with its own angles and its own clock reading.
boost::shared_ptr<DrawingExample> createIkosaeder(boost::shared_ptr<core::Core> core) {
    return boost::shared_ptr<DrawingExample>(new Ikosaeder(core));
}

IkosaederGeometry::IkosaederGeometry() : _colourVertexBuffer(0) {
    const std::vector<Point<float>> vertices = ikosaederVertices();
    const std::vector<Point<float>> colours = ikosaederColours();
    std::vector<float> positions;
    std::vector<float> records;
    // Positions take 3 floats per corner. The records take 6, colour before position as GL_C3F_V3F
    // expects, which is 360 floats or 1440 bytes for 60 corners.
    positions.reserve(3 * kCorners);
    records.reserve(6 * kCorners);
    for (unsigned int k = 0; k < kCorners; ++k) {
        const Point<float>& v = vertices[k];
        const Point<float>& c = colours[k / 3];
        positions.insert(positions.end(), {v.x, v.y, v.z});
        records.insert(records.end(), {c.x, c.y, c.z, v.x, v.y, v.z});
    }
    // The plain positions go to the base class; only the interleaved buffer below belongs to this
    // class.
    createVertexBuffer(positions.data(), kCorners);

    if (_colourVertexBuffer)
        glDeleteBuffers(1, &_colourVertexBuffer);
    glGenBuffers(1, &_colourVertexBuffer);
    // Leaves the buffer bound to GL_ARRAY_BUFFER; draw binds it again itself.
    glBindBuffer(GL_ARRAY_BUFFER, _colourVertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(records.size() * sizeof(float)), records.data(), GL_STATIC_DRAW);
}

IkosaederGeometry::~IkosaederGeometry() {
    if (!_colourVertexBuffer)
        return;
    // Without a live context on this thread the buffer cannot be named any
    // more; it goes with its context.
    try {
        glewGetContext();
        glDeleteBuffers(1, &_colourVertexBuffer);
    } catch (const core::error&) {
    }
}

void IkosaederGeometry::draw() {
    // Checks for a GLEW context before any GL call, as the destructor does.
    glewGetContext();
    glBindBuffer(GL_ARRAY_BUFFER, _colourVertexBuffer);
    // With a buffer bound, the null pointer is an offset of 0 into it. The call also enables the
    // colour and vertex arrays, which the two lines after the draw turn off again.
    glInterleavedArrays(GL_C3F_V3F, 0, nullptr);
    glDrawArrays(GL_TRIANGLES, 0, _count);
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_COLOR_ARRAY);
}

} // namespace stuff
} // namespace plugins
} // namespace kivo
