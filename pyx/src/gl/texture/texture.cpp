// Textures, their per-context texture units and the format table (see
// pyx/gl/texture.h).
#include <pyx/gl/texture.h>

#include <math.h>

#include <memory>
#include <unordered_map>

#include <QGlobalStatic>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>

#include <pyx/gl/glutilities.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Gives each bound texture a unit of its own in the current GL context and allocates texture
// storage. bind takes a free unit, or counts one more use if the texture already has one; unbind
// counts down and frees the unit at zero, so the two must pair up in the same context. unit
// answers only in between. The unit tables live in one map shared by all threads under a mutex,
// with a per-thread shortcut to the entry last used. The create functions set the target first,
// because binding needs it.
int g_numAlive = 0;

// One matching set of format arguments for a glTexImage call.
struct FormatRow {
  int internalFormat, externalFormat, externalType;
};

// The row number is the numeric value of TextureFormat, so rows and enumerators must stay in the
// same order.
const FormatRow kFormats[] = {
    {GL_RED, GL_RED, GL_UNSIGNED_BYTE},
    {GL_RG, GL_RG, GL_UNSIGNED_BYTE},
    {GL_RGB, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_R16F, GL_RED, GL_FLOAT},
    {GL_RG16F, GL_RG, GL_FLOAT},
    {GL_RGB16F, GL_RGB, GL_FLOAT},
    {GL_RGBA16F, GL_RGBA, GL_FLOAT},
    {GL_R32F, GL_RED, GL_FLOAT},
    {GL_RG32F, GL_RG, GL_FLOAT},
    {GL_RGB32F, GL_RGB, GL_FLOAT},
    {GL_RGBA32F, GL_RGBA, GL_FLOAT},
    {GL_R16I, GL_RED_INTEGER, GL_SHORT},
    {GL_RG16I, GL_RG_INTEGER, GL_SHORT},
    {GL_RGB16I, GL_RGB_INTEGER, GL_SHORT},
    {GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT},
    {GL_R32I, GL_RED_INTEGER, GL_INT},
    {GL_RG32I, GL_RG_INTEGER, GL_INT},
    {GL_RGB32I, GL_RGB_INTEGER, GL_INT},
    {GL_RGBA32I, GL_RGBA_INTEGER, GL_INT},
    {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT},
    {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8},
    {GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8},
};
// Stands in for values without a row: the table has 23, so -1 and 23 both end up here.
const FormatRow kOutside = {GL_RGBA, GL_RGBA, GL_FLOAT};

const FormatRow &formatRow(TextureFormat format) {
  const int i = int(format);
  return i >= 0 && i < int(sizeof kFormats / sizeof kFormats[0]) ? kFormats[i] : kOutside;
}

// The texture units of one GL context.
struct ContextInfo {
  int maxTextureImageUnits = 0;
  // This map and boundTextureCounts hold the same texture IDs, added and removed together. A unit
  // is either a value here or a key in freeTextureUnits, never both.
  QHash<unsigned int, unsigned int> textureToUnitMaps;
  QHash<unsigned int, int> boundTextureCounts;
  // The free units, key equal to value; the highest is handed out first.
  QMap<unsigned int, unsigned int> freeTextureUnits;
};

// Entries by context handle, made on first use and never removed, so a
// pointer to one stays valid after the lock is let go.
struct ContextTable {
  QMutex mutex;
  std::unordered_map<void *, std::unique_ptr<ContextInfo>> entries;
};
// Built on first use, in a thread-safe way, so no static initialisation order matters.
Q_GLOBAL_STATIC(ContextTable, g_contexts)

void initilizeFreeTextureUnits(void *context, ContextInfo &contextInfo) {
  PYX_ASSERT(0 == contextInfo.maxTextureImageUnits,
             QString::asprintf("PyxTexture::initilizeFreeTextureUnits() : m_MaxTextureImageUnits "
                               "is set for exisitng GL context, %p",
                               context));
  // Stays 0 if the query fails; the context then has no free units and every bind in it reports
  // that none is available.
  GLint units = 0;
  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
  contextInfo.maxTextureImageUnits = units;
  // With 16 units the keys are 0 to 15, and the first texture bound gets unit 15. The qMax keeps a
  // negative answer from turning into a huge unsigned count.
  for (unsigned int unit = 0; unit < unsigned(qMax(units, 0)); unit++)
    contextInfo.freeTextureUnits.insert(unit, unit);
}

// The entry a thread found last, by its context handle.  Entries are never
// removed and a handle always names the same entry, so the pointer stays the
// table's answer for that handle: binds in one context take no lock.
struct LastEntry {
  void *context = nullptr;
  ContextInfo *info = nullptr;
};
thread_local LastEntry t_lastEntry;

// The current context's entry.  The lock covers the look-up and the making
// (one glGetIntegerv); the entry is then used by the context's own thread.
ContextInfo &currentContextInfo() {
  void *context = GLContextTracker::currentContext();
  LastEntry &last = t_lastEntry;
  // The test of last.info matters on a thread's first call: a null context would equal the initial
  // handle and a null entry would be returned.
  if (last.info && last.context == context) return *last.info;
  QMutexLocker lock(&g_contexts->mutex);
  // The look-up inserts an empty pointer for a new context, which is filled below while the lock
  // is still held, so no other thread sees an entry without its units.
  std::unique_ptr<ContextInfo> &entry = g_contexts->entries[context];
  if (!entry) {
    entry = std::make_unique<ContextInfo>();
    initilizeFreeTextureUnits(context, *entry);
  }
  last.context = context;
  last.info = entry.get();
  return *entry;
}

const QString kReadOnly = QStringLiteral("Not allowed to change a readonly texture");

// The channel times 255 truncated toward zero, low 8 bits kept.  A product
// too large for a 64-bit integer (or not a number) gives 0 rather than an
// undefined conversion.
GLubyte channelByte(float channel) {
  const double scaled = double(channel) * 255.0;
  // Written as a negated comparison so that NaN, for which each comparison is false, also returns
  // 0. The limit lies just under 2 to the 63rd, the end of the int64_t range.
  if (!(fabs(scaled) < 9.0e18)) return 0;
  // 0.5 gives 127 and 1.0 gives 255. Values outside 0 to 1 wrap instead of clamping: 1.5 becomes
  // 382 and then 126, and -1.0 becomes -255 and then 1.
  return GLubyte(uint64_t(int64_t(scaled)) & 0xFFu);
}

}  // namespace

// This and the two functions below read the same row, so their results for one format belong
// together.
int internalFormat(TextureFormat format) {
  return formatRow(format).internalFormat;
}

int externalFormat(TextureFormat format) {
  return formatRow(format).externalFormat;
}

int externalType(TextureFormat format) {
  return formatRow(format).externalType;
}

// Generates a GL name at once, so a context must be current.
Texture::Texture(QObject *parent) : QObject(parent) {
  create();
  g_numAlive++;
}

// Wraps a name made elsewhere. With _managed false, destroy leaves that name to its owner.
Texture::Texture(unsigned int textureID, QObject *parent)
    : QObject(parent), _textureID(textureID), _managed(false) {
  PYX_ASSERT(textureID != 0, QStringLiteral("Texture ID was zero, can't wrap a non-existent texture"));
  g_numAlive++;
}

Texture::~Texture() {
  destroy();
  g_numAlive--;
}

int Texture::NumAlive() {
  return g_numAlive;
}

void Texture::setTarget(unsigned int target) {
  PYX_ASSERT(false == _readonly, kReadOnly);
  _target = target;
}

// Refuses to run over an existing name, which would otherwise be lost without being deleted.
bool Texture::create() {
  if (!PYX_ASSERT(0u == this->_textureID, QStringLiteral("Texture is not NULL on create")))
    return false;
  if (!PYX_ASSERT(false == _readonly, kReadOnly)) return false;
  glGenTextures(1, &_textureID);
  return true;
}

// For a wrapped name this returns true without touching GL.
bool Texture::destroy() {
  if (!PYX_ASSERT(0u != this->_textureID, QStringLiteral("Texture is NULL on destroy")))
    return false;
  if (_managed) glDeleteTextures(1, &_textureID);
  return true;
}

// Allocates level 0 only, and the null data pointer leaves its texels undefined until something is
// uploaded or rendered.
Texture &Texture::create2D(unsigned int target, unsigned int internalFormat, int width,
                           int height) {
  PYX_ASSERT(target == GL_TEXTURE_2D, QString::asprintf("Target 0x%X is not allowed.", target));
  PYX_ASSERT(false == _readonly, kReadOnly);
  setTarget(target);
  AutoBinder binder(this);
  // GL's default minifying filter reads mipmaps, and a texture with level 0 alone would be
  // incomplete under it; GL_NEAREST avoids that.
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexImage2D(target, 0, GLint(internalFormat), width, height, 0,
               formatFromInternalFormat(internalFormat), typeFromInternalFormat(internalFormat),
               nullptr);
  return *this;
}

// depth counts layers for GL_TEXTURE_2D_ARRAY and slices for GL_TEXTURE_3D.
Texture &Texture::create3D(unsigned int target, unsigned int internalFormat, int width,
                           int height, int depth) {
  PYX_ASSERT(target == GL_TEXTURE_2D_ARRAY || target == GL_TEXTURE_3D,
             QString::asprintf("Target 0x%X is not allowed.", target));
  PYX_ASSERT(false == _readonly, kReadOnly);
  setTarget(target);
  AutoBinder binder(this);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexImage3D(target, 0, GLint(internalFormat), width, height, depth, 0,
               formatFromInternalFormat(internalFormat), typeFromInternalFormat(internalFormat),
               nullptr);
  return *this;
}

Texture &Texture::create2DMultisample(unsigned int target, unsigned int internalFormat, int width,
                                      int height, int samples) {
  const bool proper = PYX_ASSERT(target == GL_TEXTURE_2D_MULTISAMPLE,
                                 QString::asprintf("Target 0x%X is not allowed.", target));
  PYX_ASSERT(false == _readonly, kReadOnly);
  setTarget(target);
  AutoBinder binder(this);
  // Multisample targets have no filter state, and glTexParameteri would raise a GL error on them,
  // so filters are set only for another target.
  if (!proper) {
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  }
  // GL_TRUE asks for the same sample positions in every texel, which GL requires when such a
  // texture shares a framebuffer with renderbuffers.
  glTexImage2DMultisample(target, samples, internalFormat, width, height, GL_TRUE);
  return *this;
}

// The layered form of create2DMultisample, with depth as the number of layers; filters are left
// alone for the same reason.
Texture &Texture::create3DMultisample(unsigned int target, unsigned int internalFormat, int width,
                                      int height, int depth, int samples) {
  const bool proper = PYX_ASSERT(target == GL_TEXTURE_2D_MULTISAMPLE_ARRAY,
                                 QString::asprintf("Target 0x%X is not allowed.", target));
  PYX_ASSERT(false == _readonly, kReadOnly);
  setTarget(target);
  AutoBinder binder(this);
  if (!proper) {
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  }
  glTexImage3DMultisample(target, samples, internalFormat, width, height, depth, GL_TRUE);
  return *this;
}

// The first question in a context also creates its entry, so that context must be current.
int Texture::maxTextureUnits() const {
  return currentContextInfo().maxTextureImageUnits;
}

bool Texture::bind() {
  if (!PYX_ASSERT(0u != this->_textureID, QStringLiteral("Texutre is NULL on bind"))) return false;
  if (!PYX_ASSERT(0u != this->_target, QStringLiteral("Texture Target is not set on bind")))
    return false;
  ContextInfo &info = currentContextInfo();
  auto held = info.textureToUnitMaps.constFind(_textureID);
  if (held != info.textureToUnitMaps.constEnd()) {
    // The texture is still attached to its unit, so only the active unit changes. That switch is
    // needed even here, because the caller's next glTexParameter or glTexImage call acts on the
    // active unit.
    glActiveTexture(GL_TEXTURE0 + held.value());
    info.boundTextureCounts[_textureID] += 1;
    return true;
  }
  // Nothing has been changed at this point, so a failed bind needs no unbind.
  if (info.freeTextureUnits.isEmpty()) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__, QStringLiteral("There is no available texture units"));
    return false;
  }
  const unsigned int unit = info.freeTextureUnits.lastKey();
  info.freeTextureUnits.remove(unit);
  info.textureToUnitMaps.insert(_textureID, unit);
  info.boundTextureCounts.insert(_textureID, 1);
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(_target, _textureID);
  return true;
}

bool Texture::unbind() {
  if (!PYX_ASSERT(0u != this->_textureID, QStringLiteral("Texutre is NULL on unbind")))
    return false;
  if (!PYX_ASSERT(0u != this->_target, QStringLiteral("Texture Target is not set on unbind")))
    return false;
  ContextInfo &contextInfo = currentContextInfo();
  const QString notBound = QStringLiteral("Texture has not been bound on unbind");
  if (!PYX_ASSERT(contextInfo.textureToUnitMaps.contains(this->_textureID), notBound)) return false;
  if (!PYX_ASSERT(contextInfo.boundTextureCounts.contains(this->_textureID), notBound)) return false;
  const unsigned int unit = contextInfo.textureToUnitMaps.value(_textureID);
  // The unit is made active before the count is looked at, so it stays active after an unbind that
  // leaves other uses. The last unbind needs it too, for glBindTexture to clear the right unit.
  glActiveTexture(GL_TEXTURE0 + unit);
  int &count = contextInfo.boundTextureCounts[_textureID];
  count -= 1;
  if (count > 0) return true;
  glBindTexture(_target, 0);
  // count refers into boundTextureCounts and must not be used once its entry is removed below.
  contextInfo.textureToUnitMaps.remove(_textureID);
  contextInfo.boundTextureCounts.remove(_textureID);
  contextInfo.freeTextureUnits.insert(unit, unit);
  return true;
}

// Returns the bare index that a sampler uniform takes, without GL_TEXTURE0 added, or -1 when the
// texture is not bound in the current context.
int Texture::unit() const {
  if (!PYX_ASSERT(0u != this->_textureID, QStringLiteral("Texutre is NULL on unit()"))) return -1;
  if (!PYX_ASSERT(0u != this->_target, QStringLiteral("Texture Target is not set on unit()")))
    return -1;
  ContextInfo &contextInfo = currentContextInfo();
  const QString notBound = QStringLiteral("Texture has not been bound on unit()");
  if (!PYX_ASSERT(contextInfo.textureToUnitMaps.contains(this->_textureID), notBound)) return -1;
  if (!PYX_ASSERT(contextInfo.boundTextureCounts.contains(this->_textureID), notBound)) return -1;
  return int(contextInfo.textureToUnitMaps.value(_textureID));
}

// Returns a 1 by 1 texture without a parent, which the caller owns.
Texture *SolidColorTexture(float red, float green, float blue, float alpha) {
  const GLubyte bytes[4] = {channelByte(red), channelByte(green), channelByte(blue),
                            channelByte(alpha)};
  Texture *texture = new Texture(nullptr);
  texture->setTarget(GL_TEXTURE_2D);
  AutoBinder binder(texture);
  // The unpack alignment is context-wide state, so it is read here and put back after the upload.
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  // Limiting the levels to 0 makes the texture complete without mipmaps, whatever filter is set on
  // it later.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  return texture;
}

}  // namespace Velmont::Pyx
