// The render-pass helper: ports, defaults, output-user counts, error code,
// frame timer and copies.
#include <gtest/gtest.h>

#include <QThread>

#include <pyx/renderpass.h>

using namespace Velmont::Pyx;

namespace {

// A pass that declares its ports and writes its outputs from its inputs.
class DoublingPass : public RenderPassHelper {
 public:
  DoublingPass() {
    addInput("a", QVariant(1));
    addInput("b", QVariant());
    // Repeating "a" gives three inputs rather than two and leaves findInput() with two candidates,
    // indices 0 and 2.
    addInput("a", QVariant(3));
    addOutput("sum");
  }
  void start(RenderCallbacks *) override {
    // An input with no value counts as 0, since toInt() on an invalid QVariant returns 0, and the
    // third input is not read. Inputs 1 and 10 give 22; input 4 beside an unset one gives 8.
    _outputs[0].value = 2 * (_inputs[0].value.toInt() + _inputs[1].value.toInt());
  }
};

}  // namespace

TEST(RenderPassHelper, NewHelper) {
  RenderPassHelper p;
  EXPECT_EQ(p.numInputs(), 0);
  EXPECT_EQ(p.numOutputs(), 0);
  EXPECT_EQ(p.errorCode(), 0u);
  EXPECT_TRUE(p.isFinished());
  EXPECT_EQ(p.findInput("a"), -1);
  EXPECT_EQ(p.frameTimer().count(), 0u);
}

TEST(RenderPassHelper, PortsDefaultsAndCounts) {
  DoublingPass p;
  RenderPass &pass = p;  // driven through the interface, as the renderer does
  ASSERT_EQ(pass.numInputs(), 3);
  EXPECT_EQ(pass.inputName(1), "b");
  EXPECT_EQ(pass.defaultValue(0), QVariant(1));
  EXPECT_FALSE(pass.defaultValue(1).isValid());
  EXPECT_FALSE(p.inputValue(0).isValid()) << "no value until one is set";
  EXPECT_EQ(p.findInput("a"), 0) << "the first of two same-named inputs";
  EXPECT_EQ(p.findInput("c"), -1);
  EXPECT_EQ(p.findOutput("sum"), 0);
  EXPECT_EQ(p.addOutput("extra"), 1);
  EXPECT_EQ(pass.outputName(1), "extra");
  EXPECT_EQ(p.numOutputUsers(1), 0);

  pass.setDefaultValue(1, QVariant(10));
  // Defaults do not flow into the inputs by themselves, so the caller copies them before start()
  // reads the inputs.
  for (int i = 0; i < pass.numInputs(); i++) pass.setInput(i, pass.defaultValue(i));
  EXPECT_EQ(p.inputValue(1), QVariant(10));
  pass.setNumOutputUsers(0, 3);
  pass.setNumOutputUsers(1, 1);
  EXPECT_EQ(p.numOutputUsers(0), 3);
  pass.resetNumOutputUsers();
  EXPECT_EQ(p.numOutputUsers(0), 0);
  EXPECT_EQ(p.numOutputUsers(1), 0);
  EXPECT_EQ(pass.numOutputs(), 2);

  RenderCallbacks cb;
  pass.beginFrame(&cb);
  pass.start(&cb);
  // At least 200 microseconds pass between beginFrame() and endFrame(), which is the 0.2 ms
  // expected of the sample. A sleep may run long, so there is no upper bound.
  QThread::usleep(200);
  pass.endFrame(&cb);
  EXPECT_EQ(pass.output(0), QVariant(22));
  EXPECT_EQ(p.frameTimer().count(), 1u);
  EXPECT_GE(p.frameTimer().sample(0), 0.2);

  QVariant copy = pass.output(0);
  copy = QVariant("changed");
  EXPECT_EQ(pass.output(0), QVariant(22)) << "output() hands out a copy";

  pass.setErrorCode(7);
  EXPECT_EQ(pass.errorCode(), 7u);
}

TEST(RenderPassHelper, CopiesMemberByMember) {
  DoublingPass p;
  p.setInput(0, QVariant(4));
  p.setDefaultValue(2, QVariant("d"));
  p.setNumOutputUsers(0, 2);
  p.setErrorCode(3);
  p.frameTimer().recordFrame(1.5);
  RenderCallbacks cb;
  // The output has to be computed before the copies are taken, so that they have an 8 to carry
  // over.
  p.start(&cb);

  DoublingPass c(p);
  DoublingPass assigned;
  // The target already holds three inputs from its own constructor, so the count of 3 below also
  // shows that assignment replaces ports instead of appending them.
  assigned = p;
  for (const DoublingPass *q : {&c, &assigned}) {
    EXPECT_EQ(q->numInputs(), 3);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(q->inputName(i), p.inputName(i));
      EXPECT_EQ(q->inputValue(i), p.inputValue(i));
      EXPECT_EQ(q->defaultValue(i), p.defaultValue(i));
    }
    EXPECT_EQ(q->output(0), QVariant(8));
    EXPECT_EQ(q->numOutputUsers(0), 2);
    EXPECT_EQ(q->errorCode(), 3u);
    EXPECT_EQ(q->frameTimer().count(), 1u);
    EXPECT_EQ(q->frameTimer().sample(0), 1.5);
  }
  c.setInput(0, QVariant(100));
  EXPECT_EQ(p.inputValue(0), QVariant(4)) << "copies do not share their ports";
}
