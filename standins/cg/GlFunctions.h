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
    PFNGLPROGRAMUNIFORM1FVPROC programUniform1fv;
    PFNGLPROGRAMUNIFORM2FVPROC programUniform2fv;
    PFNGLPROGRAMUNIFORM3FVPROC programUniform3fv;
    PFNGLPROGRAMUNIFORM4FVPROC programUniform4fv;
    PFNGLPROGRAMUNIFORM1IVPROC programUniform1iv;
    PFNGLPROGRAMUNIFORM2IVPROC programUniform2iv;
    PFNGLPROGRAMUNIFORM3IVPROC programUniform3iv;
    PFNGLPROGRAMUNIFORM4IVPROC programUniform4iv;
    PFNGLPROGRAMUNIFORM1UIVPROC programUniform1uiv;
    PFNGLPROGRAMUNIFORM2UIVPROC programUniform2uiv;
    PFNGLPROGRAMUNIFORM3UIVPROC programUniform3uiv;
    PFNGLPROGRAMUNIFORM4UIVPROC programUniform4uiv;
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
