// The sampler-slot texture manager (see pyx/gl/samplertexturemanager.h).
#include <pyx/gl/samplertexturemanager.h>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Both names are repeated as plain literals in bindSlots for the case without a ShaderProgram, so
// a rename has to touch both places.
const QString kSlotMapName = QStringLiteral("u_TextureTokenManagedTextureSlotMap");
// The [0] asks for the location of the array's first element, from which glUniform1iv fills the
// following ones.
const QString kSlotsName = QStringLiteral("u_ManagedTextureSlots[0]");

// A texture without an image, nearest filtering, made while bound.
Texture *makeSlotTexture(bool clampToEdge) {
  Texture *texture = new Texture(nullptr);
  texture->setTarget(GL_TEXTURE_2D);
  AutoBinder bound(texture);
  // Integer textures such as the GL_R32I slot map are incomplete under linear filtering, and the
  // default minification filter expects mipmaps that are not made here.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  if (clampToEdge) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  return texture;
}

}  // namespace

SamplerTextureManager::SamplerTextureManager() : SamplerTextureManager(true) {}

SamplerTextureManager::SamplerTextureManager(bool issueWhiteToken) {
  _slotUnits.reserve(32);
  _slotUseCounts.reserve(32);
  // Without the white token here, the first fallback to white issues it on demand.
  if (issueWhiteToken) TextureManager::tokenForColor(QColor(Qt::white));
}

SamplerTextureManager::~SamplerTextureManager() {
  // _boundEmptySlotTexture is a second pointer to _emptySlotTexture, set while that is bound. It
  // is unbound through the one and deleted through the other.
  if (_boundEmptySlotTexture) _boundEmptySlotTexture->unbind();
  dropSlotMapTexture();
  delete _emptySlotTexture;
}

void SamplerTextureManager::setup(GLSLMacroProcessor *processor) {
  TextureManager::setup(processor);
  if (!processor) return;
  processor->addDefine(QStringLiteral("TEXTURE_MANAGER_SAMPLER"), QStringLiteral("1"));
  processor->addDefine(QStringLiteral("TEXTURE_MANAGER_SLOT_COUNT"), QString::number(_maxSlots));
  _slotMapDirty = true;
}

QString SamplerTextureManager::getShaderFile() const {
  return QStringLiteral("TextureManager.glslc");
}

// The map holds one texel per token number below maxToken(), so a new token can change its width:
// with tokens 0, 1 and 2 issued it is 3 texels wide. The old texture is dropped and bindSlots
// makes another on its next run.
void SamplerTextureManager::textureTokenIssued(const TextureToken &) {
  dropSlotMapTexture();
  _tokenSlots.resize(int(maxToken().token));
  _slotMapDirty = true;
}

void SamplerTextureManager::dropSlotMapTexture() {
  if (_slotMapTexture && _slotMapBound) _slotMapTexture->unbind();
  _slotMapBound = false;
  delete _slotMapTexture;
  _slotMapTexture = nullptr;
}

// --- Slots -------------------------------------------------------------------

int SamplerTextureManager::bindSlot(Texture *texture) {
  // A slot is an index into _slotUnits, whose entry is the texture unit the shader samples. With
  // units {4, 7} and use counts {1, 0}, a texture on unit 7 takes slot 1 again, while one on unit
  // 9 finds no match and overwrites the idle slot 1. A failed bind takes no slot.
  if (!texture->bind()) return -1;
  const int unit = texture->unit();
  int slot = _slotUnits.indexOf(unit);
  if (slot >= 0) {
    _slotUseCounts[slot]++;
    return slot;
  }
  slot = _slotUseCounts.indexOf(0);
  if (slot >= 0) {
    _slotUnits[slot] = unit;
    _slotUseCounts[slot] = 1;
    return slot;
  }
  // The list may grow past _maxSlots here; bindSlots warns about it and caps what it sends.
  _slotUnits.append(unit);
  _slotUseCounts.append(1);
  return _slotUnits.size() - 1;
}

void SamplerTextureManager::unbindSlot(Texture *texture) {
  // The unit is read before the unbind that may give it up. A slot whose count falls to 0 stays in
  // the list, because removing it would shift the later slots that _tokenSlots refers to.
  const int slot = _slotUnits.indexOf(texture->unit());
  if (slot >= 0 && slot < _slotUseCounts.size() && _slotUseCounts[slot] > 0)
    _slotUseCounts[slot]--;
  texture->unbind();
}

// Call this before bind(ShaderProgram *), which uploads the slots recorded here. Tokens that share
// a texture each add a use, and unbind with the same set takes each one back.
void SamplerTextureManager::bind(const QSet<TextureToken> &tokens) {
  for (const TextureToken &token : tokens) {
    // This can load the image now, and on failure issue the white token, which resizes
    // _tokenSlots.
    Texture *texture = textureForToken(token);
    if (!texture) continue;
    const int slot = bindSlot(texture);
    if (slot < 0) continue;
    // The entry of the texture's own token: a request that fell back to
    // another texture (the white one for an image that did not load)
    // updates that one's entry.
    auto registered = textureTokenMap().constFind(texture);
    if (registered == textureTokenMap().constEnd()) continue;
    const quint64 id = registered->token & 0xFFFFFFFFu;
    if (id >= quint64(_tokenSlots.size())) continue;
    // Only a changed slot marks the map dirty, so binding the same textures to the same slots
    // again costs no upload.
    if (_tokenSlots[int(id)] != slot) {
      _tokenSlots[int(id)] = slot;
      _slotMapDirty = true;
    }
  }
}

void SamplerTextureManager::unbind(const QSet<TextureToken> &tokens) {
  for (const TextureToken &token : tokens)
    if (Texture *texture = textureForToken(token)) unbindSlot(texture);
}

void SamplerTextureManager::bindSlots(ShaderProgram *program, int internalFormat,
                                      unsigned int format, unsigned int type, int width,
                                      const void *texels) {
  // Both textures are made at the first bind rather than in the constructor, since making them
  // issues GL calls.
  if (!_emptySlotTexture) _emptySlotTexture = makeSlotTexture(false);
  if (!_slotMapTexture) _slotMapTexture = makeSlotTexture(true);
  // glTexImage2D writes to the texture on the active unit, so a map that is still bound has its
  // unit made active again.
  if (!_slotMapBound)
    _slotMapBound = _slotMapTexture->bind();
  else
    glActiveTexture(GL_TEXTURE0 + GLenum(_slotMapTexture->unit()));
  // If the bind failed the map stays dirty, and the next call tries the upload again.
  if (_slotMapBound && _slotMapDirty) {
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, 1, 0, format, type, texels);
    _slotMapDirty = false;
  }

  int mapLocation = -1, slotsLocation = -1;
  if (program) {
    mapLocation = program->getUniformLocation(kSlotMapName);
    slotsLocation = program->getUniformLocation(kSlotsName);
  } else {
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    mapLocation = glGetUniformLocation(GLuint(current), "u_TextureTokenManagedTextureSlotMap");
    slotsLocation = glGetUniformLocation(GLuint(current), "u_ManagedTextureSlots[0]");
  }
  // glUniform calls act on the program in use, so a program passed in has to be the current one.
  // GL ignores a location of -1, which covers shaders without these uniforms.
  if (_slotMapBound) glUniform1i(mapLocation, _slotMapTexture->unit());

  const int n = _slotUnits.size();
  // With _maxSlots at 16 and 3 slots, the list is padded to 16 and 16 units are sent. With 20
  // slots nothing is padded, count is 16 and the last 4 are left out.
  int count = n;
  if (n > _maxSlots) {
    qWarning("Requesting %d texture slots but only %d available. Rendering will be incorrect!", n,
             _maxSlots);
    count = _maxSlots;
  }
  auto placeholderUnit = [this] {
    if (!_boundEmptySlotTexture && _emptySlotTexture->bind())
      _boundEmptySlotTexture = _emptySlotTexture;
    return _emptySlotTexture->unit();
  };
  // The padding below repeats the last entry, so an empty list first needs one.
  if (n == 0) {
    _slotUnits.append(placeholderUnit());
  } else {
    // The old unit of an idle slot may hold some other texture by now.
    for (int slot = 0; slot < n; slot++)
      if (_slotUseCounts[slot] < 1) _slotUnits[slot] = placeholderUnit();
  }
  while (_slotUnits.size() < _maxSlots) _slotUnits.append(_slotUnits.last());
  // Every sampler of the array is set, the padding included: one left at
  // its old unit could meet a texture of another type there.
  glUniform1iv(slotsLocation, qMax(count, qMin(_maxSlots, _slotUnits.size())),
               _slotUnits.constData());
  // Cuts the padding off again, so that bindSlot does not find it and both slot lists keep the
  // same length.
  _slotUnits.resize(n);
}

// Undoes what bindSlots bound and keeps the two textures for the next time. The textures of the
// tokens stay bound until unbind is called with their set.
void SamplerTextureManager::unbindSlots() {
  if (_boundEmptySlotTexture) {
    _boundEmptySlotTexture->unbind();
    _boundEmptySlotTexture = nullptr;
  }
  if (_slotMapTexture && _slotMapBound) {
    _slotMapTexture->unbind();
    _slotMapBound = false;
  }
}

void SamplerTextureManager::clearSlots() {
  // The two lists run in parallel and are emptied together. No texture is unbound here.
  _slotUnits.clear();
  _slotUseCounts.clear();
  _slotUnits.reserve(32);
  _slotUseCounts.reserve(32);
}

void SamplerTextureManager::bind(ShaderProgram *program) {
  const int width = int(maxToken().token);
  // The upload reads width integers from this array, so a shorter one has to grow first.
  if (_tokenSlots.size() < width) _tokenSlots.resize(width);
  bindSlots(program, GL_R32I, GL_RED_INTEGER, GL_INT, width, _tokenSlots.constData());
}

void SamplerTextureManager::unbind(ShaderProgram *) {
  unbindSlots();
}

void SamplerTextureManager::clear() {
  clearSlots();
  _tokenSlots.clear();
  tokenForColor(QColor(Qt::white));
  TextureManager::clear();
}

}  // namespace Velmont::Pyx
