// Vertex arrays and their named attribute buffers (see
// pyx/gl/vertexarrayobject.h).
#include <pyx/gl/vertexarrayobject.h>

#include <stdint.h>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Ties named attribute buffers to shader locations through one OpenGL vertex array. Uploading
// fills a buffer where needed and ends in registerBO, which records the buffer and its layout
// under a name; enableArray later turns that record into an attribute pointer.
// _enabledAttributeNames remembers which name each location was last set up for, so repeated
// enabling is cheap, and registering a name again clears its entries. _vaoBound mirrors the
// binding on the CPU side: the array must be bound before enableArray and unbound before destroy.
// The counter below holds how many of these objects exist.
int g_numAlive = 0;

void reportBindFailure(const char *file, int line) {
  pyxReport(QtCriticalMsg, file, line, QStringLiteral("[ !! ] Failed to bind BO"));
}

}  // namespace

VertexArrayObject::VertexArrayObject(QObject *parent) : QObject(parent) {
  GLint count = 0;
  // Needs a current OpenGL context. If the query writes nothing, count stays 0, the table is empty
  // and enableArray refuses each index.
  glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &count);
  _enabledAttributeNames.resize(qMax(count, 0));
  g_numAlive++;
}

VertexArrayObject::~VertexArrayObject() {
  // Comes before the two checks, because it is what sets _vao to 0. It refuses to delete a bound
  // array, and then both checks report.
  destroy();
  g_numAlive--;
  PYX_ASSERT(false == this->_vaoBound,
             QStringLiteral("Vertex Array Object is bound during class destructor"));
  PYX_ASSERT(0u == this->_vao,
             QStringLiteral("Vertex Array Object needs to be destroied before class destructor"));
}

int VertexArrayObject::NumAlive() {
  return g_numAlive;
}

// Signed integer types are not in the list. registerBO consults it to report a type, but stores
// the record either way.
bool VertexArrayObject::isTypeSupported(unsigned int type) {
  switch (type) {
    case GL_UNSIGNED_BYTE:
    case GL_UNSIGNED_SHORT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT:
    case GL_HALF_FLOAT: return true;
    default: return false;
  }
}

// Refuses when a name already exists, since generating another would overwrite _vao and lose the
// only handle to the first array.
bool VertexArrayObject::create() {
  if (!PYX_ASSERT(0u == this->_vao, QStringLiteral("Vertex Array Object is not NULL on create")))
    return false;
  if (!PYX_ASSERT(false == this->_vaoBound,
                  QStringLiteral("Vertex Array Object is already bound on create")))
    return false;
  glGenVertexArrays(1, &_vao);
  return true;
}

// Calling it without an array is harmless and returns true, so the destructor can run it after an
// explicit destroy. A bound array is kept and false is returned.
bool VertexArrayObject::destroy() {
  if (!PYX_ASSERT(false == this->_vaoBound,
                  QStringLiteral("Vertex Array Object is already bound on destroy")))
    return false;
  if (_vao != 0) {
    glDeleteVertexArrays(1, &_vao);
    _vao = 0;
  }
  return true;
}

bool VertexArrayObject::bind() {
  // The array is generated on first bind, so callers need not call create themselves.
  if (_vao == 0) create();
  if (!PYX_ASSERT(0u != this->_vao, QStringLiteral("Vertex Array Object is NULL on bind")))
    return false;
  // Binding does not nest: a second bind without an unbind between them returns false and leaves
  // the first in force.
  if (!PYX_ASSERT(false == this->_vaoBound,
                  QStringLiteral("Vertex Array Object is already bound on bind")))
    return false;
  glBindVertexArray(_vao);
  _vaoBound = true;
  return true;
}

bool VertexArrayObject::unbind() {
  if (!PYX_ASSERT(0u != this->_vao, QStringLiteral("Vertex Array Object is NULL on unbind")))
    return false;
  if (!PYX_ASSERT(true == this->_vaoBound,
                  QStringLiteral("Vertex Array Object is not bound on unbind")))
    return false;
  _vaoBound = false;
  // Binds 0 rather than whichever array was bound earlier, so a caller that needs the earlier one
  // must bind it again.
  glBindVertexArray(0);
  return true;
}

bool VertexArrayObject::isBound() const {
  if (!PYX_ASSERT(0u != this->_vao, QStringLiteral("Vertex Array Object is NULL on isBound")))
    return false;
  return _vaoBound;
}

// Switches from one bound array to this one without passing through 0. The caller names the array
// that is bound now, or null for none, which makes this a plain bind. The out value rebound tells
// whether a switch was called for: with A bound, B.rebind(&A, r) sets r to true, clears A's flag
// and sets B's, while A.rebind(&A, r) changes nothing and returns true.
bool VertexArrayObject::rebind(VertexArrayObject *vertexArrayObjectBound, bool &rebound) {
  rebound = false;
  if (vertexArrayObjectBound == this) return true;
  if (!vertexArrayObjectBound) {
    rebound = true;
    return bind();
  }
  if (_vao == 0) create();
  if (!PYX_ASSERT(0u != this->_vao, QStringLiteral("Vertex Array Object is NULL on rebind")))
    return false;
  if (!PYX_ASSERT(false == this->_vaoBound,
                  QStringLiteral("Vertex Array Object is already bound on rebind")))
    return false;
  if (!PYX_ASSERT(0u != vertexArrayObjectBound->_vao,
                  QStringLiteral("Vertex Array Object is NULL on rebind")))
    return false;
  if (!PYX_ASSERT(true == vertexArrayObjectBound->_vaoBound,
                  QStringLiteral("Vertex Array Object is not already bound on rebind")))
    return false;
  if (vertexArrayObjectBound->_vao != _vao) {
    rebound = true;
    glBindVertexArray(_vao);
  }
  // The flags move together with the binding; otherwise the old array would refuse its next bind
  // and this one would refuse enableArray.
  vertexArrayObjectBound->_vaoBound = false;
  _vaoBound = true;
  return true;
}

void VertexArrayObject::registerBO(const QString &attrName, QSharedPointer<BufferObject> bo,
                                   int valuesPerVertex, unsigned int type) {
  // The short form means not normalized, starting at byte 0, with stride 0, which OpenGL reads as
  // tightly packed values.
  registerBO(attrName, std::move(bo), valuesPerVertex, type, false, 0, 0);
}

void VertexArrayObject::registerBO(const QString &attrName, QSharedPointer<BufferObject> bo,
                                   int valuesPerVertex, unsigned int type, bool normalized,
                                   unsigned int stride, unsigned int offset) {
  // A null buffer would be dereferenced when the array is enabled and by
  // the estimates: refused.
  if (!PYX_ASSERT(!bo.isNull(), QStringLiteral("Must Supply a valid BO pointer"))) return;
  PYX_ASSERT(true == isTypeSupported(type), QString::asprintf("Unsupported type 0x%X", type));
  // The operator adds a new record or returns the existing one, so registering a name twice
  // replaces its layout and drops the shared reference to the earlier buffer.
  AttributeData &data = _attributesData[attrName];
  data._valuesPerVertex = valuesPerVertex;
  data._type = type;
  data._normalized = normalized;
  data._stride = stride;
  data._offset = int(offset);
  data._bufferObject = std::move(bo);
  // Without this, enableArray would find the name already in its table, return early and leave the
  // location pointing at the earlier buffer.
  dirtyAttributeName(attrName);
}

// Goes through the whole table, as one name may have been enabled at several locations. An emptied
// entry makes the next enableArray set the pointer again.
void VertexArrayObject::dirtyAttributeName(const QString &attrName) {
  for (QString &name : _enabledAttributeNames)
    if (name == attrName) name.clear();
}

// With 3 values per vertex, 12 values fit and 10 do not. A count of 0 fits any positive size.
bool VertexArrayObject::valuesFit(int valueCount, int valuesPerVertex) const {
  // Counted as the modulo test would be, without dividing by a count that
  // is not positive.
  if (valuesPerVertex > 0 && valueCount % valuesPerVertex == 0) return true;
  pyxAssertReport(__FILE__, __LINE__, "0 == (valueCount % valuesPerVertex)",
                  QString::asprintf("Data size (%d) must be a multi of the values per vertex (%d)",
                                    valueCount, valuesPerVertex));
  return false;
}

// Registers a buffer without touching its contents, for data that is already there or is supplied
// separately.
bool VertexArrayObject::upload(const QString &attrName, QSharedPointer<BufferObject> bufferObj,
                               int valuesPerVertex, unsigned int type) {
  if (!PYX_ASSERT(!bufferObj.isNull(), QStringLiteral("Must Supply a valid BO pointer")))
    return false;
  registerBO(attrName, std::move(bufferObj), valuesPerVertex, type);
  return true;
}

bool VertexArrayObject::upload(const QString &attrName, QSharedPointer<BufferObject> bufferObj,
                               const float *data, int valueCount, int valuesPerVertex,
                               unsigned int usage) {
  if (!PYX_ASSERT(NULL != bufferObj, QStringLiteral("Must Supply a valid BO pointer")))
    return false;
  // Checked before the buffer is bound, so a bad count leaves both its contents and the registered
  // record as they were.
  if (!valuesFit(valueCount, valuesPerVertex)) return false;
  if (!bufferObj->bind()) {
    reportBindFailure(__FILE__, __LINE__);
    return false;
  }
  const bool uploaded = bufferObj->upload(data, valueCount, usage);
  bufferObj->unbind();
  // A buffer that refused the values (none, for instance) is not registered.
  if (!uploaded) return false;
  // The pointer is moved only here, after its last use above. The data is float, which fixes the
  // type.
  registerBO(attrName, std::move(bufferObj), valuesPerVertex, GL_FLOAT);
  return true;
}

bool VertexArrayObject::upload(const QString &attrName, QSharedPointer<BufferObject> bufferObj,
                               const QVector<float> &data, int valuesPerVertex,
                               unsigned int usage) {
  return upload(attrName, std::move(bufferObj), data.constData(), data.size(), valuesPerVertex,
                usage);
}

// Overwrites part of a buffer that is already registered. The record and the table stay untouched,
// because the buffer object and its layout remain the same and pointers set earlier still hold.
bool VertexArrayObject::subUpload(const QString &attrName, const float *data, int valueCount,
                                  int valuesPerVertex, int offset) {
  if (!PYX_ASSERT(_attributesData.contains(attrName),
                  QStringLiteral("Must Supply an existing BO attribute name")))
    return false;
  AttributeData &record = _attributesData[attrName];
  // The layout cannot change through a partial write: a buffer registered with 3 values per vertex
  // accepts only calls that pass 3.
  if (!PYX_ASSERT(_attributesData[attrName]._valuesPerVertex == valuesPerVertex,
                  QString::asprintf("Values per vertex must match (Current %d != New %d)",
                                    record._valuesPerVertex, valuesPerVertex)))
    return false;
  if (!valuesFit(valueCount, valuesPerVertex)) return false;
  if (!record._bufferObject->bind()) {
    reportBindFailure(__FILE__, __LINE__);
    return false;
  }
  record._bufferObject->subUpload(data, valueCount, offset);
  record._bufferObject->unbind();
  return true;
}

bool VertexArrayObject::subUpload(const QString &attrName, const QVector<float> &data,
                                  int valuesPerVertex, int offset) {
  return subUpload(attrName, data.constData(), data.size(), valuesPerVertex, offset);
}

// An unknown name gives a null pointer. The result shares ownership, so the buffer can outlive
// this object.
QSharedPointer<BufferObject> VertexArrayObject::bo(const QString &attrName) const {
  auto it = _attributesData.constFind(attrName);
  return it == _attributesData.constEnd() ? QSharedPointer<BufferObject>() : it->_bufferObject;
}

// The binder releases the buffer on return, but the mapping lasts until unmapBO, since OpenGL ties
// it to the buffer object and not to the binding. The memory is for writing only. Null means an
// unknown name or a failed mapping.
void *VertexArrayObject::mapBO(const QString &attrName) {
  auto it = _attributesData.find(attrName);
  if (it == _attributesData.end()) return nullptr;
  BufferObject *buffer = it->_bufferObject.data();
  AutoBinder binder(buffer);
  return glMapBuffer(buffer->target(), GL_WRITE_ONLY);
}

void VertexArrayObject::unmapBO(const QString &attrName) {
  auto it = _attributesData.find(attrName);
  if (it == _attributesData.end()) return;
  BufferObject *buffer = it->_bufferObject.data();
  // glUnmapBuffer acts on whatever is bound to the target, so the buffer is bound again for the
  // call.
  AutoBinder binder(buffer);
  glUnmapBuffer(buffer->target());
}

// Points one shader location at the buffer registered under a name. The array has to be bound,
// because the enable flag and the pointer are stored in it.
bool VertexArrayObject::enableArray(const QString &attrName, int attributeIndex) {
  if (!PYX_ASSERT(0 <= attributeIndex, QStringLiteral("Attribute Index is NULL on enable array")))
    return false;
  // The location table has GL_MAX_VERTEX_ATTRIBS entries: a larger index is
  // refused rather than read past it.
  if (!PYX_ASSERT(attributeIndex < this->_enabledAttributeNames.size(),
                  QStringLiteral("Attribute Index is out of range on enable array")))
    return false;
  if (!PYX_ASSERT(0u != this->_vao, QStringLiteral("Vertex Array Object is NULL on enable array")))
    return false;
  if (!PYX_ASSERT(true == this->_vaoBound,
                  QStringLiteral("Vertex Array Object is not bound on enable array")))
    return false;
  QString &enabled = _enabledAttributeNames[attributeIndex];
  // The location is already set up for this name and nothing was registered under it since, so the
  // OpenGL calls are skipped.
  if (enabled == attrName) return true;

  const GLuint index = GLuint(attributeIndex);
  auto it = _attributesData.constFind(attrName);
  // A name without a buffer is not an error: the location reads constant zeros instead. The table
  // entry is emptied so that a buffer registered later is picked up by the next call.
  if (it == _attributesData.constEnd()) {
    enabled.clear();
    glDisableVertexAttribArray(index);
    GLint size = 4;
    // Asks how many components the location was last set to, 4 being OpenGL's initial value, to
    // choose the matching constant call.
    glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
    switch (size) {
      case 1: glVertexAttrib1f(index, 0.0f); break;
      case 2: glVertexAttrib2f(index, 0.0f, 0.0f); break;
      case 3: glVertexAttrib3f(index, 0.0f, 0.0f, 0.0f); break;
      default: glVertexAttrib4f(index, 0.0f, 0.0f, 0.0f, 0.0f); break;
    }
    return true;
  }

  const AttributeData &data = it.value();
  glEnableVertexAttribArray(index);
  {
    // glVertexAttribPointer records the buffer bound at the time of the call. The vertex array
    // keeps that link, so the binder may release the buffer afterwards.
    AutoBinder binder(data._bufferObject.data());
    const void *offset = reinterpret_cast<const void *>(intptr_t(data._offset));
    if (data._type >= GL_BYTE && data._type <= GL_UNSIGNED_INT && !data._normalized)
      glVertexAttribIPointer(index, data._valuesPerVertex, data._type, GLsizei(data._stride), offset);
    else
      glVertexAttribPointer(index, data._valuesPerVertex, data._type,
                            data._normalized ? GL_TRUE : GL_FALSE, GLsizei(data._stride), offset);
  }
  // Recorded only once the pointer is set, as the early return above trusts this entry.
  enabled = attrName;
  return true;
}

// Matches the program's attributes to buffers by name, so buffer names must equal the shader's
// attribute names. A null program counts as success. The walk stops at the first failure, and
// locations enabled before it stay enabled.
bool VertexArrayObject::enableShaderProgramArrays(const ShaderProgram *program) {
  if (!program) return true;
  const QHash<QString, int> &attributes = program->getVertexAttributeNameLocationMap();
  for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
    if (!enableArray(it.key(), it.value())) return false;
  return true;
}

uint64_t VertexArrayObject::memoryEstimateCPU() const {
  // A fixed base plus a fixed share per attribute: two attributes start at 56 + 96 = 152 before
  // names and buffers are added.
  uint64_t bytes = 56 + 48 * uint64_t(_attributesData.size());
  for (auto it = _attributesData.cbegin(); it != _attributesData.cend(); ++it)
    bytes += uint64_t(it.key().size()) + it->_bufferObject->memoryEstimateCPU();
  return bytes;
}

uint64_t VertexArrayObject::memoryEstimateGPU() const {
  uint64_t bytes = 0;
  // Summed per name, so a buffer registered under two names counts twice.
  for (const AttributeData &data : _attributesData) bytes += data._bufferObject->memoryEstimateGPU();
  return bytes;
}

}  // namespace Velmont::Pyx
