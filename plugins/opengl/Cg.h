#pragma once

// The Cg shader context of the OpenGL plug-in, made by OpenGL::createCg().
// CGprofile is the Cg runtime's profile enumeration (our own runtime,
// standins/cg).
//
// Creating a Cg object installs a process-wide Cg error handler that stays
// for the rest of the process: from then on every Cg error, also one met by
// a CgProgram, is logged and leaves the failing call as kivo::core::error
// "CgRuntimeError".

#include "plugins/opengl/OpenGL.h"
#include "standins/cg/Cg.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace opengl {

class Cg : public core::ref_ptr<Cg> {
public:
    // Every int is a value of the type, so that one that names no program
    // type (Python can make one) is refused rather than undefined.
    enum ProgramType : int { PT_VERTEX = 0, PT_FRAGMENT = 1 };

    virtual ~Cg();
    // The latest profile of the kind on the calling thread's current GL
    // context.
    virtual CGprofile latestProfile(ProgramType type) = 0;
    // Compiles Cg source text (not a file name). The program keeps this
    // context alive; it is only held and released, never loaded into GL.
    virtual boost::shared_ptr<CgProgram> createProgram(CGprofile profile, const std::string& source,
                                                       const std::string& entry) = 0;
};

} // namespace opengl
} // namespace plugins
} // namespace kivo
