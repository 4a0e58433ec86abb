// UniformBufferObject: a named GLSL uniform block backed by a shared
// BufferObject.
//
// Binding it for a program gives its GL buffer a uniform-buffer binding
// point of the current GL context and points the program's block of that
// name at it.  Points are handed out per GL buffer name and per context:
// every uniform buffer over one GL buffer shares its point, counted, and the
// last unbind gives it back.  A program whose block already points at a
// free point keeps it; otherwise the lowest free point is taken.  Between
// bindBatchStart and bindBatchFlush new points are only recorded, and the
// flush binds the whole changed range with one glBindBuffersBase (one
// glBindBufferBase per point where the context lacks it).
//
// Made by the device context (OpenGLDeviceContext::newUniformBuffer).  A
// misuse is reported as a failed check and refused; nothing throws.
#ifndef PYX_GL_UNIFORMBUFFEROBJECT_H
#define PYX_GL_UNIFORMBUFFEROBJECT_H

#include <stdint.h>

#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <pyx/gl/bindable.h>
#include <pyx/gl/bufferobject.h>
#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class OpenGLDeviceContext;
class ShaderProgram;

class PYXGL_EXPORT UniformBufferObject : public QObject, public Bindable {
  Q_OBJECT

 public:
  // Neither unbinds nor gives back a binding point: a buffer destroyed while
  // bound leaves its point taken until another uniform buffer over the same
  // GL buffer unbinds.
  ~UniformBufferObject() override;

  QSharedPointer<BufferObject> bufferObject() const { return _bufferObject; }
  const QString &name() const { return _name; }

  // The program may be null: the buffer then gets a point and no block is
  // pointed at it.
  bool bind(ShaderProgram *program);
  // Lowers the buffer's count; the last unbind frees its point at once
  // (also inside a batch).  The program is not used.
  bool unbind(ShaderProgram *program);
  // For the program bound in the current context; without one, reported
  // ("No ShaderProgram is bound") and false.
  bool bind() override;
  bool unbind() override;

  // The buffer's binding point in the current context; -1 (reported) when
  // it holds none, 0 without a buffer object.
  int uniformBlockBinding() const;

  // Batches the GL binds of the current context (see above).  A second
  // start restarts the range.
  static void bindBatchStart();
  static void bindBatchFlush();

  uint64_t memoryEstimateCPU() const;
  uint64_t memoryEstimateGPU() const;
  static int NumAlive();

 private:
  friend class OpenGLDeviceContext;
  UniformBufferObject(const QString &name, QSharedPointer<BufferObject> bufferObject,
                      QObject *parent = nullptr);
  static int maxUniformBlockBindings();

  QSharedPointer<BufferObject> _bufferObject;
  QString _name;
};

}  // namespace Velmont::Pyx

#endif
