// The only file of the runtime that knows the window system (GLX).

#include "standins/cg/GlFunctions.h"

#include <GL/glx.h>

#include <mutex>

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
                   resolve(table.programUniform1fv, "glProgramUniform1fv") &&
                   resolve(table.programUniform2fv, "glProgramUniform2fv") &&
                   resolve(table.programUniform3fv, "glProgramUniform3fv") &&
                   resolve(table.programUniform4fv, "glProgramUniform4fv") &&
                   resolve(table.programUniform1iv, "glProgramUniform1iv") &&
                   resolve(table.programUniform2iv, "glProgramUniform2iv") &&
                   resolve(table.programUniform3iv, "glProgramUniform3iv") &&
                   resolve(table.programUniform4iv, "glProgramUniform4iv") &&
                   resolve(table.programUniform1uiv, "glProgramUniform1uiv") &&
                   resolve(table.programUniform2uiv, "glProgramUniform2uiv") &&
                   resolve(table.programUniform3uiv, "glProgramUniform3uiv") &&
                   resolve(table.programUniform4uiv, "glProgramUniform4uiv") &&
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
