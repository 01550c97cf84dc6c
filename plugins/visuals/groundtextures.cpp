// GLEW must come before any other GL header.
#include <GL/glew.h>

#include "plugins/visuals/groundtextures.h"

#include "core/error.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo {
namespace plugins {
namespace visuals {
namespace ground {

namespace {

const int kMadeSide = 1024;
// Repeats of an image across a texture made from it, as the terrain's
// fragment program reads them.
const int kFineRepeats = 6;
const double kCoverRepeats = 10.0, kCoverOffset = 0.11;
const double kReliefRepeats = 12.0, kReliefStep = 1.0 / 16.0;
const int kBlurredLevel = 4;

// Steps of a texel in which a read between texels is weighed: a multiple of
// twelve, so that the reads a sixth and a twelfth of a texel apart, which
// the two-scale textures make of images of their own density, are exact.
// A texel times kWeight squared, twice over, still fits 32 bits.
const std::uint32_t kWeight = 768;
const std::uint32_t kWeight2 = kWeight * kWeight;
// About how many bytes of rows are read or sent at a time.
const std::size_t kBandBytes = 256 * 1024;

// GL's mirrored repeat of texel index i over n texels.
int mirrored(long long i, int n) {
    const long long period = 2LL * n;
    const long long m = ((i % period) + period) % period;
    return int(m < n ? m : period - 1 - m);
}

// Where GL's linear filter reads along one axis: the two texels and the
// weight of the second, in kWeight steps.
struct Tap {
    int first, second;
    std::uint32_t weight;
};

// For each of `side` texels of a made texture, the texels of an axis of n
// texels read at its middle, the image `repeats` times across the made
// texture and moved on by `offset` of a repeat.
std::vector<Tap> taps(int side, double repeats, double offset, int n) {
    std::vector<Tap> out(static_cast<std::size_t>(side));
    for (int i = 0; i < side; ++i) {
        const double p = (i + 0.5) * repeats * n / side + offset * n - 0.5;
        long long below = static_cast<long long>(std::floor(p));
        long long weight = std::llround((p - double(below)) * kWeight);
        if (weight == kWeight) {
            ++below;
            weight = 0;
        }
        out[std::size_t(i)] = {mirrored(below, n), mirrored(below + 1, n), std::uint32_t(weight)};
    }
    return out;
}

// The highest mipmap level of the bound 2D texture up to `level`.
int levelUpTo(int level) {
    for (; level > 0; --level) {
        GLint width = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &width);
        if (width > 0)
            return level;
    }
    return 0;
}

// `wanted`, or less where GL takes no square RGBA texture of that side.
GLsizei takenSide(GLsizei wanted) {
    GLint most = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &most);
    GLsizei side = std::min<GLsizei>(wanted, std::max(most, 1));
    for (; side > 1; side /= 2) {
        glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        GLint width = 0;
        glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        if (width == side)
            break;
    }
    return side;
}

// What making the textures changes of the caller's GL state, put back when
// it goes, also when making them throws; and the framebuffer the images are
// read through.
class Session {
public:
    Session() {
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &_texture);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING_EXT, &_readFramebuffer);
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &_packBuffer);
        glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &_unpackBuffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
        for (GLenum name : {GL_PACK_ROW_LENGTH, GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS, GL_UNPACK_ROW_LENGTH,
                            GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS, GL_PACK_SWAP_BYTES, GL_UNPACK_SWAP_BYTES})
            glPixelStorei(name, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glGenFramebuffersEXT(1, &_framebuffer);
        glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, _framebuffer);
    }
    ~Session() {
        glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, GLuint(_readFramebuffer));
        glDeleteFramebuffersEXT(1, &_framebuffer);
        glPopClientAttrib();
        glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(_packBuffer));
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(_unpackBuffer));
        glBindTexture(GL_TEXTURE_2D, GLuint(_texture));
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    GLint _texture = 0;
    GLint _readFramebuffer = 0;
    GLint _packBuffer = 0;
    GLint _unpackBuffer = 0;
    GLuint _framebuffer = 0;
};

// The rows of one mipmap level of a texture as RGBA bytes, read back
// through the session's framebuffer a band at a time. Texture 0 reads as
// one black texel.
class LevelRows {
public:
    LevelRows(GLuint texture, int level) : _texture(texture), _level(level) {
        if (!texture) {
            _band.assign({0, 0, 0, 255});
            _count = 1;
            return;
        }
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &_width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &_height);
        if (_width < 1 || _height < 1)
            throw core::error("the terrain cannot read level " + std::to_string(level) + " of a ground image");
        // A grey image reads back as red alone, where a program reads it as
        // grey.
        GLint luminance = 0, intensity = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_LUMINANCE_SIZE, &luminance);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_INTENSITY_SIZE, &intensity);
        _grey = luminance > 0 || intensity > 0;
        _rows = int(std::clamp<std::size_t>(kBandBytes / (std::size_t(_width) * 4), 1, std::size_t(_height)));
        _band.resize(std::size_t(_rows) * std::size_t(_width) * 4);
    }

    int width() const { return _width; }
    int height() const { return _height; }

    const unsigned char* row(int r) {
        if (r < _first || r >= _first + _count)
            read(r);
        return &_band[std::size_t(r - _first) * std::size_t(_width) * 4];
    }

private:
    // A band that ends at r when the reads go down, else one that starts
    // there.
    void read(int r) {
        const int first = r < _first ? std::max(0, r - _rows + 1) : std::min(r, _height - _rows);
        glFramebufferTexture2DEXT(GL_READ_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, _texture, _level);
        const GLenum status = glCheckFramebufferStatusEXT(GL_READ_FRAMEBUFFER_EXT);
        if (status != GL_FRAMEBUFFER_COMPLETE_EXT)
            throw core::error("the terrain cannot read its " + std::to_string(_width) + " x " +
                              std::to_string(_height) + " ground image (framebuffer status " +
                              std::to_string(status) + ")");
        glReadPixels(0, first, _width, _rows, GL_RGBA, GL_UNSIGNED_BYTE, _band.data());
        if (_grey)
            for (std::size_t i = 0; i < _band.size(); i += 4)
                _band[i + 1] = _band[i + 2] = _band[i];
        _first = first;
        _count = _rows;
    }

    GLuint _texture;
    int _level;
    int _width = 1, _height = 1;
    int _rows = 1;
    int _first = 0, _count = 0;
    bool _grey = false;
    std::vector<unsigned char> _band;
};

// A level read with linear filtering at the columns of a made texture:
// each source row interpolated along x once, the last few kept, since
// neighbouring rows of the made texture read the same source rows.
class Sampler {
public:
    Sampler(LevelRows& rows, std::vector<Tap> columns) : _rows(rows), _columns(std::move(columns)) {
        for (Line& line : _lines)
            line.rgb.resize(_columns.size() * 3);
    }

    // Red, green and blue at every column for the rows of `tap`, in
    // kWeight-squared steps of a byte, into `out`.
    void read(const Tap& tap, std::uint32_t* out) {
        const std::uint32_t* first = along(tap.first, nullptr);
        const std::size_t n = _columns.size() * 3;
        if (tap.weight == 0) {
            for (std::size_t i = 0; i < n; ++i)
                out[i] = kWeight * first[i];
            return;
        }
        const std::uint32_t* second = along(tap.second, first);
        const std::uint32_t a = kWeight - tap.weight, b = tap.weight;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = a * first[i] + b * second[i];
    }

private:
    struct Line {
        int row = -1;
        unsigned long long used = 0;
        std::vector<std::uint32_t> rgb;
    };

    // Source row `row` along x, in kWeight steps; `keep` is not replaced.
    const std::uint32_t* along(int row, const std::uint32_t* keep) {
        ++_clock;
        Line* oldest = nullptr;
        for (Line& line : _lines) {
            if (line.row == row) {
                line.used = _clock;
                return line.rgb.data();
            }
            if (line.rgb.data() != keep && (!oldest || line.used < oldest->used))
                oldest = &line;
        }
        const unsigned char* source = _rows.row(row);
        std::uint32_t* out = oldest->rgb.data();
        for (const Tap& tap : _columns) {
            const unsigned char* p = source + std::size_t(tap.first) * 4;
            const unsigned char* q = source + std::size_t(tap.second) * 4;
            const std::uint32_t a = kWeight - tap.weight, b = tap.weight;
            *out++ = a * p[0] + b * q[0];
            *out++ = a * p[1] + b * q[1];
            *out++ = a * p[2] + b * q[2];
        }
        oldest->row = row;
        oldest->used = _clock;
        return oldest->rgb.data();
    }

    LevelRows& _rows;
    std::vector<Tap> _columns;
    Line _lines[4];
    unsigned long long _clock = 0;
};

// A square RGBA texture sent to GL row by row from the bottom of its first
// level, with every smaller level made on the way as the mean of 2 x 2
// texels of the one above, each level in bands of rows.
class Levels {
public:
    Levels(GLuint texture, GLsizei side) : _texture(texture) {
        for (GLsizei s = side;; s = std::max<GLsizei>(1, s / 2)) {
            _levels.push_back(Level{s, 0, 0, 0, {}});
            if (s == 1)
                break;
        }
        // Bands of an even number of rows, so that the two rows of a
        // smaller level's row always lie in one band.
        std::size_t rows = std::max<std::size_t>(2, kBandBytes / (std::size_t(side) * 4));
        rows -= rows % 2;
        for (Level& level : _levels) {
            level.rows = int(std::min<std::size_t>(rows, std::size_t(level.side)));
            level.band.resize(std::size_t(level.rows) * std::size_t(level.side) * 4);
        }
        glBindTexture(GL_TEXTURE_2D, texture);
        const GLsizei count = GLsizei(_levels.size());
        if (glTexStorage2D)
            glTexStorage2D(GL_TEXTURE_2D, count, GL_RGBA8, side, side);
        else
            for (GLsizei i = 0; i < count; ++i)
                glTexImage2D(GL_TEXTURE_2D, i, GL_RGBA8, _levels[std::size_t(i)].side, _levels[std::size_t(i)].side,
                             0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, count - 1);
    }

    // Where the next row of the first level goes; put() sends it on.
    unsigned char* next() { return slot(_levels[0]); }

    void put() { put(0); }

    // Sends what the bands still hold.
    void finish() {
        for (std::size_t i = 0; i < _levels.size(); ++i)
            send(i);
    }

private:
    struct Level {
        GLsizei side;
        int rows;      // of a band
        int done;      // rows put so far
        int sent;      // rows sent to GL
        std::vector<unsigned char> band;
    };

    unsigned char* slot(Level& level) {
        return &level.band[std::size_t(level.done % level.rows) * std::size_t(level.side) * 4];
    }

    void put(std::size_t i) {
        Level& level = _levels[i];
        const int row = level.done++;
        if (row % 2 == 1 && i + 1 < _levels.size() && row / 2 < _levels[i + 1].side) {
            Level& smaller = _levels[i + 1];
            const std::size_t width = std::size_t(level.side) * 4;
            const unsigned char* below = &level.band[std::size_t((row - 1) % level.rows) * width];
            const unsigned char* above = below + width;
            unsigned char* out = slot(smaller);
            for (GLsizei x = 0; x < smaller.side; ++x) {
                const std::size_t a = std::size_t(2 * x) * 4;
                const std::size_t b = level.side > 1 ? a + 4 : a;
                for (std::size_t c = 0; c < 4; ++c)
                    out[std::size_t(x) * 4 + c] =
                        (unsigned char)((below[a + c] + below[b + c] + above[a + c] + above[b + c] + 2) / 4);
            }
            put(i + 1);
        }
        if (level.done % level.rows == 0)
            send(i);
    }

    // The rows of the level's band not yet sent.
    void send(std::size_t i) {
        Level& level = _levels[i];
        const int count = level.done - level.sent;
        if (count <= 0)
            return;
        glBindTexture(GL_TEXTURE_2D, _texture);
        glTexSubImage2D(GL_TEXTURE_2D, GLint(i), 0, level.sent, level.side, count, GL_RGBA, GL_UNSIGNED_BYTE,
                        &level.band[std::size_t(level.sent % level.rows) * std::size_t(level.side) * 4]);
        level.sent = level.done;
    }

    GLuint _texture;
    std::vector<Level> _levels;
};

// What rounding a sum of two reads, each in kWeight-squared steps, to a
// byte of their mean comes to.
inline unsigned char meanOf(std::uint32_t sum) {
    return (unsigned char)((sum + kWeight2) / (2 * kWeight2));
}

void makeTwoScales(GLuint image, GLuint made) {
    glBindTexture(GL_TEXTURE_2D, image);
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    const GLint imageSide = std::max(width, height);
    const GLsizei side = takenSide(std::max<GLsizei>(kMadeSide, kFineRepeats * imageSide));
    const int wantedLevel =
        int(std::max(0.0, std::round(std::log2(double(kFineRepeats) * imageSide / double(side)))));
    LevelRows fineRows(image, levelUpTo(wantedLevel)), broadRows(image, 0);
    Sampler fine(fineRows, taps(side, kFineRepeats, 0.0, fineRows.width()));
    Sampler broad(broadRows, taps(side, 1.0, 0.0, broadRows.width()));
    const std::vector<Tap> fineRowTaps = taps(side, kFineRepeats, 0.0, fineRows.height());
    const std::vector<Tap> broadRowTaps = taps(side, 1.0, 0.0, broadRows.height());

    Levels levels(made, side);
    const std::size_t n = std::size_t(side) * 3;
    std::vector<std::uint32_t> fineRgb(n), broadRgb(n);
    for (GLsizei y = 0; y < side; ++y) {
        fine.read(fineRowTaps[std::size_t(y)], fineRgb.data());
        broad.read(broadRowTaps[std::size_t(y)], broadRgb.data());
        unsigned char* out = levels.next();
        for (std::size_t x = 0, i = 0; x < std::size_t(side); ++x, i += 3, out += 4) {
            out[0] = meanOf(fineRgb[i] + broadRgb[i]);
            out[1] = meanOf(fineRgb[i + 1] + broadRgb[i + 1]);
            out[2] = meanOf(fineRgb[i + 2] + broadRgb[i + 2]);
            out[3] = 255;
        }
        levels.put();
    }
    levels.finish();

    glBindTexture(GL_TEXTURE_2D, made);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT);
    // One mipmap level a read, not a blend of two: half the work of a read,
    // and on these noisy images the step between levels does not show.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}

// A channel of a read in kWeight-squared steps of a byte, as 0 to 1.
inline double unit(std::uint32_t value) {
    return value / (double(kWeight2) * 255.0);
}

inline unsigned char byteOf(double value) {
    return (unsigned char)(255.0 * std::clamp(value, 0.0, 1.0) + 0.5);
}

void makeLandCover(GLuint grass, GLuint clutter, GLuint made) {
    int grassLevel = 0, clutterLevel = 0;
    if (grass) {
        glBindTexture(GL_TEXTURE_2D, grass);
        grassLevel = levelUpTo(kBlurredLevel);
    }
    if (clutter) {
        glBindTexture(GL_TEXTURE_2D, clutter);
        clutterLevel = levelUpTo(kBlurredLevel);
    }
    LevelRows grassRows(grass, grassLevel), clutterRows(clutter, clutterLevel);
    const GLsizei side = takenSide(std::max({kMadeSide, int(kCoverRepeats) * std::max(grassRows.width(), grassRows.height()),
                                             int(kReliefRepeats) * std::max(clutterRows.width(), clutterRows.height())}));

    Sampler meadow(grassRows, taps(side, kCoverRepeats, kCoverOffset, grassRows.width()));
    Sampler here(clutterRows, taps(side, kReliefRepeats, 0.0, clutterRows.width()));
    Sampler alongX(clutterRows, taps(side, kReliefRepeats, kReliefStep, clutterRows.width()));
    const std::vector<Tap> meadowRows = taps(side, kCoverRepeats, kCoverOffset, grassRows.height());
    const std::vector<Tap> hereRows = taps(side, kReliefRepeats, 0.0, clutterRows.height());
    const std::vector<Tap> alongZRows = taps(side, kReliefRepeats, kReliefStep, clutterRows.height());

    glBindTexture(GL_TEXTURE_2D, made);
    if (glTexStorage2D)
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, side, side);
    else
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);

    const std::size_t n = std::size_t(side) * 3;
    std::vector<std::uint32_t> meadowRgb(n), hereRgb(n), alongXRgb(n), alongZRgb(n);
    const int bandRows = int(std::clamp<std::size_t>(kBandBytes / (std::size_t(side) * 4), 1, std::size_t(side)));
    std::vector<unsigned char> band(std::size_t(bandRows) * std::size_t(side) * 4);
    for (GLsizei first = 0; first < side; first += bandRows) {
        const GLsizei rows = std::min<GLsizei>(bandRows, side - first);
        unsigned char* out = band.data();
        for (GLsizei y = first; y < first + rows; ++y) {
            meadow.read(meadowRows[std::size_t(y)], meadowRgb.data());
            here.read(hereRows[std::size_t(y)], hereRgb.data());
            alongX.read(hereRows[std::size_t(y)], alongXRgb.data());
            here.read(alongZRows[std::size_t(y)], alongZRgb.data());
            for (std::size_t g = 1; g < n; g += 3, out += 4) {
                const double h = unit(hereRgb[g]);
                out[0] = byteOf((unit(meadowRgb[g]) - 0.38) * 8.0);
                out[1] = byteOf(0.5 + 2.0 * (h - unit(alongXRgb[g])));
                out[2] = byteOf(0.5 + 2.0 * (h - unit(alongZRgb[g])));
                out[3] = 255;
            }
        }
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, side, rows, GL_RGBA, GL_UNSIGNED_BYTE, band.data());
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}

void deleteAll(Made& made) {
    for (unsigned* texture : {&made.landCover, &made.twoScales[0], &made.twoScales[1], &made.twoScales[2]})
        if (*texture) {
            glDeleteTextures(1, texture);
            *texture = 0;
        }
}

} // namespace

Made makeTextures(const unsigned images[3]) {
    Made made;
    try {
        Session session;
        for (int i = 0; i < 3; ++i) {
            // A ground image that did not load has no two-scale texture.
            if (!images[i])
                continue;
            glGenTextures(1, &made.twoScales[i]);
            makeTwoScales(images[i], made.twoScales[i]);
        }
        glGenTextures(1, &made.landCover);
        makeLandCover(images[2], images[1], made.landCover);
    } catch (...) {
        deleteAll(made);
        throw;
    }
    return made;
}

} // namespace ground
} // namespace visuals
} // namespace plugins
} // namespace kivo
