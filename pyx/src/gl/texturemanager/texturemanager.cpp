// Texture tokens and the process-wide texture manager (see
// pyx/gl/texturemanager.h).
#include <pyx/gl/texturemanager.h>

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include <pyx/gl/bindlesstexturemanager.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/samplertexturemanager.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texturepool.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Null until Instance() makes a manager or setInstance() supplies one. Setting null makes the next
// Instance() call build another.
TextureManager *g_instance = nullptr;
TextureManager::InstanceFactory g_factory = nullptr;

// The bytes live until the end of the full expression, long enough for constData() to serve as an
// argument of asprintf.
QByteArray local(const QString &text) {
  return text.toLocal8Bit();
}

}  // namespace

uint qHash(const TextureToken &token, uint seed) {
  return ::qHash(token.token, seed);
}

TextureManager::TextureManager() : _texturePool(new TexturePool) {
  storeNullEntries();
}

TextureManager::~TextureManager() {
  // Named with its class because the derived part is already gone at this point. It still uses the
  // pool, which is therefore deleted afterwards.
  TextureManager::clear();
  delete _texturePool;
}

TextureManager &TextureManager::Instance() {
  if (g_instance) return *g_instance;
  const bool bindless = BindlessTextureManager::isSupported();
  const char *name = bindless ? "BindlessTextureManager" : "SamplerTextureManager";
  qDebug("%s", name);
  // A factory gets the first say and is told which kind the context supports. If it returns null,
  // the built-in manager of that kind is made.
  TextureManager *made = g_factory ? g_factory(name) : nullptr;
  if (!made) {
    if (bindless) {
      made = new BindlessTextureManager;
    } else {
      auto *sampler = new SamplerTextureManager;
      sampler->setMaxSlots(16);
      made = sampler;
    }
  }
  g_instance = made;
  return *g_instance;
}

// Only swaps the pointer; the manager that was set before is not deleted.
bool TextureManager::setInstance(TextureManager *manager) {
  g_instance = manager;
  return true;
}

void TextureManager::setInstanceFactory(InstanceFactory factory) {
  g_factory = factory;
}

// Pairs the null texture with the default token. Thanks to this, tokenForTexture(nullptr) answers
// the default token without using up a number, and textureForToken of the default token answers
// null. It has to run again whenever the maps are emptied.
void TextureManager::storeNullEntries() {
  _textureToToken.insert(nullptr, TextureToken());
  _tokenToTexture.insert(TextureToken(), nullptr);
}

// --- Token numbers -----------------------------------------------------------

TextureToken TextureManager::reserveToken() {
  // _maxToken lies one above the highest number in use, so it is itself the next fresh number.
  // Released numbers below it are used up first, which keeps tables indexed by token short.
  if (_freeTokens.isEmpty()) {
    const TextureToken token = _maxToken;
    _maxToken.token++;
    return token;
  }
  auto first = _freeTokens.begin();
  const TextureToken token = *first;
  _freeTokens.erase(first);
  return token;
}

void TextureManager::deleteToken(const TextureToken &token) {
  // A number that was never issued stays out of the free set: it would
  // otherwise be handed out while also lying above every issued one.
  if (!PYX_ASSERT(0 < this->_maxToken.token,
                  QString::asprintf("Delete token %llu but none %llu reserved!",
                                    (unsigned long long)token.token,
                                    (unsigned long long)_maxToken.token)))
    return;
  if (!PYX_ASSERT(token.token < this->_maxToken.token,
                  QString::asprintf("Delete token %llu but only %llu reserved!",
                                    (unsigned long long)token.token,
                                    (unsigned long long)_maxToken.token)))
    return;
  _freeTokens.insert(token);
  // Lowers _maxToken while the number just below it is free. With 0, 1 and 2 issued, releasing 1
  // only puts it in the set. Releasing 2 then removes 2 and 1 from the set and leaves _maxToken at
  // 1, since 0 is still in use.
  for (;;) {
    auto itFind = _freeTokens.find(TextureToken(_maxToken.token - 1));
    if (itFind == _freeTokens.end()) break;
    PYX_ASSERT((itFind->token + 1) == this->_maxToken.token,
               QString::asprintf("Did not find the correct token %llu. Found token %llu.",
                                 (unsigned long long)(_maxToken.token - 1),
                                 (unsigned long long)itFind->token));
    _freeTokens.erase(itFind);
    _maxToken.token--;
    // There is no number below zero to look for.
    if (_maxToken.token == 0) break;
  }
}

// --- The maps ----------------------------------------------------------------

void TextureManager::recordTexture(const TextureToken &token, Texture *texture) {
  _tokenToTexture.insert(token, texture);
  _textureToToken.insert(texture, token);
}

// The key is the resolved path, so different spellings that resolve to the same string share one
// token.
void TextureManager::recordImage(const TextureToken &token, const QString &resolvedPath,
                                 const TextureFileInfo &info) {
  _imageToToken.insert(resolvedPath, token);
  _tokenToImage.insert(token, resolvedPath);
  _tokenToFileInfo.insert(token, info);
}

void TextureManager::recordColor(const TextureToken &token, const QColor &color) {
  // rgba() keeps 8 bits per channel, so colours that differ by less share a token. The QColor
  // itself is kept for making the texture.
  _colorToToken.insert(color.rgba(), token);
  _tokenToColor.insert(token, color);
}

// Looks up only; unlike textureForToken it makes no texture.
Texture *TextureManager::knownTexture(const TextureToken &token) const {
  return _tokenToTexture.value(token, nullptr);
}

// The default token is the answer for an unknown path.
TextureToken TextureManager::knownImage(const QString &resolvedPath) const {
  return _imageToToken.value(resolvedPath, TextureToken());
}

TextureToken TextureManager::knownColor(const QColor &color) const {
  return _colorToToken.value(color.rgba(), TextureToken());
}

// Removes the token from all the maps and hands back its texture undeleted, or null if none was
// made yet. The caller decides whether to delete it.
Texture *TextureManager::forgetToken(const TextureToken &token) {
  Texture *texture = _tokenToTexture.take(token);
  // A token without a texture yields null here, and removing that key would take out the entry
  // storeNullEntries made.
  if (texture) _textureToToken.remove(texture);
  // The image and colour entries go on every release, with or without a
  // texture: a released number must not stay the token of its image.
  auto image = _tokenToImage.find(token);
  if (image != _tokenToImage.end()) {
    auto back = _imageToToken.find(*image);
    // The path may meanwhile belong to another token, whose entry has to stay.
    if (back != _imageToToken.end() && *back == token) _imageToToken.erase(back);
    _tokenToImage.erase(image);
  }
  _tokenToFileInfo.remove(token);
  auto color = _tokenToColor.find(token);
  if (color != _tokenToColor.end()) {
    auto back = _colorToToken.find(color->rgba());
    if (back != _colorToToken.end() && *back == token) _colorToToken.erase(back);
    _tokenToColor.erase(color);
  }
  return texture;
}

// --- Tokens ------------------------------------------------------------------

Texture *TextureManager::textureForToken(const TextureToken &token) {
  // Textures are made on the first request: from the image if the token has one, else from its
  // colour. The iterator is tested rather than the value, so that the null stored for the default
  // token counts as known.
  auto known = _tokenToTexture.constFind(token);
  if (known != _tokenToTexture.constEnd()) return *known;
  Texture *texture = nullptr;
  auto image = _tokenToImage.constFind(token);
  if (image != _tokenToImage.constEnd()) {
    texture = LoadTextureFromFile(*image, _tokenToFileInfo.value(token));
    // The white texture is not recorded under this token, so a later request tries the file again.
    // The colour branch does not come back here, which ends the recursion.
    if (!texture) return textureForColor(QColor(Qt::white));
  } else {
    auto color = _tokenToColor.constFind(token);
    if (color == _tokenToColor.constEnd()) return nullptr;
    texture = MakeColorTexture(*color);
  }
  // One texture serves all holders of the token, so it is made read-only before it is handed out.
  texture->setReadOnly();
  recordTexture(token, texture);
  return texture;
}

Texture *TextureManager::textureForImage(const QString &path, const TextureFileInfo &info) {
  return textureForToken(tokenForImage(path, info));
}

Texture *TextureManager::textureForColor(const QColor &color) {
  return textureForToken(tokenForColor(color));
}

TextureToken TextureManager::tokenForTexture(Texture *texture) {
  auto known = _textureToToken.constFind(texture);
  if (known != _textureToToken.constEnd()) return *known;
  const TextureToken token = reserveToken();
  pyxReport(QtDebugMsg, __FILE__, __LINE__,
            QString::asprintf("Creating token %llu for texture %p",
                              (unsigned long long)token.token, static_cast<void *>(texture)));
  // Recorded before the hook runs, so that an override of textureTokenIssued can already look the
  // token up.
  recordTexture(token, texture);
  textureTokenIssued(token);
  return token;
}

// Issues a token without loading the image; textureForToken does that later. The info counts only
// when the path is new: a known path gives its existing token, and the info passed with it is
// ignored.
TextureToken TextureManager::tokenForImage(const QString &path, const TextureFileInfo &info) {
  const QString resolved = resolveTexturePath(path);
  // resolveTexturePath accepts anything that exists, directories too, so isFile() has to turn
  // those away.
  if (path.isEmpty() || !QFileInfo(resolved).isFile()) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QString::asprintf("Cannot load %s", local(path).constData()));
    return tokenForColor(QColor(Qt::white));
  }
  const TextureToken known = knownImage(resolved);
  if (known != TextureToken()) return known;
  const TextureToken token = reserveToken();
  pyxReport(QtDebugMsg, __FILE__, __LINE__,
            QString::asprintf("Creating token %llu for %s (full path: %s)",
                              (unsigned long long)token.token, local(path).constData(),
                              local(resolved).constData()));
  recordImage(token, resolved, info);
  textureTokenIssued(token);
  return token;
}

TextureToken TextureManager::tokenForColor(const QColor &color) {
  const TextureToken known = knownColor(color);
  if (known != TextureToken()) return known;
  const TextureToken token = reserveToken();
  pyxReport(QtDebugMsg, __FILE__, __LINE__,
            QString::asprintf("Creating token %llu for %d %d %d %d",
                              (unsigned long long)token.token, color.red(), color.green(),
                              color.blue(), color.alpha()));
  recordColor(token, color);
  textureTokenIssued(token);
  return token;
}

void TextureManager::deleteTexture(Texture *texture) {
  // The null texture is in the map as well, under the default token.
  if (!texture) return;
  auto known = _textureToToken.constFind(texture);
  if (known == _textureToToken.constEnd()) return;
  // The token is copied because the overload takes a reference, and forgetToken erases the very
  // map entry it would refer to.
  deleteTexture(TextureToken(*known));
}

void TextureManager::deleteTexture(const TextureToken &token) {
  if (token == TextureToken()) return;
  // The hook runs while the maps still know the token. The number is released last, after its
  // entries are gone, so that it cannot be issued again with old data attached.
  textureTokenRevoked(token);
  Texture *texture = forgetToken(token);
  // A texture that is not managed is only forgotten and stays with its owner.
  if (texture && texture->isManaged()) delete texture;
  deleteToken(token);
}

void TextureManager::clear() {
  // Unlike deleteTexture, this does not ask isManaged(): textures registered through
  // tokenForTexture go too. Deleting the null entry does nothing.
  for (Texture *texture : qAsConst(_tokenToTexture)) delete texture;
  _textureToToken.clear();
  _tokenToTexture.clear();
  // Numbering starts again from 0, so tokens held from before may come to mean something else.
  _maxToken = TextureToken(0);
  _freeTokens.clear();
  // Temporary textures that are still lent out are left alone.
  _texturePool->deleteUnusedTempTextures();
  _colorToToken.clear();
  _tokenToColor.clear();
  _imageToToken.clear();
  _tokenToImage.clear();
  _tokenToFileInfo.clear();
  storeNullEntries();
}

// --- Default slots -----------------------------------------------------------

void TextureManager::bind() {
  // With a null program, SamplerTextureManager sets the uniforms of whichever program GL has
  // current.
  bind(static_cast<ShaderProgram *>(nullptr));
}

void TextureManager::unbind() {
  unbind(static_cast<ShaderProgram *>(nullptr));
}

void TextureManager::dirty(Texture *) {}

void TextureManager::setup(GLSLMacroProcessor *) {}

// Runs after a new token is recorded. SamplerTextureManager overrides it to resize its slot map.
void TextureManager::textureTokenIssued(const TextureToken &) {}

// Runs before the maps forget the token.
void TextureManager::textureTokenRevoked(const TextureToken &) {}

// --- Image paths -------------------------------------------------------------

QString TextureManager::resolveTexturePath(QString path) const {
  // Tries the path as given, then under the texture root, then its bare file name under the root.
  // With root /tex, maps/wood.png is tried as maps/wood.png, /tex/maps/wood.png and /tex/wood.png.
  if (QFileInfo::exists(path)) return path;
  const QDir root(_textureRoot);
  const QString underRoot = root.absoluteFilePath(path);
  if (QFileInfo::exists(underRoot)) return underRoot;
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  // Backslashes are looked for only when the path has no forward slash. With neither, the whole
  // path is the file name.
  const int cut = slash >= 0 ? slash : path.lastIndexOf(QLatin1Char('\\'));
  const QString byName = root.absoluteFilePath(cut >= 0 ? path.mid(cut + 1) : path);
  if (QFileInfo::exists(byName)) return byName;
  pyxReport(QtDebugMsg, __FILE__, __LINE__, QStringLiteral("Failed to find file \"%1\"").arg(path));
  // The unresolved path comes back unchanged, so callers have to check it themselves, as
  // tokenForImage does.
  return path;
}

QList<QString> TextureManager::textureFiles() const {
  // Includes images that have a token but have not been loaded yet.
  QList<QString> files = _tokenToImage.values();
  std::sort(files.begin(), files.end());
  return files;
}

// --- The pool ----------------------------------------------------------------

Texture *TextureManager::tempTexture(TextureFormat format, int width, int height, int depth) {
  // Textures from the pool have no token unless tokenForTexture is called for them.
  return _texturePool->tempTexture(format, width, height, depth);
}

void TextureManager::addTempTextureRef(Texture *texture, int count) {
  _texturePool->addTempTextureRef(texture, count);
}

void TextureManager::releaseTempTextureRef(Texture *texture, int count) {
  _texturePool->releaseTempTextureRef(texture, count);
}

void TextureManager::deleteUnusedTempTextures() {
  _texturePool->deleteUnusedTempTextures();
}

void TextureManager::printTempTextureSummary() const {
  _texturePool->printTempTextureSummary();
}

}  // namespace Velmont::Pyx
