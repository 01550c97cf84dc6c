// Compiled into both the scene compiler and the renderer (see the header).

#include "plugins/scenecompiler/RenderingStack.h"

namespace kivo {
namespace plugins {
namespace scenecompiler {

RenderingStack::RenderingStack(unsigned int n) { _nodes.reserve(n); }

RenderingStack::~RenderingStack() = default;

RenderingStack::Nodes::iterator RenderingStack::begin() { return _nodes.begin(); }

RenderingStack::Nodes::iterator RenderingStack::end() { return _nodes.end(); }

} // namespace scenecompiler
} // namespace plugins
} // namespace kivo
