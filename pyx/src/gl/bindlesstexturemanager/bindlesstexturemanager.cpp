// The bindless texture manager (see pyx/gl/bindlesstexturemanager.h).
#include <pyx/gl/bindlesstexturemanager.h>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Hands out 64-bit tokens for textures: where the driver gives a usable bindless handle the token
// is that handle, and otherwise it is an id marked by all ones in the upper 32 bits, the pattern
// held here. The tokenFor methods search the records first and, on a miss, make a token in
// newToken(), record it and announce it through textureTokenIssued(). Binding a token set makes
// handles resident and gives bound textures a slot, noted in _tokenEntries at the token's id.
// Binding a program passes that table on as the slot map, so bind the token set first.
constexpr quint64 kBoundHigh = 0xFFFFFFFF00000000ull;

template <typename F>
F entryPoint(const char *name) {
  return reinterpret_cast<F>(getGLProcAddress(name));
}

}  // namespace

bool BindlessTextureManager::isSupported() {
  const bool arb = hasGLExtension("GL_ARB_bindless_texture");
  const bool nv = hasGLExtension("GL_NV_bindless_texture");
  return arb || nv;
}

BindlessTextureManager::BindlessTextureManager() : SamplerTextureManager(false) {
  // ARB wins when the driver lists both extensions, so at most one of _arbBindless and _nvBindless
  // is set and the four calls come from the same extension.
  if (hasGLExtension("GL_ARB_bindless_texture")) {
    _getTextureHandle = entryPoint<GetTextureHandle>("glGetTextureHandleARB");
    _makeTextureHandleResident = entryPoint<HandleCall>("glMakeTextureHandleResidentARB");
    _makeTextureHandleNonResident = entryPoint<HandleCall>("glMakeTextureHandleNonResidentARB");
    _isTextureHandleResident = entryPoint<HandleQuery>("glIsTextureHandleResidentARB");
    _arbBindless = true;
  } else if (hasGLExtension("GL_NV_bindless_texture")) {
    _getTextureHandle = entryPoint<GetTextureHandle>("glGetTextureHandleNV");
    _makeTextureHandleResident = entryPoint<HandleCall>("glMakeTextureHandleResidentNV");
    _makeTextureHandleNonResident = entryPoint<HandleCall>("glMakeTextureHandleNonResidentNV");
    _isTextureHandleResident = entryPoint<HandleQuery>("glIsTextureHandleResidentNV");
    _nvBindless = true;
  } else {
    PYX_ASSERT(false, QStringLiteral("No known bindless texture support detected. You should "
                                     "not be using this TextureManager"));
  }
  // White is what tokenForImage() falls back to. The entry points must be in place before this
  // call, because newToken() tests _getTextureHandle to choose the form of the token.
  BindlessTextureManager::tokenForColor(QColor(Qt::white));
}

BindlessTextureManager::~BindlessTextureManager() = default;

// 0xFFFFFFFF00000005 is a bound token, since its upper half is all ones; 0x0000000100000005 is
// read as a handle.
bool BindlessTextureManager::isBindlessToken(const TextureToken &token) const {
  return (token.token & kBoundHigh) != kBoundHigh;
}

TextureToken BindlessTextureManager::newToken(Texture *texture) {
  // Taking a handle freezes the texture's storage and parameters in GL, so a texture that is not
  // read-only gets a bound token instead.
  if (texture && texture->isReadOnly() && _getTextureHandle) {
    const GLuint64 handle = _getTextureHandle(texture->textureID());
    // Zero is the driver's failure value, and a handle of the bound form
    // would read as an id: such a texture is reached through a slot.
    const TextureToken token(handle);
    if (handle != 0 && isBindlessToken(token)) return token;
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QString::asprintf("No bindless handle for texture %u: it takes a bound token",
                                texture->textureID()));
  }
  // An id is reserved on this path only, so handles use up no ids. Id 5 becomes
  // 0xFFFFFFFF00000005.
  return TextureToken(kBoundHigh | (reserveToken().token & 0xFFFFFFFFu));
}

Texture *BindlessTextureManager::textureForToken(const TextureToken &token) {
  return knownTexture(token);
}

TextureToken BindlessTextureManager::tokenForTexture(Texture *texture) {
  auto known = textureTokenMap().constFind(texture);
  if (known != textureTokenMap().constEnd()) return *known;
  const TextureToken token = newToken(texture);
  recordTexture(token, texture);
  textureTokenIssued(token);
  return token;
}

TextureToken BindlessTextureManager::tokenForImage(const QString &path,
                                                   const TextureFileInfo &info) {
  TextureToken known = knownImage(path);
  // A default token means "not recorded". Images are recorded under their resolved path, so this
  // first search hits when the caller already passes that path, and the second one catches other
  // spellings of it.
  if (known != TextureToken()) return known;
  const QString resolved = resolveTexturePath(path);
  known = knownImage(resolved);
  if (known != TextureToken()) return known;
  Texture *texture = LoadTextureFromFile(resolved, info);
  // The failed path is not recorded, so a later call for it tries to load the file again.
  if (!texture) return tokenForColor(QColor(Qt::white));
  // Must come before newToken(), which asks for a handle only if the texture is read-only.
  texture->setReadOnly();
  const TextureToken token = newToken(texture);
  recordImage(token, resolved, info);
  recordTexture(token, texture);
  textureTokenIssued(token);
  return token;
}

TextureToken BindlessTextureManager::tokenForColor(const QColor &color) {
  const TextureToken known = knownColor(color);
  if (known != TextureToken()) return known;
  Texture *texture = MakeColorTexture(color);
  texture->setReadOnly();
  const TextureToken token = newToken(texture);
  recordColor(token, color);
  recordTexture(token, texture);
  textureTokenIssued(token);
  return token;
}

void BindlessTextureManager::deleteTexture(const TextureToken &token) {
  if (token == TextureToken()) return;
  // The revocation is announced while the token is still recorded; forgetToken() then gives back
  // the texture, which is deleted only if it is managed.
  textureTokenRevoked(token);
  Texture *texture = forgetToken(token);
  if (texture && texture->isManaged()) delete texture;
  // Only a bound token holds a reserved id. The mask strips the marker, so 0xFFFFFFFF00000005
  // gives back id 5.
  if (!isBindlessToken(token)) deleteToken(TextureToken(token.token & 0xFFFFFFFFu));
}

void BindlessTextureManager::textureTokenIssued(const TextureToken &token) {
  // A handle needs no row in the table. A new id can widen it, so the old slot map texture is
  // dropped and the table resized to match.
  if (isBindlessToken(token)) return;
  dropSlotMapTexture();
  _tokenEntries.resize(int(maxToken().token));
  _slotMapDirty = true;
}

void BindlessTextureManager::bind(const QSet<TextureToken> &tokens) {
  for (const TextureToken &token : tokens) {
    Texture *texture = textureForToken(token);
    if (!texture) continue;
    if (isBindlessToken(token)) {
      // GL raises an error when a resident handle is made resident again, hence the query first.
      if (_isTextureHandleResident && _makeTextureHandleResident &&
          !_isTextureHandleResident(token.token))
        _makeTextureHandleResident(token.token);
      continue;
    }
    const int slot = bindSlot(texture);
    if (slot < 0) continue;
    // The row is found from the token recorded for the texture, not from the one passed in, and
    // its low 32 bits are the index.
    auto registered = textureTokenMap().constFind(texture);
    if (registered == textureTokenMap().constEnd()) continue;
    const quint64 id = registered->token & 0xFFFFFFFFu;
    if (id >= quint64(_tokenEntries.size())) continue;
    Entry &entry = _tokenEntries[int(id)];
    // The map is marked dirty only when the row really changes, so binding the same textures to
    // the same slots again costs no update. The handle words stay zero for a bound texture.
    if (entry.slot != quint32(slot) || entry.handleLow != 0 || entry.handleHigh != 0) {
      entry = Entry{quint32(slot), 0, 0, 0};
      _slotMapDirty = true;
    }
  }
}

void BindlessTextureManager::unbind(const QSet<TextureToken> &tokens) {
  for (const TextureToken &token : tokens) {
    Texture *texture = textureForToken(token);
    if (!texture) continue;
    if (isBindlessToken(token)) {
      // The mirror of bind(): releasing a handle that is not resident is a GL error too.
      if (_isTextureHandleResident && _makeTextureHandleNonResident &&
          _isTextureHandleResident(token.token))
        _makeTextureHandleNonResident(token.token);
    } else {
      unbindSlot(texture);
    }
  }
}

void BindlessTextureManager::bind(ShaderProgram *program) {
  const int width = int(maxToken().token);
  // bindSlots() is told to expect width entries, and the table may be shorter, for example empty
  // after clear(). Growing it first keeps the pointer valid for the whole width.
  if (_tokenEntries.size() < width) _tokenEntries.resize(width);
  bindSlots(program, GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, width,
            _tokenEntries.constData());
}

void BindlessTextureManager::unbind(ShaderProgram *) {
  unbindSlots();
}

void BindlessTextureManager::setup(GLSLMacroProcessor *processor) {
  TextureManager::setup(processor);
  if (!processor) return;
  processor->addDefine(QStringLiteral("TEXTURE_MANAGER_BINDLESS"), QStringLiteral("1"));
  processor->addDefine(QStringLiteral("TEXTURE_MANAGER_SLOT_COUNT"), QString::number(_maxSlots));
  if (_nvBindless)
    processor->addDefine(QStringLiteral("TEXTURE_MANAGER_BINDLESS_NV"), QStringLiteral("1"));
  else if (_arbBindless)
    processor->addDefine(QStringLiteral("TEXTURE_MANAGER_BINDLESS_ARB"), QStringLiteral("1"));
  _slotMapDirty = true;
}

QString BindlessTextureManager::getShaderFile() const {
  return QStringLiteral("BindlessTextureManager.glslc");
}

void BindlessTextureManager::clear() {
  _tokenEntries.clear();
  clearSlots();
  tokenForColor(QColor(Qt::white));
  TextureManager::clear();
}

}  // namespace Velmont::Pyx
