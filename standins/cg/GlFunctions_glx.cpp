// The only file of the runtime that knows the window system (GLX).

#include "standins/cg/GlFunctions.h"

#include <GL/glx.h>

#include <mutex>
#include <string>

namespace kivo {
namespace cg {
namespace gl {

namespace {

template <typename T>
bool resolve(T& entry, const char* name) {
    // On GLX the addresses do not depend on the context.
    entry = reinterpret_cast<T>(glXGetProcAddress(reinterpret_cast<const GLubyte*>(name)));
    return entry != nullptr;
}

// glProgramUniform1<suffix> to glProgramUniform4<suffix>.
template <typename T>
bool resolveVector(T (&entries)[4], const char* suffix) {
    for (int n = 0; n < 4; ++n)
        if (!resolve(entries[n], ("glProgramUniform" + std::to_string(n + 1) + suffix).c_str()))
            return false;
    return true;
}

} // namespace

const void* currentContext() {
    return glXGetCurrentContext();
}

const Functions* functions() {
    static Functions table;
    static bool complete = false;
    static std::once_flag once;
    std::call_once(once, [] {
        complete = resolve(table.activeTexture, "glActiveTexture") &&
                   resolve(table.createShaderProgramv, "glCreateShaderProgramv") &&
                   resolve(table.getProgramiv, "glGetProgramiv") &&
                   resolve(table.getProgramInfoLog, "glGetProgramInfoLog") &&
                   resolve(table.deleteProgram, "glDeleteProgram") &&
                   resolve(table.getUniformLocation, "glGetUniformLocation") &&
                   resolveVector(table.programUniformfv, "fv") && resolveVector(table.programUniformiv, "iv") &&
                   resolveVector(table.programUniformuiv, "uiv") &&
                   resolve(table.programUniformMatrix4fv, "glProgramUniformMatrix4fv") &&
                   resolve(table.genProgramPipelines, "glGenProgramPipelines") &&
                   resolve(table.isProgramPipeline, "glIsProgramPipeline") &&
                   resolve(table.bindProgramPipeline, "glBindProgramPipeline") &&
                   resolve(table.useProgramStages, "glUseProgramStages");
    });
    return complete ? &table : nullptr;
}

} // namespace gl
} // namespace cg
} // namespace kivo
