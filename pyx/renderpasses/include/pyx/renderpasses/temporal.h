// The passes that let a still view converge to an anti-aliased image over
// several frames:
// - CameraJitterPass shifts the projection by a subpixel offset each frame:
//   the two fixed positions of two-frame temporal SMAA (its jitter index
//   feeds the SMAA pass), random offsets for a number of frames after the
//   view last changed, random offsets on every frame, or none;
// - TemporalAARenderPass blends each new frame into an accumulation texture
//   it keeps across frames, as a running mean; a change of view or size, or
//   the dirty flag, restarts the mean.
// Ports and protocol as pyx/renderpasses/renderpass.h says.  Neither sets
// an error code.  GL thread only; nothing throws.
#ifndef PYX_RENDERPASSES_TEMPORAL_H
#define PYX_RENDERPASSES_TEMPORAL_H

#include <memory>
#include <utility>
#include <vector>

#include <QMatrix4x4>
#include <QSharedPointer>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class ShaderProgram;

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_QMatrix4x4_ProjectionMatrix",
// 2 "Pyx_QMatrix4x4_CameraMatrix", 3 "Pyx_bool_Dirty" (default true),
// 4 "Pyx_int_JitterMode" (default 2).  Outputs: 0
// "Pyx_QMatrix4x4_ProjectionMatrix" (T x P, T the clip-space translation by
// the offset in pixels times 2 / size), 1 "Pyx_int_JitterIndex" (the fixed
// position used, -1 for none).
// Modes: 0 no offset; 1 random offsets on the frame of a change and the 29
// frames after it, then none; 2 the fixed offsets (0.25, -0.25) and
// (-0.25, 0.25) in turn; any other value random offsets on every frame.
// Random offsets are two successive rand() values scaled into [-0.5, 0.5]
// (y first); nothing seeds rand() here.  A viewport of width or height 0
// gets no offset (the projection passes through).  Draws nothing.
class PYXRENDERPASSES_EXPORT CameraJitterPass : public RenderPassHelper {
 public:
  CameraJitterPass();
  ~CameraJitterPass() override;
  CameraJitterPass(const CameraJitterPass &) = default;
  CameraJitterPass &operator=(const CameraJitterPass &) = default;

  void start(RenderCallbacks *cb) override;

  int jitterIndex() const { return _jitterIndex; }
  int countdown() const { return _countdown; }

 private:
  QMatrix4x4 _lastProjection, _lastCamera;
  int _lastWidth = 0, _lastHeight = 0;
  int _countdown = 30;
  int _jitterIndex = -1;
  std::vector<std::pair<float, float>> _offsets;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_Frame",
// 2 "Pyx_QMatrix4x4_ProjectionMatrix", 3 "Pyx_QMatrix4x4_CameraMatrix",
// 4 "Pyx_bool_Dirty" (default true), 5 "Pyx_Float_ViewportScale" (default
// 1.0), 6 "Pyx_Bool_ViewportScale_Enable" (default true).  Output 0
// "Pyx_PyxTexture*_Frame": the accumulation texture (GL_RGBA8, borrowed
// from the pool and held by the pass until the size changes or the pass
// goes; each consumer gets one reference), or the input frame itself on a
// dirty frame.  The output size is the viewport's divided by the scale
// (truncated); a scale of 0 or below counts as 1.  Frame k after a restart
// (k = 0 the restart) holds the mean of frames 1 to k; frame 0 holds its
// own image.  Without a frame texture the accumulation is cleared to
// transparent black.
class PYXRENDERPASSES_EXPORT TemporalAARenderPass : public RenderPassHelper {
 public:
  TemporalAARenderPass();
  ~TemporalAARenderPass() override;
  TemporalAARenderPass(const TemporalAARenderPass &) = delete;
  TemporalAARenderPass &operator=(const TemporalAARenderPass &) = delete;

  void start(RenderCallbacks *cb) override;

  // The accumulation texture (null before the first non-dirty frame) and
  // the frames blended since the last restart.
  Texture *accumulation() const;
  int blendedFrames() const { return _blendedFrames; }

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  Texture *_accumulation = nullptr;
  QSharedPointer<DrawBuffers> _quad;
  std::unique_ptr<ShaderProgram> _program;
  QMatrix4x4 _lastProjection, _lastCamera;
  int _lastWidth = 0, _lastHeight = 0;
  int _blendedFrames = 0;
};

}  // namespace Velmont::Pyx

#endif
