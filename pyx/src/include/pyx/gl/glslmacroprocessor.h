// GLSLMacroProcessor: the text preprocessor run over every GLSL stage
// source before the GL compiler sees it.
//
// It replaces three kinds of lines of its own:
// - "#macro NAME default text": the body of macro NAME when it has one
//   (itself preprocessed), else the default text as it stands; white space
//   may come before "#macro";
// - '#include "file"' at the start of a line: the file's text, preprocessed,
//   from the first include folder that holds it (resourcesPath() +
//   "/GLSL/include", then the built-in ":/GLSL/include", then the folders
//   added, in order);
// - '#instancedata "plan"' at the start of a line: the GLSL declarations of
//   the registered per-instance data plan, preprocessed;
// and it inserts "#define NAME VALUE" lines, in name order, after the
// "#version" line of every text it processes.  It never fails: a line it
// cannot use is reported (warning) and passed on unchanged, for the GL
// compiler to report in context.  Nesting (includes, macro bodies, plans)
// deeper than 32, or more than 4096 nested texts in one call, is reported
// and the line left as it is.
#ifndef PYX_GL_GLSLMACROPROCESSOR_H
#define PYX_GL_GLSLMACROPROCESSOR_H

#include <QDir>
#include <QList>
#include <QMap>
#include <QString>

#include <pyx/gl/export.h>

class QRegExp;

namespace Velmont::Pyx {

class PYXGL_EXPORT GLSLMacroProcessor {
 public:
  // No macros, no defines, the two default include folders.
  GLSLMacroProcessor();

  void addMacro(const QString &name, const QString &body);
  void removeMacro(const QString &name);
  void addDefine(const QString &name, const QString &value);
  void removeDefine(const QString &name);
  // Searched after the two default folders, in the order added.
  void addIncludePath(const QString &path);

  // The preprocessed text.  A text without "#macro", "#include" or
  // "#instancedata", given no defines, comes back unchanged; otherwise every
  // line gets its "\n" (so a text ending in "\n" gains an empty line).  The
  // processor may be null: the default include folders are then searched.
  static QString process(const QString &text, GLSLMacroProcessor *processor);

 private:
  static void processLineMacro(QString &line, const QRegExp &macro, GLSLMacroProcessor *processor);
  static void processLineInclude(QString &line, const QRegExp &include,
                                 GLSLMacroProcessor *processor);
  static void processLineMaterial(QString &line, const QRegExp &instanceData,
                                  GLSLMacroProcessor *processor);
  static QString processDefines(GLSLMacroProcessor *processor);

  QMap<QString, QString> _macros;
  QMap<QString, QString> _defines;
  QList<QDir> _includePaths;
};

}  // namespace Velmont::Pyx

#endif
