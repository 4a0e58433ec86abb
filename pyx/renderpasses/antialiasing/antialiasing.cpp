// Post-processing anti-aliasing (see pyx/renderpasses/antialiasing.h).
#include <pyx/renderpasses/antialiasing.h>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>

#include "antialiasing/smaatables.h"

namespace Velmont::Pyx {

namespace {

// The SMAA stages: each declares the header's functions for its own stage.
const char kEdgesVertexShader[] =
    "#version 150\n"
    "#define SMAA_INCLUDE_VS 1\n"
    "#define SMAA_INCLUDE_PS 0\n"
    "#include \"SMAA.glslh\"\n"
    "in vec3 va_Vertex;\n"
    "in vec2 va_TexCoord;\n"
    "out vec2 vo_TexCoord;\n"
    "out vec4 vo_Offset[3];\n"
    "void main() {\n"
    "  vo_TexCoord = va_TexCoord;\n"
    "  SMAAEdgeDetectionVS(va_TexCoord, vo_Offset);\n"
    "  gl_Position = vec4(va_Vertex, 1.0);\n"
    "}\n";

// The predication branch has to agree with edgeDetection: setup defines SMAA_PREDICATION only when
// a predicate texture came in, and without it u_PredicateSampler is declared but not read. The two
// edge flags go to red and green, while blue and alpha stay 0. SMAA's edge function discards
// pixels that have no edge, and the stencil marking in edgeDetection depends on that discard.
const char kEdgesFragmentShader[] =
    "#version 150\n"
    "#define SMAA_INCLUDE_VS 0\n"
    "#define SMAA_INCLUDE_PS 1\n"
    "#include \"SMAA.glslh\"\n"
    "uniform sampler2D u_FrameSampler;\n"
    "uniform sampler2D u_PredicateSampler;\n"
    "in vec2 vo_TexCoord;\n"
    "in vec4 vo_Offset[3];\n"
    "out vec4 out_output;\n"
    "void main() {\n"
    "#ifdef SMAA_PREDICATION\n"
    "  vec2 e = SMAAColorEdgeDetectionPS(vo_TexCoord, vo_Offset, u_FrameSampler,\n"
    "                                    u_PredicateSampler);\n"
    "#else\n"
    "  vec2 e = SMAAColorEdgeDetectionPS(vo_TexCoord, vo_Offset, u_FrameSampler);\n"
    "#endif\n"
    "  out_output = vec4(e, 0.0, 0.0);\n"
    "}\n";

// Besides the offsets, this stage hands on vo_PixCoord, the texture coordinate scaled to pixels.
// SMAA takes the scale from the z and w of the metrics, so _metrics has to keep width and height
// there.
const char kWeightsVertexShader[] =
    "#version 150\n"
    "#define SMAA_INCLUDE_VS 1\n"
    "#define SMAA_INCLUDE_PS 0\n"
    "#include \"SMAA.glslh\"\n"
    "in vec3 va_Vertex;\n"
    "in vec2 va_TexCoord;\n"
    "out vec2 vo_TexCoord;\n"
    "out vec2 vo_PixCoord;\n"
    "out vec4 vo_Offset[3];\n"
    "void main() {\n"
    "  vo_TexCoord = va_TexCoord;\n"
    "  SMAABlendingWeightCalculationVS(va_TexCoord, vo_PixCoord, vo_Offset);\n"
    "  gl_Position = vec4(va_Vertex, 1.0);\n"
    "}\n";

// Reads the edges found by the stage before and turns them into blending weights through the two
// lookup textures. u_SubsampleIndice tells the area lookup which subpixel jitter the frame was
// rendered with; blendingWeightCalculation derives it from the jitter index.
const char kWeightsFragmentShader[] =
    "#version 150\n"
    "#define SMAA_INCLUDE_VS 0\n"
    "#define SMAA_INCLUDE_PS 1\n"
    "#include \"SMAA.glslh\"\n"
    "uniform sampler2D u_EdgeTex;\n"
    "uniform sampler2D u_AreaTex;\n"
    "uniform sampler2D u_SearchTex;\n"
    "uniform vec4 u_SubsampleIndice;\n"
    "in vec2 vo_TexCoord;\n"
    "in vec2 vo_PixCoord;\n"
    "in vec4 vo_Offset[3];\n"
    "out vec4 out_output;\n"
    "void main() {\n"
    "  out_output = SMAABlendingWeightCalculationPS(vo_TexCoord, vo_PixCoord, vo_Offset,\n"
    "      u_EdgeTex, u_AreaTex, u_SearchTex, u_SubsampleIndice);\n"
    "}\n";

// Here vo_Offset is a single vec4, where the two earlier stages pass an array of three. The
// declaration has to match the one in the fragment stage, or the program does not link.
const char kBlendingVertexShader[] =
    "#version 150\n"
    "#define SMAA_INCLUDE_VS 1\n"
    "#define SMAA_INCLUDE_PS 0\n"
    "#include \"SMAA.glslh\"\n"
    "in vec3 va_Vertex;\n"
    "in vec2 va_TexCoord;\n"
    "out vec2 vo_TexCoord;\n"
    "out vec4 vo_Offset;\n"
    "void main() {\n"
    "  vo_TexCoord = va_TexCoord;\n"
    "  SMAANeighborhoodBlendingVS(va_TexCoord, vo_Offset);\n"
    "  gl_Position = vec4(va_Vertex, 1.0);\n"
    "}\n";

// The macros set in setup choose the overload. With reprojection and transparency the function
// also returns a measure of the velocity, which goes to the second output and is kept for the
// resolve of the next frame. The other two variants write 0 to out_velocity, so the second output
// has a defined value in each of them.
const char kBlendingFragmentShader[] =
    "#version 150\n"
    "#define SMAA_INCLUDE_VS 0\n"
    "#define SMAA_INCLUDE_PS 1\n"
    "#include \"SMAA.glslh\"\n"
    "uniform sampler2D u_ColorTex;\n"
    "uniform sampler2D u_BlendTex;\n"
    "uniform sampler2D u_VelocityTex;\n"
    "in vec2 vo_TexCoord;\n"
    "in vec4 vo_Offset;\n"
    "out vec4 out_output;\n"
    "out vec4 out_velocity;\n"
    "void main() {\n"
    "#if defined(SMAA_REPROJECTION) && defined(SMAA_TRANSPARENCY)\n"
    "  float measure;\n"
    "  out_output = SMAANeighborhoodBlendingPS(vo_TexCoord, vo_Offset, u_ColorTex, u_BlendTex,\n"
    "                                          u_VelocityTex, measure);\n"
    "  out_velocity = vec4(measure);\n"
    "#elif defined(SMAA_REPROJECTION)\n"
    "  out_output = SMAANeighborhoodBlendingPS(vo_TexCoord, vo_Offset, u_ColorTex, u_BlendTex,\n"
    "                                          u_VelocityTex);\n"
    "  out_velocity = vec4(0.0);\n"
    "#else\n"
    "  out_output = SMAANeighborhoodBlendingPS(vo_TexCoord, vo_Offset, u_ColorTex, u_BlendTex);\n"
    "  out_velocity = vec4(0.0);\n"
    "#endif\n"
    "}\n";

// Mixes the current and the previous frame. The macro conditions are the same as in the blending
// shader, because the packed velocities read here are the measures written there; a change to one
// set of conditions needs the same change in the other. Only a texture coordinate is needed from
// the vertex stage, so the plain fullscreen vertex shader serves.
const char kResolveFragmentShader[] =
    "#version 150\n"
    "#define SMAA_INCLUDE_VS 0\n"
    "#define SMAA_INCLUDE_PS 1\n"
    "#include \"SMAA.glslh\"\n"
    "uniform sampler2D u_CurrentColorTex;\n"
    "uniform sampler2D u_PreviousColorTex;\n"
    "uniform sampler2D u_VelocityTex;\n"
    "uniform sampler2D u_PackedVelocityTex;\n"
    "uniform sampler2D u_PreviousPackedVelocityTex;\n"
    "in vec2 vo_TexCoord;\n"
    "out vec4 out_output;\n"
    "void main() {\n"
    "#if defined(SMAA_REPROJECTION) && defined(SMAA_TRANSPARENCY)\n"
    "  out_output = SMAAResolvePS(vo_TexCoord, u_CurrentColorTex, u_PreviousColorTex,\n"
    "      u_VelocityTex, u_PackedVelocityTex, u_PreviousPackedVelocityTex);\n"
    "#elif defined(SMAA_REPROJECTION)\n"
    "  out_output = SMAAResolvePS(vo_TexCoord, u_CurrentColorTex, u_PreviousColorTex,\n"
    "                             u_VelocityTex);\n"
    "#else\n"
    "  out_output = SMAAResolvePS(vo_TexCoord, u_CurrentColorTex, u_PreviousColorTex);\n"
    "#endif\n"
    "}\n";

// The motion of each pixel since the previous frame, in texture-coordinate
// units, from its depth and the two view-projections.
const char kVelocityFragmentShader[] =
    "#version 150\n"
    "uniform sampler2D u_DepthTex;\n"
    "uniform mat4 u_CurrentInvViewProjMatrix;\n"
    "uniform mat4 u_PreviousViewProjMatrix;\n"
    "in vec2 vo_TexCoord;\n"
    "out vec4 out_output;\n"
    "void main() {\n"
    "  float d = texture(u_DepthTex, vo_TexCoord).r;\n"
    "  vec4 current = vec4(2.0 * vo_TexCoord - 1.0, 2.0 * d - 1.0, 1.0);\n"
    "  vec4 world = u_CurrentInvViewProjMatrix * current;\n"
    "  world /= world.w;\n"
    "  vec4 previous = u_PreviousViewProjMatrix * world;\n"
    "  previous /= previous.w;\n"
    "  out_output = vec4((current.xy - previous.xy) / 2.0, 0.0, 0.0);\n"
    "}\n";

// These values index both _programs and _framebuffers, and the stages table in setup is laid out
// in the same order. A new stage has to be put at the same position in both places.
enum { kEdges = 0, kWeights, kBlending, kResolve, kVelocity };

// A texture of the pool with linear filters and clamped edges.
Texture *borrowLinear(TextureFormat format, int width, int height) {
  // The texture comes with one reference held by the caller, who gives it back through
  // releaseBorrowed. A null result is passed on before anything is bound.
  Texture *t = TextureManager::Instance().tempTexture(format, width, height, -1);
  if (!t) return nullptr;
  AutoBinder bound(t);
  // Pool textures are reused, so filters and wrapping are set again on each loan instead of
  // relying on what the last user left.
  glTexParameteri(t->target(), GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(t->target(), GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(t->target(), GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(t->target(), GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return t;
}

void releaseBorrowed(Texture *texture) {
  // Gives back exactly the one reference taken by borrowLinear or tempTexture. Null is accepted,
  // so callers can pass textures that were not needed in the current mode.
  if (texture) TextureManager::Instance().releaseTempTextureRef(texture, 1);
}

// One of the two lookup textures, owned by the pass, uploaded with the
// given row alignment (the previous alignment restored).
std::unique_ptr<Texture> lookupTexture(unsigned int internalFormat, unsigned int format, int width,
                                       int height, int alignment, const unsigned char *bytes) {
  auto texture = std::make_unique<Texture>();
  texture->create2D(GL_TEXTURE_2D, internalFormat, width, height);
  AutoBinder bound(texture.get());
  // SMAA fetches from the area table between texels and relies on the hardware to interpolate,
  // hence the linear filters. Clamping keeps lookups at the border from wrapping to the opposite
  // side of the table.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The unpack alignment is global GL state, not part of the texture, so it is read first and put
  // back after the upload. The 4 is GL's initial value and stands only if the query writes
  // nothing.
  GLint previous = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &previous);
  // The alignment has to divide the row length of the tightly packed table, or GL would skip
  // padding bytes that are not there. The area table has rows of 160 * 2 = 320 bytes with
  // alignment 2, the search table rows of 64 bytes with alignment 1.
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, bytes);
  glPixelStorei(GL_UNPACK_ALIGNMENT, previous);
  return texture;
}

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
  // Only an invalid variant selects the fallback. A valid value that cannot be read as a number
  // gives 0 through toFloat, not the fallback.
  return value.isValid() ? value.toFloat() : fallback;
}

}  // namespace

// The order of these calls fixes the indices that start uses: _inputs[0] is the viewport,
// _inputs[1] the frame, and _inputs[2] to _inputs[5] the four quality values in the order added
// here. The invalid defaults let start apply its own fallbacks.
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
  // The frame may arrive as a plain QObject pointer or in the form readTexture understands. An
  // object that is not a Texture becomes null through qobject_cast and takes the early exit below.
  Texture *frame = frameValue.canConvert<QObject *>()
                       ? qobject_cast<Texture *>(frameValue.value<QObject *>())
                       : readTexture(frameValue);
  // Without a frame the output is cleared, so that users do not go on reading the texture
  // published for an earlier frame.
  if (!frame) {
    _outputs[0].value = QVariant();
    return;
  }
  _width = size.width();
  _height = size.height();

  // GL objects are made on the first start rather than in the constructor, since they need a
  // current context. They do not depend on the viewport size, so a resize only changes the output
  // texture borrowed below.
  if (!_framebuffer) {
    _framebuffer = std::make_unique<FramebufferObject>();
    _program =
        buildQuadProgram(QString::fromLatin1(kFXAAFragmentShader), QStringLiteral("FXAA.glslc"));
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(_quad.data(), _program.get());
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
    // FXAA samples between texel centres and needs linear filtering. The frame was made elsewhere,
    // so its own filters are saved here and restored after the draw, while it is still bound.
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
  // The output texture is handed on through the framebuffer's colour attachment together with the
  // number of users, so this comes after the draw and while the framebuffer is still bound.
  publishBorrowedOutput(_outputs[0].value, _numOutputUsers[0], _framebuffer.get(),
                        GL_COLOR_ATTACHMENT0);
  releaseInputTexture(frame);
}

// start and its helpers address the inputs by position, from 0 for the viewport to 8 for the
// jitter index, so a new input belongs at the end. The mode defaults to 1, the temporal mode,
// which start lowers to 0 when no depth texture arrives.
SMAARenderPass::SMAARenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureFrame), QVariant());
  addInput(QString::fromLatin1(Ports::kIntMode), QVariant(1));
  addInput(QString::fromLatin1(Ports::kSupportTransparency), QVariant(false));
  addInput(QString::fromLatin1(Ports::kTexturePredicate), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureDepth), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kIntJitterIndex), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

SMAARenderPass::~SMAARenderPass() { teardown(nullptr); }

// Builds what depends on _width, _height, _mode, _predication and _transparency, so start stores
// these five before calling. The leading teardown makes a repeated call return the earlier history
// textures to the pool instead of losing them.
void SMAARenderPass::setup(RenderCallbacks *) {
  teardown(nullptr);
  _setups++;
  const bool temporal = _mode == 1;
  if (temporal) {
    for (int i = 0; i < 2; i++) {
      // Two history slots, one for the current frame and one for the frame before. They stay on
      // loan from the pool until teardown, because their content has to survive from one start to
      // the next.
      _colorHistory.push_back(borrowLinear(TextureFormat::RGBA, _width, _height));
      if (_transparency)
        _velocityMeasureHistory.push_back(borrowLinear(TextureFormat::R, _width, _height));
    }
  }
  for (auto &framebuffer : _framebuffers) framebuffer = std::make_unique<FramebufferObject>();
  _areaTexture = lookupTexture(GL_RG8, GL_RG, 160, 560, 2, kSmaaLookupTables);
  // The search table follows the area table in the same array, so its first byte is at 160 * 560 *
  // 2 = 179200.
  _searchTexture =
      lookupTexture(GL_R8, GL_RED, 64, 16, 1, kSmaaLookupTables + kSmaaAreaTableSize);

  GLSLMacroProcessor macros;
  // SMAA reads the render-target size through SMAA_RT_METRICS. Mapping it to a uniform lets
  // drawQuad supply the size as data instead of having it compiled into the source.
  macros.addDefine(QStringLiteral("SMAA_RT_METRICS"), QStringLiteral("u_SmaaMetrics"));
  macros.addDefine(QStringLiteral("SMAA_GLSL_3"), QStringLiteral("1"));
  macros.addDefine(QStringLiteral("SMAA_PRESET_ULTRA"), QStringLiteral("1"));
  if (_predication) macros.addDefine(QStringLiteral("SMAA_PREDICATION"), QStringLiteral("1"));
  if (temporal) macros.addDefine(QStringLiteral("SMAA_REPROJECTION"), QStringLiteral("1"));
  // Transparency has an effect only together with reprojection. This is the same condition under
  // which the velocity history is allocated above, so shader variant and textures stay in step.
  if (temporal && _transparency)
    macros.addDefine(QStringLiteral("SMAA_TRANSPARENCY"), QStringLiteral("1"));

  // One row for each index of the stage enum, in the same order. The velocity shader includes no
  // SMAA source, so it is built without the macros.
  struct Stages {
    const char *vertex, *fragment;
    bool macros;
  } stages[5] = {{kEdgesVertexShader, kEdgesFragmentShader, true},
                 {kWeightsVertexShader, kWeightsFragmentShader, true},
                 {kBlendingVertexShader, kBlendingFragmentShader, true},
                 {kFullscreenVertexShader, kResolveFragmentShader, true},
                 {kFullscreenVertexShader, kVelocityFragmentShader, false}};
  for (int i = 0; i < 5; i++) {
    auto program = std::make_unique<ShaderProgram>();
    if (stages[i].macros) program->setMacroProcessor(&macros);
    // The output names are given before linking, because GL applies fragment output bindings only
    // at link time. Blending is the one stage with a second output, for the velocity measure.
    program->setFragDataLocations(i == kBlending ? QStringList{QStringLiteral("out_output"),
                                                               QStringLiteral("out_velocity")}
                                                 : QStringList{QStringLiteral("out_output")});
    program->addShader(GL_VERTEX_SHADER, QString::fromLatin1(stages[i].vertex), QString());
    program->addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(stages[i].fragment), QString());
    program->compile();
    program->link();
    // The processor lives only while the programs are built.
    program->setMacroProcessor(nullptr);
    _programs[i] = std::move(program);
  }
  _quad = OpenGLDeviceContext::current()->fullscreenQuad();
  // The five programs draw the same quad, so its vertex array has to be bound while the arrays are
  // enabled for each program in turn.
  AutoBinder vaoBound(_quad->VAO().data());
  for (auto &program : _programs) _quad->VAO()->enableShaderProgramArrays(program.get());
}

// Can be called repeatedly and on a pass that was never set up: the lists are then empty and the
// pointers null. The history textures go back to the pool, while the lookup textures belong to the
// pass and are destroyed. Clearing the lists keeps a second call from releasing the same
// references twice.
void SMAARenderPass::teardown(RenderCallbacks *) {
  for (Texture *t : _colorHistory) releaseBorrowed(t);
  for (Texture *t : _velocityMeasureHistory) releaseBorrowed(t);
  _colorHistory.clear();
  _velocityMeasureHistory.clear();
  for (auto &framebuffer : _framebuffers) framebuffer.reset();
  _areaTexture.reset();
  _searchTexture.reset();
  for (auto &program : _programs) program.reset();
  _quad.reset();
}

// The shared last step of the stages. The caller has already bound its framebuffer and program,
// attached the target and set its own samplers; the metrics are set here because uniforms belong
// to a single program.
void SMAARenderPass::drawQuad(ShaderProgram *program) {
  program->setUniform(QStringLiteral("u_SmaaMetrics"), QVariant(_metrics));
  // Clearing to zero matters for stages that do not write each pixel: where the edge shader
  // discards or the stencil test rejects, the target keeps 0, which the next stage reads as no
  // edge or no weight. The stencil test does not restrict glClear.
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  AutoBinder quadBound(_quad.data());
  _quad->draw();
}

// Writes the edges and at the same time marks their pixels with 1 in the stencil buffer, which
// blendingWeightCalculation uses to skip the rest. Returns a borrowed texture that the caller
// releases. The stencil test is left enabled for that following stage.
Texture *SMAARenderPass::edgeDetection(Texture *frame, Texture *depthStencil, Texture *predicate) {
  Texture *edges = borrowLinear(TextureFormat::RGBA, _width, _height);
  FramebufferObject *fb = _framebuffers[kEdges].get();
  AutoBinder fbBound(fb);
  fb->attach(edges, GL_COLOR_ATTACHMENT0, 0);
  fb->attach(depthStencil, GL_DEPTH_STENCIL_ATTACHMENT, 0);
  fb->setDrawBuffers();
  ShaderProgram *program = _programs[kEdges].get();
  AutoBinder programBound(program);
  AutoBinder frameBound(frame);
  glTexParameteri(frame->target(), GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(frame->target(), GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  program->setUniform(QStringLiteral("u_FrameSampler"), QVariant(frame->unit()));
  // Held by pointer so that the binding, made only when there is a predicate, outlives the if
  // block and lasts through the draw.
  std::unique_ptr<AutoBinder> predicateBound;
  if (predicate) {
    predicateBound = std::make_unique<AutoBinder>(predicate);
    program->setUniform(QStringLiteral("u_PredicateSampler"), QVariant(predicate->unit()));
  }
  // The test passes for any fragment and replaces the stencil value with 1. Discarded fragments
  // never reach this step, so they keep the 0 set by the clear.
  glStencilFunc(GL_ALWAYS, 1, 0xFF);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  // The write mask also governs glClear, so it has to be open before the stencil buffer is cleared
  // two steps later.
  glStencilMask(0xFF);
  glEnable(GL_STENCIL_TEST);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  drawQuad(program);
  // Detaching leaves the framebuffer object without references to pool textures, which may go to
  // another user before the next frame.
  fb->detach(GL_DEPTH_STENCIL_ATTACHMENT);
  fb->detach(GL_COLOR_ATTACHMENT0);
  return edges;
}

// Has to run after edgeDetection with the same depthStencil texture, since it draws only where
// that stage left a 1. It ends by disabling the stencil test and reopening the write mask, so the
// stages after it cover the whole target.
Texture *SMAARenderPass::blendingWeightCalculation(Texture *edges, Texture *depthStencil,
                                                   int jitterIndex) {
  Texture *weights = borrowLinear(TextureFormat::RGBA, _width, _height);
  FramebufferObject *fb = _framebuffers[kWeights].get();
  AutoBinder fbBound(fb);
  fb->attach(weights, GL_COLOR_ATTACHMENT0, 0);
  fb->attach(depthStencil, GL_DEPTH_STENCIL_ATTACHMENT, 0);
  fb->setDrawBuffers();
  ShaderProgram *program = _programs[kWeights].get();
  AutoBinder programBound(program);
  AutoBinder edgesBound(edges);
  AutoBinder areaBound(_areaTexture.get());
  AutoBinder searchBound(_searchTexture.get());
  program->setUniform(QStringLiteral("u_EdgeTex"), QVariant(edges->unit()));
  program->setUniform(QStringLiteral("u_AreaTex"), QVariant(_areaTexture->unit()));
  program->setUniform(QStringLiteral("u_SearchTex"), QVariant(_searchTexture->unit()));
  // Index 0 gives 1, index 1 gives 2, and any other value gives 0, the setting SMAA uses for a
  // frame without jitter. For jitter index 1 the uniform becomes (2, 2, 2, 0).
  const float index = jitterIndex == 0 ? 1.0f : jitterIndex == 1 ? 2.0f : 0.0f;
  program->setUniform(QStringLiteral("u_SubsampleIndice"),
                      QVariant(QVector4D(index, index, index, 0.0f)));
  glStencilFunc(GL_EQUAL, 1, 0xFF);
  // The marks are only read here. With a closed mask neither the draw nor a clear can alter them.
  glStencilMask(0);
  drawQuad(program);
  glDisable(GL_STENCIL_TEST);
  glStencilMask(0xFF);
  fb->detach(GL_DEPTH_STENCIL_ATTACHMENT);
  fb->detach(GL_COLOR_ATTACHMENT0);
  return weights;
}

// Blends the frame with its neighbours by the weights, into a texture the caller chose: a history
// slot in temporal mode, a borrowed texture otherwise. targetVelocityMeasure and velocities may be
// null, and the matching attachment or sampler is then left out.
void SMAARenderPass::neighbourhoodBlending(Texture *targetColor, Texture *targetVelocityMeasure,
                                           Texture *frame, Texture *weights,
                                           Texture *velocities) {
  FramebufferObject *fb = _framebuffers[kBlending].get();
  AutoBinder fbBound(fb);
  fb->attach(targetColor, GL_COLOR_ATTACHMENT0, 0);
  // Attached before setDrawBuffers and detached after the draw, so that a later call without a
  // measure does not write to a stale second attachment.
  if (targetVelocityMeasure) fb->attach(targetVelocityMeasure, GL_COLOR_ATTACHMENT1, 0);
  fb->setDrawBuffers();
  ShaderProgram *program = _programs[kBlending].get();
  AutoBinder programBound(program);
  AutoBinder frameBound(frame);
  AutoBinder weightsBound(weights);
  program->setUniform(QStringLiteral("u_ColorTex"), QVariant(frame->unit()));
  program->setUniform(QStringLiteral("u_BlendTex"), QVariant(weights->unit()));
  std::unique_ptr<AutoBinder> velocitiesBound;
  if (velocities) {
    velocitiesBound = std::make_unique<AutoBinder>(velocities);
    program->setUniform(QStringLiteral("u_VelocityTex"), QVariant(velocities->unit()));
  }
  drawQuad(program);
  if (targetVelocityMeasure) fb->detach(GL_COLOR_ATTACHMENT1);
  fb->detach(GL_COLOR_ATTACHMENT0);
}

Texture *SMAARenderPass::velocityVectors(Texture *depth, const QMatrix4x4 &projection,
                                         const QMatrix4x4 &camera) {
  Texture *velocities = borrowLinear(TextureFormat::RG16F, _width, _height);
  FramebufferObject *fb = _framebuffers[kVelocity].get();
  AutoBinder fbBound(fb);
  fb->attach(velocities, GL_COLOR_ATTACHMENT0, 0);
  fb->setDrawBuffers();
  ShaderProgram *program = _programs[kVelocity].get();
  AutoBinder programBound(program);
  AutoBinder depthBound(depth);
  glTexParameteri(depth->target(), GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(depth->target(), GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  program->setUniform(QStringLiteral("u_DepthTex"), QVariant(depth->unit()));
  // The inverse of projection * camera, formed as the product of the inverses in reverse order.
  // The shader takes a pixel back to the world with it and forward again with the previous
  // view-projection. A point that moved by 0.5 in clip-space x yields 0.25, as texture coordinates
  // span 1 where clip space spans 2.
  const QMatrix4x4 inverse = camera.inverted() * projection.inverted();
  program->setUniform(QStringLiteral("u_CurrentInvViewProjMatrix"), QVariant(inverse));
  program->setUniform(QStringLiteral("u_PreviousViewProjMatrix"),
                      QVariant(_previousViewProjection));
  drawQuad(program);
  fb->detach(GL_COLOR_ATTACHMENT0);
  return velocities;
}

// The result goes to a fresh texture, so both history slots keep their frames as blended, not as
// resolved. Each output thus mixes two frames and does not accumulate older ones.
Texture *SMAARenderPass::temporalResolve(Texture *current, Texture *previous, Texture *velocities,
                                         Texture *velocityMeasure,
                                         Texture *previousVelocityMeasure) {
  Texture *result = borrowLinear(TextureFormat::RGBA, _width, _height);
  FramebufferObject *fb = _framebuffers[kResolve].get();
  AutoBinder fbBound(fb);
  fb->attach(result, GL_COLOR_ATTACHMENT0, 0);
  fb->setDrawBuffers();
  ShaderProgram *program = _programs[kResolve].get();
  AutoBinder programBound(program);
  AutoBinder currentBound(current);
  AutoBinder previousBound(previous);
  AutoBinder velocitiesBound(velocities);
  program->setUniform(QStringLiteral("u_CurrentColorTex"), QVariant(current->unit()));
  program->setUniform(QStringLiteral("u_PreviousColorTex"), QVariant(previous->unit()));
  program->setUniform(QStringLiteral("u_VelocityTex"), QVariant(velocities->unit()));
  std::unique_ptr<AutoBinder> measureBound, previousMeasureBound;
  // The two measures are used as a pair. Start passes both when transparency is on and neither
  // otherwise, which matches the shader variant compiled in setup.
  if (velocityMeasure && previousVelocityMeasure) {
    measureBound = std::make_unique<AutoBinder>(velocityMeasure);
    previousMeasureBound = std::make_unique<AutoBinder>(previousVelocityMeasure);
    program->setUniform(QStringLiteral("u_PackedVelocityTex"), QVariant(velocityMeasure->unit()));
    program->setUniform(QStringLiteral("u_PreviousPackedVelocityTex"),
                        QVariant(previousVelocityMeasure->unit()));
  }
  drawQuad(program);
  fb->detach(GL_COLOR_ATTACHMENT0);
  return result;
}

void SMAARenderPass::start(RenderCallbacks *) {
  const QSize size = viewportSize(readRect(inputValue(0)));
  const QVariant modeValue = inputValue(2);
  const int mode = modeValue.canConvert<int>() ? modeValue.toInt() : 1;
  Texture *frame = readTexture(inputValue(1));
  Texture *predicate = readTexture(inputValue(4));
  Texture *depth = readTexture(inputValue(5));
  // An empty size would lead to a division by zero in the metrics. The three inputs are released
  // on this path too, as the normal path does further down.
  if (!frame || size.isEmpty()) {
    _outputs[0].value = QVariant();
    releaseInputTexture(predicate);
    releaseInputTexture(depth);
    releaseInputTexture(frame);
    return;
  }
  // The temporal mode needs depth to compute motion. Mode 1 without a depth texture therefore runs
  // as mode 0, and the comparison below uses this effective value, so losing or gaining the depth
  // input triggers a rebuild.
  const int effectiveMode = mode == 1 && !depth ? 0 : mode;
  const bool transparency = inputValue(3).toBool();
  const bool predication = predicate != nullptr;
  const bool temporal = effectiveMode == 1;
  // These values decide the size of the history textures or the shader macros, so a change in one
  // of them rebuilds the resources. The missing first program covers the first start.
  if (size.width() != _width || size.height() != _height || predication != _predication ||
      effectiveMode != _mode || transparency != _transparency || !_programs[0]) {
    teardown(nullptr);
    _width = size.width();
    _height = size.height();
    _predication = predication;
    _mode = effectiveMode;
    _transparency = transparency;
    setup(nullptr);
  }
  const QMatrix4x4 camera = readMatrix(inputValue(6));
  const QMatrix4x4 projection = readMatrix(inputValue(7));
  const QMatrix4x4 viewProjection = projection * camera;
  const QVariant jitterValue = inputValue(8);
  const int jitterIndex = jitterValue.canConvert<int>() ? jitterValue.toInt() : 0;
  // A frame that starts a pair measures the motion from its own view.
  if (_historyPosition == 0) _previousViewProjection = viewProjection;

  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glViewport(0, 0, _width, _height);
  // Reciprocal size first, then the size, as SMAA expects. A 1000 x 500 viewport gives (0.001,
  // 0.002, 1000, 500).
  _metrics = QVector4D(1.0f / float(_width), 1.0f / float(_height), float(_width),
                       float(_height));

  TextureManager &manager = TextureManager::Instance();
  // One depth-stencil texture serves both of the next two stages, as it carries the edge marks
  // from one to the other. It can only be released after the second.
  Texture *depthStencil = manager.tempTexture(TextureFormat::DEPTH24_STENCIL8, _width, _height, -1);
  Texture *edges = edgeDetection(frame, depthStencil, predicate);
  releaseInputTexture(predicate);
  Texture *weights = blendingWeightCalculation(edges, depthStencil, jitterIndex);
  releaseBorrowed(depthStencil);
  releaseBorrowed(edges);

  Texture *target = nullptr, *targetMeasure = nullptr, *velocities = nullptr;
  if (temporal) {
    // The position alternates between 0 and 1. Coming from 0 it becomes 1: this frame is written
    // to slot 1 and slot 0 holds the one before. On the next start the roles swap.
    _historyPosition = (_historyPosition + 1) % 2;
    target = _colorHistory[size_t(_historyPosition)];
    if (_transparency) targetMeasure = _velocityMeasureHistory[size_t(_historyPosition)];
    velocities = velocityVectors(depth, projection, camera);
  } else {
    target = borrowLinear(TextureFormat::RGBA, _width, _height);
  }
  releaseInputTexture(depth);
  // Stored only after velocityVectors has read the old value; any earlier, the motion would come
  // out as zero.
  _previousViewProjection = viewProjection;

  neighbourhoodBlending(target, targetMeasure, frame, weights, velocities);
  releaseBorrowed(weights);
  releaseInputTexture(frame);

  Texture *result = target;
  if (temporal) {
    const size_t other = size_t((_historyPosition + 1) % 2);
    result = temporalResolve(target, _colorHistory[other], velocities, targetMeasure,
                             _transparency ? _velocityMeasureHistory[other] : nullptr);
    // Released later than the weights because both the blending and the resolve read the
    // velocities.
    releaseBorrowed(velocities);
  }
  _outputs[0].value = textureVariant(result);
  // The users' references are added before the pass drops its own, so the count does not reach
  // zero in between. With two users it goes from 1 to 3 and then to 2. In temporal mode the result
  // is the resolved texture, so the history slots keep their loan.
  if (_numOutputUsers[0] > 0) manager.addTempTextureRef(result, _numOutputUsers[0]);
  releaseBorrowed(result);
}

}  // namespace Velmont::Pyx
