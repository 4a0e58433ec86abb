// Byte blocks and mapped files (see pyx/memory.h).
#include <pyx/memory.h>

#include <QFile>

namespace Velmont::Pyx {

namespace {

// Whether [offset, offset + length) lies inside size bytes, written so that
// the sum cannot overflow.  An empty range at the end is outside.
bool inside(quint64 offset, quint64 length, quint64 size) {
  return offset < size && length <= size - offset;
}

}  // namespace

Memory::~Memory() = default;

struct MemoryMappedFile::Private {
  QFile file;
  quint64 size = 0;
};

MemoryMappedFile::MemoryMappedFile(const QString &path) : _d(new Private) {
  _d->file.setFileName(path);
  if (_d->file.exists() && _d->file.open(QIODevice::ReadOnly)) _d->size = quint64(_d->file.size());
}

MemoryMappedFile::~MemoryMappedFile() {
  delete _d;
}

quint64 MemoryMappedFile::size() const {
  return _d->size;
}

uchar *MemoryMappedFile::get(quint64 offset, quint64 length) {
  if (!inside(offset, length, _d->size)) return nullptr;
  // QFile::map maps past the end of a file that shrank since it was opened
  // (reading there raises SIGBUS): the range must also lie inside the file
  // as it is now.
  const qint64 now = _d->file.size();
  if (now < 0 || !inside(offset, length, quint64(now))) return nullptr;
  return _d->file.map(qint64(offset), qint64(length));
}

void MemoryMappedFile::release(uchar *pointer) {
  if (pointer) _d->file.unmap(pointer);
}

RawMemory::RawMemory(uchar *data, quint64 size) : _data(data), _size(size) {}

RawMemory::~RawMemory() {
  delete[] _data;
}

quint64 RawMemory::size() const {
  return _size;
}

uchar *RawMemory::get(quint64 offset, quint64 length) {
  if (!inside(offset, length, _size)) return nullptr;
  return _data + offset;
}

void RawMemory::release(uchar *) {}

}  // namespace Velmont::Pyx
