// Separable Gaussian blurs evaluated by linear sampling.
//
// BlurBaseRenderPass turns a blur radius r into a table of sample weights
// and offsets (sigma = r + 0.0001; the smallest odd number n >= 2r of raw
// weights, normalised, then merged in pairs so that one linear fetch reads
// two texels) and builds blur programs whose sample count is the define
// "SAMPLES_COUNT".  Its subclasses:
//
// GaussianBlurRenderPass blurs its input horizontally, then vertically, at
// the viewport size divided by "Pyx_float_ResolutionDivider" (at least
// 0.01), optionally only where a depth-stencil texture holds the value
// material + 1.  A radius of 1 or less, or an empty viewport, publishes the
// input itself.
//
// StencilBlurAndBlendRenderPass blurs "BlurFrame" where its alpha is above
// zero and adds it to "NormalFrame".
//
// BlurAndCombineRenderPass makes a glow: the pixels of "BlurFrame" whose
// luma reaches "Pyx_float_GlowThreshold" (all of them when the threshold is
// 0), blurred, scaled by "Pyx_float_GlowAmount" in each of the two steps and
// added to "NormalFrame".
//
// Every intermediate and the output are GL_RGBA16F textures borrowed from
// the pool; outputs follow the protocol of pyx/renderpasses/renderpass.h.
// The passes draw with the viewport that is current.  GL thread only;
// nothing throws; no error code is set.
#ifndef PYX_RENDERPASSES_BLUR_H
#define PYX_RENDERPASSES_BLUR_H

#include <memory>

#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class ShaderProgram;

class PYXRENDERPASSES_EXPORT BlurBaseRenderPass : public RenderPassHelper {
 public:
  // stencilMask: any value but 0 defines STENCIL_MASK in the programs built.
  explicit BlurBaseRenderPass(float stencilMask);
  ~BlurBaseRenderPass() override;
  BlurBaseRenderPass(const BlurBaseRenderPass &) = delete;
  BlurBaseRenderPass &operator=(const BlurBaseRenderPass &) = delete;

  const QVector<float> &weights() const { return _weights; }
  // The blur program of the last radius (null before the first frame).
  ShaderProgram *program() const { return _program.get(); }
  const QVector<float> &offsets() const { return _offsets; }
  float radius() const { return _radius; }

 protected:
  // Fills the weights and offsets from the stored radius.
  void calculateBlurWeights();
  // A new program of the full-screen vertex stage and the fragment text,
  // with SAMPLES_COUNT (and STENCIL_MASK when the switch is on) defined,
  // compiled and linked; the caller owns it.
  std::unique_ptr<ShaderProgram> makeShaderProgram(const QString &fragment) const;
  static QString getBaseVertexShaderSource();
  static QString getBaseFragmentShaderSource();
  // Draws the quad with the program into target (colour attachment 0 of
  // the framebuffer, which must be bound), after the common state: draw
  // buffers, no depth test or depth writes, a colour clear.  The program
  // must be bound and its uniforms set; setTables sets the weights,
  // offsets and stepVec.
  void drawInto(Texture *target, ShaderProgram *program);
  // One blur step into target: binds the program and the source (which
  // gets linear filters and clamped edges) under sourceName, and original
  // as "u_Original" when given, sets "glow_amount" when glowAmount is 0 or
  // more, the tables and the step, and draws.
  void drawStep(ShaderProgram *program, const QString &sourceName, Texture *source,
                Texture *original, Texture *target, float stepX, float stepY,
                float glowAmount = -1.0f);
  void setTables(ShaderProgram *program, float stepX, float stepY) const;
  // Linear filters and clamped edges for a texture that is blurred.
  static void prepareSource(Texture *texture);
  // Takes the framebuffer and the shared quad on first use.
  void ensureTargets();

  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  float _radius = 0.0f;
  float _stencilMask;
  QVector<float> _weights;
  QVector<float> _offsets;
  QString _samplesCountDefine = QStringLiteral("SAMPLES_COUNT");
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_Input", 2
// "Pyx_float_BlurRadius", 3 "Pyx_float_ResolutionDivider" (1.0), 4
// "Pyx_PyxTexture*_Stencil" (a depth-stencil texture of the output size), 5
// "Pyx_int_StencilMaterial" (-1: no stencil).  Output 0
// "Pyx_PyxTexture*_Output".  Each texture input loses one reference.
class PYXRENDERPASSES_EXPORT GaussianBlurRenderPass : public BlurBaseRenderPass {
 public:
  explicit GaussianBlurRenderPass(float stencilMask = 0.0f);
  ~GaussianBlurRenderPass() override;
  void start(RenderCallbacks *cb) override;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_NormalFrame", 2
// "Pyx_float_BlurRadius", 3 "Pyx_PyxTexture*_BlurFrame".  Output 0
// "Pyx_PyxTexture*_Output".
class PYXRENDERPASSES_EXPORT StencilBlurAndBlendRenderPass : public BlurBaseRenderPass {
 public:
  StencilBlurAndBlendRenderPass();
  ~StencilBlurAndBlendRenderPass() override;
  void start(RenderCallbacks *cb) override;
  ShaderProgram *blurAndAddProgram() const { return _blurAndAddProgram.get(); }

 private:
  void drawWithBlurOnlyShader(Texture *source, Texture *target);
  void drawWithBlurAndAddShader(Texture *blurred, Texture *original, Texture *target);

  std::unique_ptr<ShaderProgram> _blurAndAddProgram;
  int _width = 0;
  int _height = 0;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_NormalFrame", 2
// "Pyx_float_BlurRadius", 3 "Pyx_float_GlowThreshold", 4
// "Pyx_float_GlowAmount", 5 "Pyx_PyxTexture*_BlurFrame".  Output 0
// "Pyx_PyxTexture*_Output".
class PYXRENDERPASSES_EXPORT BlurAndCombineRenderPass : public BlurBaseRenderPass {
 public:
  BlurAndCombineRenderPass();
  ~BlurAndCombineRenderPass() override;
  void start(RenderCallbacks *cb) override;
  ShaderProgram *blurAndAddProgram() const { return _blurAndAddProgram.get(); }
  ShaderProgram *thresholdProgram() const { return _thresholdProgram.get(); }

 private:
  void drawWithThresholdShader(Texture *source, Texture *target);
  void drawWithBlurOnlyShader(Texture *source, Texture *target);
  void drawWithBlurAndAddShader(Texture *blurred, Texture *original, Texture *target);

  std::unique_ptr<ShaderProgram> _blurAndAddProgram;
  std::unique_ptr<ShaderProgram> _thresholdProgram;
  float _glowAmount = 0.0f;
  float _glowThreshold = 0.0f;
  int _width = 0;
  int _height = 0;
};

}  // namespace Velmont::Pyx

#endif
