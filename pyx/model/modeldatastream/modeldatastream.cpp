// Typed model data arrays (see pyx/model/modeldatastream.h).
#include <pyx/model/modeldatastream.h>

#include <cstring>

namespace Velmont::Pyx {

// Implements typed arrays whose element size follows from a GL type code. The base class builds
// isEmpty(), byteCount() and append() on the virtual size(), resize() and setData(), so another
// storage class may leave them alone. ModelDataArray overrides them to work on its byte buffer
// directly, and derives its element count from the buffer length and type instead of storing it.
ModelDataStream::~ModelDataStream() = default;

bool ModelDataStream::isEmpty() const { return size() == 0; }

uint64_t ModelDataStream::byteCount() const { return uint64_t(typeSize(type())) * size(); }

void ModelDataStream::append(uint64_t count, const void *source) {
  // The old size is kept before resize() changes it, as it is where the new elements go.
  const uint64_t n = size();
  resize(n + count);
  setData(n, count, source);
}

uint32_t ModelDataStream::typeSize(uint32_t type) {
  switch (type) {
    case 0x1400:  // GL_BYTE
    case 0x1401:  // GL_UNSIGNED_BYTE
      return 1;
    case 0x1402:  // GL_SHORT
    case 0x1403:  // GL_UNSIGNED_SHORT
    case 0x140B:  // GL_HALF_FLOAT
      return 2;
    case 0x1404:  // GL_INT
    case 0x1405:  // GL_UNSIGNED_INT
    case 0x1406:  // GL_FLOAT
      return 4;
    case 0x140A:  // GL_DOUBLE
      return 8;
    default:
      return 0;
  }
}

ModelDataArray::ModelDataArray() : ModelDataArray(0x1406, 0) {}

ModelDataArray::ModelDataArray(uint32_t type, uint64_t count) : _type(type) {
  _bytes.resize(int(count * typeSize(type)));
}

ModelDataArray::ModelDataArray(const ModelDataArray &other) = default;
ModelDataArray &ModelDataArray::operator=(const ModelDataArray &other) = default;
ModelDataArray::~ModelDataArray() = default;

uint32_t ModelDataArray::type() const { return _type; }

void ModelDataArray::setType(uint32_t type) {
  if (type == _type) return;
  // The count must be taken under the old type, since size() divides by the current element size.
  // Four GL_FLOAT elements take 16 bytes; as GL_UNSIGNED_SHORT they are cut to 8.
  const uint64_t n = size();
  _type = type;
  resize(n);
}

bool ModelDataArray::isEmpty() const { return _bytes.isEmpty(); }

// An array of a type without an element size holds no elements.
uint64_t ModelDataArray::size() const {
  const uint32_t s = typeSize(_type);
  return s ? uint64_t(_bytes.size()) / s : 0;
}

void ModelDataArray::resize(uint64_t count) { _bytes.resize(int(count * typeSize(_type))); }

uint64_t ModelDataArray::byteCount() const { return uint64_t(_bytes.size()); }

// QByteArray::data() detaches shared bytes, so writes do not reach copies; a later resize or
// append can invalidate the address.
void *ModelDataArray::data(uint64_t index) { return _bytes.data() + index * typeSize(_type); }

void ModelDataArray::setData(uint64_t first, uint64_t count, const void *source) {
  const uint64_t s = typeSize(_type);
  // With nothing to copy, source may be null and shared bytes stay shared.
  if (count == 0) return;
  std::memcpy(_bytes.data() + first * s, source, count * s);
}

void ModelDataArray::append(uint64_t count, const void *source) {
  if (count == 0) return;
  _bytes.append(static_cast<const char *>(source), int(count * typeSize(_type)));
}

ModelDataStreamAllocator::~ModelDataStreamAllocator() = default;

ModelDataArrayAllocator::ModelDataArrayAllocator() = default;
ModelDataArrayAllocator::ModelDataArrayAllocator(const ModelDataArrayAllocator &other) = default;
ModelDataArrayAllocator &ModelDataArrayAllocator::operator=(const ModelDataArrayAllocator &other) =
    default;
ModelDataArrayAllocator::~ModelDataArrayAllocator() = default;

ModelDataStream *ModelDataArrayAllocator::alloc(uint32_t type, uint64_t count) {
  return new ModelDataArray(type, count);
}

}  // namespace Velmont::Pyx
