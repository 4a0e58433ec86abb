// The G-buffer and deferred lighting passes (see pyx/renderpasses/deferred.h).
#include <pyx/renderpasses/deferred.h>

#include <QVariantList>

#include <pyx/gl/bindable.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/gl/vertexarrayobject.h>

namespace Velmont::Pyx {

namespace {

// Position and normal go on untransformed; only gl_Position uses the matrices. The normals stored
// are therefore in the space of the vertex data, and DeferredRenderPass turns them with its own
// normal matrix.
const char kGBufferVertexShader[] = R"(#version 150
uniform mat4 u_ProjectionMatrix;
uniform mat4 u_CameraMatrix;
in vec3 va_Vertex;
in vec3 va_Normal;
in vec2 va_TexCoord;
out vec3 vo_Vertex;
out vec3 vo_Normal;
out vec2 vo_TexCoord;
void main() {
  vo_Vertex = va_Vertex;
  vo_Normal = va_Normal;
  vo_TexCoord = va_TexCoord;
  gl_Position = u_ProjectionMatrix * u_CameraMatrix * vec4(va_Vertex, 1.0);
}
)";

// The id is one more than the primitive number, so the first primitive writes 1 and stays distinct
// from a target cleared to 0. Numbering restarts with each draw command, so ids repeat between
// drawables. A 32-bit float holds whole numbers exactly up to 16777216.
const char kGBufferFragmentShader[] = R"(#version 150
in vec3 vo_Vertex;
in vec3 vo_Normal;
in vec2 vo_TexCoord;
out vec3 out_Normal;
out vec2 out_TexCoord;
out vec4 out_Id;
void main() {
  out_Normal = vo_Normal;
  out_TexCoord = vo_TexCoord;
  out_Id = vec4(float(gl_PrimitiveID) + 1.0);
}
)";

// Blinn-Phong of one directional light seen along +z.
const char kModelDeferredFragmentShader[] = R"(#version 150
uniform sampler2D u_SamplerDiffuse;
uniform sampler2D u_SamplerSpecular;
uniform sampler2D u_SamplerNormal;
in vec2 vo_TexCoord;
out vec4 out_FragColor;
void main() {
  vec4 Kd = texture(u_SamplerDiffuse, vo_TexCoord);
  vec4 specular = texture(u_SamplerSpecular, vo_TexCoord);
  vec3 N = texture(u_SamplerNormal, vo_TexCoord).xyz;
  vec3 L = normalize(vec3(100.0, 100.0, 100.0));
  vec3 V = vec3(0.0, 0.0, 1.0);
  vec3 H = normalize(L + V);
  vec3 c = max(0.0, dot(N, L)) * Kd.rgb + pow(max(0.0, dot(N, H)), specular.a) * specular.rgb;
  out_FragColor = vec4(c, Kd.a);
}
)";

// A point light at (100, 100, 100) before the camera transform; the depth
// sample is used as it stands (not remapped to -1..1).
const char kDeferredFragmentShader[] = R"(#version 150
uniform sampler2D u_SamplerNormal;
uniform sampler2D u_SamplerDepth;
uniform mat4 u_CameraMatrix;
uniform mat4 u_NormalMatrix;
uniform mat4 u_InvProjMatrix;
in vec2 vo_TexCoord;
out vec4 out_FragColor;
void main() {
  float d = texture(u_SamplerDepth, vo_TexCoord).x;
  vec4 P = u_InvProjMatrix * vec4(2.0 * vo_TexCoord - 1.0, d, 1.0);
  P /= P.w;
  vec4 n = texture(u_SamplerNormal, vo_TexCoord);
  vec4 Lp = u_CameraMatrix * vec4(100.0, 100.0, 100.0, 1.0);
  vec4 E = u_CameraMatrix * P;
  vec4 Ne = u_NormalMatrix * n;
  float value = dot(normalize(Lp.xyz - E.xyz), Ne.xyz);
  out_FragColor = vec4(value, value, value, 1.0);
}
)";

// Undoes the projection: texture coordinate and depth, both 0 to 1, are mapped to -1 to 1,
// multiplied by the inverse matrix and divided by w. The centre of the screen at depth 0.5 becomes
// (0, 0, 0) before the matrix is applied.
const char kCameraSpaceFragmentShader[] = R"(#version 150
uniform sampler2D u_SamplerDepth;
uniform mat4 u_InvProjMatrix;
in vec2 vo_TexCoord;
out vec4 out_FragColor;
void main() {
  float d = texture(u_SamplerDepth, vo_TexCoord).x;
  vec4 P = u_InvProjMatrix * vec4(2.0 * vo_TexCoord - 1.0, 2.0 * d - 1.0, 1.0);
  out_FragColor = P / P.w;
}
)";

}  // namespace

// --- GBufferRenderPass -------------------------------------------------------

GBufferRenderPass::GBufferRenderPass()
    : _plan{{"out_Normal", GL_RGB32F}, {"out_TexCoord", GL_RG32F}, {"out_Id", GL_R32F}} {
  // start reads inputs and writes outputs by position, so the order of these calls matters.
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kDrawBuffersGeometry), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureNormal));
  addOutput(QString::fromLatin1(Ports::kTextureTexCoord));
  addOutput(QString::fromLatin1(Ports::kTextureDepth));
  addOutput(QString::fromLatin1(Ports::kTextureId));
}

GBufferRenderPass::~GBufferRenderPass() {
  // Detach before the textures go, so the framebuffer names no freed one.
  if (_framebuffer) {
    AutoBinder bound(_framebuffer.get());
    _framebuffer->detachAll();
  }
}

// Takes ownership and destroys the program held before. start neither compiles nor links a program
// given here, so it must arrive linked, with its outputs placed in the order of _plan. Passing
// null makes the next start build the standard one.
void GBufferRenderPass::setShaderProgram(ShaderProgram *program) { _program.reset(program); }

// Draws the geometry once into three colour targets and a depth target owned by the pass, then
// publishes those textures. The targets are reused from run to run, so a later start overwrites
// what an earlier one published.
void GBufferRenderPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  const int w = size.width(), h = size.height();
  glViewport(0, 0, w, h);
  const QMatrix4x4 projection = readMatrix(_inputs[1].value);
  const QMatrix4x4 camera = readMatrix(_inputs[2].value);
  const QVariant &geometry = _inputs[3].value;
  // Accepts a list or a single object, which is wrapped as a list of one. An unset input also
  // becomes a list of one, holding an invalid value that the loop below skips.
  const QVariantList list = geometry.canConvert<QVariantList>() && geometry.userType() != QMetaType::QObjectStar
                                ? geometry.toList()
                                : QVariantList{geometry};

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  AutoBinder framebufferBound(_framebuffer.get());
  // Storage is made anew only when the size changes.
  if (w != _lastWidth || h != _lastHeight) {
    _lastWidth = w;
    _lastHeight = h;
    std::vector<int> formats;
    // The order of _plan decides the colour attachment: normals 0, texture coordinates 1, ids 2.
    for (const Attachment &a : _plan) formats.push_back(a.internalFormat);
    remakeTargets(_framebuffer.get(), _colorTextures, formats, _depthTexture, w, h);
  }
  if (!_program) {
    _program = std::make_unique<ShaderProgram>();
    QStringList outputs;
    for (const Attachment &a : _plan) outputs << QString::fromLatin1(a.output);
    // Output n of _plan is given location n to match attachment n. GL applies such locations at
    // link time, so this must come before link.
    _program->setFragDataLocations(outputs);
    _program->addShader(GL_VERTEX_SHADER, QString::fromLatin1(kGBufferVertexShader));
    _program->addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(kGBufferFragmentShader));
    _program->compile();
    _program->link();
  }

  _framebuffer->setDrawBuffers();
  // Depth is cleared and written with the mask on, whatever a pass before
  // left; the mask found is put back at the end.
  AutoDepthMask depthWrites(true);
  // Runs even when there is nothing to draw, so the outputs do not show the geometry of an earlier
  // run.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (!list.isEmpty()) {
    glEnable(GL_DEPTH_TEST);
    AutoBinder programBound(_program.get());
    _program->setUniform(QStringLiteral("u_ProjectionMatrix"), QVariant(projection));
    _program->setUniform(QStringLiteral("u_CameraMatrix"), QVariant(camera));
    for (const QVariant &element : list) {
      if (element.userType() != QMetaType::QObjectStar) continue;
      // The cast yields null for an object of another class, which is skipped just like a drawable
      // without a vertex array.
      auto *drawable = qobject_cast<DrawBuffers *>(element.value<QObject *>());
      if (!drawable || !drawable->VAO()) continue;
      {
        AutoBinder vaoBound(drawable->VAO().data());
        // Attribute locations belong to the program and the enabled arrays to the vertex array
        // object, so each one is set up for this program while it is bound.
        drawable->VAO()->enableShaderProgramArrays(_program.get());
      }
      AutoBinder drawableBound(drawable);
      drawable->draw();
    }
  }
  _outputs[0].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT0));
  _outputs[1].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT1));
  _outputs[2].value = objectVariant(_framebuffer->attachment(GL_DEPTH_ATTACHMENT));
  // The id texture is the last output but colour attachment 2, because depth sits between them in
  // the output order.
  _outputs[3].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT2));
}

// --- The two full-screen deferred passes -------------------------------------

DeferredShadingPass::~DeferredShadingPass() {
  if (_framebuffer) {
    AutoBinder bound(_framebuffer.get());
    _framebuffer->detachAll();
  }
}

// The shared body of the lighting passes: gathers the input textures, draws one full-screen quad
// with the given fragment text and publishes the colour target. The text is compiled on the first
// call only, so a given pass object must pass the same one each time. setUniforms is called with
// the program bound, just before the draw.
template <typename SetUniforms>
void DeferredShadingPass::shade(const char *fragment, const std::vector<Sampler> &samplers,
                                SetUniforms setUniforms) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  std::vector<Texture *> textures;
  for (const Sampler &s : samplers) {
    Texture *texture = readObjectTexture(_inputs[s.input].value);
    if (!texture) {
      // A missing input gets the fallback, so textures stays parallel to samplers and holds an
      // entry for each of them. It is made once and shared by the inputs that lack a texture.
      if (!_fallbackTexture) _fallbackTexture = transparentFallbackTexture();
      texture = _fallbackTexture.get();
    }
    textures.push_back(texture);
  }

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  AutoBinder framebufferBound(_framebuffer.get());
  if (size.width() != _lastWidth || size.height() != _lastHeight) {
    _lastWidth = size.width();
    _lastHeight = size.height();
    remakeTargetTexture(_framebuffer.get(), _colorTexture, GL_COLOR_ATTACHMENT0, GL_RGBA,
                        _lastWidth, _lastHeight);
  }
  if (!_program) {
    _program = buildQuadProgram(QString::fromLatin1(fragment));
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    // Once is enough here, since this pass draws its quad with a single program.
    enableQuadArrays(_quad.data(), _program.get());
  }

  _framebuffer->setDrawBuffers();
  // The quad must cover the whole target, so no depth comparison may reject it.
  glDisable(GL_DEPTH_TEST);
  glClear(GL_COLOR_BUFFER_BIT);
  {
    AutoBinder programBound(_program.get());
    // Binding the same texture twice keeps its first unit; the binders are
    // released in reverse order.
    std::vector<std::unique_ptr<AutoBinder>> bound;
    for (size_t i = 0; i < samplers.size(); i++) {
      bound.push_back(std::make_unique<AutoBinder>(textures[i]));
      // A null name binds the texture without telling the program its unit.
      if (samplers[i].uniform)
        _program->setUniform(QString::fromLatin1(samplers[i].uniform), QVariant(textures[i]->unit()));
    }
    setUniforms(*_program);
    AutoBinder quadBound(_quad.data());
    _quad->draw();
    while (!bound.empty()) bound.pop_back();
  }
  _outputs[0].value = objectVariant(_framebuffer->attachment(GL_COLOR_ATTACHMENT0));
}

ModelDeferredPass::ModelDeferredPass() {
  // The sampler list in start names the texture inputs by index, 3 for diffuse to 5 for normal, so
  // these calls must keep their order.
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureDiffuse), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureSpecular), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureNormal), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureDepth), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

ModelDeferredPass::~ModelDeferredPass() = default;

void ModelDeferredPass::start(RenderCallbacks *) {
  // The light is constant in the shader, so no uniforms are added. The specular texture's alpha is
  // the exponent. For a normal of (0, 0, 1) the diffuse factor is about 0.577 and the dot product
  // with H about 0.888, which an exponent of 10 lowers to about 0.31.
  shade(kModelDeferredFragmentShader,
        {{3, "u_SamplerDiffuse"}, {4, "u_SamplerSpecular"}, {5, "u_SamplerNormal"}},
        [](ShaderProgram &) {});
}

DeferredRenderPass::DeferredRenderPass() {
  // The indices in start's sampler list follow this order: 3 normal, 4 texture coordinates, 5
  // depth.
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureNormal), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureTexCoord), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureDepth), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

DeferredRenderPass::~DeferredRenderPass() = default;

void DeferredRenderPass::start(RenderCallbacks *) {
  const QMatrix4x4 projection = readMatrix(_inputs[1].value);
  const QMatrix4x4 camera = readMatrix(_inputs[2].value);
  // The texture coordinate input is bound but has no uniform, as the shader does not sample it.
  shade(kDeferredFragmentShader, {{3, "u_SamplerNormal"}, {4, nullptr}, {5, "u_SamplerDepth"}},
        [&](ShaderProgram &program) {
          program.setUniform(QStringLiteral("u_CameraMatrix"), QVariant(camera));
          // The inverse transpose keeps normals perpendicular to their surface when the camera
          // matrix scales unevenly. For an affine camera it also moves the translation into the
          // bottom row, so the fourth component of the sampled normal adds nothing to the xyz that
          // the shader uses.
          program.setUniform(QStringLiteral("u_NormalMatrix"),
                             QVariant(camera.inverted().transposed()));
          program.setUniform(QStringLiteral("u_InvProjMatrix"),
                             QVariant(projection.inverted().transposed()));
        });
}

// --- CameraSpaceZBufferRenderPass --------------------------------------------

CameraSpaceZBufferRenderPass::CameraSpaceZBufferRenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureDepth), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

CameraSpaceZBufferRenderPass::~CameraSpaceZBufferRenderPass() = default;

// Turns a depth texture into camera-space positions. Unlike the other passes here it draws into a
// texture borrowed from the pool on each run, so it publishes with a consumer count and hands its
// depth input back at the end.
void CameraSpaceZBufferRenderPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(_inputs[0].value));
  const int w = size.width(), h = size.height();
  const QVariant &depthValue = _inputs[1].value;
  // Only a value of exactly the texture type counts; anything else is treated as no depth and
  // leads to the cleared output below.
  Texture *depth = depthValue.userType() == textureMetaType() ? depthValue.value<Texture *>() : nullptr;
  const QMatrix4x4 projection = readMatrix(_inputs[2].value);

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  _lastWidth = w;
  _lastHeight = h;
  AutoBinder framebufferBound(_framebuffer.get());
  TextureManager &manager = TextureManager::Instance();
  // Three channels suffice, since after the division by w the fourth component is 1.
  Texture *output = manager.tempTexture(TextureFormat::RGB16F, w, h, -1);
  // Without a target the output is emptied, so no earlier texture stays on it, and the depth input
  // is still handed back.
  if (!output) {
    _outputs[0].value = QVariant();
    releaseInputTexture(depth);
    return;
  }
  _framebuffer->attach(output, GL_COLOR_ATTACHMENT0, 0);
  if (!_program) {
    _program = buildQuadProgram(QString::fromLatin1(kCameraSpaceFragmentShader));
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(_quad.data(), _program.get());
  }

  _framebuffer->setDrawBuffers();
  glViewport(0, 0, w, h);
  if (depth) {
    AutoBinder programBound(_program.get());
    AutoBinder depthBound(depth);
    _program->setUniform(QStringLiteral("u_SamplerDepth"), QVariant(depth->unit()));
    // The plain inverse, matching the shader's column-vector product on coordinates already mapped
    // to -1 to 1.
    _program->setUniform(QStringLiteral("u_InvProjMatrix"), QVariant(projection.inverted()));
    AutoBinder quadBound(_quad.data());
    // A stencil test left on by another pass could otherwise drop parts of the quad. Neither this
    // nor the depth mask is put back.
    glDisable(GL_STENCIL_TEST);
    glDepthMask(GL_FALSE);
    _quad->draw();
  } else {
    // No depth to unproject: the borrowed target is published cleared
    // rather than with a stale pool texture's contents.
    GLfloat clear[4];
    // The clear colour is global state and other passes clear with whatever is current, so the
    // value found is saved and restored.
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
  }
  // value(0) gives 0 instead of failing when no consumer count has been set.
  publishBorrowedObject(_outputs[0].value, _numOutputUsers.value(0), _framebuffer.get(),
                        GL_COLOR_ATTACHMENT0);
  // Reached with and without a depth texture, and only after the draw that samples it.
  releaseInputTexture(depth);
}

}  // namespace Velmont::Pyx
