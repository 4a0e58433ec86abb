// Post-processing anti-aliasing of a finished colour frame:
// SMAARenderPass runs subpixel morphological anti-aliasing ("SMAA.glslh":
// edges, blending weights, neighbourhood blending) and, in its temporal
// mode, a velocity pass and the resolve against the previous frame, which
// with the two jitter positions of CameraJitterPass is two-frame temporal
// SMAA; FastApproximateAntiAliasingRenderPass runs FXAA (version 3, PC quality
// path, "FXAA.glslh" and "FXAA.glslc") in one full-screen draw.
// Ports and protocol as pyx/renderpasses/renderpass.h says; sets no error
// code.  GL thread only; nothing throws.
#ifndef PYX_RENDERPASSES_ANTIALIASING_H
#define PYX_RENDERPASSES_ANTIALIASING_H

#include <memory>
#include <vector>

#include <QMatrix4x4>
#include <QVector4D>

#include <QSharedPointer>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class GLSLMacroProcessor;
class ShaderProgram;

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_Frame", 2
// "Pyx_int_Mode" (default 1: temporal; any other value single-frame), 3
// "Pyx_bool_SupportTransparency" (default false: the velocity measure in
// textures of its own, not the colour's alpha), 4
// "Pyx_PyxTexture*_Predicate" (its presence switches predication on), 5
// "Pyx_PyxTexture*_Depth" (without it the temporal mode runs single-frame),
// 6 "Pyx_QMatrix4x4_CameraMatrix", 7 "Pyx_QMatrix4x4_ProjectionMatrix"
// (identity when missing), 8 "Pyx_int_JitterIndex" (0 when missing).
// Output 0 "Pyx_PyxTexture*_Frame": the anti-aliased RGBA8 frame, borrowed
// from the pool (one reference per consumer), or an empty value without a
// frame.  The GL objects belong to one configuration (size, effective mode,
// transparency, predication): start rebuilds them when it changes.
class PYXRENDERPASSES_EXPORT SMAARenderPass : public RenderPassHelper {
 public:
  SMAARenderPass();
  ~SMAARenderPass() override;
  SMAARenderPass(const SMAARenderPass &) = delete;
  SMAARenderPass &operator=(const SMAARenderPass &) = delete;

  void setup(RenderCallbacks *cb) override;
  void start(RenderCallbacks *cb) override;
  void teardown(RenderCallbacks *cb) override;

  // How many times the configuration's objects were built, the effective
  // mode and the history position (for tests and tools).
  int setups() const { return _setups; }
  int mode() const { return _mode; }
  int historyPosition() const { return _historyPosition; }
  // The programs: 0 edges, 1 weights, 2 blending, 3 resolve, 4 velocity.
  ShaderProgram *program(int i) const { return i >= 0 && i < 5 ? _programs[i].get() : nullptr; }
  Texture *areaTexture() const { return _areaTexture.get(); }
  Texture *searchTexture() const { return _searchTexture.get(); }

 private:
  Texture *edgeDetection(Texture *frame, Texture *depthStencil, Texture *predicate);
  Texture *blendingWeightCalculation(Texture *edges, Texture *depthStencil, int jitterIndex);
  void neighbourhoodBlending(Texture *targetColor, Texture *targetVelocityMeasure, Texture *frame,
                             Texture *weights, Texture *velocities);
  Texture *velocityVectors(Texture *depth, const QMatrix4x4 &projection, const QMatrix4x4 &camera);
  Texture *temporalResolve(Texture *current, Texture *previous, Texture *velocities,
                           Texture *velocityMeasure, Texture *previousVelocityMeasure);
  void drawQuad(ShaderProgram *program);

  int _width = 64, _height = 64;
  int _mode = 1;
  bool _transparency = false, _predication = false;
  QVector4D _metrics{1.0f / 64, 1.0f / 64, 64, 64};
  // edges, weights, blending, resolve, velocity
  std::unique_ptr<FramebufferObject> _framebuffers[5];
  std::unique_ptr<Texture> _areaTexture, _searchTexture;
  std::unique_ptr<ShaderProgram> _programs[5];
  QSharedPointer<DrawBuffers> _quad;
  std::vector<Texture *> _colorHistory, _velocityMeasureHistory;
  int _historyPosition = 0;
  QMatrix4x4 _previousViewProjection;
  int _setups = 0;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_Frame", 2
// "Pyx_float_SubPixelQuality" (0.75 when empty), 3
// "Pyx_float_RcpFrameQuality" (1.0: scales the horizontal pixel step), 4
// "Pyx_float_EdgeThresholdQuality" (0.166), 5
// "Pyx_float_EdgeThresholdMinQuality" (0.0).  Output 0
// "Pyx_PyxTexture*_Frame": an RGBA8 texture borrowed from the pool, alpha
// the larger of FXAA's (the pixel's luma) and the frame's; an empty value
// without a frame.  The frame's filters are restored after the draw.
class PYXRENDERPASSES_EXPORT FastApproximateAntiAliasingRenderPass : public RenderPassHelper {
 public:
  FastApproximateAntiAliasingRenderPass();
  ~FastApproximateAntiAliasingRenderPass() override;
  FastApproximateAntiAliasingRenderPass(const FastApproximateAntiAliasingRenderPass &) = delete;
  FastApproximateAntiAliasingRenderPass &operator=(const FastApproximateAntiAliasingRenderPass &) =
      delete;

  void start(RenderCallbacks *cb) override;

  ShaderProgram *program() const { return _program.get(); }

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  int _width = 0, _height = 0;
};

}  // namespace Velmont::Pyx

#endif
