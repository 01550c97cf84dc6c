#pragma once

#include "plugins/visuals/Geometry.h"

namespace kivo {
namespace plugins {
namespace stuff {

// The example icosahedron as a vertex-buffer drawable, each face in its own
// colour. Made, drawn and destroyed with a GL context current.
class IkosaederGeometry : public visuals::Geometry {
public:
    IkosaederGeometry();
    ~IkosaederGeometry() override;

    void draw() override;

protected:
    // Interleaved colour and position (GL_C3F_V3F); 0 when there is none.
    unsigned int _colourVertexBuffer;
};

} // namespace stuff
} // namespace plugins
} // namespace kivo
