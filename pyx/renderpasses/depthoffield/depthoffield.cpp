// Depth of field (see pyx/renderpasses/depthoffield.h).
#include <pyx/renderpasses/depthoffield.h>

#include <QVector2D>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>

namespace Velmont::Pyx {

namespace {

// Thin lens: the circle of confusion of a pixel at depth D for a lens of
// focal length L focused at F, scaled by the aperture and clamped to 1, sets
// the radius of a three-ring gather (ring i: 3i samples, weight 0.5 + i/6).
// Each sample reads its three channels a little apart (the fringe) and is
// brightened above luminance 0.5.
const char kDepthOfFieldFragmentShader[] =
    "#version 150\n"
    "uniform sampler2D bgl_RenderedTexture;\n"
    "uniform sampler2D bgl_DepthTexture;\n"
    "uniform int bgl_RenderedTextureWidth;\n"
    "uniform int bgl_RenderedTextureHeight;\n"
    "uniform float focalDepth;\n"
    "uniform float focalLength;\n"
    "uniform float fstop;\n"
    "uniform bool autofocus;\n"
    "uniform vec2 focus;\n"
    "in vec2 vo_TexCoord;\n"
    "out vec4 out_FragColor;\n"
    "const float znear = 0.1;\n"
    "const float zfar = 100.0;\n"
    "const float CoC = 0.03;\n"
    "const int rings = 3;\n"
    "const int samples = 3;\n"
    "const float maxblur = 1.0;\n"
    "const float threshold = 0.5;\n"
    "const float gain = 2.0;\n"
    "const float bias = 0.5;\n"
    "const float fringe = 0.7;\n"
    "const float namount = 0.0001;\n"
    "const float PI = 3.14159265;\n"
    "vec2 texel;\n"
    "float linearize(float z) {\n"
    "  return -zfar * znear / (z * (zfar - znear) - zfar);\n"
    "}\n"
    "vec2 rand(vec2 uv) {\n"
    "  float nx = clamp(fract(sin(dot(uv, vec2(12.9898, 78.233))) * 43758.5453), 0.0, 1.0) * 2.0 - 1.0;\n"
    "  float ny = clamp(fract(sin(dot(uv, vec2(12.9898, 78.233) * 2.0)) * 43758.5453), 0.0, 1.0) * 2.0 - 1.0;\n"
    "  return vec2(nx, ny);\n"
    "}\n"
    "vec3 color(vec2 p, float blur) {\n"
    "  vec3 c;\n"
    "  c.r = texture(bgl_RenderedTexture, p + vec2(0.0, 1.0) * texel * fringe * blur).r;\n"
    "  c.g = texture(bgl_RenderedTexture, p + vec2(-0.866, -0.5) * texel * fringe * blur).g;\n"
    "  c.b = texture(bgl_RenderedTexture, p + vec2(0.866, -0.5) * texel * fringe * blur).b;\n"
    "  float lum = dot(c, vec3(0.299, 0.587, 0.114));\n"
    "  float boost = max((lum - threshold) * gain, 0.0);\n"
    "  return c * (1.0 + boost * blur);\n"
    "}\n"
    "void main() {\n"
    "  vec2 uv = vo_TexCoord;\n"
    "  texel = vec2(1.0 / float(bgl_RenderedTextureWidth), 1.0 / float(bgl_RenderedTextureHeight));\n"
    "  float depth = linearize(texture(bgl_DepthTexture, uv).r);\n"
    "  float fDepth = autofocus ? linearize(texture(bgl_DepthTexture, focus).r) : focalDepth;\n"
    "  float f = focalLength;\n"
    "  float d = fDepth * 1000.0;\n"
    "  float o = depth * 1000.0;\n"
    "  float a = (o * f) / (o - f);\n"
    "  float b = (d * f) / (d - f);\n"
    "  float c = (d - f) / (d * fstop * CoC);\n"
    "  float blur = clamp(abs(a - b) * c, 0.0, 1.0);\n"
    "  vec2 noise = rand(uv) * namount * blur;\n"
    "  float w = texel.x * blur * maxblur + noise.x;\n"
    "  float h = texel.y * blur * maxblur + noise.y;\n"
    "  vec4 frame = texture(bgl_RenderedTexture, uv);\n"
    "  vec3 col = frame.rgb;\n"
    "  if (blur >= 0.05) {\n"
    "    float s = 1.0;\n"
    "    for (int i = 1; i <= rings; i++) {\n"
    "      int ringsamples = i * samples;\n"
    "      for (int j = 0; j < ringsamples; j++) {\n"
    "        float step = PI * 2.0 / float(ringsamples);\n"
    "        float pw = cos(float(j) * step) * float(i);\n"
    "        float ph = sin(float(j) * step) * float(i);\n"
    "        float weight = mix(1.0, float(i) / float(rings), bias);\n"
    "        col += color(uv + vec2(pw * w, ph * h), blur) * weight;\n"
    "        s += weight;\n"
    "      }\n"
    "    }\n"
    "    col /= s;\n"
    "  }\n"
    "  out_FragColor = vec4(col, frame.a);\n"
    "}\n";

// Accepts both forms a texture can arrive in. An empty value, or one that does not convert to
// QObject *, goes to readTexture. Otherwise the object is cast, which gives null when it is null
// or is not a Texture, so callers must test the result.
Texture *readTextureObject(const QVariant &value) {
  if (!value.isValid() || !value.canConvert<QObject *>()) return readTexture(value);
  return qobject_cast<Texture *>(value.value<QObject *>());
}

// An input that is unset or of an unsuitable type reads as 0, so start needs no separate test for
// a missing number.
float readFloat(const QVariant &value) {
  return value.canConvert<float>() ? value.toFloat() : 0.0f;
}

}  // namespace

// The order of these calls is the contract with start, which reads the ports by position: 0
// viewport, 1 frame, 2 depth, 3 to 5 the lens values, 6 and 7 the autofocus switch and point. A
// port inserted in the middle shifts the indices after it.
DepthOfFieldRenderPass::DepthOfFieldRenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureFrame), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureDepth), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatFocalDepth), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatFocalLength), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatFStop), QVariant());
  addInput(QString::fromLatin1(Ports::kAutoFocus), QVariant());
  addInput(QString::fromLatin1(Ports::kFocus), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

// The body runs before the members are destroyed, so both objects still exist here. The
// framebuffer is bound first because the attachment is changed on the bound object. A pass that
// never drew has neither object and skips this.
DepthOfFieldRenderPass::~DepthOfFieldRenderPass() {
  if (_framebuffer && _texture) {
    AutoBinder framebufferBound(_framebuffer.get());
    _framebuffer->detach(GL_COLOR_ATTACHMENT0);
  }
}

// Ends in one of three ways: an empty output without a frame, the untouched frame without a depth
// texture, or the pass's own texture holding the blurred image. The GL objects are made lazily, on
// the first call that has both textures.
void DepthOfFieldRenderPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  Texture *frame = readTextureObject(_inputs[1].value);
  if (!frame) {
    _outputs[0].value = QVariant();
    return;
  }
  Texture *depth = readTextureObject(_inputs[2].value);
  if (!depth) {
    // Nothing to measure the distance by: the frame goes on as it is (its
    // reference passes to the consumers).
    _outputs[0].value = textureVariant(frame);
    TextureManager &manager = TextureManager::Instance();
    // The consumers' references are added before this pass gives up its own, so the count cannot
    // drop to zero in between. With two consumers the frame gains two references and then loses
    // one.
    if (_numOutputUsers[0] > 0) manager.addTempTextureRef(frame, _numOutputUsers[0]);
    releaseInputTexture(frame);
    return;
  }
  const float focalDepth = readFloat(_inputs[3].value);
  const float focalLength = readFloat(_inputs[4].value);
  const float fstop = readFloat(_inputs[5].value);
  const bool autofocus = _inputs[6].value.canConvert<bool>() && _inputs[6].value.toBool();
  // A texture coordinate, not a pixel position. The shader uses it only with autofocus on, and a
  // missing value then focuses on the depth at (0, 0).
  const QVector2D focus =
      _inputs[7].value.canConvert<QVector2D>() ? _inputs[7].value.value<QVector2D>() : QVector2D();

  // Remembered before the framebuffer is created, because the same question is asked again below,
  // when the pointer is no longer null.
  const bool first = !_framebuffer;
  if (first) _framebuffer = std::make_unique<FramebufferObject>();
  AutoBinder framebufferBound(_framebuffer.get());
  if (!_texture || size.width() != _width || size.height() != _height) {
    _width = size.width();
    _height = size.height();
    remakeColorTexture(_framebuffer.get(), _texture, _width, _height);
  }
  // Built once for the life of the pass. A resize needs no new program, since the size reaches the
  // shader as uniforms.
  if (first) {
    _program = buildQuadProgram(QString::fromLatin1(kDepthOfFieldFragmentShader));
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(_quad.data(), _program.get());
  }

  _framebuffer->setDrawBuffers();
  glDisable(GL_DEPTH_TEST);
  glViewport(0, 0, _width, _height);
  glClear(GL_COLOR_BUFFER_BIT);
  {
    // The program and both textures stay bound until this block closes, which is before the inputs
    // are released below.
    AutoBinder programBound(_program.get());
    AutoBinder frameBound(frame);
    AutoBinder depthBound(depth);
    const GLenum target = frame->target();
    // The gather samples between texel centres, so the frame is read with linear filters. Its own
    // filters are saved here and put back after the draw, because the texture belongs to others.
    GLint mag = GL_LINEAR, min = GL_LINEAR;
    {
      // The frame's unit is active again after the depth texture's bind.
      frame->bind();
      glGetTexParameteriv(target, GL_TEXTURE_MAG_FILTER, &mag);
      glGetTexParameteriv(target, GL_TEXTURE_MIN_FILTER, &min);
      glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      frame->unbind();
    }
    _program->setUniform(QStringLiteral("bgl_RenderedTexture"), QVariant(frame->unit()));
    _program->setUniform(QStringLiteral("bgl_DepthTexture"), QVariant(depth->unit()));
    // The sample spacing follows the output size, not the frame's: at a width of 800 one step is
    // 1/800 = 0.00125 in texture coordinates.
    _program->setUniform(QStringLiteral("bgl_RenderedTextureWidth"), QVariant(_width));
    _program->setUniform(QStringLiteral("bgl_RenderedTextureHeight"), QVariant(_height));
    // Depths are multiplied by 1000 in the shader before they meet the focal length. With
    // focalDepth 2, focalLength 10, fstop 2 and a pixel at depth 4, the image distances are 10.025
    // and 10.050 and the factor is 16.58, so blur is about 0.42 and the outer ring reaches about
    // 1.25 texels. Below 0.05 the pixel is copied unchanged.
    _program->setUniform(QStringLiteral("focalDepth"), QVariant(focalDepth));
    _program->setUniform(QStringLiteral("focalLength"), QVariant(focalLength));
    _program->setUniform(QStringLiteral("fstop"), QVariant(fstop));
    _program->setUniform(QStringLiteral("autofocus"), QVariant(autofocus));
    _program->setUniform(QStringLiteral("focus"), QVariant(focus));
    {
      AutoBinder quadBound(_quad.data());
      _quad->draw();
    }
    // Bound again so that the frame, not the depth texture, is what the next two calls change.
    frame->bind();
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, mag);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, min);
    frame->unbind();
  }
  // This texture is owned by the pass and not borrowed from the pool, so no references are added
  // for the consumers, unlike the path without depth. It is replaced when the viewport size
  // changes.
  _outputs[0].value = textureVariant(_texture.get());
  // Released last, once the draw has read both textures and the frame has its filters back.
  releaseInputTexture(frame);
  releaseInputTexture(depth);
}

}  // namespace Velmont::Pyx
