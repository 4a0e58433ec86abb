// BlendRenderPass: combines two textures pixel by pixel with one of 26
// compositing operators on premultiplied colours: the Porter-Duff
// operators, the separable blend modes of W3C compositing, and two of our
// own (invert-and-add, multiply keeping the product alpha).  FrameA is the
// source operand, FrameB the destination one, scaled by "brightness"
// first.  A missing operand is transparent black; a mode outside 0 to 25
// gives transparent black.  The output is a GL_RGBA16F texture borrowed
// from the pool.
// Ports and protocol as pyx/renderpasses/renderpass.h says; sets no error
// code.  The pass owns its GL objects and is not copied.  GL thread only;
// nothing throws.
#ifndef PYX_RENDERPASSES_BLEND_H
#define PYX_RENDERPASSES_BLEND_H

#include <memory>

#include <QSharedPointer>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class ShaderProgram;

// Inputs: 0 "Pyx_QRect_Viewport" (the output rectangle; glViewport takes
// its left and top too), 1 "Pyx_PyxTexture*_FrameA", 2
// "Pyx_PyxTexture*_FrameB", 3 "Int_BlendMode" (when given, replaces the
// stored mode, which then persists), 4 "brightness" (the factor on all
// four channels of FrameB; 1.0 when empty, 0.0 when it does not convert).
// Output 0 "Pyx_PyxTexture*_Frame".  Each operand loses one reference.
class PYXRENDERPASSES_EXPORT BlendRenderPass : public RenderPassHelper {
 public:
  enum BlendMode : int {
    blendClear = 0,
    blendSrc,
    blendDst,
    blendSrcOver,
    blendDstOver,
    blendSrcIn,
    blendDstIn,
    blendSrcOut,
    blendDstOut,
    blendSrcAtop,
    blendDstAtop,
    blendXor,
    blendAdd,
    blendMultiply,
    blendScreen,
    blendOverlay,
    blendDarken,
    blendLighten,
    blendColorDodge,
    blendColorBurn,
    blendHardLight,
    blendSoftLight,
    blendExclusion,
    blendDifference,
    blendInvertAndAdd,
    blendMultiplyKeepAlpha,
  };

  explicit BlendRenderPass(BlendMode mode = blendDstOver);
  ~BlendRenderPass() override;
  BlendRenderPass(const BlendRenderPass &) = delete;
  BlendRenderPass &operator=(const BlendRenderPass &) = delete;

  void start(RenderCallbacks *cb) override;

  int blendMode() const { return _mode; }

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  Texture *_fallbackTexture = nullptr;  // the manager's; not deleted here
  int _mode = blendDstOver;
};

}  // namespace Velmont::Pyx

#endif
