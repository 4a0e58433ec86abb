// The viewport widget and the parameter editor on a private Xvfb server
// with Mesa's GLX: the formats the widget asks for and the context it
// gets, a window drawn by the render passes as ImageMagick's import
// captures it and PIL reads it, the frame counter's figures and label, the
// renderer's parameters as properties, and editors that write them back.
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThread>

#include <pyx/renderer.h>
#include <pyx/ui/glwidget.h>
#include <pyx/ui/propertyview.h>

#include "pyxtest.h"
#include "uitest.h"

using namespace Velmont::Pyx;

// The X platform's font and session libraries keep caches to the end of the
// process; none of it is ours.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n";
}

namespace {

class UI : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!StartDisplay(&why)) GTEST_SKIP() << "no X server: " << why;
  }
};

const char kCentre[] = R"(
import sys
from PIL import Image
im = Image.open(sys.stdin.read().strip()).convert("RGB")
print(*im.getpixel((im.width // 2, im.height // 2)))
)";

}  // namespace

TEST_F(UI, WidgetFormatsAndTheContextItGets) {
  QGLFormat old = QGLFormat::defaultFormat();
  QGLFormat legacy;
  legacy.setVersion(2, 1);
  legacy.setStencil(false);
  QGLFormat::setDefaultFormat(legacy);
  const QGLFormat core = OpenGL_3_2_Core_QGLContext::coreProfileFormat();
  EXPECT_EQ(core.majorVersion(), 3);
  EXPECT_EQ(core.minorVersion(), 2);
  EXPECT_EQ(core.profile(), QGLFormat::CoreProfile);
  EXPECT_FALSE(core.testOption(QGL::DeprecatedFunctions));
  EXPECT_FALSE(core.stencil());  // the rest as the default has it
  QGLFormat::setDefaultFormat(old);

  GLWidget widget(nullptr, nullptr);
  ASSERT_NE(widget.context(), nullptr);
  EXPECT_TRUE(widget.context()->isValid());
  const QGLFormat got = widget.format();
  EXPECT_GE(got.majorVersion() * 10 + got.minorVersion(), 32);
  EXPECT_EQ(got.profile(), QGLFormat::CoreProfile);
  EXPECT_EQ(widget.context()->requestedFormat().majorVersion(), 3);
  EXPECT_EQ(widget.context()->requestedFormat().minorVersion(), 2);

  QGLFormat explicitFormat;
  explicitFormat.setVersion(3, 3);
  explicitFormat.setProfile(QGLFormat::CoreProfile);
  explicitFormat.setSamples(0);
  GLWidget shared(explicitFormat, nullptr, &widget);
  EXPECT_EQ(shared.context()->requestedFormat(), explicitFormat);
  EXPECT_TRUE(shared.isSharing());
  QSignalSpy spy(&widget, &GLWidget::requestRerender);
  QCoreApplication::processEvents();
  EXPECT_EQ(spy.count(), 0);  // the widget never asks by itself
}

TEST_F(UI, AWindowDrawnByThePassesReadsBackThroughImport) {
  GLWidget widget(nullptr, nullptr);
  widget.resize(64, 48);
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  widget.makeCurrent();
  const int w = widget.width() * widget.devicePixelRatio(), h = widget.height() * widget.devicePixelRatio();
  ASSERT_TRUE(DrawColourIntoWindow(w, h, 0.25f, 0.5f, 0.75f));
  widget.swapBuffers();
  widget.doneCurrent();
  QCoreApplication::processEvents();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string png = dir.filePath("window.png").toStdString();
  const std::string cmd = "import -display " + DisplayName() + " -window " +
                          std::to_string(widget.winId()) + " " + png + " 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  int r = -1, g = -1, b = -1;
  ASSERT_EQ(sscanf(RunPython(kCentre, png).c_str(), "%d %d %d", &r, &g, &b), 3);
  EXPECT_NEAR(r, 64, 1);
  EXPECT_NEAR(g, 128, 1);
  EXPECT_NEAR(b, 191, 1);
}

TEST_F(UI, FpsCounterReportsTheLastWindow) {
  FpsCounter quiet(nullptr, false);
  EXPECT_EQ(quiet.label(), nullptr);
  EXPECT_EQ(quiet.fps(), 0.0f);
  EXPECT_EQ(quiet.msPerFrame(), 0.0f);

  // The counter's window lies between the two clocks: outer started before
  // it and read after its last lap, inner started after it and read before.
  // Nine laps must fit in its first second: a round that a loaded machine
  // kept longer is run again with a new counter.
  bool measured = false;
  for (int round = 0; round < 10 && !measured; round++) {
    QElapsedTimer outer, inner;
    outer.start();
    FpsCounter counter(nullptr, true);
    inner.start();
    ASSERT_NE(counter.label(), nullptr);
    EXPECT_EQ(counter.label()->text(), QStringLiteral("00.0000 fps, 00.0000 ms/frame"));
    for (int i = 0; i < 9; i++) {
      counter.lap();
      quiet.lap();
    }
    if (outer.elapsed() > 1000)
      continue;
    EXPECT_EQ(counter.fps(), 0.0f);  // nothing within the first second
    QThread::msleep(1200);
    const double shortest = double(inner.elapsed()) - 1;  // whole milliseconds
    counter.lap();
    quiet.lap();
    const double longest = double(outer.elapsed()) + 1;
    EXPECT_GE(counter.fps(), 10 * 1000.0 / longest * (1 - 1e-6));
    EXPECT_LE(counter.fps(), 10 * 1000.0 / shortest * (1 + 1e-6));
    EXPECT_GE(counter.msPerFrame(), shortest / 10 * (1 - 1e-6));
    EXPECT_LE(counter.msPerFrame(), longest / 10 * (1 + 1e-6));
    EXPECT_EQ(counter.label()->text(), QStringLiteral("%1 fps, %2 ms/frame")
                                           .arg(QString::number(counter.fps(), 'g', 6),
                                                QString::number(counter.msPerFrame(), 'g', 6)));
    EXPECT_GT(quiet.fps(), 0.0f);
    // A label deleted elsewhere stops the text, not the figures.
    delete counter.label();
    EXPECT_EQ(counter.label(), nullptr);
    measured = true;
  }
  EXPECT_TRUE(measured) << "no round's nine laps fitted in a second";
}

TEST_F(UI, EditorsWriteTheRenderersParameters) {
  Renderer renderer;
  const int scale = renderer.addParameter("scale", QVariant::fromValue(RangedFloat{0.5f, 2.0f, 0.0f}));
  const int count = renderer.addParameter("count", QVariant(150));
  const int size = renderer.addParameter(QString::fromUtf8("größe"), QVariant(1.5f));
  renderer.addParameter("unset", QVariant());
  renderer.addParameter("name", QVariant(QStringLiteral("text")));
  RendererQObjectWrapper wrapper(&renderer, nullptr);
  EXPECT_EQ(wrapper.dynamicPropertyNames(),
            (QList<QByteArray>{"scale", "count", QString::fromUtf8("größe").toUtf8(), "name"}));

  // A property set on the wrapper reaches the renderer at once; a name that
  // is no parameter changes nothing.
  wrapper.setProperty("count", QVariant(151));
  EXPECT_EQ(renderer.parameterValue(count), QVariant(151));
  wrapper.setProperty("count", QVariant(150));
  wrapper.setProperty("other", QVariant(3));
  EXPECT_EQ(renderer.findParameter("other"), -1);

  PropertyView view(&wrapper, nullptr, true);
  QSignalSpy changes(&view, &PropertyView::propertyChanged);
  const QList<Slider *> sliders = view.findChildren<Slider *>();
  ASSERT_EQ(sliders.size(), 1);
  Slider *slider = sliders[0];
  EXPECT_EQ(slider->slider()->minimum(), 0);
  EXPECT_EQ(slider->slider()->maximum(), 200);
  EXPECT_EQ(slider->slider()->value(), 50);
  EXPECT_EQ(slider->readOut()->text(), QStringLiteral("0.5"));
  slider->slider()->setFocus();
  for (int i = 0; i < 73; i++) QTest::keyClick(slider->slider(), Qt::Key_Right);
  EXPECT_EQ(slider->slider()->value(), 123);
  const RangedFloat written = renderer.parameterValue(scale).value<RangedFloat>();
  EXPECT_FLOAT_EQ(written.value, 1.23f);
  EXPECT_EQ(written.maximum, 2.0f);
  EXPECT_EQ(written.minimum, 0.0f);
  ASSERT_FALSE(changes.isEmpty());
  EXPECT_EQ(changes.last()[1].toString(), QStringLiteral("scale"));
  EXPECT_FLOAT_EQ(changes.last()[2].value<RangedFloat>().value, 1.23f);

  // The int 150 shows as 99 (the box's own range) and nothing is written.
  const QList<QSpinBox *> spins = view.findChildren<QSpinBox *>();
  ASSERT_EQ(spins.size(), 2);  // "count", then "other"
  EXPECT_EQ(spins[0]->value(), 99);
  EXPECT_EQ(renderer.parameterValue(count), QVariant(150));

  // A float parameter outside Latin-1 is written back, as a float, under
  // the same name.
  const QList<QDoubleSpinBox *> doubles = view.findChildren<QDoubleSpinBox *>();
  ASSERT_EQ(doubles.size(), 1);
  doubles[0]->setValue(0.25);
  EXPECT_EQ(renderer.parameterValue(size).userType(), int(QMetaType::Float));
  EXPECT_EQ(renderer.parameterValue(size).toFloat(), 0.25f);
  EXPECT_EQ(wrapper.dynamicPropertyNames().size(), 5);  // "other" and no new one

  bool noGui = false;
  for (QLabel *label : view.findChildren<QLabel *>()) noGui |= label->text() == "No GUI for QString";
  EXPECT_TRUE(noGui);
}

TEST_F(UI, SliderStepsVectorsAndTheConsole) {
  Slider slider(nullptr);
  slider.setMaximum(1.0);
  slider.setValue(0.3);
  EXPECT_EQ(slider.slider()->value(), 30);
  slider.setSingleStep(0.1);
  EXPECT_EQ(slider.slider()->maximum(), 10);
  EXPECT_EQ(slider.slider()->value(), 3);  // the value survives the new range
  EXPECT_DOUBLE_EQ(slider.value(), 0.3);
  slider.setSingleStep(0.0);  // refused: the step stays
  slider.setSingleStep(-1.0);
  EXPECT_EQ(slider.singleStep(), 0.1);
  EXPECT_EQ(slider.slider()->maximum(), 10);

  QObject holder;
  holder.setProperty("v", QVariant(QVector4D(1, 2, 3, 4)));
  holder.setProperty("flag", QVariant(false));
  PropertyView view(&holder, nullptr, false);
  const QList<Vector4DWidget *> vectors = view.findChildren<Vector4DWidget *>();
  ASSERT_EQ(vectors.size(), 1);
  EXPECT_EQ(vectors[0]->box(2)->value(), 3.0);
  vectors[0]->box(3)->setValue(0.5);
  EXPECT_EQ(holder.property("v").value<QVector4D>(), QVector4D(1, 2, 3, 0.5f));
  QCheckBox *box = view.findChild<QCheckBox *>();
  ASSERT_NE(box, nullptr);
  box->click();
  EXPECT_EQ(holder.property("flag"), QVariant(true));

  ScriptConsole console(nullptr);
  QSignalSpy scripts(&console, &ScriptConsole::evaluateScript);
  QPushButton *button = console.findChild<QPushButton *>();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), QStringLiteral("Evaluate"));
  QTest::mousePress(button, Qt::LeftButton);
  QTest::mouseRelease(button, Qt::LeftButton);
  console.setScript(QStringLiteral("print(1 < 2)"));
  QTest::mousePress(button, Qt::LeftButton);
  ASSERT_EQ(scripts.count(), 2);
  EXPECT_EQ(scripts[0][0].toString(), QString());
  EXPECT_EQ(scripts[1][0].toString(), QStringLiteral("print(1 < 2)"));
}
