// BufferObject (see pyx/gl/bufferobject.h).
#include <pyx/gl/bufferobject.h>

#include <QSet>

#include <pyx/gl/glutilities.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Wraps a GL buffer name with its target, its bound state and the size of its last upload, and
// checks these before calling GL. A caller sets a target, binds, uploads and unbinds; with
// direct-state access a later upload can skip the binding, which isBindNeededForUpload() tells.
// _boBountTarget carries the bound state between the methods, 0 meaning unbound, and uploadData()
// chooses its GL call by it. The entry points and the two counters of living objects are shared by
// all instances, so constructors need a current GL context.
int g_numAlive = 0;
int g_numAliveManaged = 0;

// The storage and direct-state entry points, fetched by the constructors
// until the driver is found to offer them.
PFNGLBUFFERSTORAGEPROC g_glBufferStorage = nullptr;
PFNGLNAMEDBUFFERDATAPROC g_glNamedBufferData = nullptr;
PFNGLNAMEDBUFFERSTORAGEPROC g_glNamedBufferStorage = nullptr;
PFNGLNAMEDBUFFERSUBDATAPROC g_glNamedBufferSubData = nullptr;

// Targets that may only be bound as ranges; filled on first use.
QSet<unsigned int> g_indexedTargets;

// The platform's procedure query hands out a dispatch stub for any GL name,
// so an entry point counts as present only when the context offers its
// facility: direct-state access (4.5) and buffer storage (4.4), or their
// extensions.
void fetchStorageEntryPoints() {
  if (g_glNamedBufferData) return;
  if (openGlVersionSupported(4, 4) || hasGLExtension("GL_ARB_buffer_storage"))
    g_glBufferStorage =
        reinterpret_cast<PFNGLBUFFERSTORAGEPROC>(getGLProcAddress("glBufferStorage", true));
  if (openGlVersionSupported(4, 5) || hasGLExtension("GL_ARB_direct_state_access")) {
    g_glNamedBufferData =
        reinterpret_cast<PFNGLNAMEDBUFFERDATAPROC>(getGLProcAddress("glNamedBufferData", true));
    g_glNamedBufferStorage = reinterpret_cast<PFNGLNAMEDBUFFERSTORAGEPROC>(
        getGLProcAddress("glNamedBufferStorage", true));
    g_glNamedBufferSubData = reinterpret_cast<PFNGLNAMEDBUFFERSUBDATAPROC>(
        getGLProcAddress("glNamedBufferSubData", true));
  }
}

}  // namespace

// The object owns the name that create() generates, and the destructor deletes it through
// destroy().
BufferObject::BufferObject(QObject *parent) : QObject(parent), _managed(true) {
  create();
  g_numAlive++;
  g_numAliveManaged++;
  fetchStorageEntryPoints();
}

// Wraps a name made elsewhere: the destructor leaves it alone, and the object is counted in
// g_numAlive but not among the managed ones.
BufferObject::BufferObject(unsigned int bo, QObject *parent)
    : QObject(parent), _bo(bo), _managed(false) {
  g_numAlive++;
  fetchStorageEntryPoints();
}

BufferObject::~BufferObject() {
  if (_managed) {
    destroy();
    g_numAliveManaged--;
  }
  g_numAlive--;
}

int BufferObject::NumAlive() {
  return g_numAlive;
}

int BufferObject::NumAliveManaged() {
  return g_numAliveManaged;
}

bool BufferObject::create() {
  if (!PYX_ASSERT(0u == this->_bo, QStringLiteral("Buffer Object is not NULL on create")))
    return false;
  if (!PYX_ASSERT(0u == this->_boBountTarget,
                  QString::asprintf("Buffer Object is already bound on create to target %d",
                                    int(_boBountTarget))))
    return false;
  glGenBuffers(1, &_bo);
  return true;
}

// Refused while the buffer is bound, so unbind first, also before the destructor runs. The name is
// reset to 0, which makes a second call harmless and lets create() run again.
bool BufferObject::destroy() {
  if (!PYX_ASSERT(0u == this->_boBountTarget,
                  QString::asprintf("Buffer Object is already bound on destroy to target %d",
                                    int(_boBountTarget))))
    return false;
  if (_bo != 0) {
    glDeleteBuffers(1, &_bo);
    _bo = 0;
  }
  return true;
}

void BufferObject::initializeIndexedBufferObjecttargets() {
  g_indexedTargets.insert(GL_ATOMIC_COUNTER_BUFFER);
}

uint64_t BufferObject::memoryEstimateCPU() const {
  return sizeof(BufferObject);
}

// Counts the bytes of the last full upload, so it is 0 until then, even if storage was already
// reserved by useStorageBuffer().
uint64_t BufferObject::memoryEstimateGPU() const {
  return _bo == 0 ? 0 : uint64_t(_valueCount) * _valueSize;
}

// Storage buffers are written by name and need no binding. Otherwise the first upload does: a name
// from glGenBuffers becomes a real buffer object only when first bound, and the direct-state calls
// reject it before that.
bool BufferObject::isBindNeededForUpload() const {
  if (_isStorageBuffer) return false;
  return !g_glNamedBufferData || _useBindBufferRange || _valueCount == 0;
}

// Clears the range flag, so an index, offset and size left from setIndexedTarget() are no longer
// used by bind().
void BufferObject::setTarget(unsigned int target) {
  if (g_indexedTargets.isEmpty()) initializeIndexedBufferObjecttargets();
  if (g_indexedTargets.contains(target))
    pyxReport(QtCriticalMsg, __FILE__, __LINE__,
              QStringLiteral("Cannot use setTarget() for indexed buffer object such as "
                             "GL_UNIFORM_BUFFER. Use setIndexedTarget() instead."));
  _target = target;
  _useBindBufferRange = false;
}

void BufferObject::setIndexedTarget(unsigned int target, unsigned int index, int64_t offset,
                                    int64_t size) {
  if (g_indexedTargets.isEmpty()) initializeIndexedBufferObjecttargets();
  if (!g_indexedTargets.contains(target))
    pyxReport(QtCriticalMsg, __FILE__, __LINE__,
              QStringLiteral("Cannot use setIndexedTarget() for non-indexed buffer object such "
                             "as GL_ARRAY_BUFFER. Use setTarget() instead."));
  _target = target;
  _index = index;
  _offset = offset;
  _size = size;
  _useBindBufferRange = true;
}

// A second bind() without an unbind() is refused; use rebind() to take over the target from
// another buffer.
bool BufferObject::bind() {
  if (!PYX_ASSERT(0u != this->_bo, QStringLiteral("Buffer Object is NULL on bind"))) return false;
  if (!PYX_ASSERT(0u == this->_boBountTarget,
                  QString::asprintf("Buffer Object is already bound on bind to target %d",
                                    int(_boBountTarget))))
    return false;
  if (!PYX_ASSERT(0u != this->_target,
                  QStringLiteral("Buffer Object's target is not set when bind() is called")))
    return false;
  if (_useBindBufferRange)
    glBindBufferRange(_target, _index, _bo, _offset, _size);
  else
    glBindBuffer(_target, _bo);
  // unbind(), map() and unmap() go by _target while uploads go by this copy, so the target must
  // not be changed while the buffer is bound.
  _boBountTarget = _target;
  return true;
}

bool BufferObject::unbind() {
  if (!PYX_ASSERT(0u != this->_bo, QStringLiteral("Buffer Object is NULL on unbind")))
    return false;
  if (!PYX_ASSERT(0u != this->_boBountTarget,
                  QStringLiteral("Buffer Object is not bound on unbind")))
    return false;
  if (_useBindBufferRange)
    glBindBufferRange(_target, 0, 0, 0, 0);
  else
    glBindBuffer(_target, 0);
  _boBountTarget = 0;
  return true;
}

// Takes over the target from a bound buffer without unbinding it first, which saves a GL call.
// With A bound and B not, B.rebind(A) marks A as unbound and binds B in its place. A null argument
// is a plain bind().
bool BufferObject::rebind(BufferObject *bufferObjectBound, bool force) {
  if (!bufferObjectBound) return static_cast<Bindable *>(this)->bind();
  // Rebinding to itself does nothing unless forced. The forced case skips these checks, because
  // this object is bound already and the test for being unbound would fail.
  if (bufferObjectBound != this || !force) {
    if (bufferObjectBound == this) return true;
    if (!PYX_ASSERT(0u != this->_bo, QStringLiteral("Buffer Object is NULL on bind")))
      return false;
    if (!PYX_ASSERT(0u == this->_boBountTarget,
                    QString::asprintf("Buffer Object is already bound on bind to target %d",
                                      int(_boBountTarget))))
      return false;
    if (!PYX_ASSERT(0u != this->_target,
                    QStringLiteral("Buffer Object's target is not set when bind() is called")))
      return false;
    if (!PYX_ASSERT(0u != bufferObjectBound->_boBountTarget,
                    QString::asprintf("Bound Buffer Object is not already bound to target %d",
                                      int(bufferObjectBound->_boBountTarget))))
      return false;
    if (!PYX_ASSERT(_target == bufferObjectBound->_boBountTarget,
                    QString::asprintf("Bound Buffer Object target %d is not the same target %d",
                                      int(bufferObjectBound->_boBountTarget), int(_target))))
      return false;
    if (!PYX_ASSERT(_useBindBufferRange == bufferObjectBound->_useBindBufferRange,
                    QStringLiteral("Bound BO useRange does not match the rebind Buffer Object")))
      return false;
  }
  // Both objects may wrap the same name. The names are then equal and the GL call below is left
  // out unless forced, while the bound state still moves over.
  const unsigned int boundName = bufferObjectBound->_bo;
  bufferObjectBound->_boBountTarget = 0;
  if (_useBindBufferRange)
    glBindBufferRange(_target, _index, _bo, _offset, _size);
  else if (boundName != _bo || force)
    glBindBuffer(_target, _bo);
  _boBountTarget = _target;
  return true;
}

bool BufferObject::uploadData(const void *data, int count, unsigned int usage,
                              uint64_t valueSize) {
  if (!PYX_ASSERT(0u != this->_bo, QStringLiteral("Buffer Object is NULL on upload")))
    return false;
  // A negative count would be recorded and wrap the estimates: refused as 0 is.
  if (!PYX_ASSERT(0 < count,
                  QStringLiteral("Buffer Object needs more and 0 values during upload")))
    return false;
  if (!PYX_ASSERT(0 != valueSize,
                  QStringLiteral("Buffer Object needs more and 0 value size during upload")))
    return false;
  // Worked out in 64 bits: 600,000,000 floats are 2,400,000,000 bytes, more than an int can hold.
  const int64_t bytes = int64_t(count) * int64_t(valueSize);
  if (_isStorageBuffer) {
    // Immutable storage cannot be reallocated: every upload writes in place.
    g_glNamedBufferSubData(_bo, 0, bytes, data);
  } else if (g_glNamedBufferData && _boBountTarget == 0) {
    // Taken only while unbound; a bound buffer goes through its target below. The name must have
    // been bound at some time before, as isBindNeededForUpload() arranges for the first upload.
    g_glNamedBufferData(_bo, bytes, data, usage);
  } else {
    if (!PYX_ASSERT(0u != this->_boBountTarget,
                    QStringLiteral("Buffer Object is not bound on upload")))
      return false;
    glBufferData(_boBountTarget, bytes, data, usage);
  }
  // Recorded only after the refusals above, so a rejected upload leaves the old size in force for
  // subUpload() and the estimates.
  _valueCount = count;
  _valueSize = valueSize;
  return true;
}

// The 4 is the size of one float in bytes.
bool BufferObject::upload(const float *data, int count, unsigned int usage) {
  return uploadData(data, count, usage, 4);
}

bool BufferObject::upload(const QVector<float> &data, unsigned int usage) {
  return upload(data.constData(), data.size(), usage);
}

bool BufferObject::uploadGLuintData(const unsigned int *data, int count, unsigned int usage) {
  return uploadData(data, count, usage, 4);
}

bool BufferObject::uploadGLushortData(const unsigned short *data, int count,
                                      unsigned int usage) {
  return uploadData(data, count, usage, 2);
}

bool BufferObject::uploadArbitraryData(const void *data, int count, unsigned int usage,
                                       uint64_t valueSize) {
  return uploadData(data, count, usage, valueSize);
}

// Overwrites part of a bound buffer without resizing it. The offset counts floats, not bytes, and
// the recorded size does not change.
bool BufferObject::subUpload(const float *data, int count, int offset) {
  if (!PYX_ASSERT(0u != this->_bo, QStringLiteral("Buffer Object is NULL on upload")))
    return false;
  if (!PYX_ASSERT(0u != this->_boBountTarget,
                  QStringLiteral("Buffer Object is not bound on upload")))
    return false;
  if (!PYX_ASSERT(0 < count,
                  QStringLiteral("Buffer Object needs more and 0 values during upload")))
    return false;
  // The floats must fit in the bytes of the last upload, whatever its value
  // size; a negative offset never fits.
  const int64_t end = (int64_t(offset) + count) * 4;
  if (!PYX_ASSERT(offset >= 0 && end <= int64_t(uint64_t(_valueCount) * _valueSize),
                  QStringLiteral("Buffer Object is not large enough to hold data")))
    return false;
  glBufferSubData(_boBountTarget, int64_t(offset) * 4, int64_t(count) * 4, data);
  return true;
}

bool BufferObject::subUpload(const QVector<float> &data, int offset) {
  return subUpload(data.constData(), data.size(), offset);
}

// Needs a bound buffer. The pointer is null when a check fails or when GL cannot map the buffer,
// so test it before writing; it is valid only until unmap().
void *BufferObject::map(unsigned int access) {
  if (!PYX_ASSERT(0u != this->_bo, QStringLiteral("Buffer Object is NULL on map"))) return nullptr;
  if (!PYX_ASSERT(0u != this->_boBountTarget, QStringLiteral("Buffer Object is not bound on map")))
    return nullptr;
  if (!PYX_ASSERT(0u != this->_target,
                  QStringLiteral("Buffer Object's Target is not set when map() is called")))
    return nullptr;
  return glMapBuffer(_target, access);
}

void BufferObject::unmap() {
  PYX_ASSERT(0u != this->_bo, QStringLiteral("Buffer Object is NULL on unmap"));
  PYX_ASSERT(0u != this->_boBountTarget, QStringLiteral("Buffer Object is not bound on unmap"));
  PYX_ASSERT(0u != this->_target,
             QStringLiteral("Buffer Object's target is not set when unmap() is called"));
  glUnmapBuffer(_target);
}

// Gives the buffer fixed storage of size bytes. Later uploads must fit into it, and flags must
// include GL_DYNAMIC_STORAGE_BIT, or GL rejects the writes uploadData() makes.
void BufferObject::useStorageBuffer(int size, int flags) {
  // glNamedBufferSubData is required as well, since uploadData() writes storage buffers through
  // it. Without these calls the buffer stays an ordinary one and the method returns with no
  // report.
  if ((!g_glNamedBufferStorage && !g_glBufferStorage) || !g_glNamedBufferSubData) return;
  PYX_ASSERT(0u != this->_bo, QStringLiteral("Buffer Object is NULL during StorageBuffer setup"));
  if (g_glBufferStorage) {
    // glBufferStorage works on the bound target, and this binding also turns a freshly generated
    // name into a buffer object. The target is left at 0 afterwards, so a buffer the caller had
    // bound to GL_UNIFORM_BUFFER must be bound again.
    glBindBuffer(GL_UNIFORM_BUFFER, _bo);
    g_glBufferStorage(GL_UNIFORM_BUFFER, size, nullptr, GLbitfield(flags));
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
  } else {
    g_glNamedBufferStorage(_bo, size, nullptr, GLbitfield(flags));
  }
  // From here on uploadData() writes in place and isBindNeededForUpload() returns false.
  _isStorageBuffer = true;
}

}  // namespace Velmont::Pyx
