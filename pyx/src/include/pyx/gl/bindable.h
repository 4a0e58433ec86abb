// Bindable GL objects and the scope guards that bind an object, or switch a
// GL capability or the depth write mask, for the length of a scope.
//
// Every bindable class of the library takes QObject as its first base and
// Bindable as its second, and says in its own header what bind() and
// unbind() do and when they refuse.  The guards call GL and so need the
// object's GL context current for their whole life.
#ifndef PYX_GL_BINDABLE_H
#define PYX_GL_BINDABLE_H

#include <QSharedPointer>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT Bindable {
 public:
  virtual ~Bindable();
  // True when the object is now bound, respectively unbound.
  virtual bool bind() = 0;
  virtual bool unbind() = 0;
};

// Binds the object when made; unbinds it when the scope ends, only if the
// bind succeeded (an object already bound stays bound past an inner guard).
// The guard does not own the object: the caller keeps it alive.  A null
// object is reported at debug level and guards nothing.
class PYXGL_EXPORT AutoBinder {
 public:
  explicit AutoBinder(Bindable *object);
  explicit AutoBinder(QSharedPointer<Bindable> object);
  ~AutoBinder();
  AutoBinder(const AutoBinder &) = delete;
  AutoBinder &operator=(const AutoBinder &) = delete;

 private:
  Bindable *_object;
  bool _bound;
};

// Enables (AutoEnabler) or disables (AutoDisabler) a GL capability for a
// scope; at the end puts back the state found, always with exactly one
// glEnable or glDisable call.
class PYXGL_EXPORT AutoEnabler {
 public:
  explicit AutoEnabler(unsigned int capability);
  ~AutoEnabler();
  AutoEnabler(const AutoEnabler &) = delete;
  AutoEnabler &operator=(const AutoEnabler &) = delete;

 private:
  bool _wasEnabled;
  unsigned int _capability;
};

class PYXGL_EXPORT AutoDisabler {
 public:
  explicit AutoDisabler(unsigned int capability);
  ~AutoDisabler();
  AutoDisabler(const AutoDisabler &) = delete;
  AutoDisabler &operator=(const AutoDisabler &) = delete;

 private:
  bool _wasEnabled;
  unsigned int _capability;
};

// Sets the depth write mask (glDepthMask) for a scope; at the end puts back
// the mask found.  A pass that clears or writes depth holds one, so the
// mask another pass left off cannot turn its clear into nothing.
class PYXGL_EXPORT AutoDepthMask {
 public:
  explicit AutoDepthMask(bool write);
  ~AutoDepthMask();
  AutoDepthMask(const AutoDepthMask &) = delete;
  AutoDepthMask &operator=(const AutoDepthMask &) = delete;

 private:
  bool _wasWriting;
};

}  // namespace Velmont::Pyx

#endif
