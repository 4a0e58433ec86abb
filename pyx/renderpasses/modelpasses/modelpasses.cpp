// The model, forward and wireframe passes (see pyx/renderpasses/modelpasses.h).
#include <pyx/renderpasses/modelpasses.h>

#include <QColor>

#include <pyx/gl/bindable.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>

namespace Velmont::Pyx {

namespace {

// Draws a model into off-screen textures in several ways and publishes the results on output ports
// for other passes. One pass writes material colours, normals, depth and ids, one a lit colour,
// one blends see-through surfaces over opaque ones, and one turns an id texture into edge lines.
// On start a pass reads its inputs, readies its targets and any program it lacks, draws, then sets
// its outputs. The three model passes keep their textures until the viewport size changes, while
// the edge pass borrows one from the texture manager.
const char kModelVertexShader[] = R"(#version 150
#instancedata "InstanceInfo"
uniform mat4 u_ProjectionMatrix;
uniform mat4 u_CameraMatrix;
uniform mat4 u_NormalMatrix;
in vec3 va_Vertex;
in vec3 va_Normal;
in vec2 va_TexCoord;
out vec3 vo_Normal;
out vec2 vo_TexCoord;
void main() {
  gl_Position = u_ProjectionMatrix * u_CameraMatrix * getModelMatrix() * vec4(va_Vertex, 1.0);
  mat4 normalMatrix = u_NormalMatrix * getModelNormalMatrix();
  vo_Normal = (normalMatrix * vec4(va_Normal, 1.0)).xyz;
  vo_TexCoord = va_TexCoord;
}
)";

// "//DODA " marks the line the discard variant turns into code.
const char kModelFragmentShader[] = R"(#version 150
#instancedata "OBJMaterial"
#include "TextureManager.glslh"
in vec3 vo_Normal;
in vec2 vo_TexCoord;
out vec4 out_Kd;
out vec4 out_Ks;
out vec3 out_Normal;
out vec4 out_Id;
void main() {
  vec4 diffuse = managedTexture(getMap_Kd(), vo_TexCoord);
//DODA if (diffuse.a <= 0.01) discard;
  out_Kd = vec4(getKd() * diffuse.rgb, getD());
  out_Ks = vec4(getKs() * managedTexture(getMap_Ks(), vo_TexCoord).rgb, getNs());
  out_Normal = normalize(vo_Normal);
  out_Id = vec4(float(gl_PrimitiveID) + 1.0);
}
)";

// The normal matrix is worked out here from camera and model. The inverse transpose of an affine
// matrix has 0, 0, 0, 1 as its last column, so the 1.0 in the normal's w cannot shift xyz.
const char kForwardVertexShader[] = R"(#version 150
#instancedata "InstanceInfo"
uniform mat4 u_ProjectionMatrix;
uniform mat4 u_CameraMatrix;
in vec3 va_Vertex;
in vec3 va_Normal;
in vec2 va_TexCoord;
out vec3 vo_Normal;
out vec2 vo_TexCoord;
void main() {
  mat4 modelView = u_CameraMatrix * getModelMatrix();
  gl_Position = u_ProjectionMatrix * modelView * vec4(va_Vertex, 1.0);
  vo_Normal = (transpose(inverse(modelView)) * vec4(va_Normal, 1.0)).xyz;
  vo_TexCoord = va_TexCoord;
}
)";

// The lit colour of the forward and transparency stages: Blinn-Phong of
// one directional light seen along +z, N not renormalised.
const char kLitColour[] = R"(#version 150
#instancedata "OBJMaterial"
#include "TextureManager.glslh"
in vec3 vo_Normal;
in vec2 vo_TexCoord;
vec3 litColour() {
  vec3 Kd = getKd() * managedTexture(getMap_Kd(), vo_TexCoord).rgb;
  vec3 Ks = getKs() * managedTexture(getMap_Ks(), vo_TexCoord).rgb;
  vec3 L = normalize(vec3(100.0, 100.0, 100.0));
  vec3 H = normalize(L + vec3(0.0, 0.0, 1.0));
  vec3 N = vo_Normal;
  return max(0.0, dot(N, L)) * Kd + pow(max(0.0, dot(N, H)), getNs()) * Ks;
}
)";

// Joined after kLitColour, which already holds the #version line, the inputs and litColour(). GLSL
// wants #version ahead of other code, so the tails that follow carry none.
const char kForwardFragment[] = R"(
out vec4 out_FragColor;
out vec4 out_Id;
void main() {
  out_FragColor = vec4(litColour(), getD());
  out_Id = vec4(float(gl_PrimitiveID) + 1.0);
}
)";

// A material with getD() of 0.99 is discarded and one of 1.0 stays. A discarded fragment writes no
// depth either, so see-through surfaces leave no mark in the depth that the accumulation stage
// tests against.
const char kOpaqueFragment[] = R"(
out vec4 out_FragColor;
void main() {
  float alpha = getD();
  if (alpha < 1.0) discard;
  out_FragColor = vec4(litColour(), alpha);
}
)";

// Depth gives the weight: at z 0.5 it is 0.5 to the power -5, or 32, and at z 1.0 it is 1, so
// nearer surfaces count for more. The second output goes to a one-channel target, which keeps only
// red.
const char kAccumulationFragment[] = R"(
out vec4 out_FragColor[2];
void main() {
  float alpha = getD();
  float w = pow(abs(gl_FragCoord.z), -5.0);
  out_FragColor[0] = vec4(litColour() * w, alpha);
  out_FragColor[1] = vec4(alpha * w);
}
)";

// texelFetch takes pixel positions, so both textures must have the size of the target. Where no
// see-through surface was drawn, colour and weights are 0; the clamp to 1e-4 makes the division
// give 0 instead of an undefined value.
const char kCompositeFragmentShader[] = R"(#version 150
uniform sampler2D u_SamplerA;
uniform sampler2D u_SamplerB;
out vec4 out_FragColor;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 accumulated = texelFetch(u_SamplerA, p, 0);
  float weights = texelFetch(u_SamplerB, p, 0).r;
  out_FragColor = vec4(accumulated.rgb / clamp(weights, 1e-4, 5e4), accumulated.a);
}
)";

const char kWireframeFragmentShader[] = R"(#version 150
uniform sampler2D u_IdSampler;
uniform int u_IdSamplerWidth;
uniform int u_IdSamplerHeight;
uniform vec4 u_WireframeColour;
in vec2 vo_TexCoord;
out vec4 out_FragColor;
ivec4 idAt(vec2 offset) {
  return ivec4(floor(texture(u_IdSampler, vo_TexCoord + offset) + 0.1));
}
void main() {
  float dx = 1.0 / float(u_IdSamplerWidth);
  float dy = 1.0 / float(u_IdSamplerHeight);
  ivec4 s = idAt(vec2(0.0));
  vec2 offsets[8] = vec2[8](vec2(-dx, -dy), vec2(-dx, dy), vec2(dx, -dy), vec2(dx, dy),
                            vec2(-dx, 0.0), vec2(0.0, -dy), vec2(0.0, dy), vec2(dx, 0.0));
  float sum = 0.0;
  for (int i = 0; i < 8; i++) {
    ivec4 n = idAt(offsets[i]);
    if (n.r != s.r)
      sum += 1.0;
    else if (abs(float(n.b - s.b)) > 1.0 / 256.0)
      sum += 0.33;
  }
  out_FragColor = u_WireframeColour * (sum / 8.0);
}
)";

// The four inputs of the passes that draw a model: viewport, projection,
// camera, model.
void declareModelInputs(RenderPassHelper &pass) {
  // The order is fixed: the model passes read these by index, from 0 for the viewport to 3 for the
  // model, so further inputs have to come after them.
  pass.addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  pass.addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  pass.addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  pass.addInput(QString::fromLatin1(Ports::kGPUModelGeometry), QVariant());
}

}  // namespace

// Gives an empty string when no plan is registered under the name. The passes keep a program once
// built, so a plan must be registered before that first build to have an effect.
QString instanceDataPlanCode(const char *name) {
  InstanceDataPlan *plan = InstanceDataRegistry::Instance().getPlan(QString::fromLatin1(name));
  return plan ? plan->glslc() : QString();
}

// Links the caller's two sources with the shared pieces. The sources call getters such as
// getModelMatrix() and getKd() without defining them, and name their plans in #instancedata lines,
// so those names must agree with the two plans added here.
std::unique_ptr<ShaderProgram> buildModelProgram(const QString &vertex, const QString &fragment,
                                                 const QStringList &outputs) {
  auto program = std::make_unique<ShaderProgram>();
  // OpenGL applies output locations only at the next link, so this has to come before link().
  // Callers list the names in the order of their colour attachments.
  program->setFragDataLocations(outputs);
  program->addShader(GL_VERTEX_SHADER, vertex);
  program->addShader(GL_VERTEX_SHADER, instanceDataPlanCode("InstanceInfo"));
  program->addShaderFromFile(GL_VERTEX_SHADER, QStringLiteral("PyxUtilities.glslc"));
  program->addShader(GL_FRAGMENT_SHADER, fragment);
  program->addShader(GL_FRAGMENT_SHADER, instanceDataPlanCode("OBJMaterial"));
  program->addShaderFromFile(GL_FRAGMENT_SHADER, QStringLiteral("TextureManager.glslc"));
  program->addShaderFromFile(GL_FRAGMENT_SHADER, QStringLiteral("PyxUtilities.glslc"));
  program->compile();
  program->link();
  return program;
}

// --- ModelRenderPass ---------------------------------------------------------

ModelRenderPass::ModelRenderPass()
    : _plan{{"out_Kd", GL_RGBA32F}, {"out_Ks", GL_RGBA32F}, {"out_Normal", GL_RGB32F},
            {"out_Id", GL_R32F}} {
  declareModelInputs(*this);
  // start fills the outputs by index, so this order is tied to the assignments at its end.
  addOutput(QString::fromLatin1(Ports::kTextureDiffuse));
  addOutput(QString::fromLatin1(Ports::kTextureSpecular));
  addOutput(QString::fromLatin1(Ports::kTextureNormal));
  addOutput(QString::fromLatin1(Ports::kTextureDepth));
  addOutput(QString::fromLatin1(Ports::kTextureId));
}

// Takes the textures off the framebuffer before the members that own them are destroyed. The
// framebuffer is still null if start never ran, which detachFramebuffer accepts.
ModelRenderPass::~ModelRenderPass() { detachFramebuffer(_framebuffer.get()); }

// Takes ownership and destroys the program held before. After a null pointer the next start builds
// the default program.
void ModelRenderPass::setShaderProgram(ShaderProgram *program) { _program.reset(program); }

// With no model it still clears and publishes, so users get empty textures of the right size and
// not the picture of an earlier model.
void ModelRenderPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  const QMatrix4x4 projection = readMatrix(_inputs[1].value);
  const QMatrix4x4 camera = readMatrix(_inputs[2].value);
  // The inverse transpose keeps normals at right angles to their surfaces under uneven scaling.
  // Qt's inverted() gives identity for a matrix that has no inverse.
  const QMatrix4x4 normalMatrix = camera.inverted().transposed();
  GPUModel *model = readGPUModel(_inputs[3].value);

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  AutoBinder framebufferBound(_framebuffer.get());
  if (size.width() != _lastWidth || size.height() != _lastHeight) {
    _lastWidth = size.width();
    _lastHeight = size.height();
    // Formats and, further down, output names are both taken from _plan in order, so entry i
    // describes colour attachment i and the shader variable written to it.
    std::vector<int> formats;
    for (const auto &entry : _plan) formats.push_back(entry.second);
    remakeTargets(_framebuffer.get(), _colorTextures, formats, _depthTexture, _lastWidth,
                  _lastHeight);
  }
  if (!_program) {
    QString fragment = QString::fromLatin1(kModelFragmentShader);
    // Removing the marker uncovers the line that drops fragments with diffuse alpha up to 0.01.
    // The flag is read only while building, so a change has no effect as long as _program is kept.
    if (_discardOnDiffuseAlpha) fragment.replace(QStringLiteral("//DODA "), QString());
    QStringList outputs;
    for (const auto &entry : _plan) outputs << QString::fromLatin1(entry.first);
    _program = buildModelProgram(QString::fromLatin1(kModelVertexShader), fragment, outputs);
  }

  _framebuffer->setDrawBuffers();
  // Depth is cleared and written with the mask on, whatever a pass before
  // left; the mask found is put back at the end.
  AutoDepthMask depthWrites(true);
  // Zero is the background in the id target: the shader writes gl_PrimitiveID plus 1, so even
  // primitive 0 gives 1.
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (model) {
    glEnable(GL_DEPTH_TEST);
    AutoBinder programBound(_program.get());
    _program->setUniform(QStringLiteral("u_ProjectionMatrix"), QVariant(projection));
    _program->setUniform(QStringLiteral("u_CameraMatrix"), QVariant(camera));
    _program->setUniform(QStringLiteral("u_NormalMatrix"), QVariant(normalMatrix));
    model->draw(_program.get(), 0, 0, WindingNoCulling, false);
  }
  // Depth takes output 3, so colour attachment 3, the id, goes to output 4. The pass still owns
  // these textures, and the published pointers go stale when a size change remakes them.
  _outputs[0].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT0));
  _outputs[1].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT1));
  _outputs[2].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT2));
  _outputs[3].value = objectVariant(_framebuffer->attachment(GL_DEPTH_ATTACHMENT));
  _outputs[4].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT3));
}

// --- ForwardRenderPass -------------------------------------------------------

ForwardRenderPass::ForwardRenderPass() {
  declareModelInputs(*this);
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
  addOutput(QString::fromLatin1(Ports::kTextureId));
}

// The pass frees its framebuffer and program like the others.
ForwardRenderPass::~ForwardRenderPass() { detachFramebuffer(_framebuffer.get()); }

// Takes ownership. A replacement program is given only the projection and camera matrices by
// start, so it must derive its normals from those.
void ForwardRenderPass::setShaderProgram(ShaderProgram *program) { _program.reset(program); }

void ForwardRenderPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  const QMatrix4x4 projection = readMatrix(_inputs[1].value);
  const QMatrix4x4 camera = readMatrix(_inputs[2].value);
  GPUModel *model = readGPUModel(_inputs[3].value);

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  AutoBinder framebufferBound(_framebuffer.get());
  // Only a new width or height remakes the targets; a viewport that merely moves keeps them.
  if (size.width() != _lastWidth || size.height() != _lastHeight) {
    _lastWidth = size.width();
    _lastHeight = size.height();
    remakeTargets(_framebuffer.get(), _colorTextures, {GL_RGBA, GL_RGBA}, _depthTexture,
                  _lastWidth, _lastHeight);
  }
  if (!_program) {
    _program = buildModelProgram(QString::fromLatin1(kForwardVertexShader),
                                 QString::fromLatin1(kLitColour) +
                                     QString::fromLatin1(kForwardFragment),
                                 {QStringLiteral("out_FragColor"), QStringLiteral("out_Id")});
  }

  _framebuffer->setDrawBuffers();
  // Depth is cleared and written with the mask on, whatever a pass before
  // left; the mask found is put back at the end.
  AutoDepthMask depthWrites(true);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (model) {
    glEnable(GL_DEPTH_TEST);
    AutoBinder programBound(_program.get());
    _program->setUniform(QStringLiteral("u_ProjectionMatrix"), QVariant(projection));
    _program->setUniform(QStringLiteral("u_CameraMatrix"), QVariant(camera));
    model->draw(_program.get(), 0, 0, WindingNoCulling, false);
    glDisable(GL_DEPTH_TEST);
  }
  _outputs[0].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT0));
  _outputs[1].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT1));
}

// --- TransparencyRenderPass --------------------------------------------------

TransparencyRenderPass::TransparencyRenderPass() {
  declareModelInputs(*this);
  addInput(QString::fromLatin1(Ports::kTexture), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
  addOutput(QString::fromLatin1(Ports::kTextureDepth));
}

// Both framebuffers are emptied, since the opaque depth texture is attached to each of them.
TransparencyRenderPass::~TransparencyRenderPass() {
  detachFramebuffer(_accumulationFramebuffer.get());
  detachFramebuffer(_opaqueFramebuffer.get());
}

// The pointers stay owned by the pass and are null until start has built the programs.
std::vector<ShaderProgram *> TransparencyRenderPass::shaderPrograms() const {
  return {_opaqueProgram.get(), _accumulationProgram.get(), _compositeProgram.get()};
}

// The order of the three stages matters: opaque surfaces fill colour and depth, see-through ones
// are summed against that depth, and a full-screen quad blends the sum over the opaque colour.
// Summing makes it unnecessary to sort the surfaces.
void TransparencyRenderPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  const QMatrix4x4 projection = readMatrix(_inputs[1].value);
  const QMatrix4x4 camera = readMatrix(_inputs[2].value);
  GPUModel *model = readGPUModel(_inputs[3].value);

  if (!_opaqueFramebuffer) {
    _opaqueFramebuffer = std::make_unique<FramebufferObject>();
    _accumulationFramebuffer = std::make_unique<FramebufferObject>();
  }
  if (size.width() != _lastWidth || size.height() != _lastHeight) {
    _lastWidth = size.width();
    _lastHeight = size.height();
    // The opaque depth is attached to both framebuffers: it leaves the
    // accumulation framebuffer before it is deleted, so that framebuffer
    // never names a freed texture.
    {
      AutoBinder bound(_accumulationFramebuffer.get());
      if (_opaqueDepth) _accumulationFramebuffer->detach(GL_DEPTH_ATTACHMENT);
    }
    {
      AutoBinder bound(_opaqueFramebuffer.get());
      remakeTargets(_opaqueFramebuffer.get(), _opaqueTextures, {GL_RGBA32F}, _opaqueDepth,
                    _lastWidth, _lastHeight);
    }
    AutoBinder bound(_accumulationFramebuffer.get());
    // The weighted sums can go far above 1, so both targets hold floats; a normalised 8-bit format
    // would clamp them.
    _accumulationTextures.resize(2);
    const int formats[2] = {GL_RGBA32F, GL_R32F};
    for (unsigned i = 0; i < 2; i++) {
      remakeTargetTexture(_accumulationFramebuffer.get(), _accumulationTextures[i],
                          GL_COLOR_ATTACHMENT0 + i, formats[i], _lastWidth, _lastHeight);
    }
    // Attached last, because remakeTargets has just replaced the opaque depth with a new texture.
    // Sharing it lets opaque surfaces hide see-through ones behind them without a copy.
    _accumulationFramebuffer->attach(_opaqueDepth.get(), GL_DEPTH_ATTACHMENT, 0);
  }
  // This one pointer stands for all three programs and the quad, which are built together in this
  // block.
  if (!_opaqueProgram) {
    const QString lit = QString::fromLatin1(kLitColour);
    _opaqueProgram = buildModelProgram(QString::fromLatin1(kForwardVertexShader),
                                       lit + QString::fromLatin1(kOpaqueFragment),
                                       {QStringLiteral("out_FragColor")});
    // Array outputs are named element by element, so that each gets its own colour attachment.
    _accumulationProgram = buildModelProgram(
        QString::fromLatin1(kForwardVertexShader), lit + QString::fromLatin1(kAccumulationFragment),
        {QStringLiteral("out_FragColor[0]"), QStringLiteral("out_FragColor[1]")});
    _compositeProgram = buildQuadProgram(QString::fromLatin1(kCompositeFragmentShader));
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(_quad.data(), _compositeProgram.get());
  }
  auto setMatrices = [&](ShaderProgram *program) {
    if (program->hasUniform(QStringLiteral("u_ProjectionMatrix")))
      program->setUniform(QStringLiteral("u_ProjectionMatrix"), QVariant(projection));
    if (program->hasUniform(QStringLiteral("u_CameraMatrix")))
      program->setUniform(QStringLiteral("u_CameraMatrix"), QVariant(camera));
  };

  // glClear obeys the depth mask, so the mask must be on before the opaque clear or old depth
  // would remain.
  AutoDepthMask depthWrites(true);
  {
    AutoBinder bound(_opaqueFramebuffer.get());
    _opaqueFramebuffer->setDrawBuffers();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (model) {
      glEnable(GL_DEPTH_TEST);
      AutoBinder programBound(_opaqueProgram.get());
      setMatrices(_opaqueProgram.get());
      model->draw(_opaqueProgram.get(), 0, 0, WindingNoCulling, false);
      glDisable(GL_DEPTH_TEST);
    }
  }
  {
    AutoBinder bound(_accumulationFramebuffer.get());
    _accumulationFramebuffer->setDrawBuffers();
    // Sums start at 0, but alpha starts at 1 because it holds a product. Depth is left out of this
    // clear, as it is the opaque depth still needed for testing.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The opaque clear uses whatever clear colour is current, so the alpha of 1 must not linger
    // into the next frame.
    glClearColor(0, 0, 0, 0);
    if (model) {
      glEnable(GL_DEPTH_TEST);
      glEnable(GL_BLEND);
      // Colours add up, while the stored alpha is multiplied by 1 minus the source alpha. Two
      // surfaces of alpha 0.5 take it from 1 to 0.5 and then to 0.25, the share of the background
      // still visible, in whichever order they come.
      glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ZERO, GL_ONE_MINUS_SRC_ALPHA);
      // If see-through surfaces wrote depth, a near one drawn first would hide those behind it and
      // the sum would depend on drawing order.
      glDepthMask(GL_FALSE);
      AutoBinder programBound(_accumulationProgram.get());
      setMatrices(_accumulationProgram.get());
      model->draw(_accumulationProgram.get(), 0, 0, WindingNoCulling, false);
      glDepthMask(GL_TRUE);
      glDisable(GL_BLEND);
      glDisable(GL_DEPTH_TEST);
    }
  }
  AutoBinder bound(_opaqueFramebuffer.get());
  if (model) {
    // With the depth test off OpenGL writes no depth either, so the quad leaves the published
    // opaque depth as it was.
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    // Source alpha is the share let through, hence the swapped factors. At 0.25 the averaged
    // colour counts 0.75 and the opaque one 0.25; an untouched pixel has 1 and keeps its opaque
    // colour.
    glBlendFunc(GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA);
    _opaqueFramebuffer->setDrawBuffers();
    AutoBinder programBound(_compositeProgram.get());
    Texture *accumulated = _accumulationTextures[0].get();
    Texture *weights = _accumulationTextures[1].get();
    AutoBinder accumulatedBound(accumulated);
    AutoBinder weightsBound(weights);
    _compositeProgram->setUniform(QStringLiteral("u_SamplerA"), QVariant(accumulated->unit()));
    _compositeProgram->setUniform(QStringLiteral("u_SamplerB"), QVariant(weights->unit()));
    AutoBinder quadBound(_quad.data());
    _quad->draw();
    glDisable(GL_BLEND);
  }
  _outputs[0].value = objectVariant(_opaqueFramebuffer->attachment(GL_COLOR_ATTACHMENT0));
  _outputs[1].value = objectVariant(_opaqueFramebuffer->attachment(GL_DEPTH_ATTACHMENT));
}

// --- WireframeRenderPass -----------------------------------------------------

WireframeRenderPass::WireframeRenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureId), QVariant());
  addInput(QString::fromLatin1(Ports::kWireColor), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

// Nothing needs detaching here, because start takes the borrowed texture off the framebuffer again
// before it returns.
WireframeRenderPass::~WireframeRenderPass() = default;

void WireframeRenderPass::start(RenderCallbacks *) {
  const int viewportIn = findInput(QString::fromLatin1(Ports::kViewport));
  const int idIn = findInput(QString::fromLatin1(Ports::kTextureId));
  const int frameOut = findOutput(QString::fromLatin1(Ports::kTextureFrame));
  // Without these ports nothing is drawn and no output is touched. A missing colour port is
  // tolerated and gives a default QColor.
  if (viewportIn < 0 || idIn < 0 || frameOut < 0) return;
  const int colorIn = findInput(QString::fromLatin1(Ports::kWireColor));
  const QColor colour = colorIn >= 0 ? _inputs[colorIn].value.value<QColor>() : QColor();
  const QRect viewport = readRect(_inputs[viewportIn].value);
  const QSize size = viewportSize(viewport);
  const QVariant &idValue = _inputs[idIn].value;
  Texture *id = readObjectTexture(idValue);
  if (!id) {
    _outputs[frameOut].value = QVariant();
    return;
  }

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  AutoBinder framebufferBound(_framebuffer.get());
  TextureManager &manager = TextureManager::Instance();
  Texture *output = manager.tempTexture(TextureFormat::RGBA, size.width(), size.height(), -1);
  if (!output) {
    _outputs[frameOut].value = QVariant();
    // The input's reference is due back on this path too, or the id texture would stay counted as
    // in use.
    releaseInputTexture(id);
    return;
  }
  _framebuffer->attach(output, GL_COLOR_ATTACHMENT0, 0);
  if (!_program) {
    _program = buildQuadProgram(QString::fromLatin1(kWireframeFragmentShader));
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(_quad.data(), _program.get());
  }

  _framebuffer->setDrawBuffers();
  glDisable(GL_DEPTH_TEST);
  glViewport(viewport.left(), viewport.top(), size.width(), size.height());
  glClear(GL_COLOR_BUFFER_BIT);
  {
    AutoBinder programBound(_program.get());
    AutoBinder idBound(id);
    // The sampling step is one over the viewport size, 0.00125 for a width of 800, so it hits
    // adjacent texels only if the id texture has the viewport's size.
    _program->setUniform(QStringLiteral("u_IdSamplerWidth"), QVariant(size.width()));
    _program->setUniform(QStringLiteral("u_IdSamplerHeight"), QVariant(size.height()));
    _program->setUniform(QStringLiteral("u_WireframeColour"), QVariant(colour));
    _program->setUniform(QStringLiteral("u_IdSampler"), QVariant(id->unit()));
    AutoBinder quadBound(_quad.data());
    _quad->draw();
  }
  // Detaches the texture and hands the pass's reference over to the output's users, so it has to
  // follow the draw.
  publishBorrowedObject(_outputs[frameOut].value, _numOutputUsers.value(frameOut),
                        _framebuffer.get(), GL_COLOR_ATTACHMENT0);
  // Released only after drawing, since the manager may reuse a texture once its references are
  // gone.
  releaseInputTexture(id);
}

}  // namespace Velmont::Pyx
