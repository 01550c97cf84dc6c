#include "plugins/opengl/cgimpl.h"

#include "core/error.h"
#include "plugins/opengl/CgProgram.h"
#include "standins/cg/CgGL.h"

#include <log4cpp/Category.hh>

#include <exception>

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.cg");

// The process-wide handler: the exception leaves through the Cg call that
// reported the error.
void cgErrorHandler(CGcontext context, CGerror error, void* data) {
    if (logger.isErrorEnabled())
        logger.error(std::string("CgRuntimerError: ") + cgGetErrorString(error));
    throw core::error("CgRuntimeError");
}

CGGLenum profileClass(Cg::ProgramType type) {
    switch (type) {
    case Cg::PT_VERTEX:
        return CG_GL_VERTEX;
    case Cg::PT_FRAGMENT:
        return CG_GL_FRAGMENT;
    }
    throw core::error("unsupported program type");
}

// A program made from source text by a Cg object, which it keeps alive.
class CgProgramImpl : public CgProgram {
public:
    CgProgramImpl(boost::shared_ptr<CgImpl> cg) : _cg(cg) {}

    // The program goes before the context that holds it: destroying the
    // context first would leave a stale program handle to destroy.
    ~CgProgramImpl() override { release(); }

    void adopt(CGprogram program) { _program = program; }

private:
    boost::shared_ptr<CgImpl> _cg;
};

boost::shared_ptr<CgProgram> createCgProgram(boost::shared_ptr<CgImpl> cg, CGprofile profile,
                                             const std::string& source, const std::string& entry) {
    boost::shared_ptr<CgProgramImpl> program(new CgProgramImpl(cg));
    program->adopt(cgCreateProgram(cg->context(), CG_SOURCE, source.c_str(), profile, entry.c_str(), nullptr));
    return program;
}

} // namespace

CgImpl::CgImpl() : _context(cgCreateContext()) {
    logger.debug("creating cg context");
    if (!_context)
        throw core::error("unable to create cg context");
    cgSetErrorHandler(cgErrorHandler, nullptr);
}

CgImpl::~CgImpl() {
    logger.debug("destroying cg context");
    try {
        cgDestroyContext(_context);
    } catch (const std::exception& e) {
        logger.warn(std::string("destroying cg context: ") + e.what());
    }
}

CGprofile CgImpl::latestProfile(ProgramType type) {
    // Without a current GL context the runtime reports a Cg error, which the
    // handler turns into an exception.
    return cgGLGetLatestProfile(profileClass(type));
}

boost::shared_ptr<CgProgram> CgImpl::createProgram(CGprofile profile, const std::string& source,
                                                   const std::string& entry) {
    return createCgProgram(shared_from_this(), profile, source, entry);
}

} // namespace opengl
} // namespace plugins
} // namespace kivo
