#pragma once

// A header class: its definitions (renderingstack.cpp) are compiled into,
// and exported by, both deliverables that use it, the scene compiler and
// the renderer, so either can make a stack that the other takes.

#include "core/ref_ptr.h"
#include "plugins/scene/GeometryNode.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace kivo {
namespace plugins {
namespace scenecompiler {

// The geometry nodes handed from a compiler to a renderer, in drawing
// order. It owns its nodes.
class RenderingStack : public core::ref_ptr<RenderingStack> {
public:
    typedef std::vector<boost::shared_ptr<scene::GeometryNode>> Nodes;

    explicit RenderingStack(unsigned int n = 25);
    virtual ~RenderingStack();

    Nodes::iterator begin();
    Nodes::iterator end();

protected:
    Nodes _nodes;
};

} // namespace scenecompiler
} // namespace plugins
} // namespace kivo
