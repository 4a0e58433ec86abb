// Typed, growable arrays of a model under construction.
//
// A stream holds elements of one OpenGL type code (GL_FLOAT, GL_UNSIGNED_INT,
// ...); its size is a count of elements, not of vertices: three-component
// positions take three GL_FLOAT elements each.  ModelDataStream is the
// interface the model builder works through and ModelDataStreamAllocator the
// factory it makes streams with, so that a host can supply storage of its
// own; ModelDataArray (over a shared copy-on-write byte buffer) and
// ModelDataArrayAllocator are the library's implementation.
//
// data() and setData() do not check their bounds: first plus count must not
// exceed size(), and an index given to data() must be below it.
#ifndef PYX_MODEL_MODELDATASTREAM_H
#define PYX_MODEL_MODELDATASTREAM_H

#include <cstdint>

#include <QByteArray>

#include <pyx/model/export.h>

namespace Velmont::Pyx {

class PYXMODEL_EXPORT ModelDataStream {
 public:
  ModelDataStream() = default;
  ModelDataStream(const ModelDataStream &) = default;
  ModelDataStream &operator=(const ModelDataStream &) = default;
  virtual ~ModelDataStream();

  virtual uint32_t type() const = 0;
  virtual void setType(uint32_t type) = 0;
  virtual bool isEmpty() const;
  // Element count.
  virtual uint64_t size() const = 0;
  virtual void resize(uint64_t count) = 0;
  // typeSize(type()) times size().
  virtual uint64_t byteCount() const;
  // Writable address of element index.
  virtual void *data(uint64_t index) = 0;
  // Copies count elements from source to the positions from first on.
  virtual void setData(uint64_t first, uint64_t count, const void *source) = 0;
  // Grows by count elements copied from source.
  virtual void append(uint64_t count, const void *source);

  // Bytes of one element of the GL type code; 0 for a code that is not an
  // element type (0x1407 to 0x1409 included).
  static uint32_t typeSize(uint32_t type);
};

class PYXMODEL_EXPORT ModelDataArray : public ModelDataStream {
 public:
  // (GL_FLOAT, 0).
  ModelDataArray();
  // count elements of undefined content.
  ModelDataArray(uint32_t type, uint64_t count);
  // Copies share the bytes until either side writes.
  ModelDataArray(const ModelDataArray &other);
  ModelDataArray &operator=(const ModelDataArray &other);
  ~ModelDataArray() override;

  uint32_t type() const override;
  // Keeps the element count; the bytes are not converted.
  void setType(uint32_t type) override;
  bool isEmpty() const override;
  uint64_t size() const override;
  void resize(uint64_t count) override;
  uint64_t byteCount() const override;
  void *data(uint64_t index) override;
  void setData(uint64_t first, uint64_t count, const void *source) override;
  void append(uint64_t count, const void *source) override;

 private:
  uint32_t _type;
  QByteArray _bytes;
};

class PYXMODEL_EXPORT ModelDataStreamAllocator {
 public:
  ModelDataStreamAllocator() = default;
  ModelDataStreamAllocator(const ModelDataStreamAllocator &) = default;
  ModelDataStreamAllocator &operator=(const ModelDataStreamAllocator &) = default;
  virtual ~ModelDataStreamAllocator();
  // A new stream of the type and element count; the caller owns it.
  virtual ModelDataStream *alloc(uint32_t type, uint64_t count) = 0;
};

class PYXMODEL_EXPORT ModelDataArrayAllocator : public ModelDataStreamAllocator {
 public:
  ModelDataArrayAllocator();
  ModelDataArrayAllocator(const ModelDataArrayAllocator &other);
  ModelDataArrayAllocator &operator=(const ModelDataArrayAllocator &other);
  ~ModelDataArrayAllocator() override;
  ModelDataStream *alloc(uint32_t type, uint64_t count) override;
};

}  // namespace Velmont::Pyx

#endif
