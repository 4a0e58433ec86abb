/*
** Fuzzing harness: the GLSL preprocessor, which reads shader sources and
** the include files they name (render-graph files carry GLSL text).  The
** input is sections split at lines "====": the source, then include files
** "f1.glslh", "f2.glslh", ... of an added folder; the second section also
** lies below the resource folder as "r.glslh" and is the body of macro
** "M".  The first byte's low bit adds two defines.  The harness checks that
** every text comes back in finite time (includes that name themselves stop
** at the nesting limit) and, for a source without directives, exactly what
** the rules give: the text itself without defines, else every line with
** its newline and the define block after the first "#version" line.
*/
#include <string>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <pyx/core.h>
#include <pyx/gl/glslmacroprocessor.h>

#include "fuzz.h"

namespace {

using Velmont::Pyx::GLSLMacroProcessor;

void Quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

void Write(const QString &path, const QString &text) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    FuzzFail("cannot write an include file");
  f.write(text.toLatin1());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  FuzzStartup();
  qInstallMessageHandler(Quiet);
  const QString scratch = QString::fromLocal8Bit(FuzzScratchFolder());
  QDir().mkpath(scratch + "/resources/GLSL/include");
  QDir().mkpath(scratch + "/added");
  Velmont::Pyx::setResourcesPath(scratch + "/resources");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QString scratch = QString::fromLocal8Bit(FuzzScratchFolder());
  const QString text = QString::fromLatin1(reinterpret_cast<const char *>(data), int(size));
  const QStringList sections = text.split(QStringLiteral("\n====\n"));
  const QString source = sections[0];
  for (int i = 1; i < 9; i++)
    Write(scratch + QString::asprintf("/added/f%d.glslh", i), i < sections.size() ? sections[i] : QString());
  Write(scratch + "/resources/GLSL/include/r.glslh", sections.size() > 1 ? sections[1] : QString());

  GLSLMacroProcessor p;
  p.addIncludePath(scratch + "/added");
  if (sections.size() > 1) p.addMacro("M", sections[1]);
  const bool defines = size > 0 && (data[0] & 1);
  if (defines) {
    p.addDefine("B", "");
    p.addDefine("A", "1");
  }
  const QString out = GLSLMacroProcessor::process(source, &p);
  const QString withNull = GLSLMacroProcessor::process(source, nullptr);

  const bool directives = source.contains("#macro") || source.contains("#include") ||
                          source.contains("#instancedata");
  if (!directives) {
    if (withNull != source) FuzzFail("a text without directives comes back unchanged");
    if (!defines) {
      if (out != source) FuzzFail("without defines a plain text comes back unchanged");
    } else {
      QString expected;
      bool pending = true;
      for (const QString &line : source.split('\n')) {
        expected += line + '\n';
        if (pending && line.startsWith("#version")) {
          expected += "#define A 1\n#define B \n";
          pending = false;
        }
      }
      if (out != expected) FuzzFail("a plain text gains its newlines and the define block");
    }
  }
  return 0;
}
