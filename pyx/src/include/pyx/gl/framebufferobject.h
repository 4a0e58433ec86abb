// FramebufferObject: one OpenGL framebuffer name and the textures attached
// to it, by attachment point.
//
// Render passes bind it, attach the textures they render into, set the draw
// buffers (the colour points in the order they were attached), draw, detach
// the textures and unbind it.  Attaching, detaching and setDrawBuffers need
// the object bound.  The object never owns its textures: it remembers them
// through guarded pointers that read null once a texture is destroyed
// elsewhere.  Binding keeps the object's own record and always unbinds to
// framebuffer 0: a binding made before is not restored.
//
// Process-wide counters (plain, of the GL thread): live framebuffers,
// attachment operations and active attachments.  A failed check is reported
// (pyx/report.h) and changes nothing; nothing throws.
#ifndef PYX_GL_FRAMEBUFFEROBJECT_H
#define PYX_GL_FRAMEBUFFEROBJECT_H

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVector>

#include <pyx/gl/bindable.h>
#include <pyx/gl/export.h>
#include <pyx/gl/texture.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT FramebufferObject : public QObject, public Bindable {
  Q_OBJECT

 public:
  // Generates a name.
  explicit FramebufferObject(QObject *parent = nullptr);
  // Wraps a name (counted as live whatever it is); the object deletes it
  // unless it is handed back with setFBO(0) first.
  explicit FramebufferObject(unsigned int fbo, QObject *parent = nullptr);
  // Deletes the name, unless bound (reported; the name stays alive).
  // Attached textures are neither detached nor released.
  ~FramebufferObject() override;
  FramebufferObject(const FramebufferObject &) = delete;
  FramebufferObject &operator=(const FramebufferObject &) = delete;

  unsigned int getFBO() const { return _fbo; }
  // Adopts another name; with 0 lets go of the current one without
  // deleting it.
  void setFBO(unsigned int fbo);

  bool bind() override;
  bool unbind() override;
  // The status of the framebuffer, binding it for the question when it is
  // not bound (and unbinding it after).
  bool isComplete();

  // One level of a texture that is not 3D or an array.
  bool attach(Texture *texture, unsigned int attachmentPoint, int level);
  // All layers of a 3D or 2D array texture.
  bool attachLayers(Texture *texture, unsigned int attachmentPoint, int level);
  // One layer of a 3D, array or cube-map-array texture.
  bool attach3D(Texture *texture, unsigned int attachmentPoint, int layer, int level);
  // attach() at a free point; at a taken one, changes the texture or level
  // (no GL call when both are the same) and keeps the draw buffers.
  bool attachUpdate(Texture *texture, unsigned int attachmentPoint, int level);
  // The texture that was attached (null when refused or destroyed since).
  Texture *detach(unsigned int attachmentPoint);
  void detachAll();
  // Detaches and gives one reference back to the texture manager's
  // temporary pool; null without a report when nothing is attached there.
  Texture *detachAndRelease(unsigned int attachmentPoint);
  void detachAndReleaseAll();

  // A new texture of the shape, attached at level 0; the texture belongs to
  // whoever detaches it.  createTexture3D attaches layer i at the i-th
  // colour point from the first, as many layers as there are colour
  // attachments (the rest are reported and left unattached).
  void createTexture2D(unsigned int attachmentPoint, unsigned int target,
                       unsigned int internalFormat, int width, int height);
  void createTexture3D(unsigned int firstAttachmentPoint, unsigned int target,
                       unsigned int internalFormat, int width, int height, int depth);

  bool hasAttachment(unsigned int attachmentPoint) const;
  Texture *attachment(unsigned int attachmentPoint) const;
  QList<unsigned int> attachmentPoints() const { return _attachments.keys(); }
  // glDrawBuffers with the colour points in attach order.
  void setDrawBuffers();

  static int NumAlive();
  static int NumFBOTextures();
  static int NumActiveFBOTextures();
  static void ResetNumFBOTextures();

 protected:
  bool create();
  bool destroy();

 private:
  bool checkAttach(unsigned int attachmentPoint, bool free) const;
  void record(Texture *texture, unsigned int attachmentPoint, int level);

  unsigned int _fbo = 0;
  bool _fboBound = false;
  QHash<unsigned int, QPointer<Texture>> _attachments;
  QHash<unsigned int, int> _attachmentLevels;
  QVector<unsigned int> _drawBuffers;
};

}  // namespace Velmont::Pyx

#endif
