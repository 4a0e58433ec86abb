// ShaderRenderPass: the generic pass, made from GLSL stage sources and
// ports given from outside (the render-graph reader makes one per
// render-pass element of a graph file).
//
// Its uniforms, fragment outputs and output textures follow from its port
// names:
// - input "Pyx_PyxTexture*_X": sampler uniform "u_X", bound to the texture;
//   a missing texture binds the transparent-black colour texture;
// - input "Pyx_PyxDrawBuffers*_X": the drawable drawn in place of the pass's
//   own full-screen quad (the last such input counts);
// - any other input: the plain uniform of exactly the port's name, set when
//   the program has it and the value is a bool, int, double, float, QRect,
//   QSize, QColor, QMatrix4x4 or QVector2D/3D/4D (setUniforms);
// - output "Pyx_PyxTexture*_X": fragment output "o_X" at the location of its
//   rank among the texture outputs, drawn into a borrowed RGBA8 texture of
//   the frame's size and published under the texture meta-type;
// - any other output: never set.
// The frame's size is the viewport input's, else the first present input
// texture's, else 1 x 1.  The program is built on the first frame from the
// sources set then; compile and link errors are reported by ShaderProgram
// and the pass draws with what results.  The pass never sets an error code.
// GL thread only; nothing throws.
#ifndef PYX_RENDERPASSES_SHADERRENDERPASS_H
#define PYX_RENDERPASSES_SHADERRENDERPASS_H

#include <memory>

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class ShaderProgram;

class PYXRENDERPASSES_EXPORT ShaderRenderPass : public RenderPassHelper {
 public:
  // 0: no blending; 2: additive (GL_ONE, GL_ONE); any other value: blending
  // with source factor GL_ONE_MINUS_SRC_ALPHA and destination factor
  // GL_SRC_ALPHA, in that order.
  enum BlendMode : int { NoBlend = 0, BlendOver = 1, BlendAdd = 2 };

  // Input 0 is "Pyx_QRect_Viewport" (invalid default).  The vertex stage is
  // the full-screen stage, the fragment stage copies sampler "u_Input" to
  // "out_FragColor"; clearing on, no blending.
  ShaderRenderPass();
  // Deletes the framebuffer and the program and drops the quad; the
  // fallback texture stays with the texture manager.
  ~ShaderRenderPass() override;
  ShaderRenderPass(const ShaderRenderPass &) = delete;
  ShaderRenderPass &operator=(const ShaderRenderPass &) = delete;

  // Stage sources; they count only before the first frame.
  void setVertexShaderSource(const QString &source);
  void setFragmentShaderSource(const QString &source);
  void setGeometryShaderSource(const QString &source);
  void setTessellationControlShaderSource(const QString &source);
  void setTessellationEvaluationShaderSource(const QString &source);
  QString vertexShaderSource() const { return _sources[0]; }
  QString fragmentShaderSource() const { return _sources[1]; }
  QString geometryShaderSource() const { return _sources[2]; }
  QString tessellationControlShaderSource() const { return _sources[3]; }
  QString tessellationEvaluationShaderSource() const { return _sources[4]; }
  // Whether the outputs are cleared every frame (the first frame and every
  // frame after a size change are cleared whatever it says).
  void setClear(bool clear) { _clear = clear; }
  bool clear() const { return _clear; }
  void setBlend(BlendMode mode) { _blend = mode; }
  BlendMode blend() const { return _blend; }

  // One frame, drawn synchronously.
  void start(RenderCallbacks *cb) override;

  // Sets the plain uniforms from the inputs; called once per frame with the
  // program bound.  A derived pass may set more.
  virtual void setUniforms();

 protected:
  // The program, null before the first frame.
  ShaderProgram *program() const { return _program.get(); }

 private:
  void buildTables();
  void buildProgram();

  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _program;
  QSharedPointer<DrawBuffers> _quad;
  Texture *_fallbackTexture = nullptr;
  // vertex, fragment, geometry, tessellation control, tessellation evaluation
  QString _sources[5];
  int _lastWidth = 0;
  int _lastHeight = 0;
  bool _clear = true;
  BlendMode _blend = NoBlend;
  QVector<int> _textureInputs;
  QVector<int> _textureOutputs;
  QList<QByteArray> _uniformNames;
  int _drawableInput = -1;
};

}  // namespace Velmont::Pyx

#endif
