/*
 * Defines the scene compiler plug-in: the out-of-line constructors and destructors of the Compiler
 * and Factory interfaces, and an implementation whose compilers carry no state. FactoryImpl keeps
 * nothing from the core it is given and its initialize does nothing, so createCompiler needs no
 * earlier call.
 */
#include "plugins/scenecompiler/compilerimpl.h"

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace scenecompiler {

namespace {
[[maybe_unused]] log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.scenecompiler.compilerimpl");
}

Compiler::Compiler() = default;
Compiler::~Compiler() = default;
Factory::Factory() = default;
Factory::~Factory() = default;
CompilerImpl::~CompilerImpl() = default;

FactoryImpl::FactoryImpl(boost::shared_ptr<core::Core>) {}
FactoryImpl::~FactoryImpl() = default;

void FactoryImpl::initialize(boost::shared_ptr<core::Core>, boost::shared_ptr<core::Plugin>) {}

// Each call makes a new, independent compiler.
boost::shared_ptr<Compiler> FactoryImpl::createCompiler() { return boost::shared_ptr<Compiler>(new CompilerImpl); }

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core) {
    return boost::shared_ptr<core::Plugin>(new FactoryImpl(core));
}

} // namespace scenecompiler
} // namespace plugins
} // namespace kivo

// Ties the entry symbol to createPluginObject.
KIVO_PLUGIN_ENTRY(__init_kivo_plugins_scenecompiler_plugin__, kivo::plugins::scenecompiler::createPluginObject)
