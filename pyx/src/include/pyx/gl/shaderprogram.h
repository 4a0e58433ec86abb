// ShaderProgram: a GL program object built from Shader stages.
//
// Stages are added from text or from files (searched in the current folder,
// below the resources path in "GLSL/src", then in the built-in ":/GLSL/src")
// and pass through the program's GLSLMacroProcessor when added.  The program
// is compiled and linked in one call (link) or in three steps (linkPre,
// linkPreWait, linkPost) so that a driver with parallel compilation builds
// it in the background; cachedLoadLink first tries a program binary kept by
// the ShaderCacheManager and stores one after a link from source.
//
// A successful link (or binary load) fills the tables of active vertex
// attributes and uniform blocks and the location of "u_DrawID", and drops
// the stage sources.  Uniforms are set on the program current in GL: bind
// it first.  Each GL context records which program was bound in it last
// (currentShaderProgram); a program leaves that record when destroyed.
//
// Failures are results and report lines; nothing throws.  All GL work needs
// a context that owns, or shares with, the one the program was made in.
#ifndef PYX_GL_SHADERPROGRAM_H
#define PYX_GL_SHADERPROGRAM_H

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <pyx/gl/bindable.h>
#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class GLSLMacroProcessor;
class Shader;

class PYXGL_EXPORT ShaderProgram : public QObject, public Bindable {
 public:
  explicit ShaderProgram(QObject *parent = nullptr);
  // Deletes the GL program and the stages, and removes this program from
  // the current-program record of every context.
  ~ShaderProgram() override;
  ShaderProgram(const ShaderProgram &) = delete;
  ShaderProgram &operator=(const ShaderProgram &) = delete;

  // --- Stages --------------------------------------------------------------
  // Adds a stage of the GL type, preprocessed now with the program's macro
  // processor; several stages of one type are kept.  A dump file name that
  // is not empty receives the preprocessed source.
  void addShader(int type, const QString &source, const QString &dumpFileName = QString());
  // Adds the first file of that name in the search folders (an absolute
  // name is used as it is); warns "Couldn't find shader source file" and
  // adds nothing when there is none.
  void addShaderFromFile(int type, const QString &fileName);
  // The processor is not owned; it must outlive every addShader using it.
  void setMacroProcessor(GLSLMacroProcessor *processor) { _macroProcessor = processor; }
  GLSLMacroProcessor *getMacroProcessor() const { return _macroProcessor; }
  // Deletes the GL program and every stage.  Link inputs, the processor and
  // the attribute and block tables stay.
  void clear();
  void clearSource();
  // Writes each stage's source to pattern.arg(label).arg(n): labels "VS",
  // "FS", "GS", "TES", "TCS" (empty for other types), n counting per label.
  void dumpShaderSources(const QString &pattern) const;

  // --- Link inputs (used by the next linkPre) -----------------------------
  void setTransformFeedbackVaryings(const QStringList &varyings, unsigned int bufferMode);
  // Entry i names the fragment output bound to colour number i.
  void setFragDataLocations(const QStringList &names);
  // Entry 0 names the outputs of colour 0 with index 0, 1, ... (dual-source
  // blending); it needs a locations list that is not empty.
  void setFragDataIndexs(const QList<QStringList> &names);

  // --- Building ------------------------------------------------------------
  // Compiles every stage; forgets (and deletes) a program held, so that the
  // next linkPre makes a new one.  False with the failing stage's log.
  virtual bool compile();
  // Makes the program, attaches the stages (compiling those that are not),
  // binds the link inputs and starts the link.  True at once while a
  // program is held.
  virtual bool linkPre();
  // With parallel compilation, waits (yielding) up to 5 s for the driver to
  // finish; a time-out is reported and still true.
  virtual bool linkPreWait();
  // Reads the link result: fills the tables and drops the sources, or
  // reports the log with every stage's numbered source and deletes the
  // program.
  virtual bool linkPost();
  // linkPre then linkPost.
  virtual bool link();
  // True when the program is linked; otherwise reports its log.
  virtual bool validate();
  // Loads the program from the binary cache (true), or compiles and links
  // it and stores its binary (false, whether or not it linked: ask
  // isLinked()).
  bool cachedLoadLink();

  // --- State and binding ---------------------------------------------------
  unsigned int shaderProgramID() const { return _programID; }
  bool isLinked() const { return _programID != 0; }
  QString log() const { return _log; }
  // glUseProgram and this context's record; an unlinked program is reported
  // ("Shader program is not linked") and refused.
  bool bind() override;
  bool unbind() override;
  // The program bound last in the current context, or null.
  static ShaderProgram *currentShaderProgram();

  // --- Uniforms (on the program current in GL) ----------------------------
  // Locations are asked from GL once per name and kept (-1 included).
  int getUniformLocation(const QString &name) const;
  bool hasUniform(const QString &name) const { return getUniformLocation(name) >= 0; }
  // The location of "u_DrawID" found at the last link (-1 before any).
  int getUniformLocationNameID() const { return _drawIDLocation; }
  bool setUniform(int location, int value);
  bool setUniform(int location, unsigned int value);
  // glUniform1fv; false for a negative location.
  bool setUniform(int location, const QVector<float> &values);
  bool setUniform(const QString &name, const QVector<float> &values);
  // The GL call follows the value's type (bool, int, uint, float, double,
  // QColor, QMatrix4x4, QVector2D/3D/4D, QMatrix3x3, QMatrix4x2 and the
  // ranged float and double types); another type is reported (critical) and
  // nothing is set.  True in every case.
  bool setUniform(int location, const QVariant &value);
  // False when the program has no such uniform.
  bool setUniform(const QString &name, const QVariant &value);

  // --- Uniform blocks ------------------------------------------------------
  // -1 when the program has no such active block.
  int getUniformBlockIndex(const QString &name) const;
  // glUniformBlockBinding only when the binding changes; an unknown block
  // index is reported and ignored.
  void setUniformBlockBinding(unsigned int blockIndex, unsigned int binding);
  // The binding last set, 0xFFFFFFFF until then; an unknown block index is
  // reported and gives 0xFFFFFFFF.
  unsigned int getUniformBlockBinding(unsigned int blockIndex);

  // --- Vertex attributes ---------------------------------------------------
  // -1 for a name that is not an active attribute.
  int getVertexAttributeLocation(const QString &name) const;
  QList<QString> getVertexAttributeNames() const { return _vertexAttributes.keys(); }
  const QHash<QString, int> &getVertexAttributeNameLocationMap() const {
    return _vertexAttributes;
  }

 protected:
  // Rebuilt by every successful link or binary load, in this order.
  void cacheVertexAttributes();
  void cacheUniformLocations();
  void cacheUniformBlockIndices();

 private:
  bool loadLink(const QString &key);
  bool writeBinary(const QString &key);
  // The cache key: an MD5 over the sorted MD5s of the preprocessed stage
  // sources, and over the link inputs when any is set.
  QString constructShaderHash() const;
  bool isProgramBinariesSupported() const;
  // Deletes a held program and leaves no program ID.
  void dropProgram();
  void linked();

  unsigned int _programID = 0;
  QString _log;
  QMultiHash<int, Shader *> _shaders;
  QStringList _transformFeedbackVaryings;
  unsigned int _transformFeedbackBufferMode = 0;
  QStringList _fragDataLocations;
  QList<QStringList> _fragDataIndexs;
  QHash<QString, int> _vertexAttributes;
  mutable QHash<QString, int> _uniformLocations;
  int _drawIDLocation = -1;
  QHash<QString, int> _uniformBlockIndices;
  QHash<unsigned int, unsigned int> _uniformBlockBindingIndices;
  GLSLMacroProcessor *_macroProcessor = nullptr;
  bool _parallelCompile = false;
};

}  // namespace Velmont::Pyx

#endif
