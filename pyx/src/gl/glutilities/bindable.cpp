// Bindable objects and the scope guards (see pyx/gl/bindable.h).
#include <pyx/gl/bindable.h>

#include <QString>

#include <pyx/gl/glfunctions.h>

namespace Velmont::Pyx {

// Scope guards that change GL state in the constructor and put it back in the destructor, so the
// state is restored on every normal way out of a scope. AutoBinder binds an object, while the
// others set a capability or the depth mask and restore the value they read from GL beforehand.
Bindable::~Bindable() = default;

// Keeps a plain pointer, so the object must outlive the guard.
AutoBinder::AutoBinder(Bindable *object) : _object(object), _bound(false) {
  if (!_object)
    qDebug("AutoBinder tried to bind NULL object");
  else
    _bound = _object->bind();
}

// The shared pointer is released on return: the caller keeps the object.
AutoBinder::AutoBinder(QSharedPointer<Bindable> object) : AutoBinder(object.data()) {}

AutoBinder::~AutoBinder() {
  // Skipped after a null object or a failed bind, so the guard undoes only a binding it made
  // itself.
  if (_bound) _object->unbind();
}

AutoEnabler::AutoEnabler(unsigned int capability)
    : _wasEnabled(glIsEnabled(capability) != 0), _capability(capability) {
  glEnable(capability);
}

AutoEnabler::~AutoEnabler() {
  if (_wasEnabled)
    glEnable(_capability);
  else
    glDisable(_capability);
}

AutoDisabler::AutoDisabler(unsigned int capability)
    : _wasEnabled(glIsEnabled(capability) != 0), _capability(capability) {
  glDisable(capability);
}

AutoDisabler::~AutoDisabler() {
  if (_wasEnabled)
    glEnable(_capability);
  else
    glDisable(_capability);
}

AutoDepthMask::AutoDepthMask(bool write) : _wasWriting(true) {
  GLboolean found = GL_TRUE;
  glGetBooleanv(GL_DEPTH_WRITEMASK, &found);
  _wasWriting = found != GL_FALSE;
  glDepthMask(write ? GL_TRUE : GL_FALSE);
}

AutoDepthMask::~AutoDepthMask() {
  glDepthMask(_wasWriting ? GL_TRUE : GL_FALSE);
}

}  // namespace Velmont::Pyx
