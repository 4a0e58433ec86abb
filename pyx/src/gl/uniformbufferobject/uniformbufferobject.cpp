// Uniform buffers and their per-context binding points (see
// pyx/gl/uniformbufferobject.h).
#include <pyx/gl/uniformbufferobject.h>

#include <memory>
#include <unordered_map>

#include <QGlobalStatic>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QVector>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

int g_numAlive = 0;

// The binding state of one GL context.
struct UboContextData {
  int _maxUniformBlockBindings = 0;
  // GL buffer name -> its binding point, and -> binds not yet undone.
  QHash<unsigned int, int> _uniformBufferObjectToUniformBlockBindingMaps;
  // Has an entry for a buffer exactly as long as the map above does.
  QHash<unsigned int, int> _boundUniformBufferObjectCounts;
  // The free points, lowest first (key and value alike).
  QMap<unsigned int, unsigned int> _availableUniformBlockBindings;
  // The range of points bound in the open batch; -1 when none is open.
  int _batchMinBinding = -1;
  int _batchMaxBinding = -1;
  // The GL buffer held at each point, 0 for none.
  QVector<unsigned int> _boundBufferPerBinding;
  // Null where the context lacks multi-bind; bindBatchFlush then binds point by point.
  PFNGLBINDBUFFERSBASEPROC _glBindBuffersBase = nullptr;
};

// Records by context handle; made on first use in a context, never removed.
// The lock covers the look-up and the insertion only.
struct UboContextTable {
  QMutex mutex;
  // Records are held by pointer and stay in the table, so the reference contextData returns
  // remains good after the lock is released.
  std::unordered_map<void *, std::unique_ptr<UboContextData>> records;
};
Q_GLOBAL_STATIC(UboContextTable, g_contexts)

std::unique_ptr<UboContextData> makeContextData() {
  auto data = std::make_unique<UboContextData>();
  // Stays 0 if the query fails, which leaves no points to hand out and makes bind report that.
  GLint count = 0;
  glGetIntegerv(GL_MAX_UNIFORM_BUFFER_BINDINGS, &count);
  data->_maxUniformBlockBindings = count;
  for (unsigned int point = 0; point < unsigned(qMax(count, 0)); point++)
    data->_availableUniformBlockBindings.insert(point, point);
  data->_boundBufferPerBinding = QVector<unsigned int>(qMax(count, 0), 0u);
  // The platform's procedure query answers any GL name with a dispatch
  // stub, so the multi-bind call counts as present only where the context
  // offers it (GL 4.4, or the extension).
  if (openGlVersionSupported(4, 4) || hasGLExtension("GL_ARB_multi_bind"))
    data->_glBindBuffersBase =
        reinterpret_cast<PFNGLBINDBUFFERSBASEPROC>(getGLProcAddress("glBindBuffersBase"));
  else
    pyxReport(QtDebugMsg, __FILE__, __LINE__, QStringLiteral("Failed to obtain 'glBindBuffersBase'"));
  return data;
}

// The current context's record.  It is made outside the lock (it asks GL
// and the extension cache, which has a lock of its own): only the thread
// of a context makes that context's record.
UboContextData &contextData() {
  void *context = GLContextTracker::currentContext();
  {
    QMutexLocker lock(&g_contexts->mutex);
    auto it = g_contexts->records.find(context);
    if (it != g_contexts->records.end()) return *it->second;
  }
  std::unique_ptr<UboContextData> made = makeContextData();
  QMutexLocker lock(&g_contexts->mutex);
  // emplace keeps a record that is already there, and the iterator it returns points to whichever
  // one is in the table.
  auto inserted = g_contexts->records.emplace(context, std::move(made));
  return *inserted.first->second;
}

}  // namespace

UniformBufferObject::UniformBufferObject(const QString &name,
                                         QSharedPointer<BufferObject> bufferObject,
                                         QObject *parent)
    : QObject(parent), _bufferObject(std::move(bufferObject)), _name(name) {
  g_numAlive++;
}

// Gives back no binding point; each bind needs its own unbind before this.
UniformBufferObject::~UniformBufferObject() {
  g_numAlive--;
}

int UniformBufferObject::NumAlive() {
  return g_numAlive;
}

int UniformBufferObject::maxUniformBlockBindings() {
  // The limit is that of the current context.
  return contextData()._maxUniformBlockBindings;
}

bool UniformBufferObject::bind() {
  ShaderProgram *program = ShaderProgram::currentShaderProgram();
  // Without a current program this overload fails, whereas bind(program) accepts null and binds
  // the buffer alone.
  if (!program) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, QStringLiteral("No ShaderProgram is bound"));
    return false;
  }
  return bind(program);
}

bool UniformBufferObject::unbind() {
  ShaderProgram *program = ShaderProgram::currentShaderProgram();
  if (!program) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, QStringLiteral("No ShaderProgram is bound"));
    return false;
  }
  return unbind(program);
}

// Gives the buffer a binding point of the current context and directs the program's block to it.
// Points belong to the GL buffer name, so two objects that share a BufferObject share one point
// and one count. Each successful bind needs an unbind.
bool UniformBufferObject::bind(ShaderProgram *program) {
  if (!PYX_ASSERT(!this->_bufferObject.isNull(), QStringLiteral("m_bufferObject is NULL on bind()")))
    return false;
  UboContextData &uboContextData = contextData();
  const unsigned int bufferObjectID = _bufferObject->getBO();
  // With no program, or a program without this block, the index is negative and only the buffer is
  // bound.
  const int blockIndex = program ? program->getUniformBlockIndex(_name) : -1;

  auto held = uboContextData._uniformBufferObjectToUniformBlockBindingMaps.constFind(bufferObjectID);
  if (held != uboContextData._uniformBufferObjectToUniformBlockBindingMaps.constEnd()) {
    // The buffer keeps its point, but this program's block may still refer to another one.
    if (blockIndex >= 0) program->setUniformBlockBinding(unsigned(blockIndex), unsigned(held.value()));
    uboContextData._boundUniformBufferObjectCounts[bufferObjectID] += 1;
    return true;
  }

  // Tested only after the look-up above, so a buffer that already holds a point can be bound again
  // when none is free.
  if (uboContextData._availableUniformBlockBindings.isEmpty()) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QStringLiteral("There is no available uniformBlockBindings"));
    return false;
  }
  // The lowest free point is the default, but the point the block already uses is preferred if
  // free. With 2, 3 and 5 free, a block set to 5 gets 5, while one set to 1 gets 2.
  unsigned int point = uboContextData._availableUniformBlockBindings.firstKey();
  if (blockIndex >= 0) {
    const unsigned int own = program->getUniformBlockBinding(unsigned(blockIndex));
    if (own != 0xFFFFFFFFu && uboContextData._availableUniformBlockBindings.contains(own))
      point = own;
  }
  uboContextData._availableUniformBlockBindings.remove(point);
  uboContextData._uniformBufferObjectToUniformBlockBindingMaps.insert(bufferObjectID, int(point));
  uboContextData._boundUniformBufferObjectCounts.insert(bufferObjectID, 1);
  // Recorded outside a batch too, because a later flush rebinds whole ranges from this array.
  uboContextData._boundBufferPerBinding[int(point)] = bufferObjectID;

  // Outside a batch GL is told at once. Inside one only the range widens, and the buffer reaches
  // GL in bindBatchFlush.
  if (uboContextData._batchMinBinding == -1) {
    PYX_ASSERT(_bufferObject->valueCount() * _bufferObject->valueSize() != 0,
               QString::asprintf("glBindBufferRange() cannot take 0 as a size (%d,%d)",
                                 _bufferObject->valueCount(), int(_bufferObject->valueSize())));
    glBindBufferBase(GL_UNIFORM_BUFFER, point, bufferObjectID);
  } else {
    uboContextData._batchMinBinding = qMin(uboContextData._batchMinBinding, int(point));
    uboContextData._batchMaxBinding = qMax(uboContextData._batchMaxBinding, int(point));
  }
  if (blockIndex >= 0) program->setUniformBlockBinding(unsigned(blockIndex), point);
  return true;
}

// The program plays no part: its block keeps its binding, and only the buffer's point is released.
bool UniformBufferObject::unbind(ShaderProgram *) {
  if (!PYX_ASSERT(!this->_bufferObject.isNull(), QStringLiteral("m_bufferObject is NULL on unbind()")))
    return false;
  UboContextData &uboContextData = contextData();
  const unsigned int bufferObjectID = _bufferObject->getBO();
  auto held = uboContextData._uniformBufferObjectToUniformBlockBindingMaps.find(bufferObjectID);
  // A buffer that holds no point counts as success.
  if (held == uboContextData._uniformBufferObjectToUniformBlockBindingMaps.end()) return true;
  if (!PYX_ASSERT(uboContextData._boundUniformBufferObjectCounts.contains(bufferObjectID),
                  QStringLiteral("UniformBufferObject has not been bound on unbind")))
    return false;
  int &count = uboContextData._boundUniformBufferObjectCounts[bufferObjectID];
  count -= 1;
  // Other binds of the same buffer are still open.
  if (count > 0) return true;

  // Copied out before the entry that held points to is erased.
  const unsigned int point = unsigned(held.value());
  // Takes effect at once, even in an open batch. The array entry is zeroed below, so a flush whose
  // range covers this point binds 0 there again.
  glBindBufferBase(GL_UNIFORM_BUFFER, point, 0);
  uboContextData._uniformBufferObjectToUniformBlockBindingMaps.erase(held);
  uboContextData._boundUniformBufferObjectCounts.remove(bufferObjectID);
  uboContextData._availableUniformBlockBindings.insert(point, point);
  uboContextData._boundBufferPerBinding[int(point)] = 0;
  return true;
}

// Answers -1 for a buffer that is not bound in the current context.
int UniformBufferObject::uniformBlockBinding() const {
  if (!PYX_ASSERT(!this->_bufferObject.isNull(),
                  QStringLiteral("m_bufferObject is NULL on uniformBlockBinding()")))
    return 0;
  UboContextData &uboContextData = contextData();
  const unsigned int bufferObjectID = _bufferObject->getBO();
  const QString message =
      QStringLiteral("UniformBufferObject has not been bound on uniformBlockBinding()");
  if (!PYX_ASSERT(uboContextData._uniformBufferObjectToUniformBlockBindingMaps.contains(bufferObjectID),
                  message))
    return -1;
  if (!PYX_ASSERT(uboContextData._boundUniformBufferObjectCounts.contains(bufferObjectID), message))
    return -1;
  return uboContextData._uniformBufferObjectToUniformBlockBindingMaps.value(bufferObjectID);
}

void UniformBufferObject::bindBatchStart() {
  UboContextData &uboContextData = contextData();
  // An inverted range stands for an open batch with nothing in it yet. With 36 points it starts as
  // 36 and -1; binding point 4 makes it 4 to 4, and then point 2 makes it 2 to 4.
  uboContextData._batchMinBinding = uboContextData._maxUniformBlockBindings;
  uboContextData._batchMaxBinding = -1;
}

// Sends the batch to GL and closes it, so it has to run before a draw that uses the buffers.
void UniformBufferObject::bindBatchFlush() {
  UboContextData &uboContextData = contextData();
  const int first = uboContextData._batchMinBinding;
  const int last = uboContextData._batchMaxBinding;
  uboContextData._batchMinBinding = -1;
  uboContextData._batchMaxBinding = -1;
  // No buffer took a new point since the batch began.
  if (last == -1) return;
  if (uboContextData._glBindBuffersBase) {
    // A range of 2 to 4 binds 3 buffers, read from element 2 on. A point in between that the batch
    // did not touch gets the buffer it already held, or 0.
    uboContextData._glBindBuffersBase(GL_UNIFORM_BUFFER, GLuint(first), last - first + 1,
                                      uboContextData._boundBufferPerBinding.constData() + first);
  } else {
    for (int point = first; point <= last; point++)
      glBindBufferBase(GL_UNIFORM_BUFFER, GLuint(point),
                       uboContextData._boundBufferPerBinding[point]);
  }
}

// A buffer shared by several objects is counted in each of their estimates.
uint64_t UniformBufferObject::memoryEstimateCPU() const {
  return sizeof(UniformBufferObject) + uint64_t(_name.size()) +
         (_bufferObject ? _bufferObject->memoryEstimateCPU() : 0);
}

uint64_t UniformBufferObject::memoryEstimateGPU() const {
  return _bufferObject ? _bufferObject->memoryEstimateGPU() : 0;
}

}  // namespace Velmont::Pyx
