// Layered shaders: which layers a slice keeps for a wanted type (random
// shaders against a liveness model in Python, read from the call trace of
// the slice's evaluation), the group pass, static, hidden-item and
// instance shaders, and which slices are placed.
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "faultinject.h"
#include "pyoracle.h"
#include "svectest.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartTableauProgram, StopTableauProgram, true);

// The layers' evaluate callbacks append their data word to the trace; with
// a "surfFlags" packet (and gLook), gGroupBit gets whether its group bit was
// set then.
std::vector<intptr_t> gTrace;
std::vector<int> gGroupBit;
bool gLook = true;
void Trace(void *data, GV *sample, int32_t) {
  gTrace.push_back((intptr_t)data);
  const int32_t index = VPacketOffset("sample", "surfFlags");
  const uint8_t *flags =
      sample && gLook ? (const uint8_t *)GVPacket(sample, index, GV_READ | GV_IFPRESENT) : NULL;
  if (flags) {
    uint32_t word;
    memcpy(&word, flags + 48, 4);
    gGroupBit.push_back((word & 0x800000u) != 0);
  }
}
const LShaderLayerFuncs kTraced = {NULL, Trace, NULL, NULL, NULL, NULL};

// A layer that appends the first word of the packet its data indexes to gSeen.
std::vector<uint32_t> gSeen;
void Peek(void *data, GV *sample, int32_t) {
  const uint32_t *word = (const uint32_t *)GVPacket(sample, (int32_t)(intptr_t)data, GV_READ);
  gSeen.push_back(word ? *word : 0xdeadu);
}
const LShaderLayerFuncs kPeek = {NULL, Peek, NULL, NULL, NULL, NULL};

// A layer that appends the five words of "groupLayer" to gSeen.
void PeekGroup(void *, GV *sample, int32_t) {
  const uint32_t *words = (const uint32_t *)GVPacket(sample, VPacketOffset("sample", "groupLayer"), GV_READ);
  for (int k = 0; k < 5; k++)
    gSeen.push_back(words ? words[k] : 0xdeadu);
}
const LShaderLayerFuncs kPeekGroup = {NULL, PeekGroup, NULL, NULL, NULL, NULL};

void ReleaseObject(void *o) { XObjectRelease((XObject)o); }

// Slicing a shader for a type, for the allocation-failure sweeps: the code
// slicing returns is raised, the slice made is released.
struct Slicing {
  XObject shader, type;
};
void SliceRaising(void *p) {
  Slicing *o = (Slicing *)p;
  XObject slice = nullptr;
  KxResult r = TBX_CALL(TBXSHADER, TbxShader, o->shader, Slice)(o->shader, o->type, NULL, &slice);
  if (KX_FAILED(r))
    CkptRecover(r);
  XObjectRelease(slice);
}

// The packets the random shaders use: the first plain packets of "sample"
// other than the two the evaluation itself touches.
std::vector<std::string> Packets(size_t count) {
  std::vector<std::string> out;
  for (int32_t i = 0; out.size() < count; i++) {
    const char *name = VPacketName("sample", i);
    if (!name)
      break;
    if (strcmp(name, "surfFlags") && strcmp(name, "groupLayer") && strcmp(name, "shade.output") &&
        strcmp(name, "shade.opacity"))
      out.push_back(name);
  }
  return out;
}

// Input per case: n, then per layer priority, flag, written packet, read
// count and reads; then the wanted count and packets.  Output per case:
// the layers evaluated, in order, after their count (-1 when no slice).
const char *const kLiveness = R"PY(
import sys
v = [int(x) for x in sys.stdin.read().split()]
pos = 0
def take():
    global pos
    pos += 1
    return v[pos - 1]
cases = take()
for _ in range(cases):
    n = take()
    layers = []
    for i in range(n):
        pri, flag, w = take(), take(), take()
        reads = [take() for _ in range(take())]
        layers.append((pri, i, flag, w, reads))
    wanted = set(take() for _ in range(take()))
    if not any(l[3] in wanted for l in layers):
        print(-1)
        continue
    order = sorted(layers, key=lambda l: (l[0], l[1]))   # the run goes backwards
    live, kept = set(wanted), []
    for pri, i, flag, w, reads in order:                 # from the last layer to run
        if flag == 1:
            kept.append(i)
        elif w in live:
            kept.append(i)
            live |= set(reads)
    run = list(reversed(kept))
    print(len(run), *run)
)PY";

TEST(LShaderSlices, RandomShadersKeepTheLayersALivenessModelKeeps) {
  const std::vector<std::string> packets = Packets(12);
  ASSERT_EQ(packets.size(), 12u);
  std::mt19937 rng(1905);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int cases = 500;
  std::vector<double> input = {(double)cases};
  std::vector<std::vector<int>> wantedSets;
  std::vector<XObject> shaders;
  for (int c = 0; c < cases; c++) {
    XObject s = MakeShader();
    ASSERT_TRUE(s);
    shaders.push_back(s);
    const int n = pick(1, 40);
    input.push_back(n);
    for (int i = 0; i < n; i++) {
      const int pri = pick(-4, 4), flag = pick(0, 5) == 0, w = pick(0, 11);
      std::vector<int> reads;
      for (int p = 0; p < 12; p++)
        if (p != w && pick(0, 5) == 0)
          reads.push_back(p);
      input.insert(input.end(), {(double)pri, (double)flag, (double)w, (double)reads.size()});
      input.insert(input.end(), reads.begin(), reads.end());
      ASSERT_EQ(Catch([&] {
                  LShaderAddLayer(s, pri, &kTraced, "layer", flag ? LSHADERf_ALWAYS : 0, (void *)(intptr_t)i);
                  LShaderAddPacket(s, packets[w].c_str(), VTYPE_WRITE);
                  for (int r : reads)
                    LShaderAddPacket(s, packets[r].c_str(), VTYPE_READ);
                }),
                0);
    }
    std::vector<int> wanted;
    for (int p = 0; p < 12; p++)
      if (pick(0, 3) == 0)
        wanted.push_back(p);
    input.push_back(wanted.size());
    input.insert(input.end(), wanted.begin(), wanted.end());
    wantedSets.push_back(wanted);
  }
  std::string text;
  AppendNumbers(&text, input.data(), input.size());
  const std::vector<double> model = RunPythonOracle(kLiveness, text);
  ASSERT_FALSE(model.empty());

  size_t at = 0;
  int sliced = 0;
  for (int c = 0; c < cases; c++) {
    SCOPED_TRACE(c);
    ASSERT_LT(at, model.size());
    std::vector<std::pair<const char *, uint32_t>> want;
    for (int p : wantedSets[c])
      want.push_back({packets[p].c_str(), VTYPE_WRITE});
    ObjectRef type = MakeType("sample", want);
    XObject s = shaders[c], slice = nullptr;
    const KxResult r = TBX_CALL(TBXSHADER, TbxShader, s, Slice)(s, type.get(), NULL, &slice);
    if (model[at] < 0) {
      EXPECT_EQ(r, KXe_NOTFOUND);
      EXPECT_EQ(slice, nullptr);
      at++;
      continue;
    }
    ASSERT_EQ(r, 0);
    const size_t n = (size_t)model[at];
    std::vector<intptr_t> expected;
    for (size_t i = 0; i < n; i++)
      expected.push_back((intptr_t)model[at + 1 + i]);
    at += 1 + n;
    GVRef sample(GVCreate("sample", type.get(), 0));
    gTrace.assign(1, -1);
    gTrace.reserve(64);
    gTrace.clear();
    HeapTestFailAfter(INT64_MAX);  // counts the engine heap's allocations
    EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    EXPECT_EQ(counts.allocations, 0);  // evaluation allocates nothing
    EXPECT_EQ(gTrace, expected);
    XObjectRelease(slice);
    sliced++;
  }
  EXPECT_EQ(at, model.size());
  EXPECT_GT(sliced, cases / 2);
  const int32_t before = LShaderAllocatedCount();
  for (XObject s : shaders)
    XObjectRelease(s);
  EXPECT_EQ(LShaderAllocatedCount(), before - cases);
}

// The group pass: flags per layer in list order (ascending priority) and
// the trace the evaluation must leave, worked out by hand from the rules:
// nodes run from the last down; a group end (4) runs in its turn unless a
// group start (8) was met above it: then it runs when the walk back from
// the start reaches the start, followed by every flag-2 node between; the
// last node run that way runs once more at the end when a plain node ran
// after it and the group layer's first word is 0.  The nodes run from the
// start see the group bit of "surfFlags" set; it is cleared after them.
// The shader's slice runs so whether evaluated itself, through an instance,
// an instance of an instance, or as a sub-shader between two layers of
// another shader (which run before and after all of it); slicing that last
// one runs out of memory at each allocation and gives everything back.
TEST(LShaderSlices, GroupPassRunsTheGroupAgain) {
  struct Case {
    const char *name;
    std::vector<uint32_t> flags;
    std::vector<intptr_t> trace;
    std::vector<int> groupBit;
  };
  const uint32_t A = LSHADERf_ALWAYS;
  const Case cases[] = {
      {"plain layers run from the highest priority", {A, A, A}, {2, 1, 0}, {0, 0, 0}},
      {"a lone group end runs again after a plain run", {A, A | LSHADERf_GROUPEND, A}, {2, 1, 0, 1}, {0, 0, 0, 0}},
      {"a group end with nothing plain after it runs once",
       {A | LSHADERf_GROUPEND, A | LSHADERf_OPACITY},
       {1, 0},
       {0, 0}},
      {"a group start with no flag-2 node between runs the group end alone, with the group bit",
       {A, A | LSHADERf_GROUPEND, A, A | LSHADERf_GROUPSTART},
       {3, 2, 1, 0, 1},
       {0, 0, 1, 0, 0}},
      {"a group start is run from the group end, with the flag-2 nodes between",
       {A, A | LSHADERf_GROUPEND, A | LSHADERf_OUTPUT, A, A | LSHADERf_GROUPSTART},
       {4, 3, 2, 1, 2, 0, 2},
       {0, 0, 0, 1, 1, 0, 0}},
  };
  enum Via { ITSELF, INSTANCE, INSTANCE_OF_INSTANCE, BETWEEN_LAYERS };
  const std::vector<std::string> packets = Packets(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XObject s = MakeShader();
    ASSERT_EQ(Catch([&] {
                CkptArm1(1, ReleaseObject, XObjectAddRef(s));
                for (size_t i = 0; i < c.flags.size(); i++) {
                  LShaderAddLayer(s, (int32_t)i, &kTraced, NULL, c.flags[i], (void *)(intptr_t)i);
                  LShaderAddPacket(s, packets[0].c_str(), VTYPE_WRITE);
                }
              }),
              0);
    ObjectRef type = MakeType("sample", {{packets[0].c_str(), VTYPE_WRITE}, {"groupLayer", VTYPE_WRITE},
                                         {"surfFlags", VTYPE_WRITE}});
    ObjectRef wider = MakeType("sample", {{packets[1].c_str(), VTYPE_WRITE}, {packets[0].c_str(), VTYPE_WRITE},
                                          {"groupLayer", VTYPE_WRITE}, {"surfFlags", VTYPE_WRITE}});
    for (Via via : {ITSELF, INSTANCE, INSTANCE_OF_INSTANCE, BETWEEN_LAYERS}) {
      SCOPED_TRACE(via);
      XObject from = nullptr;
      ASSERT_EQ(Catch([&] {
                  if (via == ITSELF) {
                    from = XObjectAddRef(s);
                    return;
                  }
                  XObject inst = LShaderInstance(s, NULL);
                  CkptArm1(1, ReleaseObject, inst);
                  if (via == INSTANCE) {
                    from = XObjectAddRef(inst);
                  } else if (via == INSTANCE_OF_INSTANCE) {
                    from = LShaderInstance(inst, NULL);
                  } else {
                    XObject outer = MakeShader();
                    CkptArm1(0, ReleaseObject, outer);
                    LShaderAddLayer(outer, 200, &kTraced, NULL, LSHADERf_ALWAYS, (void *)(intptr_t)100);
                    LShaderAddShader(outer, 100, inst);
                    LShaderAddLayer(outer, 0, &kTraced, NULL, LSHADERf_ALWAYS, (void *)(intptr_t)101);
                    from = outer;
                  }
                }),
                0);
      std::vector<intptr_t> trace = c.trace;
      std::vector<int> groupBit = c.groupBit;
      if (via == BETWEEN_LAYERS) {
        trace.insert(trace.begin(), 100);
        trace.push_back(101);
        groupBit.insert(groupBit.begin(), 0);
        groupBit.push_back(0);
      }
      XObject slice = nullptr;
      ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, from, Slice)(from, type.get(), NULL, &slice), 0);
      // The same walk on a second evaluation, and on a vector of a wider type whose
      // "surfFlags" lies elsewhere in its level.
      const int32_t flagsIndex = VPacketOffset("sample", "surfFlags");
      GVRef sample(GVCreate("sample", type.get(), 0)), wide(GVCreate("sample", wider.get(), 0));
      ASSERT_TRUE(sample && wide);
      auto at = [&](GV *v) {
        return (uint8_t *)GVPacket(v, flagsIndex, GV_READ) - (uint8_t *)GVPacketBlock(v);
      };
      EXPECT_NE(at(sample.get()), at(wide.get()));
      for (int pass = 0; pass < 3; pass++) {
        SCOPED_TRACE(pass);
        gTrace.clear();
        gGroupBit.clear();
        GV *v = pass == 2 ? wide.get() : sample.get();
        EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, v), 0);
        EXPECT_EQ(gTrace, trace);
        EXPECT_EQ(gGroupBit, groupBit);
      }
      // With the group bit set before the walk: a group pass leaves it cleared, a plain walk
      // leaves it set.
      bool groupEnd = false;
      for (uint32_t f : c.flags)
        groupEnd = groupEnd || (f & LSHADERf_GROUPEND) != 0;
      *(uint32_t *)((uint8_t *)GVPacket(sample.get(), flagsIndex, GV_WRITE) + 48) |= 0x800000u;
      gLook = false;
      EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
      gLook = true;
      EXPECT_EQ(*(uint32_t *)((uint8_t *)GVPacket(sample.get(), flagsIndex, GV_READ) + 48) & 0x800000u,
                groupEnd ? 0u : 0x800000u);
      // On a level pushed over one whose group bit is set, with no layer reaching the vector
      // before the group steps: they write the new level, the one below keeps its bit.
      uint32_t *below = (uint32_t *)((uint8_t *)GVPacket(sample.get(), flagsIndex, GV_WRITE) + 48);
      *below |= 0x800000u;
      GVPush(sample.get());
      gLook = false;
      EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
      gLook = true;
      GVPop(sample.get());
      below = (uint32_t *)((uint8_t *)GVPacket(sample.get(), flagsIndex, GV_READ) + 48);
      EXPECT_EQ(*below & 0x800000u, 0x800000u);
      XObjectRelease(slice);
      if (via == BETWEEN_LAYERS) {
        Slicing op = {from, type.get()};
        EXPECT_GT(SweepAllocationFailures(SliceRaising, &op), 0);
      }
      XObjectRelease(from);
    }
    XObjectRelease(s);
  }
}

// A layer that runs the slice of the shader its data holds (not spliced in
// when the layer has flags), and one that runs nothing.
XObject SliceOfData(void *data, XObject wanted, void *context) {
  XObject shader = (XObject)data, slice = nullptr;
  const KxResult r = TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, wanted, context, &slice);
  if (KX_FAILED(r))
    CkptRecover(r);
  return slice;
}
const LShaderLayerFuncs kSubSlice = {NULL, NULL, NULL, NULL, SliceOfData, NULL};
const LShaderLayerFuncs kNothing = {NULL, NULL, NULL, NULL, NULL, NULL};

// Between an outer shader's layers 100 and 101: a flagged layer running an
// inner shader's slice as a whole (inner layers 1, 0), and an instance of a
// shader whose group end runs nothing, spliced in.  That group end's run again
// is weighed on the group layer's first word (0 and 1) and either way takes
// nothing else with it.
TEST(LShaderSlices, SubSlicesAndGroupEndsThatRunNothingKeepTheirTurn) {
  const uint32_t A = LSHADERf_ALWAYS;
  const std::vector<std::string> packets = Packets(1);
  const int32_t groupIndex = VPacketOffset("sample", "groupLayer");
  struct Case {
    const char *name;
    bool sub;  // the sub-slice layer, else the instance
    std::vector<intptr_t> trace;
  };
  const Case cases[] = {
      {"a sub-slice run by a flagged layer", true, {100, 1, 0, 101}},
      {"a group end that runs nothing, spliced", false, {100, 2, 0, 101}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XObject inner = MakeShader(), outer = MakeShader();
    ASSERT_EQ(Catch([&] {
                CkptArm1(1, ReleaseObject, XObjectAddRef(inner));
                CkptArm1(1, ReleaseObject, XObjectAddRef(outer));
                if (c.sub) {
                  LShaderAddLayer(inner, 0, &kTraced, NULL, A, (void *)(intptr_t)0);
                  LShaderAddLayer(inner, 1, &kTraced, NULL, A, (void *)(intptr_t)1);
                } else {
                  LShaderAddLayer(inner, 0, &kTraced, NULL, A, (void *)(intptr_t)0);
                  LShaderAddLayer(inner, 1, &kNothing, NULL, A | LSHADERf_GROUPEND, NULL);
                  LShaderAddLayer(inner, 2, &kTraced, NULL, A, (void *)(intptr_t)2);
                }
                LShaderAddPacket(inner, packets[0].c_str(), VTYPE_WRITE);
                LShaderAddLayer(outer, 200, &kTraced, NULL, A, (void *)(intptr_t)100);
                LShaderAddPacket(outer, packets[0].c_str(), VTYPE_WRITE);
                if (c.sub) {
                  // Kept for the packet it writes; its flag keeps its slice whole.
                  LShaderAddLayer(outer, 100, &kSubSlice, NULL, LSHADERf_PLACED, inner);
                  LShaderAddPacket(outer, packets[0].c_str(), VTYPE_WRITE);
                } else {
                  XObject inst = LShaderInstance(inner, NULL);
                  CkptArm1(1, ReleaseObject, inst);
                  LShaderAddShader(outer, 100, inst);
                }
                LShaderAddLayer(outer, 0, &kTraced, NULL, A, (void *)(intptr_t)101);
              }),
              0);
    ObjectRef type = MakeType("sample", {{packets[0].c_str(), VTYPE_WRITE}, {"groupLayer", VTYPE_WRITE},
                                         {"surfFlags", VTYPE_WRITE}});
    XObject slice = nullptr;
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, outer, Slice)(outer, type.get(), NULL, &slice), 0);
    GVRef sample(GVCreate("sample", type.get(), 0));
    ASSERT_TRUE(sample);
    for (uint32_t word : {0u, 1u}) {
      SCOPED_TRACE(word);
      uint32_t *first = (uint32_t *)GVPacket(sample.get(), groupIndex, GV_WRITE);
      ASSERT_TRUE(first);
      *first = word;
      gTrace.clear();
      gGroupBit.clear();
      EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
      EXPECT_EQ(gTrace, c.trace);
    }
    XObjectRelease(slice);
    XObjectRelease(outer);
    XObjectRelease(inner);
  }
}

// A slice is placed when every layer it runs says so: statics and the group
// initialiser do, a traced layer when flagged; a layer the slice leaves out
// does not count; an instance's layer is its shader's slice.  Anything but a
// layered shader's slice is not placed.
TEST(LShaderSlices, PlacedWhenEveryLayerRunIsPlaced) {
  const std::vector<std::string> packets = Packets(2);
  const char *wanted = packets[0].c_str(), *other = packets[1].c_str();
  const uint32_t P = LSHADERf_PLACED;
  struct Layer {
    uint32_t flags;
    bool writesWanted;
  };
  struct Case {
    const char *name;
    bool statics;  // a static of the wanted packet and the group initialiser beside the layers
    std::vector<Layer> layers;
    bool instance;  // sliced through an instance of the shader
    int32_t want;
  };
  const Case cases[] = {
      {"statics alone", true, {}, false, 1},
      {"statics and a placed layer", true, {{P, true}}, false, 1},
      {"a layer that says nothing", true, {{P, true}, {0, true}}, false, 0},
      {"a layer the slice leaves out", false, {{P, true}, {0, false}}, false, 1},
      {"placed through an instance", true, {{P, true}}, true, 1},
      {"not placed through an instance", false, {{0, true}}, true, 0},
  };
  ObjectRef type = MakeType("sample", {{wanted, VTYPE_WRITE}, {"groupLayer", VTYPE_WRITE}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XObject s = MakeShader(), inst = nullptr;
    const uint8_t zero[8] = {};
    ASSERT_EQ(Catch([&] {
                CkptArm1(1, ReleaseObject, XObjectAddRef(s));
                if (c.statics) {
                  LShaderAddStatic(s, 10, wanted, zero, sizeof zero);
                  LShaderAddGroupInit(s, 11);
                }
                for (size_t i = 0; i < c.layers.size(); i++) {
                  LShaderAddLayer(s, (int32_t)i, &kTraced, NULL, c.layers[i].flags, (void *)(intptr_t)i);
                  LShaderAddPacket(s, c.layers[i].writesWanted ? wanted : other, VTYPE_WRITE);
                }
                if (c.instance)
                  inst = LShaderInstance(s, NULL);
              }),
              0);
    XObject from = c.instance ? inst : s, slice = nullptr;
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, from, Slice)(from, type.get(), NULL, &slice), 0);
    EXPECT_EQ(LShaderSlicePlaced(slice), c.want);
    EXPECT_EQ(LShaderSlicePlaced(from), 0);
    XObjectRelease(slice);
    if (inst)
      XObjectRelease(inst);
    XObjectRelease(s);
  }
  EXPECT_EQ(LShaderSlicePlaced(nullptr), 0);
}

// Static layers next to each other: each copies its bytes in its turn, from
// the highest priority down, whatever other layers sit between them, in a
// straight walk and in one with a group end; slicing that runs out of memory
// at any allocation gives everything back.
TEST(LShaderSlices, StaticLayersCopyInTheirTurn) {
  const std::vector<std::string> packets = Packets(1);
  const char *packet = packets[0].c_str();
  const int32_t index = VPacketOffset("sample", packet);
  ASSERT_GE(VPacketSize("sample", index), 4);
  struct Layer {
    int32_t priority;
    uint32_t value;  // a static's bytes, or 0 for a traced layer
    uint32_t flags;  // a traced layer's
  };
  struct Case {
    const char *name;
    std::vector<Layer> layers;
    std::vector<uint32_t> seen;  // the packet's word at each traced run
    uint32_t after;              // and after the evaluation
  };
  const uint32_t E = LSHADERf_GROUPEND;
  const Case cases[] = {
      {"statics on both sides of a layer", {{0, 11, 0}, {1, 12, 0}, {2, 0, 0}, {3, 13, 0}, {3, 14, 0}}, {13}, 11},
      {"statics only", {{5, 21, 0}, {-1, 22, 0}, {5, 23, 0}, {0, 24, 0}}, {}, 22},
      {"a group end between statics runs again after them",
       {{0, 31, 0}, {1, 32, 0}, {2, 0, E}, {3, 33, 0}, {3, 34, 0}},
       {33, 31},
       31},
      {"a layer between each static", {{0, 41, 0}, {1, 0, 0}, {2, 42, 0}, {3, 0, 0}, {4, 43, 0}}, {43, 42}, 41},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XObject s = MakeShader();
    ASSERT_EQ(Catch([&] {
                CkptArm1(1, ReleaseObject, XObjectAddRef(s));
                for (const Layer &l : c.layers) {
                  if (l.value) {
                    LShaderAddStatic(s, l.priority, packet, &l.value, sizeof l.value);
                  } else {
                    LShaderAddLayer(s, l.priority, &kPeek, NULL, l.flags, (void *)(intptr_t)index);
                    LShaderAddPacket(s, packet, VTYPE_WRITE);
                  }
                }
              }),
              0);
    ObjectRef type = MakeType("sample", {{packet, VTYPE_WRITE}, {"groupLayer", VTYPE_WRITE}});
    XObject slice = nullptr;
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, s, Slice)(s, type.get(), NULL, &slice), 0);
    GVRef sample(GVCreate("sample", type.get(), 0));
    for (int pass = 0; pass < 2; pass++) {
      SCOPED_TRACE(pass);
      uint32_t *word = (uint32_t *)GVPacket(sample.get(), index, GV_WRITE);
      ASSERT_TRUE(word);
      *word = 0;
      gSeen.clear();
      EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
      EXPECT_EQ(gSeen, c.seen);
      EXPECT_EQ(*(uint32_t *)GVPacket(sample.get(), index, GV_READ), c.after);
    }
    XObjectRelease(slice);
    // Sliced once already: the type's own tables are made; what is left is the slice's.
    Slicing op = {s, type.get()};
    EXPECT_GT(SweepAllocationFailures(SliceRaising, &op), 0);
    XObjectRelease(s);
  }
}

// The group initialiser clears the last two words of "groupLayer" in its
// turn among the statics beside it (which one of them writes over which) and
// among other layers; the slice evaluated itself and through an instance,
// twice each.  Slicing that runs out of memory gives everything back.
TEST(LShaderSlices, GroupInitClearsInItsTurnAmongStatics) {
  const std::vector<std::string> packets = Packets(1);
  const char *other = packets[0].c_str();
  const int32_t group = VPacketOffset("sample", "groupLayer");
  ASSERT_EQ(VPacketSize("sample", group), 20);
  enum Kind { kGroupStatic, kOtherStatic, kInit, kPeek };
  struct Layer {
    int32_t priority;
    Kind kind;
    uint32_t value;  // a group static's first word (the next ones count up)
  };
  struct Case {
    const char *name;
    std::vector<Layer> layers;
    std::vector<uint32_t> seen;  // the packet's five words at each peek
    std::vector<uint32_t> after;
  };
  const uint32_t F = 0xAAAAAAAAu;  // the packet's words before the evaluation
  const Case cases[] = {
      {"after a static of the group layer", {{3, kGroupStatic, 10}, {2, kInit, 0}, {1, kOtherStatic, 0}}, {},
       {10, 11, 12, 0, 0}},
      {"before a static of the group layer", {{3, kInit, 0}, {2, kGroupStatic, 20}, {1, kOtherStatic, 0}}, {},
       {20, 21, 22, 23, 24}},
      {"between statics, a layer after it",
       {{4, kOtherStatic, 0}, {3, kGroupStatic, 30}, {2, kInit, 0}, {1, kPeek, 0}, {0, kGroupStatic, 40}},
       {30, 31, 32, 0, 0},
       {40, 41, 42, 43, 44}},
      {"alone between layers", {{2, kPeek, 0}, {1, kInit, 0}, {0, kPeek, 0}}, {F, F, F, F, F, F, F, F, 0, 0},
       {F, F, F, 0, 0}},
  };
  ObjectRef type = MakeType("sample", {{other, VTYPE_WRITE}, {"groupLayer", VTYPE_WRITE}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XObject s = MakeShader(), inst = nullptr;
    ASSERT_EQ(Catch([&] {
                CkptArm1(1, ReleaseObject, XObjectAddRef(s));
                for (const Layer &l : c.layers) {
                  const uint32_t words[5] = {l.value, l.value + 1, l.value + 2, l.value + 3, l.value + 4};
                  if (l.kind == kGroupStatic) {
                    LShaderAddStatic(s, l.priority, "groupLayer", words, sizeof words);
                  } else if (l.kind == kOtherStatic) {
                    LShaderAddStatic(s, l.priority, other, words, 4);
                  } else if (l.kind == kInit) {
                    LShaderAddGroupInit(s, l.priority);
                  } else {
                    LShaderAddLayer(s, l.priority, &kPeekGroup, NULL, 0, NULL);
                    LShaderAddPacket(s, other, VTYPE_WRITE);
                  }
                }
                inst = LShaderInstance(s, NULL);
              }),
              0);
    for (XObject from : {s, inst}) {
      SCOPED_TRACE(from == s ? "itself" : "instance");
      XObject slice = nullptr;
      ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, from, Slice)(from, type.get(), NULL, &slice), 0);
      GVRef sample(GVCreate("sample", type.get(), 0));
      for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        uint32_t *words = (uint32_t *)GVPacket(sample.get(), group, GV_WRITE);
        ASSERT_TRUE(words);
        memset(words, 0xAA, 20);
        gSeen.clear();
        EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
        EXPECT_EQ(gSeen, c.seen);
        words = (uint32_t *)GVPacket(sample.get(), group, GV_READ);
        EXPECT_EQ(std::vector<uint32_t>(words, words + 5), c.after);
      }
      XObjectRelease(slice);
    }
    Slicing op = {s, type.get()};
    EXPECT_GT(SweepAllocationFailures(SliceRaising, &op), 0);
    XObjectRelease(inst);
    XObjectRelease(s);
  }
}

// Static packets, the hidden-item shader, instance chains and shader types.
TEST(LShaderBuild, StaticsHiddenShaderAndInstances) {
  const int32_t surfFlags = VPacketOffset("sample", "surfFlags");
  ASSERT_GE(surfFlags, 0);
  ObjectRef type = MakeType("sample", {{"surfFlags", VTYPE_WRITE}});

  XObject hidden = nullptr, slice = nullptr;
  ASSERT_EQ(Catch([&] { hidden = HideShaderReference(); }), 0);
  ASSERT_TRUE(hidden);
  ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, hidden, Slice)(hidden, type.get(), NULL, &slice), 0);
  GVRef sample(GVCreate("sample", type.get(), 0));
  uint8_t *flags = (uint8_t *)GVPacket(sample.get(), surfFlags, 0);
  ASSERT_TRUE(flags);
  memset(flags + 48, 0xff, 4);
  EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
  uint32_t word;
  memcpy(&word, flags + 48, 4);
  EXPECT_EQ(word, 0x20000000u);
  XObjectRelease(slice);
  XObjectRelease(hidden);

  // A static "shaderType" layer gives the shader's type; an instance of an
  // instance answers its root's type and data.
  XObject root = nullptr, inst = nullptr, inst2 = nullptr;
  int rootData = 0;
  const uint8_t bytes[64] = {7, 0, 0, 0, 9};
  ASSERT_EQ(Catch([&] {
              root = LShaderAllocate("sample", NULL, &rootData, NULL);
              LShaderAddStatic(root, 0, "surfFlags", bytes, sizeof bytes);
              inst = LShaderInstance(root, NULL);
              inst2 = LShaderInstance(inst, NULL);
            }),
            0);
  EXPECT_EQ(LShaderGetData(inst2), &rootData);
  EXPECT_EQ(LShaderType(root), 0u);  // no "shaderType" layer
  ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, inst2, Slice)(inst2, type.get(), NULL, &slice), 0);
  memset(flags, 0, 64);
  EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
  EXPECT_EQ(memcmp(GVPacket(sample.get(), surfFlags, 0), bytes, 5), 0);  // through both sub-slices
  XObjectRelease(slice);
  XObject empty = MakeShader();
  EXPECT_EQ(TBX_CALL(TBXSHADER, TbxShader, empty, Slice)(empty, type.get(), NULL, &slice), KXe_NOTFOUND);
  XObjectRelease(empty);
  XObjectRelease(inst2);
  XObjectRelease(inst);
  XObjectRelease(root);
}

}  // namespace
