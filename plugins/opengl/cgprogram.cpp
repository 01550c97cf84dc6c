/*
 * Compiles Cg programs from files, loads them into the current GL context, keeps a table of named
 * parameters, and passes values to each parameter by its recorded type. loadProgramm builds the
 * new program and its table under a NewProgram guard and swaps them in only after every step has
 * passed. A failure that leaves by exception destroys the new program and keeps the old one. All
 * programs share the static context and name set by connect. After each Cg call whose failure
 * matters, checkForCgError either returns or ends the process. Destruction goes through
 * destroyQuietly, which neither throws nor leaves an error behind.
 */
#include "plugins/opengl/CgProgram.h"

#include "core/error.h"

#include <log4cpp/Category.hh>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("cgprogram");
// Where the Cg error handler reports; a file that cannot be read is named
// beside its report.
log4cpp::Category& cgLogger = log4cpp::Category::getInstance("kivo.plugins.opengl.cg");

// Values per element of a parameter of the type.
int componentsOf(CGtype type) {
    // For example, CG_FLOAT4x4 gives 16 values per element; scalars, samplers and unknown types
    // fall to the default of 1.
    switch (type) {
    case CG_FLOAT2:
    case CG_INT2:
    case CG_BOOL2:
        return 2;
    case CG_FLOAT3:
    case CG_INT3:
    case CG_BOOL3:
        return 3;
    case CG_FLOAT4:
    case CG_INT4:
    case CG_BOOL4:
        return 4;
    case CG_FLOAT4x4:
    case CG_INT4x4:
        return 16;
    default:
        return 1;
    }
}

// The whole-array setters take the number of values, not of elements: an
// array of vectors has components times as many.
int valueCount(const CgProgram::Parameter& parameter) {
    // A float3 array of 8 elements gives 8 * 3 = 24 values. A single value has arraySize 0, which
    // is why only the array setters call this.
    return parameter.arraySize * componentsOf(parameter.type);
}

// The priority lets an int* mismatch log at DEBUG while every other mismatch logs at ERROR.
void reportWrongType(log4cpp::Priority::Value priority, const char* argument, CGtype type) {
    if (logger.isPriorityEnabled(priority))
        logger.log(priority,
                   std::string("Wrong or unknown parameter type for ") + argument + " should be " + cgGetTypeString(type));
}

// Destructors and the replacement of a loaded program must not throw, nor
// leave an error recorded for a later check to report as its own.
void destroyQuietly(CGprogram program) noexcept {
    // With a Cg object's handler installed, cgDestroyProgram itself may throw; the catches below
    // turn that into a warning.
    try {
        cgDestroyProgram(program);
        CGerror error = CG_NO_ERROR;
        const char* text = cgGetLastErrorString(&error);
        if (error != CG_NO_ERROR) {
            // Reading the last error does not consume it; this call does, so a later check cannot
            // exit on a stale destroy error.
            cgGetError();
            logger.warn(std::string("destroying program: ") + (text ? text : ""));
        }
    } catch (const std::exception& e) {
        logger.warn(std::string("destroying program: ") + e.what());
    } catch (...) {
        logger.warn("destroying program failed");
    }
}

// A program being loaded, destroyed unless it is handed over.
class NewProgram {
public:
    explicit NewProgram(CGprogram program) : _program(program) {}
    // This runs on every exit from loadProgramm before release() hands the program over, including
    // a throw from a check or a parameter lookup.
    ~NewProgram() {
        if (_program)
            destroyQuietly(_program);
    }
    NewProgram(const NewProgram&) = delete;
    NewProgram& operator=(const NewProgram&) = delete;
    CGprogram get() const { return _program; }
    CGprogram release() {
        CGprogram program = _program;
        _program = nullptr;
        return program;
    }

private:
    CGprogram _program;
};

// The runtime's error says only that a file could not be read: a relative
// name is read from the working folder, which a host of one's own may have
// chosen otherwise, so the log says where the file was looked for.
void reportUnreadable(const char* file) noexcept {
    try {
        std::error_code error;
        // Returns early when there is no name, when the file opens as a regular file, or when
        // nothing would be logged; only an unreadable file gets the report.
        if (!file || (std::filesystem::is_regular_file(file, error) && std::ifstream(file).good()) ||
            !cgLogger.isErrorEnabled())
            return;
        const std::filesystem::path folder = std::filesystem::current_path(error);
        // weakly_canonical resolves the parts that exist. If it fails, the plain normalised join
        // is used, e.g. shaders/../a.cg under /work gives /work/a.cg.
        std::filesystem::path where = std::filesystem::weakly_canonical(folder / file, error);
        if (error)
            where = (folder / file).lexically_normal();
        cgLogger.error(std::string("the Cg file ") + file + " could not be read: it was looked for as " +
                       where.string() + ", from the working folder " + folder.string());
    } catch (...) {
        // The runtime's own report goes on regardless.
    }
}

} // namespace

// Shared by every program; connect fills both once.
CGcontext CgProgram::cgContext = nullptr;
char* CgProgram::programName = nullptr;

CgProgram::CgProgram() = default;

CgProgram::~CgProgram() { release(); }

void CgProgram::release() noexcept {
    if (_program) {
        destroyQuietly(_program);
        _program = nullptr;
    }
    _parameters.reset();
    _numParameter = 0;
}

void CgProgram::connect(const char* name) {
    // programName, not cgContext, marks a finished connect, so a call that throws before strdup
    // leaves it null and the next call creates a context again.
    if (programName)
        return;
    cgContext = cgCreateContext();
    checkForCgError("creating context");
    // Kept for the whole process: error lines print it until the end.
    programName = strdup(name ? name : "");
}

void CgProgram::loadProgramm(const char* file, const char* entry, CGGLenum profileClass, int numParameter,
                             const std::string* parameterNames) {
    loadProgramm(file, entry, profileClass, numParameter, parameterNames, numParameter);
}

void CgProgram::loadProgramm(const char* file, const char* entry, CGGLenum profileClass, int numParameter,
                             const std::string* parameterNames, int required) {
    // For example, 3 names with required 4 is refused, while 0 names with a null list is accepted.
    if (numParameter < 0 || (numParameter > 0 && !parameterNames) || required < 0 || required > numParameter)
        throw core::error("invalid parameter name list");

    const CGprofile profile = cgGLGetLatestProfile(profileClass);
    cgGLSetOptimalOptions(profile);
    // Any class other than vertex or fragment is reported under "alternative".
    checkForCgError(profileClass == CG_GL_VERTEX     ? "selecting vertex profile"
                    : profileClass == CG_GL_FRAGMENT ? "selecting fragment profile"
                                                     : "alternative");

    CGprogram created = nullptr;
    // With the error handler installed, a failed read throws out of this call; the report of where
    // the file was looked for is added before the exception goes on.
    try {
        created = cgCreateProgramFromFile(cgContext, CG_SOURCE, file, profile, entry, nullptr);
    } catch (...) {
        reportUnreadable(file);
        throw;
    }
    // The guard is set before the next check, so a throw from it or from loading destroys only the
    // new program.
    NewProgram program(created);
    checkForCgError("creating program from file");
    cgGLLoadProgram(program.get());
    checkForCgError("loading program");

    std::unique_ptr<Parameter[]> parameters;
    // With no names the table stays null and _numParameter becomes 0, so parameterAt refuses every
    // number.
    if (numParameter > 0) {
        parameters = std::make_unique<Parameter[]>(static_cast<std::size_t>(numParameter));
        for (int i = 0; i < numParameter; ++i) {
            Parameter& slot = parameters[static_cast<std::size_t>(i)];
            slot.parameter = cgGetNamedParameter(program.get(), parameterNames[i].c_str());
            // An optional name that the program does not declare keeps the defaults: a null
            // handle, CG_UNKNOWN_TYPE and arraySize 0.
            if (!slot.parameter && i >= required)
                continue;
            slot.type = cgGetParameterType(slot.parameter);
            // For float4 lights[8] the entry records CG_FLOAT4 and 8, which is what valueCount
            // multiplies.
            if (slot.type == CG_ARRAY) {
                slot.type = cgGetArrayType(slot.parameter);
                slot.arraySize = cgGetArrayTotalSize(slot.parameter);
            } else {
                slot.arraySize = 0;
            }
            checkForCgError(("could not get " + parameterNames[i] + " parameter").c_str());
        }
    }

    // The earlier program goes only now that the new one stands.
    release();
    _program = program.release();
    _profile = profile;
    _numParameter = static_cast<unsigned int>(numParameter);
    _parameters = std::move(parameters);
}

void CgProgram::bindProgram() {
    // The program is bound before its profile is enabled, each step checked on its own.
    cgGLBindProgram(_program);
    checkForCgError("binding program");
    cgGLEnableProfile(_profile);
    checkForCgError("enabling profile");
}

void CgProgram::unBindProgram() {
    cgGLDisableProfile(_profile);
    checkForCgError("disabling profile");
}

namespace {

// Out of line, so that the check in parameterAt stays small enough to be
// inlined into the setters.
[[noreturn]] __attribute__((noinline)) void throwOutOfRange(int number, unsigned int count) {
    throw core::error("parameter index " + std::to_string(number) + " out of range (" + std::to_string(count) +
                      " parameters)");
}

} // namespace

CgProgram::Parameter& CgProgram::parameterAt(int number) {
    // The sign is tested before the cast, so -1 is reported as -1 rather than as a huge unsigned
    // index.
    if (number < 0 || static_cast<unsigned int>(number) >= _numParameter)
        throwOutOfRange(number, _numParameter);
    return _parameters[static_cast<std::size_t>(number)];
}

void CgProgram::set(int number, const int* values) {
    // A nonzero arraySize sends the whole array to the setter as valueCount values, which `values`
    // must hold; otherwise the single-value setter uses as many values as the type has.
    if (parameterAt(number).arraySize)
        setArray(number, values);
    else
        setSingle(number, values);
}

void CgProgram::set(int number, float value) {
    const Parameter& entry = parameterAt(number);
    // Only a scalar float takes this overload; vectors and matrices go through the pointer
    // overloads.
    if (entry.type == CG_FLOAT)
        cgSetParameter1f(entry.parameter, value);
    else
        reportWrongType(log4cpp::Priority::ERROR, "float", entry.type);
}

void CgProgram::set(int number, const float* values) {
    if (parameterAt(number).arraySize)
        setArray(number, values);
    else
        setSingle(number, values);
}

void CgProgram::set(int number, const double* values) {
    if (parameterAt(number).arraySize)
        setArray(number, values);
    else
        setSingle(number, values);
}

// For example, texture name 5 set on a sampler2D binds that texture, while an int parameter
// receives 5 as a signed value.
void CgProgram::set(int number, unsigned int value) {
    const Parameter& entry = parameterAt(number);
    switch (entry.type) {
    case CG_SAMPLER1D:
    case CG_SAMPLER2D:
        cgGLSetTextureParameter(entry.parameter, value);
        break;
    case CG_INT:
        cgSetParameter1i(entry.parameter, static_cast<int>(value));
        break;
    default:
        reportWrongType(log4cpp::Priority::ERROR, "unsigned int", entry.type);
    }
}

void CgProgram::setSingle(int number, const int* values) {
    const Parameter& entry = parameterAt(number);
    switch (entry.type) {
    case CG_SAMPLER2D:
        // Only the first value is used, as the texture name; a sampler1D given int* falls to the
        // report instead.
        cgGLSetTextureParameter(entry.parameter, static_cast<unsigned int>(values[0]));
        break;
    case CG_INT:
        cgSetParameter1iv(entry.parameter, values);
        break;
    case CG_INT2:
        cgSetParameter2iv(entry.parameter, values);
        break;
    case CG_INT3:
        cgSetParameter3iv(entry.parameter, values);
        break;
    case CG_INT4:
        cgSetParameter4iv(entry.parameter, values);
        break;
    case CG_INT4x4:
        cgSetMatrixParameterir(entry.parameter, values);
        break;
    default:
        reportWrongType(log4cpp::Priority::DEBUG, "int*", entry.type);
    }
}

void CgProgram::setSingle(int number, const float* values) {
    const Parameter& entry = parameterAt(number);
    switch (entry.type) {
    case CG_FLOAT:
        cgSetParameter1fv(entry.parameter, values);
        break;
    case CG_FLOAT2:
        cgSetParameter2fv(entry.parameter, values);
        break;
    case CG_FLOAT3:
        cgSetParameter3fv(entry.parameter, values);
        break;
    case CG_FLOAT4:
        cgSetParameter4fv(entry.parameter, values);
        break;
    case CG_FLOAT4x4:
        cgSetMatrixParameterfr(entry.parameter, values);
        break;
    default:
        reportWrongType(log4cpp::Priority::ERROR, "float*", entry.type);
    }
}

// A single double is refused for every type; doubles reach a parameter only as a whole array.
void CgProgram::setSingle(int number, const double*) {
    reportWrongType(log4cpp::Priority::ERROR, "double*", parameterAt(number).type);
}

void CgProgram::setArray(int number, const int* values) {
    const Parameter& entry = parameterAt(number);
    // The count comes from the table, not from the caller, so a short buffer is read past its end.
    cgSetParameterValueic(entry.parameter, valueCount(entry), values);
    checkForCgError("setting arry");
}

void CgProgram::setArray(int number, const float* values) {
    const Parameter& entry = parameterAt(number);
    cgSetParameterValuefc(entry.parameter, valueCount(entry), values);
    checkForCgError("setting arry");
}

void CgProgram::setArray(int number, const double* values) {
    const Parameter& entry = parameterAt(number);
    cgSetParameterValuedc(entry.parameter, valueCount(entry), values);
    checkForCgError("setting arry");
}

void CgProgram::enableTexture(int number) {
    cgGLEnableTextureParameter(parameterAt(number).parameter);
    checkForCgError("enabling texture");
}

void CgProgram::disableTexture(int number) {
    cgGLDisableTextureParameter(parameterAt(number).parameter);
    checkForCgError("disabling texture");
}

void CgProgram::update(int number) {
    const Parameter& entry = parameterAt(number);
    // This copies the matrix as it is now, so a later change to the GL matrix needs another
    // update.
    cgGLSetStateMatrixParameter(entry.parameter, entry.matrixType, CG_GL_MATRIX_IDENTITY);
}

// The last error is read without being consumed. On any error the process ends with exit code 1
// after printing the connect name, or "(not connected)", with the situation.
void CgProgram::checkForCgError(const char* situation) {
    CGerror error = CG_NO_ERROR;
    const char* text = cgGetLastErrorString(&error);
    if (error == CG_NO_ERROR)
        return;
    if (text)
        std::cerr << (programName ? programName : "(not connected)") << ": " << (situation ? situation : "") << ": "
                  << text << std::endl;
    // The listing needs the shared context, so before connect a compiler error prints only its
    // text.
    if (error == CG_COMPILER_ERROR && cgContext) {
        const char* listing = cgGetLastListing(cgContext);
        if (listing)
            std::cerr << listing << std::endl;
    }
    std::exit(1);
}

} // namespace opengl
} // namespace plugins
} // namespace kivo
