// Framebuffers and their attachments (see pyx/gl/framebufferobject.h).
#include <pyx/gl/framebufferobject.h>

#include <pyx/gl/glutilities.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Manages a GL framebuffer name and records which texture and mip level sit at each attachment
// point. Attaching and detaching need the framebuffer bound, and the checks read the object's own
// flag, kept by bind and unbind, not GL's state. attach, attachLayers and attach3D differ by
// texture target and end in record, which keeps the maps, the list of colour points and the
// counters in step; detach undoes the entry. setDrawBuffers hands the colour points to GL, so it
// comes after attaching. The counters are shared by all framebuffers.
int g_numAlive = 0;
// Counts attach operations since the last reset, including attachUpdate calls that find nothing to
// change.
int g_numFBOTextures = 0;
// Raised in record and lowered in detach; replacing a texture through attachUpdate leaves it as it
// is.
int g_numActiveFBOTextures = 0;

// Whatever is not a depth or stencil point counts as colour; the value is not checked against the
// range of colour points.
bool isColorPoint(unsigned int point) {
  return point != GL_DEPTH_ATTACHMENT && point != GL_STENCIL_ATTACHMENT &&
         point != GL_DEPTH_STENCIL_ATTACHMENT;
}

// The targets attach() leaves to attachLayers() and attach3D().
bool isLayeredTarget(unsigned int target) {
  return target == GL_TEXTURE_3D || target == GL_PROXY_TEXTURE_3D ||
         target == GL_TEXTURE_2D_ARRAY || target == GL_PROXY_TEXTURE_2D_ARRAY;
}

QString attachRefusal(unsigned int target) {
  return QString::asprintf(
      "Texture Target 0x%X is not supported by FramebufferObject::attach() use "
      "FramebufferObject::attach3D()",
      target);
}

}  // namespace

FramebufferObject::FramebufferObject(QObject *parent) : QObject(parent) {
  create();
}

// Takes over an existing name instead of generating one. The destructor deletes it just like a
// generated name, so the caller must not delete it too.
FramebufferObject::FramebufferObject(unsigned int fbo, QObject *parent)
    : QObject(parent), _fbo(fbo) {
  g_numAlive++;
}

FramebufferObject::~FramebufferObject() {
  destroy();
}

int FramebufferObject::NumAlive() {
  return g_numAlive;
}

int FramebufferObject::NumFBOTextures() {
  return g_numFBOTextures;
}

int FramebufferObject::NumActiveFBOTextures() {
  return g_numActiveFBOTextures;
}

// Resets the operation count only; the active count stays, since the textures remain attached.
void FramebufferObject::ResetNumFBOTextures() {
  g_numFBOTextures = 0;
}

bool FramebufferObject::create() {
  // Generating over a name already held would lose the old one, so create works only on an empty
  // object.
  if (!PYX_ASSERT(0u == this->_fbo, QStringLiteral("Framebuffer Object is not NULL on create")))
    return false;
  if (!PYX_ASSERT(false == this->_fboBound,
                  QStringLiteral("Framebuffer Object is already bound on create")))
    return false;
  glGenFramebuffers(1, &_fbo);
  g_numAlive++;
  return true;
}

bool FramebufferObject::destroy() {
  // Unbind first: while the object is marked as bound, the name is not deleted.
  if (!PYX_ASSERT(false == this->_fboBound,
                  QStringLiteral("Framebuffer Object is already bound on destroy")))
    return false;
  if (_fbo != 0) {
    glDeleteFramebuffers(1, &_fbo);
    g_numAlive--;
  }
  return true;
}

void FramebufferObject::setFBO(unsigned int fbo) {
  if (fbo == 0 && _fbo != 0) g_numAlive--;
  _fbo = fbo;
}

// Bindings do not nest: a second bind without an unbind between them is refused.
bool FramebufferObject::bind() {
  if (!PYX_ASSERT(0u != this->_fbo, QStringLiteral("Framebuffer Object is NULL on bind")))
    return false;
  if (!PYX_ASSERT(false == this->_fboBound,
                  QStringLiteral("Framebuffer Object is already bound on bind")))
    return false;
  // GL_FRAMEBUFFER sets the draw and the read framebuffer together.
  glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
  _fboBound = true;
  return true;
}

bool FramebufferObject::unbind() {
  if (!PYX_ASSERT(0u != this->_fbo, QStringLiteral("Framebuffer Object is NULL on unbind")))
    return false;
  if (!PYX_ASSERT(true == this->_fboBound,
                  QStringLiteral("Framebuffer Object is not bound on unbind")))
    return false;
  _fboBound = false;
  // Goes back to framebuffer 0, not to whichever one was bound before bind().
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return true;
}

// Binds only when this object is not bound yet, and then unbinds again. In that case framebuffer 0
// is bound afterwards, so a caller that was using another framebuffer has to bind it again.
bool FramebufferObject::isComplete() {
  const bool bindHere = !_fboBound;
  if (bindHere) bind();
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (bindHere) unbind();
  return complete;
}

// The checks every attaching operation makes; free asks that the point has
// no attachment yet.
bool FramebufferObject::checkAttach(unsigned int attachmentPoint, bool free) const {
  if (!PYX_ASSERT(0u != this->_fbo, QStringLiteral("Framebuffer Object is NULL on attach")))
    return false;
  if (!PYX_ASSERT(true == this->_fboBound,
                  QStringLiteral("Framebuffer Object is not bound on attach")))
    return false;
  if (free && !PYX_ASSERT(false == this->_attachments.contains(attachmentPoint),
                          QString::asprintf("Framebuffer Object already has attachment at %d",
                                            int(attachmentPoint))))
    return false;
  return true;
}

// Called after the GL attach and only for a free point; recording a colour point twice would list
// it twice in _drawBuffers, which glDrawBuffers rejects.
void FramebufferObject::record(Texture *texture, unsigned int attachmentPoint, int level) {
  // QPointer does not own the texture and turns null when it is deleted elsewhere, so attachment()
  // can return null for a point that is still recorded.
  _attachments.insert(attachmentPoint, QPointer<Texture>(texture));
  _attachmentLevels.insert(attachmentPoint, level);
  // The order of attaching decides the order of the draw buffers: if colour point 1 is attached
  // before colour point 0, fragment output 0 goes to point 1.
  if (isColorPoint(attachmentPoint)) _drawBuffers.append(attachmentPoint);
  g_numFBOTextures++;
  g_numActiveFBOTextures++;
}

bool FramebufferObject::attach(Texture *texture, unsigned int attachmentPoint, int level) {
  if (!checkAttach(attachmentPoint, true)) return false;
  const unsigned int target = texture->target();
  // Refused before any GL call, so the point stays free for attachLayers or attach3D.
  if (isLayeredTarget(target)) {
    PYX_ASSERT(false, attachRefusal(target));
    return false;
  }
  glFramebufferTexture2D(GL_FRAMEBUFFER, attachmentPoint, target, texture->textureID(), level);
  record(texture, attachmentPoint, level);
  return true;
}

// Attaches the whole level with all its layers, so that a geometry shader can choose the layer
// through gl_Layer. attach3D attaches a single layer instead.
bool FramebufferObject::attachLayers(Texture *texture, unsigned int attachmentPoint, int level) {
  if (!checkAttach(attachmentPoint, true)) return false;
  const unsigned int target = texture->target();
  if (!isLayeredTarget(target)) {
    PYX_ASSERT(false, QString::asprintf("Texture Target 0x%X is not supported by "
                                        "FramebufferObject::attachLayer() use "
                                        "FramebufferObject::attach()",
                                        target));
    return false;
  }
  glFramebufferTexture(GL_FRAMEBUFFER, attachmentPoint, texture->textureID(), level);
  record(texture, attachmentPoint, level);
  return true;
}

// Attaches one layer of an array texture, or one slice of a 3D texture, which needs a different GL
// call. The record keeps the level but not the layer.
bool FramebufferObject::attach3D(Texture *texture, unsigned int attachmentPoint, int layer,
                                 int level) {
  if (!checkAttach(attachmentPoint, true)) return false;
  const unsigned int target = texture->target();
  if (target == GL_TEXTURE_2D_ARRAY || target == GL_PROXY_TEXTURE_2D_ARRAY ||
      target == GL_TEXTURE_CUBE_MAP_ARRAY)
    glFramebufferTextureLayer(GL_FRAMEBUFFER, attachmentPoint, texture->textureID(), level, layer);
  else
    glFramebufferTexture3D(GL_FRAMEBUFFER, attachmentPoint, target, texture->textureID(), level,
                           layer);
  record(texture, attachmentPoint, level);
  return true;
}

// Attaches to a free point or replaces what is there. A replacement bypasses record because the
// point is already in _drawBuffers and the number of active attachments does not change; only the
// two maps are updated.
bool FramebufferObject::attachUpdate(Texture *texture, unsigned int attachmentPoint, int level) {
  if (!checkAttach(attachmentPoint, false)) return false;
  if (!_attachments.contains(attachmentPoint)) return attach(texture, attachmentPoint, level);
  // Counted before the comparison, so an update with the same texture and level still adds one.
  // The free-point case above is counted by record.
  g_numFBOTextures++;
  if (_attachments.value(attachmentPoint) == texture &&
      _attachmentLevels.value(attachmentPoint) == level)
    return true;
  const unsigned int target = texture->target();
  if (isLayeredTarget(target)) {
    PYX_ASSERT(false, attachRefusal(target));
    return false;
  }
  glFramebufferTexture(GL_FRAMEBUFFER, attachmentPoint, texture->textureID(), level);
  _attachments.insert(attachmentPoint, QPointer<Texture>(texture));
  _attachmentLevels.insert(attachmentPoint, level);
  return true;
}

// Hands the texture back without deleting it. The result is null when a check fails, and also when
// the texture was deleted while attached.
Texture *FramebufferObject::detach(unsigned int attachmentPoint) {
  if (!PYX_ASSERT(0u != this->_fbo, QStringLiteral("Framebuffer Object is NULL on detach")))
    return nullptr;
  if (!PYX_ASSERT(true == this->_fboBound,
                  QStringLiteral("Framebuffer Object is not bound on detach")))
    return nullptr;
  if (!PYX_ASSERT(true == this->_attachments.contains(attachmentPoint),
                  QString::asprintf("Framebuffer Object has nothing attached to attachment at %d",
                                    int(attachmentPoint))))
    return nullptr;
  if (!PYX_ASSERT(true == this->_attachmentLevels.contains(attachmentPoint),
                  QString::asprintf("Framebuffer Object has no level info for attachment at %d",
                                    int(attachmentPoint))))
    return nullptr;
  // Texture name 0 tells GL to detach whatever is at the point.
  glFramebufferTexture(GL_FRAMEBUFFER, attachmentPoint, 0, _attachmentLevels.value(attachmentPoint));
  Texture *texture = _attachments.take(attachmentPoint).data();
  _attachmentLevels.remove(attachmentPoint);
  if (isColorPoint(attachmentPoint)) _drawBuffers.removeOne(attachmentPoint);
  g_numActiveFBOTextures--;
  return texture;
}

void FramebufferObject::detachAll() {
  // detach removes entries from _attachments, so the loop walks its own list of points.
  const QList<unsigned int> points = attachmentPoints();
  for (unsigned int point : points)
    if (_attachments.contains(point)) detach(point);
}

// Gives one temporary reference back to the texture manager before returning, so the caller gets
// the pointer but no reference with it.
Texture *FramebufferObject::detachAndRelease(unsigned int attachmentPoint) {
  // An empty point quietly gives null here, whereas detach would raise an assertion.
  if (!_attachments.contains(attachmentPoint)) return nullptr;
  Texture *texture = detach(attachmentPoint);
  TextureManager::Instance().releaseTempTextureRef(texture, 1);
  return texture;
}

void FramebufferObject::detachAndReleaseAll() {
  const QList<unsigned int> points = attachmentPoints();
  for (unsigned int point : points) {
    Texture *texture = detach(point);
    TextureManager::Instance().releaseTempTextureRef(texture, 1);
  }
}

void FramebufferObject::createTexture2D(unsigned int attachmentPoint, unsigned int target,
                                        unsigned int internalFormat, int width, int height) {
  // The texture gets no parent and the framebuffer keeps only a weak pointer to it. Neither detach
  // nor destroy deletes it, so its lifetime is up to whoever fetches it through attachment() or
  // detach().
  Texture *texture = new Texture(nullptr);
  texture->create2D(target, internalFormat, width, height);
  attach(texture, attachmentPoint, 0);
}

void FramebufferObject::createTexture3D(unsigned int firstAttachmentPoint, unsigned int target,
                                        unsigned int internalFormat, int width, int height,
                                        int depth) {
  Texture *texture = new Texture(nullptr);
  texture->create3D(target, internalFormat, width, height, depth);
  // Layer i goes to the i-th colour point from the first; a point past the
  // last colour attachment does not exist, so the layers beyond it stay
  // unattached.
  GLint colorAttachments = 0;
  glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &colorAttachments);
  // Signed 64-bit arithmetic makes a point below GL_COLOR_ATTACHMENT0 negative instead of
  // wrapping, and the room is then 0. With 8 colour attachments and a first point of
  // GL_COLOR_ATTACHMENT2, first is 2 and room is 6, so a depth of 10 attaches layers 0 to 5.
  const qint64 first = qint64(firstAttachmentPoint) - GL_COLOR_ATTACHMENT0;
  const qint64 room = first >= 0 && first < colorAttachments ? colorAttachments - first : 0;
  const int layers = int(qMin<qint64>(qMax(depth, 0), room));
  PYX_ASSERT(layers == qMax(depth, 0),
             QString::asprintf("Too many layers for colour attachments (%d)", depth));
  for (int i = 0; i < layers; i++) attach3D(texture, firstAttachmentPoint + unsigned(i), i, 0);
}

bool FramebufferObject::hasAttachment(unsigned int attachmentPoint) const {
  return _attachments.contains(attachmentPoint);
}

Texture *FramebufferObject::attachment(unsigned int attachmentPoint) const {
  if (!PYX_ASSERT(this->_attachments.contains(attachmentPoint),
                  QString::asprintf("Framebuffer Object does not have an attachment at %d",
                                    int(attachmentPoint))))
    return nullptr;
  return _attachments.value(attachmentPoint).data();
}

// GL keeps this list as part of the bound framebuffer's state, so call it again after the colour
// attachments change. With no colour points the count is 0 and the fragment outputs are written
// nowhere, as for a depth-only pass.
void FramebufferObject::setDrawBuffers() {
  PYX_ASSERT(0u != this->_fbo, QStringLiteral("Framebuffer Object is NULL on attach"));
  PYX_ASSERT(true == this->_fboBound, QStringLiteral("Framebuffer Object is not bound on attach"));
  glDrawBuffers(GLsizei(_drawBuffers.size()), _drawBuffers.constData());
}

}  // namespace Velmont::Pyx
