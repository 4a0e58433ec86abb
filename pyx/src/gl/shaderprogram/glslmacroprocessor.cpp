// The GLSL preprocessor (see pyx/gl/glslmacroprocessor.h).
#include <pyx/gl/glslmacroprocessor.h>

#include <QFile>
#include <QRegExp>
#include <QStringList>

#include <pyx/core.h>
#include <pyx/gl/instancedata.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// How deep includes, macro bodies and plan texts may nest: a file that
// includes itself, or a macro whose body names it, stops here.  A text may
// also name itself more than once a line apart, which the depth alone would
// let grow to 2^32 expansions: one top-level text expands at most
// kMaxExpansions nested texts.
constexpr int kMaxDepth = 32;
// Unlike the depth, this count doesn't go down when a level ends, so it also bounds wide nesting:
// a text naming itself on two lines would double at each level while staying within the depth
// limit.
constexpr int kMaxExpansions = 4096;
// Both counters are per thread, so shaders processed in parallel don't use up each other's limits.
thread_local int t_depth = 0;
thread_local int t_expansions = 0;

// Enters one level of nesting for its life, or reports the line and
// refuses when a limit is reached.
class Nesting {
 public:
  explicit Nesting(const QString &line) {
    // Depth is 0 whenever a directive of the outermost text is expanded, so the count restarts
    // there and is then shared by everything nested below that directive.
    if (t_depth == 0) t_expansions = 0;
    _entered = t_depth < kMaxDepth && t_expansions < kMaxExpansions;
    if (_entered) {
      t_depth++;
      t_expansions++;
    } else {
      pyxReport(QtWarningMsg, __FILE__, __LINE__,
                QStringLiteral("Include depth exceeded at '%1'").arg(line));
    }
  }
  ~Nesting() {
    // A refused instance never raised the depth, so lowering it here would let later texts nest
    // deeper than kMaxDepth.
    if (_entered) t_depth--;
  }
  Nesting(const Nesting &) = delete;
  Nesting &operator=(const Nesting &) = delete;
  bool entered() const { return _entered; }

 private:
  bool _entered;
};

}  // namespace

GLSLMacroProcessor::GLSLMacroProcessor() {
  // Order matters, since the first folder with a readable file wins: a file on disk hides the one
  // of the same name built into the Qt resources, and paths from addIncludePath() are searched
  // last.
  _includePaths.append(QDir(resourcesPath() + QStringLiteral("/GLSL/include")));
  _includePaths.append(QDir(QStringLiteral(":/GLSL/include")));
}

void GLSLMacroProcessor::addMacro(const QString &name, const QString &body) {
  _macros.insert(name, body);
}

void GLSLMacroProcessor::removeMacro(const QString &name) {
  _macros.remove(name);
}

void GLSLMacroProcessor::addDefine(const QString &name, const QString &value) {
  _defines.insert(name, value);
}

void GLSLMacroProcessor::removeDefine(const QString &name) {
  _defines.remove(name);
}

void GLSLMacroProcessor::addIncludePath(const QString &path) {
  _includePaths.append(QDir(path));
}

// Returns the text untouched when there is nothing to expand or define. Otherwise it rebuilds it
// line by line and ends each piece with a newline, so "a\nb" comes back as "a\nb\n". The expanding
// helpers call back into it with the same processor, so nested texts may use directives too.
QString GLSLMacroProcessor::process(const QString &text, GLSLMacroProcessor *processor) {
  const bool hasDefines = processor && !processor->_defines.isEmpty();
  if (!text.contains(QLatin1String("#macro")) && !text.contains(QLatin1String("#include")) &&
      !text.contains(QLatin1String("#instancedata")) && !hasDefines)
    return text;

  const QRegExp include(QStringLiteral("^#include *\"([^\"]*)\""), Qt::CaseSensitive,
                        QRegExp::RegExp);
  const QRegExp instanceData(QStringLiteral("^#instancedata *\"([^\"]*)\""), Qt::CaseSensitive,
                             QRegExp::RegExp);
  const QRegExp macro(QStringLiteral("^\\s*#macro\\s*([^\\s]*)\\s(.*)$"), Qt::CaseSensitive,
                      QRegExp::RegExp);
  bool definesPending = hasDefines;
  // Stands in for a null processor: it has the standard include folders but no macros or defines.
  GLSLMacroProcessor defaults;
  if (!processor) processor = &defaults;

  QString out;
  const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
  for (QString line : lines) {
    // The macro step must come first: the fallback text of an undefined macro may itself be an
    // #include or #instancedata line, which the next two steps then expand.
    processLineMacro(line, macro, processor);
    processLineInclude(line, include, processor);
    processLineMaterial(line, instanceData, processor);
    out += line;
    out += QLatin1Char('\n');
    // GLSL allows only comments and white space before #version, so the defines go right after it.
    // With A set to 1, "#version 330" is followed by "#define A 1". A text without such a line
    // gets no defines.
    if (definesPending && line.startsWith(QLatin1String("#version"))) {
      out += processDefines(processor);
      definesPending = false;
    }
  }
  return out;
}

void GLSLMacroProcessor::processLineMacro(QString &line, const QRegExp &macro,
                                          GLSLMacroProcessor *processor) {
  QRegExp re(macro);
  if (re.indexIn(line, 0) < 0) return;
  const QString name = re.cap(1);
  auto it = processor->_macros.constFind(name);
  if (it == processor->_macros.constEnd()) {
    // The rest of the line is the default for an undefined macro: "#macro TINT vec4(1.0)" becomes
    // "vec4(1.0)".
    line = re.cap(2);
    return;
  }
  Nesting nesting(line);
  // If nesting is refused, the directive stays in the output as it was.
  if (nesting.entered()) line = process(*it, processor);
}

void GLSLMacroProcessor::processLineInclude(QString &line, const QRegExp &include,
                                            GLSLMacroProcessor *processor) {
  // Matches only at column 0, so an indented #include passes through unchanged.
  if (!line.startsWith(QLatin1String("#include"))) return;
  QRegExp re(include);
  const QString name = re.indexIn(line, 0) == 0 ? re.cap(1) : QString();
  if (name.isEmpty()) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QStringLiteral("Cannot extract include filename from '%1'").arg(line));
    return;
  }
  for (const QDir &dir : std::as_const(processor->_includePaths)) {
    QFile file(dir.filePath(name));
    // A file that exists but can't be opened doesn't end the search; the next folder is tried.
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) continue;
    // Latin-1 maps each byte to one character, and Shader::compile() converts back the same way,
    // so bytes above 127 survive.
    const QString contents = QString::fromLatin1(file.readAll());
    Nesting nesting(line);
    if (nesting.entered()) line = process(contents, processor);
    return;
  }
  pyxReport(QtWarningMsg, __FILE__, __LINE__,
            QStringLiteral("Failed to open include file '%1'").arg(name));
}

void GLSLMacroProcessor::processLineMaterial(QString &line, const QRegExp &instanceData,
                                             GLSLMacroProcessor *processor) {
  if (!line.startsWith(QLatin1String("#instancedata"))) return;
  QRegExp re(instanceData);
  const QString name = re.indexIn(line, 0) == 0 ? re.cap(1) : QString();
  InstanceDataPlan *plan = InstanceDataRegistry::Instance().getPlan(name);
  // An unknown plan leaves the line in place without a report from here.
  if (!plan) return;
  Nesting nesting(line);
  if (nesting.entered()) line = process(plan->glslh(), processor);
}

QString GLSLMacroProcessor::processDefines(GLSLMacroProcessor *processor) {
  QString block;
  // Passing both strings to one arg() call substitutes them in a single pass, so a "%2" inside a
  // name isn't replaced by the value.
  for (auto it = processor->_defines.constBegin(); it != processor->_defines.constEnd(); ++it)
    block += QStringLiteral("#define %1 %2\n").arg(it.key(), it.value());
  return block;
}

}  // namespace Velmont::Pyx
