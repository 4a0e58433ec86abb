// TextureToken and TextureManager: the 64-bit tokens by which shaders reach
// textures, and the process-wide registry that issues them.
//
// A token names one of three sources: an existing Texture, an image file or
// a plain colour.  The texture of an image or colour token is made on its
// first use and belongs to the manager; a released number is issued again
// later.  Concrete managers decide how the textures of a set of tokens reach
// a ShaderProgram and which built-in GLSL file implements the token
// functions of "TextureManager.glslh" (getShaderFile): SamplerTextureManager
// (pyx/gl/samplertexturemanager.h), BindlessTextureManager and
// Array2DTextureManager.  The manager also owns the temporary-texture pool
// (pyx/gl/texturepool.h) from which render passes borrow render targets.
//
// Nothing here is locked: the manager, its maps and the process-wide
// pointer belong to the thread whose GL context is current, and textures
// are made and deleted inside the calls.  Misuse is reported
// (pyx/report.h) and refused or carried on as each operation says; an image
// that cannot be found or read gives the opaque white colour instead.
#ifndef PYX_GL_TEXTUREMANAGER_H
#define PYX_GL_TEXTUREMANAGER_H

#include <QColor>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <pyx/gl/export.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/textureio.h>

namespace Velmont::Pyx {

class GLSLMacroProcessor;
class ShaderProgram;
class TexturePool;

// A token number.  The default token is the invalid one (all 64 bits set).
// In GLSL a token is a uvec2 (PyxTextureToken): x the low, y the high word.
struct TextureToken {
  TextureToken() = default;
  explicit TextureToken(quint64 number) : token(number) {}
  TextureToken(const TextureToken &other) = default;
  const TextureToken &operator=(const TextureToken &other) {
    token = other.token;
    return *this;
  }
  bool operator==(const TextureToken &other) const { return token == other.token; }
  bool operator!=(const TextureToken &other) const { return token != other.token; }

  quint64 token = ~quint64(0);
};

// Qt's hash of the 64-bit number: the low 32 bits of number ^ (number >> 31),
// then exclusive-or the seed.
PYXGL_EXPORT uint qHash(const TextureToken &token, uint seed = 0);

class PYXGL_EXPORT TextureManager {
 public:
  // The process-wide manager.  The first call, with a GL context current,
  // makes it unless one was installed: a BindlessTextureManager when the
  // context offers bindless textures, else a SamplerTextureManager with 16
  // slots; the class name goes to the debug output.  It is never deleted.
  static TextureManager &Instance();
  // Installs a manager as the process-wide one (a null pointer lets the next
  // Instance() choose again); the previous one is not deleted.  True.
  static bool setInstance(TextureManager *manager);
  // What Instance() makes: when a factory is set, Instance() calls it with
  // the name of the class it would make ("BindlessTextureManager" or
  // "SamplerTextureManager") and installs what it returns, or makes the
  // class itself when that is null.  For tests; a null factory turns it off.
  using InstanceFactory = TextureManager *(*)(const char *className);
  static void setInstanceFactory(InstanceFactory factory);

  // --- Tokens and their textures -------------------------------------------
  // The token's texture, made on first use for image and colour tokens and
  // marked read-only; an image that does not load gives the white texture
  // and is tried again next time.  Null for the invalid token and for a
  // number the manager does not know.
  virtual Texture *textureForToken(const TextureToken &token);
  virtual Texture *textureForImage(const QString &path, const TextureFileInfo &info);
  virtual Texture *textureForColor(const QColor &color);
  // The token of a texture, issued on first request; a null texture gives
  // the invalid token.
  virtual TextureToken tokenForTexture(Texture *texture);
  // The token of an image file, keyed by its resolved path (the info of a
  // later request for the same file is not recorded).  No file is read
  // here.  An empty path, or one that resolves to no regular file, gives
  // the white colour's token with the warning "Cannot load <path>".
  virtual TextureToken tokenForImage(const QString &path, const TextureFileInfo &info);
  // The token of a colour; colours with one ARGB value share it.
  virtual TextureToken tokenForColor(const QColor &color);
  // Revokes the texture's token (nothing for a null texture or one without
  // a token).
  virtual void deleteTexture(Texture *texture);
  // Revokes a token: its texture is forgotten (and deleted when managed),
  // its image and colour entries dropped, and its number released.  The
  // invalid token is ignored.
  virtual void deleteTexture(const TextureToken &token);

  // --- Binding --------------------------------------------------------------
  // Makes the textures of the tokens reachable from the program (the one in
  // use when null) through the manager's GLSL file; unbind undoes it.
  virtual void bind(ShaderProgram *program) = 0;
  virtual void bind();
  // Makes sure the textures behind the tokens are ready for the next draws;
  // unbind with the same set undoes it.
  virtual void bind(const QSet<TextureToken> &tokens) = 0;
  virtual void unbind(ShaderProgram *program) = 0;
  virtual void unbind();
  virtual void unbind(const QSet<TextureToken> &tokens) = 0;
  // The contents of a texture with a token changed.  Does nothing here.
  virtual void dirty(Texture *texture);
  // Adds the definitions the manager's GLSL file needs.  Nothing here.
  virtual void setup(GLSLMacroProcessor *processor);
  // The built-in GLSL stage file that implements the token functions.
  virtual QString getShaderFile() const = 0;
  // Forgets every token (numbering restarts at 0), deletes every texture it
  // knows, managed or not, and the pool's free textures; calls no hook.
  virtual void clear();

  // --- Image paths ----------------------------------------------------------
  void setTextureRoot(const QString &root) { _textureRoot = root; }
  QString getTextureRoot() const { return _textureRoot; }
  // The first of: the path itself when it exists, the path against the
  // root, the file name (after the last "/", or the last "\" in a path
  // without "/") against the root; else the path, with a debug line.
  QString resolveTexturePath(QString path) const;
  // The resolved paths of the image tokens, sorted.
  QList<QString> textureFiles() const;

  // --- The temporary-texture pool (pyx/gl/texturepool.h) -------------------
  Texture *tempTexture(TextureFormat format, int width, int height, int depth);
  void addTempTextureRef(Texture *texture, int count);
  void releaseTempTextureRef(Texture *texture, int count);
  void deleteUnusedTempTextures();
  void printTempTextureSummary() const;

 protected:
  TextureManager();
  // Runs this class's clear, then deletes the pool (which deletes no texture
  // that is lent out).
  virtual ~TextureManager() = 0;

  // Called once for every newly issued token, after every map holds it.
  virtual void textureTokenIssued(const TextureToken &token);
  // Called when a valid token is revoked, before any map changes.
  virtual void textureTokenRevoked(const TextureToken &token);

  // Every issued number is below it.
  TextureToken maxToken() const { return _maxToken; }
  const QHash<Texture *, TextureToken> &textureTokenMap() const { return _textureToToken; }
  // A released number when one waits (any of them), else the next fresh one.
  TextureToken reserveToken();
  // Releases a number below maxToken() (others are reported and ignored);
  // released numbers at the top lower maxToken() again.
  void deleteToken(const TextureToken &token);
  // Drops every entry of the token: its texture (returned, neither deleted
  // nor revoked), image, load options and colour.
  Texture *forgetToken(const TextureToken &token);
  // Enters a token of a texture, image or colour into the maps.
  void recordTexture(const TextureToken &token, Texture *texture);
  void recordImage(const TextureToken &token, const QString &resolvedPath,
                   const TextureFileInfo &info);
  void recordColor(const TextureToken &token, const QColor &color);
  // The texture registered for a token (null when none); makes nothing.
  Texture *knownTexture(const TextureToken &token) const;
  // The token of a known resolved path or colour, or the invalid token.
  TextureToken knownImage(const QString &resolvedPath) const;
  TextureToken knownColor(const QColor &color) const;

 private:
  TextureManager(const TextureManager &) = delete;
  TextureManager &operator=(const TextureManager &) = delete;
  void storeNullEntries();

  TextureToken _maxToken{0};
  QSet<TextureToken> _freeTokens;
  QHash<TextureToken, Texture *> _tokenToTexture;
  QHash<Texture *, TextureToken> _textureToToken;
  QHash<QString, TextureToken> _imageToToken;
  QHash<TextureToken, QString> _tokenToImage;
  QHash<TextureToken, TextureFileInfo> _tokenToFileInfo;
  QHash<QRgb, TextureToken> _colorToToken;
  QHash<TextureToken, QColor> _tokenToColor;
  QString _textureRoot;
  TexturePool *_texturePool;
};

}  // namespace Velmont::Pyx

#endif
