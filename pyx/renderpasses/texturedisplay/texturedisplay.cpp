// The texture display passes (see pyx/renderpasses/texturedisplay.h).
#include <pyx/renderpasses/texturedisplay.h>

#include <QColor>
#include <QFileInfo>
#include <QImage>
#include <QVariantList>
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

// Box-filters the texture down to the destination rectangle: each pixel is
// the mean of the step.x by step.y texels from its window position times
// the step, the step being the size ratio rounded and at least 1.
const char kSuperSamplingFragmentShader[] =
    "#version 150\n"
    "#include \"PyxUtilities.glslh\"\n"
    "uniform sampler2D u_SamplerTexture;\n"
    "uniform vec2 u_RenderSize;\n"
    "in vec2 vo_TexCoord;\n"
    "out vec4 out_FragColor;\n"
    "void main() {\n"
    "  vec2 size = vec2(textureSize(u_SamplerTexture, 0));\n"
    "  ivec2 stepSize = max(ivec2(floor(size / u_RenderSize + 0.5)), ivec2(1));\n"
    "  ivec2 base = ivec2(gl_FragCoord.xy) * stepSize;\n"
    "  vec4 sum = vec4(0.0);\n"
    "  for (int y = 0; y < stepSize.y; y++)\n"
    "    for (int x = 0; x < stepSize.x; x++)\n"
    "      sum += texelFetch(u_SamplerTexture, base + ivec2(x, y), 0);\n"
    "  out_FragColor = sum / float(stepSize.x * stepSize.y);\n"
    "}\n";

// The background behind the geometry: the material id is the normal
// texture's alpha made non-negative, less one (-1: no geometry).
const char kBackgroundFragmentShader[] =
    "#version 150\n"
    "uniform sampler2D u_EnvTexture;\n"
    "uniform sampler2D u_FadeTexture;\n"
    "uniform sampler2D u_ColorTexture;\n"
    "uniform sampler2D u_NormalAndMatIdTex;\n"
    "uniform float u_fade1;\n"
    "uniform float u_fade2;\n"
    "uniform float u_fadeFloor;\n"
    "uniform int u_FloorMatId;\n"
    "in vec2 vo_TexCoord;\n"
    "out vec4 out_FragColor;\n"
    "void main() {\n"
    "  vec4 background = texture(u_EnvTexture, vo_TexCoord) * u_fade1 +\n"
    "                    texture(u_FadeTexture, vo_TexCoord) * u_fade2;\n"
    "  int id = int(texture(u_NormalAndMatIdTex, vo_TexCoord).a);\n"
    "  id = abs(id) - 1;\n"
    "  vec4 color = texture(u_ColorTexture, vo_TexCoord);\n"
    "  if (id == -1)\n"
    "    out_FragColor = background;\n"
    "  else if (id == u_FloorMatId)\n"
    "    out_FragColor = color * u_fadeFloor + (1.0 - u_fadeFloor) * background;\n"
    "  else\n"
    "    out_FragColor = color;\n"
    "}\n";

// Any value that does not hold a FramebufferObject gives null, including a QObject of some other
// class, which qobject_cast turns away. start() takes null to mean that no target framebuffer was
// given.
FramebufferObject *readFramebuffer(const QVariant &value) {
  if (!value.isValid() || !value.canConvert<QObject *>()) return nullptr;
  return qobject_cast<FramebufferObject *>(value.value<QObject *>());
}


}  // namespace

// --- TextureToScreenRenderPass ----------------------------------------------

TextureToScreenRenderPass::TextureToScreenRenderPass() {
  // start() reads the inputs by position: 0 is the viewport, 3 the destinations, 4 the target
  // texture, 6 the sources, 7 the target framebuffer. A port added anywhere but at the end shifts
  // those after it and needs new indices in start().
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTexture), QVariant());
  addInput(QString::fromLatin1(Ports::kEnableSuperSampling), QVariant());
  addInput(QString::fromLatin1(Ports::kViewportOut), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureOut), QVariant());
  addInput(QString::fromLatin1(Ports::kLinearFilter), QVariant(false));
  addInput(QString::fromLatin1(Ports::kRects), QVariant());
  addInput(QString::fromLatin1(Ports::kFramebufferOut), QVariant());
}

TextureToScreenRenderPass::~TextureToScreenRenderPass() = default;

// One entry is appended for each list element, so positions survive; start() pairs destinations
// and sources by them. An unset or unusable value gives an empty list, for which start() puts in
// the viewport.
QList<QRect> TextureToScreenRenderPass::rectangles(const QVariant &value) {
  QList<QRect> list;
  if (!value.isValid()) return list;
  if (value.userType() == QMetaType::QRect || value.userType() == QMetaType::QRectF) {
    list.append(value.toRect());
  } else if (value.canConvert<QVariantList>()) {
    const QVariantList elements = value.toList();
    for (const QVariant &element : elements) list.append(readRect(element));
  } else if (value.canConvert<QRect>()) {
    list.append(value.toRect());
  }
  return list;
}

// Drops the objects that start() makes on demand. Program and quad have to go together: start()
// enables the quad's arrays only when it builds a program, so a new quad beside a kept program
// would be drawn without them set up.
void TextureToScreenRenderPass::teardownContextData(RenderCallbacks *) {
  _readFramebuffer.reset();
  _drawFramebuffer.reset();
  _program.reset();
  _quad.reset();
}

void TextureToScreenRenderPass::start(RenderCallbacks *) {
  const QRect viewport = readRect(_inputs[0].value);
  QList<QRect> destinations = rectangles(_inputs[3].value);
  QList<QRect> sources = rectangles(_inputs[6].value);
  if (destinations.isEmpty()) destinations.append(viewport);
  if (sources.isEmpty()) sources.append(viewport);
  // Destination i goes with source i, and the surplus of the longer list is ignored: three
  // destinations and two sources make two pairs. Super-sampling uses the sources only for this
  // count, since its shader works from the size of the whole texture.
  const int pairs = int(qMin(destinations.size(), sources.size()));
  Texture *texture = readTexture(_inputs[1].value);
  Texture *target = readTexture(_inputs[4].value);
  FramebufferObject *targetFramebuffer = readFramebuffer(_inputs[7].value);
  const bool linear = _inputs[5].value.toBool();

  // An unset input keeps the flag of the frame before. A change drops the program, which is built
  // again below only if super-sampling is now on.
  if (_inputs[2].value.isValid()) {
    const bool flag = _inputs[2].value.toBool();
    if (flag != _superSampling) {
      _superSampling = flag;
      _program.reset();
    }
  }

  // The draw below asks the texture for its unit, so a missing one is replaced here. Without
  // super-sampling null is kept and leads to the clear.
  if (_superSampling && !texture) {
    if (!_fallbackTexture) {
      _fallbackTexture = TextureManager::Instance().textureForColor(QColor(Qt::transparent));
    }
    texture = _fallbackTexture;
  }
  if (_superSampling) {
    if (!_quad) _quad = OpenGLDeviceContext::current()->newFullscreenQuad();
    if (!_program) {
      _program = buildQuadProgram(QString::fromLatin1(kSuperSamplingFragmentShader));
      enableQuadArrays(_quad.data(), _program.get());
    }
  }

  if (!_drawFramebuffer) _drawFramebuffer = std::make_unique<FramebufferObject>();
  // The target texture wins over the target framebuffer, and with neither the picture goes to
  // framebuffer 0. GL_COLOR_ATTACHMENT0 is a draw buffer of framebuffer objects only, so the last
  // branch leaves the draw buffer as it is.
  if (target) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _drawFramebuffer->getFBO());
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           target->textureID(), 0);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
  } else if (targetFramebuffer && targetFramebuffer->getFBO() != 0) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, targetFramebuffer->getFBO());
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
  } else {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  }

  if (_superSampling) {
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glEnable(GL_SCISSOR_TEST);
    {
      AutoBinder programBound(_program.get());
      AutoBinder textureBound(texture);
      AutoBinder quadBound(_quad.data());
      for (int i = 0; i < pairs; i++) {
        const QRect &d = destinations[i];
        const QSize size = viewportSize(d);
        glViewport(d.left(), d.top(), size.width(), size.height());
        glScissor(d.left(), d.top(), size.width(), size.height());
        _program->setUniform(QStringLiteral("u_SamplerTexture"), QVariant(texture->unit()));
        // Set for each destination, as the step depends on its size. A 1920 by 1080 texture shown
        // at 960 by 540 gives floor(2 + 0.5) = 2 both ways; the pixel at (10, 4) then averages the
        // four texels from (20, 8) to (21, 9).
        _program->setUniform(QStringLiteral("u_RenderSize"),
                             QVariant(QVector2D(float(size.width()), float(size.height()))));
        _quad->draw();
      }
    }
    glDisable(GL_SCISSOR_TEST);
  } else if (texture) {
    if (!_readFramebuffer) _readFramebuffer = std::make_unique<FramebufferObject>();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, _readFramebuffer->getFBO());
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           texture->textureID(), 0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    for (int i = 0; i < pairs; i++) {
      const QRect &s = sources[i];
      const QRect &d = destinations[i];
      const QSize sourceSize = viewportSize(s), destinationSize = viewportSize(d);
      // Filtering matters only when the blit scales; at equal sizes nearest copies the texels
      // exactly, even if the input asks for linear.
      const GLenum filter = linear && sourceSize != destinationSize ? GL_LINEAR : GL_NEAREST;
      // QRect's right() is left + width - 1, while glBlitFramebuffer wants the edge past the last
      // pixel, hence the + 1: a rectangle 800 wide at 0 has right() 799 and is copied from 0 to
      // 800.
      glBlitFramebuffer(s.left(), s.top(), s.right() + 1, s.bottom() + 1, d.left(), d.top(),
                        d.right() + 1, d.bottom() + 1, GL_COLOR_BUFFER_BIT, filter);
    }
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  } else {
    glClear(GL_COLOR_BUFFER_BIT);
  }

  if (target) {
    // Must come before the unbind that follows: the call works on whatever is bound for drawing,
    // and framebuffer 0 takes no texture. Left attached, the target would be held by the cached
    // framebuffer between frames.
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  releaseInputTexture(texture);
}

// --- TextureLoaderRenderPass ------------------------------------------------

TextureLoaderRenderPass::TextureLoaderRenderPass() {
  addInput(QString::fromLatin1(Ports::kTexturePath), QVariant());
  addOutput(QString::fromLatin1(Ports::kTexture));
}

TextureLoaderRenderPass::~TextureLoaderRenderPass() = default;

// Uploads the image only when the path differs from the last one taken, so a file that changes on
// disk under the same path keeps its old picture. The texture object stays the same across
// uploads.
void TextureLoaderRenderPass::start(RenderCallbacks *) {
  if (!_texture) {
    _texture = std::make_unique<Texture>();
    _texture->setTarget(GL_TEXTURE_2D);
  }
  const QString path = _inputs[0].value.toString();
  if (path != _path) {
    QImage image;
    // A path that is no file or does not decode gives one white pixel. The path is still
    // remembered below, so a failed load is not tried again until the path changes.
    if (QFileInfo(path).isFile() && image.load(path)) {
      // QImage stores the top row first, while OpenGL takes the first row as the bottom one.
      image = image.mirrored(false, true);
    } else {
      image = QImage(1, 1, QImage::Format_ARGB32);
      image.fill(QColor(255, 255, 255, 255));
    }
    // GL_BGRA with unsigned bytes matches the memory layout of ARGB32 on little-endian machines;
    // another format would be uploaded with wrong channels or row lengths.
    if (image.format() != QImage::Format_ARGB32) image = image.convertToFormat(QImage::Format_ARGB32);
    AutoBinder bound(_texture.get());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_BGRA,
                 GL_UNSIGNED_BYTE, image.constBits());
    // glTexImage2D replaces level 0 only; without this the smaller levels would still show the
    // previous image.
    glGenerateMipmap(_texture->target());
    _texture->setReadOnly();
    _path = path;
  }
  _outputs[0].value = textureVariant(_texture.get());
}

// --- BackgroundImageRenderPass ----------------------------------------------

BackgroundImageRenderPass::BackgroundImageRenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureFrame), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureDepth), QVariant());
  addInput(QString::fromLatin1(Ports::kFadeImageUrl1), QVariant());
  addInput(QString::fromLatin1(Ports::kFadeImageUrl2), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatFadeRatio), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatFadeRatio2), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureNormal), QVariant());
  // With the default of -1 no pixel is treated as floor: the shader tests for -1 first, as no
  // geometry, and so does not reach the floor test with that id.
  addInput(QString::fromLatin1(Ports::kIntFloorMaterialId), QVariant(-1));
  addInput(QString::fromLatin1(Ports::kFloatFadeRatioFloor), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

BackgroundImageRenderPass::~BackgroundImageRenderPass() = default;

// The program comes before the quad because enableQuadArrays() needs it. Each member is made only
// when null, so a repeated call adds nothing; start() calls this itself if it finds no
// framebuffer.
void BackgroundImageRenderPass::setup(RenderCallbacks *) {
  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  if (!_program) _program = buildQuadProgram(QString::fromLatin1(kBackgroundFragmentShader));
  if (!_quad) {
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(_quad.data(), _program.get());
  }
}

void BackgroundImageRenderPass::teardown(RenderCallbacks *) {}

void BackgroundImageRenderPass::start(RenderCallbacks *cb) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  _width = size.width();
  _height = size.height();
  // An unset ratio reads as 0. The two image ratios are independent weights and need not add up to
  // 1. With a floor ratio of 0.4, a floor pixel is 0.4 of its colour plus 0.6 of the background.
  const float fade1 = _inputs[5].value.toFloat();
  const float fade2 = _inputs[6].value.toFloat();
  const float fadeFloor = _inputs[9].value.toFloat();
  const int floorId = _inputs[8].value.toInt();
  Texture *color = readTexture(_inputs[1].value);
  Texture *depth = readTexture(_inputs[2].value);
  Texture *normal = readTexture(_inputs[7].value);

  TextureManager &manager = TextureManager::Instance();
  if (!_environmentTexture) {
    _environmentTexture = manager.textureForImage(_inputs[3].value.toString(), TextureFileInfo());
  }
  if (!_fadeTexture) {
    _fadeTexture = manager.textureForImage(_inputs[4].value.toString(), TextureFileInfo());
  }
  if (!_framebuffer) setup(cb);

  // A graph that leaves the colour input unfed gets transparent black there
  // rather than an unbound sampler.
  if (!color) {
    if (!_fallbackTexture) _fallbackTexture = manager.textureForColor(QColor(Qt::transparent));
    color = _fallbackTexture;
  }
  Texture *output = manager.tempTexture(TextureFormat::RGBA16F, _width, _height, -1);
  if (!depth) depth = manager.tempTexture(TextureFormat::DEPTH24_STENCIL8, _width, _height, -1);
  if (!normal) normal = manager.tempTexture(TextureFormat::RGBA16F, _width, _height, -1);

  AutoBinder framebufferBound(_framebuffer.get());
  _framebuffer->attach(output, GL_COLOR_ATTACHMENT0, 0);
  _framebuffer->attach(depth, GL_DEPTH_STENCIL_ATTACHMENT, 0);
  _framebuffer->setDrawBuffers();
  glViewport(0, 0, _width, _height);
  {
    AutoBinder programBound(_program.get());
    AutoBinder depthBound(depth);
    AutoBinder environmentBound(_environmentTexture);
    AutoBinder fadeBound(_fadeTexture);
    AutoBinder normalBound(normal);
    AutoBinder colorBound(color);
    _program->setUniform(QStringLiteral("u_EnvTexture"), QVariant(_environmentTexture->unit()));
    _program->setUniform(QStringLiteral("u_FadeTexture"), QVariant(_fadeTexture->unit()));
    _program->setUniform(QStringLiteral("u_NormalAndMatIdTex"), QVariant(normal->unit()));
    _program->setUniform(QStringLiteral("u_ColorTexture"), QVariant(color->unit()));
    _program->setUniform(QStringLiteral("u_FloorMatId"), QVariant(floorId));
    _program->setUniform(QStringLiteral("u_fade1"), QVariant(fade1));
    _program->setUniform(QStringLiteral("u_fade2"), QVariant(fade2));
    _program->setUniform(QStringLiteral("u_fadeFloor"), QVariant(fadeFloor));
    // The depth texture is attached but must come out unchanged, so tests and writes of depth and
    // stencil are off. The pass does not restore these settings: a later pass that clears or
    // writes depth has to turn the depth mask on first, since glClear obeys it too.
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glDisable(GL_STENCIL_TEST);
    glStencilFunc(GL_EQUAL, 0, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glStencilMask(0);
    AutoBinder quadBound(_quad.data());
    _quad->draw();
  }
  publishBorrowedOutput(_outputs[0].value, _numOutputUsers.value(0), _framebuffer.get(),
                        GL_COLOR_ATTACHMENT0);
  // Detached before its reference is given up, since a pooled texture may be handed out again
  // while this framebuffer would still hold it.
  _framebuffer->detach(GL_DEPTH_STENCIL_ATTACHMENT);
  manager.releaseTempTextureRef(depth, 1);
  releaseInputTexture(color);
  // A borrowed stand-in goes back to the pool; a given normal texture loses
  // the reference this pass held as its consumer.
  releaseInputTexture(normal);
}

}  // namespace Velmont::Pyx
