// The array-texture manager's GL side: slot storage, copies into slot
// layers, the program binding and the GLSL definitions (see
// pyx/gl/array2dtexturemanager.h).
#include <pyx/gl/array2dtexturemanager.h>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// A source texture declaring more levels than this (GL's default maximum
// level is 1000) contributes only its level 0.
constexpr int kMaxSourceLevel = 20;

// The names of the uniforms a program may have, made once.
struct UniformNames {
  QString mapSample = QStringLiteral("u_TextureTokenManagedTextureSlotMapSample");
  QString mapUniforms = QStringLiteral("u_TextureTokenManagedTextureSlotMapUniforms[0]");
  QString slotUnits = QStringLiteral("u_ManagedTextureSlots[0]");
  QString handles = QStringLiteral("u_ManagedTextureHandles[0]");
};

const UniformNames &names() {
  static const UniformNames *made = new UniformNames;
  return *made;
}

struct Locations {
  int mapSample = -1, mapUniforms = -1, slotUnits = -1, handles = -1;
  bool any() const { return mapSample >= 0 || mapUniforms >= 0 || slotUnits >= 0 || handles >= 0; }
};

// The locations in the program (the one in use when null); the uniform
// form of the map only when asked for.
Locations findLocations(ShaderProgram *program, bool bindless, bool withUniformMap) {
  const UniformNames &n = names();
  Locations l;
  if (program) {
    l.mapSample = program->getUniformLocation(n.mapSample);
    if (withUniformMap) l.mapUniforms = program->getUniformLocation(n.mapUniforms);
    if (bindless)
      l.handles = program->getUniformLocation(n.handles);
    else
      l.slotUnits = program->getUniformLocation(n.slotUnits);
    return l;
  }
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  const GLuint id = GLuint(current);
  l.mapSample = glGetUniformLocation(id, n.mapSample.toLatin1().constData());
  l.mapUniforms = glGetUniformLocation(id, n.mapUniforms.toLatin1().constData());
  if (bindless)
    l.handles = glGetUniformLocation(id, n.handles.toLatin1().constData());
  else
    l.slotUnits = glGetUniformLocation(id, n.slotUnits.toLatin1().constData());
  return l;
}

GLint levelSize(GLenum target, int level, GLenum which) {
  GLint value = 0;
  glGetTexLevelParameteriv(target, level, which, &value);
  return value;
}

}  // namespace

void Array2DTextureManager::SlotData::resetTexture() {
  delete texture;
  texture = new Texture(nullptr);
  texture->setTarget(GL_TEXTURE_2D_ARRAY);
  AutoBinder bound(texture);
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, 1, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameterf(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_LOD_BIAS, 0.0f);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_LOD, 0);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LOD, 0);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
}

void Array2DTextureManager::setupSlots() {
  if (!_slots.isEmpty()) return;
  for (int i = 0; i < _maxSlots; i++) _slots.append(new SlotData);
  _slotUnits.fill(0, _maxSlots);
  _slotHandles.fill(0, _maxSlots);
}

void Array2DTextureManager::deleteSlots() {
  for (SlotData *slot : qAsConst(_slots)) {
    if (slot->handle) {
      if (isResident(slot->handle) && _makeTextureHandleNonResidentARB)
        _makeTextureHandleNonResidentARB(slot->handle);
      slot->handle = 0;
      slot->residentCount = 0;
    }
    delete slot;
  }
  _slots.clear();
}

void Array2DTextureManager::updateSlots() {
  setupSlots();
  for (int index = 0; index < _slots.size(); index++) {
    SlotData *slot = _slots[index];
    if (!slot->isUsed()) continue;
    if (slot->allocatedLayers != 0) {
      if (slot->usedLayers <= slot->allocatedLayers) continue;
      // New storage loses every layer: all of the slot's tokens are copied
      // again.
      for (int token = 0; token < _textureTokenToSlotLayerData.size(); token++)
        if (_textureTokenToSlotLayerData[token].slot == index)
          _pendingTokens.insert(TextureToken(quint64(token)));
    }
    if (slot->handle) {
      // A texture with a handle cannot be given new storage.
      if (isResident(slot->handle) && _makeTextureHandleNonResidentARB)
        _makeTextureHandleNonResidentARB(slot->handle);
      slot->handle = 0;
      slot->residentCount = 0;
      slot->resetTexture();
    }
    const SlotFormat &format = slot->format;
    AutoBinder bound(slot->texture);
    int levels = 0;
    for (int w = format.width, h = format.height; w > 0 && h > 0; w /= 2, h /= 2, levels++)
      glTexImage3D(GL_TEXTURE_2D_ARRAY, levels, GLint(format.internalFormat), w, h,
                   slot->usedLayers, 0, formatFromInternalFormat(format.internalFormat),
                   typeFromInternalFormat(format.internalFormat), nullptr);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GLint(format.magFilter));
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GLint(format.minFilter));
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GLint(format.wrapS));
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GLint(format.wrapT));
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_LOD_BIAS, GLint(format.lodBias));
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_LOD, 0);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LOD, levels - 1);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, levels - 1);
    if (_anisotropySupported)
      glTexParameterf(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_ANISOTROPY, format.anisotropy);
    glFlush();
    if (bindless()) {
      slot->handle = _getTextureHandleARB(slot->texture->textureID());
      for (SlotLayerData &entry : _textureTokenToSlotLayerData) {
        if (entry.slot != index) continue;
        entry.handleLow = int(quint32(slot->handle));
        entry.handleHigh = int(quint32(slot->handle >> 32));
        _slotMapDirty = true;
      }
    }
    slot->allocatedLayers = slot->usedLayers;
  }
  for (auto it = _pendingTokens.begin(); it != _pendingTokens.end();) {
    if (blitTokenToTextureSlot(*it))
      it = _pendingTokens.erase(it);
    else
      ++it;
  }
}

bool Array2DTextureManager::blitTokenToTextureSlot(const TextureToken &token) {
  if (token.token >= quint64(_textureTokenToSlotLayerData.size())) return true;
  const SlotLayerData entry = _textureTokenToSlotLayerData[int(token.token)];
  if (entry.slot < 0 || entry.slot >= _slots.size()) return true;
  const SlotData *slot = _slots[entry.slot];
  Texture *source = textureForToken(token);
  if (!source) return false;
  glFlush();
  AutoBinder bound(source);
  const GLenum target = source->target();
  const int width = levelSize(target, 0, GL_TEXTURE_WIDTH);
  const int height = levelSize(target, 0, GL_TEXTURE_HEIGHT);
  if (width == 0 || height == 0) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QString::asprintf("%p Ignoring texture of size (%dx%d), not blitted into array2D",
                                static_cast<const void *>(this), width, height));
    return false;
  }
  GLint maxLevel = 0;
  glGetTexParameteriv(target, GL_TEXTURE_MAX_LEVEL, &maxLevel);
  if (maxLevel > kMaxSourceLevel) maxLevel = 0;

  GLint saved = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved);
  GLuint framebuffers[2] = {0, 0};
  glGenFramebuffers(2, framebuffers);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[0]);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers[1]);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glDrawBuffer(GL_COLOR_ATTACHMENT0);
  const GLuint destination = slot->texture->textureID();

  // The source's own levels, each scaled to the destination level.  A level
  // the source does not have ends them: the rest of the chain is made from
  // the destination's own last level.
  int level = 0;
  int w = slot->format.width, h = slot->format.height, pw = w, ph = h;
  for (; level <= maxLevel && w > 0 && h > 0; level++, pw = w, ph = h, w /= 2, h /= 2) {
    const int sw = levelSize(target, level, GL_TEXTURE_WIDTH);
    const int sh = levelSize(target, level, GL_TEXTURE_HEIGHT);
    if (sw <= 0 || sh <= 0) break;
    glFramebufferTexture(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, source->textureID(), level);
    glFramebufferTextureLayer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, destination, level,
                              entry.layer);
    glBlitFramebuffer(0, 0, sw, sh, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  }
  for (; level > 0 && w > 0 && h > 0; level++, pw = w, ph = h, w /= 2, h /= 2) {
    glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, destination, level - 1,
                              entry.layer);
    glFramebufferTextureLayer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, destination, level,
                              entry.layer);
    glBlitFramebuffer(0, 0, pw, ph, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, GLuint(saved));
  glDeleteFramebuffers(2, framebuffers);
  glFlush();
  return true;
}

// --- Programs ---------------------------------------------------------------

void Array2DTextureManager::bind(ShaderProgram *program) {
  const bool handles = bindless();
  const Locations l = findLocations(program, handles, true);
  if (!l.any()) return;
  _bindCount++;
  updateSlots();
  if (handles) {
    for (SlotData *slot : qAsConst(_slots)) {
      if (!slot->texture || !slot->handle) continue;
      if (!isResident(slot->handle) && _makeTextureHandleResidentARB)
        _makeTextureHandleResidentARB(slot->handle);
      slot->residentCount++;
    }
  }
  if (l.mapUniforms >= 0)
    glUniform4iv(l.mapUniforms, qMin(_textureTokenToSlotLayerData.size(), _slotMapUniformsSize),
                 reinterpret_cast<const GLint *>(_textureTokenToSlotLayerData.constData()));
  if (l.mapSample >= 0) {
    if (!_slotMapTexture) {
      _slotMapTexture = new Texture(nullptr);
      _slotMapTexture->setTarget(GL_TEXTURE_1D);
      AutoBinder bound(_slotMapTexture);
      glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    if (_slotMapTexture->bind()) {
      if (_slotMapDirty) {
        glTexImage1D(GL_TEXTURE_1D, 0, GL_RGBA32I, _textureTokenToSlotLayerData.size(), 0,
                     GL_RGBA_INTEGER, GL_INT, _textureTokenToSlotLayerData.constData());
        _slotMapDirty = false;
      }
      glUniform1i(l.mapSample, _slotMapTexture->unit());
    }
  }
  if (l.handles >= 0) {
    _slotHandles.resize(_slots.size());
    for (int i = 0; i < _slots.size(); i++) _slotHandles[i] = _slots[i]->handle;
    glUniform2uiv(l.handles, _slotHandles.size(),
                  reinterpret_cast<const GLuint *>(_slotHandles.constData()));
  }
  if (l.slotUnits >= 0) {
    _slotUnits.resize(_slots.size());
    for (int i = 0; i < _slots.size(); i++) {
      _slots[i]->texture->bind();
      _slotUnits[i] = _slots[i]->texture->unit();
    }
    glUniform1iv(l.slotUnits, _slotUnits.size(), _slotUnits.constData());
  }
}

void Array2DTextureManager::unbind(ShaderProgram *program) {
  if (_bindCount == 0) return;
  const Locations l = findLocations(program, bindless(), program == nullptr);
  if (!l.any()) return;
  _bindCount--;
  if (bindless())
    for (SlotData *slot : qAsConst(_slots))
      if (slot->residentCount > 0) slot->residentCount--;
  if (l.slotUnits >= 0)
    for (SlotData *slot : qAsConst(_slots)) slot->texture->unbind();
  if (l.mapSample >= 0 && _slotMapTexture) _slotMapTexture->unbind();
}

void Array2DTextureManager::setup(GLSLMacroProcessor *processor) {
  if (!processor) return;
  TextureManager::setup(processor);
  processor->addDefine(QStringLiteral("TEXTURE_MANAGER_ARRAY2D"), QStringLiteral("1"));
  processor->addDefine(QStringLiteral("TEXTURE_MANAGER_SLOT_COUNT"), QString::number(_maxSlots));
  processor->addDefine(QStringLiteral("TEXTURE_MANAGER_ARRAY2D_UNIFORMS_SIZE"),
                       QString::number(_slotMapUniformsSize));
  if (_useSlotMapUniforms)
    processor->addDefine(QStringLiteral("TEXTURE_MANAGER_ARRAY2D_SLOT_MAP_USE_UNIFORMS"),
                         QStringLiteral("1"));
  if (_useSlotMapTexture)
    processor->addDefine(QStringLiteral("TEXTURE_MANAGER_ARRAY2D_SLOT_MAP_USE_TEXTURE"),
                         QStringLiteral("1"));
  // Before GL 4.0 (GLSL 1.50 here) a sampler array takes constant indices
  // only: the slots are then chosen by comparisons, whatever the setting.
  const bool gl4 = openGlVersionSupported(4, 0);
  if (_useExplicitlyArrayAccessInGLSL || !gl4)
    processor->addDefine(QStringLiteral("TEXTURE_ARRAY_ARRAY2D_EXPLICIT_ARRAY_ACCESS"),
                         QStringLiteral("1"));
  if (gl4) {
    processor->addDefine(QStringLiteral("TEXTURE_MANAGER_ARRAY2D_SUPPORTS_TEXTURE_QUERY_LOD"),
                         QStringLiteral("1"));
    processor->addMacro(QStringLiteral("TEXTURE_MANAGER_ARRAY2D_GLSL_VERSION"),
                        QStringLiteral("#version %1").arg(400));
  }
}

QString Array2DTextureManager::getShaderFile() const {
  return _bindMode == BindModeBindless ? QStringLiteral("Array2DTextureManagerBindless.glslc")
                                       : QStringLiteral("Array2DTextureManager.glslc");
}

}  // namespace Velmont::Pyx
