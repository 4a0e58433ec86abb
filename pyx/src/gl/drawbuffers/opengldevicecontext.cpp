// The device context: factories of the shared GL objects and the
// full-screen quad (see pyx/gl/opengldevicecontext.h).
#include <pyx/gl/opengldevicecontext.h>

#include <QGlobalStatic>

#include <pyx/gl/glutilities.h>

namespace Velmont::Pyx {

namespace {

// The current device context: made when the library loads (it holds no GL
// state), replaced by resetContext.
struct CurrentDeviceContext {
  // Shared, so a caller that got the context from current() keeps it alive after resetContext has
  // put a new one here.
  QSharedPointer<OpenGLDeviceContext> context{new OpenGLDeviceContext};
};
// Q_GLOBAL_STATIC can report through isDestroyed() that the object is already gone during program
// exit; current and resetContext ask before they touch it.
Q_GLOBAL_STATIC(CurrentDeviceContext, g_current)

// The quad's two counter-clockwise triangles over -1..1 at z = -1, and
// their texture coordinates, (0, 0) at the lower left.
const float kQuadPositions[18] = {-1, 1,  -1, -1, -1, -1, 1, -1, -1,
                                  1,  -1, -1, 1,  1,  -1, -1, 1, -1};
const float kQuadTexCoords[12] = {0, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1};

}  // namespace

OpenGLDeviceContext::~OpenGLDeviceContext() = default;

QSharedPointer<BufferObject> OpenGLDeviceContext::newBuffer(unsigned int bufferName) {
  return QSharedPointer<BufferObject>(new BufferObject(bufferName, nullptr));
}

QSharedPointer<BufferObject> OpenGLDeviceContext::newBuffer() {
  return QSharedPointer<BufferObject>(new BufferObject(nullptr));
}

QSharedPointer<VertexArrayObject> OpenGLDeviceContext::newVAO() {
  return QSharedPointer<VertexArrayObject>(new VertexArrayObject(nullptr));
}

QSharedPointer<UniformBufferObject> OpenGLDeviceContext::newUniformBuffer(
    const QString &name, QSharedPointer<BufferObject> bufferObject) {
  return QSharedPointer<UniformBufferObject>(
      new UniformBufferObject(name, std::move(bufferObject), nullptr));
}

// Builds a separate quad on each call and uploads its data, so a GL context must be current.
QSharedPointer<DrawBuffers> OpenGLDeviceContext::newFullscreenQuad() {
  // No QObject parent is passed, so the shared pointer is the sole owner; a parent would delete
  // the quad as well.
  QSharedPointer<DrawBuffers> quad(new DrawBuffers(nullptr));
  QSharedPointer<VertexArrayObject> vao(new VertexArrayObject(nullptr));
  quad->setVAO(vao);

  QSharedPointer<BufferObject> positions = newBuffer();
  positions->setTarget(GL_ARRAY_BUFFER);
  vao->upload(QStringLiteral("va_Vertex"), positions, 3, GL_FLOAT);
  QSharedPointer<BufferObject> texCoords = newBuffer();
  texCoords->setTarget(GL_ARRAY_BUFFER);
  vao->upload(QStringLiteral("va_TexCoord"), texCoords, 2, GL_FLOAT);

  positions->bind();
  positions->upload(kQuadPositions, 18, GL_STATIC_DRAW);
  positions->unbind();
  texCoords->bind();
  texCoords->upload(kQuadTexCoords, 12, GL_STATIC_DRAW);
  texCoords->unbind();

  // Six vertices: 18 position floats at 3 each, and 12 texture floats at 2 each. No index buffer
  // is set, so draw takes the array path.
  quad->setVertexCount(6);
  quad->setPrimitiveType(GL_TRIANGLES);
  return quad;
}

// Built on first use and then shared by all callers on this context, so a setting changed by one
// shows for the others. Use newFullscreenQuad for a private one.
QSharedPointer<DrawBuffers> OpenGLDeviceContext::fullscreenQuad() {
  if (!_fullscreenQuad) _fullscreenQuad = newFullscreenQuad();
  return _fullscreenQuad;
}

// Null once the global is destroyed, so callers have to test the result.
QSharedPointer<OpenGLDeviceContext> OpenGLDeviceContext::current() {
  if (g_current.isDestroyed()) return {};
  return g_current->context;
}

void OpenGLDeviceContext::resetContext() {
  if (g_current.isDestroyed()) return;
  // The old context's cached quad is not carried over: the next fullscreenQuad call builds a new
  // one.
  g_current->context.reset(new OpenGLDeviceContext);
}

}  // namespace Velmont::Pyx
