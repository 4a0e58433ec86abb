// Reports of the viewport family (see pyx/report.h).
#include <pyx/report.h>

#include <QMessageLogger>

namespace Velmont::Pyx {

namespace {

// Keeps only the part of the path after the last slash: "a/b/c.cpp", 12 and "x" give "[c.cpp:12]
// x". A null file counts as an empty name.
QString reportLine(const char *file, int line, const QString &text) {
  const char *base = file ? file : "";
  for (const char *p = base; *p; p++)
    if (*p == '/') base = p + 1;
  return QLatin1Char('[') + QString::fromUtf8(base) + QLatin1Char(':') + QString::number(line) +
         QLatin1String("] ") + text;
}

}  // namespace

void pyxReport(QtMsgType level, const char *file, int line, const QString &text) {
  // Held in a local because the logger reads the bytes through a raw pointer. They go in as a "%s"
  // argument, so percent signs in the text are not taken as format directives.
  const QByteArray bytes = reportLine(file, line, text).toUtf8();
  QMessageLogger logger(file, line, nullptr);
  switch (level) {
    case QtDebugMsg: logger.debug("%s", bytes.constData()); break;
    case QtInfoMsg: logger.info("%s", bytes.constData()); break;
    case QtWarningMsg: logger.warning("%s", bytes.constData()); break;
    case QtCriticalMsg:
    // A fatal level is logged as critical, since QMessageLogger::fatal() would end the process.
    case QtFatalMsg: logger.critical("%s", bytes.constData()); break;
  }
}

void pyxAssertReport(const char *file, int line, const char *condition, const QString &message) {
  // A null condition prints as empty quotes.
  QString cond = QString::fromUtf8(condition ? condition : "");
  cond.replace(QLatin1Char('%'), QLatin1String("\\%"));
  // One arg() call with both texts: a "%1" inside either is left alone.
  pyxReport(QtCriticalMsg, file, line,
            QStringLiteral("[ !! ] Assertion '%1' failed: %2").arg(cond, message));
}

}  // namespace Velmont::Pyx
