// GLContextTracker and the current-context handle (see pyx/gl/glutilities.h).
//
// A handle is the QOpenGLContext Qt has current on the calling thread, else
// the thread's current EGL context (the platform's own query); contexts made
// outside Qt, such as the tests' surfaceless ones, are EGL contexts.  EGL's
// query makes a system call, too slow for the per-bind table look-ups, so a
// thread that changes its EGL context through makeCurrent keeps a record of
// it, as Qt does for its own contexts.
#include <EGL/egl.h>

#include <QOpenGLContext>

#include <pyx/gl/glcontexttracker.h>

#include "gl/glutilities/glcontext.h"

namespace Velmont::Pyx {

namespace detail {

void *qtCurrentContext() {
  return QOpenGLContext::currentContext();
}

}  // namespace detail

namespace {

// The calling thread's current EGL context as makeCurrent left it.  Not
// known before the thread's first makeCurrent, after a failed one, and once
// Qt has had a context current on the thread (Qt's platform may have made
// its own EGL context current since): EGL is asked then.
struct CurrentRecord {
  bool known = false;
  void *context = nullptr;
};
thread_local CurrentRecord t_current;

}  // namespace

GLContextTracker::GLContextTracker(QObject *parent) : QObject(parent) {}

GLContextTracker::~GLContextTracker() = default;

void *GLContextTracker::getCurrentContext() {
  if (void *qt = detail::qtCurrentContext()) {
    t_current.known = false;
    return qt;
  }
  if (t_current.known) return t_current.context;
  return eglGetCurrentContext();
}

bool GLContextTracker::makeCurrent(void *display, void *draw, void *read, void *context) {
  const bool made = eglMakeCurrent(display, draw, read, context) == EGL_TRUE;
  t_current.known = made;
  t_current.context = made ? context : nullptr;
  return made;
}

void *GLContextTracker::currentContext() {
  return getCurrentContext();
}

void GLContextTracker::trackCurrentContext() {
  _trackedContext = currentContext();
}

void *GLContextTracker::trackedContext() const {
  return _trackedContext;
}

bool GLContextTracker::check() const {
  return _trackedContext == currentContext();
}

}  // namespace Velmont::Pyx
