// VertexArrayBuilder: vertex data gathered on the CPU through calls named
// after OpenGL's immediate-mode calls, one growable float array per
// attribute with a fixed number of components per vertex.
//
// The builder keeps no current colour, normal or coordinate: each call
// appends its values once, to its own array, padded with zeros up to the
// array's component count (a three-value colour in a four-component array
// gets alpha 0).  Give each array its spec first.  Misuse is reported as a
// failed check and the data are changed all the same, as each call says.
// No GL call is made: the arrays are meant for VertexArrayObject::upload.
// Plain value types for one thread at a time.
#ifndef PYX_GL_VERTEXARRAYBUILDER_H
#define PYX_GL_VERTEXARRAYBUILDER_H

#include <QHash>
#include <QVector>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

// One attribute's values, vertex after vertex.
class PYXGL_EXPORT VertexArrayBuilderStorage {
 public:
  VertexArrayBuilderStorage() = default;

  // Sets the component count (a second spec, or 0, is reported and applied)
  // and reserves room for the expected vertices.
  void setSpec(unsigned int componentCount, unsigned int expectedVertices);
  // Appends the values, then zeros up to the component count.
  void pushData(float x);
  void pushData(float x, float y);
  void pushData(float x, float y, float z);
  void pushData(float x, float y, float z, float w);
  unsigned int getComponentCount() const { return _componentCount; }
  const QVector<float> &getData() const { return _data; }
  // The number of whole vertices; 0 (reported) without a spec.
  int getSize() const;

 private:
  void push(const float *values, unsigned int count);

  unsigned int _componentCount = 0;
  QVector<float> _data;
};

class PYXGL_EXPORT VertexArrayBuilder {
 public:
  void setVertexSpec(unsigned int componentCount, unsigned int expectedVertices);
  void setColorSpec(unsigned int componentCount, unsigned int expectedVertices);
  void setTexCoordSpec(unsigned int componentCount, unsigned int expectedVertices);
  void setNormalSpec(unsigned int componentCount, unsigned int expectedVertices);
  void setVertexAttribSpec(unsigned int index, unsigned int componentCount,
                           unsigned int expectedVertices);

  void glVertex2f(float x, float y) { _vertex.pushData(x, y); }
  void glVertex3f(float x, float y, float z) { _vertex.pushData(x, y, z); }
  void glColor3f(float r, float g, float b) { _color.pushData(r, g, b); }
  void glColor4f(float r, float g, float b, float a) { _color.pushData(r, g, b, a); }
  void glTexCoord1f(float s) { _texCoord.pushData(s); }
  void glTexCoord2f(float s, float t) { _texCoord.pushData(s, t); }
  void glNormal3f(float x, float y, float z) { _normal.pushData(x, y, z); }
  // Generic attributes by index (named with the prefix of the library's GL
  // entry points, whose macros would otherwise rename them).
  void _ptrc_glVertexAttrib2f(unsigned int index, float x, float y);
  void _ptrc_glVertexAttrib3f(unsigned int index, float x, float y, float z);

  const QVector<float> &getVertexData() const { return _vertex.getData(); }
  const QVector<float> &getColorData() const { return _color.getData(); }
  const QVector<float> &getTexCoordData() const { return _texCoord.getData(); }
  const QVector<float> &getNormalData() const { return _normal.getData(); }
  const VertexArrayBuilderStorage &getVertexStorage() const { return _vertex; }
  const VertexArrayBuilderStorage &getColorStorage() const { return _color; }
  const VertexArrayBuilderStorage &getTexCoordStorage() const { return _texCoord; }
  const VertexArrayBuilderStorage &getNormalStorage() const { return _normal; }
  // Empty when the index was never used (no entry is made).
  const QVector<float> &getVertexAttribData(unsigned int index) const;
  VertexArrayBuilderStorage getVertexAttribStorage(unsigned int index) const;

  // The position array's vertex count; colour, coordinate and normal arrays
  // that have a spec and another count are reported.
  int getVertexCount() const;

 private:
  VertexArrayBuilderStorage _vertex;
  VertexArrayBuilderStorage _color;
  VertexArrayBuilderStorage _texCoord;
  VertexArrayBuilderStorage _normal;
  QHash<unsigned int, VertexArrayBuilderStorage> _vertexAttribs;
};

}  // namespace Velmont::Pyx

#endif
