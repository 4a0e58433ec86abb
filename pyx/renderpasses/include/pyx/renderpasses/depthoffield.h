// DepthOfFieldRenderPass blurs a rendered frame by each pixel's distance
// from the focal plane: a thin-lens circle of confusion (0.03 mm), a gather
// over three rings of 3, 6 and 9 samples, a slight colour fringe and a
// boost of highlights.  The focal distance is given, or measured in the
// depth texture at a point of the screen (autofocus).  Depth values are
// linearised for a near plane of 0.1 and a far plane of 100.
// Ports and protocol as pyx/renderpasses/renderpass.h says; sets no error
// code.  GL thread only; nothing throws.
#ifndef PYX_RENDERPASSES_DEPTHOFFIELD_H
#define PYX_RENDERPASSES_DEPTHOFFIELD_H

#include <memory>

#include <QSharedPointer>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class ShaderProgram;

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_Frame", 2
// "Pyx_PyxTexture*_Depth", 3 "Pyx_float_FocalDepth" (metres), 4
// "Pyx_float_FocalLength" (millimetres), 5 "Pyx_float_FStop", 6
// "Pyx_bool_AutoFocus", 7 "Pyx_QVector2D_Focus" (texture coordinates).  All
// defaults empty: a float reads as 0, the bool as false, the point as
// (0, 0).  Output 0 "Pyx_PyxTexture*_Frame": a GL_RGBA32F texture the pass
// owns (replaced when the size changes) with the Frame's alpha; an empty
// value without a Frame.  Without a depth texture there is nothing to focus
// by: the Frame itself is published.  The Frame's filters are restored
// after the pass samples it linearly.
class PYXRENDERPASSES_EXPORT DepthOfFieldRenderPass : public RenderPassHelper {
 public:
  DepthOfFieldRenderPass();
  ~DepthOfFieldRenderPass() override;
  DepthOfFieldRenderPass(const DepthOfFieldRenderPass &) = delete;
  DepthOfFieldRenderPass &operator=(const DepthOfFieldRenderPass &) = delete;

  void start(RenderCallbacks *cb) override;

  // True once the first frame with a Frame texture made the GL objects.
  bool hasGLObjects() const { return _framebuffer != nullptr; }

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<Texture> _texture;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  int _width = 0, _height = 0;
};

}  // namespace Velmont::Pyx

#endif
