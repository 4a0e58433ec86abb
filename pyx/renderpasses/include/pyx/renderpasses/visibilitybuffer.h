// A deep visibility buffer: instead of shading while rasterising, the
// geometry pass stores per pixel a list of fragment records (primitive,
// draw, depth), the sort pass orders each list by depth and the deferred
// pass rebuilds position, normal and texture coordinate of every recorded
// fragment from the model's own vertex buffers and shades the list front
// to back.
//
// Two shared records, both unsigned 32-bit integer textures:
// - head pointers (GL_R32UI): per pixel 0 when it has no fragment, else
//   the index + 1 of its first node;
// - nodes (GL_RGBA32UI): node k at texel (k mod W, k div W), W the
//   published node-buffer width; red the index + 1 of the next node of
//   the pixel (0 ends the list), green gl_PrimitiveID + 1, blue the window
//   depth as float bits, alpha the draw id.
//
// Where the context reports GL_ARB_shader_atomic_counters,
// GL_ARB_shader_image_load_store and GL_ARB_shading_language_420pack
// ("GL4 mode") the lists hold every fragment of the pixel: a per-pixel
// linked list built with an atomic counter and image atomics in a node
// buffer of 4096 x 4096 nodes; a fragment past that capacity is not
// linked, and its pixel keeps the list it had.  Otherwise ("non-GL4 mode")
// each pixel keeps its nearest fragment, as its own texel of a viewport
// sized node buffer, and the sort pass does nothing.  The mode is chosen
// on a pass's first frame and kept.
//
// Textures travel as QObject pointers, the node-buffer width as an int,
// the model under the "Velmont::Pyx::GPUModel*" meta-type.  No pass sets
// the GL viewport (they draw with the one left by the pass before) or an
// error code.  GL thread only; the passes are not copied.
#ifndef PYX_RENDERPASSES_VISIBILITYBUFFER_H
#define PYX_RENDERPASSES_VISIBILITYBUFFER_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <QSharedPointer>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class BufferObject;

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_QMatrix4x4_ProjectionMatrix", 2
// "Pyx_QMatrix4x4_CameraMatrix", 3 "Pyx_PyxGPUModel*_Geometry".  Outputs:
// 0 "Pyx_PyxTexture*_HeadPointers", 1 "Pyx_PyxTexture*_NodeBuffer", 2
// "Pyx_int_NodeBufferWidth", 3 "Pyx_PyxTexture*_Depth" (declared, never
// set).  Draws the drawables selected by the flags and mask given at
// construction, face culling off; without a model it publishes cleared
// lists.  Leaves depth testing on when it drew.  The head pointers follow
// the viewport's size; the GL4 node buffer is made once and never resized.
class PYXRENDERPASSES_EXPORT VisibilityBufferRenderPass : public RenderPassHelper {
 public:
  explicit VisibilityBufferRenderPass(uint64_t flags = 0, uint64_t mask = 0);
  ~VisibilityBufferRenderPass() override;
  VisibilityBufferRenderPass(const VisibilityBufferRenderPass &) = delete;
  VisibilityBufferRenderPass &operator=(const VisibilityBufferRenderPass &) = delete;

  void start(RenderCallbacks *cb) override;

  // After the first frame: whether the pass runs in GL4 mode.
  bool isGL4Mode() const { return _gl4; }
  ShaderProgram *shaderProgram() const { return _program.get(); }

 private:
  bool _modeChosen = false;
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<BufferObject> _counter;
  std::unique_ptr<Texture> _headPointers;
  std::unique_ptr<FramebufferObject> _headFramebuffer;
  std::unique_ptr<Texture> _nodeBuffer;
  std::unique_ptr<FramebufferObject> _nodeFramebuffer;
  std::vector<std::pair<const char *, int>> _plan;
  int _lastWidth = 0;
  int _lastHeight = 0;
  uint64_t _mask;
  uint64_t _flags;
  bool _gl4 = false;
  // The non-GL4 targets: one per plan entry, and the depth.
  std::vector<std::unique_ptr<Texture>> _planTextures;
  std::unique_ptr<Texture> _depthTexture;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_PyxTexture*_HeadPointers", 2
// "Pyx_PyxTexture*_NodeBuffer", 3 "Pyx_int_NodeBufferWidth".  Outputs 0
// to 2 are inputs 1 to 3: the sort works in place.  In GL4 mode it orders
// the first 50 nodes of every list by depth, nearest first, keeping the
// links; in non-GL4 mode, or with a texture or the width missing, it only
// passes the values through.  Leaves depth testing on when it drew.
class PYXRENDERPASSES_EXPORT VisibilitySortRenderPass : public RenderPassHelper {
 public:
  VisibilitySortRenderPass();
  ~VisibilitySortRenderPass() override;
  VisibilitySortRenderPass(const VisibilitySortRenderPass &) = delete;
  VisibilitySortRenderPass &operator=(const VisibilitySortRenderPass &) = delete;

  // Before the first frame: use (and own) this program instead.
  void setShaderProgram(ShaderProgram *program);
  ShaderProgram *shaderProgram() const { return _program.get(); }

  void start(RenderCallbacks *cb) override;

 private:
  bool _modeChosen = false;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  std::unique_ptr<FramebufferObject> _framebuffer;
  bool _gl4 = false;
};

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_QMatrix4x4_ProjectionMatrix", 2
// "Pyx_QMatrix4x4_CameraMatrix", 3 "Pyx_PyxTexture*_HeadPointers", 4
// "Pyx_PyxTexture*_NodeBuffer", 5 "Pyx_int_NodeBufferWidth", 6
// "Pyx_PyxGPUModel*_Geometry".  Output 0 "Pyx_PyxTexture*_Frame", an owned
// GL_RGBA texture of the viewport's size, cleared with the current clear
// colour.  Of the model only the first drawable is read; its vertex,
// texture-coordinate, normal and index buffers become buffer textures on
// the first frame that has it, kept for the pass's life.  Each fragment of
// a pixel's list, in list order, is shaded with the Blinn-Phong term of its
// material (L = normalize(100, 100, 100), V = (0, 0, 1)) and composited
// with its d until one with d >= 1.  Without a drawable, a head-pointer or
// a node-buffer texture the output is only cleared.  Depth testing is off
// after a draw.
class PYXRENDERPASSES_EXPORT VisibilityDeferredRenderPass : public RenderPassHelper {
 public:
  VisibilityDeferredRenderPass();
  ~VisibilityDeferredRenderPass() override;
  VisibilityDeferredRenderPass(const VisibilityDeferredRenderPass &) = delete;
  VisibilityDeferredRenderPass &operator=(const VisibilityDeferredRenderPass &) = delete;

  ShaderProgram *shaderProgram() const { return _program.get(); }

  void start(RenderCallbacks *cb) override;

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  std::vector<std::unique_ptr<Texture>> _bufferTextures;
  int _lastWidth = -1;
  int _lastHeight = -1;
  std::unique_ptr<Texture> _frame;
  bool _indexShort = false;
};

}  // namespace Velmont::Pyx

#endif
