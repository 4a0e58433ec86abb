// The renderer on small hand-built graphs of recording passes: order, input
// feeding, disabled passes, errors, waiting, output-user counts, outputs and
// targets.  Random renderers against networkx are in rendermodel_test.cpp.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pyx/renderer.h>

using namespace Velmont::Pyx;

namespace {

// Tests here declare a Journal, a RecordingRenderer on top of it and passes through add(), wire
// the passes with graph edges where they need any, then call into the renderer. Renderer and
// passes append to the same journal, so one text() string shows how frame calls and pass calls
// interleave. An output value is the pass name plus the number of its start, so a value found at
// an input or a renderer output tells which pass wrote it and in which of its runs. The journal
// must outlive the renderer, since both renderer and passes keep references to it.
const int kRoot = Graph::kRootNodeRef;

// What the passes of one renderer did, in order.
struct Journal {
  // Tests clear this between frames, so that text() then covers the next frame alone.
  std::vector<std::string> calls;
  std::string text() const {
    std::string out;
    for (const std::string &c : calls) out += (out.empty() ? "" : " ") + c;
    return out;
  }
};

// A pass named name with the given inputs (default: its name and the index)
// and outputs; start() records the pass and writes "<name><frame>" to every
// output.
class Recorder : public RenderPassHelper {
 public:
  // The ports are declared here, before add() hands the pass to addPass(), so that the graph node
  // gets them too. Input 1 of pass B defaults to "B-default1", which shows both the pass and the
  // input that fell back.
  Recorder(Journal &journal, std::string name, std::vector<const char *> inputs, int outputs)
      : _journal(journal), _name(std::move(name)) {
    for (size_t i = 0; i < inputs.size(); i++)
      addInput(inputs[i], QString::fromStdString(_name + "-default" + std::to_string(i)));
    for (int o = 0; o < outputs; o++) addOutput(QString("out%1").arg(o));
  }
  void setup(RenderCallbacks *) override { _journal.calls.push_back("setup:" + _name); }
  void teardown(RenderCallbacks *) override { _journal.calls.push_back("teardown:" + _name); }
  void beginFrame(RenderCallbacks *cb) override {
    // Checked ahead of the base call, so the old error code must be gone before beginFrame() is
    // entered at all.
    EXPECT_EQ(_errorCode, 0u) << "reset before every run";
    RenderPassHelper::beginFrame(cb);
  }
  void start(RenderCallbacks *cb) override {
    // The default null fits render(nullptr); a test that renders with callbacks has to set the
    // pointer in its passes first.
    EXPECT_EQ(cb, expectedCallbacks);
    // Counts the starts of this pass, not the renderer's frames: a pass disabled for one frame of
    // three ends at 2.
    _frames++;
    _journal.calls.push_back(_name);
    for (auto &out : _outputs) out.value = QString::fromStdString(_name + std::to_string(_frames));
    // Since _frames is at least 1 here, the default 0 never fails. The outputs are written before
    // the error is set, so a failing pass still holds new values.
    if (_frames == failOnFrame) setErrorCode(1);
    _unfinished = unfinishedPolls;
  }
  // Const in the interface, hence the mutable counters. With unfinishedPolls at 2 the countdown
  // reads 2, 1, 0 and answers false, false, true, which makes three polls.
  bool isFinished() const override {
    polls++;
    return _unfinished-- <= 0;
  }
  void endFrame(RenderCallbacks *cb) override {
    _journal.calls.push_back("end:" + _name);
    RenderPassHelper::endFrame(cb);
  }
  std::string input(int i) const { return inputValue(i).toString().toStdString(); }

  RenderCallbacks *expectedCallbacks = nullptr;
  int failOnFrame = 0;
  int unfinishedPolls = 0;
  mutable int polls = 0;

 private:
  Journal &_journal;
  std::string _name;
  int _frames = 0;
  mutable int _unfinished = 0;
};

// A renderer that records its own frame calls.
class RecordingRenderer : public Renderer {
 public:
  explicit RecordingRenderer(Journal &journal) : _journal(journal) {}
  // Node ids are kept in the order of the add() calls, and groups made with addGroup() are not
  // among them, so nodes[i] is the node of the i-th pass. The returned pointer is for setting up
  // and inspecting the pass; the caller must not delete it.
  Recorder *add(const char *name, std::vector<const char *> inputs, int outputs,
                int parent = kRoot) {
    auto *pass = new Recorder(_journal, name, std::move(inputs), outputs);
    nodes.push_back(addPass(name, pass, parent));
    return pass;
  }
  std::vector<int> nodes;

 protected:
  void beginFrame(RenderCallbacks *cb) override {
    // Recorded before the base call, so "begin" comes ahead of whatever the base class does for
    // the frame.
    _journal.calls.push_back("begin");
    Renderer::beginFrame(cb);
  }
  void endFrame(RenderCallbacks *cb) override {
    _journal.calls.push_back("end");
    Renderer::endFrame(cb);
  }

 private:
  Journal &_journal;
};

// An invalid value would turn into an empty string, so it gets a text of its own to keep it apart
// from a real empty string.
std::string str(const QVariant &v) { return v.isValid() ? v.toString().toStdString() : "(none)"; }

}  // namespace

TEST(Renderer, NothingToRender) {
  Journal j;
  RecordingRenderer r(j);
  // No renderer output leads to this pass and it is no target, so no pass is needed; the frame
  // still begins, ends, succeeds and is timed.
  r.add("idle", {}, 1);
  EXPECT_TRUE(r.render(nullptr));
  EXPECT_EQ(j.text(), "begin end");
  EXPECT_EQ(r.getNumPasses(), 0);
  EXPECT_EQ(r.frameTimer().count(), 1u);
  r.setTarget(999);  // not a node: ignored
  EXPECT_TRUE(r.render(nullptr));
  EXPECT_EQ(r.getNumPasses(), 0);
}

TEST(Renderer, BuildingAndLookup) {
  Journal j;
  RecordingRenderer r(j);
  EXPECT_EQ(r.addParameter("scale", QVariant(2.5)), 0);
  EXPECT_EQ(r.addParameter("name", QVariant("n")), 1);
  // Outputs are numbered apart from parameters: this is 0 although two parameters exist, and a
  // parameter lookup of "image" gives -1.
  EXPECT_EQ(r.addOutput("image"), 0);
  EXPECT_EQ(r.numParameters(), 2);
  EXPECT_EQ(r.numOutputs(), 1);
  EXPECT_EQ(r.findParameter("name"), 1);
  EXPECT_EQ(r.findOutput("image"), 0);
  EXPECT_EQ(r.findParameter("image"), -1);
  EXPECT_EQ(r.parameterType(0), QMetaType::Double);
  EXPECT_EQ(r.parameterType(1), QMetaType::QString);
  EXPECT_EQ(r.outputType(0), QMetaType::UnknownType);
  r.setParameter(0, QVariant(7));
  EXPECT_EQ(r.parameterValue(0), QVariant(7));
  // The type follows the value held now, so replacing 2.5 by 7 turns Double into Int.
  EXPECT_EQ(r.parameterType(0), QMetaType::Int);

  Recorder *first = r.add("first", {}, 0);
  Recorder *xy = r.add("xy", {"x", "y"}, 1);
  const int grp = r.addGroup("group", 1, 1);
  r.add("inside", {}, 0, grp);
  const Graph &g = *r.getGraph();
  const int node = r.nodes[1];
  EXPECT_EQ(g.numInputs(node), 2);
  EXPECT_EQ(g.inputName(node, 1), "y");
  EXPECT_EQ(g.outputName(node, 0), "out0");
  EXPECT_EQ(g.nodeValue(node), 1);
  EXPECT_EQ(r.renderPass(node), xy);
  EXPECT_EQ(r.renderPass(r.nodes[0]), first);
  EXPECT_EQ(r.findPass("xy"), node);
  EXPECT_EQ(r.findPass("inside"), -1) << "only top-level nodes are found";
  EXPECT_EQ(g.numInputs(grp), 1);
  // The root and the group are nodes without a pass, the other two ids are no nodes; the calls
  // must cope with both kinds.
  for (int none : {kRoot, grp, -1, 999}) {
    EXPECT_EQ(r.renderPass(none), nullptr) << none;
    EXPECT_FALSE(r.enabled(none));
    r.setEnabled(none, true);
  }
  EXPECT_TRUE(r.enabled(node));
  r.setEnabled(node, false);
  EXPECT_FALSE(r.enabled(node));
  EXPECT_EQ(r.addPass("null", nullptr, kRoot), -1);

  // A removed node holds no pass any more; the pass stays owned.
  r.getGraph()->removeNode(node);
  EXPECT_EQ(r.renderPass(node), nullptr);
  r.setEnabled(node, true);
  r.getGraph()->purge();
  // After purge() the node is found by name again instead of through the id kept in nodes.
  EXPECT_EQ(r.renderPass(r.findPass("first")), first);
  EXPECT_EQ(r.renderPass(g.numNodesGlobal()), nullptr);

  // Both calls go through the passes in the order they were added, including the pass whose node
  // was removed and the one inside a group, and without any frame around them.
  r.setup(nullptr);
  r.teardown(nullptr);
  EXPECT_EQ(j.text(),
            "setup:first setup:xy setup:inside teardown:first teardown:xy teardown:inside");
}

// A -> B, B's output up to the renderer output; C, unneeded, never runs.
TEST(Renderer, ChainFeedsInputsAndOutputs) {
  Journal j;
  RecordingRenderer r(j);
  RenderCallbacks cb;
  const int param = r.addParameter("p", QVariant("param1"));
  const int out = r.addOutput("image");
  Recorder *a = r.add("A", {"p", "free"}, 1);
  Recorder *b = r.add("B", {"in", "free"}, 1);
  Recorder *c = r.add("C", {"in"}, 1);
  for (Recorder *p : {a, b, c}) p->expectedCallbacks = &cb;
  Graph &g = *r.getGraph();
  // A down edge leads from an input of the parent, here a renderer parameter, to a node inside it;
  // an up edge leads from a node's output to an output of the parent. A negative result would mean
  // that no edge was made.
  ASSERT_GE(g.addDownEdge(param, r.nodes[0], 0), 0);
  ASSERT_GE(g.addEdge(r.nodes[0], 0, r.nodes[1], 0), 0);
  ASSERT_GE(g.addEdge(r.nodes[0], 0, r.nodes[2], 0), 0);
  ASSERT_GE(g.addUpEdge(out, r.nodes[1], 0), 0);

  ASSERT_TRUE(r.render(&cb));
  EXPECT_EQ(j.text(), "begin A end:A B end:B end");
  EXPECT_EQ(r.getNumPasses(), 2);
  EXPECT_EQ(a->input(0), "param1");
  EXPECT_EQ(a->input(1), "A-default1");
  EXPECT_EQ(b->input(0), "A1");
  EXPECT_EQ(b->input(1), "B-default1");
  EXPECT_EQ(str(r.output(out)), "B1");
  EXPECT_EQ(a->numOutputUsers(0), 1) << "C is not needed";

  r.setParameter(param, QVariant("param2"));
  // A still holds "A1" from the first frame, but while it is disabled B must not receive that old
  // value.
  r.setEnabled(r.nodes[0], false);
  j.calls.clear();
  ASSERT_TRUE(r.render(&cb));
  EXPECT_EQ(j.text(), "begin B end:B end");
  EXPECT_EQ(b->input(0), "B-default0") << "a disabled pass feeds the default";
  EXPECT_EQ(str(r.output(out)), "B2");

  r.setEnabled(r.nodes[0], true);
  // A target adds to what the renderer outputs need and does not replace it: B still runs, and C
  // joins. A starts for the second time here, so C reads "A2".
  r.setTarget(r.nodes[2]);
  j.calls.clear();
  ASSERT_TRUE(r.render(&cb));
  EXPECT_EQ(j.text(), "begin A end:A B end:B C end:C end");
  EXPECT_EQ(a->input(0), "param2");
  EXPECT_EQ(c->input(0), "A2");
  EXPECT_EQ(a->numOutputUsers(0), 2);
}

TEST(Renderer, ErrorStopsTheFrame) {
  Journal j;
  RecordingRenderer r(j);
  const int out = r.addOutput("image");
  Recorder *a = r.add("A", {}, 1);
  Recorder *b = r.add("B", {"in"}, 1);
  r.add("C", {"in"}, 1);
  Graph &g = *r.getGraph();
  g.addEdge(r.nodes[0], 0, r.nodes[1], 0);
  g.addEdge(r.nodes[1], 0, r.nodes[2], 0);
  g.addUpEdge(out, r.nodes[2], 0);
  b->failOnFrame = 1;

  EXPECT_FALSE(r.render(nullptr));
  // The failing pass still gets its endFrame() and is counted, the renderer still ends the frame,
  // and C is not started.
  EXPECT_EQ(j.text(), "begin A end:A B end:B end");
  EXPECT_EQ(r.getNumPasses(), 2);
  EXPECT_EQ(str(r.output(out)), "(none)") << "C holds no value yet";
  EXPECT_EQ(b->errorCode(), 1u);

  j.calls.clear();
  // This is B's second start, which no longer matches failOnFrame, so C runs for the first time
  // and writes "C1".
  EXPECT_TRUE(r.render(nullptr));
  EXPECT_EQ(j.text(), "begin A end:A B end:B C end:C end");
  EXPECT_EQ(str(r.output(out)), "C1");

  // A failure in the second frame still leaves the outputs to what their
  // producers hold.
  a->failOnFrame = 3;
  j.calls.clear();
  // A has started twice before, so its third start fails; B and C do not run and C keeps "C1".
  EXPECT_FALSE(r.render(nullptr));
  EXPECT_EQ(j.text(), "begin A end:A end");
  EXPECT_EQ(str(r.output(out)), "C1");
}

TEST(Renderer, WaitsForUnfinishedPasses) {
  Journal j;
  RecordingRenderer r(j);
  Recorder *a = r.add("A", {}, 0);
  // A has no outputs, so only being the target can make it needed.
  r.setTarget(r.nodes[0]);
  a->unfinishedPolls = 2;
  ASSERT_TRUE(r.render(nullptr));
  EXPECT_EQ(a->polls, 3) << "two polls answered false: two sleeps";
  EXPECT_EQ(j.text(), "begin A end:A end");
}

// One output of A feeds B and C; C sits in group G and takes A's value
// through G's input.
TEST(Renderer, OutputUserCounts) {
  Journal j;
  RecordingRenderer r(j);
  const int outB = r.addOutput("b");
  const int outC = r.addOutput("c");
  Recorder *a = r.add("A", {}, 2);
  r.add("B", {"in"}, 1);
  const int grp = r.addGroup("G", 1, 1);
  Recorder *c = r.add("C", {"in"}, 1, grp);
  r.add("D", {"in"}, 1, grp);
  Graph &g = *r.getGraph();
  // C is nodes[2] although the group was created before it, because groups are not recorded there.
  const int A = r.nodes[0], B = r.nodes[1], C = r.nodes[2], D = r.nodes[3];
  g.addEdge(A, 0, B, 0);
  g.addEdge(A, 0, grp, 0);
  // The 0 is an input of C's parent, the group G, which is found from C itself.
  g.addDownEdge(0, C, 0);
  g.addDownEdge(0, D, 0);
  g.addUpEdge(0, C, 0);
  // The edge id is kept so that B can be cut off from the renderer output later.
  const int toB = g.addUpEdge(outB, B, 0);
  g.addUpEdge(outC, grp, 0);

  ASSERT_TRUE(r.render(nullptr));
  EXPECT_EQ(a->numOutputUsers(0), 2) << "B, and C inside G; D is not needed";
  EXPECT_EQ(a->numOutputUsers(1), 0);
  EXPECT_EQ(c->input(0), "A1");
  EXPECT_EQ(str(r.output(outC)), "C1");

  g.removeEdge(toB);
  ASSERT_TRUE(r.render(nullptr));
  EXPECT_EQ(a->numOutputUsers(0), 1) << "only C is needed";

  // G's output fed by nothing inside: the output keeps its last value.
  g.disconnectInput(grp, 0);
  // The source of G's output is the edge coming from C; once it is gone nothing leads to a pass
  // and the frame runs none.
  g.removeEdge(g.outputSource(grp, 0));
  j.calls.clear();
  ASSERT_TRUE(r.render(nullptr));
  EXPECT_EQ(j.text(), "begin end");
  EXPECT_EQ(str(r.output(outC)), "C2");
}

// Inputs a pass declares after it joined the graph take their defaults.
TEST(Renderer, InputsTheGraphDoesNotHave) {
  Journal j;
  RecordingRenderer r(j);
  const int param = r.addParameter("p", QVariant("value"));
  Recorder *a = r.add("A", {"p"}, 0);
  r.getGraph()->addDownEdge(param, r.nodes[0], 0);
  // The graph node was made with one input, so input 1 of the pass lies past the node's last one
  // and must be fed without asking the graph for an edge.
  a->addInput("late", QVariant("late-default"));
  r.setTarget(r.nodes[0]);
  ASSERT_TRUE(r.render(nullptr));
  EXPECT_EQ(a->input(0), "value");
  EXPECT_EQ(a->input(1), "late-default");
}
