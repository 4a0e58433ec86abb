// The GL entry-point loader, versions, extensions, errors, debug output and
// the internal-format table (see pyx/gl/glutilities.h).
#include <pyx/gl/glutilities.h>

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

#include <EGL/egl.h>

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QString>

#include <pyx/gl/hdrreader.h>
#include <pyx/gl/textureio.h>
#include <pyx/report.h>

#include "gl/glutilities/glcontext.h"
#include "gl/glutilities/glfunctionstable.h"

using namespace Velmont::Pyx;

namespace {

// Fills the library's exported GL pointers and answers questions about the running GL: version,
// extensions, pending errors and pixel formats. initializeGLFunctions() is the way in; it calls
// ogl_LoadFunctions(), which fetches the two pointers needed to list extensions and then the
// extension and core tables, by way of loaderProcAddress(). Many functions test a _ptrc_ pointer
// first, so before a load they give an empty or negative answer instead of calling through null.
// Load state and version are process-wide, while extension names are cached per context under a
// mutex. The format look-ups stand apart: they read a constant table and need no context.
bool g_initialized = false;
int g_majorVersion = 0;
int g_minorVersion = 0;
// Set by readVersion() once it has asked GL. While the pointers are not loaded it stays false, so
// a later call asks again.
bool g_versionRead = false;
// Load status of each loader extension (0, or 1 + the functions missing).
int g_extensionStatus[16];

// Answers of hasGLExtension per context handle; entries live for the process.
QMutex g_extensionMutex;
QHash<void *, QSet<QString>> g_extensionCache;

// The system GL library whose exports are the loader's fall-back; opened
// once, on first need, and kept.
void *systemGLLibrary() {
  // A static local is initialised once even when several threads arrive together. A failed dlopen
  // is kept as well: the null stays and the library is not tried again.
  static void *library = dlopen("libOpenGL.so.0", RTLD_NOW | RTLD_LOCAL);
  return library;
}

// The loader's look-up: the platform's procedure query, then the system
// library's exports when the query gives nothing usable (0 to 3 or all bits
// set, which some drivers return for a missing name).
void *loaderProcAddress(const char *name) {
  void *p = reinterpret_cast<void *>(eglGetProcAddress(name));
  // The signed type lets "all bits set" be tested as -1 and keeps the small-value test a plain
  // range: an answer of 2 counts as missing, just like 0.
  const intptr_t v = reinterpret_cast<intptr_t>(p);
  if (v >= 0 && v <= 3) p = nullptr;
  if (v == -1) p = nullptr;
  if (!p) {
    // With no library to ask, p stays null, which loadEntries() counts as missing.
    if (void *library = systemGLLibrary()) p = dlsym(library, name);
  }
  return p;
}

// Loads entries, returning how many stayed null.
int loadEntries(const detail::GLEntry *entries, int count) {
  int missing = 0;
  for (int i = 0; i < count; i++) {
    *entries[i].slot = loaderProcAddress(entries[i].name);
    // The slot is written even when the look-up fails, so testing a loaded pointer for null tells
    // whether its function was found.
    if (!*entries[i].slot) missing++;
  }
  return missing;
}

// Version numbers are read on demand, since GL can answer only after glGetIntegerv is loaded. Once
// read they are kept for the process and not asked again for another context.
void readVersion() {
  if (g_versionRead || !_ptrc_glGetIntegerv) return;
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  g_majorVersion = major;
  g_minorVersion = minor;
  g_versionRead = true;
}

// Gives a null QString both before glGetString is loaded and when GL has no answer, so callers can
// format the result without a check.
QString glString(GLenum name) {
  if (!_ptrc_glGetString) return QString();
  const GLubyte *s = glGetString(name);
  return s ? QString::fromLatin1(reinterpret_cast<const char *>(s)) : QString();
}

void APIENTRY debugMessage(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei,
                           const GLchar *message, const void *) {
  // Source, type and severity are printed as raw GL enum values in hex. Every message goes out at
  // debug level, whatever its severity, and a null text prints as an empty string.
  qDebug("OGL: 0x%04X 0x%04X %4d 0x%X %s", source, type, int(id), severity,
         message ? message : "");
}

// Codes without a case, such as 0x503, come out as "unknown error"; the report in drainGLErrors()
// prints the number beside the name, so they can still be told apart.
const char *glErrorName(GLenum code) {
  switch (code) {
    case 0: return "no error";
    case 0x500: return "invalid enum";
    case 0x501: return "invalid value";
    case 0x502: return "invalid operation";
    case 0x505: return "out of memory";
    case 0x506: return "invalid framebuffer operation";
    default: return "unknown error";
  }
}

// Drains up to ten errors, reporting each; returns how many it reported.
int drainGLErrors(const char *file, int line) {
  if (!_ptrc_glGetError) return 0;
  int reported = 0;
  // glGetError hands out one recorded error per call and clears it, so a single call could leave
  // older errors behind to be blamed on later code.
  for (GLenum code = glGetError(); code != 0; code = glGetError()) {
    pyxReport(QtWarningMsg, file, line,
              QString::asprintf("glError: 0x%X '%s' caught", code, glErrorName(code)));
    // The cap ends the loop where glGetError keeps returning an error, as can happen without a
    // current context. Three pending errors give three reports and a result of 3; the tenth report
    // stops the loop.
    if (++reported == 10) break;
  }
  return reported;
}

// One row of the internal-format table; 0 marks a cell the functions do not
// handle.
struct FormatRow {
  unsigned int internalFormat;
  // Size of one pixel, or of one index for the two index types. 0x881B has three half floats of 2
  // bytes each, hence 6.
  int bytes;
  unsigned int type;
  unsigned int format;
};

constexpr unsigned kUByte = 0x1401, kShort = 0x1402, kInt = 0x1404, kUInt = 0x1405,
                   kFloat = 0x1406, kHalf = 0x140B;
constexpr unsigned kRed = 0x1903, kRGB = 0x1907, kRGBA = 0x1908, kRG = 0x8227,
                   kDepth = 0x1902, kDepthStencil = 0x84F9, kRedInt = 0x8D94, kRGInt = 0x8228,
                   kRGBInt = 0x8D98, kRGBAInt = 0x8D99;

// Each cell stands on its own, so a row may answer one question and not another: 0x81A5 has a
// format, but its size and type are 0 and get reported as unhandled. A new row needs an internal
// format not yet listed, because findFormat() stops at the first match.
const FormatRow kFormats[] = {
    {0x1403, 2, 0, 0},  // GL_UNSIGNED_SHORT (index type)
    {0x1405, 4, 0, 0},  // GL_UNSIGNED_INT (index type)
    {0x1903, 1, kUByte, kRed},            // GL_RED
    {0x1907, 3, kUByte, kRGB},            // GL_RGB
    {0x1908, 4, kUByte, kRGBA},           // GL_RGBA
    {0x8058, 4, kUByte, kRGBA},           // GL_RGBA8
    {0x81A5, 0, 0, kDepth},               // GL_DEPTH_COMPONENT16
    {0x81A6, 0, 0, kDepth},               // GL_DEPTH_COMPONENT24
    {0x81A7, 0, 0, kDepth},               // GL_DEPTH_COMPONENT32
    {0x8227, 2, kUByte, kRG},             // GL_RG
    {0x8229, 1, kUByte, kRed},            // GL_R8
    {0x822B, 2, kUByte, kRG},             // GL_RG8
    {0x822D, 2, kHalf, kRed},             // GL_R16F
    {0x822E, 4, kFloat, kRed},            // GL_R32F
    {0x822F, 4, kHalf, kRG},              // GL_RG16F
    {0x8230, 8, kFloat, kRG},             // GL_RG32F
    {0x8233, 0, kShort, kRedInt},         // GL_R16I
    {0x8234, 0, 0, kRedInt},              // GL_R16UI
    {0x8235, 4, kInt, kRedInt},           // GL_R32I
    {0x8236, 4, kUInt, kRedInt},          // GL_R32UI
    {0x8239, 0, 0, kRGInt},               // GL_RG16I
    {0x823A, 0, 0, kRGInt},               // GL_RG16UI
    {0x823B, 8, kInt, kRGInt},            // GL_RG32I
    {0x823C, 8, kUInt, kRGInt},           // GL_RG32UI
    {0x84F9, 0, 0, kDepthStencil},        // GL_DEPTH_STENCIL
    {0x8814, 16, kFloat, kRGBA},          // GL_RGBA32F
    {0x8815, 12, kFloat, kRGB},           // GL_RGB32F
    {0x881A, 8, kHalf, kRGBA},            // GL_RGBA16F
    {0x881B, 6, kHalf, kRGB},             // GL_RGB16F
    {0x88F0, 0, 0, kDepthStencil},        // GL_DEPTH24_STENCIL8
    {0x8C40, 3, kUByte, kRGB},            // GL_SRGB
    {0x8C41, 3, 0, 0},                    // GL_SRGB8
    {0x8C42, 4, kUByte, kRGBA},           // GL_SRGB_ALPHA
    {0x8C43, 4, kUByte, kRGBA},           // GL_SRGB8_ALPHA8
    {0x8CAC, 0, kFloat, kDepth},          // GL_DEPTH_COMPONENT32F
    {0x8CAD, 0, 0, kDepthStencil},        // GL_DEPTH32F_STENCIL8
    {0x8D70, 16, kUInt, kRGBAInt},        // GL_RGBA32UI
    {0x8D71, 12, kUInt, kRGBInt},         // GL_RGB32UI
    {0x8D76, 0, 0, kRGBAInt},             // GL_RGBA16UI
    {0x8D77, 0, 0, kRGBInt},              // GL_RGB16UI
    {0x8D82, 16, kInt, kRGBAInt},         // GL_RGBA32I
    {0x8D83, 12, kInt, kRGBInt},          // GL_RGB32I
    {0x8D88, 0, 0, kRGBAInt},             // GL_RGBA16I
    {0x8D89, 0, 0, kRGBInt},              // GL_RGB16I
};

// A linear scan that does not depend on the order of the rows. The pointer refers to the static
// table, so it stays valid; null means the format is not listed.
const FormatRow *findFormat(unsigned int internalFormat) {
  for (const FormatRow &row : kFormats)
    if (row.internalFormat == internalFormat) return &row;
  return nullptr;
}

void reportUnhandledFormat(const char *function, unsigned int internalFormat) {
  // The reported file and line are those of this helper, so the name of the calling function is
  // put in the text.
  pyxReport(QtCriticalMsg, __FILE__, __LINE__,
            QString::asprintf("%s() does not implement yet : 0x%04X", function, internalFormat));
}

}  // namespace

extern "C" int ogl_LoadFunctions(void) {
  // Statuses go back to 0 first, because the loop below loads an extension only while its status
  // is 0; without this a second call would skip those already loaded.
  for (int i = 0; i < detail::kGLNumExtensions; i++) g_extensionStatus[i] = 0;
  // These two are fetched by hand ahead of the tables, since listing the extensions depends on
  // them. Without either one the load gives up and returns 0, before any table entry is touched.
  _ptrc_glGetIntegerv =
      reinterpret_cast<PFNGLGETINTEGERVPROC>(loaderProcAddress("glGetIntegerv"));
  _ptrc_glGetStringi = reinterpret_cast<PFNGLGETSTRINGIPROC>(loaderProcAddress("glGetStringi"));
  if (!_ptrc_glGetIntegerv || !_ptrc_glGetStringi) return 0;

  GLint n = 0;  // stays 0 when there is no current context
  glGetIntegerv(GL_NUM_EXTENSIONS, &n);
  for (GLint i = 0; i < n; i++) {
    const GLubyte *name = glGetStringi(GL_EXTENSIONS, GLuint(i));
    if (!name) continue;
    for (int e = 0; e < detail::kGLNumExtensions; e++) {
      const detail::GLExtension &ext = detail::kGLExtensions[e];
      // The status test makes a name that GL lists twice load once. The stored value is 1 plus the
      // missing functions: an extension with five functions, two of them not found, gets 3, and a
      // complete one gets 1.
      if (g_extensionStatus[e] == 0 && qstrcmp(reinterpret_cast<const char *>(name), ext.name) == 0)
        g_extensionStatus[e] = 1 + loadEntries(detail::kGLExtensionEntries + ext.first, ext.count);
    }
  }
  // The result is at least 1 here, which keeps 0 free to mean failure. Three core functions not
  // found give 4, and initializeGLFunctions() still takes that as success.
  return 1 + loadEntries(detail::kGLCoreEntries, detail::kGLNumCoreEntries);
}

extern "C" int ogl_GetMajorVersion(void) {
  readVersion();
  return g_majorVersion;
}

extern "C" int ogl_GetMinorVersion(void) {
  readVersion();
  return g_minorVersion;
}

extern "C" int ogl_IsVersionGEQ(int majorVersion, int minorVersion) {
  readVersion();
  // The minor number counts only when the majors are equal: 4.1 satisfies a request for 3.3, while
  // 3.2 does not.
  if (g_majorVersion != majorVersion) return g_majorVersion > majorVersion ? 1 : 0;
  return g_minorVersion >= minorVersion ? 1 : 0;
}

bool initializeGLFunctions() {
  if (g_initialized) return true;
  // Set ahead of the load and taken back if it fails, so that a later call, perhaps with a context
  // by then, tries again.
  g_initialized = true;
  if (ogl_LoadFunctions() == 0) {
    pyxReport(QtCriticalMsg, __FILE__, __LINE__,
              QStringLiteral("Failed to initialize OpenGL '%1'").arg(glString(GL_VERSION)));
    g_initialized = false;
    return false;
  }
  // Registered once, on the first successful load: a failed load and its
  // retries add nothing.
  RegisterTextureRecogniser(new HDRRecogniser, QStringLiteral("hdr"));
  RegisterTextureRecogniser(new KTXRecogniser, QStringLiteral("ktx"));
  RegisterTextureRecogniser(new ASTCRecogniser, QStringLiteral("astc"));
  return true;
}

// Returns the plain EGL answer, without the filtering and library fall-back of
// loaderProcAddress(). A null name gives null; optional only silences the report and does not
// change the result.
void *getGLProcAddress(const char *name, bool optional) {
  void *p = name ? reinterpret_cast<void *>(eglGetProcAddress(name)) : nullptr;
  if (!p && !optional)
    pyxReport(QtDebugMsg, __FILE__, __LINE__,
              QStringLiteral("Failed to obtain '%1'").arg(QString::fromLatin1(name ? name : "")));
  return p;
}

bool hasGLExtension(const char *name) {
  void *context = GLContextTracker::currentContext();
  // The variable's presence counts, not its value. It matters only when a context has no cache
  // entry yet; later calls for that context use the set already stored.
  const bool disabled = getenv("PYX_NO_GL_EXTENSIONS") != nullptr;
  const QString wanted = QString::fromLatin1(name ? name : "");

  // Held until return, also on the early exit below, because the iterator and the reference to the
  // cached set are valid only while no other thread changes the hash.
  QMutexLocker lock(&g_extensionMutex);
  auto it = g_extensionCache.find(context);
  if (it == g_extensionCache.end()) {
    if (!disabled) {
      // Without loaded entry points there is nothing to ask: answer false
      // and make no entry, so the context is asked once they are loaded.
      if (!_ptrc_glGetIntegerv || !_ptrc_glGetStringi) return false;
      QSet<QString> names;
      GLint n = 0;
      glGetIntegerv(GL_NUM_EXTENSIONS, &n);
      for (GLint i = 0; i < n; i++)
        if (const GLubyte *s = glGetStringi(GL_EXTENSIONS, GLuint(i)))
          names.insert(QString::fromLatin1(reinterpret_cast<const char *>(s)));
      it = g_extensionCache.insert(context, names);
    } else {
      // An empty set is stored, so each extension is denied for this context. No GL call is made,
      // so this works before the pointers are loaded.
      it = g_extensionCache.insert(context, QSet<QString>());
    }
  }
  const QSet<QString> &names = *it;
  // Names match with or without the GL_ prefix. If GL lists "GL_KHR_debug", a query for
  // "KHR_debug" fails here and succeeds with the prefix added; a prefixed query is also tried with
  // its first three characters cut off.
  if (names.contains(wanted)) return true;
  if (wanted.startsWith(QLatin1String("GL_"))) return names.contains(wanted.mid(3));
  return names.contains(QLatin1String("GL_") + wanted);
}

// Asks the current context on each call, unlike ogl_IsVersionGEQ(), which compares against the
// cached version. For a 4.6 context a request for 3.3 is settled by the major number alone.
bool openGlVersionSupported(int majorVersion, int minorVersion) {
  if (!_ptrc_glGetIntegerv) return false;
  GLint major = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  if (major > majorVersion) return true;
  if (major != majorVersion) return false;
  GLint minor = 0;
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  return minorVersion <= minor;
}

bool initializeGLDebugging() {
  // Both entry points are looked up before either is called, so a false result leaves the GL state
  // unchanged.
  auto control = reinterpret_cast<PFNGLDEBUGMESSAGECONTROLARBPROC>(
      eglGetProcAddress("glDebugMessageControlARB"));
  if (!control) {
    pyxReport(QtDebugMsg, __FILE__, __LINE__,
              QStringLiteral("Failed to obtain 'glDebugMessageControlARB'"));
    return false;
  }
  auto callback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKARBPROC>(
      eglGetProcAddress("glDebugMessageCallbackARB"));
  if (!callback) {
    pyxReport(QtDebugMsg, __FILE__, __LINE__,
              QStringLiteral("Failed to obtain 'glDebugMessageCallbackARB'"));
    return false;
  }
  // A count of 0 with no id list applies the switch to all messages that match the three filters,
  // and GL_DONT_CARE lets every source, type and severity match.
  control(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_TRUE);
  callback(&debugMessage, nullptr);
  return true;
}

int bytesFromInternalFormat(unsigned int internalFormat) {
  const FormatRow *row = findFormat(internalFormat);
  // A zero cell is treated like an unlisted format: both are reported and give 0. So 0x8058
  // returns 4, while 0x81A5 returns 0 with a report.
  if (row && row->bytes) return row->bytes;
  reportUnhandledFormat("bytesFromInternalFormat", internalFormat);
  return 0;
}

unsigned int typeFromInternalFormat(unsigned int internalFormat) {
  const FormatRow *row = findFormat(internalFormat);
  // The type describes the components of pixel data, so it is 0 for the index types and for
  // several depth and integer formats.
  if (row && row->type) return row->type;
  reportUnhandledFormat("typeFromInternalFormat", internalFormat);
  return 0;
}

unsigned int formatFromInternalFormat(unsigned int internalFormat) {
  const FormatRow *row = findFormat(internalFormat);
  // Depth formats such as 0x81A5 do have an answer here, though the size and type look-ups give 0
  // for them.
  if (row && row->format) return row->format;
  reportUnhandledFormat("formatFromInternalFormat", internalFormat);
  return 0;
}

void logGLFramebuffer() {
  GLint binding = 0;
  // Zeros are printed for whatever cannot be queried, so the line can be logged before the GL
  // pointers are loaded.
  GLint colorType = 0, colorName = 0, depthType = 0, depthName = 0;
  if (_ptrc_glGetIntegerv) glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding);
  if (_ptrc_glGetFramebufferAttachmentParameteriv) {
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &colorType);
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &colorName);
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &depthType);
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &depthName);
  }
  // Kept in a named variable because the formatting call below uses a pointer into its bytes.
  const QByteArray version = glString(GL_VERSION).toLatin1();
  QString text = QString::asprintf("logGLFramebuffer() [%p] '%s'", detail::qtCurrentContext(),
                                   version.constData());
  text += QString::asprintf(" [fb] %3d", binding);
  text += QString::asprintf(" [0] 0x%04X %3d", colorType, colorName);
  text += QString::asprintf(" [d] 0x%04X %d", depthType, depthName);
  // Passed as an argument and not as the format, so a percent sign in the version text is printed
  // as it is.
  qDebug("%s", text.toLocal8Bit().constData());
}

int pyxGetMemory() {
  return 0;
}

namespace Velmont::Pyx {

void checkGLError(const char *file, int line) {
  // The count is dropped; errors beyond the tenth stay pending for the next check.
  drainGLErrors(file, line);
}

bool hasGLError(const char *file, int line) {
  // Asking also clears the errors it reports, so a second call straight after does not see them
  // again.
  return drainGLErrors(file, line) > 0;
}

}  // namespace Velmont::Pyx
