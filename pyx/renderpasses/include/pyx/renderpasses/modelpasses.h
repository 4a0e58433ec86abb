// Passes that draw a GPU model with its per-instance transforms (plan
// "InstanceInfo") and materials (plan "OBJMaterial"), and the wireframe of
// a primitive-id texture.
//
// ModelRenderPass writes a material G-buffer: diffuse Kd * map_Kd with d in
// alpha (GL_RGBA32F), specular Ks * map_Ks with Ns in alpha (GL_RGBA32F),
// the normalised eye-space normal (GL_RGB32F), primitive id + 1 (GL_R32F)
// and depth (GL_DEPTH_COMPONENT32F).  ForwardRenderPass shades at once
// with one directional light, max(0, N.L) Kd + max(0, N.H)^Ns Ks (L =
// normalize(100, 100, 100), V = (0, 0, 1)), alpha d, into an unsized
// GL_RGBA frame beside its id.  TransparencyRenderPass draws the opaque
// materials (d = 1), accumulates the others with weighted blended
// order-independent transparency (weight |z|^-5) and composites them over
// the opaque image.  WireframeRenderPass marks where the red (primitive)
// or blue (tessellation) integers of an id texture change among the eight
// neighbours.
//
// The model is read under the "Velmont::Pyx::GPUModel*" meta-type and
// drawn with every drawable, face culling off.  The model, forward and
// transparency passes own their targets (valid until a frame of another
// size) and draw with the GL viewport left by the pass before; textures
// are published as QObject pointers.  No pass sets an error code.  GL
// thread only; the passes are not copied.
#ifndef PYX_RENDERPASSES_MODELPASSES_H
#define PYX_RENDERPASSES_MODELPASSES_H

#include <memory>
#include <vector>

#include <QSharedPointer>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

// The code text of the instance-data plan registered under the name;
// empty when there is none.
PYXRENDERPASSES_EXPORT QString instanceDataPlanCode(const char *name);

// A model program as the model passes assemble it: vertex stage the pass's
// text, the "InstanceInfo" plan's code text and "PyxUtilities.glslc";
// fragment stage the pass's text, the "OBJMaterial" plan's code text,
// "TextureManager.glslc" and "PyxUtilities.glslc"; fragment outputs bound
// in order; compiled and linked.
PYXRENDERPASSES_EXPORT std::unique_ptr<ShaderProgram> buildModelProgram(
    const QString &vertex, const QString &fragment, const QStringList &outputs);

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_QMatrix4x4_ProjectionMatrix", 2
// "Pyx_QMatrix4x4_CameraMatrix", 3 "Pyx_PyxGPUModel*_Geometry".  Outputs:
// 0 "Pyx_PyxTexture*_Diffuse", 1 "Pyx_PyxTexture*_Specular", 2
// "Pyx_PyxTexture*_Normal", 3 "Pyx_PyxTexture*_Depth", 4
// "Pyx_PyxTexture*_Id".  Clears to (0, 0, 0, 0); leaves depth testing on
// when it drew.
class PYXRENDERPASSES_EXPORT ModelRenderPass : public RenderPassHelper {
 public:
  ModelRenderPass();
  ~ModelRenderPass() override;
  ModelRenderPass(const ModelRenderPass &) = delete;
  ModelRenderPass &operator=(const ModelRenderPass &) = delete;

  // Before the first frame: use (and own) this program instead.
  void setShaderProgram(ShaderProgram *program);
  // Before the first frame: discard fragments whose map_Kd alpha is at
  // most 0.01.
  void setDiscardOnDiffuseAlpha(bool discard) { _discardOnDiffuseAlpha = discard; }
  ShaderProgram *shaderProgram() const { return _program.get(); }

  void start(RenderCallbacks *cb) override;

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  std::vector<std::pair<const char *, int>> _plan;
  std::vector<std::unique_ptr<Texture>> _colorTextures;
  std::unique_ptr<Texture> _depthTexture;
  int _lastWidth = -1;
  int _lastHeight = -1;
  bool _discardOnDiffuseAlpha = false;
};

// Inputs as ModelRenderPass.  Outputs: 0 "Pyx_PyxTexture*_Frame", 1
// "Pyx_PyxTexture*_Id".  Depth testing is on for the draw only.
class PYXRENDERPASSES_EXPORT ForwardRenderPass : public RenderPassHelper {
 public:
  ForwardRenderPass();
  ~ForwardRenderPass() override;
  ForwardRenderPass(const ForwardRenderPass &) = delete;
  ForwardRenderPass &operator=(const ForwardRenderPass &) = delete;

  // Before the first frame: use (and own) this program instead.
  void setShaderProgram(ShaderProgram *program);
  ShaderProgram *shaderProgram() const { return _program.get(); }

  void start(RenderCallbacks *cb) override;

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  std::vector<std::unique_ptr<Texture>> _colorTextures;
  std::unique_ptr<Texture> _depthTexture;
  int _lastWidth = -1;
  int _lastHeight = -1;
};

// Inputs as ModelRenderPass and 4 "Pyx_PyxTexture*_Texture" (declared,
// not read).  Outputs: 0 "Pyx_PyxTexture*_Frame" (GL_RGBA32F), 1
// "Pyx_PyxTexture*_Depth" (the opaque depth).  Opaque draw: materials of
// d = 1, cleared with the current clear colour.  Accumulation: every
// fragment in front of the opaque depth adds colour * |z|^-5 and d |z|^-5
// and multiplies the revealage by 1 - d.  Composite: the weighted mean
// colour over the opaque image, weighted by 1 - revealage.  Without a
// model only the opaque targets are cleared.  Leaves the clear colour at
// (0, 0, 0, 0).
class PYXRENDERPASSES_EXPORT TransparencyRenderPass : public RenderPassHelper {
 public:
  TransparencyRenderPass();
  ~TransparencyRenderPass() override;
  TransparencyRenderPass(const TransparencyRenderPass &) = delete;
  TransparencyRenderPass &operator=(const TransparencyRenderPass &) = delete;

  std::vector<ShaderProgram *> shaderPrograms() const;

  void start(RenderCallbacks *cb) override;

 private:
  std::unique_ptr<FramebufferObject> _opaqueFramebuffer;
  std::unique_ptr<FramebufferObject> _accumulationFramebuffer;
  std::unique_ptr<ShaderProgram> _opaqueProgram;
  std::unique_ptr<ShaderProgram> _accumulationProgram;
  std::unique_ptr<ShaderProgram> _compositeProgram;
  QSharedPointer<DrawBuffers> _quad;
  std::vector<std::unique_ptr<Texture>> _opaqueTextures;
  std::unique_ptr<Texture> _opaqueDepth;
  std::vector<std::unique_ptr<Texture>> _accumulationTextures;
  int _lastWidth = -1;
  int _lastHeight = -1;
};

// Inputs: 0 "Pyx_QRect_Viewport" (glViewport takes its own position), 1
// "Pyx_PyxTexture*_Id" (a QObject pointer; loses one reference), 2
// "Pyx_QColor_WireColor".  Output 0 "Pyx_PyxTexture*_Frame", a borrowed
// RGBA8 texture of the viewport's size: the colour times the neighbour
// score / 8 in all four channels.  No id texture publishes an invalid
// value; a missing port leaves everything untouched.
class PYXRENDERPASSES_EXPORT WireframeRenderPass : public RenderPassHelper {
 public:
  WireframeRenderPass();
  ~WireframeRenderPass() override;
  WireframeRenderPass(const WireframeRenderPass &) = delete;
  WireframeRenderPass &operator=(const WireframeRenderPass &) = delete;

  ShaderProgram *shaderProgram() const { return _program.get(); }

  void start(RenderCallbacks *cb) override;

 private:
  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
};

}  // namespace Velmont::Pyx

#endif
