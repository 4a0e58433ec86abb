// Array2DTextureManager: managed textures copied into layers of a few 2D
// array textures ("slots"), so that a shader reaches any number of them
// through TEXTURE_MANAGER_SLOT_COUNT array samplers (or bindless handles)
// and one token-to-slot map.
//
// Each slot holds textures of one sampling format (internal format, wraps,
// filters, anisotropy, LOD bias) at one size; a texture placed into a slot
// of another size is scaled to it when copied.  bind(tokens) only decides
// where each texture goes (packing); the next program bind makes the slots'
// storage, copies the pending textures (with their mip chains, completed by
// halving) and sends the map as ivec4 uniforms, as a one-dimensional
// GL_RGBA32I texture, or both (setUseSlotMapUniforms,
// setUseSlotMapTexture).  Programs link "Array2DTextureManager.glslc" (or
// the bindless file in bindless mode) and are preprocessed with a
// processor given to setup().
//
// TextureManager::Instance() never makes this manager: a host makes one,
// with its GL context current, and installs it with setInstance() before
// the first Instance() call.  Unlocked; every call needs the context.
#ifndef PYX_GL_ARRAY2DTEXTUREMANAGER_H
#define PYX_GL_ARRAY2DTEXTUREMANAGER_H

#include <QSet>
#include <QVector>

#include <pyx/gl/export.h>
#include <pyx/gl/glfunctions.h>
#include <pyx/gl/texturemanager.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT Array2DTextureManager : public TextureManager {
 public:
  enum BindMode { BindModeSampler = 0, BindModeBindless = 1 };

  // How a slot samples, and its size; internalFormat 0 marks an empty slot.
  struct PYXGL_EXPORT SlotFormat {
    int width = 0;
    int height = 0;
    unsigned int internalFormat = 0;
    unsigned int wrapS = 0;
    unsigned int wrapT = 0;
    unsigned int magFilter = 0;
    unsigned int minFilter = 0;
    float anisotropy = 1.0f;
    float lodBias = 0.0f;

    bool operator==(const SlotFormat &other) const;
    bool operator!=(const SlotFormat &other) const { return !(*this == other); }
    // Equal but for the size (a NaN is never similar).
    bool isSimilar(const SlotFormat &other) const;
  };

  // A token's place, one ivec4 in GLSL: slot (-1 for none), layer and the
  // slot's bindless handle (0 outside bindless mode).
  struct SlotLayerData {
    int slot = -1;
    int layer = 0;
    int handleLow = 0;
    int handleHigh = 0;
    bool operator==(const SlotLayerData &other) const {
      return slot == other.slot && layer == other.layer && handleLow == other.handleLow &&
             handleHigh == other.handleHigh;
    }
  };

  // One slot: its GL_TEXTURE_2D_ARRAY texture (owned) and its layers.
  struct PYXGL_EXPORT SlotData {
    // Empty, with a 1x1 placeholder texture.
    SlotData();
    ~SlotData();
    SlotData(const SlotData &) = delete;
    SlotData &operator=(const SlotData &) = delete;

    // A released layer when one waits (any of them), else the next fresh
    // one; -1 when maxLayers are handed out.
    int allocateLayer();
    // Released layers at the top lower usedLayers; at 0 the slot is empty.
    void releaseLayer(int layer);
    // Takes the format with no layers: at most 64 of them, no more than
    // maxArrayLayers, and no more than fit level 0 in 2 GiB at
    // bytesPerTexel (at least 1).
    void setFormat(const SlotFormat &format, int bytesPerTexel, int maxArrayLayers);
    // Deletes the texture and makes a new 1x1 placeholder.
    void resetTexture();
    bool isUsed() const { return format.internalFormat != 0; }

    int allocatedLayers = 0;
    Texture *texture = nullptr;
    quint64 handle = 0;
    int residentCount = 0;
    SlotFormat format;
    int maxLayers = 0;
    int usedLayers = 0;
    QSet<int> freeLayers;
  };

  // Reads the context's size limits and extensions, and issues the white
  // colour's token (token 0).
  Array2DTextureManager();
  ~Array2DTextureManager() override;

  // Turned into GLSL definitions by the next setup().  Explicit access
  // (slots chosen by comparisons with the constants 0 to 7, so only the
  // first eight are reachable) is used on contexts before GL 4.0 whatever
  // the setting: their GLSL indexes sampler arrays with constants only.
  void setUseExplicitlyArrayAccessInGLSL(bool use) { _useExplicitlyArrayAccessInGLSL = use; }
  void setUseSlotMapUniforms(bool use) { _useSlotMapUniforms = use; }
  void setUseSlotMapTexture(bool use) { _useSlotMapTexture = use; }
  // 8 by default; applies to the next setup() and to slots made later.
  int getMaxSlots() const { return _maxSlots; }
  void setMaxSlots(int count) { _maxSlots = count; }
  // Bindless mode needs GL_ARB_bindless_texture: on a context without it
  // the mode is refused with a warning and the current one kept.
  void setBindMode(BindMode mode);
  BindMode getBindMode() const { return _bindMode; }
  // The current context lists GL_ARB_bindless_texture.
  static bool isBindlessSupported();

  using TextureManager::bind;
  using TextureManager::unbind;
  // Places the texture of every token that has none yet into a slot layer
  // (the copy waits for the next program bind).  A texture that is not a
  // GL_TEXTURE_2D, or whose format has no known texel size, is reported and
  // not placed; one that finds no room is warned about and tried again at
  // the next bind.
  void bind(const QSet<TextureToken> &tokens) override;
  // Does nothing.
  void unbind(const QSet<TextureToken> &tokens) override;
  // Makes missing storage, copies pending textures and sets the program's
  // slot-map, slot and handle uniforms (the program in use when null); a
  // program with none of them is left alone.
  void bind(ShaderProgram *program) override;
  void unbind(ShaderProgram *program) override;
  // Gives the texture's layer back: it is copied again when next placed.
  void dirty(Texture *texture) override;
  void setup(GLSLMacroProcessor *processor) override;
  // "Array2DTextureManagerBindless.glslc" in bindless mode, else
  // "Array2DTextureManager.glslc".
  QString getShaderFile() const override;
  // Deletes the slots, forgets every token and issues the white token again
  // (token 0).
  void clear() override;

 protected:
  using GetTextureHandle = GLuint64(APIENTRY *)(GLuint texture);
  using HandleCall = void(APIENTRY *)(GLuint64 handle);
  using HandleQuery = GLboolean(APIENTRY *)(GLuint64 handle);
  using UniformHandles = void(APIENTRY *)(GLint location, GLsizei count, const GLuint64 *value);

  void textureTokenIssued(const TextureToken &token) override;
  void textureTokenRevoked(const TextureToken &token) override;

  // --- Packing ---------------------------------------------------------------
  // The format with its size clamped to the slot bounds and rounded up to
  // the alignments.
  SlotFormat alignedSlotFormat(const SlotFormat &format) const;
  // A slot layer for a texture of the format: a slot of that very format,
  // an empty slot, the closest similar slot, or a slot emptied by moving
  // its layers into a similar one; slot -1 when none.
  SlotLayerData findSlotLayer(const SlotFormat &format);
  // Moves every token of slot from into slot to (false when from is empty
  // or to runs out of layers; tokens moved by then stay moved).
  bool moveSlotLayers(int from, int to);
  // The indices by slot area, largest first (equal areas keep their order).
  QVector<int> sortSlotsByLargest(const QVector<int> &indices) const;
  // The indices, in order, of slots similar to the format.
  QVector<int> filterSlotsBySimilar(const SlotFormat &format, const QVector<int> &indices) const;
  // The used slot of the largest area (the later on ties); false when no
  // slot is used.
  bool seachForSlotWithLargestXY(SlotData *&slot, int &index) const;
  // The used slot similar to the format, other than skip, with the smallest
  // width-plus-height difference (the earlier on ties); false when none.
  bool searchForSimilarSlot(const SlotFormat &format, SlotData *&slot, int &index,
                            SlotData *skip) const;
  // One debug line describing every slot.
  void dumpSlots() const;

  // --- Storage and copies ----------------------------------------------------
  void setupSlots();
  void deleteSlots();
  // Makes storage for slots that need it and copies the pending textures.
  void updateSlots();
  // Copies one token's texture into its slot layer; false when it has no
  // texture or is empty (it stays pending).
  bool blitTokenToTextureSlot(const TextureToken &token);

  int _maxSlots = 8;
  int _minSlotWidth = 1;
  int _minSlotHeight = 1;
  int _maxSlotWidth = 32768;
  int _maxSlotHeight = 32768;
  int _slotWidthAlignment = 1;
  int _slotHeightAlignment = 1;
  int _bindCount = 0;
  int _slotMapUniformsSize = 128;
  bool _slotMapDirty = true;
  bool _useExplicitlyArrayAccessInGLSL = false;
  bool _useSlotMapUniforms = false;
  bool _useSlotMapTexture = true;
  bool _anisotropySupported = false;
  BindMode _bindMode = BindModeSampler;
  QSet<TextureToken> _pendingTokens;
  Texture *_slotMapTexture = nullptr;
  QVector<SlotLayerData> _textureTokenToSlotLayerData;
  QVector<SlotData *> _slots;
  QVector<int> _slotUnits;
  QVector<quint64> _slotHandles;
  GetTextureHandle _getTextureHandleARB = nullptr;
  HandleCall _makeTextureHandleResidentARB = nullptr;
  HandleCall _makeTextureHandleNonResidentARB = nullptr;
  UniformHandles _uniformHandleui64vARB = nullptr;
  HandleQuery _isTextureHandleResidentARB = nullptr;

 private:
  // GL_MAX_ARRAY_TEXTURE_LAYERS, read at construction.
  int _maxArrayLayers = 64;
  // Texel sizes per internal format, asked once each.
  mutable QHash<unsigned int, int> _texelBytes;
  int texelBytes(unsigned int internalFormat) const;
  bool isResident(quint64 handle) const;
  // Handles are in use: bindless mode with its entry points.
  bool bindless() const;
};

}  // namespace Velmont::Pyx

#endif
