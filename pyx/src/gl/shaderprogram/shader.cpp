// Shader stages (see pyx/gl/shader.h).
#include <pyx/gl/shader.h>

#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>

namespace Velmont::Pyx {

namespace {

QString stageName(unsigned int type) {
  switch (type) {
    case 0x8B31: return QStringLiteral("GL_VERTEX_SHADER");
    case 0x8B30: return QStringLiteral("GL_FRAGMENT_SHADER");
    case 0x8DD9: return QStringLiteral("GL_GEOMETRY_SHADER");
    case 0x8E88: return QStringLiteral("GL_TESS_CONTROL_SHADER");
    case 0x8E87: return QStringLiteral("GL_TESS_EVALUATION_SHADER");
    default: return QStringLiteral("unknown");
  }
}

}  // namespace

Shader::Shader(unsigned int type, const QString &source, QObject *parent)
    : Shader(type, source, static_cast<GLSLMacroProcessor *>(nullptr), parent) {}

// Expansion happens once, here, so later changes to the processor's macros or defines don't reach
// this shader.
Shader::Shader(unsigned int type, const QString &source, GLSLMacroProcessor *processor,
               QObject *parent)
    : QObject(parent), _shaderType(type), _sourceCode(GLSLMacroProcessor::process(source, processor)) {}

Shader::~Shader() {
  // An ID of 0 means no GL object exists. Otherwise the GL context must be current; GL delays the
  // deletion while the shader is attached to a program.
  if (_shaderID != 0) glDeleteShader(_shaderID);
}

// Meant for after a successful compile(), which then returns early and no longer needs the text;
// dumpSourceCode() would write an empty file.
void Shader::clearSource() {
  _sourceCode.clear();
  _sourceCode.squeeze();
}

bool Shader::compile() {
  if (_shaderID != 0) return true;
  _shaderID = glCreateShader(_shaderType);
  // Must stay a named variable, because text points into its buffer until glShaderSource() has
  // copied it.
  const QByteArray bytes = _sourceCode.toLatin1();
  const GLchar *text = bytes.constData();
  const GLint length = GLint(bytes.size());
  glShaderSource(_shaderID, 1, &text, &length);
  glCompileShader(_shaderID);
  GLint status = 0;
  glGetShaderiv(_shaderID, GL_COMPILE_STATUS, &status);
  if (status != 0) return true;

  GLint logLength = 0;
  glGetShaderiv(_shaderID, GL_INFO_LOG_LENGTH, &logLength);
  // The size is clamped because a negative one isn't a valid length; with no log the array stays
  // empty.
  QByteArray log(qMax(logLength, 0), '\0');
  if (logLength > 0) glGetShaderInfoLog(_shaderID, logLength, nullptr, log.data());
  // The driver's count includes the terminating zero.
  _log = QString::fromLatin1(log.constData(), int(qstrnlen(log.constData(), uint(log.size()))));

  QString report = QStringLiteral("Failed to compile GL shader\n");
  report += QStringLiteral(" Shader Type = %1\n").arg(stageName(_shaderType));
  report += QStringLiteral(" =======Source======\n");
  const QStringList lines = _sourceCode.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
  // Numbers start at 1 and count lines of the expanded source, the text the driver was given, so
  // they can be matched with line numbers in its log.
  for (int i = 0; i < lines.size(); i++)
    report += QStringLiteral("%1 : %2\n").arg(i + 1, 4).arg(lines[i]);
  report += QStringLiteral(" =======Log=========\n");
  report += _log;
  // Printed line by line, and through "%s" because shader text may contain percent signs.
  for (const QString &piece : report.split(QLatin1Char('\n'), Qt::KeepEmptyParts))
    qWarning("%s", piece.toLocal8Bit().constData());

  glDeleteShader(_shaderID);
  // Back to 0, so the destructor doesn't delete the ID again and another compile() starts afresh;
  // _log keeps the message.
  _shaderID = 0;
  return false;
}

void Shader::dumpSourceCode(const QString &fileName) const {
  QFile file(fileName);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return;
  QTextStream stream(&file);
  stream << _sourceCode;
}

}  // namespace Velmont::Pyx
