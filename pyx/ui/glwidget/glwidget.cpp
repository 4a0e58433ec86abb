// The viewport widget, the frame counter and the parameter wrapper (see
// pyx/ui/glwidget.h).
#include <pyx/ui/glwidget.h>

#include <QByteArray>
#include <QDynamicPropertyChangeEvent>
#include <QLabel>

#include <pyx/graph.h>
#include <pyx/renderer.h>

namespace Velmont::Pyx {

// --- OpenGL_3_2_Core_QGLContext -----------------------------------------------

QGLFormat OpenGL_3_2_Core_QGLContext::coreProfileFormat() {
  // The default format is process-wide and is read at each call, so a host that wants its settings
  // in the context must call QGLFormat::setDefaultFormat() before it builds a widget. The changes
  // below apply to a local copy and leave the default as it was.
  QGLFormat format = QGLFormat::defaultFormat();
  format.setVersion(3, 2);
  format.setProfile(QGLFormat::CoreProfile);
  format.setOption(QGL::NoDeprecatedFunctions);
  return format;
}

OpenGL_3_2_Core_QGLContext::OpenGL_3_2_Core_QGLContext() : QGLContext(coreProfileFormat()) {}

OpenGL_3_2_Core_QGLContext::OpenGL_3_2_Core_QGLContext(const QGLFormat &format)
    : QGLContext(format) {}

OpenGL_3_2_Core_QGLContext::OpenGL_3_2_Core_QGLContext(const QGLFormat &format,
                                                       QPaintDevice *device)
    : QGLContext(format, device) {}

OpenGL_3_2_Core_QGLContext::~OpenGL_3_2_Core_QGLContext() = default;

// --- GLWidget -------------------------------------------------------------------

GLWidget::GLWidget(const QGLFormat &format, QWidget *parent, const QGLWidget *shareWidget)
    : QGLWidget(new OpenGL_3_2_Core_QGLContext(format), parent, shareWidget, Qt::WindowFlags()) {}

GLWidget::GLWidget(QWidget *parent, const QGLWidget *shareWidget)
    : GLWidget(OpenGL_3_2_Core_QGLContext::coreProfileFormat(), parent, shareWidget) {}

GLWidget::~GLWidget() = default;

// --- FpsCounter -----------------------------------------------------------------

FpsCounter::FpsCounter(QObject *parent, bool createLabel) : QObject(parent) {
  if (createLabel) _label = new QLabel(QStringLiteral("00.0000 fps, 00.0000 ms/frame"));
  _clock.start();
}

// The QPointer turns null when the label is destroyed elsewhere, for example by the parent widget
// the host gave it. The delete is then a no-op instead of a second delete.
FpsCounter::~FpsCounter() { delete _label.data(); }

// The last fps and msPerFrame figures, and the label's text, stay until a later lap() closes a new
// window.
void FpsCounter::restart() {
  _frames = 0;
  _clock.restart();
}

void FpsCounter::lap() {
  _frames++;
  const qint64 elapsed = _clock.elapsed();
  // Exactly 1000 ms still counts as inside the window. Past this line elapsed is over 1000 and
  // _frames is at least 1, so neither division meets a zero. Only a lap closes a window, so a
  // pause lengthens it: a tenth lap at 1250 ms gives 8 fps and 125 ms/frame.
  if (elapsed <= 1000) return;
  _fps = float(double(_frames) * 1000.0 / double(elapsed));
  _msPerFrame = float(double(elapsed) / double(_frames));
  if (_label) {
    _label->setText(QStringLiteral("%1 fps, %2 ms/frame")
                        .arg(QString::number(_fps, 'g', 6), QString::number(_msPerFrame, 'g', 6)));
  }
  _frames = 0;
  _clock.restart();
}

QLabel *FpsCounter::label() const { return _label.data(); }

// --- RendererQObjectWrapper -----------------------------------------------------

RendererQObjectWrapper::RendererQObjectWrapper(Renderer *renderer, QObject *parent)
    : QObject(parent), _renderer(renderer) {
  const int count = _renderer->numParameters();
  for (int i = 0; i < count; i++) {
    const QVariant value = _renderer->parameterValue(i);
    if (!value.isValid()) continue;
    const QByteArray name = _renderer->getGraph()->inputName(Graph::kRootNodeRef, i).toUtf8();
    // The setProperty() call sends a DynamicPropertyChange event to this object at once, so
    // event() already runs here and sets the parameter to the value just read. _renderer must
    // therefore be initialised before this loop.
    setProperty(name.constData(), value);
  }
}

RendererQObjectWrapper::~RendererQObjectWrapper() = default;

bool RendererQObjectWrapper::event(QEvent *event) {
  if (event->type() != QEvent::DynamicPropertyChange) return QObject::event(event);
  const QByteArray name = static_cast<QDynamicPropertyChangeEvent *>(event)->propertyName();
  // Qt sends the event after the property has changed, so property() below reads the new value. A
  // name that is no parameter gives a negative index: the property stays on the wrapper and the
  // renderer is not touched.
  const int parameter = _renderer->findParameter(QString::fromUtf8(name));
  if (parameter >= 0) _renderer->setParameter(parameter, property(name.constData()));
  return true;
}

}  // namespace Velmont::Pyx
