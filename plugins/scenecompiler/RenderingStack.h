#pragma once

// A header class: compiled into, and exported by, every deliverable that
// uses it (the scene compiler and the renderer).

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

    explicit RenderingStack(unsigned int n = 25) { _nodes.reserve(n); }
    virtual ~RenderingStack() {}

    Nodes::iterator begin() { return _nodes.begin(); }
    Nodes::iterator end() { return _nodes.end(); }

protected:
    Nodes _nodes;
};

} // namespace scenecompiler
} // namespace plugins
} // namespace kivo
