#pragma once

// The runtime's objects behind the handles of Cg.h, shared by the core
// calls (Runtime.cpp) and the GL layer (GlLayer.cpp).

#include "standins/cg/Cg.h"
#include "standins/cg/Compiler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo {
namespace cg {

struct Program;
struct Context;

struct Parameter {
    std::uint64_t handle = 0;
    Program* program = nullptr;
    ParameterInfo info;
    std::vector<double> value; // info.scalars() values; a matrix row-major
    bool dirty = false;        // set since the last upload to GL
    int location = -1;         // in the loaded GL program; -1 when dropped
    unsigned texture = 0;      // GL texture name of a sampler
};

struct Program {
    std::uint64_t handle = 0;
    Context* context = nullptr;
    Stage stage = Stage::Vertex;
    CGprofile profile = CG_PROFILE_UNKNOWN;
    std::string glsl;
    std::vector<std::unique_ptr<Parameter>> parameters;
    unsigned glProgram = 0;          // 0 until loaded
    const void* glContext = nullptr; // the GL context it was loaded in
};

struct Context {
    std::uint64_t handle = 0;
    std::string listing;
    std::vector<std::unique_ptr<Program>> programs;
};

// What one GL context has bound: a program per stage, whether the stage's
// profile is enabled, and the pipeline that runs them.
struct GlState {
    unsigned pipeline = 0;
    std::uint64_t bound[2] = {0, 0};
    bool enabled[2] = {false, false};
};

class Runtime {
public:
    static Runtime& instance();

    // Every call takes this for its whole length. Recursive, so an error
    // handler may call back into the runtime.
    std::recursive_mutex mutex;

    Context* context(CGcontext handle) const;
    Program* program(CGprogram handle) const;
    Parameter* parameter(CGparameter handle) const;
    Program* program(std::uint64_t handle) const;

    Context* createContext();
    void destroyContext(Context* context);
    Program* addProgram(Context* context, std::unique_ptr<Program> program);
    void destroyProgram(Program* program);

    template <typename F>
    void forEachProgram(F f) {
        for (auto& entry : _programs)
            f(*entry.second);
    }

    GlState& glState(const void* glContext) { return _glStates[glContext]; }
    std::map<const void*, GlState>& glStates() { return _glStates; }

    // Records the error and calls the handler, which may throw.
    void raise(Context* context, CGerror error, const std::string& detail = std::string());
    CGerror takeError();
    CGerror lastError() const { return _lastError; }
    const std::string& lastErrorText() const { return _lastErrorText; }
    void setHandler(CGerrorHandlerFunc handler, void* data) {
        _handler = handler;
        _handlerData = data;
    }
    CGerrorHandlerFunc handler(void** data) const {
        if (data)
            *data = _handlerData;
        return _handler;
    }

private:
    std::uint64_t _nextHandle = 1; // never reused, so a stale handle stays invalid
    std::unordered_map<std::uint64_t, std::unique_ptr<Context>> _contexts;
    std::unordered_map<std::uint64_t, Program*> _programs;
    std::unordered_map<std::uint64_t, Parameter*> _parameters;
    std::map<const void*, GlState> _glStates;
    CGerror _lastError = CG_NO_ERROR;
    std::string _lastErrorText;
    CGerrorHandlerFunc _handler = nullptr;
    void* _handlerData = nullptr;
};

typedef std::lock_guard<std::recursive_mutex> Lock;

// The object behind a handle, or null after reporting the bad handle.
Parameter* lookUp(CGparameter handle);
Program* lookUp(CGprogram handle);
// Reports an error about one parameter, naming it.
void raiseFor(Parameter& parameter, CGerror error, const std::string& detail);

template <typename Handle>
Handle toHandle(std::uint64_t value) {
    return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(value));
}

const char* errorString(CGerror error);

// The stage a profile compiles for; false with the error to report for a
// profile this runtime does not run.
bool stageOf(CGprofile profile, Stage& stage, CGerror& error);

// Detaches a program about to be destroyed from every GL context's state
// and frees its GL program where that is possible (GlLayer.cpp).
void releaseGl(Program& program);

// Uploads the parameter's value when its program is loaded and a GL
// context is current; otherwise it stays dirty for the next load or bind.
void commit(Parameter& parameter);

} // namespace cg
} // namespace kivo
