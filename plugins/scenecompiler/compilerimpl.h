/*
 * Declares the scene compiler's concrete plug-in, FactoryImpl, which hands out CompilerImpl
 * objects, and the function that makes it from the core.
 */
#pragma once

#include "plugins/scenecompiler/Factory.h"

namespace kivo {
namespace core {
class Core;
}
namespace plugins {
namespace scenecompiler {

// Adds nothing to Compiler but its own destructor.
class CompilerImpl : public Compiler {
public:
    ~CompilerImpl() override;
};

// The plug-in object; it keeps nothing.
class FactoryImpl : public Factory {
public:
    explicit FactoryImpl(boost::shared_ptr<core::Core> core);
    ~FactoryImpl() override;
    void initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) override;
    boost::shared_ptr<Compiler> createCompiler() override;
};

boost::shared_ptr<core::Plugin> createPluginObject(boost::shared_ptr<core::Core> core);

} // namespace scenecompiler
} // namespace plugins
} // namespace kivo
