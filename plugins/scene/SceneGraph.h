#pragma once

#include "core/ref_ptr.h"

namespace kivo {
namespace plugins {
namespace scene {

class SceneGraph : public core::ref_ptr<SceneGraph> {
public:
    virtual ~SceneGraph();
};

} // namespace scene
} // namespace plugins
} // namespace kivo
