// SamplerTextureManager: managed textures reached from GLSL through a
// fixed-length array of 2D samplers ("slots") on contexts without bindless
// textures.  It is what TextureManager::Instance() makes there, with 16
// slots.
//
// A frame uses it in this order: the owners of the textures call
// bind(tokens) with the tokens the next draws need, which binds each
// texture to a texture unit and gives it a slot; the pass calls
// bind(program) with its program in use, which uploads the token-to-slot
// map (a one-row GL_R32I texture indexed by token number, sent again only
// after a change) and the slots' units; it draws, calls unbind(program),
// and the owners call unbind(tokens).  Programs include
// "TextureManager.glslh", link "TextureManager.glslc" (getShaderFile) and
// are preprocessed with a processor given to setup().
//
// Unlocked; every call needs the GL context current.
#ifndef PYX_GL_SAMPLERTEXTUREMANAGER_H
#define PYX_GL_SAMPLERTEXTUREMANAGER_H

#include <QVector>

#include <pyx/gl/export.h>
#include <pyx/gl/texturemanager.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT SamplerTextureManager : public TextureManager {
 public:
  // Issues the white colour's token first (token 0).
  SamplerTextureManager();
  // Also deletes the slot-map texture and the placeholder.
  ~SamplerTextureManager() override;

  using TextureManager::bind;
  using TextureManager::unbind;
  // Binds the texture of every token that has one and gives it a slot: the
  // slot holding its unit, else the first free slot, else a new one; the
  // token's map entry takes the slot.
  void bind(const QSet<TextureToken> &tokens) override;
  // Gives back the slots of the tokens' textures and unbinds them.
  void unbind(const QSet<TextureToken> &tokens) override;
  // Sets "u_TextureTokenManagedTextureSlotMap" and "u_ManagedTextureSlots"
  // of the program (the one in use when null); free slots show an empty
  // placeholder.  More slots in use than getMaxSlots() is a warning: the
  // later ones are not sent.
  void bind(ShaderProgram *program) override;
  void unbind(ShaderProgram *program) override;
  // Adds TEXTURE_MANAGER_SAMPLER and TEXTURE_MANAGER_SLOT_COUNT.
  void setup(GLSLMacroProcessor *processor) override;
  // "TextureManager.glslc".
  QString getShaderFile() const override;
  void clear() override;

  // The length of the GLSL slot array; a change reaches GLSL through the
  // next setup() and a rebuilt program.  8 by default.
  int getMaxSlots() const { return _maxSlots; }
  void setMaxSlots(int count) { _maxSlots = count; }

 protected:
  // For a manager that issues its own first token.
  explicit SamplerTextureManager(bool issueWhiteToken);
  void textureTokenIssued(const TextureToken &token) override;

  // The slot machinery, shared with the bindless manager.  bindSlot binds
  // the texture and returns the slot it now holds (-1 when it cannot be
  // bound); unbindSlot gives it back and unbinds the texture.
  int bindSlot(Texture *texture);
  void unbindSlot(Texture *texture);
  // bind(program) and unbind(program) with a map of width texels of the
  // given GL formats.
  void bindSlots(ShaderProgram *program, int internalFormat, unsigned int format,
                 unsigned int type, int width, const void *texels);
  void unbindSlots();
  // Empties the slots.
  void clearSlots();
  // Deletes the map texture (unbinding it first when a program bind holds
  // it), so that the next program bind makes it at the new width.
  void dropSlotMapTexture();

  bool _slotMapDirty = true;
  int _maxSlots = 8;
  Texture *_slotMapTexture = nullptr;
  QVector<int> _tokenSlots;
  QVector<int> _slotUnits;
  QVector<int> _slotUseCounts;
  Texture *_emptySlotTexture = nullptr;
  Texture *_boundEmptySlotTexture = nullptr;

 private:
  bool _slotMapBound = false;
};

}  // namespace Velmont::Pyx

#endif
