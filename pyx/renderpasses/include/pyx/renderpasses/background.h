// The passes that make backgrounds:
// - GradientRenderPass fills a texture of the viewport's size with a
//   vertical two-colour gradient, or with one flat colour;
// - SkyboxRenderPass draws an environment (a cube map, a latitude-longitude
//   map looked up by view direction, or an image stretched over the
//   viewport) where the stencil buffer is 0, behind what is already drawn;
// - CubemapLoaderRenderPass reads six image files into a cube map and keeps
//   every cube map it has built, keyed by the six paths, so that switching
//   between sets of files reads none of them again.
// Ports and protocol as pyx/renderpasses/renderpass.h says.  The passes own
// their GL objects and are not copied.  GL thread only; nothing throws.
#ifndef PYX_RENDERPASSES_BACKGROUND_H
#define PYX_RENDERPASSES_BACKGROUND_H

#include <map>
#include <memory>

#include <QSharedPointer>
#include <QString>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class ShaderProgram;

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_QColor_ColorTop" (default 64, 64,
// 64, 255), 2 "Pyx_QColor_ColorBottom" (default 153, 153, 153, 255).
// Output 0 "Pyx_PyxTexture*_Frame": a GL_RGBA32F texture the pass owns
// (replaced when the size changes), the bottom colour at its bottom row
// and the top colour at its top, mixed linearly by height.  Without a
// bottom colour the texture is cleared to the top colour with alpha 1;
// without a top colour nothing is drawn and the texture is published as it
// is.  Error code 0xFFFFFFFF when the quad fails to draw.
class PYXRENDERPASSES_EXPORT GradientRenderPass : public RenderPassHelper {
 public:
  GradientRenderPass();
  ~GradientRenderPass() override;
  GradientRenderPass(const GradientRenderPass &) = delete;
  GradientRenderPass &operator=(const GradientRenderPass &) = delete;

  void start(RenderCallbacks *cb) override;

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<Texture> _texture;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  int _width = 0, _height = 0;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_QMatrix4x4_ProjectionMatrix",
// 2 "Pyx_QMatrix4x4_CameraMatrix" (world to camera), 3
// "Pyx_PyxTexture*_Cubemap", 4 "Pyx_PyxTexture*_LatLongMap", 5
// "Pyx_PyxTexture*_Background", 6 "Pyx_PyxTexture*_Frame" (drawn into in
// place), 7 "Pyx_PyxTexture*_Depth" (its stencil masks the drawing).
// Output 0 "Pyx_PyxTexture*_Frame".  Without Frame or Depth the pass
// borrows an RGBA16F or depth-stencil texture and clears it (opaque black;
// depth 1, stencil 0).  A background image wins over a cube map, a cube map
// over a lat-long map; the image is taken as gamma 2.2 and written linear.
// The lat-long map's wrap and minification filter are set on it.  Every GL
// object is rebuilt when the viewport size changes.
class PYXRENDERPASSES_EXPORT SkyboxRenderPass : public RenderPassHelper {
 public:
  SkyboxRenderPass();
  ~SkyboxRenderPass() override;
  SkyboxRenderPass(const SkyboxRenderPass &) = delete;
  SkyboxRenderPass &operator=(const SkyboxRenderPass &) = delete;

  // Makes the framebuffer, the three programs and takes the shared quad.
  void setup(RenderCallbacks *cb) override;
  void start(RenderCallbacks *cb) override;
  // Deletes what setup made (textures still attached lose one reference).
  void teardown(RenderCallbacks *cb) override;

  // Programs built since the pass was made (three per setup).
  int programsBuilt() const { return _programsBuilt; }

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _cubemapProgram, _latLongProgram, _backgroundProgram;
  QSharedPointer<DrawBuffers> _quad;
  int _width = 0, _height = 0;
  int _programsBuilt = 0;
};

// Inputs 0 to 5: "Pyx_QString_CubemapPathPosX", "..NegX", "..PosY",
// "..NegY", "..PosZ", "..NegZ".  Output 0 "Pyx_PyxTexture*_Cubemap", a cube
// map the pass owns.  A face whose path is no regular file, or that Qt
// cannot read, is 1 x 1 transparent black.  Images are not flipped.  Each
// distinct set of six paths is read once for the pass's life.
class PYXRENDERPASSES_EXPORT CubemapLoaderRenderPass : public RenderPassHelper {
 public:
  CubemapLoaderRenderPass();
  ~CubemapLoaderRenderPass() override;
  CubemapLoaderRenderPass(const CubemapLoaderRenderPass &) = delete;
  CubemapLoaderRenderPass &operator=(const CubemapLoaderRenderPass &) = delete;

  void start(RenderCallbacks *cb) override;

  // Cube maps built from files since the pass was made.
  int cubemapsBuilt() const { return _cubemapsBuilt; }

 private:
  std::unique_ptr<Texture> _current;
  QString _paths[6];
  // Keyed by the six paths joined with NUL, which no path holds.
  std::map<QString, std::unique_ptr<Texture>> _cache;
  int _cubemapsBuilt = 0;
};

}  // namespace Velmont::Pyx

#endif
