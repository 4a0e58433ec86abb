// The viewport widget of the family and its helpers:
// - OpenGL_3_2_Core_QGLContext, a QGLContext made from the core-profile
//   format (the application's default format with version 3.2, core
//   profile, no deprecated functions) or from exactly a given format;
// - GLWidget, a QGLWidget on such a context; it runs no frame loop and
//   overrides none of the GL hooks: the host decides when the renderer
//   sets up, renders and tears down, and when to repaint;
// - FpsCounter, frames per second over windows of just over a second,
//   optionally shown in a label;
// - RendererQObjectWrapper, a QObject whose dynamic properties mirror a
//   renderer's parameters: setting one sets the parameter at once.
// GUI thread only; nothing is locked.
#ifndef PYX_UI_GLWIDGET_H
#define PYX_UI_GLWIDGET_H

#include <QElapsedTimer>
#include <QGLContext>
#include <QGLFormat>
#include <QGLWidget>
#include <QObject>
#include <QPointer>

#include <pyx/ui/export.h>

class QLabel;

namespace Velmont::Pyx {

class Renderer;

class PYXUI_EXPORT OpenGL_3_2_Core_QGLContext : public QGLContext {
 public:
  // The core-profile format.
  OpenGL_3_2_Core_QGLContext();
  // Exactly the given format; no version or profile is forced.
  explicit OpenGL_3_2_Core_QGLContext(const QGLFormat &format);
  OpenGL_3_2_Core_QGLContext(const QGLFormat &format, QPaintDevice *device);
  ~OpenGL_3_2_Core_QGLContext() override;

  // The application's default format with version 3.2, core profile and
  // no deprecated functions; every other setting as the default has it.
  static QGLFormat coreProfileFormat();
};

class PYXUI_EXPORT GLWidget : public QGLWidget {
  Q_OBJECT

 public:
  // A new context of exactly that format, shared with shareWidget (may be
  // null).
  GLWidget(const QGLFormat &format, QWidget *parent, const QGLWidget *shareWidget);
  // The same with the core-profile format.
  explicit GLWidget(QWidget *parent = nullptr, const QGLWidget *shareWidget = nullptr);
  ~GLWidget() override;

 signals:
  // For hosts and subclasses: the picture must be produced again.  The
  // widget itself never emits it.
  void requestRerender();
};

class PYXUI_EXPORT FpsCounter : public QObject {
  Q_OBJECT

 public:
  // With createLabel, a label without parent showing
  // "00.0000 fps, 00.0000 ms/frame"; the host places it.
  FpsCounter(QObject *parent, bool createLabel);
  // Deletes the label if it still exists.
  ~FpsCounter() override;

  // Zeroes the lap count and restarts the clock.
  void restart();
  // Counts a frame.  Once more than 1000 ms have passed since the last
  // update: fps = laps * 1000 / elapsed, msPerFrame = elapsed / laps, the
  // label shows "%1 fps, %2 ms/frame" (six significant digits), and the
  // count and the clock restart.
  void lap();
  float fps() const { return _fps; }
  float msPerFrame() const { return _msPerFrame; }
  QLabel *label() const;

 private:
  QElapsedTimer _clock;
  qint64 _frames = 0;
  float _fps = 0;
  float _msPerFrame = 0;
  QPointer<QLabel> _label;
};

class PYXUI_EXPORT RendererQObjectWrapper : public QObject {
  Q_OBJECT

 public:
  // One dynamic property per parameter that holds a valid value, named by
  // the UTF-8 form of the parameter's name.  The wrapper must not outlive
  // the renderer; parameters added later get no property.
  RendererQObjectWrapper(Renderer *renderer, QObject *parent);
  ~RendererQObjectWrapper() override;

  // A dynamic-property change sets the parameter of that name, when there
  // is one (handled: true); other events go to QObject.
  bool event(QEvent *event) override;

 private:
  Renderer *_renderer;
};

}  // namespace Velmont::Pyx

#endif
