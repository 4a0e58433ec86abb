// BindlessTextureManager: the texture manager of contexts with bindless
// textures (GL_ARB_bindless_texture, or GL_NV_bindless_texture).
//
// A read-only texture (an image file, a colour, a texture marked read-only)
// gets its own 64-bit bindless handle as its token, so a shader samples it
// straight from the token; bind(tokens) makes such handles resident and
// unbind(tokens) non-resident again (residency is not counted).  A writable
// texture gets a bound token, whose high 32 bits are all ones and whose low
// 32 bits are an id of the token counter, and is reached through the slot
// machinery of SamplerTextureManager: a slot of the sampler array and a
// one-row GL_RGBA32UI map indexed by id.  Programs link
// "BindlessTextureManager.glslc".
//
// A texture for which the driver gives no handle (0), and every texture of
// a manager made on a context without bindless textures (reported at
// construction), gets a bound token instead.
//
// Unlocked; every call needs the GL context current.
#ifndef PYX_GL_BINDLESSTEXTUREMANAGER_H
#define PYX_GL_BINDLESSTEXTUREMANAGER_H

#include <QVector>

#include <pyx/gl/export.h>
#include <pyx/gl/glfunctions.h>
#include <pyx/gl/samplertexturemanager.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT BindlessTextureManager : public SamplerTextureManager {
 public:
  // One texel of the map: the slot of a bound token (0xFFFFFFFF for none).
  struct Entry {
    quint32 slot = 0xFFFFFFFFu;
    quint32 handleLow = 0;
    quint32 handleHigh = 0;
    quint32 reserved = 0;
  };

  // Takes the ARB entry points when the context lists the ARB extension,
  // else the NV ones; then issues the white colour's token.
  BindlessTextureManager();
  ~BindlessTextureManager() override;

  // Whether the current context offers bindless textures, either extension.
  static bool isSupported();

  using TextureManager::bind;
  using TextureManager::unbind;
  // The texture registered for the token, or null; it makes none.
  Texture *textureForToken(const TextureToken &token) override;
  // The handle of a read-only texture, a new bound token otherwise.
  TextureToken tokenForTexture(Texture *texture) override;
  // Loads the file at once; one that does not load gives the white token
  // and records nothing.
  TextureToken tokenForImage(const QString &path, const TextureFileInfo &info) override;
  TextureToken tokenForColor(const QColor &color) override;
  // Forgets the token's entries, deletes a managed texture and gives a
  // bound token's id back; handles are not made non-resident here.
  void deleteTexture(const TextureToken &token) override;
  using TextureManager::deleteTexture;
  void bind(const QSet<TextureToken> &tokens) override;
  void unbind(const QSet<TextureToken> &tokens) override;
  void bind(ShaderProgram *program) override;
  void unbind(ShaderProgram *program) override;
  // Adds TEXTURE_MANAGER_BINDLESS, TEXTURE_MANAGER_SLOT_COUNT and
  // TEXTURE_MANAGER_BINDLESS_NV or TEXTURE_MANAGER_BINDLESS_ARB.
  void setup(GLSLMacroProcessor *processor) override;
  // "BindlessTextureManager.glslc".
  QString getShaderFile() const override;
  void clear() override;

 protected:
  using GetTextureHandle = GLuint64(APIENTRY *)(GLuint texture);
  using HandleCall = void(APIENTRY *)(GLuint64 handle);
  using HandleQuery = GLboolean(APIENTRY *)(GLuint64 handle);

  void textureTokenIssued(const TextureToken &token) override;
  // The high 32 bits are not all ones.
  bool isBindlessToken(const TextureToken &token) const;
  // The token a new texture gets: its handle when it is read-only and the
  // driver gives one, else a bound token.
  TextureToken newToken(Texture *texture);

  bool _arbBindless = false;
  bool _nvBindless = false;
  QVector<Entry> _tokenEntries;
  GetTextureHandle _getTextureHandle = nullptr;
  HandleCall _makeTextureHandleResident = nullptr;
  HandleCall _makeTextureHandleNonResident = nullptr;
  HandleQuery _isTextureHandleResident = nullptr;
};

}  // namespace Velmont::Pyx

#endif
