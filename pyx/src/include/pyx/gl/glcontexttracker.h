// GLContextTracker: names GL contexts.  Apart from pyx/gl/glutilities.h
// (which includes it) so that it can be used beside Qt's GL headers.
#ifndef PYX_GL_GLCONTEXTTRACKER_H
#define PYX_GL_GLCONTEXTTRACKER_H

#include <QObject>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

// Names GL contexts: the handle of the current one, the key of every
// per-context table of the library, and a stored handle to compare with.
class PYXGL_EXPORT GLContextTracker : public QObject {
 public:
  explicit GLContextTracker(QObject *parent = nullptr);
  ~GLContextTracker() override;

  // The current QOpenGLContext when Qt has one current on this thread,
  // else the current EGL context; null when the thread has none.  Asking
  // EGL costs a system call (the dispatch library checks for a fork on
  // every entry), so a thread whose contexts are made current through
  // makeCurrent is answered from its own record instead.
  static void *currentContext();

  // Makes the EGL context current on the calling thread (eglMakeCurrent
  // with display, draw and read: no surfaces for a surfaceless context, no
  // context to leave the thread with none) and records it as the thread's
  // current context.  True when EGL made it current; after a failure the
  // record is dropped, and currentContext() asks EGL again until the next
  // success.  A thread that makes a context current here makes every later
  // change of its current EGL context here too: a change made past it (a
  // bare eglMakeCurrent) is not seen.  Qt's own contexts need nothing of
  // this: Qt keeps their record.
  static bool makeCurrent(void *display, void *draw, void *read, void *context);

  void trackCurrentContext();
  void *trackedContext() const;
  // True when the stored handle is the current one (a tracker that never
  // tracked is true exactly on a thread without a current context).
  bool check() const;

 private:
  static void *getCurrentContext();
  void *_trackedContext = nullptr;
};

}  // namespace Velmont::Pyx

#endif
