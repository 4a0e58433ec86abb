// The parameter editor and the script console (see pyx/ui/propertyview.h).
#include <pyx/ui/propertyview.h>

#include <math.h>

#include <QBoxLayout>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTextEdit>

#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// The ranged types under their full names, registered when the library
// loads.
struct RangedTypes {
  // Meta-type ids handed out at run time. They are no compile-time constants, which is why the
  // code compares them with userType() in if chains.
  int rangedInt, rangedFloat, rangedDouble;
  RangedTypes()
      : rangedInt(qRegisterMetaType<RangedInt>("Velmont::Pyx::RangedInt")),
        rangedFloat(qRegisterMetaType<RangedFloat>("Velmont::Pyx::RangedFloat")),
        rangedDouble(qRegisterMetaType<RangedDouble>("Velmont::Pyx::RangedDouble")) {}
};
const RangedTypes g_rangedTypes;

// Rounds to the nearest integer, halves upwards: 2.5 gives 3 and -2.5 gives -2. Plain truncation
// would lose a position, since 0.3 / 0.1 is slightly below 3 in binary floating point and would
// become 2. The result must fit an int.
int roundToInt(double x) { return int(floor(x + 0.5)); }

// The ranged record of value with its value replaced by number (range
// kept); false when value holds no RangedFloat or RangedDouble.
bool replaceRangedReal(QVariant &value, double number) {
  if (value.userType() == g_rangedTypes.rangedFloat) {
    // value<>() returns a copy, so the changed record has to be wrapped into a new QVariant to
    // take effect.
    RangedFloat r = value.value<RangedFloat>();
    r.value = float(number);
    value = QVariant::fromValue(r);
    return true;
  }
  if (value.userType() == g_rangedTypes.rangedDouble) {
    RangedDouble r = value.value<RangedDouble>();
    r.value = number;
    value = QVariant::fromValue(r);
    return true;
  }
  return false;
}

QString typeNameOf(const QVariant &value) {
  const char *name = value.typeName();
  return QString::fromLatin1(name ? name : "");
}

}  // namespace

PropertyWidgetFactory::~PropertyWidgetFactory() = default;

// --- PropertyView ----------------------------------------------------------------

QHash<QString, PropertyWidgetFactory *> PropertyView::_propertyWidgetFactories;

// The table is shared by all views and is read only while a view is being built, so a later
// registration leaves existing views as they are. The built-in types are tested first; a factory
// entered under "bool" or "QVector4D" is not consulted.
void PropertyView::registerPropertyWidgetFactory(const QString &typeName,
                                                 PropertyWidgetFactory *factory) {
  _propertyWidgetFactories.insert(typeName, factory);
}

// Each editor gets its start value before its bridge is connected, so building the panel writes
// nothing back. An int of 150, which a spin box with the default range shows as 99, stays 150 in
// the property. The bridges keep a plain pointer to object, which must outlive the editors' use.
PropertyView::PropertyView(QObject *object, QWidget *parent, bool vertical) : QWidget(parent) {
  auto *layout = new QBoxLayout(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, this);
  layout->setContentsMargins(1, 1, 1, 1);
  const QList<QByteArray> names = object->dynamicPropertyNames();
  for (const QByteArray &rawName : names) {
    const QString name = QString::fromUtf8(rawName);
    layout->addWidget(new QLabel(name, this), 0);
    const QVariant value = object->property(rawName.constData());
    const int type = value.userType();
    QWidget *editor = nullptr;
    // Cleared for factory widgets, which write the property themselves, and for the fallback
    // label, which has nothing to edit.
    bool bridged = true;
    if (type == QMetaType::Bool) {
      auto *box = new QCheckBox(this);
      box->setChecked(value.toBool());
      editor = box;
    } else if (type == QMetaType::Int || type == QMetaType::UInt) {
      auto *box = new QSpinBox(this);
      box->setValue(value.toInt());
      editor = box;
    } else if (type == QMetaType::Double || type == QMetaType::Float) {
      auto *box = new QDoubleSpinBox(this);
      // The decimals come before the value because the box rounds what it is given: 0.1234 is kept
      // as 0.123 here, but would become 0.12 with the default two decimals.
      box->setDecimals(3);
      box->setValue(value.toDouble());
      editor = box;
    } else if (type == QMetaType::QVector4D) {
      editor = new Vector4DWidget(value, this);
    } else if (type == g_rangedTypes.rangedInt) {
      const RangedInt r = value.value<RangedInt>();
      auto *box = new QSpinBox(this);
      // The range has to be in place before the value. With the default range of 0 to 99, a value
      // of 150 from a record with maximum 200 would be clamped to 99.
      box->setMaximum(r.maximum);
      box->setMinimum(r.minimum);
      box->setValue(r.value);
      editor = box;
    } else if (type == g_rangedTypes.rangedFloat || type == g_rangedTypes.rangedDouble) {
      double maximum, minimum, current;
      if (type == g_rangedTypes.rangedFloat) {
        const RangedFloat r = value.value<RangedFloat>();
        maximum = r.maximum, minimum = r.minimum, current = r.value;
      } else {
        const RangedDouble r = value.value<RangedDouble>();
        maximum = r.maximum, minimum = r.minimum, current = r.value;
      }
      auto *slider = new Slider(this);
      // Range first here too. At the default step of 0.01 a value of 2.0 is position 200; a slider
      // still limited to 99 would clamp it, and Slider::onValueChanged() would then turn the value
      // into 0.99.
      slider->setMaximum(maximum);
      slider->setMinimum(minimum);
      slider->setValue(current);
      editor = slider;
    } else if (PropertyWidgetFactory *factory =
                   _propertyWidgetFactories.value(typeNameOf(value), nullptr)) {
      editor = factory->createWidget(object, name, this);
      bridged = false;
    } else {
      editor = new QLabel(QStringLiteral("No GUI for %1").arg(typeNameOf(value)), this);
      bridged = false;
    }
    // A factory may return null; the name label then stands alone in the layout.
    if (!editor) continue;
    layout->addWidget(editor, 0);
    if (bridged) {
      // The bridge is a child of the editor and is deleted with it, so no pointer to it is kept.
      auto *bridge = new PropertyBridge(object, name, editor);
      connect(bridge, &PropertyBridge::propertyChanged, this, &PropertyView::propertyChanged);
    }
  }
  // The editors have stretch 0, so this takes the spare room and keeps them together at the top or
  // left.
  layout->addStretch(10);
}

PropertyView::~PropertyView() = default;

// --- PropertyBridge --------------------------------------------------------------

PropertyBridge::PropertyBridge(QObject *object, const QString &propertyName, QWidget *widget)
    : QObject(widget), _object(object), _propertyName(propertyName) {
  // The match is on the exact class name, not on inheritance: a subclass with its own Q_OBJECT
  // reports its own name and ends in the last branch. The static_casts rely on these comparisons.
  const QByteArray className(widget->metaObject()->className());
  if (className == "QCheckBox") {
    // clicked comes from the user's action, or from click(), and not from setChecked(), so
    // checking the box in code does not write the property.
    connect(static_cast<QCheckBox *>(widget), &QCheckBox::clicked, this,
            &PropertyBridge::onClicked);
  } else if (className == "QSpinBox") {
    connect(static_cast<QSpinBox *>(widget), QOverload<int>::of(&QSpinBox::valueChanged), this,
            QOverload<int>::of(&PropertyBridge::onValueChanged));
  } else if (className == "QDoubleSpinBox") {
    connect(static_cast<QDoubleSpinBox *>(widget),
            QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
            QOverload<double>::of(&PropertyBridge::onValueChanged));
  } else if (className == "Velmont::Pyx::Slider") {
    connect(static_cast<Slider *>(widget), &Slider::valueChanged, this,
            QOverload<double>::of(&PropertyBridge::onValueChanged));
  } else if (className == "Velmont::Pyx::Vector4DWidget") {
    connect(static_cast<Vector4DWidget *>(widget), &Vector4DWidget::valueChanged, this,
            QOverload<QVector4D>::of(&PropertyBridge::onValueChanged));
  } else {
    pyxReport(QtCriticalMsg, __FILE__, __LINE__,
              QString::asprintf("PropertyBridge::PropertyBridge given widget is not yet supported : %s",
                                className.constData()));
  }
}

PropertyBridge::~PropertyBridge() = default;

void PropertyBridge::write(const QVariant &value) {
  // The name as the wrapper set it: UTF-8, so that a name outside Latin-1
  // reaches the same property.
  _object->setProperty(_propertyName.toUtf8().constData(), value);
  // Emitted after the write, so a listener that reads the property finds the new value. With a
  // RendererQObjectWrapper the parameter has been set by then as well.
  emit propertyChanged(_object, _propertyName, value);
}

void PropertyBridge::onClicked(bool checked) {
  QVariant value = _object->property(_propertyName.toUtf8().constData());
  if (value.userType() == QMetaType::Bool) {
    value = QVariant(checked);
  } else {
    pyxReport(QtCriticalMsg, __FILE__, __LINE__,
              QString::asprintf("PropertyBridge::onClicked() does not yet support type : %s",
                                typeNameOf(value).toLatin1().constData()));
  }
  write(value);
}

// The property is read afresh at each edit because its current type decides how the number is
// stored. An unsigned stays unsigned and a RangedInt keeps its maximum and minimum; writing the
// bare int would change the property's type and lose the range.
void PropertyBridge::onValueChanged(int number) {
  QVariant value = _object->property(_propertyName.toUtf8().constData());
  const int type = value.userType();
  if (type == QMetaType::Int) {
    value = QVariant(number);
  } else if (type == QMetaType::UInt) {
    value = QVariant(unsigned(number));
  } else if (type == g_rangedTypes.rangedInt) {
    RangedInt r = value.value<RangedInt>();
    r.value = number;
    value = QVariant::fromValue(r);
  } else if (!replaceRangedReal(value, double(number))) {
    pyxReport(QtCriticalMsg, __FILE__, __LINE__,
              QString::asprintf("PropertyBridge::onValueChanged() does not yet support type : %s",
                                typeNameOf(value).toLatin1().constData()));
  }
  write(value);
}

// Serves both the double spin box and the Slider. A float is stored as a float again, so the
// parameter keeps its type. A Slider edit to 1.23 on a RangedFloat of value 0.5, maximum 2 and
// minimum 0 writes 1.23, 2, 0.
void PropertyBridge::onValueChanged(double number) {
  QVariant value = _object->property(_propertyName.toUtf8().constData());
  const int type = value.userType();
  if (type == QMetaType::Double) {
    value = QVariant(number);
  } else if (type == QMetaType::Float) {
    value = QVariant(float(number));
  } else {
    replaceRangedReal(value, number);
  }
  write(value);
}

void PropertyBridge::onValueChanged(QVector4D vector) {
  QVariant value = _object->property(_propertyName.toUtf8().constData());
  if (value.userType() == QMetaType::QVector4D) {
    value = QVariant(vector);
  } else {
    pyxReport(QtCriticalMsg, __FILE__, __LINE__,
              QString::asprintf("PropertyBridge::onValueChanged() does not yet support type : %s",
                                typeNameOf(value).toLatin1().constData()));
  }
  write(value);
}

// --- Slider ------------------------------------------------------------------------

Slider::Slider(QWidget *parent) : QWidget(parent) {
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _readOut = new QLineEdit(this);
  _readOut->setFixedWidth(30);
  _readOut->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The read-out only displays; input goes through the slider.
  _readOut->setEnabled(false);
  _slider = new QSlider(Qt::Horizontal, this);
  layout->addWidget(_readOut, 0);
  layout->addWidget(_slider, 1);
  // User moves and position changes made by the setters both arrive in onValueChanged(), unless
  // the slider's signals are blocked.
  connect(_slider, &QSlider::valueChanged, this, &Slider::onValueChanged);
}

Slider::~Slider() = default;

// The value is kept and the position recomputed from it. With maximum 1.0 and value 0.3, going
// from step 0.01 to 0.1 shrinks the range from 0..100 to 0..10 and clamps position 30 to 10.
// Unblocked, that clamp would make the value 1.0; blocked, 0.3 / 0.1 gives position 3.
void Slider::setSingleStep(const double &step) {
  // A step of 0 or less would divide by zero below.
  if (!(step > 0)) return;
  _step = step;
  {
    // The new range may clamp the old position; that must not overwrite
    // the value, which gives the new position.
    const QSignalBlocker blocker(_slider);
    _slider->setSingleStep(1);
    _slider->setMaximum(roundToInt(_maximum / _step));
    _slider->setMinimum(roundToInt(_minimum / _step));
  }
  // The blocker has ended, so a change of position here is reported through valueChanged.
  _slider->setValue(roundToInt(_value / _step));
}

// Signals are not blocked here: a maximum below the current position moves the slider, and the
// value follows through onValueChanged(). setMinimum() works the same way from the other end.
void Slider::setMaximum(const double &maximum) {
  _maximum = maximum;
  _slider->setMaximum(roundToInt(maximum / _step));
}

void Slider::setMinimum(const double &minimum) {
  _minimum = minimum;
  _slider->setMinimum(roundToInt(minimum / _step));
}

void Slider::setValue(const double &value) {
  _value = value;
  _readOut->setText(QString::number(value, 'g', 6));
  _slider->setValue(roundToInt(value / _step));
}

// Values that come from a move are multiples of the step: position 123 at step 0.01 gives 1.23.
// Value and read-out are up to date before listeners are told.
void Slider::onValueChanged(int position) {
  _value = position * _step;
  _readOut->setText(QString::number(_value, 'g', 6));
  emit valueChanged(_value);
}

// --- Vector4DWidget ------------------------------------------------------------

Vector4DWidget::Vector4DWidget(QVariant value, QWidget *parent) : QWidget(parent) {
  auto *layout = new QGridLayout(this);
  const QVector4D v = value.value<QVector4D>();
  for (int i = 0; i < 4; i++) {
    _boxes[i] = new QDoubleSpinBox(this);
    _boxes[i]->setSingleStep(0.1);
    _boxes[i]->setValue(double(v[i]));
    layout->addWidget(_boxes[i], 0, i);
  }
  // Connected only after all four boxes exist and hold their values. Earlier, setValue() would run
  // onValueChanged(), which reads every box, while some pointers were still unset.
  for (QDoubleSpinBox *box : _boxes) {
    connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
            &Vector4DWidget::onValueChanged);
  }
}

Vector4DWidget::~Vector4DWidget() = default;

// The argument is ignored, since it does not tell which box changed; all four are read again.
// Setting the last box of 1, 2, 3, 4 to 0.5 emits the whole vector 1, 2, 3, 0.5.
void Vector4DWidget::onValueChanged(double) {
  emit valueChanged(QVector4D(float(_boxes[0]->value()), float(_boxes[1]->value()),
                              float(_boxes[2]->value()), float(_boxes[3]->value())));
}

// --- ScriptConsole ---------------------------------------------------------------

ScriptConsole::ScriptConsole(QWidget *parent) : QWidget(parent) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(1, 1, 1, 1);
  _edit = new QTextEdit(this);
  auto *button = new QPushButton(QStringLiteral("Evaluate"), this);
  layout->addWidget(_edit);
  layout->addWidget(button);
  // pressed fires when the button goes down, so the script is emitted before the release.
  connect(button, &QPushButton::pressed, this, &ScriptConsole::evaluate);
}

ScriptConsole::~ScriptConsole() = default;

// Set as plain text, so a script such as "1 < 2" is not taken for markup. Nothing is evaluated
// until the button is pressed.
void ScriptConsole::setScript(const QString &script) { _edit->setPlainText(script); }

// An empty box is emitted too, as an empty string; the host has to cope with it.
void ScriptConsole::evaluate() { emit evaluateScript(_edit->toPlainText()); }

}  // namespace Velmont::Pyx
