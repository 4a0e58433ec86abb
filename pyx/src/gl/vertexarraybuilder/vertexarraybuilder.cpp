// The vertex array builder (see pyx/gl/vertexarraybuilder.h).
#include <pyx/gl/vertexarraybuilder.h>

#include <pyx/report.h>

namespace Velmont::Pyx {

// Collects float vertex data in one flat array per attribute, ready to be handed to vertex
// buffers. A storage takes its component count once through setSpec, after which push appends one
// vertex per call and getSize recovers the vertex count by division. VertexArrayBuilder routes its
// calls to four fixed storages or to a map of storages keyed by attribute index. The spec has to
// come before any data, because push pads to the component count and getSize divides by it.
// getVertexCount ties the fixed storages together by checking that those in use agree.
void VertexArrayBuilderStorage::setSpec(unsigned int componentCount,
                                        unsigned int expectedVertices) {
  PYX_ASSERT(0 == this->_componentCount,
             QString::asprintf("Component Count already set to %d. Try to reset to %d",
                               int(_componentCount), int(componentCount)));
  PYX_ASSERT(0 != componentCount, QStringLiteral("Component Count may not be 0."));
  _componentCount = componentCount;
  // Multiplied in 64 bits: 4 components times 1073741824 vertices would wrap to 0 in 32 bits,
  // while here the product stays exact and falls to the limit below.
  const qint64 wanted = qint64(componentCount) * qint64(expectedVertices);
  // Never lowered; a wish beyond what a QVector can hold is not reserved.
  if (wanted > _data.capacity() && wanted < (qint64(1) << 28)) _data.reserve(int(wanted));
}

// One call stores one vertex. The values are followed by zeros up to the component count, so with
// a count of 3, pushing (x, y) stores x, y, 0 and the array stays a whole number of vertices.
void VertexArrayBuilderStorage::push(const float *values, unsigned int count) {
  PYX_ASSERT(0 != this->_componentCount,
             QStringLiteral("Component Count must be setup before data is pushed"));
  const QString small = QStringLiteral("Component Count is not large enough for the data being pushed");
  switch (count) {
    case 1:
      PYX_ASSERT(1 <= this->_componentCount,
                 QStringLiteral("Component Count is not large enough for the sdata being pushed"));
      break;
    case 2: PYX_ASSERT(2 <= this->_componentCount, small); break;
    case 3: PYX_ASSERT(3 <= this->_componentCount, small); break;
    // Reached with a count of 4 by the four-value pushData, the only overload that is not covered
    // by the cases above.
    default: PYX_ASSERT(4 <= this->_componentCount, small); break;
  }
  for (unsigned int i = 0; i < count; i++) _data.append(values[i]);
  // The padding is 0 for the fourth component too, unlike the 1 that OpenGL supplies when an array
  // leaves w out.
  for (unsigned int i = count; i < _componentCount; i++) _data.append(0.0f);
}

void VertexArrayBuilderStorage::pushData(float x) {
  const float v[] = {x};
  push(v, 1);
}

void VertexArrayBuilderStorage::pushData(float x, float y) {
  const float v[] = {x, y};
  push(v, 2);
}

void VertexArrayBuilderStorage::pushData(float x, float y, float z) {
  const float v[] = {x, y, z};
  push(v, 3);
}

void VertexArrayBuilderStorage::pushData(float x, float y, float z, float w) {
  const float v[] = {x, y, z, w};
  push(v, 4);
}

int VertexArrayBuilderStorage::getSize() const {
  PYX_ASSERT(0 != this->_componentCount,
             QStringLiteral("Component Count must be setup before size is obtained"));
  // Without a spec there is no vertex to count (and nothing to divide by).
  if (_componentCount == 0) return 0;
  PYX_ASSERT(0 == (this->_data.size() % this->_componentCount),
             QStringLiteral("Component Count and array Size do not match."));
  // 12 floats with 3 components give 4 vertices. The size is made unsigned to match the divisor.
  return int(unsigned(_data.size()) / _componentCount);
}

void VertexArrayBuilder::setVertexSpec(unsigned int componentCount, unsigned int expectedVertices) {
  _vertex.setSpec(componentCount, expectedVertices);
}

void VertexArrayBuilder::setColorSpec(unsigned int componentCount, unsigned int expectedVertices) {
  _color.setSpec(componentCount, expectedVertices);
}

void VertexArrayBuilder::setTexCoordSpec(unsigned int componentCount,
                                         unsigned int expectedVertices) {
  _texCoord.setSpec(componentCount, expectedVertices);
}

void VertexArrayBuilder::setNormalSpec(unsigned int componentCount, unsigned int expectedVertices) {
  _normal.setSpec(componentCount, expectedVertices);
}

void VertexArrayBuilder::setVertexAttribSpec(unsigned int index, unsigned int componentCount,
                                             unsigned int expectedVertices) {
  // The map's operator[] creates the storage on first use of an index, so no separate registration
  // is needed.
  _vertexAttribs[index].setSpec(componentCount, expectedVertices);
}

// Call setVertexAttribSpec for the same index first, with at least 2 components; push checks both
// conditions.
void VertexArrayBuilder::_ptrc_glVertexAttrib2f(unsigned int index, float x, float y) {
  _vertexAttribs[index].pushData(x, y);
}

void VertexArrayBuilder::_ptrc_glVertexAttrib3f(unsigned int index, float x, float y, float z) {
  _vertexAttribs[index].pushData(x, y, z);
}

const QVector<float> &VertexArrayBuilder::getVertexAttribData(unsigned int index) const {
  // An unknown index still needs something to refer to after the return, hence one static empty
  // vector. The lookup uses constFind so that asking does not add an entry.
  static const QVector<float> kNone;
  auto it = _vertexAttribs.constFind(index);
  return it == _vertexAttribs.constEnd() ? kNone : it->getData();
}

VertexArrayBuilderStorage VertexArrayBuilder::getVertexAttribStorage(unsigned int index) const {
  // Returns a copy, default-constructed for an unknown index; changes to it do not reach the
  // builder.
  return _vertexAttribs.value(index);
}

// The vertex storage sets the count. Color, texture coordinates and normals are compared with it
// only if they have a component count, since 0 marks them as unused. A mismatch is reported and
// the vertex count is still returned. The indexed attributes take no part in the comparison.
int VertexArrayBuilder::getVertexCount() const {
  const int count = _vertex.getSize();
  PYX_ASSERT(this->_color.getComponentCount() == 0 || count == this->_color.getSize(),
             QStringLiteral("Color count must match vertex count"));
  PYX_ASSERT(this->_texCoord.getComponentCount() == 0 || count == this->_texCoord.getSize(),
             QStringLiteral("TexCoord count must match vertex count"));
  PYX_ASSERT(this->_normal.getComponentCount() == 0 || count == this->_normal.getSize(),
             QStringLiteral("Normal count must match vertex count"));
  return count;
}

}  // namespace Velmont::Pyx
