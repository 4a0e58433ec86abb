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
  // else the current EGL context; null when the thread has none.
  static void *currentContext();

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
