// Byte blocks for the texture-file readers: Memory hands out ranges of bytes
// by offset and length, MemoryMappedFile maps them read-only from a file and
// RawMemory serves a block it owns.
//
// A range is given only when it lies wholly inside the bytes (the test cannot
// overflow); otherwise get() answers null.  Each object is used by one thread
// at a time and is neither copied nor assigned (a copy would release the same
// file or block twice).
#ifndef PYX_MEMORY_H
#define PYX_MEMORY_H

#include <QString>
#include <QtGlobal>

#include <pyx/export.h>

namespace Velmont::Pyx {

class PYXCORE_EXPORT Memory {
 public:
  Memory() = default;
  virtual ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  // The number of bytes available.
  virtual quint64 size() const = 0;
  // length bytes from offset, or null when they do not all lie inside.
  virtual uchar *get(quint64 offset, quint64 length) = 0;
  // Gives back a pointer that get() returned.
  virtual void release(uchar *pointer) = 0;
};

// A file opened read-only when the object is made (size 0 when it does not
// exist or cannot be opened; nothing is reported).  Every get() maps a range
// of its own, read-only: the bytes must never be written.  A range must lie
// inside both the size at opening and the file as it is at the call, so a
// file that shrank since gives null rather than a mapping past its end.
class PYXCORE_EXPORT MemoryMappedFile : public Memory {
 public:
  explicit MemoryMappedFile(const QString &path);
  // Closes the file, which drops the mappings still open.
  ~MemoryMappedFile() override;

  quint64 size() const override;
  uchar *get(quint64 offset, quint64 length) override;
  // Unmaps the mapping that starts at pointer; other ranges stay mapped.
  void release(uchar *pointer) override;

 private:
  struct Private;
  Private *_d;
};

// A block allocated with array new by the caller, who hands it over: the
// object frees it with array delete.  get() points into the block itself.
class PYXCORE_EXPORT RawMemory : public Memory {
 public:
  RawMemory(uchar *data, quint64 size);
  ~RawMemory() override;

  quint64 size() const override;
  uchar *get(quint64 offset, quint64 length) override;
  // Nothing to give back: the block stays usable.
  void release(uchar *pointer) override;

 private:
  uchar *_data;
  quint64 _size;
};

}  // namespace Velmont::Pyx

#endif
