#pragma once

// The plug-in's Cg context behind the Cg interface.

#include "plugins/opengl/Cg.h"

#include <boost/enable_shared_from_this.hpp>

namespace kivo {
namespace plugins {
namespace opengl {

class CgImpl : public Cg, public boost::enable_shared_from_this<CgImpl> {
public:
    // Creates the Cg context and installs the process-wide error handler.
    CgImpl();
    ~CgImpl() override;

    CGprofile latestProfile(ProgramType type) override;
    boost::shared_ptr<CgProgram> createProgram(CGprofile profile, const std::string& source,
                                               const std::string& entry) override;
    CGcontext context() const { return _context; }

private:
    CGcontext _context;
};

} // namespace opengl
} // namespace plugins
} // namespace kivo
