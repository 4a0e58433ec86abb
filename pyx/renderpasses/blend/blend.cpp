// The blend pass (see pyx/renderpasses/blend.h).
#include <pyx/renderpasses/blend.h>

#include <QColor>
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

// Kept apart from the shader body because that string declares no version of its own. start()
// joins the two with this line first, since GLSL allows only white space and comments before
// #version.
const char kBlendVersion[] = "#version 150\n";

// Premultiplied operands: s the source (FrameA), d the destination (FrameB
// times brightness).  "uni" is the union alpha Sa + Da - Sa Da.
const char kBlendFragmentShader[] = R"(
uniform sampler2D u_SamplerA;
uniform sampler2D u_SamplerB;
uniform int u_BlendMode;
uniform float brightness;
in vec2 vo_TexCoord;
out vec4 out_FragColor;

float uni(vec4 s, vec4 d) { return s.a + d.a - s.a * d.a; }
vec3 outside(vec4 s, vec4 d) { return s.rgb * (1.0 - d.a) + d.rgb * (1.0 - s.a); }

vec4 blendClear(vec4 s, vec4 d) { return vec4(0.0); }
vec4 blendSrc(vec4 s, vec4 d) { return s; }
vec4 blendDst(vec4 s, vec4 d) { return d; }
vec4 blendSrcOver(vec4 s, vec4 d) { return vec4(s.rgb + d.rgb * (1.0 - s.a), uni(s, d)); }
vec4 blendDstOver(vec4 s, vec4 d) { return vec4(d.rgb + s.rgb * (1.0 - d.a), uni(s, d)); }
vec4 blendSrcIn(vec4 s, vec4 d) { return vec4(s.rgb * d.a, s.a * d.a); }
vec4 blendDstIn(vec4 s, vec4 d) { return vec4(d.rgb * s.a, d.a * s.a); }
vec4 blendSrcOut(vec4 s, vec4 d) { return vec4(s.rgb * (1.0 - d.a), s.a * (1.0 - d.a)); }
vec4 blendDstOut(vec4 s, vec4 d) { return vec4(d.rgb * (1.0 - s.a), d.a * (1.0 - s.a)); }
vec4 blendSrcAtop(vec4 s, vec4 d) { return vec4(s.rgb * d.a + d.rgb * (1.0 - s.a), d.a); }
vec4 blendDstAtop(vec4 s, vec4 d) { return vec4(d.rgb * s.a + s.rgb * (1.0 - d.a), s.a); }
vec4 blendXor(vec4 s, vec4 d) { return vec4(outside(s, d), s.a + d.a - 2.0 * s.a * d.a); }
vec4 blendAdd(vec4 s, vec4 d) { return s + d; }
vec4 blendMultiply(vec4 s, vec4 d) { return vec4(s.rgb * d.rgb + outside(s, d), uni(s, d)); }
vec4 blendScreen(vec4 s, vec4 d) { return vec4(s.rgb + d.rgb - s.rgb * d.rgb, uni(s, d)); }

float overlayChannel(float sc, float sa, float dc, float da) {
  if (2.0 * dc <= da) return 2.0 * sc * dc + sc * (1.0 - da) + dc * (1.0 - sa);
  return sc * (1.0 + da) + dc * (1.0 + sa) - 2.0 * sc * dc - sa * da;
}
float dodgeChannel(float sc, float sa, float dc, float da) {
  if (sc == sa && dc == 0.0) return sc * (1.0 - da);
  if (sc == sa) return sa * da + sc * (1.0 - da) + dc * (1.0 - sa);
  return sa * da * min(1.0, (dc / da) * sa / (sa - sc)) + sc * (1.0 - da) + dc * (1.0 - sa);
}
float burnChannel(float sc, float sa, float dc, float da) {
  if (sc == 0.0 && dc == da) return sa * da + dc * (1.0 - sa);
  if (sc == 0.0) return dc * (1.0 - sa);
  return sa * da * (1.0 - min(1.0, (1.0 - dc / da) * sa / sc)) + sc * (1.0 - da) + dc * (1.0 - sa);
}
float hardLightChannel(float sc, float sa, float dc, float da) {
  if (2.0 * sc <= sa) return 2.0 * sc * dc + sc * (1.0 - da) + dc * (1.0 - sa);
  return sc * (1.0 + da) + dc * (1.0 + sa) - sa * da - 2.0 * sc * dc;
}
float softLightChannel(float sc, float sa, float dc, float da) {
  float m = dc / da;
  if (2.0 * sc <= sa) return dc * (sa + (2.0 * sc - sa) * (1.0 - m)) + sc * (1.0 - da) + dc * (1.0 - sa);
  if (4.0 * dc <= da)
    return da * (2.0 * sc - sa) * (16.0 * m * m * m - 12.0 * m * m + 3.0 * m) + sc - sc * da + dc;
  return da * (2.0 * sc - sa) * (sqrt(m) - m) + sc - sc * da + dc;
}

vec4 blendOverlay(vec4 s, vec4 d) {
  return vec4(overlayChannel(s.r, s.a, d.r, d.a), overlayChannel(s.g, s.a, d.g, d.a),
              overlayChannel(s.b, s.a, d.b, d.a), uni(s, d));
}
vec4 blendDarken(vec4 s, vec4 d) { return vec4(min(s.rgb * d.a, d.rgb * s.a) + outside(s, d), uni(s, d)); }
vec4 blendLighten(vec4 s, vec4 d) { return vec4(max(s.rgb * d.a, d.rgb * s.a) + outside(s, d), uni(s, d)); }
vec4 blendColorDodge(vec4 s, vec4 d) {
  return vec4(dodgeChannel(s.r, s.a, d.r, d.a), dodgeChannel(s.g, s.a, d.g, d.a),
              dodgeChannel(s.b, s.a, d.b, d.a), uni(s, d));
}
vec4 blendColorBurn(vec4 s, vec4 d) {
  return vec4(burnChannel(s.r, s.a, d.r, d.a), burnChannel(s.g, s.a, d.g, d.a),
              burnChannel(s.b, s.a, d.b, d.a), uni(s, d));
}
vec4 blendHardLight(vec4 s, vec4 d) {
  return vec4(hardLightChannel(s.r, s.a, d.r, d.a), hardLightChannel(s.g, s.a, d.g, d.a),
              hardLightChannel(s.b, s.a, d.b, d.a), uni(s, d));
}
vec4 blendSoftLight(vec4 s, vec4 d) {
  return vec4(softLightChannel(s.r, s.a, d.r, d.a), softLightChannel(s.g, s.a, d.g, d.a),
              softLightChannel(s.b, s.a, d.b, d.a), uni(s, d));
}
vec4 blendExclusion(vec4 s, vec4 d) {
  return vec4(s.rgb * d.a + d.rgb * s.a - 2.0 * s.rgb * d.rgb + outside(s, d), uni(s, d));
}
vec4 blendDifference(vec4 s, vec4 d) {
  return vec4(s.rgb + d.rgb - 2.0 * min(s.rgb * d.a, d.rgb * s.a), uni(s, d));
}
vec4 blendInvertAndAdd(vec4 s, vec4 d) {
  return vec4(outside(s, d) + (0.5 - 0.5 * (d.rgb - s.rgb)) * s.a * d.a, uni(s, d));
}
vec4 blendMultiplyKeepAlpha(vec4 s, vec4 d) { return vec4(s.rgb * d.rgb, s.a * d.a); }

void main() {
  vec4 s = texture(u_SamplerA, vo_TexCoord);
  vec4 d = texture(u_SamplerB, vo_TexCoord) * brightness;
  vec4 c = vec4(0.0);
  switch (u_BlendMode) {
    case 0: c = blendClear(s, d); break;
    case 1: c = blendSrc(s, d); break;
    case 2: c = blendDst(s, d); break;
    case 3: c = blendSrcOver(s, d); break;
    case 4: c = blendDstOver(s, d); break;
    case 5: c = blendSrcIn(s, d); break;
    case 6: c = blendDstIn(s, d); break;
    case 7: c = blendSrcOut(s, d); break;
    case 8: c = blendDstOut(s, d); break;
    case 9: c = blendSrcAtop(s, d); break;
    case 10: c = blendDstAtop(s, d); break;
    case 11: c = blendXor(s, d); break;
    case 12: c = blendAdd(s, d); break;
    case 13: c = blendMultiply(s, d); break;
    case 14: c = blendScreen(s, d); break;
    case 15: c = blendOverlay(s, d); break;
    case 16: c = blendDarken(s, d); break;
    case 17: c = blendLighten(s, d); break;
    case 18: c = blendColorDodge(s, d); break;
    case 19: c = blendColorBurn(s, d); break;
    case 20: c = blendHardLight(s, d); break;
    case 21: c = blendSoftLight(s, d); break;
    case 22: c = blendExclusion(s, d); break;
    case 23: c = blendDifference(s, d); break;
    case 24: c = blendInvertAndAdd(s, d); break;
    case 25: c = blendMultiplyKeepAlpha(s, d); break;
    default: c = vec4(0.0); break;
  }
  out_FragColor = c;
}
)";

// Each fragment averages the block of level-0 texels it covers: the step
// is the texture's size over the render size (not rounded), the block
// starts at the window position times the step.
const char kReductionFragmentShader[] = R"(#version 150
#include "PyxUtilities.glslh"
uniform sampler2D u_SamplerTexture;
uniform vec2 u_RenderSize;
out vec4 out_FragColor;
void main() {
  vec2 step = vec2(textureSize(u_SamplerTexture, 0)) / u_RenderSize;
  ivec2 base = ivec2(floor(gl_FragCoord.xy) * step);
  vec4 sum = vec4(0.0);
  for (int j = 0; float(j) < step.y; j++)
    for (int i = 0; float(i) < step.x; i++)
      sum += texelFetch(u_SamplerTexture, base + ivec2(i, j), 0);
  out_FragColor = sum / (step.x * step.y);
}
)";

// The state every reduction draw starts from.
void prepareReductionDraw() {
  // A quad that fails a depth or stencil test or is culled would leave old texels in the target,
  // and blending would mix them into the average. The caller's settings are not put back
  // afterwards.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_CULL_FACE);
  glDisable(GL_STENCIL_TEST);
  // A mask left by earlier drawing would drop channels from the stored average, and the luminance
  // is computed from red, green and blue together.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// "brightness": 1 when empty or of no type, else its value as a float (0
// when it does not convert).
float readBrightness(const QVariant &value) {
  // An unconnected port has to leave frame B unchanged, hence 1 and not the 0 that toFloat() gives
  // for an empty variant.
  if (!value.isValid() || value.isNull()) return 1.0f;
  if (value.userType() == QMetaType::Float) return value.toFloat();
  // Other types go through Qt's conversion: the string "0.5" gives 0.5, while "abc" gives 0. A
  // factor of 0 turns frame B into transparent black, because the shader scales its alpha too.
  bool ok = false;
  const float f = value.toFloat(&ok);
  return ok ? f : 0.0f;
}

}  // namespace

// The mode is stored as a plain int and compared with the case numbers in the fragment shader's
// switch, so the values of BlendMode and those cases must change together. It stays in force until
// the Int_BlendMode input carries a value.
BlendRenderPass::BlendRenderPass(BlendMode mode) : _mode(int(mode)) {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureFrameA), QVariant());
  addInput(QString::fromLatin1(Ports::kTextureFrameB), QVariant());
  addInput(QStringLiteral("Int_BlendMode"), QVariant());
  addInput(QStringLiteral("brightness"), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
}

BlendRenderPass::~BlendRenderPass() = default;

// Draws one full-viewport quad whose shader reads both frames and computes the whole blend, then
// publishes the target it drew into. The framebuffer, program and quad are built on the first call
// and kept; the target is requested again on each call.
void BlendRenderPass::start(RenderCallbacks *) {
  const int viewportIn = findInput(QString::fromLatin1(Ports::kViewport));
  const int frameAIn = findInput(QString::fromLatin1(Ports::kTextureFrameA));
  const int frameBIn = findInput(QString::fromLatin1(Ports::kTextureFrameB));
  const int modeIn = findInput(QStringLiteral("Int_BlendMode"));
  const int brightnessIn = findInput(QStringLiteral("brightness"));
  const int frameOut = findOutput(QString::fromLatin1(Ports::kTextureFrame));
  // The ports are looked up by name on each call, and a missing one ends the frame before any GL
  // call, leaving the output value as it was.
  if (viewportIn < 0 || frameAIn < 0 || frameBIn < 0 || modeIn < 0 || brightnessIn < 0 ||
      frameOut < 0) {
    return;
  }
  const QRect viewport = readRect(_inputs[viewportIn].value);
  const QSize size = viewportSize(viewport);
  const float factor = readBrightness(_inputs[brightnessIn].value);
  const QVariant &mode = _inputs[modeIn].value;
  // The mode is remembered: if one frame supplies 13 (multiply) and the next has an empty input,
  // 13 is used again. A value that does not convert becomes 0, which clears, and a number outside
  // 0 to 25 reaches the shader's default case and gives transparent black.
  if (mode.isValid() && !mode.isNull()) _mode = mode.toInt();

  TextureManager &manager = TextureManager::Instance();
  Texture *frameA = readTexture(_inputs[frameAIn].value);
  Texture *frameB = readTexture(_inputs[frameBIn].value);
  // A missing frame is replaced by a transparent texture, so the formulas need no special case.
  // With B absent, d is 0 and source-over gives s.rgb + 0 * (1 - s.a), which is frame A unchanged;
  // multiply also returns A, through its outside() term.
  if (!frameA || !frameB) {
    if (!_fallbackTexture) _fallbackTexture = manager.textureForColor(QColor(Qt::transparent));
    if (!frameA) frameA = _fallbackTexture;
    if (!frameB) frameB = _fallbackTexture;
  }

  if (!_framebuffer) _framebuffer = std::make_unique<FramebufferObject>();
  AutoBinder framebufferBound(_framebuffer.get());
  // Half-float channels hold results above 1, which blendAdd or a large brightness can produce:
  // 0.8 + 0.7 is stored as about 1.5 where an 8-bit target would clamp it to 1.
  Texture *output = manager.tempTexture(TextureFormat::RGBA16F, size.width(), size.height(), -1);
  // Attached on each call because the manager may hand back a different texture from the one used
  // last frame.
  _framebuffer->attach(output, GL_COLOR_ATTACHMENT0, 0);

  if (!_program) {
    _program = buildQuadProgram(QString::fromLatin1(kBlendVersion) +
                                QString::fromLatin1(kBlendFragmentShader));
    _quad = OpenGLDeviceContext::current()->fullscreenQuad();
    enableQuadArrays(_quad.data(), _program.get());
  }

  _framebuffer->setDrawBuffers();
  // The shader already combines source and destination, so fixed-function blending would apply a
  // second blend against the target's contents.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glViewport(viewport.left(), viewport.top(), size.width(), size.height());
  // glClear is not limited by the viewport, so what the temporary texture held before is wiped
  // over its whole area before the quad is drawn.
  glClear(GL_COLOR_BUFFER_BIT);
  {
    AutoBinder programBound(_program.get());
    // Both frames are bound before their unit() is read for the sampler uniforms, and the
    // enclosing block keeps them bound until the quad has been drawn.
    AutoBinder frameABound(frameA);
    AutoBinder frameBBound(frameB);
    _program->setUniform(QStringLiteral("u_SamplerA"), QVariant(frameA->unit()));
    _program->setUniform(QStringLiteral("u_SamplerB"), QVariant(frameB->unit()));
    _program->setUniform(QStringLiteral("u_BlendMode"), QVariant(_mode));
    // Brightness scales all four channels of frame B. At 0.5 the texel (0.8, 0.4, 0.2, 1) becomes
    // (0.4, 0.2, 0.1, 0.5), so B covers less as well as being darker, and the operands stay
    // premultiplied.
    _program->setUniform(QStringLiteral("brightness"), QVariant(factor));
    AutoBinder quadBound(_quad.data());
    _quad->draw();
  }
  // The target comes from the texture manager and is not a member of this pass, so publishing it
  // also takes the number of users of this output.
  publishBorrowedOutput(_outputs[frameOut].value, _numOutputUsers.value(frameOut),
                        _framebuffer.get(), GL_COLOR_ATTACHMENT0);
  // The inputs are given up only after the draw that samples them has been issued.
  releaseInputTexture(frameA);
  releaseInputTexture(frameB);
}

// --- LuminanceAverageRenderPass ---------------------------------------------

LuminanceAverageRenderPass::LuminanceAverageRenderPass() {
  addInput(QString::fromLatin1(Ports::kViewport), QVariant());
  addInput(QString::fromLatin1(Ports::kTexture), QVariant());
  addOutput(QString::fromLatin1(Ports::kTextureFrame));
  addOutput(QStringLiteral("Pyx_float_averageLuminance"));
}

LuminanceAverageRenderPass::~LuminanceAverageRenderPass() {
  // Detach before the textures go, so no framebuffer names a freed one.
  if (_reductionFramebuffer && _reductionTexture) {
    AutoBinder bound(_reductionFramebuffer.get());
    _reductionFramebuffer->detach(GL_COLOR_ATTACHMENT0);
  }
  if (_resultFramebuffer && _resultTexture) {
    AutoBinder bound(_resultFramebuffer.get());
    _resultFramebuffer->detach(GL_COLOR_ATTACHMENT0);
  }
}

// Averages in two draws with the same program: the input into a target an eighth of the viewport's
// size, then that target into a single texel. The texel is read back for the luminance number and
// is also published as a texture.
void LuminanceAverageRenderPass::start(RenderCallbacks *) {
  const int viewportIn = findInput(QString::fromLatin1(Ports::kViewport));
  const int textureIn = findInput(QString::fromLatin1(Ports::kTexture));
  const int frameOut = findOutput(QString::fromLatin1(Ports::kTextureFrame));
  const int luminanceOut = findOutput(QStringLiteral("Pyx_float_averageLuminance"));
  if (viewportIn < 0 || textureIn < 0 || frameOut < 0 || luminanceOut < 0) return;
  const QRect viewport = readRect(_inputs[viewportIn].value);
  const QSize size = viewportSize(viewport);
  const int w = size.width(), h = size.height();

  // The texture from the port is kept apart from the one that is sampled, so the release at the
  // end concerns the input and not the fallback this pass owns.
  Texture *input = readTexture(_inputs[textureIn].value);
  Texture *texture = input;
  if (!texture) {
    if (!_fallbackTexture) _fallbackTexture = transparentFallbackTexture();
    texture = _fallbackTexture.get();
  }

  if (!_reductionFramebuffer) _reductionFramebuffer = std::make_unique<FramebufferObject>();
  // Integer division sets the target size: 640 x 480 gives 80 x 60, so a 640 x 480 input is
  // averaged in blocks of 8 x 8 texels. A side shorter than 8 pixels gives 0 and takes the empty
  // path.
  const int reducedWidth = w / 8, reducedHeight = h / 8;
  const bool empty = reducedWidth <= 0 || reducedHeight <= 0;
  // The target is remade only when its size changes. An empty viewport leaves the old texture and
  // recorded size alone, so returning to the earlier size costs no allocation.
  if (!empty && (reducedWidth != _reducedWidth || reducedHeight != _reducedHeight)) {
    _reducedWidth = reducedWidth;
    _reducedHeight = reducedHeight;
    AutoBinder framebufferBound(_reductionFramebuffer.get());
    remakeColorTexture(_reductionFramebuffer.get(), _reductionTexture, reducedWidth, reducedHeight,
                       GL_NEAREST_MIPMAP_NEAREST);
  }
  if (!_resultFramebuffer) {
    _resultFramebuffer = std::make_unique<FramebufferObject>();
    AutoBinder framebufferBound(_resultFramebuffer.get());
    remakeColorTexture(_resultFramebuffer.get(), _resultTexture, 1, 1);
  }
  if (!_program) {
    // This source carries its own #version line, unlike the blend shader. The second argument
    // names the source that accompanies the PyxUtilities.glslh header it includes.
    _program = buildQuadProgram(QString::fromLatin1(kReductionFragmentShader),
                                QStringLiteral("PyxUtilities.glslc"));
    _quad = OpenGLDeviceContext::current()->newFullscreenQuad();
    enableQuadArrays(_quad.data(), _program.get());
  }

  float rgba[4] = {0, 0, 0, 0};
  if (empty) {
    // Nothing to average: a 0 x 0 target would leave the framebuffer
    // incomplete, so the result is cleared instead of drawn.
    AutoBinder framebufferBound(_resultFramebuffer.get());
    _resultFramebuffer->setDrawBuffers();
    // The clear colour is global GL state, so it is saved and restored around this clear. The rgba
    // array keeps its zeros, which makes the published luminance 0 without a read-back.
    GLfloat clear[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
  } else {
    {
      AutoBinder framebufferBound(_reductionFramebuffer.get());
      _reductionFramebuffer->setDrawBuffers();
      // The viewport has the full size although the target is an eighth of it, so most of the quad
      // falls outside and is discarded. The shader works from gl_FragCoord and not from
      // interpolated coordinates, so the scale of the quad does not affect which texels are
      // averaged.
      glViewport(viewport.left(), viewport.top(), w, h);
      prepareReductionDraw();
      AutoBinder programBound(_program.get());
      AutoBinder textureBound(texture);
      _program->setUniform(QStringLiteral("u_SamplerTexture"), QVariant(texture->unit()));
      // This must be the size of the target, not of the viewport: the shader divides the texture
      // size by it, and 640 / 80 gives the step of 8. Passing 640 would make the step 1 and copy
      // texels without averaging.
      _program->setUniform(QStringLiteral("u_RenderSize"),
                           QVariant(QVector2D(float(reducedWidth), float(reducedHeight))));
      AutoBinder quadBound(_quad.data());
      _quad->draw();
    }
    {
      AutoBinder reducedBound(_reductionTexture.get());
      // The reduction texture is created with a mipmap filter, so it is incomplete for sampling
      // until its levels exist. The second draw fetches from level 0 only; the smaller levels do
      // not enter the average.
      glGenerateMipmap(GL_TEXTURE_2D);
    }
    // This binding lasts to the end of the branch, past the block that draws, because glReadPixels
    // below reads from the framebuffer bound at that point.
    AutoBinder framebufferBound(_resultFramebuffer.get());
    _resultFramebuffer->setDrawBuffers();
    glViewport(viewport.left(), viewport.top(), 1, 1);
    prepareReductionDraw();
    {
      AutoBinder programBound(_program.get());
      AutoBinder reducedBound(_reductionTexture.get());
      _program->setUniform(QStringLiteral("u_SamplerTexture"),
                           QVariant(_reductionTexture->unit()));
      // A render size of 1 x 1 makes the step equal to the whole reduced texture, so one fragment
      // sums all its texels: 80 x 60 means 4,800 fetches, divided by 4,800.
      _program->setUniform(QStringLiteral("u_RenderSize"), QVariant(QVector2D(1.0f, 1.0f)));
      AutoBinder quadBound(_quad.data());
      _quad->draw();
    }
    // Reading into client memory makes the CPU wait until the GPU has finished both draws, so this
    // is a synchronisation point in each non-empty frame.
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, rgba);
  }
  // These are the Rec. 709 luminance weights. They add up to 1, so an average grey of 0.5 gives
  // 0.5, while pure red gives 0.2126. The sum is linear, so weighting the average colour equals
  // averaging the weighted texels.
  const double luminance = 0.2126 * double(rgba[0]) + 0.7152 * double(rgba[1]) +
                           0.0722 * double(rgba[2]);
  _outputs[luminanceOut].value = QVariant(float(luminance));
  // The published texture stays owned by this pass and is redrawn in place by the next start(), so
  // a reader that needs an older value has to copy it first.
  _outputs[frameOut].value = textureVariant(_resultTexture.get());
  releaseInputTexture(input);
}

}  // namespace Velmont::Pyx
