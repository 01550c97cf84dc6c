#pragma once

/*
 * The GL layer of kivo's Cg runtime. Programs run as separable GL programs
 * in one program pipeline per GL context, so the vertex and the fragment
 * stage bind independently and a stage without an enabled program falls
 * back to fixed function. Every call here that touches GL needs a GL
 * context current on the calling thread; without one it reports an error
 * and does nothing.
 */

#include "standins/cg/Cg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CG_GL_MATRIX_IDENTITY = 0,
    CG_GL_MATRIX_TRANSPOSE = 1,
    CG_GL_MATRIX_INVERSE = 2,
    CG_GL_MATRIX_INVERSE_TRANSPOSE = 3,
    CG_GL_MODELVIEW_MATRIX = 4,
    CG_GL_PROJECTION_MATRIX = 5,
    CG_GL_TEXTURE_MATRIX = 6,
    CG_GL_MODELVIEW_PROJECTION_MATRIX = 7,
    CG_GL_VERTEX = 8,
    CG_GL_FRAGMENT = 9
} CGGLenum;

/* CG_PROFILE_GLSLV or CG_PROFILE_GLSLF for the current GL context. */
CG_API CGprofile cgGLGetLatestProfile(CGGLenum profileClass);
CG_API void cgGLSetOptimalOptions(CGprofile profile);

/* Builds the GL program in the current GL context and uploads the values
 * set so far. */
CG_API void cgGLLoadProgram(CGprogram program);
/* Makes the program its stage's program in the current GL context; it runs
 * while its profile is enabled. */
CG_API void cgGLBindProgram(CGprogram program);
CG_API void cgGLEnableProfile(CGprofile profile);
CG_API void cgGLDisableProfile(CGprofile profile);

/* Texture parameters: each sampler has a texture unit of its own (fragment
 * samplers from unit 1, vertex samplers from unit 16; unit 0 stays for
 * fixed-function texturing). Enabling binds the texture to that unit and
 * leaves the active unit as it was. */
CG_API void cgGLSetTextureParameter(CGparameter parameter, unsigned int texture);
CG_API void cgGLEnableTextureParameter(CGparameter parameter);
CG_API void cgGLDisableTextureParameter(CGparameter parameter);

/* A snapshot of a GL matrix (CG_GL_MODELVIEW_MATRIX ...
 * CG_GL_MODELVIEW_PROJECTION_MATRIX), transformed by CG_GL_MATRIX_IDENTITY
 * ... CG_GL_MATRIX_INVERSE_TRANSPOSE, into a float4x4 parameter. */
CG_API void cgGLSetStateMatrixParameter(CGparameter parameter, CGGLenum matrix, CGGLenum transform);

/* Not a Cg call: kivo's own addition for the window-system layer. Forgets
 * what the runtime keeps for a GL context that is about to be destroyed:
 * its pipeline record (bound and enabled stages), what it remembers of the
 * context as a current one, and the GL programs loaded in it, which go with
 * the context; those programs count as not loaded again and may be loaded
 * into another GL context. Every owner of GL contexts that the runtime sees
 * calls it before it destroys one, while the context's addresses cannot
 * belong to another one. Touches no GL and needs no current context. */
CG_API void kivoCgGLForgetContext(const void* glContext);

#ifdef __cplusplus
}
#endif
