#pragma once

#include "standins/cg/Cg.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kivo {
namespace cg {

enum class Stage { Vertex, Fragment };

// How a parameter's value reaches GL.
enum class ValueKind { Float, Int, Bool, Matrix, Sampler };

// Fragment samplers take units from here up, vertex samplers from
// kVertexSamplerUnit up; unit 0 stays for fixed-function texturing.
constexpr int kFragmentSamplerUnit = 1;
constexpr int kVertexSamplerUnit = 16;
constexpr int kSamplerUnitsPerStage = 15;

struct ParameterInfo {
    std::string name;          // as declared in the Cg source
    std::string glName;        // the GL uniform; empty when the program dropped it
    CGtype type = CG_UNKNOWN_TYPE; // of an array's elements for an array
    int arraySize = 0;         // elements of an array, 0 when not an array
    ValueKind kind = ValueKind::Float;
    int components = 1;        // per element: 1 to 4, 16 for float4x4
    int samplerUnit = -1;
    unsigned textureTarget = 0; // GL_TEXTURE_1D or GL_TEXTURE_2D for a sampler

    int elements() const { return arraySize ? arraySize : 1; }
    int scalars() const { return elements() * components; }
};

struct CompiledProgram {
    std::string glsl; // GLSL 4.50 compatibility for one separable stage
    std::vector<ParameterInfo> parameters;
};

// The stack the front end may need for the deepest source within the
// limits, many times over.
constexpr std::size_t kCompilerStackBytes = std::size_t(64) << 20;

// Compiles Cg source for one stage. On failure returns false; `listing`
// then holds the reasons, and on success any warnings. A source that may
// recurse deeply compiles on a thread of its own with kCompilerStackBytes
// of stack, whatever the calling thread's stack.
bool compile(const std::string& source, const std::string& sourceName, const std::string& entry, Stage stage,
             CompiledProgram& program, std::string& listing);

// As compile, for a caller whose thread has kCompilerStackBytes of stack:
// every source compiles on it, with no thread of its own.
bool compileOnCompilerStack(const std::string& source, const std::string& sourceName, const std::string& entry,
                            Stage stage, CompiledProgram& program, std::string& listing);

} // namespace cg
} // namespace kivo
