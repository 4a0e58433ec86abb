// The small deferred-shading path of the library.
//
// GBufferRenderPass rasterises a list of drawables into a geometry buffer:
// the interpolated object-space normal (GL_RGB32F, not renormalised), the
// texture coordinate (GL_RG32F), primitive id + 1 as a float (GL_R32F; 0
// where nothing was drawn) and window-space depth (GL_DEPTH_COMPONENT32F).
// ModelDeferredPass shades a full-screen quad from diffuse, specular (Ns in
// alpha) and normal buffers with one fixed directional light (Blinn-Phong,
// L = normalize(100, 100, 100), V = (0, 0, 1)).  DeferredRenderPass shades
// from normal and depth buffers with a point light at (100, 100, 100) of
// the camera's space.  CameraSpaceZBufferRenderPass turns a depth texture
// into camera-space positions (xyz, 1 in w).
//
// The first three own their output textures, which stay valid until a
// frame of another size; the camera-space pass borrows its output from the
// pool (see pyx/renderpasses/renderpass.h).  No pass sets an error code.
// GL thread only; the passes are not copied.
#ifndef PYX_RENDERPASSES_DEFERRED_H
#define PYX_RENDERPASSES_DEFERRED_H

#include <memory>
#include <vector>

#include <QSharedPointer>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

// Inputs: 0 "Pyx_QRect_Viewport" (its size; glViewport(0, 0, w, h) is set),
// 1 "Pyx_QMatrix4x4_ProjectionMatrix", 2 "Pyx_QMatrix4x4_CameraMatrix", 3
// "Pyx_PyxDrawBuffers*_Geometry" (a QVariantList of drawables or one
// drawable, each a QObject pointer; an element holding no drawable is
// skipped).  Outputs: 0 "Pyx_PyxTexture*_Normal", 1
// "Pyx_PyxTexture*_TexCoord", 2 "Pyx_PyxTexture*_Depth", 3
// "Pyx_PyxTexture*_Id", as QObject pointers.  Ids restart at 1 with every
// drawable.  Leaves depth testing enabled when it drew.
class PYXRENDERPASSES_EXPORT GBufferRenderPass : public RenderPassHelper {
 public:
  GBufferRenderPass();
  ~GBufferRenderPass() override;
  GBufferRenderPass(const GBufferRenderPass &) = delete;
  GBufferRenderPass &operator=(const GBufferRenderPass &) = delete;

  // Before the first frame: the pass uses (and owns) this program instead
  // of building one.  It must have "out_Normal", "out_TexCoord", "out_Id"
  // at locations 0 to 2 and the uniforms "u_ProjectionMatrix" and
  // "u_CameraMatrix".
  void setShaderProgram(ShaderProgram *program);
  ShaderProgram *shaderProgram() const { return _program.get(); }

  void start(RenderCallbacks *cb) override;

  struct Attachment {
    const char *output;
    int internalFormat;
  };

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  std::vector<Attachment> _plan;
  std::vector<std::unique_ptr<Texture>> _colorTextures;
  std::unique_ptr<Texture> _depthTexture;
  int _lastWidth = -1;
  int _lastHeight = -1;
};

// The frame both full-screen deferred passes share: texture inputs as
// QObject pointers (a missing one reads a 1 x 1 transparent-black fallback),
// an owned GL_RGBA8 output of the viewport's size, recreated on a size
// change.  The GL viewport is the one left by the pass before.
class PYXRENDERPASSES_EXPORT DeferredShadingPass : public RenderPassHelper {
 public:
  ~DeferredShadingPass() override;
  DeferredShadingPass(const DeferredShadingPass &) = delete;
  DeferredShadingPass &operator=(const DeferredShadingPass &) = delete;

  ShaderProgram *shaderProgram() const { return _program.get(); }

 protected:
  DeferredShadingPass() = default;
  // One frame: samplers lists (input index, sampler uniform or null) of the
  // textures to bind; setUniforms then sets the other uniforms.
  struct Sampler {
    int input;
    const char *uniform;
  };
  template <typename SetUniforms>
  void shade(const char *fragment, const std::vector<Sampler> &samplers, SetUniforms setUniforms);

  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  std::unique_ptr<Texture> _fallbackTexture;
  std::unique_ptr<Texture> _colorTexture;
  int _lastWidth = -1;
  int _lastHeight = -1;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_QMatrix4x4_ProjectionMatrix", 2
// "Pyx_QMatrix4x4_CameraMatrix", 3 "Pyx_PyxTexture*_Diffuse", 4
// "Pyx_PyxTexture*_Specular", 5 "Pyx_PyxTexture*_Normal", 6
// "Pyx_PyxTexture*_Depth" (not read).  Output 0 "Pyx_PyxTexture*_Frame":
// max(0, N.L) Kd.rgb + max(0, N.H)^Ns Ks, alpha Kd.a.
class PYXRENDERPASSES_EXPORT ModelDeferredPass : public DeferredShadingPass {
 public:
  ModelDeferredPass();
  ~ModelDeferredPass() override;
  void start(RenderCallbacks *cb) override;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_QMatrix4x4_ProjectionMatrix", 2
// "Pyx_QMatrix4x4_CameraMatrix", 3 "Pyx_PyxTexture*_Normal", 4
// "Pyx_PyxTexture*_TexCoord" (bound only), 5 "Pyx_PyxTexture*_Depth".
// Output 0 "Pyx_PyxTexture*_Frame": grey dot(normalize(Lp - E), Ne), not
// clamped, alpha 1, where P unprojects (2u - 1, 2v - 1, d) through the
// transpose of the inverse projection.
class PYXRENDERPASSES_EXPORT DeferredRenderPass : public DeferredShadingPass {
 public:
  DeferredRenderPass();
  ~DeferredRenderPass() override;
  void start(RenderCallbacks *cb) override;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_Depth" (under the
// texture meta-type only), 2 "Pyx_QMatrix4x4_ProjectionMatrix".  Output 0
// "Pyx_PyxTexture*_Frame", a borrowed three-channel half-float texture of
// inverse(P) (2u - 1, 2v - 1, 2d - 1, 1) / w.  With no depth texture the
// output is published cleared.  Sets glViewport(0, 0, w, h), leaves the
// depth mask off; the depth input loses one reference.
class PYXRENDERPASSES_EXPORT CameraSpaceZBufferRenderPass : public RenderPassHelper {
 public:
  CameraSpaceZBufferRenderPass();
  ~CameraSpaceZBufferRenderPass() override;
  CameraSpaceZBufferRenderPass(const CameraSpaceZBufferRenderPass &) = delete;
  CameraSpaceZBufferRenderPass &operator=(const CameraSpaceZBufferRenderPass &) = delete;

  ShaderProgram *shaderProgram() const { return _program.get(); }

  void start(RenderCallbacks *cb) override;

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  int _lastWidth = -1;
  int _lastHeight = -1;
};

}  // namespace Velmont::Pyx

#endif
