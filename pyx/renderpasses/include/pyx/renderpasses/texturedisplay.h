// The passes that move images in and out of a render graph:
// - TextureToScreenRenderPass shows a texture in one or more rectangles of
//   the screen, of a target texture or of a target framebuffer, by blits or,
//   in super-sampling mode, by a shader that box-filters a larger texture
//   down to each rectangle;
// - TextureLoaderRenderPass reads an image file into a texture it owns;
// - BackgroundImageRenderPass puts an environment image and a fade image
//   behind the geometry of a G-buffer (material id in the alpha of its normal
//   texture), with a blend of its own for one floor material.
// Ports and protocol as pyx/renderpasses/renderpass.h says; none of the
// three sets an error code.  The passes own their GL objects and are not
// copied.  GL thread only; nothing throws.
#ifndef PYX_RENDERPASSES_TEXTUREDISPLAY_H
#define PYX_RENDERPASSES_TEXTUREDISPLAY_H

#include <memory>

#include <QList>
#include <QRect>
#include <QSharedPointer>
#include <QString>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class ShaderProgram;

// Inputs: 0 "Pyx_QRect_Viewport" (the rectangle when a list is empty),
// 1 "Pyx_PyxTexture*_Texture", 2 "Pyx_Bool_EnableSuperSampling" (sets the
// mode when present), 3 "Pyx_QRect_ViewportOut" (destination rectangles:
// one QRect or a list), 4 "Pyx_PyxTexture*_TextureOut" (target texture),
// 5 "Pyx_Bool_LinearFilter" (default false: GL_LINEAR for blits whose
// sizes differ), 6 "Pyx_QVariant_Rects" (source rectangles), 7
// "Pyx_PyxFramebuffer*_FramebufferOut" (target framebuffer).  No outputs.
// Rectangles are GL window coordinates; pairs i < min(count) are drawn.
// Without a texture, blit mode clears the target and super-sampling mode
// shows transparent black.  The shown texture loses one reference.
class PYXRENDERPASSES_EXPORT TextureToScreenRenderPass : public RenderPassHelper {
 public:
  TextureToScreenRenderPass();
  ~TextureToScreenRenderPass() override;
  TextureToScreenRenderPass(const TextureToScreenRenderPass &) = delete;
  TextureToScreenRenderPass &operator=(const TextureToScreenRenderPass &) = delete;

  void start(RenderCallbacks *cb) override;
  // Deletes the framebuffers, the program and the quad of the context that
  // goes away; the next frame builds them again.
  void teardownContextData(RenderCallbacks *cb) override;

  bool superSampling() const { return _superSampling; }

  // A port value as a list of rectangles: empty for an invalid value, one
  // for a rectangle, one per element (the null rectangle for an element
  // that is none) for a list, empty for anything else.
  static QList<QRect> rectangles(const QVariant &value);

 private:
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  Texture *_fallbackTexture = nullptr;
  std::unique_ptr<FramebufferObject> _readFramebuffer;
  std::unique_ptr<FramebufferObject> _drawFramebuffer;
  bool _superSampling = false;
};

// Input 0 "Pyx_QString_TexturePath"; output 0 "Pyx_PyxTexture*_Texture", a
// texture the pass owns (the same object for its whole life).  An image is
// loaded when the path changes: flipped vertically and uploaded as GL_RGBA
// with mipmaps; a path that is no regular file, or that Qt cannot read,
// gives a 1 x 1 opaque white image.
class PYXRENDERPASSES_EXPORT TextureLoaderRenderPass : public RenderPassHelper {
 public:
  TextureLoaderRenderPass();
  ~TextureLoaderRenderPass() override;
  TextureLoaderRenderPass(const TextureLoaderRenderPass &) = delete;
  TextureLoaderRenderPass &operator=(const TextureLoaderRenderPass &) = delete;

  void start(RenderCallbacks *cb) override;

 private:
  std::unique_ptr<Texture> _texture;
  QString _path;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_Frame" (geometry
// colour), 2 "Pyx_PyxTexture*_Depth" (depth-stencil texture; a borrowed one
// when missing), 3 "Pyx_string_FadeImageUrl1", 4 "Pyx_string_FadeImageUrl2"
// (image files, read once), 5 "Pyx_float_FadeRatio", 6
// "Pyx_float_FadeRatio2", 7 "Pyx_PyxTexture*_Normal" (material id + 1 in
// its alpha), 8 "Pyx_int_FloorMaterialId" (default -1), 9
// "Pyx_float_FadeRatioFloor".  Output 0 "Pyx_PyxTexture*_Frame", a borrowed
// RGBA16F texture.  A missing colour input reads as transparent black.
class PYXRENDERPASSES_EXPORT BackgroundImageRenderPass : public RenderPassHelper {
 public:
  BackgroundImageRenderPass();
  ~BackgroundImageRenderPass() override;
  BackgroundImageRenderPass(const BackgroundImageRenderPass &) = delete;
  BackgroundImageRenderPass &operator=(const BackgroundImageRenderPass &) = delete;

  // Makes the framebuffer, the program and the quad binding that are missing.
  void setup(RenderCallbacks *cb) override;
  void start(RenderCallbacks *cb) override;
  // Keeps the GL objects.
  void teardown(RenderCallbacks *cb) override;

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  Texture *_environmentTexture = nullptr;
  Texture *_fadeTexture = nullptr;
  Texture *_fallbackTexture = nullptr;
  int _width = 0;
  int _height = 0;
};

}  // namespace Velmont::Pyx

#endif
