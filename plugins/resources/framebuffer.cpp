#include "plugins/resources/Framebuffer.h"

#include "core/error.h"
#include "plugins/opengl/Framebuffer.h"
#include "plugins/opengl/GlewContext.h"

#include <GL/glew.h>

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace resources {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.resources.framebuffer");

} // namespace

Framebuffer::Framebuffer(int width, int height) : _width(width), _height(height), _framebuffer(0), _depthTexture(0) {
    // Without a context made current through the plug-in there may be no
    // entry points at all: refuse before calling through one.
    if (!glewGetContext()->framebufferObject)
        throw core::error("framebuffer objects are not supported");

    glGenTextures(1, &_depthTexture);
    glBindTexture(GL_TEXTURE_2D, _depthTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, _width, _height, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_BYTE,
                 nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    glTexParameteri(GL_TEXTURE_2D, GL_DEPTH_TEXTURE_MODE, GL_INTENSITY);

    glGenFramebuffersEXT(1, &_framebuffer);
    bind();
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_TEXTURE_2D, _depthTexture, 0);
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);

    const GLenum status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
    if (status == GL_FRAMEBUFFER_COMPLETE_EXT)
        return;
    // The object does not come into being: nothing it made stays behind,
    // and the default framebuffer is bound again.
    const std::string text = opengl::Framebuffer::statusText(status);
    logger.error(text);
    unbind();
    glDeleteFramebuffersEXT(1, &_framebuffer);
    glDeleteTextures(1, &_depthTexture);
    throw core::error(text);
}

Framebuffer::~Framebuffer() { glDeleteFramebuffersEXT(1, &_framebuffer); }

void Framebuffer::bind() { glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, _framebuffer); }

void Framebuffer::unbind() { glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0); }

void Framebuffer::begin() {
    bind();
    glPushAttrib(GL_VIEWPORT_BIT);
    glViewport(0, 0, _width, _height);
}

void Framebuffer::end() {
    glPopAttrib();
    unbind();
}

unsigned int Framebuffer::texture_id() { return _depthTexture; }

} // namespace resources
} // namespace plugins
} // namespace kivo
