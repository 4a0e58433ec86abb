// Scalable ambient obscurance (see pyx/renderpasses/sao.h).
#include <pyx/renderpasses/sao.h>

#include <QVector3D>
#include <QVector4D>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Positions are rebuilt as -(((p + 0.5) * u_ProjInfo.xy + u_ProjInfo.zw) * z,
// z) with z = u_ClipInfo.x / (u_ClipInfo.y * depth + u_ClipInfo.z), the
// distance in front of the camera.  The occlusion of a sample at offset v
// is 4 max(1 - v.v / r^2, 0) max(v.n - bias, 0).  Derivatives are taken
// before any fragment is discarded.
const char kSAOFragmentShader[] =
    "#version 400\n"
    "#define MAX_MIP_LEVEL 5\n"
    "#define FAR_PLANE_Z (-50.0)\n"
    "#ifdef MSAA_TEXTURES\n"
    "uniform sampler2DMS CS_Z_buffer;\n"
    "uniform sampler2DMS u_Normals;\n"
    "#define FETCH(s, p, lod) texelFetch(s, p, 0)\n"
    "#else\n"
    "uniform sampler2D CS_Z_buffer;\n"
    "uniform sampler2D u_Normals;\n"
    "#define FETCH(s, p, lod) texelFetch(s, p, lod)\n"
    "#endif\n"
    "uniform mat4 u_Camera;\n"
    "uniform float projScale;\n"
    "uniform float radius;\n"
    "uniform float radius2;\n"
    "uniform float invRadius2;\n"
    "uniform float bias;\n"
    "uniform float intensity;\n"
    "uniform vec3 u_ClipInfo;\n"
    "uniform vec4 u_ProjInfo;\n"
    "uniform float u_NumSamples;\n"
    "uniform float u_NumSpiralTurns;\n"
    "uniform int u_LogMaxOffset;\n"
    "in vec2 vo_TexCoord;\n"
    "out vec4 out_FragColor;\n"
    "float reconstructCSZ(float d) {\n"
    "  return u_ClipInfo.x / (u_ClipInfo.y * d + u_ClipInfo.z);\n"
    "}\n"
    "vec3 reconstructCSPosition(vec2 s, float z) {\n"
    "  return vec3((s * u_ProjInfo.xy + u_ProjInfo.zw) * z, z);\n"
    "}\n"
    "vec3 samplePosition(ivec2 p, vec2 offset, vec2 fw, int mip) {\n"
    "#ifdef CS_POS_CALCULATE\n"
    "  vec2 q = offset + vec2(p);\n"
    "  return -reconstructCSPosition(q + vec2(0.5), reconstructCSZ(FETCH(CS_Z_buffer, ivec2(q), mip).x));\n"
    "#elif defined(MSAA_TEXTURES)\n"
    "  return texelFetch(CS_Z_buffer, ivec2(offset + vec2(p)), 0).xyz;\n"
    "#else\n"
    "  return texture(CS_Z_buffer, offset * fw + vo_TexCoord, float(mip)).xyz;\n"
    "#endif\n"
    "}\n"
    "void main() {\n"
    "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "  vec2 fw = fwidth(vo_TexCoord);\n"
    "#ifdef CS_POS_CALCULATE\n"
    "  float zd = FETCH(CS_Z_buffer, p, 0).x;\n"
    "  vec3 C = -reconstructCSPosition(vec2(p) + vec2(0.5), reconstructCSZ(zd));\n"
    "#elif defined(MSAA_TEXTURES)\n"
    "  vec3 C = texelFetch(CS_Z_buffer, p, 0).xyz;\n"
    "#else\n"
    "  vec3 C = texture(CS_Z_buffer, vo_TexCoord).xyz;\n"
    "#endif\n"
    "#if defined(NORMAL_CALCULATE)\n"
    "  vec3 n = -normalize(cross(dFdy(C), dFdx(C)));\n"
    "#elif defined(NORMAL_TRANSPOSE_INVERT)\n"
    "  vec3 n = transpose(inverse(mat3(u_Camera))) * FETCH(u_Normals, p, 0).xyz;\n"
    "#elif defined(NORMAL_SCREENSPACE)\n"
    "  vec3 n = normalize(FETCH(u_Normals, p, 0).xyz);\n"
    "  if (n.z < 0.0) n = -n;\n"
    "#else\n"
    "#error Not know Normal processing\n"
    "#endif\n"
    "#ifdef CS_POS_CALCULATE\n"
    "  if (zd == 1.0) discard;\n"
    "#endif\n"
    "  if (C.z < FAR_PLANE_Z) discard;\n"
    "  float rotation = float(3 * (p.x ^ p.y) + p.x * p.y) * 10.0;\n"
    "  float R = -projScale * radius / C.z;\n"
    "  float sum = 0.0;\n"
    "  for (float i = 0.0; i < u_NumSamples; i += 1.0) {\n"
    "    float alpha = (i + 0.5) / u_NumSamples;\n"
    "    float angle = alpha * (u_NumSpiralTurns * 6.28) + rotation;\n"
    "    vec2 u = vec2(cos(angle), sin(angle));\n"
    "    float s = alpha * R;\n"
    "#ifdef MSAA_TEXTURES\n"
    "    int mip = 0;\n"
    "#else\n"
    "    int mip = clamp(int(floor(log2(s * fw.x))) - u_LogMaxOffset, 0, MAX_MIP_LEVEL);\n"
    "#endif\n"
    "    vec3 v = samplePosition(p, s * u, fw, mip) - C;\n"
    "    float vv = dot(v, v);\n"
    "    float vn = dot(v, n);\n"
    "    sum += 4.0 * max(1.0 - vv * invRadius2, 0.0) * max(vn - bias, 0.0);\n"
    "  }\n"
    "  float A = max(0.0, 1.0 - sum * intensity * 5.0 / u_NumSamples);\n"
    "  out_FragColor = vec4(A, A, A, 1.0);\n"
    "}\n";

// An unset or unconvertible port reads as 0, because that is what QVariant::toFloat gives for such
// a value; start() relies on this when it tests the divider.
float readFloat(const QVariant &value) { return value.toFloat(); }

}  // namespace

// The order of these calls is a contract: start() reads the ports by position, from _inputs[0] for
// the viewport to _inputs[14] for the resolution divider. A port put in the middle shifts the
// later indices, so it has to be matched there.
ScalableAmbientObscuranceRenderPass::ScalableAmbientObscuranceRenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kProjectionMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kCameraMatrix), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatNearPlane), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatFarPlane), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureDepth), QVariant());
  // Radius and bias are lengths in camera space. With the defaults, a sample 0.04 away straight
  // along the normal adds 4 * (1 - 0.0016 / 0.0064) * (0.04 - 0.03) = 0.03 to the sum; if all 11
  // samples did so, the pixel would get 1 - 0.03 * 5 = 0.85. A sample at the radius or beyond adds
  // nothing.
  addInput(QString::fromLatin1(Ports::kFloatSAORadius), QVariant(0.08f));
  addInput(QString::fromLatin1(Ports::kFloatSAOBias), QVariant(0.03f));
  addInput(QString::fromLatin1(Ports::kFloatSAOIntensity), QVariant(1.0f));
  addInput(QString::fromLatin1(Ports::kTextureCameraSpacePosition), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureNormal), QVariant());
  addInput(QString::fromLatin1(Ports::kFloatSaoNumSamples), QVariant(11.0f));
  addInput(QString::fromLatin1(Ports::kFloatSaoNumLogMaxOffset), QVariant(3.0f));
  addInput(QString::fromLatin1(Ports::kFloatSaoNumSpiralTurns), QVariant(3.0f));
  addInput(QString::fromLatin1(Ports::kFloatResolutionDivider), QVariant(1.0f));
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

ScalableAmbientObscuranceRenderPass::~ScalableAmbientObscuranceRenderPass() = default;

// The choice becomes a macro in the shader text when buildProgram() runs, so a later change would
// not reach programs that exist already. It has an effect only when a normal texture is connected.
void ScalableAmbientObscuranceRenderPass::setNormalProcessing(NormalProcessing processing) {
  PYX_ASSERT(NULL == _shaderProgramSS,
             QStringLiteral("Do not set the normal processing once a shader has been created."));
  PYX_ASSERT(NULL == _shaderProgramMS,
             QStringLiteral("Do not set the normal processing once a shader has been created."));
  _normalProcessing = processing;
}

// Makes one variant of the occlusion shader. The three flags and _normalProcessing turn into
// macros, so the choice costs nothing per pixel but is fixed for the life of the program.
std::unique_ptr<ShaderProgram> ScalableAmbientObscuranceRenderPass::buildProgram(
    bool multisample, bool positions, bool normals) const {
  // This object lives on the stack while the program is returned to the caller, so the program's
  // pointer to it has to be cleared before the function ends.
  GLSLMacroProcessor defines;
  const QString one = QStringLiteral("1");
  // Exactly one normal macro has to be set, or the shader stops at its #error. Without a normal
  // texture the normal comes from the screen derivatives of the position, whatever
  // _normalProcessing says. Otherwise the stored normal is either turned by the inverse transpose
  // of the camera matrix, or taken as it is and flipped to face the camera.
  if (!normals) {
    defines.addDefine(QStringLiteral("NORMAL_CALCULATE"), one);
  } else if (_normalProcessing == NormalTransposeInvert) {
    defines.addDefine(QStringLiteral("NORMAL_TRANSPOSE_INVERT"), one);
  } else if (_normalProcessing == NormalScreenSpace) {
    defines.addDefine(QStringLiteral("NORMAL_SCREENSPACE"), one);
  }
  // Without a position texture, CS_Z_buffer holds depth and the shader rebuilds positions from it.
  // With one, the same sampler delivers camera-space xyz directly.
  if (!positions) defines.addDefine(QStringLiteral("CS_POS_CALCULATE"), one);
  // Multisample textures need sampler2DMS and texelFetch. The shader reads sample 0 and stays at
  // mip 0, as such textures have no mip chain.
  if (multisample) defines.addDefine(QStringLiteral("MSAA_TEXTURES"), one);
  auto program = std::make_unique<ShaderProgram>();
  program->setMacroProcessor(&defines);
  program->setFragDataLocations(QStringList{QStringLiteral("out_FragColor")});
  program->addShader(GL_VERTEX_SHADER, QString::fromLatin1(kFullscreenVertexShader), QString());
  program->addShader(GL_FRAGMENT_SHADER, QString::fromLatin1(kSAOFragmentShader), QString());
  // The sources are preprocessed as they are added: the processor may go.
  program->setMacroProcessor(nullptr);
  program->compile();
  program->link();
  return program;
}

// Draws a fullscreen quad into a temporary colour texture of the viewport size over the divider,
// then publishes that attachment. The drawing hangs on the depth input even when positions are
// supplied, because the depth texture's target picks the program.
void ScalableAmbientObscuranceRenderPass::start(RenderCallbacks *) {
  const QSize viewport = viewportSize(readRect(_inputs[0].value));
  const QMatrix4x4 P = readMatrix(_inputs[1].value);
  const QMatrix4x4 camera = readMatrix(_inputs[2].value);
  const float nearPlane = readFloat(_inputs[3].value);
  const float farPlane = readFloat(_inputs[4].value);
  Texture *depth = readTexture(_inputs[5].value);
  const float r = readFloat(_inputs[6].value);
  const float bias = readFloat(_inputs[7].value);
  const float intensity = readFloat(_inputs[8].value);
  Texture *positions = readTexture(_inputs[9].value);
  Texture *normals = readTexture(_inputs[10].value);
  const float numSamples = readFloat(_inputs[11].value);
  const int logMaxOffset = _inputs[12].value.toInt();
  const float spiralTurns = readFloat(_inputs[13].value);
  float divider = readFloat(_inputs[14].value);
  // An unset divider reads as 0 and counts as 1, which avoids dividing by zero. The resulting size
  // is cut to whole pixels: a width of 1000 with divider 1.5 gives 666.
  if (divider == 0.0f) divider = 1.0f;
  const int W = int(float(viewport.width()) / divider);
  const int H = int(float(viewport.height()) / divider);

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  _width = W;
  _height = H;
  AutoBinder framebufferBound(_framebuffer.get());
  TextureManager &manager = TextureManager::Instance();
  Texture *output = manager.tempTexture(TextureFormat::RGBA, W, H, -1);
  _framebuffer->attach(output, GL_COLOR_ATTACHMENT0, 0);

  // Both variants are built on the first start and kept, with the macros that fit the position and
  // normal inputs present at that moment. Setting the normal processing therefore has to come
  // before the first start.
  if (!_shaderProgramSS) _shaderProgramSS = buildProgram(false, positions, normals);
  if (!_shaderProgramMS) _shaderProgramMS = buildProgram(true, positions, normals);
  if (!_quad) _quad = OpenGLDeviceContext::current()->newFullscreenQuad();

  if (depth) {
    AutoBinder depthBound(depth);
    ShaderProgram *program = depth->target() == GL_TEXTURE_2D_MULTISAMPLE
                                 ? _shaderProgramMS.get()
                                 : _shaderProgramSS.get();
    // Stays 0 for a multisample depth texture, which could not share a framebuffer with the
    // single-sample colour target. The same value later tells whether there is something to
    // detach.
    unsigned int depthAttachment = 0;
    if (program == _shaderProgramSS.get()) {
      GLint internal = 0;
      // The query goes to the texture bound to the target, so it depends on depthBound above. The
      // attachment point has to match the format: a combined depth-stencil texture goes to the
      // combined point.
      glGetTexLevelParameteriv(depth->target(), 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
      const unsigned int format = formatFromInternalFormat(unsigned(internal));
      if (format == GL_DEPTH_COMPONENT) {
        depthAttachment = GL_DEPTH_ATTACHMENT;
      } else if (format == GL_DEPTH_STENCIL) {
        depthAttachment = GL_DEPTH_STENCIL_ATTACHMENT;
      } else {
        PYX_ASSERT(false, QStringLiteral("Unhandled depth format"));
      }
      if (depthAttachment) _framebuffer->attach(depth, depthAttachment, 0);
    }

    _framebuffer->setDrawBuffers();
    // Remembered so that the depth test can be switched on again after the draw if it was on
    // before.
    const GLboolean depthTest = glIsEnabled(GL_DEPTH_TEST);
    glDisable(GL_DEPTH_TEST);
    glViewport(0, 0, W, H);
    // White means unoccluded. Fragments the shader discards, such as background at depth 1 or
    // anything more than 50 units away, keep this value. The clear colour then goes back to
    // transparent black for later clears.
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);

    {
      AutoBinder programBound(program);
      if (positions) positions->bind();
      if (normals) normals->bind();
      // The one sampler serves both variants, so the unit handed over must agree with the
      // CS_POS_CALCULATE choice made in buildProgram().
      program->setUniform(QStringLiteral("CS_Z_buffer"),
                          QVariant(positions ? positions->unit() : depth->unit()));
      if (normals) program->setUniform(QStringLiteral("u_Normals"), QVariant(normals->unit()));
      program->setUniform(QStringLiteral("u_Camera"), QVariant(camera));
      // The pixels that one unit covers at distance 1. With a height of 1080 and P(1, 1) = 1 this
      // is 540, so a radius of 0.08 seen from 2 units away spans 540 * 0.08 / 2 = 21.6 pixels.
      program->setUniform(QStringLiteral("projScale"), QVariant(float(H) * P(1, 1) * 0.5f));
      program->setUniform(QStringLiteral("radius"), QVariant(r));
      program->setUniform(QStringLiteral("radius2"), QVariant(r * r));
      // Precomputed to spare the shader a division per sample. The radius must not be 0.
      program->setUniform(QStringLiteral("invRadius2"), QVariant(1.0f / (r * r)));
      program->setUniform(QStringLiteral("bias"), QVariant(bias));
      program->setUniform(QStringLiteral("intensity"), QVariant(intensity));
      // Makes depth 0 come out as the near plane and depth 1 as the far plane. For planes at 0.1
      // and 100, depth 0 gives 10 / 100 = 0.1 and depth 1 gives 10 / (100 - 99.9) = 100.
      program->setUniform(QStringLiteral("u_ClipInfo"),
                          QVariant(QVector3D(nearPlane * farPlane, nearPlane - farPlane, farPlane)));
      // Maps pixel coordinates to view rays. For a symmetric projection with P(0, 0) = 1, pixel x
      // = 0 gives 1 and x = W gives -1; the shader multiplies by the distance and negates, so at 2
      // units the left edge lies at x = -2 and the right one at x = 2.
      program->setUniform(
          QStringLiteral("u_ProjInfo"),
          QVariant(QVector4D(-2.0f / (float(W) * P(0, 0)), -2.0f / (float(H) * P(1, 1)),
                             (1.0f - P(0, 2)) / P(0, 0), (1.0f + P(1, 2)) / P(1, 1))));
      // The port is a float, but the shader loops up to this number and divides by it, so the
      // fraction is dropped. It has to be at least 1. With 11 samples, the sampling distances run
      // from 0.5 / 11 to 10.5 / 11 of the radius.
      program->setUniform(QStringLiteral("u_NumSamples"), QVariant(float(int(numSamples))));
      program->setUniform(QStringLiteral("u_NumSpiralTurns"), QVariant(float(int(spiralTurns))));
      program->setUniform(QStringLiteral("u_LogMaxOffset"), QVariant(logMaxOffset));

      {
        // Repeated for each draw, since the quad is shared by the single-sample and the
        // multisample program.
        AutoBinder vaoBound(_quad->VAO().data());
        _quad->VAO()->enableShaderProgramArrays(program);
      }
      AutoBinder quadBound(_quad.data());
      // The depth texture may be attached and sampled at the same time, so the draw must not write
      // to it. With the depth and stencil masks off, its contents stay as they were.
      glDepthMask(GL_FALSE);
      glDisable(GL_STENCIL_TEST);
      glStencilFunc(GL_EQUAL, 1, 0xFF);
      glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
      glStencilMask(0);
      _quad->draw();
      // The masks go to fully writable rather than to their earlier values, and the stencil test
      // stays off.
      glDepthMask(GL_TRUE);
      glStencilMask(0xFF);
      if (normals) normals->unbind();
      if (positions) positions->unbind();
    }
    // The depth texture belongs to another pass, so it must not stay attached to this framebuffer
    // once it is released below.
    if (depthAttachment) _framebuffer->detach(depthAttachment);
    if (depthTest) glEnable(GL_DEPTH_TEST);
  }

  publishBorrowedOutput(_outputs[0].value, _numOutputUsers[0], _framebuffer.get(),
                        GL_COLOR_ATTACHMENT0);
  // Released last, after the draw that samples them.
  releaseInputTexture(depth);
  releaseInputTexture(positions);
  releaseInputTexture(normals);
}

}  // namespace Velmont::Pyx
