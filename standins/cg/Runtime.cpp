/*
 * Implements the C entry points of a Cg-style runtime on one process-wide Runtime registry, in
 * which contexts own programs and programs own parameters, each reached through a number cast to
 * an opaque C handle. Each entry point runs its body inside guarded. All but the fast parameter
 * setters hold the recursive runtime mutex for the whole call. Errors go through Runtime::raise,
 * which records the code and text and then calls the user's handler; reportEscaped lets an
 * exception thrown by that handler reach the caller and reports any other as
 * CG_MEMORY_ALLOC_ERROR. Creating a program compiles the text through compileInCompilerProcess,
 * builds a Parameter for each reported ParameterInfo, and registers them in the ParameterTable so
 * that setters can find them without the lock.
 */
#include "standins/cg/Runtime.h"
#include "standins/cg/CompilerProcess.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kivo {
namespace cg {

// ------------------------------------------------------------ the registry

Runtime* const Runtime::_instance = new Runtime;

// Looks up by the numeric value of the handle pointer. An unknown or destroyed context gives null
// without a report; callers raise the error themselves.
Context* Runtime::context(CGcontext handle) const {
    auto found = _contexts.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == _contexts.end() ? nullptr : found->second.get();
}

// Turns the opaque pointer back into the number that toHandle made, then uses the numeric lookup.
Program* Runtime::program(CGprogram handle) const {
    return program(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle)));
}

// _programs holds pointers that do not own; the owning unique_ptr lives in the program's Context.
Program* Runtime::program(std::uint64_t handle) const {
    auto found = _programs.find(handle);
    return found == _programs.end() ? nullptr : found->second;
}

// A freed slot is used again first, the most recently freed one; only when none is free does the
// next unused slot go out, so _used only grows. Callers hold the runtime lock, because _free and
// _used are not atomic.
std::uint64_t ParameterTable::add(Parameter* parameter) {
    std::uint32_t slot;
    if (!_free.empty()) {
        slot = _free.back();
        _free.pop_back();
    } else {
        // With 4096 chunks of 4096 slots, add returns 0 once 16,777,216 slots are out and none is
        // free. 0 is never a valid handle, because kTag is set in every handle.
        if (_used == kChunkSize * kChunks)
            return 0;
        // The chunk first: should it fail, no slot has been handed out.
        std::atomic<Slot*>& chunk = _chunks[_used / kChunkSize];
        // The release store pairs with the acquire load in find, so a reader without the lock that
        // sees the chunk pointer also sees built Slots. new may throw bad_alloc here, before _used
        // moves.
        if (!chunk.load(std::memory_order_relaxed))
            chunk.store(new Slot[kChunkSize], std::memory_order_release);
        slot = _used++;
    }
    // The parameter pointer is published with release before the handle goes out, so a find
    // through that handle sees the Parameter as it was written before add.
    Slot& entry = _chunks[slot / kChunkSize].load(std::memory_order_relaxed)[slot % kChunkSize];
    entry.parameter.store(parameter, std::memory_order_release);
    // Handle layout: bit 63 is the tag, bits 32–62 hold the slot's current generation, bits 0–31
    // hold the slot index. Example: slot 5 in generation 2 gives 0x8000000200000005.
    return kTag | (std::uint64_t(entry.generation.load(std::memory_order_relaxed)) << 32) | slot;
}

// The slot and generation come from the handle, so it must be one that add returned and that is
// still registered.
void ParameterTable::remove(std::uint64_t handle) {
    const std::uint32_t slot = static_cast<std::uint32_t>(handle & 0xffffffffu);
    Slot& entry = _chunks[slot / kChunkSize].load(std::memory_order_relaxed)[slot % kChunkSize];
    // The pointer is cleared first, then the generation advances. A reader holding the old handle
    // sees either null or a generation mismatch, and find returns null in both cases.
    entry.parameter.store(nullptr, std::memory_order_release);
    // The generation wraps within 31 bits so that bit 63 stays the tag: generation 0x7fffffff
    // becomes 0.
    entry.generation.store((generationOf(handle) + 1) & 0x7fffffffu, std::memory_order_release);
    // Catching bad_alloc keeps remove from throwing, so the loops that call it in undo and
    // destroyProgram run to the end.
    try {
        _free.push_back(slot);
    } catch (const std::bad_alloc&) {
        // The slot is not used again; the parameter is gone all the same.
    }
}

// Contexts and programs draw their handles from one counter, so they never share a number. The
// unique_ptr exists before the map insert, so a throwing insert still frees the context.
Context* Runtime::createContext() {
    std::unique_ptr<Context> context(new Context);
    context->handle = _nextHandle++;
    Context* raw = context.get();
    _contexts[raw->handle] = std::move(context);
    return raw;
}

// The loop ends because destroyProgram erases each program from context->programs. Erasing the map
// entry afterwards frees the Context, so `context` dangles after this call.
void Runtime::destroyContext(Context* context) {
    while (!context->programs.empty())
        destroyProgram(context->programs.back().get());
    _contexts.erase(context->handle);
}

// Caller holds the lock. A program's handle is assigned only after all of its parameters are
// registered. Before that, program->handle is 0, and since _nextHandle starts at 1 no entry has
// that number, so undo's erase finds nothing.
Program* Runtime::addProgram(Context* context, std::unique_ptr<Program> program) {
    // Registered parameters point into the program, so a failure half-way
    // (the table full, memory short) takes them out again.
    std::size_t added = 0;
    // Only the first `added` parameters got a handle, so only those are removed. `program` is
    // still owned here, and it and its parameters are freed when the unique_ptr leaves scope.
    const auto undo = [&] {
        for (std::size_t i = 0; i < added; ++i)
            _parameters.remove(program->parameters[i]->handle);
        _programs.erase(program->handle);
    };
    try {
        for (auto& parameter : program->parameters) {
            // The back pointer is set before registering, so raiseFor and commit can reach the
            // program from any parameter that find returns.
            parameter->program = program.get();
            parameter->handle = _parameters.add(parameter.get());
            // A full table yields null here; createProgram reports it as "too many parameters
            // alive".
            if (!parameter->handle) {
                undo();
                return nullptr;
            }
            ++added;
        }
        // If the _programs insert or the push_back throws, the catch below unregisters everything
        // and erases the map entry again.
        program->handle = _nextHandle++;
        program->context = context;
        Program* raw = program.get();
        _programs[raw->handle] = raw;
        context->programs.push_back(std::move(program));
        return raw;
    } catch (...) {
        undo();
        throw;
    }
}

// releaseGl runs first, while the program and its parameters are still intact. Handles are then
// removed so lock-free setters stop finding them before erase frees them.
void Runtime::destroyProgram(Program* program) {
    releaseGl(*program);
    for (auto& parameter : program->parameters)
        _parameters.remove(parameter->handle);
    _programs.erase(program->handle);
    auto& programs = program->context->programs;
    for (auto it = programs.begin(); it != programs.end(); ++it) {
        if (it->get() == program) {
            // erase destroys the owning unique_ptr, freeing the Program and its Parameters;
            // `program` must not be used after this.
            programs.erase(it);
            break;
        }
    }
}

namespace {

// The exception the error handler threw on this thread and that is on its
// way to the caller, so that the entry point lets it pass (reportEscaped).
thread_local std::exception_ptr handlerException;

} // namespace

// Called with the runtime lock held. Code and text are recorded before the handler runs, so they
// stay readable even with no handler set. Example text: "The compile returned an error.
// (program)".
void Runtime::raise(Context* context, CGerror error, const std::string& detail) {
    _lastError = error;
    _lastErrorText = errorString(error);
    if (!detail.empty())
        _lastErrorText += " (" + detail + ")";
    if (!_handler)
        return;
    try {
        // The handler gets null as the context when the error belongs to none, as with bad handles
        // and reports from reportEscaped.
        _handler(context ? toHandle<CGcontext>(context->handle) : nullptr, error, _handlerData);
    } catch (...) {
        // The exception carries the error to the caller now.
        _lastError = CG_NO_ERROR;
        // Remembered per thread so reportEscaped, further up this same call, can tell this
        // exception apart and rethrow it unchanged.
        handlerException = std::current_exception();
        throw;
    }
}

// Must be called inside a catch block: each bare `throw` rethrows the exception being handled.
void reportEscaped() {
    const auto passHandlersOwn = [] {
        // When the exception in flight is the handler's own, the mark is cleared and the exception
        // leaves reportEscaped, and with it guarded, to the C caller.
        if (handlerException && handlerException == std::current_exception()) {
            handlerException = nullptr;
            throw;
        }
    };
    // Checked before reporting, so the handler's exception is not reported a second time as a
    // memory error.
    passHandlersOwn();
    try {
        std::string detail;
        try {
            // Rethrown only to read its message.
            throw;
        } catch (const std::exception& e) {
            detail = e.what();
        } catch (...) {
            detail = "an unknown exception";
        }
        Runtime& rt = Runtime::instance();
        // guarded catches after the body's Lock is released, so reporting takes the lock itself.
        Lock lock(rt.mutex);
        // raise may call the handler, and an exception the handler throws lands in the outer
        // catch.
        rt.raise(nullptr, CG_MEMORY_ALLOC_ERROR, detail);
    } catch (...) {
        // When the handler threw while this report was made, raise marked its exception, so it is
        // rethrown here to the caller; any other exception is dropped.
        passHandlersOwn();
        // Reporting failed as well (memory is still short): the call fails
        // without a report rather than end the process.
    }
}

// Reads and clears the code, so a second call returns CG_NO_ERROR until the next raise.
// _lastErrorText is left as it was.
CGerror Runtime::takeError() {
    const CGerror error = _lastError;
    _lastError = CG_NO_ERROR;
    return error;
}

// The switch has no default, so any value outside the listed enumerators reaches "Unknown error.".
const char* errorString(CGerror error) {
    switch (error) {
    case CG_NO_ERROR: return "No error has occurred.";
    case CG_COMPILER_ERROR: return "The compile returned an error.";
    case CG_INVALID_PARAMETER_ERROR: return "The parameter used is invalid.";
    case CG_INVALID_PROFILE_ERROR: return "The profile is not supported.";
    case CG_PROGRAM_LOAD_ERROR: return "The program could not load.";
    case CG_PROGRAM_BIND_ERROR: return "The program could not bind.";
    case CG_PROGRAM_NOT_LOADED_ERROR: return "The program must be loaded before this operation may be used.";
    case CG_NOT_MATRIX_PARAM_ERROR: return "The parameter is not a matrix.";
    case CG_INVALID_ENUMERANT_ERROR: return "The enumerant parameter has an invalid value.";
    case CG_FILE_READ_ERROR: return "The file could not be read.";
    case CG_MEMORY_ALLOC_ERROR: return "Memory allocation failed.";
    case CG_INVALID_CONTEXT_HANDLE_ERROR: return "Invalid context handle.";
    case CG_INVALID_PROGRAM_HANDLE_ERROR: return "Invalid program handle.";
    case CG_INVALID_PARAM_HANDLE_ERROR: return "Invalid parameter handle.";
    case CG_UNKNOWN_PROFILE_ERROR: return "The specified profile is unknown.";
    case CG_INVALID_DIMENSION_ERROR: return "The parameter does not have that many values.";
    case CG_ARRAY_PARAM_ERROR: return "The parameter is not an array, or is one and the call needs a single value.";
    }
    return "Unknown error.";
}

// `stage` is written only on success and `error` only on failure. CG_PROFILE_GLSLC is known but
// refused with CG_INVALID_PROFILE_ERROR; any profile not listed gives CG_UNKNOWN_PROFILE_ERROR.
bool stageOf(CGprofile profile, Stage& stage, CGerror& error) {
    switch (profile) {
    case CG_PROFILE_VP20:
    case CG_PROFILE_VP30:
    case CG_PROFILE_ARBVP1:
    case CG_PROFILE_VP40:
    case CG_PROFILE_GLSLV:
        stage = Stage::Vertex;
        return true;
    case CG_PROFILE_FP20:
    case CG_PROFILE_FP30:
    case CG_PROFILE_FP40:
    case CG_PROFILE_ARBFP1:
    case CG_PROFILE_GLSLF:
        stage = Stage::Fragment;
        return true;
    case CG_PROFILE_GLSLC:
        error = CG_INVALID_PROFILE_ERROR;
        return false;
    default:
        error = CG_UNKNOWN_PROFILE_ERROR;
        return false;
    }
}

// find needs no lock, but raise does, so callers hold the runtime lock.
Parameter* lookUp(CGparameter handle) {
    Parameter* parameter = Runtime::instance().parameter(handle);
    if (!parameter)
        Runtime::instance().raise(nullptr, CG_INVALID_PARAM_HANDLE_ERROR);
    return parameter;
}

Program* lookUp(CGprogram handle) {
    Program* program = Runtime::instance().program(handle);
    if (!program)
        Runtime::instance().raise(nullptr, CG_INVALID_PROGRAM_HANDLE_ERROR);
    return program;
}

// Relies on parameter.program being set, which addProgram does. Example detail: "parameter
// 'color': no values".
void raiseFor(Parameter& parameter, CGerror error, const std::string& detail) {
    Runtime::instance().raise(parameter.program->context, error,
                              "parameter '" + parameter.info.name + "': " + detail);
}

namespace {

Runtime& runtime() {
    return Runtime::instance();
}

// Called with the runtime lock held. The checks run in this order: context, program type, profile,
// compiler arguments, text; the first one that fails is reported. sourceName is "program" or the
// file path, and it becomes the detail of CG_COMPILER_ERROR.
CGprogram createProgram(CGcontext contextHandle, CGenum programType, const std::string* source,
                        const std::string& sourceName, CGprofile profile, const char* entry, const char** args) {
    Runtime& rt = runtime();
    Context* context = rt.context(contextHandle);
    if (!context) {
        rt.raise(nullptr, CG_INVALID_CONTEXT_HANDLE_ERROR);
        return nullptr;
    }
    Stage stage;
    CGerror profileError = CG_NO_ERROR;
    if (programType != CG_SOURCE) {
        rt.raise(context, CG_INVALID_ENUMERANT_ERROR, "only CG_SOURCE programs are supported");
        return nullptr;
    }
    if (!stageOf(profile, stage, profileError)) {
        rt.raise(context, profileError, "profile " + std::to_string(static_cast<int>(profile)));
        return nullptr;
    }
    // args is a null-terminated list. Only a null or empty list passes, and the first argument is
    // named in the error.
    if (args && args[0]) {
        rt.raise(context, CG_INVALID_PARAMETER_ERROR, std::string("compiler arguments are not supported: ") + args[0]);
        return nullptr;
    }
    if (!source) {
        rt.raise(context, CG_INVALID_PARAMETER_ERROR, "no program text");
        return nullptr;
    }
    // A null or empty entry name falls back to "main".
    const std::string entryName = entry && *entry ? entry : "main";
    CompiledProgram compiled;
    std::string listing;
    const bool ok = compileInCompilerProcess(*source, sourceName, entryName, stage, compiled, listing);
    // Stored whether or not the compile succeeded, so cgGetLastListing shows the latest compile's
    // messages for this context.
    context->listing = listing;
    if (!ok) {
        rt.raise(context, CG_COMPILER_ERROR, sourceName);
        return nullptr;
    }
    std::unique_ptr<Program> program(new Program);
    program->stage = stage;
    program->profile = profile;
    program->glsl = compiled.glsl;
    for (const ParameterInfo& info : compiled.parameters) {
        std::unique_ptr<Parameter> parameter(new Parameter);
        parameter->info = info;
        // Sizes floats or ints to info.scalars(), which gives assign and store the slots they
        // write; a sampler gets neither.
        parameter->clear();
        program->parameters.push_back(std::move(parameter));
    }
    // Registers all parameters. Null means only that the table was full; other failures throw.
    Program* added = rt.addProgram(context, std::move(program));
    if (!added) {
        rt.raise(context, CG_INVALID_PARAMETER_ERROR, "too many parameters alive");
        return nullptr;
    }
    return toHandle<CGprogram>(added->handle);
}

// The setters run a thousand times a frame. While nothing goes wrong they
// take no lock: they find the parameter without one, change only its own
// values and upload them (commit). Anything wrong goes the locked way, which
// looks again and reports.

bool vectorFits(const ParameterInfo& info, int count) {
    return info.kind != ValueKind::Sampler && info.kind != ValueKind::Matrix && !info.arraySize &&
           count <= info.components;
}

// The cgSetParameterN family: the first `count` components of a single
// numeric value.
template <typename T>
void setVector(CGparameter handle, int count, const T* values) {
    // Fast path, with no lock: find through the table, assign the first `count` components, and
    // upload; the remaining components keep their old values. Any failure takes the locked path,
    // which looks the handle up again and reports the first reason that applies.
    guarded([&] {
        Parameter* parameter = runtime().parameter(handle);
        if (parameter && values && vectorFits(parameter->info, count)) {
            parameter->assign(values, count);
            return commit(*parameter);
        }
        Lock lock(runtime().mutex);
        // lookUp reports a bad handle itself.
        parameter = lookUp(handle);
        if (!parameter)
            return;
        const ParameterInfo& info = parameter->info;
        if (!values)
            return raiseFor(*parameter, CG_INVALID_PARAMETER_ERROR, "no values");
        if (info.kind == ValueKind::Sampler || info.kind == ValueKind::Matrix)
            return raiseFor(*parameter, CG_INVALID_PARAMETER_ERROR, "not a scalar or vector");
        if (info.arraySize)
            return raiseFor(*parameter, CG_ARRAY_PARAM_ERROR, "an array takes its values with cgSetParameterValue");
        // The only reason left is too many values, for example 4 values for a float3.
        return raiseFor(*parameter, CG_INVALID_DIMENSION_ERROR,
                        std::to_string(count) + " values for " + std::to_string(info.components));
    });
}

template <typename T>
void setMatrix(CGparameter handle, const T* rowMajor) {
    // Takes 16 values in row-major order, the order Parameter keeps a matrix in, so they are
    // copied unchanged.
    guarded([&] {
        Parameter* parameter = runtime().parameter(handle);
        if (parameter && rowMajor && parameter->info.kind == ValueKind::Matrix) {
            parameter->assign(rowMajor, 16);
            return commit(*parameter);
        }
        Lock lock(runtime().mutex);
        parameter = lookUp(handle);
        if (!parameter)
            return;
        if (!rowMajor)
            return raiseFor(*parameter, CG_INVALID_PARAMETER_ERROR, "no values");
        // Reached with a valid handle and values only when the parameter is not a matrix.
        return raiseFor(*parameter, CG_NOT_MATRIX_PARAM_ERROR, "not a matrix");
    });
}

template <typename T>
void setValue(CGparameter handle, int count, const T* values) {
    // Sets the whole value, arrays included. count must be at least info.scalars(), and any values
    // beyond that are ignored.
    guarded([&] {
        Parameter* parameter = runtime().parameter(handle);
        if (parameter && values && parameter->info.kind != ValueKind::Sampler && count >= parameter->info.scalars()) {
            // The input is column-major: element (row, column) is read from values[column * 4 +
            // row] and stored row-major. Example: values[1] (column 0, row 1) lands at index 4.
            if (parameter->info.kind == ValueKind::Matrix) {
                for (int row = 0; row < 4; ++row)
                    for (int column = 0; column < 4; ++column)
                        parameter->store(row * 4 + column, values[column * 4 + row]);
            } else {
                parameter->assign(values, parameter->info.scalars());
            }
            return commit(*parameter);
        }
        Lock lock(runtime().mutex);
        parameter = lookUp(handle);
        if (!parameter)
            return;
        const ParameterInfo& info = parameter->info;
        if (!values)
            return raiseFor(*parameter, CG_INVALID_PARAMETER_ERROR, "no values");
        if (info.kind == ValueKind::Sampler)
            return raiseFor(*parameter, CG_INVALID_PARAMETER_ERROR, "a sampler takes a texture, not values");
        // Reached only when count is below info.scalars(), for example 3 values for a float4.
        return raiseFor(*parameter, CG_INVALID_DIMENSION_ERROR,
                        std::to_string(count) + " values for " + std::to_string(info.scalars()));
    });
}

} // namespace

} // namespace cg
} // namespace kivo

using namespace kivo::cg;

extern "C" {

// If anything throws, guarded reports it and returns null.
CGcontext cgCreateContext(void) {
    return guarded<CGcontext>(nullptr, [&]() -> CGcontext {
        Lock lock(Runtime::instance().mutex);
        return toHandle<CGcontext>(Runtime::instance().createContext()->handle);
    });
}

// Also destroys the context's programs and their parameters; all of their handles stop finding
// anything.
void cgDestroyContext(CGcontext handle) {
    guarded([&] {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        Context* context = rt.context(handle);
        if (!context)
            return rt.raise(nullptr, CG_INVALID_CONTEXT_HANDLE_ERROR);
        rt.destroyContext(context);
    });
}

CGprogram cgCreateProgram(CGcontext context, CGenum programType, const char* program, CGprofile profile,
                          const char* entry, const char** args) {
    return guarded<CGprogram>(nullptr, [&]() -> CGprogram {
        Lock lock(Runtime::instance().mutex);
        // A null text stays a null source, so createProgram reports "no program text"; `source`
        // only backs the pointer.
        const std::string source = program ? program : "";
        return createProgram(context, programType, program ? &source : nullptr, "program", profile, entry, args);
    });
}

CGprogram cgCreateProgramFromFile(CGcontext context, CGenum programType, const char* file, CGprofile profile,
                                  const char* entry, const char** args) {
    return guarded<CGprogram>(nullptr, [&]() -> CGprogram {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        // The context is checked before the file is touched, so a bad handle is reported without
        // any file system access.
        if (!rt.context(context)) {
            rt.raise(nullptr, CG_INVALID_CONTEXT_HANDLE_ERROR);
            return nullptr;
        }
        if (!file) {
            rt.raise(rt.context(context), CG_INVALID_PARAMETER_ERROR, "no file name");
            return nullptr;
        }
        std::error_code error;
        // The error_code overloads report a file system failure as false rather than throwing. A
        // directory gives ": not a file", and a missing path gives ": no such file".
        if (!std::filesystem::is_regular_file(file, error)) {
            rt.raise(rt.context(context), CG_FILE_READ_ERROR,
                     std::string(file) + (std::filesystem::exists(file, error) ? ": not a file" : ": no such file"));
            return nullptr;
        }
        std::ifstream in(file, std::ios::binary);
        const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A read that stopped before the end of the file is reported with errno's text. An empty
        // file yields an empty text, which still goes to the compiler.
        if (!in && !in.eof()) {
            rt.raise(rt.context(context), CG_FILE_READ_ERROR, std::string(file) + ": " + std::strerror(errno));
            return nullptr;
        }
        return createProgram(context, programType, &source, file, profile, entry, args);
    });
}

// lookUp reports an invalid or already destroyed handle.
void cgDestroyProgram(CGprogram handle) {
    guarded([&] {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        if (Program* program = lookUp(handle))
            rt.destroyProgram(program);
    });
}

// Linear search for an exact name match; no match returns null without raising an error.
CGparameter cgGetNamedParameter(CGprogram handle, const char* name) {
    return guarded<CGparameter>(nullptr, [&]() -> CGparameter {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        Program* program = lookUp(handle);
        if (!program)
            return nullptr;
        if (!name) {
            rt.raise(program->context, CG_INVALID_PARAMETER_ERROR, "no parameter name");
            return nullptr;
        }
        for (const auto& parameter : program->parameters)
            if (parameter->info.name == name)
                return toHandle<CGparameter>(parameter->handle);
        return nullptr;
    });
}

CGtype cgGetParameterType(CGparameter handle) {
    return guarded(CG_UNKNOWN_TYPE, [&]() -> CGtype {
        Lock lock(Runtime::instance().mutex);
        Parameter* parameter = lookUp(handle);
        if (!parameter)
            return CG_UNKNOWN_TYPE;
        // An array reports CG_ARRAY; cgGetArrayType gives its element type.
        return parameter->info.arraySize ? CG_ARRAY : parameter->info.type;
    });
}

CGtype cgGetArrayType(CGparameter handle) {
    return guarded(CG_UNKNOWN_TYPE, [&]() -> CGtype {
        Lock lock(Runtime::instance().mutex);
        Parameter* parameter = lookUp(handle);
        if (!parameter)
            return CG_UNKNOWN_TYPE;
        if (!parameter->info.arraySize) {
            raiseFor(*parameter, CG_ARRAY_PARAM_ERROR, "not an array");
            return CG_UNKNOWN_TYPE;
        }
        return parameter->info.type;
    });
}

// Returns 0 both for a parameter that is not an array and for a bad handle, and only the bad
// handle is reported.
int cgGetArrayTotalSize(CGparameter handle) {
    return guarded(0, [&]() -> int {
        Lock lock(Runtime::instance().mutex);
        Parameter* parameter = lookUp(handle);
        return parameter ? parameter->info.arraySize : 0;
    });
}

// No default case, so any type not listed yields "unknown".
const char* cgGetTypeString(CGtype type) {
    switch (type) {
    case CG_UNKNOWN_TYPE: return "unknown";
    case CG_STRUCT: return "struct";
    case CG_ARRAY: return "array";
    case CG_FLOAT: return "float";
    case CG_FLOAT2: return "float2";
    case CG_FLOAT3: return "float3";
    case CG_FLOAT4: return "float4";
    case CG_FLOAT4x4: return "float4x4";
    case CG_SAMPLER1D: return "sampler1D";
    case CG_SAMPLER2D: return "sampler2D";
    case CG_INT: return "int";
    case CG_INT2: return "int2";
    case CG_INT3: return "int3";
    case CG_INT4: return "int4";
    case CG_INT4x4: return "int4x4";
    case CG_BOOL: return "bool";
    case CG_BOOL2: return "bool2";
    case CG_BOOL3: return "bool3";
    case CG_BOOL4: return "bool4";
    }
    return "unknown";
}

// Each setter below forwards to setVector, which runs its own guarded body.
void cgSetParameter1f(CGparameter p, float x) { const float v[] = {x}; setVector(p, 1, v); }
void cgSetParameter2f(CGparameter p, float x, float y) { const float v[] = {x, y}; setVector(p, 2, v); }
void cgSetParameter3f(CGparameter p, float x, float y, float z) { const float v[] = {x, y, z}; setVector(p, 3, v); }
void cgSetParameter4f(CGparameter p, float x, float y, float z, float w) {
    guarded([&] {
        const float v[] = {x, y, z, w};
        setVector(p, 4, v);
    });
}
void cgSetParameter1fv(CGparameter p, const float* v) { setVector(p, 1, v); }
void cgSetParameter2fv(CGparameter p, const float* v) { setVector(p, 2, v); }
void cgSetParameter3fv(CGparameter p, const float* v) { setVector(p, 3, v); }
void cgSetParameter4fv(CGparameter p, const float* v) { setVector(p, 4, v); }
void cgSetParameter1i(CGparameter p, int x) { const int v[] = {x}; setVector(p, 1, v); }
void cgSetParameter2i(CGparameter p, int x, int y) { const int v[] = {x, y}; setVector(p, 2, v); }
void cgSetParameter3i(CGparameter p, int x, int y, int z) { const int v[] = {x, y, z}; setVector(p, 3, v); }
void cgSetParameter4i(CGparameter p, int x, int y, int z, int w) {
    guarded([&] {
        const int v[] = {x, y, z, w};
        setVector(p, 4, v);
    });
}
void cgSetParameter1iv(CGparameter p, const int* v) { setVector(p, 1, v); }
void cgSetParameter2iv(CGparameter p, const int* v) { setVector(p, 2, v); }
void cgSetParameter3iv(CGparameter p, const int* v) { setVector(p, 3, v); }
void cgSetParameter4iv(CGparameter p, const int* v) { setVector(p, 4, v); }

// Both matrix setters take row-major values through setMatrix.
void cgSetMatrixParameterfr(CGparameter p, const float* matrix) { setMatrix(p, matrix); }
void cgSetMatrixParameterir(CGparameter p, const int* matrix) { setMatrix(p, matrix); }

// count values in column-major order (see setValue); doubles become float by cast, or int through
// toInt, which saturates.
void cgSetParameterValuefc(CGparameter p, int count, const float* values) { setValue(p, count, values); }
void cgSetParameterValueic(CGparameter p, int count, const int* values) { setValue(p, count, values); }
void cgSetParameterValuedc(CGparameter p, int count, const double* values) { setValue(p, count, values); }

// Returns the last error and clears it.
CGerror cgGetError(void) {
    return guarded(CG_NO_ERROR, [&]() -> CGerror {
        Lock lock(Runtime::instance().mutex);
        return Runtime::instance().takeError();
    });
}

const char* cgGetErrorString(CGerror error) {
    return errorString(error);
}

// Does not clear the error. The pointer is c_str() of _lastErrorText, so it stays valid only until
// the next raise changes that text.
const char* cgGetLastErrorString(CGerror* error) {
    return guarded<const char*>(nullptr, [&]() -> const char* {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        if (error)
            *error = rt.lastError();
        return rt.lastError() == CG_NO_ERROR ? errorString(CG_NO_ERROR) : rt.lastErrorText().c_str();
    });
}

// Points into the context's listing, valid until the next compile in this context or the context's
// destruction.
const char* cgGetLastListing(CGcontext handle) {
    return guarded<const char*>(nullptr, [&]() -> const char* {
        Runtime& rt = Runtime::instance();
        Lock lock(rt.mutex);
        Context* context = rt.context(handle);
        if (!context) {
            rt.raise(nullptr, CG_INVALID_CONTEXT_HANDLE_ERROR);
            return nullptr;
        }
        return context->listing.c_str();
    });
}

// raise reads the handler under the same lock and calls it while holding it; the recursive mutex
// lets the handler call back into the runtime.
void cgSetErrorHandler(CGerrorHandlerFunc handler, void* data) {
    guarded([&] {
        Lock lock(Runtime::instance().mutex);
        Runtime::instance().setHandler(handler, data);
    });
}

// `data` may be null, in which case only the handler is returned.
CGerrorHandlerFunc cgGetErrorHandler(void** data) {
    return guarded<CGerrorHandlerFunc>(nullptr, [&]() -> CGerrorHandlerFunc {
        Lock lock(Runtime::instance().mutex);
        return Runtime::instance().handler(data);
    });
}

} // extern "C"
