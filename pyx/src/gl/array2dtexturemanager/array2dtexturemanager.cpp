// The array-texture manager: slots, token bookkeeping and packing (see
// pyx/gl/array2dtexturemanager.h).  The GL storage, the copies and the
// program binding are in array2dstorage.cpp.
#include <pyx/gl/array2dtexturemanager.h>

#include <limits.h>
#include <stdlib.h>

#include <pyx/gl/glutilities.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

int widthPlusHeightDifference(const Array2DTextureManager::SlotFormat &a,
                              const Array2DTextureManager::SlotFormat &b) {
  return abs(a.width - b.width) + abs(a.height - b.height);
}

}  // namespace

// --- Slot formats and slots -------------------------------------------------

bool Array2DTextureManager::SlotFormat::operator==(const SlotFormat &other) const {
  return width == other.width && height == other.height && isSimilar(other);
}

bool Array2DTextureManager::SlotFormat::isSimilar(const SlotFormat &other) const {
  return internalFormat == other.internalFormat && wrapS == other.wrapS &&
         wrapT == other.wrapT && magFilter == other.magFilter && minFilter == other.minFilter &&
         anisotropy == other.anisotropy && lodBias == other.lodBias;
}

Array2DTextureManager::SlotData::SlotData() {
  resetTexture();
}

Array2DTextureManager::SlotData::~SlotData() {
  delete texture;
}

int Array2DTextureManager::SlotData::allocateLayer() {
  if (freeLayers.isEmpty()) {
    if (usedLayers >= maxLayers) return -1;
    return usedLayers++;
  }
  auto first = freeLayers.begin();
  const int layer = *first;
  freeLayers.erase(first);
  return layer;
}

void Array2DTextureManager::SlotData::releaseLayer(int layer) {
  freeLayers.insert(layer);
  while (usedLayers > 0 && freeLayers.remove(usedLayers - 1)) usedLayers--;
  if (usedLayers == 0) {
    format.width = 0;
    format.height = 0;
    format.internalFormat = 0;
  }
}

void Array2DTextureManager::SlotData::setFormat(const SlotFormat &newFormat, int bytesPerTexel,
                                               int maxArrayLayers) {
  allocatedLayers = 0;
  usedLayers = 0;
  freeLayers.clear();
  format = newFormat;
  const qint64 layerBytes = qint64(bytesPerTexel) * newFormat.height * newFormat.width;
  const qint64 fit = layerBytes > 0 ? 2147483648LL / layerBytes : 1;
  maxLayers = int(qMax<qint64>(1, qMin<qint64>(qMin<qint64>(64, maxArrayLayers), fit)));
}

// --- Construction and tokens ------------------------------------------------

Array2DTextureManager::Array2DTextureManager() {
  GLint size = INT_MAX;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  _maxSlotWidth = qMin(_maxSlotWidth, int(size));
  _maxSlotHeight = qMin(_maxSlotHeight, int(size));
  size = INT_MAX;
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &size);
  _maxSlotWidth = qMin(_maxSlotWidth, int(size) / 2);
  _maxSlotHeight = qMin(_maxSlotHeight, int(size) / 2);
  GLint layers = 64;
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &layers);
  _maxArrayLayers = layers;
  _anisotropySupported = hasGLExtension("GL_ARB_texture_filter_anisotropic") ||
                         hasGLExtension("GL_EXT_texture_filter_anisotropic");
  if (hasGLExtension("GL_ARB_bindless_texture")) {
    _getTextureHandleARB = reinterpret_cast<GetTextureHandle>(getGLProcAddress("glGetTextureHandleARB"));
    _makeTextureHandleResidentARB =
        reinterpret_cast<HandleCall>(getGLProcAddress("glMakeTextureHandleResidentARB"));
    _makeTextureHandleNonResidentARB =
        reinterpret_cast<HandleCall>(getGLProcAddress("glMakeTextureHandleNonResidentARB"));
    _uniformHandleui64vARB =
        reinterpret_cast<UniformHandles>(getGLProcAddress("glUniformHandleui64vARB"));
    _isTextureHandleResidentARB =
        reinterpret_cast<HandleQuery>(getGLProcAddress("glIsTextureHandleResidentARB"));
  }
  _slotUnits.reserve(32);
  _slotHandles.reserve(32);
  _textureTokenToSlotLayerData.resize(1);
  TextureManager::tokenForColor(QColor(Qt::white));
}

Array2DTextureManager::~Array2DTextureManager() {
  deleteSlots();
  delete _slotMapTexture;
}

bool Array2DTextureManager::isBindlessSupported() {
  return hasGLExtension("GL_ARB_bindless_texture");
}

void Array2DTextureManager::setBindMode(BindMode mode) {
  if (mode == BindModeBindless && !(isBindlessSupported() && _getTextureHandleARB)) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QStringLiteral("Bindless textures are not available on this context: the bind "
                             "mode stays as it is"));
    return;
  }
  _bindMode = mode;
}

bool Array2DTextureManager::bindless() const {
  return _bindMode == BindModeBindless && _getTextureHandleARB;
}

bool Array2DTextureManager::isResident(quint64 handle) const {
  return _isTextureHandleResidentARB && _isTextureHandleResidentARB(handle);
}

int Array2DTextureManager::texelBytes(unsigned int internalFormat) const {
  auto known = _texelBytes.constFind(internalFormat);
  if (known != _texelBytes.constEnd()) return *known;
  return *_texelBytes.insert(internalFormat, bytesFromInternalFormat(internalFormat));
}

void Array2DTextureManager::textureTokenIssued(const TextureToken &token) {
  _pendingTokens.insert(token);
  if (quint64(_textureTokenToSlotLayerData.size()) < token.token + 1) {
    _textureTokenToSlotLayerData.resize(int(token.token + 1));
    _slotMapDirty = true;
  }
}

void Array2DTextureManager::textureTokenRevoked(const TextureToken &token) {
  if (token.token >= quint64(_textureTokenToSlotLayerData.size())) return;
  SlotLayerData &entry = _textureTokenToSlotLayerData[int(token.token)];
  if (entry.slot < 0 || entry.slot >= _slots.size()) return;
  _slots[entry.slot]->releaseLayer(entry.layer);
  entry = SlotLayerData();
  _slotMapDirty = true;
}

void Array2DTextureManager::dirty(Texture *texture) {
  if (!texture) return;
  const TextureToken token = tokenForTexture(texture);
  if (token == TextureToken() || token.token >= quint64(_textureTokenToSlotLayerData.size()))
    return;
  SlotLayerData &entry = _textureTokenToSlotLayerData[int(token.token)];
  if (entry.slot < 0 || entry.slot >= _slots.size() || !_slots[entry.slot]->isUsed()) return;
  _slots[entry.slot]->releaseLayer(entry.layer);
  entry = SlotLayerData();
}

void Array2DTextureManager::clear() {
  deleteSlots();
  _pendingTokens.clear();
  _textureTokenToSlotLayerData.clear();
  _slotUnits.clear();
  _slotHandles.clear();
  TextureManager::clear();
  tokenForColor(QColor(Qt::white));
  _textureTokenToSlotLayerData.resize(1);
}

// --- Placement --------------------------------------------------------------

void Array2DTextureManager::bind(const QSet<TextureToken> &tokens) {
  if (tokens.isEmpty()) return;
  setupSlots();
  for (const TextureToken &token : tokens) {
    if (token == TextureToken()) continue;
    if (!PYX_ASSERT(token.token < quint64(_textureTokenToSlotLayerData.size()),
                    QString::asprintf("Token %llu is not in array %d.",
                                      (unsigned long long)token.token,
                                      int(_textureTokenToSlotLayerData.size()))))
      continue;
    if (_textureTokenToSlotLayerData[int(token.token)].slot >= 0) continue;
    Texture *texture = textureForToken(token);
    if (!texture) continue;
    if (!PYX_ASSERT(GL_TEXTURE_2D == texture->target(),
                    QString::asprintf("Texture %llu is for target 0x%X. Only 0x%X are allowed",
                                      (unsigned long long)token.token, texture->target(),
                                      unsigned(GL_TEXTURE_2D))))
      continue;
    SlotFormat format;
    {
      AutoBinder bound(texture);
      GLint value = 0;
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &value);
      format.width = value;
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &value);
      format.height = value;
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &value);
      format.internalFormat = unsigned(value);
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &value);
      format.wrapS = unsigned(value);
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &value);
      format.wrapT = unsigned(value);
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &value);
      format.magFilter = unsigned(value);
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
      format.minFilter = unsigned(value);
      glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, &format.lodBias);
      if (_anisotropySupported)
        glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, &format.anisotropy);
    }
    _textureTokenToSlotLayerData[int(token.token)] = findSlotLayer(format);
    _pendingTokens.insert(token);
    _slotMapDirty = true;
  }
}

void Array2DTextureManager::unbind(const QSet<TextureToken> &) {}

Array2DTextureManager::SlotFormat Array2DTextureManager::alignedSlotFormat(
    const SlotFormat &format) const {
  auto align = [](int size, int low, int high, int alignment) {
    size = qBound(low, size, high);
    if (alignment > 1 && size % alignment) size += alignment - size % alignment;
    return size;
  };
  SlotFormat aligned = format;
  aligned.width = align(format.width, _minSlotWidth, _maxSlotWidth, _slotWidthAlignment);
  aligned.height = align(format.height, _minSlotHeight, _maxSlotHeight, _slotHeightAlignment);
  return aligned;
}

Array2DTextureManager::SlotLayerData Array2DTextureManager::findSlotLayer(
    const SlotFormat &format) {
  if (format.width == 0 || format.height == 0) return SlotLayerData();
  const SlotFormat aligned = alignedSlotFormat(format);
  auto placed = [this](int index, int layer) {
    const quint64 handle = _slots[index]->handle;
    return SlotLayerData{index, layer, int(quint32(handle)), int(quint32(handle >> 32))};
  };
  // A format of unknown texel size (compressed ones) has no layer
  // capacity: such textures are not placed.  The size query reports each
  // format once.
  const int bytes = texelBytes(aligned.internalFormat);
  if (bytes > 0) {
    for (int i = 0; i < _slots.size(); i++) {
      if (!_slots[i]->isUsed() || _slots[i]->format != aligned) continue;
      const int layer = _slots[i]->allocateLayer();
      if (layer >= 0) return placed(i, layer);
    }
    for (int i = 0; i < _slots.size(); i++) {
      if (_slots[i]->isUsed()) continue;
      _slots[i]->setFormat(aligned, bytes, _maxArrayLayers);
      return placed(i, _slots[i]->allocateLayer());
    }
    SlotData *similar = nullptr;
    int index = 0;
    if (searchForSimilarSlot(aligned, similar, index, nullptr)) {
      const int layer = similar->allocateLayer();
      if (layer >= 0) return placed(index, layer);
    }
    QVector<int> all;
    for (int i = 0; i < _slots.size(); i++) all.append(i);
    QVector<int> candidates = sortSlotsByLargest(all);
    while (!candidates.isEmpty()) {
      const int victim = candidates.takeFirst();
      if (candidates.isEmpty()) break;
      for (int target : filterSlotsBySimilar(_slots[victim]->format, candidates)) {
        if (!moveSlotLayers(victim, target)) continue;
        _slots[victim]->setFormat(aligned, bytes, _maxArrayLayers);
        return placed(victim, _slots[victim]->allocateLayer());
      }
    }
  }
  pyxReport(QtWarningMsg, __FILE__, __LINE__,
            QString::asprintf("%p Failed to find slot or layer (%4dx%-4d) 0x%04X C:0x%04X 0x%04X "
                              "F:0x%04X 0x%04X %4.1f %4.1f\n",
                              static_cast<const void *>(this), format.width, format.height,
                              format.internalFormat, format.wrapS, format.wrapT, format.magFilter,
                              format.minFilter, double(format.anisotropy), double(format.lodBias)));
  return SlotLayerData();
}

bool Array2DTextureManager::moveSlotLayers(int from, int to) {
  SlotData *source = _slots[from];
  SlotData *target = _slots[to];
  if (!source->isUsed()) return false;
  for (int token = 0; token < _textureTokenToSlotLayerData.size(); token++) {
    SlotLayerData &entry = _textureTokenToSlotLayerData[token];
    if (entry.slot != from) continue;
    const int layer = target->allocateLayer();
    if (layer < 0) return false;
    source->releaseLayer(entry.layer);
    entry = SlotLayerData{to, layer, int(quint32(target->handle)),
                          int(quint32(target->handle >> 32))};
    _pendingTokens.insert(TextureToken(quint64(token)));
  }
  _slotMapDirty = true;
  return true;
}

QVector<int> Array2DTextureManager::sortSlotsByLargest(const QVector<int> &indices) const {
  QVector<int> sorted = indices;
  auto area = [this](int index) {
    const SlotFormat &f = _slots[index]->format;
    return qint32(quint32(f.width) * quint32(f.height));
  };
  for (int end = sorted.size(); end > 1; end--)
    for (int i = 1; i < end; i++)
      if (area(sorted[i - 1]) < area(sorted[i])) std::swap(sorted[i - 1], sorted[i]);
  return sorted;
}

QVector<int> Array2DTextureManager::filterSlotsBySimilar(const SlotFormat &format,
                                                         const QVector<int> &indices) const {
  QVector<int> similar;
  for (int index : indices)
    if (_slots[index]->format.isSimilar(format)) similar.append(index);
  return similar;
}

bool Array2DTextureManager::seachForSlotWithLargestXY(SlotData *&slot, int &index) const {
  slot = nullptr;
  index = 0;
  quint64 largest = 0;
  for (int i = 0; i < _slots.size(); i++) {
    const SlotFormat &f = _slots[i]->format;
    if (!_slots[i]->isUsed()) continue;
    const quint64 area = quint64(quint32(f.width)) * quint32(f.height);
    if (slot && area < largest) continue;
    slot = _slots[i];
    index = i;
    largest = area;
  }
  return slot != nullptr;
}

bool Array2DTextureManager::searchForSimilarSlot(const SlotFormat &format, SlotData *&slot,
                                                 int &index, SlotData *skip) const {
  slot = nullptr;
  index = 0;
  int best = 0;
  for (int i = 0; i < _slots.size(); i++) {
    SlotData *candidate = _slots[i];
    if (candidate == skip || !candidate->isUsed() || !candidate->format.isSimilar(format))
      continue;
    const int difference = widthPlusHeightDifference(candidate->format, format);
    if (slot && difference >= best) continue;
    slot = candidate;
    index = i;
    best = difference;
  }
  return slot != nullptr;
}

void Array2DTextureManager::dumpSlots() const {
  QString line = QString::asprintf("%p", static_cast<const void *>(this));
  for (int i = 0; i < _slots.size(); i++) {
    const SlotData *slot = _slots[i];
    line += QString::asprintf(" %d", i);
    if (slot->isUsed())
      line += QString::asprintf(" {0x%04X (%4dx%4d),%2d:%2d<%2d}", slot->format.internalFormat,
                                slot->format.width, slot->format.height, slot->usedLayers,
                                slot->allocatedLayers, slot->maxLayers);
    else
      line += QStringLiteral(" {UNUSED}");
  }
  qDebug("%s", line.toLocal8Bit().constData());
}

}  // namespace Velmont::Pyx
