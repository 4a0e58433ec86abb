// Post-processing anti-aliasing of a finished colour frame:
// FastApproximateAntiAliasingRenderPass runs FXAA (version 3, PC quality
// path, "FXAA.glslh" and "FXAA.glslc") in one full-screen draw.
// Ports and protocol as pyx/renderpasses/renderpass.h says; sets no error
// code.  GL thread only; nothing throws.
#ifndef PYX_RENDERPASSES_ANTIALIASING_H
#define PYX_RENDERPASSES_ANTIALIASING_H

#include <memory>

#include <QSharedPointer>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class ShaderProgram;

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
