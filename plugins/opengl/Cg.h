#pragma once

// The Cg shader context of the OpenGL plug-in. CGprofile is the Cg runtime's
// profile enumeration; its header comes with the Cg runtime library.

#include "plugins/opengl/OpenGL.h"

#include <Cg/cg.h>

#include <boost/shared_ptr.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace opengl {

class Cg : public core::ref_ptr<Cg> {
public:
    enum ProgramType { PT_VERTEX = 0, PT_FRAGMENT = 1 };

    virtual ~Cg();
    virtual CGprofile latestProfile(ProgramType type) = 0;
    virtual boost::shared_ptr<CgProgram> createProgram(CGprofile profile, const std::string& source,
                                                       const std::string& entry) = 0;
};

} // namespace opengl
} // namespace plugins
} // namespace kivo
