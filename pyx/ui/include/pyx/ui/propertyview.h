// The parameter editor of the viewport: a panel of editors for the dynamic
// properties of any QObject (a RendererQObjectWrapper's are a renderer's
// parameters), and the script console.
//
// PropertyView shows, for each dynamic property in the order the object
// first had them, a label with the name and an editor chosen by the value's
// type: a check box (bool), a spin box (int, unsigned, RangedInt), a double
// spin box with 3 decimals (double, float), a Vector4DWidget (QVector4D), a
// Slider (RangedFloat, RangedDouble), the widget of a factory registered
// under the value's meta-type name, or the label "No GUI for <type>".
// Editors start from the values of that moment; each edit of a bridged
// editor is written back into the property at once (PropertyBridge) and
// re-emitted as propertyChanged.  The panel does not follow later changes.
// Unsupported widgets and types are reported as critical messages.  GUI
// thread only; nothing throws.
#ifndef PYX_UI_PROPERTYVIEW_H
#define PYX_UI_PROPERTYVIEW_H

#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector4D>
#include <QWidget>

#include <pyx/ui/export.h>

class QDoubleSpinBox;
class QLineEdit;
class QSlider;
class QTextEdit;

namespace Velmont::Pyx {

// A number with its range, in the order value, maximum, minimum.
struct RangedInt {
  qint32 value = 0;
  qint32 maximum = 0;
  qint32 minimum = 0;
};
struct RangedFloat {
  float value = 0;
  float maximum = 0;
  float minimum = 0;
};
struct RangedDouble {
  double value = 0;
  double maximum = 0;
  double minimum = 0;
};

}  // namespace Velmont::Pyx

Q_DECLARE_METATYPE(Velmont::Pyx::RangedInt)
Q_DECLARE_METATYPE(Velmont::Pyx::RangedFloat)
Q_DECLARE_METATYPE(Velmont::Pyx::RangedDouble)

namespace Velmont::Pyx {

// Makes the editor of a property of a value type the view does not know;
// the widget writes the property itself.
class PYXUI_EXPORT PropertyWidgetFactory {
 public:
  PropertyWidgetFactory() = default;
  virtual ~PropertyWidgetFactory();
  PropertyWidgetFactory(const PropertyWidgetFactory &) = default;
  PropertyWidgetFactory &operator=(const PropertyWidgetFactory &) = default;
  virtual QWidget *createWidget(QObject *object, const QString &propertyName, QWidget *parent) = 0;
};

class PYXUI_EXPORT PropertyView : public QWidget {
  Q_OBJECT

 public:
  // Editors for the object's dynamic properties of this moment, top to
  // bottom when vertical, else left to right; margins 1 pixel.
  PropertyView(QObject *object, QWidget *parent, bool vertical);
  ~PropertyView() override;

  // Enters a factory under a meta-type name (replacing an earlier one); the
  // factory is not owned and must outlive every view built after.
  static void registerPropertyWidgetFactory(const QString &typeName, PropertyWidgetFactory *factory);

 signals:
  void propertyChanged(QObject *object, QString propertyName, QVariant newValue);

 private:
  static QHash<QString, PropertyWidgetFactory *> _propertyWidgetFactories;
};

// Turns an editor's change signal into a write of the property (by its
// UTF-8 name) and a propertyChanged notification.  A child of the editor.
class PYXUI_EXPORT PropertyBridge : public QObject {
  Q_OBJECT

 public:
  // Connects by the editor's class: QCheckBox, QSpinBox, QDoubleSpinBox,
  // Velmont::Pyx::Slider, Velmont::Pyx::Vector4DWidget; another class is
  // reported and left unconnected.
  PropertyBridge(QObject *object, const QString &propertyName, QWidget *widget);
  ~PropertyBridge() override;

 signals:
  void propertyChanged(QObject *object, QString propertyName, QVariant newValue);

 public slots:
  void onClicked(bool checked);
  void onValueChanged(int value);
  void onValueChanged(double value);
  void onValueChanged(QVector4D variant);

 private:
  void write(const QVariant &value);

  QObject *_object;
  QString _propertyName;
};

// A real-valued slider with a read-out: value = slider position * step.
class PYXUI_EXPORT Slider : public QWidget {
  Q_OBJECT

 public:
  explicit Slider(QWidget *parent);
  ~Slider() override;

  // A step of 0 or less is refused (the step stays).
  void setSingleStep(const double &step);
  void setMaximum(const double &maximum);
  void setMinimum(const double &minimum);
  void setValue(const double &value);
  double value() const { return _value; }
  double singleStep() const { return _step; }
  QSlider *slider() const { return _slider; }
  QLineEdit *readOut() const { return _readOut; }

 signals:
  void valueChanged(double value);

 private slots:
  void onValueChanged(int value);

 private:
  double _step = 0.01;
  double _maximum = 0;
  double _minimum = 0;
  double _value = 0;
  QSlider *_slider;
  QLineEdit *_readOut;
};

// Four number fields for x, y, z and w.
class PYXUI_EXPORT Vector4DWidget : public QWidget {
  Q_OBJECT

 public:
  Vector4DWidget(QVariant value, QWidget *parent);
  ~Vector4DWidget() override;
  QDoubleSpinBox *box(int i) const { return _boxes[i]; }

 signals:
  void valueChanged(QVector4D variant);

 public slots:
  void onValueChanged(double value);

 private:
  QDoubleSpinBox *_boxes[4];
};

// A text box with an "Evaluate" button; pressing the button emits the
// text for the host to run.
class PYXUI_EXPORT ScriptConsole : public QWidget {
  Q_OBJECT

 public:
  explicit ScriptConsole(QWidget *parent);
  ~ScriptConsole() override;
  void setScript(const QString &script);

 public slots:
  void evaluate();

 signals:
  void evaluateScript(QString script);

 private:
  QTextEdit *_edit;
};

}  // namespace Velmont::Pyx

#endif
