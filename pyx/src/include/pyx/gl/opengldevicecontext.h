// OpenGLDeviceContext: the factory of the shared GL objects that have no
// public constructor (buffers, uniform buffers, vertex arrays) and the
// keeper of the full-screen quad.
//
// One device context is current in the process (current()), made when the
// library loads and replaced by resetContext(); it holds no GL state of its
// own, so neither needs a GL context.  The factories do: call them with the
// GL context current in which the objects will be used.  Each returns a new
// object in a new QSharedPointer.  Users take current() for each setup step
// and keep the objects, not the device context.  Unlocked: use it from the
// GL thread.
#ifndef PYX_GL_OPENGLDEVICECONTEXT_H
#define PYX_GL_OPENGLDEVICECONTEXT_H

#include <QSharedPointer>
#include <QString>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/export.h>
#include <pyx/gl/uniformbufferobject.h>
#include <pyx/gl/vertexarrayobject.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT OpenGLDeviceContext {
 public:
  OpenGLDeviceContext() = default;
  // A copy shares the cached quad.
  OpenGLDeviceContext(const OpenGLDeviceContext &) = default;
  OpenGLDeviceContext &operator=(const OpenGLDeviceContext &) = default;
  virtual ~OpenGLDeviceContext();

  // Wraps an existing GL buffer name without owning it.
  virtual QSharedPointer<BufferObject> newBuffer(unsigned int bufferName);
  // A new GL buffer name, owned, with no target yet.
  virtual QSharedPointer<BufferObject> newBuffer();
  // The quad of this device context, built on the first call.
  virtual QSharedPointer<DrawBuffers> fullscreenQuad();
  // A new quad: six vertices (two counter-clockwise triangles over -1..1 at
  // z = -1) with "va_Vertex" (3 floats) and "va_TexCoord" (2 floats, (0, 0)
  // at the lower left), GL_TRIANGLES, no index buffer.
  virtual QSharedPointer<DrawBuffers> newFullscreenQuad();
  virtual QSharedPointer<VertexArrayObject> newVAO();
  virtual QSharedPointer<UniformBufferObject> newUniformBuffer(
      const QString &name, QSharedPointer<BufferObject> bufferObject);

  // Never null while the library is loaded.
  static QSharedPointer<OpenGLDeviceContext> current();
  // A fresh device context (no quad); the old one lives on for its holders.
  static void resetContext();

 private:
  QSharedPointer<DrawBuffers> _fullscreenQuad;
};

}  // namespace Velmont::Pyx

#endif
