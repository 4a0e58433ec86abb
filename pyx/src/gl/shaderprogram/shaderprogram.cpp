// Shader programs: stages, compile and link, the binary cache and binding
// (see pyx/gl/shaderprogram.h).  Uniforms, blocks and attributes are in
// shaderprogramuniforms.cpp.
#include <pyx/gl/shaderprogram.h>

#include <string.h>

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGlobalStatic>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <pyx/core.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/shader.h>
#include <pyx/gl/shadercachemanager.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// The program-binary entry points, fetched by the first program made on a
// context that offers program binaries.
PFNGLGETPROGRAMBINARYPROC g_glGetProgramBinary = nullptr;
PFNGLPROGRAMBINARYPROC g_glProgramBinary = nullptr;
PFNGLPROGRAMPARAMETERIPROC g_glProgramParameteri = nullptr;

// The program bound last in each GL context, by context handle.
struct ProgramRegistry {
  // Guards the map, not the programs in it: currentShaderProgram() hands out a pointer that the
  // caller uses after the lock is gone.
  QMutex mutex;
  // These pointers own nothing. bind() inserts, unbind() removes, and the destructor erases what
  // still points at the dying object.
  QHash<void *, ShaderProgram *> current;
};
// Built on first use and torn down at program exit, which is why the destructor asks isDestroyed()
// before it touches the map.
Q_GLOBAL_STATIC(ProgramRegistry, g_registry)

bool readOnly() {
  // The match is exact: with the variable unset, or set to 0 or true, writeBinary() still writes.
  return qgetenv("WISP_READ_ONLY") == "1";
}

// A GL info text: the driver's count includes the terminating zero.
QString infoText(const QByteArray &bytes) {
  // qstrnlen stops at the first zero and does not read past the array. A count of 5 for the text
  // "warn" and its zero gives 4 characters, and an empty array gives an empty string.
  return QString::fromLatin1(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

// The program's info log.
QString programLog(GLuint program) {
  // Stays 0 if the query writes nothing, which then yields an empty log.
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  QByteArray log(qMax(length, 0), '\0');
  if (length > 0) glGetProgramInfoLog(program, length, nullptr, log.data());
  return infoText(log);
}

// Takes the GL shader type that keys _shaders. A type not listed gives a null string, so a dump
// name then has nothing where the label goes.
QString stageLabel(int type) {
  switch (type) {
    case 0x8B30: return QStringLiteral("FS");
    case 0x8B31: return QStringLiteral("VS");
    case 0x8DD9: return QStringLiteral("GS");
    case 0x8E87: return QStringLiteral("TES");
    case 0x8E88: return QStringLiteral("TCS");
    default: return QString();
  }
}

}  // namespace

ShaderProgram::ShaderProgram(QObject *parent) : QObject(parent) {
  _parallelCompile = hasGLExtension("GL_ARB_parallel_shader_compile");
  // Once the first pointer is set, later programs skip the lookups. Until then each new program
  // tests the extensions again.
  if (!g_glGetProgramBinary) {
    if (hasGLExtension("GL_ARB_get_program_binary")) {
      g_glGetProgramBinary = reinterpret_cast<PFNGLGETPROGRAMBINARYPROC>(
          getGLProcAddress("glGetProgramBinary", true));
      g_glProgramBinary =
          reinterpret_cast<PFNGLPROGRAMBINARYPROC>(getGLProcAddress("glProgramBinary", true));
      g_glProgramParameteri = reinterpret_cast<PFNGLPROGRAMPARAMETERIPROC>(
          getGLProcAddress("glProgramParameteri", true));
    } else if (hasGLExtension("GL_OES_get_program_binary")) {
      g_glGetProgramBinary = reinterpret_cast<PFNGLGETPROGRAMBINARYPROC>(
          getGLProcAddress("glGetProgramBinaryOES", true));
      g_glProgramBinary =
          reinterpret_cast<PFNGLPROGRAMBINARYPROC>(getGLProcAddress("glProgramBinaryOES", true));
    }
  }
}

ShaderProgram::~ShaderProgram() {
  // Deletes the GL program as well as the stages, so a context that owns or shares the program
  // must be current when this object is destroyed.
  clear();
  // A destroyed program must not stay any context's current program.
  if (!g_registry.isDestroyed()) {
    QMutexLocker lock(&g_registry->mutex);
    // One program can be current in several contexts, so the walk goes through the whole map.
    // erase() returns the next entry, hence no increment in that branch.
    for (auto it = g_registry->current.begin(); it != g_registry->current.end();) {
      if (it.value() == this)
        it = g_registry->current.erase(it);
      else
        ++it;
    }
  }
}

void ShaderProgram::addShader(int type, const QString &source, const QString &dumpFileName) {
  // The stage is given the macro processor this program holds now; one set later is not handed to
  // stages already added. The stage has no QObject parent, and clear() deletes it.
  Shader *shader = new Shader(unsigned(type), source, _macroProcessor, nullptr);
  _shaders.insert(type, shader);
  if (!dumpFileName.isEmpty()) shader->dumpSourceCode(dumpFileName);
}

// Tries the working directory, then the resources folder on disk, then the files built into the
// program. The first one that opens wins, so a file on disk takes the place of the built-in one.
// An absolute name is found on the first try, since filePath() returns it unchanged. If nothing
// opens, a warning is printed and no stage is added.
void ShaderProgram::addShaderFromFile(int type, const QString &fileName) {
  const QDir folders[] = {QDir(QString()), QDir(resourcesPath() + QStringLiteral("/GLSL/src")),
                          QDir(QStringLiteral(":/GLSL/src"))};
  for (const QDir &folder : folders) {
    if (!folder.exists()) continue;
    QFile file(folder.filePath(fileName));
    if (!file.open(QIODevice::ReadOnly)) continue;
    addShader(type, QString::fromLatin1(file.readAll()), QString());
    return;
  }
  qWarning("Couldn't find shader source file '%s'", fileName.toLocal8Bit().constData());
}

void ShaderProgram::dropProgram() {
  if (_programID != 0) glDeleteProgram(_programID);
  // Zero means "no program" to the rest of the class: linkPre() then makes a new one, and bind()
  // and validate() refuse.
  _programID = 0;
}

void ShaderProgram::clear() {
  dropProgram();
  qDeleteAll(_shaders);
  _shaders.clear();
}

void ShaderProgram::clearSource() {
  for (Shader *shader : qAsConst(_shaders)) shader->clearSource();
}

// The pattern needs two markers, the label first and a running number second. "out_%1_%2.txt"
// gives out_VS_0.txt for the first vertex stage, and a second stage with the same label would get
// number 1.
void ShaderProgram::dumpShaderSources(const QString &pattern) const {
  QHash<QString, int> counters;
  for (auto it = _shaders.cbegin(); it != _shaders.cend(); ++it) {
    const QString label = stageLabel(it.key());
    int &counter = counters[label];
    it.value()->dumpSourceCode(pattern.arg(label).arg(counter));
    counter++;
  }
}

// Stored until linkPre() passes it to GL. As linkPre() returns early while a program exists, a
// change takes effect only after compile() or clear() has dropped that program.
void ShaderProgram::setTransformFeedbackVaryings(const QStringList &varyings,
                                                 unsigned int bufferMode) {
  _transformFeedbackVaryings = varyings;
  _transformFeedbackBufferMode = bufferMode;
}

// A name's place in the list is its colour number: {"a", "b"} binds a to 0 and b to 1. Read at
// link time.
void ShaderProgram::setFragDataLocations(const QStringList &names) {
  _fragDataLocations = names;
}

// linkPre() reads the first list, for colour number 0, where a name's place is its blend source
// index. constructShaderHash() puts all the lists into the key.
void ShaderProgram::setFragDataIndexs(const QList<QStringList> &names) {
  _fragDataIndexs = names;
}

// Stops at the first stage that fails and keeps that stage's log in _log; the stages after it are
// not compiled.
bool ShaderProgram::compile() {
  // A program held is abandoned: deleted (GL keeps it while it is in use).
  dropProgram();
  for (Shader *shader : qAsConst(_shaders)) {
    if (!shader->compile()) {
      _log = shader->log();
      return false;
    }
  }
  return true;
}

bool ShaderProgram::linkPre() {
  // Already linked, or being linked: a second call starts nothing new, and linkPost() can still
  // read the status.
  if (_programID != 0) return true;
  _programID = glCreateProgram();
  for (Shader *shader : qAsConst(_shaders)) {
    if (!shader->compile()) {
      // Puts _programID back to 0, so the next call starts afresh instead of taking a half-built
      // program for a linked one.
      dropProgram();
      return false;
    }
    glAttachShader(_programID, shader->shaderID());
  }

  PFNGLBINDFRAGDATALOCATIONINDEXEDPROC bindIndexed = nullptr;
  if (!_fragDataIndexs.isEmpty())
    bindIndexed = reinterpret_cast<PFNGLBINDFRAGDATALOCATIONINDEXEDPROC>(
        getGLProcAddress("glBindFragDataLocationIndexed", true));
  // Output bindings and feedback varyings take effect at the next glLinkProgram, so both must be
  // set before the call at the end.
  for (int c = 0; c < _fragDataLocations.size(); c++) {
    // Dual-source blending: the names of the first list all go to colour 0 with index 0, 1 and so
    // on. The plain name at place 0 is used only when the entry point is not there.
    if (c == 0 && !_fragDataIndexs.isEmpty()) {
      if (bindIndexed) {
        const QStringList &names = _fragDataIndexs[0];
        for (int j = 0; j < names.size(); j++)
          bindIndexed(_programID, 0, GLuint(j), names[j].toLatin1().constData());
        continue;
      }
      qDebug("Trying to setup glBindFragDataLocationIndexed( %d, %d, , ). Func pointer is NULL, "
             "falling back to glBindFragDataLocation()\n",
             int(_programID), 0);
    }
    glBindFragDataLocation(_programID, GLuint(c), _fragDataLocations[c].toLatin1().constData());
  }

  if (!_transformFeedbackVaryings.isEmpty()) {
    auto feedbackVaryings = reinterpret_cast<PFNGLTRANSFORMFEEDBACKVARYINGSPROC>(
        getGLProcAddress("glTransformFeedbackVaryings", true));
    if (feedbackVaryings) {
      // Holds the converted names until GL has read them; a pointer into a temporary QByteArray
      // would dangle by the time of the call.
      QList<QByteArray> names;
      QVector<const GLchar *> pointers;
      for (const QString &name : qAsConst(_transformFeedbackVaryings))
        names.append(name.toLocal8Bit());
      for (const QByteArray &name : qAsConst(names)) pointers.append(name.constData());
      feedbackVaryings(_programID, GLsizei(pointers.size()), pointers.constData(),
                       _transformFeedbackBufferMode);
    }
  }

  // The outcome is not known here. The driver may go on linking in the background, and linkPost()
  // reads the result.
  glLinkProgram(_programID);
  return true;
}

// Polls until the driver reports that the link is done, for about 5 seconds at most. It returns
// true after a timeout too, because linkPost() waits for the link anyway when it asks for the
// status. link() itself does not come through here.
bool ShaderProgram::linkPreWait() {
  if (!_parallelCompile) return true;
  QElapsedTimer clock;
  clock.start();
  qint64 lastReport = 0;
  GLint status = 1;
  for (;;) {
    // Set again each round, so that a query which fails and writes nothing ends the wait at once.
    status = 1;
    glGetProgramiv(_programID, GL_COMPLETION_STATUS_ARB, &status);
    if (status == 1) return true;
    const qint64 now = clock.elapsed();
    if (now > 5000) break;
    // At most one report a second: polls at 1001, 1500 and 2002 ms would print at the first and
    // the last.
    if (now - lastReport > 1000) {
      lastReport = now;
      qDebug("%p Sleep 0x%02X", static_cast<void *>(this), unsigned(status));
    }
    QThread::yieldCurrentThread();
  }
  qDebug("%p TIMEOUT 0x%02X", static_cast<void *>(this), unsigned(status));
  return true;
}

// Shared by linkPost() and loadLink(). The tables hold numbers that belong to one link, so they
// are rebuilt after each success. The sources are cleared last, so anything that needs them, such
// as the cache key, must be taken earlier.
void ShaderProgram::linked() {
  cacheVertexAttributes();
  cacheUniformLocations();
  cacheUniformBlockIndices();
  clearSource();
}

bool ShaderProgram::linkPost() {
  GLint status = 0;
  // Waits for a link still running, so the status is final from here on.
  glGetProgramiv(_programID, GL_LINK_STATUS, &status);
  if (status != 0) {
    linked();
    return true;
  }

  // Read before dropProgram(), as the log goes away with the program.
  _log = programLog(_programID);

  QString report = QStringLiteral("Failed to link GL shader\n");
  report += QStringLiteral(" =======Log=========\n");
  report += _log;
  for (Shader *shader : qAsConst(_shaders)) {
    GLint type = 0;
    glGetShaderiv(shader->shaderID(), GL_SHADER_TYPE, &type);
    report += QStringLiteral("########### 0x%1\n").arg(unsigned(type), 0, 16);
    GLint sourceLength = 0;
    glGetShaderiv(shader->shaderID(), GL_SHADER_SOURCE_LENGTH, &sourceLength);
    QByteArray source(qMax(sourceLength, 0), '\0');
    if (sourceLength > 0)
      glGetShaderSource(shader->shaderID(), sourceLength, nullptr, source.data());
    const QStringList lines = infoText(source).split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (int i = 0; i < lines.size(); i++)
      report += QStringLiteral("%1 : %2\n").arg(i + 1, 4).arg(lines[i]);
  }
  // One warning for each line, so that a long listing does not go out as a single message.
  for (const QString &piece : report.split(QLatin1Char('\n'), Qt::KeepEmptyParts))
    qWarning("%s", piece.toLocal8Bit().constData());

  dropProgram();
  return false;
}

bool ShaderProgram::link() {
  if (!linkPre()) return false;
  return linkPost();
}

// Unlike linkPost(), a failure here stores and prints the log but keeps the program object. With
// no program the answer is false and _log is left alone.
bool ShaderProgram::validate() {
  if (_programID == 0) return false;
  GLint status = 0;
  glGetProgramiv(_programID, GL_LINK_STATUS, &status);
  if (status != 0) return true;
  _log = programLog(_programID);
  const QString report =
      QStringLiteral("Failed to validate GL shader========= Log =========\n") + _log;
  for (const QString &piece : report.split(QLatin1Char('\n'), Qt::KeepEmptyParts))
    qWarning("%s", piece.toLocal8Bit().constData());
  return false;
}

// Reads the stages' source text, so it must run before linked() has cleared it. The result is 32
// hex digits, used as the name of the cache entry.
QString ShaderProgram::constructShaderHash() const {
  QStringList digests;
  for (const Shader *shader : qAsConst(_shaders))
    digests.append(QString::fromLatin1(
        QCryptographicHash::hash(shader->sourceCode().toUtf8(), QCryptographicHash::Md5).toHex()));
  // Sorting makes the key independent of the order in which the stages are stored. Each digest is
  // 32 digits long, so they can be joined without a separator.
  digests.sort();
  QString joined = digests.join(QString());
  // The link inputs change the linked program (its output bindings), so
  // they take part in the key whenever one is set; each list is introduced
  // by a line of its own and its names are separated by newlines, which no
  // GLSL name holds.
  if (!_fragDataLocations.isEmpty() || !_fragDataIndexs.isEmpty() ||
      !_transformFeedbackVaryings.isEmpty()) {
    joined += QStringLiteral("\n#fragdata\n") + _fragDataLocations.join(QLatin1Char('\n'));
    for (const QStringList &names : _fragDataIndexs)
      joined += QStringLiteral("\n#fragindex\n") + names.join(QLatin1Char('\n'));
    joined += QStringLiteral("\n#feedback\n") + _transformFeedbackVaryings.join(QLatin1Char('\n'));
    joined += QStringLiteral("\n#mode\n") + QString::number(_transformFeedbackBufferMode);
  }
  return QString::fromLatin1(
      QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Md5).toHex());
}

bool ShaderProgram::isProgramBinariesSupported() const {
  return g_glGetProgramBinary && g_glProgramBinary && g_glProgramParameteri;
}

// True means the program came from the cache. After a build from source the result is false even
// if the link worked, so callers must not read false as a failure.
bool ShaderProgram::cachedLoadLink() {
  // Taken first, because a successful link clears the sources that the hash is made from.
  const QString key = constructShaderHash();
  if (loadLink(key)) return true;
  compile();
  link();
  GLint status = 0;
  // A failed compile or link leaves _programID at 0; the status then stays 0 and nothing is
  // written.
  if (_programID != 0) glGetProgramiv(_programID, GL_LINK_STATUS, &status);
  if (status != 0) writeBinary(key);
  return false;
}

bool ShaderProgram::loadLink(const QString &key) {
  if (!isProgramBinariesSupported()) return false;
  QByteArray data;
  if (!ShaderCacheManager::Instance().loadCacheFile(key, data)) return false;
  // An entry is the driver's binary followed by 4 bytes for its format, as writeBinary() lays it
  // out. A file of 1004 bytes holds a binary of 1000.
  if (data.size() < 4) return false;
  qint32 format = 0;
  {
    QDataStream stream(data.right(4));
    stream >> format;
  }
  // An entry of another driver (a format this context does not take) is a
  // miss, not an error for GL to report.
  GLint formatCount = 0;
  glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formatCount);
  QVector<GLint> formats(qMax(formatCount, 0));
  if (formatCount > 0) glGetIntegerv(GL_PROGRAM_BINARY_FORMATS, formats.data());
  if (!formats.contains(format)) return false;

  // A program already held would leak if its number were simply overwritten.
  dropProgram();
  _programID = glCreateProgram();
  g_glProgramBinary(_programID, GLenum(format), data.constData(), GLsizei(data.size() - 4));
  GLint status = 0;
  // The driver may refuse a binary even when it lists the format, for example after a driver
  // update. That counts as a miss, and cachedLoadLink() builds from source.
  glGetProgramiv(_programID, GL_LINK_STATUS, &status);
  if (status != 0) {
    linked();
    return true;
  }
  dropProgram();
  return false;
}

bool ShaderProgram::writeBinary(const QString &key) {
  if (readOnly()) {
    qDebug("Wisp is in read-only mode, so it will not attempt to write the binary.");
    return false;
  }
  if (!isProgramBinariesSupported()) return false;
  g_glProgramParameteri(_programID, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
  GLint length = 0;
  glGetProgramiv(_programID, GL_PROGRAM_BINARY_LENGTH, &length);
  if (length <= 0) return false;
  QByteArray bytes(length, '\0');
  GLsizei written = 0;
  GLenum format = 0;
  g_glGetProgramBinary(_programID, length, &written, &format, bytes.data());
  // The driver reports how much it really wrote; a count outside the buffer is not stored.
  if (written <= 0 || written > length) return false;
  bytes.resize(written);
  {
    // Appending after the resize puts the format right behind the binary: 900 bytes written into a
    // buffer of 1000 give an entry of 904. QDataStream fixes the byte order, which loadLink()
    // relies on.
    QDataStream stream(&bytes, QIODevice::Append);
    stream << qint32(format);
  }
  return ShaderCacheManager::Instance().writeCacheFile(key, bytes);
}

bool ShaderProgram::bind() {
  if (_programID == 0) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, QStringLiteral("Shader program is not linked"));
    return false;
  }
  glUseProgram(_programID);
  QMutexLocker lock(&g_registry->mutex);
  // Replaces the context's former entry. A direct glUseProgram call elsewhere is not seen by this
  // map.
  g_registry->current.insert(GLContextTracker::currentContext(), this);
  return true;
}

bool ShaderProgram::unbind() {
  // Releases whatever program the current context has in use, even if it is not this one, and
  // drops that context's entry.
  glUseProgram(0);
  QMutexLocker lock(&g_registry->mutex);
  g_registry->current.remove(GLContextTracker::currentContext());
  return true;
}

// Gives nullptr when no program was bound through bind() in the current context.
ShaderProgram *ShaderProgram::currentShaderProgram() {
  QMutexLocker lock(&g_registry->mutex);
  return g_registry->current.value(GLContextTracker::currentContext(), nullptr);
}

}  // namespace Velmont::Pyx
