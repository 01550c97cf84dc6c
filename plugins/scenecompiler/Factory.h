#pragma once

#include "core/Plugin.h"
#include "core/ref_ptr.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace scenecompiler {

// Turns a scene into a rendering stack; no operation of its own yet.
class Compiler : public core::ref_ptr<Compiler> {
public:
    Compiler();
    virtual ~Compiler();
};

// The scene compiler plug-in's interface.
class Factory : public core::Plugin {
public:
    static std::string pluginName() { return "kivo.plugins.scenecompiler"; }

    Factory();
    virtual ~Factory();
    virtual boost::shared_ptr<Compiler> createCompiler() = 0;
};

} // namespace scenecompiler
} // namespace plugins
} // namespace kivo
