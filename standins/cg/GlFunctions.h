#pragma once

// The GL entry points the runtime uses beyond GL 1.1, resolved once through
// the window system. The runtime never calls GL without a current context.

#include <GL/gl.h>
#include <GL/glext.h>

#include <atomic>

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

// The calling thread's current GL context (the GLX context), or null.
// Called by every GL-layer call, so it avoids asking the window system when
// it can; see the source. Callers hold the runtime's lock.
const void* currentContext();

// Cheaper still and lock-free, for the parameter setters: an address that
// stands for the calling thread's current GL context while that context
// lives (two live contexts never share one), or null when the platform
// offers no such address or no context is current; then only
// currentContext() tells.
typedef void* (*TokenSource)();
extern std::atomic<TokenSource> tokenSource; // set once the platform is known
inline const void* currentToken() {
    const TokenSource source = tokenSource.load(std::memory_order_acquire);
    return source ? source() : nullptr;
}

// A GL context is about to be destroyed: what currentContext() remembers
// about contexts must not outlive it, since a new context may get its
// addresses. Under the runtime's lock.
void contextForgotten();

// The entry points, or null when the GL library lacks one of them.
const Functions* functions();

} // namespace gl
} // namespace cg
} // namespace kivo
