/*
 * Registers the Cg interface with Python: the Cg class with latestProfile and createProgram, its
 * ProgramType and CGprofile enumerations, and CgProgram as a handle that Python can hold but not
 * construct or call.
 */
#include "plugins/opengl/plugin.h"

#include "plugins/opengl/Cg.h"
#include "plugins/opengl/CgProgram.h"
#include "plugins/python/Python.h"

#include <boost/python.hpp>

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.cg_bindings");

void debug(const char* message) {
    if (logger.isDebugEnabled())
        logger.debug(message);
}

} // namespace

void register_cg_bindings(boost::shared_ptr<core::Core> core, boost::shared_ptr<python::Python> python) {
    using namespace boost::python;
    debug("register_cg_bindings");
    object cg = class_<Cg, boost::shared_ptr<Cg>, boost::noncopyable>("kivo.plugins.opengl.Cg", no_init)
                    .def("latestProfile", &Cg::latestProfile)
                    .def("createProgram", &Cg::createProgram);
    // While this scope lives, the CgProgram class registered below becomes an attribute of the Cg
    // class object rather than of the module.
    scope inCg(cg);
    python::registerEnum<Cg::ProgramType>(cg, "ProgramType")
        .value("PT_VERTEX", Cg::PT_VERTEX)
        .value("PT_FRAGMENT", Cg::PT_FRAGMENT);
    python::registerEnum<CGprofile>(cg, "CGprofile")
        .value("CG_PROFILE_VP20", CG_PROFILE_VP20)
        .value("CG_PROFILE_FP20", CG_PROFILE_FP20)
        .value("CG_PROFILE_VP30", CG_PROFILE_VP30)
        .value("CG_PROFILE_FP30", CG_PROFILE_FP30)
        .value("CG_PROFILE_ARBVP1", CG_PROFILE_ARBVP1)
        .value("CG_PROFILE_FP40", CG_PROFILE_FP40)
        .value("CG_PROFILE_ARBFP1", CG_PROFILE_ARBFP1)
        .value("CG_PROFILE_VP40", CG_PROFILE_VP40)
        .value("CG_PROFILE_GLSLV", CG_PROFILE_GLSLV)
        .value("CG_PROFILE_GLSLF", CG_PROFILE_GLSLF)
        .value("CG_PROFILE_GLSLC", CG_PROFILE_GLSLC);
    // Registering the class gives the shared_ptr that createProgram returns a Python type; no_init
    // means programs come only from createProgram.
    class_<CgProgram, boost::shared_ptr<CgProgram>, boost::noncopyable>("CgProgram", no_init);
    debug("~register_cg_bindings");
}

} // namespace opengl
} // namespace plugins
} // namespace kivo
