#pragma once

// One Cg program compiled from a source file for the Cg GL layer, with a
// table of its named parameters that callers address by index (the position
// of the name in the list given to loadProgramm). Every CgProgram shares the
// one Cg context that connect() creates once per process.
//
// Cg errors are fatal here: checkForCgError prints the name given to
// connect, the situation and Cg's text (and for a compile error the
// compiler's listing) to standard error and ends the process with exit code
// 1. Once a Cg object (Cg.h) exists, its process-wide error handler throws
// kivo::core::error "CgRuntimeError" out of the failing call instead.
// Binding, setting values, textures and update need the GL context that the
// program was loaded in current on the calling thread.

#include "core/ref_ptr.h"
#include "standins/cg/CgGL.h"

#include <memory>
#include <string>

namespace kivo {
namespace plugins {
namespace opengl {

class CgProgram : public core::ref_ptr<CgProgram> {
public:
    struct Parameter {
        CGparameter parameter = nullptr;
        // For an array, the type of its elements.
        CGtype type = CG_UNKNOWN_TYPE;
        // The GL state matrix that update() loads into the parameter.
        CGGLenum matrixType = CG_GL_MODELVIEW_PROJECTION_MATRIX;
        // Elements of an array parameter; 0 marks a single value.
        int arraySize = 0;
    };

    CgProgram();
    // Destroys the program (its GL program too when its GL context is
    // current); never throws.
    virtual ~CgProgram();

    // Creates the shared Cg context; only the first call has an effect.
    static void connect(const char* name);

    // Compiles `file` for the latest profile of the class and loads it into
    // the current GL context, then looks up each of the numParameter names.
    // A program loaded before is freed once the new one stands; a failure
    // that leaves by exception keeps it.
    void loadProgramm(const char* file, const char* entry, CGGLenum profileClass, int numParameter,
                      const std::string* parameterNames);
    // The same, but only the first `required` names must be parameters of
    // the program: a later one that it does not declare leaves its entry
    // empty (declares() tells), and such an entry must not be set or
    // enabled.
    void loadProgramm(const char* file, const char* entry, CGGLenum profileClass, int numParameter,
                      const std::string* parameterNames, int required);
    // Whether the program declares the entry's parameter.
    bool declares(int number) { return parameterAt(number).parameter != nullptr; }

    void bindProgram();
    void unBindProgram();

    // A number outside the table throws kivo::core::error. A value kind
    // that the parameter's type does not take is logged and sets nothing.
    void set(int number, const int* values);
    void set(int number, float value);
    void set(int number, const float* values);
    void set(int number, const double* values);
    // A GL texture name for a sampler, or an int.
    void set(int number, unsigned int value);

    void enableTexture(int number);
    void disableTexture(int number);
    // Loads a snapshot of the GL state matrix of the entry's matrixType.
    void update(int number);
    void setMatrixType(int number, CGGLenum type) { parameterAt(number).matrixType = type; }

    static void checkForCgError(const char* situation);

    // The shared context, and a copy of the name given to connect; null
    // until connect.
    static CGcontext cgContext;
    static char* programName;

protected:
    // The table entry, or kivo::core::error when number is outside it.
    Parameter& parameterAt(int number);
    // Destroys the program and drops the table; never throws.
    void release() noexcept;

    CGprogram _program = nullptr;
    CGprofile _profile = CG_PROFILE_UNKNOWN;
    unsigned int _numParameter = 0;
    std::unique_ptr<Parameter[]> _parameters;

private:
    void setSingle(int number, const int* values);
    void setSingle(int number, const float* values);
    void setSingle(int number, const double* values);
    void setArray(int number, const int* values);
    void setArray(int number, const float* values);
    void setArray(int number, const double* values);
};

} // namespace opengl
} // namespace plugins
} // namespace kivo
