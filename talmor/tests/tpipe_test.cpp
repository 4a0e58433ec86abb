// Tool pipes and tool objects, run by a definer standing in for the modelling host: nodes in
// task order, adds that replace and tasks that cooperate, moves that keep the order keys
// ascending, undo and redo of every change against the node lists before and after, packet
// flow against a Python model, activation, the snapshot and the evaluation context; the
// attributes of tools as one table over storage and method; undoable attribute setting; the
// nearest point on a path against the closed form for a circle (numpy).
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <brevik/attrib.h>
#include <brevik/exotype.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/value.h>
#include <talmor/svec.h>
#include <talmor/tpipe.h>

#include "../../tpipe/tpipeint.h"
#include "actiontest.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"
#include "tooltest.h"

namespace {

const uint32_t R = VTYPE_READ, W = VTYPE_WRITE;

// The program: the unit started over the thread layer, undo recording, and the test tools:
// an action centre, a falloff (private data) and actors reading what they write, two
// cooperating constraints, a tool whose private data has no value callbacks, one without
// attributes and one that claims the action centre's task.
int32_t StartToolPipe() {
  if (ToolPipeStartup() != 1)
    return 0;
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  return 1;
}

void StopToolPipe() {
  UndoSysClear();
  ToolPipeShutdown();
}

// The tools, whose types go again when a definition fails.
int32_t DefineTools() {
  if (Catch([] {
           DefineTestTool("tst.center", TOOL_TASK_ACEN, {{"tool.actionCenter", W}});
           DefineTestTool("tst.falloff", TOOL_TASK_WGHT,
                          {{"tool.actionCenter", R}, {"tool.falloff", W}}, true);
           DefineTestTool("tst.actor", TOOL_TASK_ACTR,
                          {{"tool.actionCenter", R}, {"tool.falloff", R}, {"tool.xfrm", W}});
           DefineTestTool("tst.actor2", TOOL_TASK_ACTR, {{"tool.xfrm", W}});
           DefineTestTool("tst.cons1", TOOL_TASK_CONS, {});
           DefineTestTool("tst.cons2", TOOL_TASK_CONS, {});
           DefineTestTool("tst.nodata", TOOL_TASK_WGHT, {}, true, false);
           DefineBareTestTool("tst.bare", TOOL_TASK_POST | TOOLDEF_USETOOLOP);
           DefineTestTool("tst.claims", TOOL_TASK_AXIS, {}, false, true,
                          TOOL_CODE('A', 'C', 'E', 'N'));
         }) == 0)
    return 1;
  ReleaseTestToolTypes();
  return 0;
}

int32_t StartToolProgram() {
  return StartInOrder(
      {{StartSceneProgram, StopSceneProgram}, {StartToolPipe, StopToolPipe}, {DefineTools, nullptr}});
}

void StopToolProgram() {
  UndoSysClear();
  ReleaseTestToolTypes();
  ToolPipeShutdown();
  StopSceneProgram();
}

::testing::Environment *const gEnv = AddStartedEnvironment(StartToolProgram, StopToolProgram, true);

// A pipe for one test, destroyed at its end with the history dropped first.
struct Pipe {
  ToolPipe *p = ToolPipeCreate();
  ~Pipe() {
    UndoSysClear();
    ToolPipeDestroy(p);
  }
  operator ToolPipe *() const { return p; }
};

XObject Add(ToolPipe *pipe, const char *name) {
  XObject tool = nullptr;
  EXPECT_EQ(Catch([&] { tool = ToolPipeAdd(pipe, name); }), 0) << name;
  return tool;
}

bool KeysAscending(ToolPipe *pipe) {
  std::vector<NodeState> s = PipeState(pipe);
  for (size_t i = 1; i < s.size(); i++)
    if (strcmp(s[i - 1].key.c_str(), s[i].key.c_str()) > 0)
      return false;
  return true;
}

// Adding the three tools in any order gives the action centre, the falloff, the actor.
TEST(ToolPipe, AddsInAnyOrderFollowTheTaskOrder) {
  std::vector<std::string> names = {"tst.actor", "tst.center", "tst.falloff"};
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want = {"tst.center", "tst.falloff", "tst.actor"};
  do {
    Pipe pipe;
    for (const std::string &n : names)
      ASSERT_NE(Add(pipe, n.c_str()), nullptr) << n;
    EXPECT_EQ(PipeNames(pipe), want);
    EXPECT_TRUE(KeysAscending(pipe));
    EXPECT_EQ(ToolPipeFlags(pipe, 1), TOOLNODE_NEW);
  } while (std::next_permutation(names.begin(), names.end()));
}

// A second actor takes the first one's place, constraints cooperate (the second after the
// first, their keys equal), a tool already in the pipe is replaced by a new instance, and an
// unknown name changes nothing.
TEST(ToolPipe, AddsReplaceUnlessTheTaskCooperates) {
  Pipe pipe;
  XObject actor = Add(pipe, "tst.actor");
  Add(pipe, "tst.actor2");
  EXPECT_EQ(PipeNames(pipe), (std::vector<std::string>{"tst.actor2"}));
  EXPECT_EQ(ToolPipeFindIndex(pipe, actor), -1);
  Add(pipe, "tst.cons2");
  Add(pipe, "tst.cons1");
  EXPECT_EQ(PipeNames(pipe), (std::vector<std::string>{"tst.cons2", "tst.cons1", "tst.actor2"}));
  XObject cons = ToolPipeLookupTool(pipe, "tst.cons2");
  XObject again = Add(pipe, "tst.cons2");
  EXPECT_NE(again, cons);
  EXPECT_EQ(PipeNames(pipe), (std::vector<std::string>{"tst.cons1", "tst.cons2", "tst.actor2"}));
  EXPECT_EQ(ToolPipeAdd(pipe, "no.such.tool"), nullptr);
  EXPECT_EQ(ToolPipeCount(pipe), 3);
}

// Moves: the range rules, then random moves and adds after which the keys stay ascending and
// every add lands where its key says.
TEST(ToolPipe, MovesKeepTheOrderKeysAscending) {
  Pipe pipe;
  XObject center = Add(pipe, "tst.center");
  EXPECT_EQ(ToolPipeMove(pipe, center, 0), 0);  // one node
  XObject actor = Add(pipe, "tst.actor");
  EXPECT_EQ(ToolPipeMove(pipe, actor, 1), 1);  // its own place
  EXPECT_EQ(ToolPipeMove(pipe, actor, 2), -1);
  EXPECT_EQ(ToolPipeMove(pipe, actor, -1), -1);
  EXPECT_EQ(ToolPipeMove(pipe, nullptr, 0), -1);
  std::mt19937 rng(5);
  const char *names[] = {"tst.center", "tst.falloff", "tst.actor", "tst.cons1", "tst.cons2",
                         "tst.claims"};
  for (int step = 0; step < 200; step++) {
    int32_t n = ToolPipeCount(pipe);
    if (rng() % 3 == 0 || n < 2) {
      const char *name = names[rng() % 6];
      XObject t = Add(pipe, name);
      int32_t at = ToolPipeFindIndex(pipe, t);
      std::vector<NodeState> s = PipeState(pipe);
      ASSERT_GE(at, 0);
      for (int32_t k = 0; k < (int32_t)s.size(); k++) {
        int c = strcmp(s[k].key.c_str(), s[at].key.c_str());
        EXPECT_TRUE(k < at ? c <= 0 : k > at ? c > 0 : true) << step << " " << name;
      }
    } else {
      int32_t from = (int32_t)(rng() % (uint32_t)n), to = (int32_t)(rng() % (uint32_t)n);
      XObject t = ToolPipeTool(pipe, from);
      EXPECT_EQ(ToolPipeMove(pipe, t, to), from);
      EXPECT_EQ(ToolPipeFindIndex(pipe, t), to);
    }
    ASSERT_TRUE(KeysAscending(pipe)) << step;
  }
}

// With recording, add, remove and move are undone and redone: the node list equals the one
// before and after each step.  Undoing a removal brings a new instance of the tool, redoing an
// add the same instance; a replaced actor comes back.
TEST(ToolPipe, ChangesAreUndoneAndRedone) {
  Pipe pipe;
  ASSERT_EQ(InBlock([&] { Add(pipe, "tst.center"); }), 0);
  ASSERT_EQ(InBlock([&] { Add(pipe, "tst.actor"); }), 0);
  ToolPipeSetFlags(pipe, 0, TOOLNODE_NEW | TOOLNODE_AUTOACTIVE);
  struct Step {
    const char *what;
    std::function<void()> change;
  };
  XObject falloff = nullptr;
  // A node that was moved comes back by its removal's undo with its tool's own key (a removal
  // record keeps no key), so the removals here take nodes at their tasks' places.
  const Step steps[] = {
      {"add", [&] { falloff = Add(pipe, "tst.falloff"); }},
      {"remove", [&] { ToolPipeRemove(pipe, 0); }},
      {"replace", [&] { Add(pipe, "tst.actor2"); }},
      {"move", [&] { ToolPipeMove(pipe, ToolPipeTool(pipe, 1), 0); }},
      {"move back", [&] { ToolPipeMove(pipe, ToolPipeTool(pipe, 0), 1); }},
  };
  for (const Step &s : steps) {
    std::vector<NodeState> before = PipeState(pipe);
    int32_t undos = UndoNumUndo();
    ASSERT_EQ(InBlock([&] { s.change(); }), 0) << s.what;
    std::vector<NodeState> after = PipeState(pipe);
    EXPECT_NE(after, before) << s.what;
    EXPECT_EQ(UndoNumUndo(), undos + 1) << s.what;
    ASSERT_EQ(UndoSysUndo(0), 1) << s.what;
    EXPECT_EQ(PipeState(pipe), before) << s.what;
    ASSERT_EQ(UndoSysRedo(0), 1) << s.what;
    EXPECT_EQ(PipeState(pipe), after) << s.what;
    if (s.what == std::string("add")) {
      EXPECT_EQ(ToolPipeLookupTool(pipe, "tst.falloff"), falloff);  // the same instance
    }
  }
  EXPECT_EQ(PipeNames(pipe), (std::vector<std::string>{"tst.falloff", "tst.actor2"}));
  // An undone removal brings a new instance, the run-time bits of the node dropped.
  XObject actor = ToolPipeLookupTool(pipe, "tst.actor2");
  ToolPipeSetFlags(pipe, 1, TOOLNODE_NEW | TOOLNODE_RUNTIME);
  ASSERT_EQ(InBlock([&] { ToolPipeRemove(pipe, 1); }), 0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  int32_t at = ToolPipeNameIndex(pipe, "tst.actor2");
  ASSERT_EQ(at, 1);
  EXPECT_NE(ToolPipeTool(pipe, at), actor);
  EXPECT_EQ(ToolPipeFlags(pipe, at), TOOLNODE_NEW);
}

// Without recording nothing reaches the history: no block, or a suspended thread.
TEST(ToolPipe, WithoutRecordingNothingIsHandedToUndo) {
  Pipe pipe;
  UndoAction *last = UndoSysLastAction();
  XObject a = Add(pipe, "tst.actor");
  Add(pipe, "tst.center");
  ToolPipeMove(pipe, a, 0);
  ToolPipeTakeSnapShot(pipe);
  ToolPipeRemove(pipe, 0);
  EXPECT_EQ(Catch([&] {
              int32_t v = 9;
              ToolAttrSet(ToolPipeTool(pipe, 0), kAttrMode, &v);
            }),
            0);
  EXPECT_EQ(UndoSysLastAction(), last);
  {
    UndoScope block;
    {
      SuspendScope suspended;
      Add(pipe, "tst.falloff");
      ToolPipeRemove(pipe, 0);
    }
    EXPECT_TRUE(UndoBlockIsEmpty());
  }
  EXPECT_EQ(PipeNames(pipe), (std::vector<std::string>{"tst.falloff"}));
}

// Activation switches on the enabled earlier nodes that feed the node, then the node itself,
// telling the client before each; a failure puts the flags back.  Deactivation switches the
// dependencies off again.
TEST(ToolPipe, ActivationFollowsThePacketsAndFailsCleanly) {
  Pipe pipe;
  Add(pipe, "tst.center");
  Add(pipe, "tst.claims");
  Add(pipe, "tst.falloff");
  Add(pipe, "tst.actor");
  std::vector<std::pair<int32_t, int32_t>> heard;
  auto listen = [](void *client, int32_t index, int32_t self) {
    ((std::vector<std::pair<int32_t, int32_t>> *)client)->push_back({index, self});
  };
  ToolPipeClientActivate(pipe, 3, listen, &heard);
  EXPECT_EQ(heard, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {2, 0}, {3, 1}}));
  EXPECT_EQ(ToolPipeFlags(pipe, 0) & 0x22u, 0x22u);
  EXPECT_EQ(ToolPipeFlags(pipe, 1) & 0x22u, 0u);  // reads and writes nothing
  EXPECT_EQ(ToolPipeFlags(pipe, 2) & 0x22u, 0x22u);
  EXPECT_EQ(ToolPipeFlags(pipe, 3) & 0x22u, 0x2u);
  EXPECT_TRUE(ToolPipeIsActive(pipe, 3));
  heard.clear();
  ToolPipeActivate(pipe, 3);  // already active: nothing
  ToolPipeDeactivate(pipe, 3);
  for (int32_t i = 0; i < 4; i++)
    EXPECT_EQ(ToolPipeFlags(pipe, i) & 0x10026u, 0u) << i;
  // A disabled feeder stays off.
  ToolPipeSetFlags(pipe, 0, ToolPipeFlags(pipe, 0) & ~TOOLNODE_ENABLED);
  ToolPipeActivate(pipe, 3);
  EXPECT_FALSE(ToolPipeIsActive(pipe, 0));
  EXPECT_TRUE(ToolPipeIsActive(pipe, 2));
  ToolPipeDeactivate(pipe, 3);
  ToolPipeSetFlags(pipe, 0, TOOLNODE_NEW);
  // A client that fails at the second dependency: every flag as it was.
  std::vector<uint32_t> flags;
  for (int32_t i = 0; i < 4; i++)
    flags.push_back(ToolPipeFlags(pipe, i));
  auto fail = [](void *, int32_t index, int32_t) {
    if (index == 2)
      CkptRecover(KXe_OUTOFMEMORY);
  };
  EXPECT_EQ(Catch([&] { ToolPipeClientActivate(pipe, 3, fail, nullptr); }), KXe_OUTOFMEMORY);
  for (int32_t i = 0; i < 4; i++)
    EXPECT_EQ(ToolPipeFlags(pipe, i), flags[i]) << i;
}

// The queries, with the failed-check line of the checked ones outside the pipe.
TEST(ToolPipe, Queries) {
  Pipe pipe;
  XObject center = Add(pipe, "tst.center");
  Add(pipe, "tst.actor");
  Add(pipe, "tst.bare");
  EXPECT_EQ(ToolPipeNodeCount(nullptr), 0);
  EXPECT_EQ(ToolPipeNodeCount(pipe), 3);
  EXPECT_EQ(ToolPipeTask(pipe, 0), TOOL_CODE('A', 'C', 'E', 'N'));
  EXPECT_EQ(ToolPipeTask(pipe, 2), TOOL_CODE('P', 'O', 'S', 'T'));
  EXPECT_NE(ToolPipeAttrs(pipe, 0), nullptr);
  EXPECT_STREQ(ToolPipePresetName(pipe, 1), "tst.actor");
  EXPECT_EQ(ToolPipeFindName(pipe, center), std::string("tst.center"));
  EXPECT_EQ(ToolPipeFindName(pipe, nullptr), nullptr);
  EXPECT_EQ(ToolPipeNameIndex(pipe, "tst.bare"), 2);
  EXPECT_EQ(ToolPipeNameIndex(pipe, "tst.none"), -1);
  int32_t at = -1;
  EXPECT_EQ(ToolPipeHasTask(pipe, TOOL_CODE('A', 'C', 'T', 'R'), &at), 1);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(ToolPipeHasTask(pipe, TOOL_CODE('S', 'N', 'A', 'P'), &at), 0);
  EXPECT_EQ(ToolPipeHasActor(pipe, &at), 1);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(ToolPipeIsAutoActive(pipe, nullptr), 0);
  ToolPipeSetFlags(pipe, 0, TOOLNODE_NEW | TOOLNODE_AUTOACTIVE);
  EXPECT_EQ(ToolPipeIsAutoActive(pipe, &at), 1);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(ToolPipeHasToolOp(pipe), 1);  // the bare tool's tag
  EXPECT_EQ(ToolPipeNodeHasToolOp(ToolPipeNodeByIndex(pipe, 0)), 0);
  EXPECT_EQ(ToolPipeNodeHasToolOp(nullptr), 0);
  ToolPipeNode *node = ToolPipeNodeByIndex(pipe, 1);
  EXPECT_STREQ(ToolPipeNodeName(node), "tst.actor");
  EXPECT_EQ(ToolPipeNodeTask(node), TOOL_CODE('A', 'C', 'T', 'R'));
  EXPECT_EQ(ToolPipeNodeGetTool(node), ToolPipeTool(pipe, 1));
  EXPECT_EQ(ToolPipeNodeEnabled(node), 1u);
  EXPECT_EQ(ToolPipeNodeActive(node), 0u);
  EXPECT_EQ(ToolPipeNodeByIndex(pipe, 3), nullptr);
  EXPECT_EQ(ToolPipeNodeByIndex(nullptr, 0), nullptr);
  EXPECT_EQ(ToolPipeNodeName(nullptr), nullptr);
  ToolPipeSetGlobalFlags(0x100);
  EXPECT_EQ(ToolPipeFlagsG(pipe, 1), TOOLNODE_NEW | 0x100u);
  EXPECT_EQ(ToolPipeFlagsG(pipe, 7), 0x100u);
  ToolPipeSetGlobalFlags(0);
  EXPECT_EQ(ToolPipeFlags(pipe, -1), 0u);
  ToolPipeSetUserFlags(pipe, 0xABu);
  EXPECT_EQ(ToolPipeUserFlags(pipe), 0xABu);
  // The task claim: the claiming tool answers for "ACEN" only, and counts for other tasks.
  EXPECT_EQ(ToolPipeTaskShouldBeAttr(pipe, TOOL_CODE('A', 'C', 'E', 'N')), 0);
  Add(pipe, "tst.claims");
  EXPECT_EQ(ToolPipeTaskShouldBeAttr(pipe, TOOL_CODE('A', 'C', 'E', 'N')), 1);
  EXPECT_EQ(ToolPipeTaskShouldBeAttr(pipe, TOOL_CODE('A', 'X', 'I', 'S')), 0);
  const uint32_t cooperating[] = {TOOL_CODE('C', 'O', 'N', 'S'), TOOL_CODE('N', 'O', 'Z', 'L'),
                                  TOOL_CODE('P', 'I', 'N', 'K'), TOOL_CODE('S', 'I', 'D', 'E'),
                                  TOOL_CODE('S', 'N', 'A', 'P'), TOOL_CODE('W', 'G', 'H', 'T')};
  int32_t cooperate = 0;
  for (const TPipeTask &t : kTPipeTasks) {
    bool listed = std::find(std::begin(cooperating), std::end(cooperating), t.code) !=
                  std::end(cooperating);
    EXPECT_EQ(ToolPipeTaskCooperates(t.code), listed ? 1 : 0) << t.number;
    cooperate += ToolPipeTaskCooperates(t.code);
  }
  EXPECT_EQ(cooperate, 6);
  // Outside the pipe: the line, and null, 0, "NO_TOOL" or nothing.
  DbCapture capture(1);
  const int32_t out[] = {-1, ToolPipeCount(pipe)};
  for (int32_t i : out) {
    EXPECT_EQ(ToolPipeTool(pipe, i), nullptr);
    EXPECT_EQ(ToolPipeAttrs(pipe, i), nullptr);
    EXPECT_EQ(ToolPipeTask(pipe, i), 0u);
    EXPECT_STREQ(ToolPipeName(pipe, i), "NO_TOOL");
    EXPECT_EQ(ToolPipePresetName(pipe, i), nullptr);
    EXPECT_EQ(ToolPipeIsRequired(pipe, i), 0);
    EXPECT_EQ(ToolPipeIsUsed(pipe, i, 0), 0);
    EXPECT_EQ(ToolPipeIsActive(pipe, i), 0u);
    ToolPipeDeactivate(pipe, i);
    ToolPipeSetFlags(pipe, i, 1);
    ToolPipeSetPresetFlags(pipe, i, 1);
    ToolPipeRemove(pipe, i);
  }
  for (const char *what : {"ToolPipeTool():", "ToolPipeAttrs():", "ToolPipeTask():",
                           "ToolPipeName():", "ToolPipePresetName():", "ToolPipeIsRequired():",
                           "ToolPipeIsUsed():", "ToolPipeIsActive():", "ToolPipeDeactivate():",
                           "ToolPipeSetFlags():", "ToolPipeSetPresetFlags():",
                           "ToolPipeRemove():"})
    EXPECT_TRUE(capture.contains((std::string("index out of range ") + what).c_str())) << what;
  EXPECT_EQ(ToolPipeCount(pipe), 4);
  capture.clear();
  ToolPipeSetPresetFlags(pipe, 0, 1);  // no preset: nothing, no line
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(ToolPipeFlags(pipe, 0), TOOLNODE_NEW | TOOLNODE_AUTOACTIVE);
}

// ToolPipeIsRequired and ToolPipeIsUsed against a model of the rule in Python, over pipes of
// tools with random access flags (extra flag included) on the thirteen packets.
const char *const kFlowOracle = R"PY(
import sys
v = [int(x) for x in sys.stdin.read().split()]
at = 0
def take():
    global at
    at += 1
    return v[at - 1]
out = []
for pipe in range(take()):
    n, masks = take(), [take() for _ in range(3)]
    nodes = []
    for i in range(n):
        actor, flags = take(), take()
        nodes.append((actor, flags, [take() for _ in range(13)]))
    def exch(f):
        return (6 if f & 1 else 0) | (1 if f & 2 else 0)
    def meet(a, b):
        r = 0
        for p in range(13):
            r |= exch(a[2][p]) & b[2][p]
        return r
    for i, a in enumerate(nodes):
        later = nodes[i + 1:]
        req = 1 if a[0] else int(any((meet(a, b) & 2) and not (meet(a, b) & 4) for b in later))
        out.append(req)
        for m in masks:
            out.append(0 if a[0] else int(any(meet(a, b) & 2 for b in later
                                               if m == 0 or b[1] & m)))
print(' '.join(str(x) for x in out))
)PY";

TEST(ToolPipe, PacketFlowFollowsTheModel) {
  const char *packets[13] = {"tool.subject",  "tool.actionCenter", "tool.axis",
                             "tool.xfrm",     "tool.content",      "tool.style",
                             "tool.falloff",  "tool.symmetry",     "tool.texture",
                             "tool.eltCenter", "tool.eltAxis",     "tool.pathGenerator",
                             "tool.partGenerator"};
  const uint32_t tasks[] = {TOOL_TASK_SNAP, TOOL_TASK_CONS, TOOL_TASK_WGHT,
                            TOOL_TASK_PINK, TOOL_TASK_NOZL, TOOL_TASK_SIDE};
  const uint32_t kinds[] = {0, 1, 2, 3, 5, 6, 7, 0, 0};
  std::mt19937 rng(11);
  std::vector<std::vector<uint32_t>> flow(10, std::vector<uint32_t>(13));
  for (int k = 0; k < 10; k++) {
    std::vector<std::pair<const char *, uint32_t>> held;
    for (int p = 0; p < 13; p++) {
      flow[k][p] = kinds[rng() % 9];
      if (flow[k][p])
        held.emplace_back(packets[p], flow[k][p]);
    }
    std::string name = "tst.flow" + std::to_string(k);
    ASSERT_EQ(Catch([&] {
                DefineTestTool(name.c_str(), k == 9 ? TOOL_TASK_ACTR : tasks[k % 6], held);
              }),
              0);
  }
  const uint32_t masks[3] = {0, TOOLNODE_AUTOACTIVE, TOOLNODE_PRESETONLY};
  std::string input = "40";
  std::vector<int32_t> got;
  std::vector<Pipe> pipes(40);
  for (Pipe &pipe : pipes) {
    std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(3 + rng() % 8);
    for (int k : order)
      Add(pipe, ("tst.flow" + std::to_string(k)).c_str());
    int32_t n = ToolPipeCount(pipe);
    input += " " + std::to_string(n);
    for (uint32_t m : masks)
      input += " " + std::to_string(m);
    for (int32_t i = 0; i < n; i++) {
      uint32_t f = TOOLNODE_NEW | (rng() % 2 ? TOOLNODE_AUTOACTIVE : 0) |
                   (rng() % 2 ? TOOLNODE_PRESETONLY : 0);
      ToolPipeSetFlags(pipe, i, f);
      int k = std::stoi(std::string(ToolPipeName(pipe, i)).substr(8));
      input += " " + std::to_string(k == 9 ? 1 : 0) + " " + std::to_string(f);
      for (int p = 0; p < 13; p++)
        input += " " + std::to_string(flow[k][p]);
    }
    for (int32_t i = 0; i < n; i++) {
      got.push_back(ToolPipeIsRequired(pipe, i));
      for (uint32_t m : masks)
        got.push_back(ToolPipeIsUsed(pipe, i, m));
    }
  }
  std::vector<double> want = RunPythonOracle(kFlowOracle, input);
  ASSERT_EQ(want.size(), got.size());
  int ones = 0;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], (int32_t)want[i]) << i;
    ones += got[i];
  }
  EXPECT_GT(ones, 20);
  EXPECT_LT(ones, (int)got.size() - 20);
  // The named packets: read by the actor, written by the centre.
  Pipe pipe;
  Add(pipe, "tst.center");
  Add(pipe, "tst.actor");
  EXPECT_EQ(ToolPipePacketUsed(pipe, "tool.actionCenter", 0), 1);
  EXPECT_EQ(ToolPipePacketIsSet(pipe, "tool.actionCenter", 0), 1);
  EXPECT_EQ(ToolPipePacketUsed(pipe, "tool.xfrm", 0), 0);
  EXPECT_EQ(ToolPipePacketIsSet(pipe, "tool.xfrm", 0), 1);
  EXPECT_EQ(ToolPipePacketIsSet(pipe, "tool.xfrm", TOOLNODE_AUTOACTIVE), 0);
  EXPECT_EQ(ToolPipeIsRequired(pipe, 1), 1);
  EXPECT_EQ(ToolPipeIsUsed(pipe, 1, 0), 0);
}

// The snapshot copies the pipe's nodes; undone it gets its earlier nodes back, redone it keeps
// them.
TEST(ToolPipe, SnapshotsAndTheirUndo) {
  Pipe a, b;
  Add(a, "tst.center");
  Add(a, "tst.actor");
  Add(b, "tst.cons1");
  ToolPipeTakeSnapShot(a);
  ToolPipe *last = ToolPipeSnapShot();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(ToolPipeSnapShot(), last);
  EXPECT_EQ(PipeState(last), PipeState(a));
  EXPECT_NE(ToolPipeTool(last, 0), ToolPipeTool(a, 0));  // fresh instances
  ASSERT_EQ(InBlock([&] { ToolPipeTakeSnapShot(b); }), 0);
  EXPECT_EQ(PipeNames(last), (std::vector<std::string>{"tst.cons1"}));
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(PipeState(last), PipeState(a));
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(PipeState(last), PipeState(a));
}

// The process-wide evaluation context of the tools.
class ToolEval : public ActionTest {};

TEST_F(ToolEval, ContextOfASceneAtItsAction) {
  CineEval *context = nullptr;
  ASSERT_EQ(Catch([&] { context = ToolEvalContextCreate(scene, Edit()); }), 0);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(ToolEvalContext(), context);
  EXPECT_EQ(CineEvalAction(context), Edit());
  EXPECT_EQ(CineEvalTime(context), 0.0);
  EXPECT_EQ(CineEvalChannel(context, item, kF0), 0.5);
  Cinema *other = nullptr;
  ASSERT_EQ(Catch([&] {
              other = CinemaCreateIndependent(0);
              if (!CineActionGetDefault(other, CINE_ACTION_EDIT))
                CineActionCreateDefaults(other);
            }),
            0);
  EXPECT_EQ(Catch([&] { ToolEvalContextCreate(scene, CineActionGetDefault(other, CINE_ACTION_EDIT)); }),
            KXe_BADARG);
  EXPECT_EQ(ToolEvalContext(), context);  // the failed one is gone, the stored one kept
  ToolEvalContextDestroy();
  EXPECT_EQ(ToolEvalContext(), nullptr);
  ToolEvalContextDestroy();
}

// ---- Attributes ---------------------------------------------------------------------------

struct Instance {
  XObject tool;
  ToolObj *obj;
  XObject attrs;
  explicit Instance(const char *name) {
    tool = ToolByName(name);
    obj = (ToolObj *)XObjectCastTrans(tool);
    attrs = XObjectQuery(tool, GUIDLookup(ATTRIBUTES_IID_TEXT));
  }
  ~Instance() {
    XObjectRelease(attrs);
    XObjectRelease(tool);
  }
  // The starting values: 7, 2.75, "12abc", (1, 2, 3), 0.
  void Fill() {
    ToolTestData *d = (ToolTestData *)ToolObjAttrData(obj);
    if (d) {
      *d = ToolTestData{7, 2.75, "12abc", {1, 2, 3}, 0};
      return;
    }
    void **values = ToolObjAttr(obj);
    int32_t mode = 7, locked = 0;
    double size = 2.75, offset[3] = {1, 2, 3};
    const void *raw[kAttrCount] = {&mode, &size, "12abc", offset, &locked};
    for (int i = 0; i < kAttrCount; i++) {
      ExoType *t = AttribIDExoType(attrs, i);
      t->method(t, values[i], EXO_M_SET, (void *)raw[i]);
    }
  }
};

enum Method { kGetInt, kSetInt, kGetFlt, kSetFlt, kGetText, kSetText, kValue };

// The attribute as it stands: its value in the private data, or its value block's raw value.
std::string Describe(Instance &in, int32_t index) {
  char text[64];
  if (index < 0 || index >= kAttrCount)
    return "?";
  ToolTestData *d = (ToolTestData *)ToolObjAttrData(in.obj);
  const void *raw = nullptr;
  if (d) {
    const void *at[kAttrCount] = {&d->mode, &d->size, d->label, d->offset, &d->locked};
    raw = at[index];
  } else {
    ExoType *t = AttribIDExoType(in.attrs, index);
    raw = t->info(t, ToolObjAttr(in.obj)[index], EXO_I_RAWPTR, nullptr);
  }
  switch (index) {
  case kAttrMode:
  case kAttrLocked: return std::to_string(*(const int32_t *)raw);
  case kAttrSize: snprintf(text, sizeof text, "%g", *(const double *)raw); return text;
  case kAttrLabel: return (const char *)raw;
  default: {
    const double *v = (const double *)raw;
    snprintf(text, sizeof text, "%g %g %g", v[0], v[1], v[2]);
    return text;
  }
  }
}

// Calls the method with its argument (a number or a text) and describes what it left: the
// value read, or after a set the attribute as it stands.
std::string CallAttr(Instance &in, int32_t index, Method m, const char *arg, KxResult *code) {
  XObject a = in.attrs;
  char text[64] = "untouched";
  switch (m) {
  case kGetInt: {
    int32_t v = 0;
    *code = XCOM_METHOD(a, ATTR_SLOT_GETINT, AttrGetIntFunc)(a, index, &v);
    return std::to_string(v);
  }
  case kGetFlt: {
    double v = 0;
    *code = XCOM_METHOD(a, ATTR_SLOT_GETFLT, AttrGetFltFunc)(a, index, &v);
    snprintf(text, sizeof text, "%g", v);
    return text;
  }
  case kGetText:
    *code = XCOM_METHOD(a, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(a, index, text, atoi(arg));
    return text;
  case kSetInt:
    *code = XCOM_METHOD(a, ATTR_SLOT_SETINT, AttrSetIntFunc)(a, index, atoi(arg));
    break;
  case kSetFlt:
    *code = XCOM_METHOD(a, ATTR_SLOT_SETFLT, AttrSetFltFunc)(a, index, atof(arg));
    break;
  case kSetText:
    *code = XCOM_METHOD(a, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(a, index, arg);
    break;
  case kValue: {
    XObject v = nullptr;
    *code = XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, index, &v, 1);
    std::string got = v ? "object" : "null";
    XObjectRelease(v);
    return got;
  }
  }
  return Describe(in, index);
}

const KxResult kFailed = KXe_FAILED, kBad = KXe_BADARG, kRange = (KxResult)0x80000015u;

TEST(ToolAttributes, OneTableOverStorageAndMethod) {
  const struct Row {
    const char *tool;
    int32_t index;
    Method method;
    const char *arg;
    KxResult code;
    const char *result;
  } kRows[] = {
      // Values in value blocks: conversions toward zero, texts' leading numbers.
      {"tst.center", kAttrMode, kGetInt, "", 0, "7"},
      {"tst.center", kAttrSize, kGetInt, "", 0, "2"},
      {"tst.center", kAttrLabel, kGetInt, "", 0, "12"},
      {"tst.center", kAttrOffset, kGetInt, "", kFailed, "0"},
      {"tst.center", kAttrMode, kGetFlt, "", 0, "7"},
      {"tst.center", kAttrSize, kGetFlt, "", 0, "2.75"},
      {"tst.center", kAttrLabel, kGetFlt, "", 0, "12"},
      {"tst.center", kAttrOffset, kGetFlt, "", kFailed, "0"},
      {"tst.center", kAttrMode, kSetInt, "5", 0, "5"},
      {"tst.center", kAttrSize, kSetInt, "5", 0, "5"},
      {"tst.center", kAttrLabel, kSetInt, "5", kFailed, "12abc"},
      {"tst.center", kAttrOffset, kSetInt, "5", kFailed, "1 2 3"},
      {"tst.center", kAttrMode, kSetFlt, "2.9", 0, "2"},
      {"tst.center", kAttrMode, kSetFlt, "-2.9", 0, "-2"},
      {"tst.center", kAttrMode, kSetFlt, "1e300", 0, "2147483647"},
      {"tst.center", kAttrSize, kSetFlt, "2.9", 0, "2.9"},
      {"tst.center", kAttrLabel, kSetFlt, "2.9", kFailed, "12abc"},
      {"tst.center", kAttrOffset, kSetFlt, "2.9", kFailed, "1 2 3"},  // a failure, not success
      {"tst.center", kAttrMode, kGetText, "64", 0, "7"},
      {"tst.center", kAttrLabel, kGetText, "64", 0, "12abc"},
      {"tst.center", kAttrLabel, kGetText, "3", 0, "12"},
      {"tst.center", kAttrLabel, kGetText, "1", 0, ""},
      {"tst.center", kAttrLabel, kGetText, "0", 0, "untouched"},  // nothing written
      {"tst.center", kAttrMode, kSetText, "9", kFailed, "7"},
      {"tst.center", kAttrLabel, kSetText, "hello", 0, "hello"},
      {"tst.center", kAttrOffset, kSetText, "9", kFailed, "1 2 3"},
      {"tst.center", kAttrMode, kValue, "", 0, "object"},
      {"tst.center", kAttrOffset, kValue, "", 0, "object"},
      // Values in private data: only the method of the attribute's storage.
      {"tst.falloff", kAttrMode, kGetInt, "", 0, "7"},
      {"tst.falloff", kAttrSize, kGetInt, "", kBad, "0"},
      {"tst.falloff", kAttrSize, kGetFlt, "", 0, "2.75"},
      {"tst.falloff", kAttrLabel, kGetFlt, "", kBad, "0"},
      {"tst.falloff", kAttrLabel, kGetText, "64", 0, "12abc"},
      {"tst.falloff", kAttrLabel, kGetText, "1", 0, ""},
      {"tst.falloff", kAttrLabel, kGetText, "0", 0, "untouched"},
      {"tst.falloff", kAttrMode, kGetText, "64", kBad, "untouched"},
      {"tst.falloff", kAttrMode, kSetInt, "5", 0, "5"},
      {"tst.falloff", kAttrLocked, kSetInt, "5", kFailed, "0"},  // the store refused
      {"tst.falloff", kAttrSize, kSetInt, "5", kBad, "2.75"},
      {"tst.falloff", kAttrSize, kSetFlt, "1.5", 0, "1.5"},
      {"tst.falloff", kAttrMode, kSetFlt, "1.5", kBad, "7"},
      {"tst.falloff", kAttrLabel, kSetText, "hi", 0, "hi"},
      {"tst.falloff", kAttrMode, kSetText, "hi", kBad, "7"},
      {"tst.falloff", kAttrOffset, kValue, "", 0, "object"},
      {"tst.falloff", kAttrMode, kValue, "", kBad, "null"},
      // Private data without the value callbacks.
      {"tst.nodata", kAttrMode, kGetInt, "", kFailed, "0"},
      {"tst.nodata", kAttrSize, kSetFlt, "1", kFailed, "2.75"},
      {"tst.nodata", kAttrLabel, kGetText, "64", kFailed, "untouched"},
      {"tst.nodata", kAttrLabel, kSetText, "x", kFailed, "12abc"},
      {"tst.nodata", kAttrOffset, kValue, "", kFailed, "null"},
      // Indexes outside the attributes.
      {"tst.center", kAttrCount, kGetInt, "", kRange, "0"},
      {"tst.center", -1, kSetFlt, "1", kRange, "?"},
      {"tst.falloff", kAttrCount, kGetText, "64", kRange, "untouched"},
      {"tst.bare", 0, kValue, "", kRange, "null"},
  };
  for (const Row &r : kRows) {
    Instance in(r.tool);
    ASSERT_NE(in.attrs, nullptr) << r.tool;
    if (ToolObjAttr(in.obj))
      in.Fill();
    KxResult code = 1;
    std::string got = CallAttr(in, r.index, r.method, r.arg, &code);
    EXPECT_EQ(code, r.code) << r.tool << " " << r.index << " " << r.method << " " << r.arg;
    EXPECT_EQ(got, r.result) << r.tool << " " << r.index << " " << r.method << " " << r.arg;
  }
  // Names, lookups, storage types, type names, hints.
  Instance in("tst.center");
  XObject a = in.attrs;
  EXPECT_EQ(XCOM_METHOD(a, ATTR_SLOT_COUNT, AttrCountFunc)(a), kAttrCount);
  const char *name = nullptr;
  EXPECT_EQ(XCOM_METHOD(a, ATTR_SLOT_NAME, AttrNameFunc)(a, kAttrLabel, &name), 0);
  EXPECT_STREQ(name, "label");
  int32_t index = -1;
  EXPECT_EQ(XCOM_METHOD(a, ATTR_SLOT_LOOKUP, AttrLookupFunc)(a, "size", &index), 0);
  EXPECT_EQ(index, kAttrSize);
  EXPECT_EQ(XCOM_METHOD(a, ATTR_SLOT_LOOKUP, AttrLookupFunc)(a, "Size", &index), KXe_NOTFOUND);
  const int32_t storage[kAttrCount] = {EXO_STORE_INT, EXO_STORE_FLOAT, EXO_STORE_TEXT,
                                       EXO_STORE_OBJECT, EXO_STORE_INT};
  for (int32_t i = 0; i < kAttrCount; i++) {
    int32_t s = -1;
    EXPECT_EQ(XCOM_METHOD(a, ATTR_SLOT_TYPE, AttrTypeFunc)(a, i, &s), 0);
    EXPECT_EQ(s, storage[i]) << i;
  }
  EXPECT_EQ(XCOM_METHOD(a, ATTR_SLOT_TYPENAME, AttrNameFunc)(a, kAttrOffset, &name), 0);
  EXPECT_STREQ(name, "float3");
  EXPECT_EQ(XCOM_METHOD(a, ATTR_SLOT_HINTS, AttrHintsFunc)(a, 0), nullptr);
  EXPECT_EQ(XCOM_METHOD(a, ATTR_SLOT_NAME, AttrNameFunc)(a, kAttrCount, &name), kRange);
  // A tool without attributes, and the attribute extension without its callbacks.
  Instance bare("tst.bare");
  EXPECT_EQ(XCOM_METHOD(bare.attrs, ATTR_SLOT_COUNT, AttrCountFunc)(bare.attrs), 0);
  EXPECT_EQ(XCOM_METHOD(bare.attrs, ATTR_SLOT_LOOKUP, AttrLookupFunc)(bare.attrs, "mode", &index),
            KXe_NOTFOUND);
  XObject ext = XObjectQuery(in.tool, GUIDLookup(TOOLATTREXT_IID_TEXT));
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(XCOM_METHOD(ext, 3, ToolAttrExtMethod)(ext, 0, nullptr), 0);
  EXPECT_EQ(XCOM_METHOD(ext, 4, ToolAttrExtMethod)(ext, 0, nullptr), 0);
  EXPECT_EQ(XCOM_METHOD(ext, 5, ToolAttrExtMethod)(ext, 0, nullptr), KXe_NOTIMPL);
  EXPECT_EQ(XCOM_METHOD(ext, 3, ToolAttrExtMethod)(ext, kAttrCount, nullptr), kRange);
  XObjectRelease(ext);
}

// The private data's life as the definer hears it, and the "tool-object" port at the last
// release while its switch is on.
TEST(ToolAttributes, InstanceLifeAndTheToolObjectPort) {
  static std::vector<uint64_t> heard;
  heard.clear();
  ASSERT_EQ(GlobalPortAttach("tool-object", &heard, [](void *, void *, uint32_t event,
                                                      uint64_t data) {
              heard.push_back(event == 1 ? data : 0);
            }),
            1);
  ClearToolCalls();
  XObject t = ToolByName("tst.falloff");
  ToolObj *obj = (ToolObj *)XObjectCastTrans(t);
  EXPECT_EQ(ToolObjXObject(obj), t);
  EXPECT_STREQ(ToolObjName(obj), "tst.falloff");
  EXPECT_EQ(XCOM_METHOD(t, TOOL2_SLOT_RESET, Tool2ResetMethod)(t), 0);
  XObjectRelease(t);
  EXPECT_EQ(ToolCalls(), (std::vector<std::string>{"tst.falloff:data 1", "tst.falloff:data 0",
                                                   "tst.falloff:data -1"}));
  EXPECT_EQ(heard, (std::vector<uint64_t>{(uint64_t)(uintptr_t)obj}));
  ToolObjDisablePort();
  ClearToolCalls();
  XObjectRelease(ToolByName("tst.center"));  // told of its creation; it has no data to free
  EXPECT_EQ(ToolCalls(), (std::vector<std::string>{"tst.center:data 1"}));
  EXPECT_EQ(heard.size(), 1u);
  ToolObjEnablePort();
  XObjectRelease(ToolByName("tst.center"));
  EXPECT_EQ(heard.size(), 2u);
  GlobalPortDetach("tool-object", &heard);
}

// Undoable attribute setting, by storage type, from values and from texts.
TEST(ToolAttributes, SettingIsUndoneAndRedone) {
  Instance c("tst.center"), f("tst.falloff");
  c.Fill();
  f.Fill();
  std::string text(2000, 'x');
  for (int i = 0; i < 2000; i++)
    text[i] = (char)('a' + i % 26);
  ASSERT_EQ(InBlock([&] { ToolAttrSet(c.tool, kAttrLabel, text.c_str()); }), 0);
  EXPECT_EQ(Describe(c, kAttrLabel), text.substr(0, 1023));
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(Describe(c, kAttrLabel), "12abc");
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(Describe(c, kAttrLabel), text.substr(0, 1023));
  struct Change {
    Instance *in;
    int32_t index;
    std::function<void()> set;
    std::string before, after;
  };
  int32_t nine = 9;
  double half = 0.5;
  const double up[3] = {4, 5, 6};
  ToolTestData *d = (ToolTestData *)ToolObjAttrData(f.obj);
  const Change changes[] = {
      {&c, kAttrMode, [&] { ToolAttrSet(c.tool, kAttrMode, &nine); }, "7", "9"},
      {&c, kAttrSize, [&] { ToolAttrSet(c.tool, kAttrSize, &half); }, "2.75", "0.5"},
      {&c, kAttrOffset, [&] { ToolAttrSet(c.tool, kAttrOffset, up); }, "1 2 3", "4 5 6"},
      {&f, kAttrMode, [&] { ToolAttrSet(f.tool, kAttrMode, &nine); }, "7", "9"},
      {&f, kAttrLabel, [&] { ToolAttrSet(f.tool, kAttrLabel, "set"); }, "12abc", "set"},
      {&c, kAttrMode, [&] { ToolAttrDecode(c.tool, kAttrMode, "42"); }, "9", "42"},
      {&c, kAttrSize, [&] { ToolAttrDecode(c.tool, kAttrSize, "1.25"); }, "0.5", "1.25"},
      {&c, kAttrLabel, [&] { ToolAttrDecode(c.tool, kAttrLabel, "decoded"); },
       text.substr(0, 1023), "decoded"},
      {&f, kAttrMode, [&] { ToolAttrDecode(f.tool, kAttrMode, "3"); }, "9", "3"},
  };
  for (const Change &ch : changes) {
    SCOPED_TRACE(ch.after.substr(0, 16));
    ASSERT_EQ(InBlock([&] { ch.set(); }), 0);
    EXPECT_EQ(Describe(*ch.in, ch.index).substr(0, 1023), ch.after);
    ASSERT_EQ(UndoSysUndo(0), 1);
    EXPECT_EQ(Describe(*ch.in, ch.index).substr(0, 1023), ch.before);
    ASSERT_EQ(UndoSysRedo(0), 1);
    EXPECT_EQ(Describe(*ch.in, ch.index).substr(0, 1023), ch.after);
  }
  // The object attribute of the private data, through its value object.
  ASSERT_EQ(InBlock([&] { ToolAttrSet(f.tool, kAttrOffset, up); }), 0);
  EXPECT_EQ(d->offset[1], 5.0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(d->offset[1], 2.0);
  // An object attribute is not decoded; failures change nothing and record nothing.
  XObject step = ToolPathStepAllocate(nullptr, nullptr);
  const struct {
    std::function<void()> call;
    KxResult code;
  } kRefused[] = {
      {[&] { ToolAttrDecode(c.tool, kAttrOffset, "7 7 7"); }, 0},
      {[&] { ToolAttrSet(f.tool, kAttrLocked, &nine); }, KXe_FAILED},
      {[&] { ToolAttrSet(nullptr, 0, &nine); }, KXe_BADARG},
      {[&] { ToolAttrSet(step, 0, &nine); }, KXe_NOINTERFACE},
      {[&] { ToolAttrSet(c.tool, kAttrCount, &nine); }, kRange},
  };
  for (const auto &r : kRefused) {
    UndoScope block;
    EXPECT_EQ(Catch([&] { r.call(); }), r.code);
    EXPECT_TRUE(UndoBlockIsEmpty());
  }
  XObjectRelease(step);
  EXPECT_EQ(Describe(c, kAttrOffset), "4 5 6");
  EXPECT_EQ(d->locked, 0);
  // Outside a block the value changes and nothing stays to undo.
  UndoAction *last = UndoSysLastAction();
  ASSERT_EQ(Catch([&] { ToolAttrSet(c.tool, kAttrMode, &nine); }), 0);
  EXPECT_EQ(Describe(c, kAttrMode), "9");
  EXPECT_EQ(UndoSysLastAction(), last);
}

// The older interfaces over objects of a plug-in's own (foreign objects, for which every
// translator serves): "tool" over a "tool2" the object hands out, and the identifier pair.
struct Foreign {
  XObjectPair pair;
  XCOMMethod methods[6] = {};
  XObject inner = nullptr;       // what the query answers
  const GUID *answers = nullptr; // for this identifier
  std::vector<std::string> calls;
  static Foreign *Of(XObject self) { return (Foreign *)self->instance; }
  static KxResult Query(XObject self, const GUID *iid, XObject *out) {
    Foreign *f = Of(self);
    *out = nullptr;
    if (GUIDCompare(iid, f->answers) != 0)
      return KXe_NOINTERFACE;
    *out = f->inner ? XObjectAddRef(f->inner) : self;
    return 0;
  }
  static int32_t Count(XObject) { return 1; }
  static KxResult Slot3(XObject self, void *a, void *b, void *c) {
    Of(self)->calls.push_back("3 " + std::to_string((intptr_t)a) + " " +
                              std::to_string((intptr_t)b) + " " + std::to_string((intptr_t)c));
    return 7;
  }
  Foreign() {
    methods[0] = (XCOMMethod)Query;
    methods[1] = methods[2] = (XCOMMethod)Count;
    methods[3] = methods[4] = (XCOMMethod)Slot3;
    pair = {methods, this};
  }
};

TEST(ToolObjects, OlderInterfacesOverForeignObjects) {
  Foreign tool;
  tool.inner = ToolByName("tst.center");
  tool.answers = GUIDLookup(TOOL2_IID_TEXT);
  XObject old = XObjectQuery(&tool.pair, GUIDLookup(TOOL_IID_TEXT));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(XCOM_METHOD(old, TOOL2_SLOT_TASK, Tool2TaskMethod)(old),
            TOOL_CODE('A', 'C', 'E', 'N'));
  EXPECT_STREQ(XCOM_METHOD(old, TOOL2_SLOT_ORDER, Tool2OrderMethod)(old), "\x60");
  EXPECT_NE(XCOM_METHOD(old, TOOL2_SLOT_VTYPE, Tool2VTypeMethod)(old), nullptr);
  EXPECT_EQ(XCOM_METHOD(old, TOOL2_SLOT_10, Tool2PairMethod)(old, nullptr, nullptr), KXe_NOTIMPL);
  EXPECT_EQ(XCOM_METHOD(old, TOOL2_SLOT_11, Tool2ObjectMethod)(old, nullptr), 0);
  EXPECT_EQ(XCOM_METHOD(old, TOOL2_SLOT_12, Tool2PairMethod)(old, nullptr, nullptr), KXe_NOTIMPL);
  XObjectRelease(old);
  XObjectRelease(tool.inner);

  Foreign b;
  b.answers = GUIDLookup(TOOLPAIRB_IID_TEXT);
  XObject a = XObjectQuery(&b.pair, GUIDLookup(TOOLPAIRA_IID_TEXT));
  ASSERT_NE(a, nullptr);
  typedef KxResult (*Three)(XObject, void *, void *, void *);
  EXPECT_EQ(XCOM_METHOD(a, 3, Three)(a, (void *)1, (void *)2, (void *)3), 7);
  EXPECT_EQ(XCOM_METHOD(a, 4, Three)(a, (void *)4, nullptr, nullptr), 7);
  EXPECT_EQ(XCOM_METHOD(a, 5, KxResult (*)(XObject))(a), KXe_NOTIMPL);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"3 1 2 3", "3 4 0 0"}));
  XObjectRelease(a);
}

// ---- Path services ----------------------------------------------------------------------------

// A path generator that walks a circle of radius 2 about z in 1,000 steps (1,001 samples,
// parameters 0 to 1).
struct CirclePath {
  XObjectPair pair;
  XCOMMethod methods[12] = {};
  static void At(double t, double *p) {
    p[0] = 2 * cos(2 * M_PI * t);
    p[1] = 2 * sin(2 * M_PI * t);
    p[2] = 0;
  }
  static KxResult Position(XObject, void *, double t, double *p) {
    At(t, p);
    return 0;
  }
  static KxResult Walk(XObject, void *, XObject step, double, double t0, double t1) {
    for (int k = 0; k <= 1000; k++) {
      double t = t0 + (t1 - t0) * k / 1000.0, p[3];
      At(t, p);
      XCOM_METHOD(step, TOOLPATHSTEP_SLOT_STEP, ToolPathStepMethod)(step, t, p);
    }
    return 0;
  }
  CirclePath() {
    methods[TOOLPATHGEN_SLOT_POSITION] = (XCOMMethod)Position;
    methods[TOOLPATHGEN_SLOT_WALK] = (XCOMMethod)Walk;
    pair = {methods, this};
  }
};

const char *const kCircleOracle = R"PY(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 3)
t = np.mod(np.arctan2(v[:, 1], v[:, 0]), 2 * np.pi) / (2 * np.pi)
d = (np.hypot(v[:, 0], v[:, 1]) - 2.0) ** 2 + v[:, 2] ** 2
print(' '.join('%.17g %.17g' % (a, b) for a, b in zip(t, d)))
)PY";

TEST(ToolPaths, NearestPointOnACircle) {
  CirclePath circle;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pick(-4.0f, 4.0f);
  std::vector<float> targets;
  std::string input;
  while (targets.size() < 300) {
    float p[3] = {pick(rng), pick(rng), pick(rng)};
    if (hypot(p[0], p[1]) < 0.5)
      continue;
    targets.insert(targets.end(), p, p + 3);
    input += std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " ";
  }
  // The texts are the targets the oracle sees: read them back the same way.
  std::vector<double> want = RunPythonOracle(kCircleOracle, input);
  ASSERT_EQ(want.size(), 200u);
  std::istringstream back(input);
  for (int i = 0; i < 100; i++) {
    float target[3];
    back >> target[0] >> target[1] >> target[2];
    double distance = -1;
    double t = NearestPointOnPath(&circle.pair, nullptr, target, &distance);
    double dt = fabs(t - want[2 * i]);
    dt = std::min(dt, fabs(1 - dt));
    EXPECT_LE(dt, 1e-3) << i;
    EXPECT_NEAR(distance, want[2 * i + 1], 4 * M_PI * 2 / 1000) << i;
    EXPECT_GE(distance, want[2 * i + 1] - 1e-5) << i;  // no point of the circle is nearer
  }
}

TEST(ToolPaths, BagGeneratorsAndPathSteps) {
  XObject bag = ToolBagGenAllocate(24);
  ASSERT_NE(bag, nullptr);
  const unsigned char source[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  auto allocate = XCOM_METHOD(bag, TOOLBAGGEN_SLOT_ALLOCATE, ToolBagAllocateMethod);
  auto release = XCOM_METHOD(bag, TOOLBAGGEN_SLOT_FREE, ToolBagFreeMethod);
  unsigned char *zero = (unsigned char *)allocate(bag, nullptr, nullptr);
  unsigned char *copy = (unsigned char *)allocate(bag, nullptr, source);
  ASSERT_NE(zero, nullptr);
  ASSERT_NE(copy, nullptr);
  for (int i = 0; i < 24; i++) {
    EXPECT_EQ(zero[i], 0);
    EXPECT_EQ(copy[i], source[i]);
  }
  release(bag, zero);
  release(bag, copy);
  release(bag, nullptr);
  XObjectRelease(bag);

  static std::vector<double> steps;
  steps.clear();
  XObject walk = ToolPathStepAllocate(
      [](void *data, double t, const double *p) {
        steps.push_back(t + (data ? 100 : 0) + p[0]);
      },
      &steps);
  const double p[3] = {0.5, 0, 0};
  auto step = XCOM_METHOD(walk, TOOLPATHSTEP_SLOT_STEP, ToolPathStepMethod);
  EXPECT_EQ(step(walk, 1, p), 0);
  EXPECT_EQ(step(walk, 2, p), 0);
  EXPECT_EQ(XCOM_METHOD(walk, TOOLPATHSTEP_SLOT_RESET, ToolPathStepResetMethod)(walk), 0);
  EXPECT_EQ(steps, (std::vector<double>{101.5, 102.5}));
  XObjectRelease(walk);
}

}  // namespace
