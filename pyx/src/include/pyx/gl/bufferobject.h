// BufferObject: one OpenGL buffer name, bound whole or as a range of an
// indexed target, handed over between buffers (rebind), uploaded whole or in
// part, mapped, and optionally given immutable storage.
//
// The object keeps its own record of the target it is bound to and never
// asks GL.  A misuse (binding twice, uploading while unbound, writing past
// the end) is reported as a failed check and refused, changing nothing;
// unmap and useStorageBuffer report and carry on, and the two target setters
// report a target of the wrong kind and still apply it.  Every operation but
// the queries needs the GL context current in which the buffer was made.
#ifndef PYX_GL_BUFFEROBJECT_H
#define PYX_GL_BUFFEROBJECT_H

#include <stdint.h>

#include <QObject>
#include <QVector>

#include <pyx/gl/bindable.h>
#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class OpenGLDeviceContext;

// Made by the device context (OpenGLDeviceContext::newBuffer): a managed
// buffer makes a new GL name and deletes it when destroyed; a wrapping one
// holds an existing name and makes no GL call for it, now or at the end.
class PYXGL_EXPORT BufferObject : public QObject, public Bindable {
 public:
  // A managed buffer still bound is reported and its GL name stays alive.
  ~BufferObject() override;

  unsigned int getBO() const { return _bo; }
  unsigned int target() const { return _target; }
  int valueCount() const { return _valueCount; }
  uint64_t valueSize() const { return _valueSize; }
  // True when an upload needs the buffer bound: no direct-state entry
  // points, range binding, or no data yet.  False for a storage buffer.
  bool isBindNeededForUpload() const;
  uint64_t memoryEstimateCPU() const;
  uint64_t memoryEstimateGPU() const;
  static int NumAlive();
  static int NumAliveManaged();

  // The target bind() uses, bound whole; GL_ATOMIC_COUNTER_BUFFER is
  // reported (it takes ranges) and still set.
  void setTarget(unsigned int target);
  // The target bound as the range [offset, offset + size) at index; a
  // target that takes whole binds is reported and still set.
  void setIndexedTarget(unsigned int target, unsigned int index, int64_t offset, int64_t size);

  bool bind() override;
  bool unbind() override;
  // Takes over the binding that bufferObjectBound holds on the same target
  // without an unbind between (the other is then unbound); null binds, this
  // object with force false does nothing.  Two objects wrapping one GL name
  // hand over without a GL call unless force is true.
  bool rebind(BufferObject *bufferObjectBound, bool force);

  // Whole uploads of count values (count > 0).  Unbound, they go through
  // the direct-state entry points when the driver has them; otherwise the
  // buffer must be bound.  On a storage buffer they write the storage in
  // place.
  bool upload(const float *data, int count, unsigned int usage);
  bool upload(const QVector<float> &data, unsigned int usage);
  bool uploadGLuintData(const unsigned int *data, int count, unsigned int usage);
  bool uploadGLushortData(const unsigned short *data, int count, unsigned int usage);
  bool uploadArbitraryData(const void *data, int count, unsigned int usage, uint64_t valueSize);
  // Writes count floats at value offset into the bound buffer; refused when
  // they do not fit in the bytes of the last upload.
  bool subUpload(const float *data, int count, int offset);
  bool subUpload(const QVector<float> &data, int offset);

  // glMapBuffer of the bound buffer, or null (reported).
  void *map(unsigned int access);
  void unmap();

  // Allocates immutable storage of size bytes (when the driver offers it);
  // uploads then write into it in place.  One way.
  void useStorageBuffer(int size, int flags);

 private:
  friend class OpenGLDeviceContext;
  explicit BufferObject(QObject *parent = nullptr);
  BufferObject(unsigned int bo, QObject *parent);
  bool create();
  bool destroy();
  static void initializeIndexedBufferObjecttargets();
  bool checkBindable(const char *file, int line);
  bool uploadData(const void *data, int count, unsigned int usage, uint64_t valueSize);

  unsigned int _bo = 0;
  unsigned int _boBountTarget = 0;
  unsigned int _target = 0;
  bool _useBindBufferRange = false;
  unsigned int _index = 0;
  int64_t _offset = 0;
  int64_t _size = 0;
  int _valueCount = 0;
  uint64_t _valueSize = 0;
  bool _managed;
  bool _isStorageBuffer = false;
};

}  // namespace Velmont::Pyx

#endif
