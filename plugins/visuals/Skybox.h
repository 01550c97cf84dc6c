#pragma once

#include "plugins/resources/Texture.h"
#include "plugins/scene/Camera.h"
#include "plugins/visuals/Drawable.h"

#include <boost/shared_ptr.hpp>

namespace kivo {
namespace plugins {
namespace visuals {

// The sky: the top and four sides of a large cube that stays centred on the
// camera, drawn without writing depth so that whatever comes after covers
// it. The faces come from "../data/texture/sky3/" and are recorded once in a
// display list. Made, drawn and destroyed with a GL context current.
class Skybox : public Drawable {
public:
    // Refuses a null camera with kivo::core::error. A face whose file does
    // not load is drawn with an empty texture.
    explicit Skybox(boost::shared_ptr<scene::Camera> camera);
    ~Skybox() override;
    Skybox(const Skybox&) = delete;
    Skybox& operator=(const Skybox&) = delete;

    void draw() override;

protected:
    boost::shared_ptr<scene::Camera> _camera;
    resources::Texture _textures[5];
    unsigned int _displayList;
};

} // namespace visuals
} // namespace plugins
} // namespace kivo
