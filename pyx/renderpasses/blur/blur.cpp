// The separable blur passes (see pyx/renderpasses/blur.h).
#include <pyx/renderpasses/blur.h>

#include <cmath>

#include <QVector2D>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>

namespace Velmont::Pyx {

namespace {

// What every blur text shares: the tables and the blur of a texture along
// stepVec, one linear fetch on each side per table entry after the centre.
const char kBlurCommon[] = R"(#version 150
uniform float weight[SAMPLES_COUNT];
uniform float offset[SAMPLES_COUNT];
uniform vec2 stepVec;
in vec2 vo_TexCoord;
out vec4 o_Output;
vec4 blur(sampler2D source, vec2 tc) {
  vec4 sum = weight[0] * texture(source, tc);
  for (int i = 1; i < SAMPLES_COUNT; i++)
    sum += weight[i] * (texture(source, tc + offset[i] * stepVec) +
                        texture(source, tc - offset[i] * stepVec));
  return sum;
}
)";

// The Gaussian pass and the blend pass's first step: with STENCIL_MASK only
// pixels whose alpha is above 0 are blurred.
const char kBaseMain[] = R"(
uniform sampler2D u_Input;
uniform float u_ResolutionDivider;
void main() {
  vec4 centre = texture(u_Input, vo_TexCoord);
#ifdef STENCIL_MASK
  o_Output = centre.a > 0.0 ? blur(u_Input, vo_TexCoord) : centre;
#else
  o_Output = blur(u_Input, vo_TexCoord);
#endif
}
)";

// The blend pass's second step, where the sum is a plain addition, alpha included, with no clamp
// in the shader. Where the half-blurred texture has alpha 0 its own texel is added in place of a
// blur, so a missing blur frame, filled in as (0, 0, 0, 0), leaves the original unchanged.
const char kBlendBlurAndAddMain[] = R"(
uniform sampler2D u_Blurred;
uniform sampler2D u_Original;
void main() {
  vec4 centre = texture(u_Blurred, vo_TexCoord);
  vec4 original = texture(u_Original, vo_TexCoord);
  o_Output = original + (centre.a > 0.0 ? blur(u_Blurred, vo_TexCoord) : centre);
}
)";

// A texel passes whole, alpha included, or becomes (0, 0, 0, 0). The luma factors add up to 1, so
// white has luma 1.0, while pure blue has 0.0721 and is dropped by a threshold of 0.1.
const char kThresholdFragmentShader[] = R"(#version 150
uniform sampler2D u_Input;
uniform float glow_threshold;
in vec2 vo_TexCoord;
out vec4 o_Output;
void main() {
  vec4 c = texture(u_Input, vo_TexCoord);
  float luma = dot(c.rgb, vec3(0.2125, 0.7154, 0.0721));
  o_Output = luma >= glow_threshold ? c : vec4(0.0);
}
)";

// The combine pass's first step. It scales by glow_amount and kCombineBlurAndAddMain scales again,
// so the glow reaches the result times the square of the amount: 0.5 comes out as 0.25.
const char kCombineBlurOnlyMain[] = R"(
uniform sampler2D u_Blurred;
uniform float glow_amount;
void main() { o_Output = glow_amount * blur(u_Blurred, vo_TexCoord); }
)";

// Neither combine text tests alpha, unlike those of the blend pass: a texel the threshold turned
// to alpha 0 still gathers light from its neighbours, which is how the glow spreads past the
// bright area.
const char kCombineBlurAndAddMain[] = R"(
uniform sampler2D u_Blurred;
uniform sampler2D u_Original;
uniform float glow_amount;
void main() {
  o_Output = texture(u_Original, vo_TexCoord) + glow_amount * blur(u_Blurred, vo_TexCoord);
}
)";

// The shared part goes first because GLSL wants #version ahead of other statements and because
// main calls the blur function defined there.
QString blurText(const char *main) {
  return QString::fromLatin1(kBlurCommon) + QString::fromLatin1(main);
}

// The caller holds one reference to the result and gives it back through release().
Texture *borrowRGBA16F(int width, int height) {
  return TextureManager::Instance().tempTexture(TextureFormat::RGBA16F, width, height, -1);
}

// A borrowed 1 x 1 texture holding one texel of the given colour, for a
// missing input.  The pool's texture keeps its format: the texel is
// written into its storage, not a new storage made.
Texture *borrowSolid(float r, float g, float b, float a) {
  Texture *t = borrowRGBA16F(1, 1);
  if (!t) return nullptr;
  const float texel[4] = {r, g, b, a};
  AutoBinder bound(t);
  // One texel is enough for a source of any size: with edge clamping each coordinate samples the
  // same value.
  glTexSubImage2D(t->target(), 0, 0, 0, 1, 1, GL_RGBA, GL_FLOAT, texel);
  return t;
}

// Accepts null, so the start methods can drop inputs that were not connected without testing them
// first.
void release(Texture *texture) {
  if (texture) TextureManager::Instance().releaseTempTextureRef(texture, 1);
}

// Publishes a texture on an output with one reference per consumer; the
// caller still drops its own.
void publishTexture(QVariant &output, int users, Texture *input) {
  // Clearing the output keeps a texture published by an earlier run from being read again.
  if (!input) {
    output = QVariant();
    return;
  }
  output = textureVariant(input);
  // The caller's own reference is still held here, so the count cannot fall to zero in between:
  // with 2 consumers it rises by 2, and the caller's release then leaves those 2.
  if (users > 0) TextureManager::Instance().addTempTextureRef(input, users);
}

}  // namespace

// Any value but 0 makes makeShaderProgram define STENCIL_MASK. Of the texts here only kBaseMain
// looks at that define.
BlurBaseRenderPass::BlurBaseRenderPass(float stencilMask) : _stencilMask(stencilMask) {}

BlurBaseRenderPass::~BlurBaseRenderPass() = default;

void BlurBaseRenderPass::calculateBlurWeights() {
  _weights.clear();
  _offsets.clear();
  const float r = _radius;
  // The small addition keeps sigma above zero at radius 0, where the loop stops after the centre
  // and the table is the single weight 1.
  const float sigma = r + 0.0001f;
  const double factor = 1.0 / (std::sqrt(2.0 * M_PI) * double(sigma));
  QVector<float> raw;
  for (int i = 0;; i++) {
    // Stopping only at an odd index leaves an odd number of values, the centre plus whole pairs.
    // For radius 2 the limit is 4, but index 4 is even and is kept, and 5 ends the loop.
    if (float(i) >= 2.0f * r && i % 2 == 1) break;
    const float exponent = float(-double(i) * i / (2.0 * double(sigma) * sigma));
    raw.push_back(float(std::exp(double(exponent)) * factor));
  }
  const int n = raw.size();
  // The centre counts once and the others twice, since the shader fetches them on both sides.
  // Dividing by this sum makes the full kernel add up to 1, so the blur keeps the overall
  // brightness.
  float sum = raw[0];
  for (int i = 1; i < n; i++) sum += 2.0f * raw[i];
  for (float &w : raw) w /= sum;
  _weights.push_back(raw[0]);
  _offsets.push_back(0.0f);
  for (int j = 1; j < (n + 1) / 2; j++) {
    const int k = 2 * j - 1;
    const float w = raw[k] + raw[k + 1];
    _weights.push_back(w);
    // A linear fetch at this weighted mean returns the two texels mixed in the ratio raw[k] to
    // raw[k + 1], so one fetch times w equals two separate ones. That holds only with the linear
    // filter set by prepareSource.
    _offsets.push_back((float(k) * raw[k] + float(k + 1) * raw[k + 1]) / w);
  }
}

// The table size is compiled in as the length of the uniform arrays, so calculateBlurWeights must
// run first, and a blur program has to be rebuilt when the radius changes.
std::unique_ptr<ShaderProgram> BlurBaseRenderPass::makeShaderProgram(const QString &fragment) const {
  auto program = std::make_unique<ShaderProgram>();
  GLSLMacroProcessor macros;
  if (_stencilMask != 0.0f) macros.addDefine(QStringLiteral("STENCIL_MASK"), QStringLiteral("1"));
  macros.addDefine(_samplesCountDefine,
                   QString::number(_weights.isEmpty() ? 1 : int(_weights.size())));
  program->setMacroProcessor(&macros);
  program->setFragDataLocations(QStringList{QStringLiteral("out_FragColor")});
  program->addShader(GL_VERTEX_SHADER, getBaseVertexShaderSource(), QString());
  program->addShader(GL_FRAGMENT_SHADER, fragment, QString());
  program->compile();
  program->link();
  // The processor is a local object and the program outlives it, so the pointer is taken back
  // before returning.
  program->setMacroProcessor(nullptr);
  return program;
}

QString BlurBaseRenderPass::getBaseVertexShaderSource() {
  return QString::fromLatin1(kFullscreenVertexShader);
}

QString BlurBaseRenderPass::getBaseFragmentShaderSource() { return blurText(kBaseMain); }

// Made on first use and kept for later runs, because both need a current GL context, which start
// has and the constructor may not.
void BlurBaseRenderPass::ensureTargets() {
  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  if (!_quad) _quad = OpenGLDeviceContext::current()->fullscreenQuad();
}

// Linear filtering is what the merged offsets rely on. Clamping makes fetches past the border
// repeat the edge texel instead of bringing in colour from the opposite side. The settings belong
// to the texture and stay on it after the draw.
void BlurBaseRenderPass::prepareSource(Texture *texture) {
  AutoBinder bound(texture);
  const GLenum target = texture->target();
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Expects the program to be bound, as drawStep does, and built from the present tables, so that
// the array lengths agree.
void BlurBaseRenderPass::setTables(ShaderProgram *program, float stepX, float stepY) const {
  program->setUniform(QStringLiteral("weight"), _weights);
  program->setUniform(QStringLiteral("offset"), _offsets);
  program->setUniform(QStringLiteral("stepVec"), QVariant(QVector2D(stepX, stepY)));
}

// The caller must have bound _framebuffer and the program. Depth testing and depth writes are left
// off afterwards.
void BlurBaseRenderPass::drawInto(Texture *target, ShaderProgram *program) {
  _framebuffer->attach(target, GL_COLOR_ATTACHMENT0, 0);
  _framebuffer->setDrawBuffers();
  glDisable(GL_DEPTH_TEST);
  glDepthMask(GL_FALSE);
  // A clear ignores the stencil test, so pixels that the test rejects in the draw below keep the
  // clear colour.
  glClear(GL_COLOR_BUFFER_BIT);
  // Done for each draw because several programs take turns on the one quad.
  enableQuadArrays(_quad.data(), program);
  {
    AutoBinder quadBound(_quad.data());
    _quad->draw();
  }
  // The target is often the next step's source, and a texture must not be sampled while it is
  // attached for drawing.
  _framebuffer->detach(GL_COLOR_ATTACHMENT0);
}

// One blur step along one axis. The original may be null and a negative glowAmount leaves its
// uniform unset, for programs that declare neither.
void BlurBaseRenderPass::drawStep(ShaderProgram *program, const QString &sourceName,
                                  Texture *source, Texture *original, Texture *target,
                                  float stepX, float stepY, float glowAmount) {
  AutoBinder programBound(program);
  prepareSource(source);
  AutoBinder sourceBound(source);
  program->setUniform(sourceName, QVariant(source->unit()));
  // Held by pointer so that the optional binding lasts until the draw is done.
  std::unique_ptr<AutoBinder> originalBound;
  if (original) {
    originalBound = std::make_unique<AutoBinder>(original);
    program->setUniform(QStringLiteral("u_Original"), QVariant(original->unit()));
  }
  if (glowAmount >= 0.0f) program->setUniform(QStringLiteral("glow_amount"), QVariant(glowAmount));
  setTables(program, stepX, stepY);
  drawInto(target, program);
}

GaussianBlurRenderPass::GaussianBlurRenderPass(float stencilMask)
    : BlurBaseRenderPass(stencilMask) {
  // start reads the inputs by position, so the order of these calls fixes the indices 0 to 5.
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureInput), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatBlurRadius), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatResolutionDivider), QVariant(1.0f));
  addInput(QString::fromLatin1(Ports::kTextureStencil), QVariant());
  // A negative material switches the stencil off even when a stencil texture is connected.
  addInput(QString::fromLatin1(Ports::kIntStencilMaterial), QVariant(-1));
  addOutput(QString::fromLatin1(Ports::kTextureOutput));
}

GaussianBlurRenderPass::~GaussianBlurRenderPass() = default;

// Blurs along x into one borrowed texture, then along y into a second, which is published.
// Splitting the axes costs two short rows of fetches per pixel instead of a full square.
void GaussianBlurRenderPass::start(RenderCallbacks *) {
  const float radius = _inputs[2].value.toFloat();
  // The lower bound rules out a division by zero and negative sizes.
  const float divider = std::max(_inputs[3].value.toFloat(), 0.01f);
  Texture *input = readTexture(_inputs[1].value);
  Texture *stencil = readTexture(_inputs[4].value);
  if (radius != _radius || !_program) {
    _radius = radius;
    calculateBlurWeights();
    _program = makeShaderProgram(getBaseFragmentShaderSource());
  }
  const QSize viewport = viewportSize(readRect(_inputs[0].value));
  // The fraction is cut off: 801 pixels at divider 2 give 400, and 1 pixel gives 0, which takes
  // the early exit below.
  const int width = int(float(viewport.width()) / divider);
  const int height = int(float(viewport.height()) / divider);
  // Nothing to blur, or no pixels to blur into: the input itself.
  if (radius <= 1.0f || width < 1 || height < 1) {
    publishTexture(_outputs[0].value, _numOutputUsers[0], input);
    release(input);
    release(stencil);
    return;
  }
  const int material = _inputs[5].value.toInt();
  const bool useStencil = stencil && material >= 0;
  TextureManager &manager = TextureManager::Instance();
  // With a stencil the caller's texture is attached instead, so nothing is borrowed and the
  // release at the end gets null.
  Texture *depthStencil =
      useStencil ? nullptr : manager.tempTexture(TextureFormat::DEPTH24_STENCIL8, width, height, -1);
  Texture *source = input ? input : borrowSolid(0.0f, 0.0f, 0.0f, 1.0f);
  ensureTargets();

  // The targets are smaller than the viewport when the divider is above 1:
  // draw into the whole target and put the caller's viewport back after.
  GLint saved[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, saved);
  glViewport(0, 0, width, height);
  if (useStencil) {
    glEnable(GL_STENCIL_TEST);
    // Material 0 matches stencil value 1, which leaves 0 for pixels of no material. Eight bits
    // tell materials 0 to 254 apart.
    glStencilFunc(GL_EQUAL, material + 1, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glStencilMask(0);
  }
  Texture *a = borrowRGBA16F(width, height);
  Texture *b = borrowRGBA16F(width, height);
  {
    AutoBinder framebufferBound(_framebuffer.get());
    _framebuffer->attach(useStencil ? stencil : depthStencil, GL_DEPTH_STENCIL_ATTACHMENT, 0);
    {
      AutoBinder programBound(_program.get());
      _program->setUniform(QStringLiteral("u_ResolutionDivider"), QVariant(divider));
    }
    // The step is one texel of the target, not of the source: at divider 2 a viewport-sized input
    // is sampled two of its texels apart.
    drawStep(_program.get(), QStringLiteral("u_Input"), source, nullptr, a, 1.0f / float(width),
             0.0f);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    drawStep(_program.get(), QStringLiteral("u_Input"), a, nullptr, b, 0.0f,
             1.0f / float(height));
    _framebuffer->detach(GL_DEPTH_STENCIL_ATTACHMENT);
    if (useStencil) {
      glDisable(GL_STENCIL_TEST);
      glStencilMask(0);
    }
    publishTexture(_outputs[0].value, _numOutputUsers[0], b);
  }
  glViewport(saved[0], saved[1], std::max(saved[2], 0), std::max(saved[3], 0));
  release(b);
  release(a);
  if (source != input) release(source);
  release(input);
  release(depthStencil);
  release(stencil);
}

// The mask value 1 makes the first step skip pixels of alpha 0.
StencilBlurAndBlendRenderPass::StencilBlurAndBlendRenderPass() : BlurBaseRenderPass(1.0f) {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureNormalFrame), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatBlurRadius), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureBlurFrame), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureOutput));
}

StencilBlurAndBlendRenderPass::~StencilBlurAndBlendRenderPass() = default;

void StencilBlurAndBlendRenderPass::drawWithBlurOnlyShader(Texture *source, Texture *target) {
  drawStep(_program.get(), QStringLiteral("u_Input"), source, nullptr, target, 1.0f / float(_width),
           0.0f);
}

void StencilBlurAndBlendRenderPass::drawWithBlurAndAddShader(Texture *blurred, Texture *original,
                                                             Texture *target) {
  drawStep(_blurAndAddProgram.get(), QStringLiteral("u_Blurred"), blurred, original, target, 0.0f,
           1.0f / float(_height));
}

// Blurs the blur frame along x, then along y while adding the normal frame, at full viewport size.
void StencilBlurAndBlendRenderPass::start(RenderCallbacks *cb) {
  const float radius = _inputs[2].value.toFloat();
  BlurBaseRenderPass::start(cb);
  Texture *normal = readTexture(_inputs[1].value);
  Texture *blurFrame = readTexture(_inputs[3].value);
  const QSize size = viewportSize(readRect(_inputs[0].value));
  // The normal frame passes through alone here; the blur frame is not added.
  if (radius <= 0.0f || size.width() < 1 || size.height() < 1) {
    publishTexture(_outputs[0].value, _numOutputUsers[0], normal);
    release(normal);
    release(blurFrame);
    return;
  }
  // Both programs have the table length compiled in, so they are rebuilt together.
  if (radius != _radius || !_program || !_blurAndAddProgram) {
    _radius = radius;
    calculateBlurWeights();
    _program = makeShaderProgram(getBaseFragmentShaderSource());
    _blurAndAddProgram = makeShaderProgram(blurText(kBlendBlurAndAddMain));
  }
  // The two draw helpers derive their texel steps from these members, so they must be set before
  // either is called.
  _width = size.width();
  _height = size.height();
  Texture *normalSource = normal ? normal : borrowSolid(0.0f, 0.0f, 0.0f, 0.0f);
  Texture *blurSource = blurFrame ? blurFrame : borrowSolid(0.0f, 0.0f, 0.0f, 0.0f);
  ensureTargets();
  AutoBinder framebufferBound(_framebuffer.get());
  Texture *t1 = borrowRGBA16F(_width, _height);
  drawWithBlurOnlyShader(blurSource, t1);
  // The second step reads only t1 and the normal frame, so the blur input can go back before t2 is
  // borrowed.
  if (blurSource != blurFrame) release(blurSource);
  release(blurFrame);
  Texture *t2 = borrowRGBA16F(_width, _height);
  drawWithBlurAndAddShader(t1, normalSource, t2);
  publishTexture(_outputs[0].value, _numOutputUsers[0], t2);
  release(t2);
  if (normalSource != normal) release(normalSource);
  release(normal);
  release(t1);
}

BlurAndCombineRenderPass::BlurAndCombineRenderPass() : BlurBaseRenderPass(1.0f) {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureNormalFrame), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatBlurRadius), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatGlowThreshold), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatGlowAmount), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureBlurFrame), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureOutput));
}

BlurAndCombineRenderPass::~BlurAndCombineRenderPass() = default;

// Does not go through drawStep: there are no tables to set, and start has already prepared the
// source.
void BlurAndCombineRenderPass::drawWithThresholdShader(Texture *source, Texture *target) {
  ShaderProgram *program = _thresholdProgram.get();
  AutoBinder programBound(program);
  AutoBinder sourceBound(source);
  program->setUniform(QStringLiteral("u_Input"), QVariant(source->unit()));
  program->setUniform(QStringLiteral("glow_threshold"), QVariant(_glowThreshold));
  drawInto(target, program);
}

void BlurAndCombineRenderPass::drawWithBlurOnlyShader(Texture *source, Texture *target) {
  drawStep(_program.get(), QStringLiteral("u_Blurred"), source, nullptr, target,
           1.0f / float(_width), 0.0f, _glowAmount);
}

void BlurAndCombineRenderPass::drawWithBlurAndAddShader(Texture *blurred, Texture *original,
                                                        Texture *target) {
  drawStep(_blurAndAddProgram.get(), QStringLiteral("u_Blurred"), blurred, original, target, 0.0f,
           1.0f / float(_height), _glowAmount);
}

// Runs up to three draws: an optional threshold, the blur along x, then the blur along y with the
// normal frame added.
void BlurAndCombineRenderPass::start(RenderCallbacks *cb) {
  const float radius = _inputs[2].value.toFloat();
  _glowThreshold = _inputs[3].value.toFloat();
  _glowAmount = _inputs[4].value.toFloat();
  BlurBaseRenderPass::start(cb);
  Texture *normal = readTexture(_inputs[1].value);
  Texture *blurFrame = readTexture(_inputs[5].value);
  const QSize size = viewportSize(readRect(_inputs[0].value));
  if (radius <= 0.0f || _glowAmount <= 0.0f || size.width() < 1 || size.height() < 1) {
    publishTexture(_outputs[0].value, _numOutputUsers[0], normal);
    release(normal);
    release(blurFrame);
    return;
  }
  if (radius != _radius || !_program || !_blurAndAddProgram) {
    _radius = radius;
    calculateBlurWeights();
    _program = makeShaderProgram(blurText(kCombineBlurOnlyMain));
    _blurAndAddProgram = makeShaderProgram(blurText(kCombineBlurAndAddMain));
  }
  // This text uses no tables, so the program survives changes of radius.
  if (!_thresholdProgram) _thresholdProgram = makeShaderProgram(QString::fromLatin1(kThresholdFragmentShader));
  _width = size.width();
  _height = size.height();
  Texture *normalSource = normal ? normal : borrowSolid(0.0f, 0.0f, 0.0f, 0.0f);
  Texture *source = blurFrame ? blurFrame : borrowSolid(0.0f, 0.0f, 0.0f, 0.0f);
  // drawStep prepares its blur source but not the original, so the normal frame is set up here.
  prepareSource(normalSource);
  prepareSource(source);
  ensureTargets();
  AutoBinder framebufferBound(_framebuffer.get());
  Texture *t = borrowRGBA16F(_width, _height);
  // At a threshold of 0 any texel of non-negative luma would pass, so the extra draw is skipped.
  if (_glowThreshold > 0.0f) {
    drawWithThresholdShader(source, t);
    if (source != blurFrame) release(source);
    release(blurFrame);
    // From here source is the borrowed, thresholded texture. With blurFrame null, the test after
    // the blur sees them differ and releases source once. Without a threshold a real blur frame
    // equals source there, and is released by the statement after the test instead.
    blurFrame = nullptr;
    source = t;
    t = borrowRGBA16F(_width, _height);
  }
  drawWithBlurOnlyShader(source, t);
  if (source != blurFrame) release(source);
  release(blurFrame);
  Texture *t4 = borrowRGBA16F(_width, _height);
  drawWithBlurAndAddShader(t, normalSource, t4);
  publishTexture(_outputs[0].value, _numOutputUsers[0], t4);
  release(t4);
  if (normalSource != normal) release(normalSource);
  release(normal);
  release(t);
}

}  // namespace Velmont::Pyx
