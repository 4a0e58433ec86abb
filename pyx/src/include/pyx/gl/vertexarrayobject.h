// VertexArrayObject: one GL vertex array and, by attribute name, the
// BufferObject that supplies each vertex attribute and the layout of its
// values.
//
// Geometry is described once by name ("va_Vertex", "va_TexCoord", ...);
// enableShaderProgramArrays then points each active attribute of a program
// at the buffer registered under its name.  The object remembers which name
// each attribute location was last pointed at, so enabling the arrays of
// the same program again makes no GL call.  Integer component types reach
// the shader as integers unless registered as normalised.
//
// Made by the device context (OpenGLDeviceContext::newVAO); the GL vertex
// array is generated on the first bind.  The object keeps its own record of
// being bound and never asks GL.  A misuse is reported as a failed check
// and refused, changing nothing; nothing throws.  GL work needs the context
// the array was made in.
#ifndef PYX_GL_VERTEXARRAYOBJECT_H
#define PYX_GL_VERTEXARRAYOBJECT_H

#include <stdint.h>

#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <pyx/gl/bindable.h>
#include <pyx/gl/bufferobject.h>
#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class GLContextTracker;
class OpenGLDeviceContext;
class ShaderProgram;

class PYXGL_EXPORT VertexArrayObject : public QObject, public Bindable {
 public:
  // Where an attribute's values come from.
  struct AttributeData {
    int _valuesPerVertex = 0;
    unsigned int _type = 0;
    bool _normalized = false;
    unsigned int _stride = 0;
    int _offset = 0;
    QSharedPointer<BufferObject> _bufferObject;
  };

  // Deletes the GL vertex array unless it is still bound (reported).
  ~VertexArrayObject() override;

  bool bind() override;
  bool unbind() override;
  bool isBound() const;
  // Takes over the binding from vertexArrayObjectBound (the array bound
  // now, or null) with at most one glBindVertexArray; rebound tells whether
  // a GL call was made.
  bool rebind(VertexArrayObject *vertexArrayObjectBound, bool &rebound);
  unsigned int getVAO() const { return _vao; }
  GLContextTracker *getContextTracker() { return _contextTracker; }
  static int NumAlive();
  // GL_UNSIGNED_BYTE, GL_UNSIGNED_SHORT, GL_UNSIGNED_INT, GL_FLOAT and
  // GL_HALF_FLOAT.
  static bool isTypeSupported(unsigned int type);

  // Registers (or replaces) an attribute; no GL call.  An unsupported type
  // is reported and registered all the same; a null buffer is refused.
  void registerBO(const QString &attrName, QSharedPointer<BufferObject> bo, int valuesPerVertex,
                  unsigned int type);
  void registerBO(const QString &attrName, QSharedPointer<BufferObject> bo, int valuesPerVertex,
                  unsigned int type, bool normalized, unsigned int stride, unsigned int offset);
  // Registers a buffer that already holds its values.
  bool upload(const QString &attrName, QSharedPointer<BufferObject> bufferObj,
              int valuesPerVertex, unsigned int type);
  // Fills the buffer with valueCount floats (a whole number of vertices),
  // then registers it as floats; false, registering nothing, when the
  // buffer refuses the values.
  bool upload(const QString &attrName, QSharedPointer<BufferObject> bufferObj, const float *data,
              int valueCount, int valuesPerVertex, unsigned int usage);
  bool upload(const QString &attrName, QSharedPointer<BufferObject> bufferObj,
              const QVector<float> &data, int valuesPerVertex, unsigned int usage);
  // Rewrites values of a registered attribute from float offset on.
  bool subUpload(const QString &attrName, const float *data, int valueCount, int valuesPerVertex,
                 int offset);
  bool subUpload(const QString &attrName, const QVector<float> &data, int valuesPerVertex,
                 int offset);
  // Null for a name that is not registered.
  QSharedPointer<BufferObject> bo(const QString &attrName) const;
  void *mapBO(const QString &attrName);
  void unmapBO(const QString &attrName);

  // Points every active attribute of the program at its registered buffer
  // (a location whose name is not registered is disabled and set to
  // zeros).  The array must be bound.  A null program does nothing.
  bool enableShaderProgramArrays(const ShaderProgram *program);

  uint64_t memoryEstimateCPU() const;
  uint64_t memoryEstimateGPU() const;

 private:
  friend class OpenGLDeviceContext;
  explicit VertexArrayObject(QObject *parent = nullptr);
  bool create();
  bool destroy();
  void dirtyAttributeName(const QString &attrName);
  bool enableArray(const QString &attrName, int attributeIndex);
  bool valuesFit(int valueCount, int valuesPerVertex) const;

  unsigned int _vao = 0;
  bool _vaoBound = false;
  QMap<QString, AttributeData> _attributesData;
  QVector<QString> _enabledAttributeNames;
  GLContextTracker *_contextTracker = nullptr;
};

}  // namespace Velmont::Pyx

#endif
