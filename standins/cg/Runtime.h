#pragma once

// The runtime's objects behind the handles of Cg.h, shared by the core
// calls (Runtime.cpp) and the GL layer (GlLayer.cpp).

#include "standins/cg/Cg.h"
#include "standins/cg/Compiler.h"

#include <atomic>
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

// A value for an int parameter: a C cast's truncation, except that what
// lies beyond int saturates (NaN gives 0) instead of being undefined.
inline std::int32_t toInt(std::int32_t value) {
    return value;
}
inline std::int32_t toInt(double value) {
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return 2147483647;
    if (value <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<std::int32_t>(value);
}

struct Parameter {
    std::uint64_t handle = 0;
    Program* program = nullptr;
    ParameterInfo info;
    // info.scalars() values kept as GL takes them, so an upload passes them
    // on untouched: `floats` for float and matrix parameters (a matrix
    // row-major), `ints` for int parameters and for bool ones (0 or 1).
    std::vector<float> floats;
    std::vector<std::int32_t> ints;
    bool dirty = false;        // set since the last upload to GL
    int location = -1;         // in the loaded GL program; -1 when dropped
    unsigned texture = 0;      // GL texture name of a sampler

    // Makes room for the values, all 0.
    void clear();
    // The first `count` values (count <= info.scalars()).
    template <typename T>
    void assign(const T* values, int count);
    // Value number `index`.
    template <typename T>
    void store(int index, T value);
};

inline void Parameter::clear() {
    const std::size_t count = static_cast<std::size_t>(info.scalars());
    if (info.kind == ValueKind::Int || info.kind == ValueKind::Bool)
        ints.assign(count, 0);
    else if (info.kind != ValueKind::Sampler)
        floats.assign(count, 0.0f);
}

template <typename T>
void Parameter::assign(const T* values, int count) {
    switch (info.kind) {
    case ValueKind::Float:
    case ValueKind::Matrix:
        for (int i = 0; i < count; ++i)
            floats[static_cast<std::size_t>(i)] = static_cast<float>(values[i]);
        break;
    case ValueKind::Int:
        for (int i = 0; i < count; ++i)
            ints[static_cast<std::size_t>(i)] = toInt(values[i]);
        break;
    case ValueKind::Bool:
        for (int i = 0; i < count; ++i)
            ints[static_cast<std::size_t>(i)] = values[i] != 0 ? 1 : 0;
        break;
    case ValueKind::Sampler:
        break;
    }
}

template <typename T>
void Parameter::store(int index, T value) {
    const std::size_t i = static_cast<std::size_t>(index);
    switch (info.kind) {
    case ValueKind::Float:
    case ValueKind::Matrix:
        floats[i] = static_cast<float>(value);
        break;
    case ValueKind::Int:
        ints[i] = toInt(value);
        break;
    case ValueKind::Bool:
        ints[i] = value != 0 ? 1 : 0;
        break;
    case ValueKind::Sampler:
        break;
    }
}

struct Program {
    std::uint64_t handle = 0;
    Context* context = nullptr;
    Stage stage = Stage::Vertex;
    CGprofile profile = CG_PROFILE_UNKNOWN;
    std::string glsl;
    std::vector<std::unique_ptr<Parameter>> parameters;
    unsigned glProgram = 0;          // 0 until loaded
    const void* glContext = nullptr; // the GL context it was loaded in
    const void* glToken = nullptr;   // that context's gl::currentToken()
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

// Parameters by handle, for the set calls that run a thousand times a
// frame: finding one takes no lock and no search. Adding and removing take
// the runtime's lock. A slot is used again after its parameter is gone, with
// a new generation in the handle, so the table stays as large as the most
// parameters ever alive at once and an old handle finds nothing. Chunks of
// slots, once made, stay for the life of the process, so a reader never
// touches freed memory; a parameter itself is freed with its program, and
// using a handle while another thread destroys its program is the caller's
// race, as with any object.
class ParameterTable {
public:
    ParameterTable() = default;
    ParameterTable(const ParameterTable&) = delete;
    ParameterTable& operator=(const ParameterTable&) = delete;

    Parameter* find(std::uint64_t handle) const {
        if (!(handle & kTag))
            return nullptr;
        const std::uint64_t slot = handle & 0xffffffffu;
        if (slot >= kChunkSize * kChunks)
            return nullptr;
        const Slot* chunk = _chunks[slot / kChunkSize].load(std::memory_order_acquire);
        if (!chunk)
            return nullptr;
        const Slot& entry = chunk[slot % kChunkSize];
        if (entry.generation.load(std::memory_order_acquire) != generationOf(handle))
            return nullptr;
        return entry.parameter.load(std::memory_order_acquire);
    }

    // The new parameter's handle; 0 when the table is full.
    std::uint64_t add(Parameter* parameter);
    void remove(std::uint64_t handle);

private:
    struct Slot {
        std::atomic<Parameter*> parameter{nullptr};
        std::atomic<std::uint32_t> generation{0};
    };

    // Parameter handles have the top bit set, which the numbers of other
    // handles never reach, so the handle of a context or a program never
    // finds a parameter.
    static constexpr std::uint64_t kTag = std::uint64_t(1) << 63;
    static constexpr std::size_t kChunkSize = 4096;
    static constexpr std::size_t kChunks = 4096;

    static std::uint32_t generationOf(std::uint64_t handle) {
        return static_cast<std::uint32_t>(handle >> 32) & 0x7fffffffu;
    }

    std::atomic<Slot*> _chunks[kChunks] = {};
    std::uint32_t _used = 0;            // slots handed out so far
    std::vector<std::uint32_t> _free;   // slots whose parameter is gone
};

class Runtime {
public:
    // Made when the library loads and never destroyed: programs may be
    // released by static destructors of their users after this library's
    // statics are gone.
    static Runtime& instance() { return *_instance; }

    // Every call takes this for its whole length, except the parameter
    // setters while nothing goes wrong (they take it to report). Recursive,
    // so an error handler may call back into the runtime.
    std::recursive_mutex mutex;

    Context* context(CGcontext handle) const;
    Program* program(CGprogram handle) const;
    // Needs no lock (see ParameterTable).
    Parameter* parameter(CGparameter handle) const {
        return _parameters.find(reinterpret_cast<std::uintptr_t>(handle));
    }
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
    static Runtime* const _instance;
    std::uint64_t _nextHandle = 1; // never reused, so a stale handle stays invalid
    std::unordered_map<std::uint64_t, std::unique_ptr<Context>> _contexts;
    std::unordered_map<std::uint64_t, Program*> _programs;
    ParameterTable _parameters;
    std::map<const void*, GlState> _glStates;
    CGerror _lastError = CG_NO_ERROR;
    std::string _lastErrorText;
    CGerrorHandlerFunc _handler = nullptr;
    void* _handlerData = nullptr;
};

typedef std::lock_guard<std::recursive_mutex> Lock;

// Called in a catch block of an entry point. The error handler's own
// exception goes on to the caller; any other one (memory running out, a
// library's) is reported as CG_MEMORY_ALLOC_ERROR, and the call fails.
void reportEscaped();

// The body of every C entry point runs in one of these: a C++ exception
// leaving a C call would end the process (or be caught by a caller that
// cannot know what the call did), so the only one that may is the error
// handler's, as documented.
template <typename Result, typename Body>
Result guarded(Result failed, Body body) {
    try {
        return body();
    } catch (...) {
        reportEscaped();
        return failed;
    }
}

template <typename Body>
void guarded(Body body) {
    try {
        body();
    } catch (...) {
        reportEscaped();
    }
}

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

// Uploads the parameter's value when its program is loaded and its GL
// context is current; otherwise it stays dirty for the next load or bind.
// Needs no lock: it touches only the parameter and reads its program.
void commit(Parameter& parameter);

} // namespace cg
} // namespace kivo
