// Shader: one GLSL stage of a shader program.  Its source is preprocessed
// once, when it is made (GLSLMacroProcessor); it then compiles that text,
// reports a failed compile with the numbered source and the driver's log,
// and owns the GL shader object, deleted with it.  GL work needs a context
// that owns, or shares with, the one the stage was compiled in.
#ifndef PYX_GL_SHADER_H
#define PYX_GL_SHADER_H

#include <QObject>
#include <QString>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class GLSLMacroProcessor;

class PYXGL_EXPORT Shader : public QObject {
 public:
  // type: a GL shader-type value (any is taken; its report name falls back
  // to "unknown").  The processor is used only here and is not kept.
  Shader(unsigned int type, const QString &source, QObject *parent = nullptr);
  Shader(unsigned int type, const QString &source, GLSLMacroProcessor *processor,
         QObject *parent = nullptr);
  ~Shader() override;
  Shader(const Shader &) = delete;
  Shader &operator=(const Shader &) = delete;

  bool isCompiled() const { return _shaderID != 0; }
  QString log() const { return _log; }
  unsigned int shaderID() const { return _shaderID; }
  int shaderType() const { return int(_shaderType); }
  QString sourceCode() const { return _sourceCode; }
  // Drops the source text (linked programs keep none).
  void clearSource();

  // Compiles once: a compiled stage returns true without a GL call.  A
  // failure writes the report as warnings, one per line, keeps the driver's
  // log and leaves the stage uncompiled, so a later call tries again.
  bool compile();
  // Writes the source to fileName (replaced; nothing, silently, when it
  // cannot be opened).
  void dumpSourceCode(const QString &fileName) const;

 private:
  unsigned int _shaderType;
  QString _sourceCode;
  QString _log;
  unsigned int _shaderID = 0;
};

}  // namespace Velmont::Pyx

#endif
