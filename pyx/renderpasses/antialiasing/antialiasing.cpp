// Post-processing anti-aliasing (see pyx/renderpasses/antialiasing.h).
#include <pyx/renderpasses/antialiasing.h>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>

namespace Velmont::Pyx {

namespace {

// Calls FXAA's pixel function on the frame; the console values are not read
// on the PC path.
const char kFXAAFragmentShader[] =
    "#version 150\n"
    "#include \"FXAA.glslh\"\n"
    "uniform sampler2D u_FrameSampler;\n"
    "uniform int u_Width;\n"
    "uniform int u_Height;\n"
    "uniform float u_SubPixelQuality;\n"
    "uniform float u_RcpFrameQuality;\n"
    "uniform float u_EdgeThresholdQuality;\n"
    "uniform float u_EdgeThresholdMinQuality;\n"
    "in vec2 vo_TexCoord;\n"
    "out vec4 out_FragColor;\n"
    "void main() {\n"
    "  vec2 rcpFrame = vec2(u_RcpFrameQuality / float(u_Width), 1.0 / float(u_Height));\n"
    "  vec4 c = FxaaPixelShader(vo_TexCoord, vec4(0.0), u_FrameSampler, u_FrameSampler,\n"
    "                           u_FrameSampler, rcpFrame, vec4(0.0), vec4(0.0), vec4(0.0),\n"
    "                           u_SubPixelQuality, u_EdgeThresholdQuality,\n"
    "                           u_EdgeThresholdMinQuality, 8.0, 0.125, 0.05, vec4(0.0));\n"
    "  out_FragColor = vec4(c.rgb, max(c.a, texture(u_FrameSampler, vo_TexCoord).a));\n"
    "}\n";

// The input's value as a float, or the fallback when it is empty.
float floatOr(const QVariant &value, float fallback) {
  return value.isValid() ? value.toFloat() : fallback;
}

}  // namespace

FastApproximateAntiAliasingRenderPass::FastApproximateAntiAliasingRenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureFrame), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatSubPixelQuality), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatRcpFrameQuality), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatEdgeThresholdQuality), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatEdgeThresholdMinQuality), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

FastApproximateAntiAliasingRenderPass::~FastApproximateAntiAliasingRenderPass() = default;

void FastApproximateAntiAliasingRenderPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  const float subPixel = floatOr(_inputs[2].value, 0.75f);
  const float rcpFrame = floatOr(_inputs[3].value, 1.0f);
  const float edgeThreshold = floatOr(_inputs[4].value, 0.166f);
  const float edgeThresholdMin = floatOr(_inputs[5].value, 0.0f);
  const QVariant frameValue = _inputs[1].value;
  Texture *frame = frameValue.canConvert<QObject *>()
                       ? qobject_cast<Texture *>(frameValue.value<QObject *>())
                       : readTexture(frameValue);
  if (!frame) {
    _outputs[0].value = QVariant();
    return;
  }
  _width = size.width();
  _height = size.height();

  if (!_framebuffer) {
    _framebuffer = std::make_unique<FramebufferObject>();
    _program = std::make_unique<ShaderProgram>();
    _program->setFragDataLocations(QStringList{QStringLiteral("out_FragColor")});
    _program->addShader(GL_VERTEX_SHADER, QString::fromLatin1(kFullscreenVertexShader), QString());
    _program->addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(kFXAAFragmentShader), QString());
    _program->addShaderFromFile(GL_FRAGMENT_SHADER, QStringLiteral("FXAA.glslc"));
    _program->compile();
    _program->link();
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    AutoBinder vaoBound(_quad->VAO().data());
    _quad->VAO()->enableShaderProgramArrays(_program.get());
  }

  TextureManager &manager = TextureManager::Instance();
  Texture *output = manager.tempTexture(TextureFormat::RGBA, _width, _height, -1);
  AutoBinder framebufferBound(_framebuffer.get());
  _framebuffer->attach(output, GL_COLOR_ATTACHMENT0, 0);
  _framebuffer->setDrawBuffers();
  glDisable(GL_DEPTH_TEST);
  glViewport(0, 0, _width, _height);
  glClear(GL_COLOR_BUFFER_BIT);
  {
    AutoBinder programBound(_program.get());
    AutoBinder frameBound(frame);
    const GLenum target = frame->target();
    GLint min = GL_LINEAR, mag = GL_LINEAR;
    glGetTexParameteriv(target, GL_TEXTURE_MIN_FILTER, &min);
    glGetTexParameteriv(target, GL_TEXTURE_MAG_FILTER, &mag);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    _program->setUniform(QStringLiteral("u_FrameSampler"), QVariant(frame->unit()));
    _program->setUniform(QStringLiteral("u_Width"), QVariant(_width));
    _program->setUniform(QStringLiteral("u_Height"), QVariant(_height));
    _program->setUniform(QStringLiteral("u_SubPixelQuality"), QVariant(subPixel));
    _program->setUniform(QStringLiteral("u_RcpFrameQuality"), QVariant(rcpFrame));
    _program->setUniform(QStringLiteral("u_EdgeThresholdQuality"), QVariant(edgeThreshold));
    _program->setUniform(QStringLiteral("u_EdgeThresholdMinQuality"), QVariant(edgeThresholdMin));
    {
      AutoBinder quadBound(_quad.data());
      _quad->draw();
    }
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, min);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, mag);
  }
  publishBorrowedOutput(_outputs[0].value, _numOutputUsers[0], _framebuffer.get(),
                        GL_COLOR_ATTACHMENT0);
  releaseInputTexture(frame);
}

}  // namespace Velmont::Pyx
