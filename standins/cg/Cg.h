#pragma once

/*
 * kivo's Cg runtime: contexts, programs compiled from Cg source, their
 * parameters and the error mechanism. The GL layer (loading, binding,
 * texture and state-matrix parameters) is in CgGL.h.
 *
 * Every call may report an error: it is recorded (cgGetError,
 * cgGetLastErrorString) and the handler set with cgSetErrorHandler is
 * called. The handler may throw a C++ exception; it leaves through the
 * failing call, which has then changed nothing (but the listing of a failed
 * compile), and the recorded error is cleared because the exception
 * carries it. No other C++ exception leaves a call: a failure inside one
 * (memory running out, say) is reported as CG_MEMORY_ALLOC_ERROR. The
 * runtime is safe to call from several threads; calls are serialised.
 */

#ifdef __cplusplus
extern "C" {
#endif

#define CG_API __attribute__((visibility("default")))

typedef int CGbool;
#define CG_FALSE 0
#define CG_TRUE 1

typedef struct _CGcontext* CGcontext;
typedef struct _CGprogram* CGprogram;
typedef struct _CGparameter* CGparameter;

typedef enum {
    CG_SOURCE = 4112
} CGenum;

typedef enum {
    CG_PROFILE_UNKNOWN = 6145,
    CG_PROFILE_VP20 = 6146,
    CG_PROFILE_FP20 = 6147,
    CG_PROFILE_VP30 = 6148,
    CG_PROFILE_FP30 = 6149,
    CG_PROFILE_ARBVP1 = 6150,
    CG_PROFILE_FP40 = 6151,
    CG_PROFILE_ARBFP1 = 7000,
    CG_PROFILE_VP40 = 7001,
    CG_PROFILE_GLSLV = 7007,
    CG_PROFILE_GLSLF = 7008,
    CG_PROFILE_GLSLC = 7009
} CGprofile;

typedef enum {
    CG_UNKNOWN_TYPE = 0,
    CG_STRUCT = 1,
    CG_ARRAY = 2,

    CG_FLOAT = 1045,
    CG_FLOAT2 = 1046,
    CG_FLOAT3 = 1047,
    CG_FLOAT4 = 1048,
    CG_FLOAT4x4 = 1064,
    CG_SAMPLER1D = 1065,
    CG_SAMPLER2D = 1066,
    CG_INT = 1093,
    CG_INT2 = 1095,
    CG_INT3 = 1096,
    CG_INT4 = 1097,
    CG_INT4x4 = 1113,
    CG_BOOL = 1114,
    CG_BOOL2 = 1116,
    CG_BOOL3 = 1117,
    CG_BOOL4 = 1118
} CGtype;

typedef enum {
    CG_NO_ERROR = 0,
    CG_COMPILER_ERROR = 1,
    CG_INVALID_PARAMETER_ERROR = 2,
    CG_INVALID_PROFILE_ERROR = 3,
    CG_PROGRAM_LOAD_ERROR = 4,
    CG_PROGRAM_BIND_ERROR = 5,
    CG_PROGRAM_NOT_LOADED_ERROR = 6,
    CG_NOT_MATRIX_PARAM_ERROR = 9,
    CG_INVALID_ENUMERANT_ERROR = 10,
    CG_FILE_READ_ERROR = 12,
    CG_MEMORY_ALLOC_ERROR = 15,
    CG_INVALID_CONTEXT_HANDLE_ERROR = 16,
    CG_INVALID_PROGRAM_HANDLE_ERROR = 17,
    CG_INVALID_PARAM_HANDLE_ERROR = 18,
    CG_UNKNOWN_PROFILE_ERROR = 19,
    CG_INVALID_DIMENSION_ERROR = 21,
    CG_ARRAY_PARAM_ERROR = 22
} CGerror;

typedef void (*CGerrorHandlerFunc)(CGcontext context, CGerror error, void* data);

/* Contexts */
CG_API CGcontext cgCreateContext(void);
CG_API void cgDestroyContext(CGcontext context);

/* Programs. `args` must be null or an empty (null-terminated) list; an
 * empty or null entry means "main". The source is compiled at once; the
 * compiler's messages are the context's listing. */
CG_API CGprogram cgCreateProgram(CGcontext context, CGenum programType, const char* program, CGprofile profile,
                          const char* entry, const char** args);
CG_API CGprogram cgCreateProgramFromFile(CGcontext context, CGenum programType, const char* file, CGprofile profile,
                                  const char* entry, const char** args);
CG_API void cgDestroyProgram(CGprogram program);

/* Parameters: every uniform the program declares, also those the compiler
 * found unused (setting those changes nothing). A name the program does
 * not declare gives null. */
CG_API CGparameter cgGetNamedParameter(CGprogram program, const char* name);
CG_API CGtype cgGetParameterType(CGparameter parameter);
CG_API CGtype cgGetArrayType(CGparameter parameter);
CG_API int cgGetArrayTotalSize(CGparameter parameter);
CG_API const char* cgGetTypeString(CGtype type);

/* Values persist per program; they may be set before the program is loaded
 * or bound. A vector setter fills the first n components. */
CG_API void cgSetParameter1f(CGparameter parameter, float x);
CG_API void cgSetParameter2f(CGparameter parameter, float x, float y);
CG_API void cgSetParameter3f(CGparameter parameter, float x, float y, float z);
CG_API void cgSetParameter4f(CGparameter parameter, float x, float y, float z, float w);
CG_API void cgSetParameter1fv(CGparameter parameter, const float* v);
CG_API void cgSetParameter2fv(CGparameter parameter, const float* v);
CG_API void cgSetParameter3fv(CGparameter parameter, const float* v);
CG_API void cgSetParameter4fv(CGparameter parameter, const float* v);
CG_API void cgSetParameter1i(CGparameter parameter, int x);
CG_API void cgSetParameter2i(CGparameter parameter, int x, int y);
CG_API void cgSetParameter3i(CGparameter parameter, int x, int y, int z);
CG_API void cgSetParameter4i(CGparameter parameter, int x, int y, int z, int w);
CG_API void cgSetParameter1iv(CGparameter parameter, const int* v);
CG_API void cgSetParameter2iv(CGparameter parameter, const int* v);
CG_API void cgSetParameter3iv(CGparameter parameter, const int* v);
CG_API void cgSetParameter4iv(CGparameter parameter, const int* v);
/* Matrices in row-major order. */
CG_API void cgSetMatrixParameterfr(CGparameter parameter, const float* matrix);
CG_API void cgSetMatrixParameterir(CGparameter parameter, const int* matrix);
/* A whole parameter (all elements of an array, one after the other; a
 * matrix in column-major order) from at least as many values as it has. */
CG_API void cgSetParameterValuefc(CGparameter parameter, int count, const float* values);
CG_API void cgSetParameterValueic(CGparameter parameter, int count, const int* values);
CG_API void cgSetParameterValuedc(CGparameter parameter, int count, const double* values);

/* Errors */
CG_API CGerror cgGetError(void);                       /* the last error, then cleared */
CG_API const char* cgGetErrorString(CGerror error);
CG_API const char* cgGetLastErrorString(CGerror* error); /* the last error's text; not cleared */
CG_API const char* cgGetLastListing(CGcontext context);  /* the last compile's messages, "" if none */
CG_API void cgSetErrorHandler(CGerrorHandlerFunc handler, void* data);
CG_API CGerrorHandlerFunc cgGetErrorHandler(void** data);

#ifdef __cplusplus
}
#endif
