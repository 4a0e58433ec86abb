// Shader programs: uniforms, uniform blocks and vertex attributes (see
// pyx/gl/shaderprogram.h).
#include <string.h>

#include <QColor>
#include <QGenericMatrix>
#include <QMatrix4x4>
#include <QVector2D>
#include <QVector3D>
#include <QVector4D>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// The built-in inputs a vertex stage may read without being reported.
bool isAllowedBuiltIn(const char *name) {
  // Whole names are compared, so a longer name that merely starts with one of these is not let
  // through.
  return strcmp(name, "gl_BaseInstanceARB") == 0 || strcmp(name, "gl_InstanceID") == 0 ||
         strcmp(name, "gl_VertexID") == 0;
}

}  // namespace

// Remembers a miss (-1) as well, so a name the program does not have costs one GL query and no
// more until the next link clears the table.
int ShaderProgram::getUniformLocation(const QString &name) const {
  auto it = _uniformLocations.constFind(name);
  if (it != _uniformLocations.constEnd()) return it.value();
  const int location = glGetUniformLocation(_programID, name.toLocal8Bit().constData());
  _uniformLocations.insert(name, location);
  return location;
}

// This and the other setters act on the program in use in GL, not on _programID, so bind() must
// come first. GL ignores location -1 without an error, and the result is true all the same.
bool ShaderProgram::setUniform(int location, int value) {
  glUniform1i(location, value);
  return true;
}

bool ShaderProgram::setUniform(int location, unsigned int value) {
  glUniform1ui(location, value);
  return true;
}

// Fills a float array from the given location on: three values set elements 0 to 2. An empty list
// sets nothing and still returns true.
bool ShaderProgram::setUniform(int location, const QVector<float> &values) {
  if (location < 0) return false;
  glUniform1fv(location, GLsizei(values.size()), values.constData());
  return true;
}

bool ShaderProgram::setUniform(const QString &name, const QVector<float> &values) {
  const int location = getUniformLocation(name);
  // A uniform that is not declared, or that the GLSL compiler removed as unused, has no location.
  // False tells the caller without an error from GL.
  if (location < 0) return false;
  return setUniform(location, values);
}

// The type held by the variant picks the GL call, so it must suit the uniform's GLSL type: a
// double goes out as a float, but an int sent to a float uniform is a GL error.
bool ShaderProgram::setUniform(int location, const QVariant &value) {
  switch (value.userType()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::QImage:
      glUniform1i(location, value.toInt());
      return true;
    case QMetaType::UInt:
      glUniform1ui(location, value.toUInt());
      return true;
    case QMetaType::Double:
    case QMetaType::Float:
      glUniform1f(location, value.toFloat());
      return true;
    case QMetaType::QColor: {
      // The 8-bit channels are scaled to the range 0 to 1: a red of 128 becomes about 0.502.
      const QColor c = qvariant_cast<QColor>(value);
      glUniform4f(location, float(c.red() / 255.0), float(c.green() / 255.0),
                  float(c.blue() / 255.0), float(c.alpha() / 255.0));
      return true;
    }
    case QMetaType::QMatrix4x4:
      // Qt stores its matrices column by column, as GL expects, so none of the matrix calls here
      // asks for a transpose.
      glUniformMatrix4fv(location, 1, GL_FALSE, qvariant_cast<QMatrix4x4>(value).constData());
      return true;
    case QMetaType::QVector2D: {
      const QVector2D v = qvariant_cast<QVector2D>(value);
      glUniform2f(location, v.x(), v.y());
      return true;
    }
    case QMetaType::QVector3D: {
      const QVector3D v = qvariant_cast<QVector3D>(value);
      glUniform3f(location, v.x(), v.y(), v.z());
      return true;
    }
    case QMetaType::QVector4D: {
      const QVector4D v = qvariant_cast<QVector4D>(value);
      glUniform4f(location, v.x(), v.y(), v.z(), v.w());
      return true;
    }
    default: break;
  }
  // Types known by name: Qt's generic matrices, and the ranged values of
  // the family's parameter editor, whose first member is the value.
  const char *typeName = value.typeName();
  const QByteArray name(typeName ? typeName : "");
  if (name == "QMatrix3x3") {
    glUniformMatrix3fv(location, 1, GL_FALSE, qvariant_cast<QMatrix3x3>(value).constData());
  } else if (name == "QMatrix4x2") {
    // Four columns and two rows in both Qt's name and GL's.
    glUniformMatrix4x2fv(location, 1, GL_FALSE, qvariant_cast<QMatrix4x2>(value).constData());
  } else if (name == "Velmont::Pyx::RangedFloat") {
    // Reads the start of the object as a bare float. This holds only while the value remains the
    // first member of the type, and the same goes for the double below.
    glUniform1f(location, *static_cast<const float *>(value.constData()));
  } else if (name == "Velmont::Pyx::RangedDouble") {
    glUniform1f(location, float(*static_cast<const double *>(value.constData())));
  } else {
    // An unknown type, or an invalid variant with an empty name, is reported and sets no uniform.
    // The result is still true, so it does not prove that a value was sent.
    pyxReport(QtCriticalMsg, __FILE__, __LINE__,
              QStringLiteral("PyxShaderProgram::setUniform is not implemented for type : %1")
                  .arg(QString::fromLatin1(name)));
  }
  return true;
}

bool ShaderProgram::setUniform(const QString &name, const QVariant &value) {
  const int location = getUniformLocation(name);
  if (location < 0) return false;
  return setUniform(location, value);
}

// Answers from the table built at link time without asking GL; -1 means no active block has that
// name.
int ShaderProgram::getUniformBlockIndex(const QString &name) const {
  return _uniformBlockIndices.value(name, -1);
}

// Skips the GL call when the block already has this binding. After a link the table holds
// 0xFFFFFFFF, so setting block 2 to binding 5 calls GL once, and a repeat returns early. A binding
// changed past this method would make the table stale.
void ShaderProgram::setUniformBlockBinding(unsigned int blockIndex, unsigned int binding) {
  auto itFind = this->_uniformBlockBindingIndices.find(blockIndex);
  if (!PYX_ASSERT(itFind != this->_uniformBlockBindingIndices.end(),
                  QString::asprintf("Trying to set uniformBlockIndex %u on shader %u. Does not exist.",
                                    blockIndex, _programID)))
    return;
  if (itFind.value() == binding) return;
  glUniformBlockBinding(_programID, blockIndex, binding);
  itFind.value() = binding;
}

// 0xFFFFFFFF comes back for an unknown block and also for one whose binding has not been set
// through setUniformBlockBinding(). A binding written in the GLSL source does not show here.
unsigned int ShaderProgram::getUniformBlockBinding(unsigned int blockIndex) {
  auto itFind = this->_uniformBlockBindingIndices.find(blockIndex);
  if (!PYX_ASSERT(itFind != this->_uniformBlockBindingIndices.end(),
                  QString::asprintf("Trying to get uniformBlockIndex %u on shader %u. Does not exist.",
                                    blockIndex, _programID)))
    return 0xFFFFFFFFu;
  return itFind.value();
}

// Built-in gl_ inputs are left out of the table, so they give -1 like unknown names.
int ShaderProgram::getVertexAttributeLocation(const QString &name) const {
  return _vertexAttributes.value(name, -1);
}

void ShaderProgram::cacheVertexAttributes() {
  _vertexAttributes.clear();
  if (_programID == 0) return;
  GLint count = 0;
  glGetProgramiv(_programID, GL_ACTIVE_ATTRIBUTES, &count);
  for (GLint i = 0; i < count; i++) {
    // Zeroed, so that a query that writes nothing leaves an empty string.
    char name[200] = {};
    GLsizei length = 0;
    GLint size = 0;
    GLenum type = 0;
    glGetActiveAttrib(_programID, GLuint(i), sizeof name, &length, &size, &type, name);
    // The index i only numbers the active attributes; the location is a separate number and has to
    // be asked for by name.
    const GLint location = glGetAttribLocation(_programID, name);
    if (strlen(name) >= 3 && strncmp(name, "gl_", 3) == 0) {
      if (!isAllowedBuiltIn(name))
        PYX_ASSERT(false, QString::asprintf(
                              "[ !! ] Shader Contains GL attribute '%s'. This is illigal", name));
      // Built-ins are skipped whether allowed or reported, as they have no location a vertex array
      // could feed.
      continue;
    }
    if (location >= 0) _vertexAttributes.insert(QString::fromLatin1(name), location);
  }
}

void ShaderProgram::cacheUniformLocations() {
  // Locations from an earlier link may now belong to other uniforms, and remembered misses may now
  // exist.
  _uniformLocations.clear();
  // Looked up ahead of use and kept in a member; -1 if the program has no such uniform. The lookup
  // also puts the name into the fresh table.
  _drawIDLocation = getUniformLocation(QStringLiteral("u_DrawID"));
}

// A link resets the block bindings in GL, so both tables start over: one maps names to block
// indices, the other maps indices to the bindings set through this class.
void ShaderProgram::cacheUniformBlockIndices() {
  _uniformBlockIndices.clear();
  _uniformBlockBindingIndices.clear();
  if (_programID == 0) return;
  GLint count = 0;
  glGetProgramiv(_programID, GL_ACTIVE_UNIFORM_BLOCKS, &count);
  for (GLint i = 0; i < count; i++) {
    char name[1024] = {};
    GLsizei length = 0;
    glGetActiveUniformBlockName(_programID, GLuint(i), sizeof name, &length, name);
    const GLuint index = glGetUniformBlockIndex(_programID, name);
    _uniformBlockIndices.insert(QString::fromLatin1(name), int(index));
    // Stands for "not set yet". It differs from any usable binding, so the first
    // setUniformBlockBinding() for the block reaches GL.
    _uniformBlockBindingIndices.insert(index, 0xFFFFFFFFu);
  }
}

}  // namespace Velmont::Pyx
