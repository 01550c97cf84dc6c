#pragma once

// What the terrain benchmarks' baselines share: triangles in static buffers
// fed to the terrain's own programs the way the terrain feeds them, so that
// only the terrain's per-level work differs.

// GLEW first: it refuses to follow gl.h.
#include <GL/glew.h>

#include "plugins/opengl/CgProgram.h"

#include <string>
#include <vector>

namespace kivo {
namespace bench {

// The names the terrain gives its fragment program's parameters, in its
// order.
inline std::vector<std::string> terrainFragmentParameters() {
    return {"mipmap", "normalTexture", "colorMap", "water", "clutter", "grass", "snow", "landCover"};
}

// Loads the terrain's vertex and fragment programs with the parameter names
// the terrain gives them, in its order.
inline void loadTerrainPrograms(plugins::opengl::CgProgram& vertex, plugins::opengl::CgProgram& fragment) {
    const std::string vertexNames[] = {"WorldViewProjMatrix", "instances", "scaleFactor", "level",
                                       "mipmap",              "omega",     "cameraPos",   "textureCoordMax"};
    const std::vector<std::string> fragmentNames = terrainFragmentParameters();
    vertex.loadProgramm("../data/shader/terrainv.cg", "renderSimpleGridV", CG_GL_VERTEX, 8, vertexNames);
    fragment.loadProgramm("../data/shader/terrainf.cg", "renderSimpleGridF", CG_GL_FRAGMENT, int(fragmentNames.size()),
                          fragmentNames.data());
}

// Positions (three floats a vertex) and instance ids (one int a vertex) in
// two static vertex buffers, drawn as triangles in one call.
class StaticTriangles {
public:
    StaticTriangles(const std::vector<float>& positions, const std::vector<int>& ids)
        : _count(GLsizei(ids.size())) {
        glGenBuffers(1, &_positions);
        glBindBuffer(GL_ARRAY_BUFFER, _positions);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(positions.size() * sizeof(float)), positions.data(), GL_STATIC_DRAW);
        glGenBuffers(1, &_ids);
        glBindBuffer(GL_ARRAY_BUFFER, _ids);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(ids.size() * sizeof(int)), ids.data(), GL_STATIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }

    ~StaticTriangles() {
        glDeleteBuffers(1, &_positions);
        glDeleteBuffers(1, &_ids);
    }

    StaticTriangles(const StaticTriangles&) = delete;
    StaticTriangles& operator=(const StaticTriangles&) = delete;

    unsigned triangles() const { return unsigned(_count) / 3; }

    // With the programs bound; leaves no array enabled and no buffer bound.
    void draw() const {
        glEnableClientState(GL_VERTEX_ARRAY);
        glBindBuffer(GL_ARRAY_BUFFER, _positions);
        glVertexPointer(3, GL_FLOAT, 0, nullptr);
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glBindBuffer(GL_ARRAY_BUFFER, _ids);
        glTexCoordPointer(1, GL_INT, 0, nullptr);
        glDrawArrays(GL_TRIANGLES, 0, _count);
        glDisableClientState(GL_VERTEX_ARRAY);
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }

private:
    GLuint _positions = 0, _ids = 0;
    GLsizei _count = 0;
};

} // namespace bench
} // namespace kivo
