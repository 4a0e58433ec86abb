// GLContextTracker and the current-context handle (see pyx/gl/glutilities.h).
//
// A handle is the QOpenGLContext Qt has current on the calling thread, else
// the thread's current EGL context (the platform's own query); contexts made
// outside Qt, such as the tests' surfaceless ones, are EGL contexts.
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

GLContextTracker::GLContextTracker(QObject *parent) : QObject(parent) {}

GLContextTracker::~GLContextTracker() = default;

void *GLContextTracker::getCurrentContext() {
  if (void *qt = detail::qtCurrentContext()) return qt;
  return eglGetCurrentContext();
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
