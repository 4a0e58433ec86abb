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
//
// LuminanceAverageRenderPass: the mean colour of a texture in two box
// filters on the GPU (8 x 8 blocks, then the whole reduced image in one
// fragment), read back and published with its BT.709 luminance (for
// exposure control).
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

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_Texture" (its level-0
// texels at the viewport's window positions are averaged; none averages
// transparent black).  Outputs: 0 "Pyx_PyxTexture*_Frame", an owned 1 x 1
// GL_RGBA32F texture of the mean colour; 1 "Pyx_float_averageLuminance",
// 0.2126 r + 0.7152 g + 0.0722 b of it.  A viewport under 8 pixels either
// way has nothing to average: the result texture is cleared and 0 is
// published.  The input loses one reference.
class PYXRENDERPASSES_EXPORT LuminanceAverageRenderPass : public RenderPassHelper {
 public:
  LuminanceAverageRenderPass();
  ~LuminanceAverageRenderPass() override;
  LuminanceAverageRenderPass(const LuminanceAverageRenderPass &) = delete;
  LuminanceAverageRenderPass &operator=(const LuminanceAverageRenderPass &) = delete;

  void start(RenderCallbacks *cb) override;

 private:
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  std::unique_ptr<Texture> _fallbackTexture;
  std::unique_ptr<FramebufferObject> _reductionFramebuffer;
  std::unique_ptr<Texture> _reductionTexture;
  std::unique_ptr<FramebufferObject> _resultFramebuffer;
  std::unique_ptr<Texture> _resultTexture;
  int _reducedWidth = -1;
  int _reducedHeight = -1;
};

}  // namespace Velmont::Pyx

#endif
