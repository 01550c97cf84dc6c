#pragma once

// The GL entry points the runtime uses beyond GL 1.1, resolved once through
// the window system. The runtime never calls GL without a current context.

#include <GL/gl.h>
#include <GL/glext.h>

namespace kivo {
namespace cg {
namespace gl {

struct Functions {
    PFNGLACTIVETEXTUREPROC activeTexture;
    PFNGLCREATESHADERPROGRAMVPROC createShaderProgramv;
    PFNGLGETPROGRAMIVPROC getProgramiv;
    PFNGLGETPROGRAMINFOLOGPROC getProgramInfoLog;
    PFNGLDELETEPROGRAMPROC deleteProgram;
    PFNGLGETUNIFORMLOCATIONPROC getUniformLocation;
    // Indexed by the number of components less one.
    PFNGLPROGRAMUNIFORM4FVPROC programUniformfv[4];
    PFNGLPROGRAMUNIFORM4IVPROC programUniformiv[4];
    PFNGLPROGRAMUNIFORM4UIVPROC programUniformuiv[4];
    PFNGLPROGRAMUNIFORMMATRIX4FVPROC programUniformMatrix4fv;
    PFNGLGENPROGRAMPIPELINESPROC genProgramPipelines;
    PFNGLISPROGRAMPIPELINEPROC isProgramPipeline;
    PFNGLBINDPROGRAMPIPELINEPROC bindProgramPipeline;
    PFNGLUSEPROGRAMSTAGESPROC useProgramStages;
};

// The calling thread's current GL context, or null.
const void* currentContext();

// The entry points, or null when the GL library lacks one of them.
const Functions* functions();

} // namespace gl
} // namespace cg
} // namespace kivo
