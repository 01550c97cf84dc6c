// The GL layer: separable GL programs, one program pipeline per GL context,
// uniform uploads, texture units and state matrices.
//
// GL programs are not shared between GL contexts here, so a program works
// only in the GL context it was loaded in: uploads wait until that context
// is current again, and binding it elsewhere is an error.

#include "standins/cg/CgGL.h"
#include "standins/cg/GlFunctions.h"
#include "standins/cg/Runtime.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace kivo {
namespace cg {

namespace {

// Vertex maps to 0 and every other stage to 1; this is the index into GlState's `enabled` and
// `bound` arrays and into `stages` in apply(), whose order matches GL_VERTEX_SHADER_BIT and then
// GL_FRAGMENT_SHADER_BIT.
int stageIndex(Stage stage) {
    return stage == Stage::Vertex ? 0 : 1;
}

// The entry points when a GL context is current; otherwise reports `error`.
const gl::Functions* requireGl(Context* context, CGerror error) {
    // The context is checked before the entry points, so a call made with no context current
    // reports that first; both failures raise the caller's own error code.
    if (!gl::currentContext()) {
        Runtime::instance().raise(context, error, "no current GL context");
        return nullptr;
    }
    const gl::Functions* functions = gl::functions();
    if (!functions)
        Runtime::instance().raise(context, error, "the GL library lacks GL 4.5 entry points");
    return functions;
}

// `dirty` is cleared before the location check, so a parameter the compiler dropped also counts as
// uploaded and uploadDirty() skips it from then on.
void upload(const gl::Functions& f, Parameter& parameter) {
    parameter.dirty = false;
    const GLuint program = parameter.program->glProgram;
    const GLint location = parameter.location;
    if (location < 0)
        return; // dropped by the compiler: nothing to set
    // `count` is the array length and `components` (1 to 4) picks the setter at index components -
    // 1: a float3 array of 2 calls the 3fv setter with count 2.
    const GLsizei count = parameter.info.elements();
    const int components = parameter.info.components;
    switch (parameter.info.kind) {
    case ValueKind::Float:
        f.programUniformfv[components - 1](program, location, count, parameter.floats.data());
        break;
    case ValueKind::Int:
        f.programUniformiv[components - 1](program, location, count, parameter.ints.data());
        break;
    case ValueKind::Bool:
        // A bool reaches GLSL as an unsigned int; the values are 0 or 1.
        f.programUniformuiv[components - 1](program, location, count,
                                             reinterpret_cast<const GLuint*>(parameter.ints.data()));
        break;
    case ValueKind::Matrix:
        // The generated GLSL multiplies a row vector from the left, so the
        // row-major Cg matrix goes up untransposed.
        f.programUniformMatrix4fv(program, location, 1, GL_FALSE, parameter.floats.data());
        break;
    case ValueKind::Sampler:
        break; // its unit is fixed in the program
    }
}

// Catches values that commit() left dirty because the program's context was not current when they
// were set; load and bind both call it before the program is used.
void uploadDirty(const gl::Functions& f, Program& program) {
    for (auto& parameter : program.parameters)
        if (parameter->dirty)
            upload(f, *parameter);
}

// Puts the enabled stages' bound programs into the context's pipeline; with
// no stage enabled the pipeline is unbound, since a bound empty pipeline
// makes draws fail.
void apply(const gl::Functions& f, GlState& state) {
    // A stage stays 0 when it is disabled, has nothing bound, or its bound handle no longer finds
    // a program.
    GLuint stages[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
        if (!state.enabled[s] || !state.bound[s])
            continue;
        const Program* program = Runtime::instance().program(state.bound[s]);
        if (program)
            stages[s] = program->glProgram;
    }
    if (!stages[0] && !stages[1]) {
        f.bindProgramPipeline(0);
        return;
    }
    // The pipeline name is made lazily per context and made again when GL does not know it as a
    // pipeline.
    if (!state.pipeline || !f.isProgramPipeline(state.pipeline))
        f.genProgramPipelines(1, &state.pipeline);
    // Both stages are set on every call, so a stage that is disabled or unbound has its earlier
    // program cleared by passing 0.
    f.useProgramStages(state.pipeline, GL_VERTEX_SHADER_BIT, stages[0]);
    f.useProgramStages(state.pipeline, GL_FRAGMENT_SHADER_BIT, stages[1]);
    f.bindProgramPipeline(state.pipeline);
}

void enableProfile(CGprofile profile, bool enable) {
    Runtime& rt = Runtime::instance();
    Lock lock(rt.mutex);
    Stage stage;
    CGerror error = CG_NO_ERROR;
    // The profile is checked before the GL context, so an unknown profile reports its own error
    // even with no context current.
    if (!stageOf(profile, stage, error))
        return rt.raise(nullptr, error, "profile " + std::to_string(static_cast<int>(profile)));
    const gl::Functions* f = requireGl(nullptr, CG_PROGRAM_BIND_ERROR);
    if (!f)
        return;
    // Enabling is recorded per GL context, so enabling a profile in one context does not affect
    // another.
    GlState& state = rt.glState(gl::currentContext());
    state.enabled[stageIndex(stage)] = enable;
    apply(*f, state);
}

// Returns null after raising when the parameter is not a sampler, and also when lookUp() finds
// nothing.
Parameter* samplerParameter(CGparameter handle) {
    Parameter* parameter = lookUp(handle);
    if (parameter && parameter->info.kind != ValueKind::Sampler) {
        raiseFor(*parameter, CG_INVALID_PARAMETER_ERROR, "not a sampler");
        return nullptr;
    }
    return parameter;
}

void bindTexture(CGparameter handle, bool enable) {
    Lock lock(Runtime::instance().mutex);
    Parameter* parameter = samplerParameter(handle);
    if (!parameter)
        return;
    const gl::Functions* f = requireGl(parameter->program->context, CG_PROGRAM_BIND_ERROR);
    if (!f)
        return;
    // The active texture unit is saved, switched to the parameter's unit and restored, so the
    // application's active unit is unchanged afterwards; disabling binds texture 0 to the target.
    GLint active = GL_TEXTURE0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    f->activeTexture(GL_TEXTURE0 + static_cast<GLenum>(parameter->info.samplerUnit));
    glBindTexture(parameter->info.textureTarget, enable ? parameter->texture : 0);
    f->activeTexture(static_cast<GLenum>(active));
}

// Element (row r, column c) lives at r * 4 + c.
typedef double Matrix[16]; // row-major

// Computes out = a × b; `out` is written while rows of `a` and columns of `b` are still being
// read, so callers pass three distinct arrays.
void multiply(const Matrix a, const Matrix b, Matrix out) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k)
                sum += a[r * 4 + k] * b[k * 4 + c];
            out[r * 4 + c] = sum;
        }
}

void transpose(Matrix m) {
    for (int r = 0; r < 4; ++r)
        for (int c = r + 1; c < 4; ++c)
            std::swap(m[r * 4 + c], m[c * 4 + r]);
}

// Gauss-Jordan with partial pivoting; false for a singular matrix.
bool invert(Matrix m) {
    // The matrix is augmented with the identity as [m | I]; once the left half is reduced to I,
    // the right half holds the inverse.
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c)
            a[r][c] = c < 4 ? m[r * 4 + c] : (c - 4 == r ? 1.0 : 0.0);
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        // A pivot below 1e-300 counts as singular; `m` is written only at the end, so on false it
        // keeps its original value.
        if (std::fabs(a[pivot][col]) < 1e-300)
            return false;
        for (int c = 0; c < 8; ++c)
            std::swap(a[col][c], a[pivot][c]);
        const double scale = a[col][col];
        for (int c = 0; c < 8; ++c)
            a[col][c] /= scale;
        for (int r = 0; r < 4; ++r) {
            if (r == col)
                continue;
            const double factor = a[r][col];
            for (int c = 0; c < 8; ++c)
                a[r][c] -= factor * a[col][c];
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[r * 4 + c] = a[r][c + 4];
    return true;
}

// A GL state matrix as a row-major Cg matrix.
void stateMatrix(GLenum which, Matrix out) {
    // GL returns column-major data: out[r * 4 + c] takes columnMajor[c * 4 + r], so GL's element
    // 12 (the x translation) lands in row 0, column 3.
    GLfloat columnMajor[16];
    glGetFloatv(which, columnMajor);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[r * 4 + c] = columnMajor[c * 4 + r];
}

} // namespace

namespace {

// Whether the program's GL context is current on the calling thread. The
// token answers without a lock and without asking the window system.
bool inItsContext(const Program& program) {
    // The token is used only when the program recorded one at load time. A non-null current token
    // answers without the lock, whether it matches or not; a null one falls back to the exact
    // check.
    const void* token = program.glToken ? gl::currentToken() : nullptr;
    if (token)
        return token == program.glToken;
    // currentContext() must be called under the runtime lock.
    Lock lock(Runtime::instance().mutex);
    return gl::currentContext() == program.glContext;
}

} // namespace

// When the program is not loaded, its context is not current, or the entry points are missing, the
// value is only marked dirty; a later cgGLLoadProgram or cgGLBindProgram uploads it through
// uploadDirty().
void commit(Parameter& parameter) {
    const Program& program = *parameter.program;
    const gl::Functions* f;
    if (!program.glProgram || !inItsContext(program) || !(f = gl::functions())) {
        parameter.dirty = true;
        return;
    }
    upload(*f, parameter);
}

// The program's handle is cleared from the bound slots of every context's state even when the GL
// program itself cannot be freed, so apply() never looks it up again.
void releaseGl(Program& program) {
    Runtime& rt = Runtime::instance();
    const void* current = gl::currentContext();
    bool boundHere = false;
    for (auto& entry : rt.glStates())
        for (int s = 0; s < 2; ++s)
            if (entry.second.bound[s] == program.handle) {
                entry.second.bound[s] = 0;
                boundHere = boundHere || entry.first == current;
            }
    const gl::Functions* f = gl::functions();
    // Without its own GL context current the GL program cannot be freed;
    // it then stays with that context.
    if (!program.glProgram || !current || current != program.glContext || !f)
        return;
    // The current pipeline is rebuilt first so that it no longer holds the program about to be
    // deleted.
    if (boundHere)
        apply(*f, rt.glState(current));
    f->deleteProgram(program.glProgram);
    program.glProgram = 0;
}

} // namespace cg
} // namespace kivo

using namespace kivo::cg;

extern "C" {

// The profile class is validated before the context; with a context current, the answer is always
// one of the two GLSL profiles.
CGprofile cgGLGetLatestProfile(CGGLenum profileClass) {
    return guarded(CG_PROFILE_UNKNOWN, [&]() -> CGprofile {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        if (profileClass != CG_GL_VERTEX && profileClass != CG_GL_FRAGMENT) {
            rt.raise(nullptr, CG_INVALID_ENUMERANT_ERROR,
                     "profile class " + std::to_string(static_cast<int>(profileClass)));
            return CG_PROFILE_UNKNOWN;
        }
        if (!kivo::cg::gl::currentContext()) {
            rt.raise(nullptr, CG_INVALID_PROFILE_ERROR, "no current GL context");
            return CG_PROFILE_UNKNOWN;
        }
        return profileClass == CG_GL_VERTEX ? CG_PROFILE_GLSLV : CG_PROFILE_GLSLF;
    });
}

// Only validates the profile; no options are changed.
void cgGLSetOptimalOptions(CGprofile profile) {
    guarded([&] {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        Stage stage;
        CGerror error = CG_NO_ERROR;
        if (!stageOf(profile, stage, error))
            rt.raise(nullptr, error, "profile " + std::to_string(static_cast<int>(profile)));
    });
}

void cgGLLoadProgram(CGprogram handle) {
    guarded([&] {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        Program* program = lookUp(handle);
        if (!program)
            return;
        const kivo::cg::gl::Functions* f = requireGl(program->context, CG_PROGRAM_LOAD_ERROR);
        if (!f)
            return;
        const void* current = kivo::cg::gl::currentContext();
        // An already loaded program is not compiled again: in its own context only its dirty
        // values go up, and in any other context loading is an error.
        if (program->glProgram) {
            if (program->glContext != current)
                return rt.raise(program->context, CG_PROGRAM_LOAD_ERROR, "the program is loaded in another GL context");
            return uploadDirty(*f, *program);
        }
        // Sampler units are checked against this context's limit before compiling. Units are
        // numbered from 0, so with 32 units a sampler on unit 32 is refused.
        GLint units = 0;
        glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
        for (const auto& parameter : program->parameters)
            if (parameter->info.samplerUnit >= units)
                return rt.raise(program->context, CG_PROGRAM_LOAD_ERROR,
                                "texture unit " + std::to_string(parameter->info.samplerUnit) + " of '" +
                                    parameter->info.name + "' is beyond this GL context's " + std::to_string(units));
        // createShaderProgramv compiles and links a separable single-stage program. A result of 0,
        // or a program that failed to link, goes to the failure path.
        const char* source = program->glsl.c_str();
        const GLuint name = f->createShaderProgramv(
            program->stage == Stage::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER, 1, &source);
        GLint linked = GL_FALSE;
        if (name)
            f->getProgramiv(name, GL_LINK_STATUS, &linked);
        if (!linked) {
            std::string log;
            if (name) {
                GLint length = 0;
                f->getProgramiv(name, GL_INFO_LOG_LENGTH, &length);
                // The buffer is at least one byte so that &log[0] is valid, and it is then cut at
                // the log's terminating NUL.
                log.resize(static_cast<std::size_t>(length > 0 ? length : 1));
                f->getProgramInfoLog(name, static_cast<GLsizei>(log.size()), nullptr, &log[0]);
                log.resize(std::strlen(log.c_str()));
                f->deleteProgram(name);
            }
            // The context's listing is replaced by the driver's log, which is empty when no
            // program name was returned.
            program->context->listing = log;
            return rt.raise(program->context, CG_PROGRAM_LOAD_ERROR,
                            "the GL driver refused the program; see the listing");
        }
        // The context and token are recorded for inItsContext(), releaseGl() and
        // kivoCgGLForgetContext().
        program->glProgram = name;
        program->glContext = current;
        program->glToken = kivo::cg::gl::currentToken();
        // Locations can be queried only after linking, and an empty GLSL name gives -1. Every
        // parameter is uploaded here, which clears every dirty flag.
        for (auto& parameter : program->parameters) {
            parameter->location =
                parameter->info.glName.empty() ? -1 : f->getUniformLocation(name, parameter->info.glName.c_str());
            upload(*f, *parameter);
        }
    });
}

void cgGLBindProgram(CGprogram handle) {
    guarded([&] {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        Program* program = lookUp(handle);
        if (!program)
            return;
        const kivo::cg::gl::Functions* f = requireGl(program->context, CG_PROGRAM_BIND_ERROR);
        if (!f)
            return;
        // Binding requires the program to be loaded in the current context. The bound program
        // takes part in drawing only while its profile is enabled, since apply() skips disabled
        // stages.
        if (!program->glProgram)
            return rt.raise(program->context, CG_PROGRAM_NOT_LOADED_ERROR);
        const void* current = kivo::cg::gl::currentContext();
        if (program->glContext != current)
            return rt.raise(program->context, CG_PROGRAM_BIND_ERROR, "the program is loaded in another GL context");
        uploadDirty(*f, *program);
        GlState& state = rt.glState(current);
        state.bound[stageIndex(program->stage)] = program->handle;
        apply(*f, state);
    });
}

void cgGLEnableProfile(CGprofile profile) {
    guarded([&] {
        enableProfile(profile, true);
    });
}

void cgGLDisableProfile(CGprofile profile) {
    guarded([&] {
        enableProfile(profile, false);
    });
}

void cgGLSetTextureParameter(CGparameter handle, unsigned int texture) {
    guarded([&] {
        Lock lock(Runtime::instance().mutex);
        // Only stores the texture name; GL binding happens in cgGLEnableTextureParameter.
        if (Parameter* parameter = samplerParameter(handle))
            parameter->texture = texture;
    });
}

void cgGLEnableTextureParameter(CGparameter handle) {
    guarded([&] {
        bindTexture(handle, true);
    });
}

void cgGLDisableTextureParameter(CGparameter handle) {
    guarded([&] {
        bindTexture(handle, false);
    });
}

void cgGLSetStateMatrixParameter(CGparameter handle, CGGLenum matrix, CGGLenum transform) {
    guarded([&] {
        Lock lock(Runtime::instance().mutex);
        Parameter* parameter = lookUp(handle);
        if (!parameter)
            return;
        if (parameter->info.kind != ValueKind::Matrix)
            return raiseFor(*parameter, CG_NOT_MATRIX_PARAM_ERROR, "not a float4x4");
        // These range checks depend on the order in which the CG_GL matrix and transform
        // enumerants are numbered.
        if (matrix < CG_GL_MODELVIEW_MATRIX || matrix > CG_GL_MODELVIEW_PROJECTION_MATRIX)
            return raiseFor(*parameter, CG_INVALID_ENUMERANT_ERROR,
                            "state matrix " + std::to_string(static_cast<int>(matrix)));
        if (transform < CG_GL_MATRIX_IDENTITY || transform > CG_GL_MATRIX_INVERSE_TRANSPOSE)
            return raiseFor(*parameter, CG_INVALID_ENUMERANT_ERROR,
                            "matrix transform " + std::to_string(static_cast<int>(transform)));
        if (!requireGl(parameter->program->context, CG_PROGRAM_BIND_ERROR))
            return;
        Matrix value;
        if (matrix == CG_GL_MODELVIEW_PROJECTION_MATRIX) {
            Matrix projection, modelview;
            stateMatrix(GL_PROJECTION_MATRIX, projection);
            stateMatrix(GL_MODELVIEW_MATRIX, modelview);
            // In row-major form the combined matrix is projection × modelview.
            multiply(projection, modelview, value);
        } else {
            stateMatrix(matrix == CG_GL_MODELVIEW_MATRIX    ? GL_MODELVIEW_MATRIX
                        : matrix == CG_GL_PROJECTION_MATRIX ? GL_PROJECTION_MATRIX
                                                            : GL_TEXTURE_MATRIX,
                        value);
        }
        // The inverse is taken before any transpose, so the inverse transpose is the transpose of
        // the inverse.
        if ((transform == CG_GL_MATRIX_INVERSE || transform == CG_GL_MATRIX_INVERSE_TRANSPOSE) && !invert(value))
            return raiseFor(*parameter, CG_INVALID_PARAMETER_ERROR, "the state matrix is not invertible");
        if (transform == CG_GL_MATRIX_TRANSPOSE || transform == CG_GL_MATRIX_INVERSE_TRANSPOSE)
            transpose(value);
        // The value is stored first and then uploaded at once if the program's context is current;
        // otherwise it is left dirty.
        parameter->assign(value, 16);
        commit(*parameter);
    });
}

void kivoCgGLForgetContext(const void* glContext) {
    guarded([&] {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        // A null context is ignored. Otherwise this drops the remembered Mesa pairs and the
        // context's pipeline state, then detaches each program loaded there without deleting its
        // GL program.
        if (!glContext)
            return;
        kivo::cg::gl::contextForgotten();
        rt.glStates().erase(glContext);
        rt.forEachProgram([glContext](Program& program) {
            if (program.glContext != glContext)
                return;
            // With glProgram at 0, a later cgGLLoadProgram builds the program anew in whichever
            // context is current. Every parameter is marked dirty, and the load then uploads all
            // of them at their new locations.
            program.glProgram = 0;
            program.glContext = nullptr;
            program.glToken = nullptr;
            for (auto& parameter : program.parameters) {
                parameter->location = -1;
                parameter->dirty = true;
            }
        });
    });
}

} // extern "C"
