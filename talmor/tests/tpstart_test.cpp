// The tool pipe unit's counted start and stop, each failed first start taken back, the
// registrations a start makes (packets, default objects, translators, tags of tool servers)
// and the tool registry with the user-tool list against Python's sorted().  The program
// holds only the thread layer and the math unit, so every start in a test is a full one.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <brevik/config.h>
#include <brevik/guid.h>
#include <brevik/plug.h>
#include <talmor/svec.h>
#include <talmor/tpipe.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "startsweep.h"
#include "svectest.h"
#include "tooltest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The unit started for one test, its test tools' types released before it stops.
struct Started {
  Started() { EXPECT_EQ(ToolPipeStartup(), 1); }
  ~Started() {
    ReleaseTestToolTypes();
    ToolPipeShutdown();
  }
};

std::vector<std::string> ToolNames() {
  std::vector<std::string> names;
  for (int32_t i = 0; i < ToolCount(); i++)
    names.push_back(ToolNameByIndex(i));
  return names;
}

// The child parm name of parent, or null.
ConfigParm *ChildParm(ConfigParm *parent, const char *name) {
  for (int32_t i = 0; i < ConfigParmCount(parent); i++)
    if (strcmp(ConfigParmName(ConfigParmByIndex(parent, i)), name) == 0)
      return ConfigParmByIndex(parent, i);
  return nullptr;
}

// What a full start leaves: the class, the last packet, the last parm.
bool StartedInFull() {
  return GUIDClass("tool2") && VPacketOffset("tool", "tool.partGenerator") >= 0 &&
         ChildParm(ChildParm(nullptr, "ToolStack"), "ToolLast");
}

// Only the first start and the matching last stop act; a stop too many changes nothing, so
// the next start is a full one again.
TEST(ToolPipeStart, CountedStartsAndAStopTooMany) {
  ASSERT_EQ(ToolPipeStartup(), 1);
  for (const char *name : {"tst.e", "tst.a", "tst.c"})
    DefineTestTool(name, TOOL_TASK_ACTR, {});
  const std::vector<std::string> tools = {"tst.a", "tst.c", "tst.e"};
  EXPECT_EQ(ToolNames(), tools);
  ASSERT_EQ(ToolPipeStartup(), 1);  // counts only: the tools stay
  EXPECT_EQ(ToolNames(), tools);
  ToolPipeShutdown();
  EXPECT_EQ(ToolNames(), tools);
  ReleaseTestToolTypes();
  ToolPipeShutdown();
  ToolPipeShutdown();  // unbalanced: nothing
  ASSERT_EQ(ToolPipeStartup(), 1);  // a full start: a fresh host without the old tools
  EXPECT_TRUE(StartedInFull());
  EXPECT_EQ(ToolCount(), 0);
  ToolPipeShutdown();
}

TEST(ToolPipeStart, EachFailedAllocationOfAFirstStartIsTakenBack) {
  int64_t budget = SweepFirstStart(ToolPipeStartup, ToolPipeShutdown, StartedInFull);
  EXPECT_GT(budget, 50);
  ToolPipeShutdown();
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// The thirteen packets with their sizes, and what the default objects of the object packets
// answer, directly and through the translators of the older interfaces.
TEST(ToolPipeStart, PacketsAndDefaultObjects) {
  Started unit;
  const struct {
    const char *name;
    int32_t size;
  } kPackets[] = {
      {"tool.subject", 32},  {"tool.actionCenter", 24}, {"tool.axis", 224},
      {"tool.xfrm", 184},    {"tool.content", 1176},    {"tool.style", 88},
      {"tool.falloff", 8},   {"tool.symmetry", 8},      {"tool.texture", 8},
      {"tool.eltCenter", 8}, {"tool.eltAxis", 8},       {"tool.pathGenerator", 8},
      {"tool.partGenerator", 8},
  };
  std::vector<std::pair<const char *, uint32_t>> all;
  for (const auto &p : kPackets) {
    int32_t index = VPacketOffset("tool", p.name);
    ASSERT_GE(index, 0) << p.name;
    EXPECT_EQ(VPacketSize("tool", index), p.size) << p.name;
    EXPECT_EQ(VPacketSubID("tool", index) != nullptr, p.size == 8) << p.name;
    all.emplace_back(p.name, 3u);
  }
  ObjectRef type = MakeType("tool", all);
  GVRef v(GVCreate("tool", type.get(), 0));
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(Catch([&] { GVReset(v.get()); }), 0);
  // The transform's preparation: both matrices the identity, the rest as it was (zero).
  TVXfrm *x = TVXfrmPacket(v.get());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->matrix.m[1][1], 1.0);
  EXPECT_EQ(x->inverse.m[2][2], 1.0);
  EXPECT_EQ(x->matrix.m[0][1], 0.0);
  EXPECT_EQ(x->flags, 0u);
  EXPECT_TRUE(TVXfrmIsIdentity(x));
  for (void *p : {TVSubjectPacket(v.get()), TVActionCenterPacket(v.get()), TVAxisPacket(v.get()),
                  TVContentPacket(v.get()), TVStylePacket(v.get())})
    EXPECT_NE(p, nullptr);

  XObject falloff = TVFalloffPacket(v.get());
  ASSERT_NE(falloff, nullptr);
  EXPECT_TRUE(TVFalloffIsDefault(falloff));
  EXPECT_TRUE(TVFalloffScreenIsDefault(falloff));
  const double at[3] = {1, 2, 3};
  EXPECT_EQ(XCOM_METHOD(falloff, 3, ToolFalloffWeightMethod)(falloff, nullptr, at, nullptr), 1.0);
  XObject old = XObjectQuery(falloff, GUIDLookup(TOOLFALLOFF0_IID_TEXT));
  ASSERT_NE(old, nullptr);  // the older falloff, over the default
  EXPECT_EQ(XCOM_METHOD(old, 3, ToolFalloff0WeightMethod)(old, nullptr, at), 1.0);
  EXPECT_EQ(XCOM_METHOD(old, 4, ToolFalloff0ScreenMethod)(old, nullptr, 3.5, 4.5), 1.0);
  EXPECT_FALSE(TVFalloffIsDefault(old));
  XObjectRelease(old);
  EXPECT_TRUE(TVElementCenterIsDefault(TVElementCenterPacket(v.get())));
  EXPECT_TRUE(TVElementAxisIsDefault(TVElementAxisPacket(v.get())));
  EXPECT_FALSE(TVElementAxisIsDefault(TVElementCenterPacket(v.get())));
  EXPECT_NE(TVSymmetryPacket(v.get()), nullptr);
  EXPECT_NE(TVTexturePacket(v.get()), nullptr);

  XObject path = TVPathGenPacket(v.get());
  ASSERT_NE(path, nullptr);
  double p[3] = {7, 7, 7};
  EXPECT_EQ(XCOM_METHOD(path, 3, ToolPathGenPositionMethod)(path, nullptr, 0.5, p),
            (KxResult)0x80000015u);
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[2], 0.0);
  EXPECT_EQ(XCOM_METHOD(path, 11, ToolPathGenWalkMethod)(path, nullptr, nullptr, 2.1, 0, 1), 0);
  // The default path walks nothing: the nearest point is at 0, at distance 0.
  const float target[3] = {1, 2, 3};
  double distance = -1;
  EXPECT_EQ(NearestPointOnPath(path, nullptr, target, &distance), 0.0);
  EXPECT_EQ(distance, 0.0);
  // An object that is no path generator is refused and the default kept.
  EXPECT_EQ(TVPathGenSetPacket(v.get(), falloff), KXe_FAILED);
  EXPECT_EQ(TVPathGenPacket(v.get()), path);

  XObject part = TVParticleGenPacket(v.get());
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(XCOM_METHOD(part, 3, KxResult (*)(XObject, void *))(part, nullptr), 0);
  XObject oldPart = XObjectQuery(part, GUIDLookup(TOOLPARTGEN0_IID_TEXT));
  ASSERT_NE(oldPart, nullptr);  // the export form over the default
  EXPECT_EQ(XCOM_METHOD(oldPart, 3, KxResult (*)(XObject, void *))(oldPart, nullptr), 0);
  EXPECT_EQ(XCOM_METHOD(oldPart, 6, KxResult (*)(XObject, void *, void *))(oldPart, nullptr,
                                                                            nullptr),
            KXe_NOTIMPL);
  XObjectRelease(oldPart);
  EXPECT_EQ(TVParticleGenSetPacket(v.get(), part), 0);
  // A vector whose type lacks the packets answers null.
  ObjectRef few = MakeType("tool", {{"tool.axis", 3}});
  GVRef w(GVCreate("tool", few.get(), 0));
  EXPECT_EQ(TVXfrmPacket(w.get()), nullptr);
  EXPECT_EQ(TVFalloffPacket(w.get()), nullptr);
  EXPECT_NE(TVAxisPacket(w.get()), nullptr);
}

// The server tags the definition flags give, and the line for a tool without vector type.
TEST(ToolPipeStart, DefinitionTags) {
  Started unit;
  const struct {
    const char *name;
    uint32_t flags;
    const char *useToolOp, *toolOp, *task, *order, *selection;
  } kCases[] = {
      {"tst.plain", TOOL_TASK_AXIS, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"tst.op", TOOL_TASK_AXIS | TOOLDEF_USETOOLOP | TOOLDEF_TOOLOP, ".", ".", "AXIS", "\x70",
       nullptr},
      {"tst.none", TOOLDEF_SELNONE | TOOLDEF_SELVERTEX, nullptr, nullptr, nullptr, nullptr, "-"},
      {"tst.vp", TOOLDEF_SELVERTEX | TOOLDEF_SELPOLYGON, nullptr, nullptr, nullptr, nullptr,
       "VERX,POLY"},
      {"tst.all", TOOL_TASK_SYMM | TOOLDEF_TOOLOP | TOOLDEF_SELVERTEX | TOOLDEF_SELEDGE |
                      TOOLDEF_SELPOLYGON,
       nullptr, ".", "SYMM", "\x31", "VERX,EDGE,POLY"},
  };
  for (const auto &c : kCases) {
    DefineTestTool(c.name, c.flags, {});
    Server *s = HostLookupServer("tool2", c.name, 0);
    ASSERT_NE(s, nullptr) << c.name;
    const char *want[5] = {c.useToolOp, c.toolOp, c.task, c.order, c.selection};
    const char *tags[5] = {"tool.useToolOp", "pmodel.toolop", "tool.task", "tool.order",
                           "selectionoperation"};
    for (int k = 0; k < 5; k++) {
      const char *got = ServerGetInfoTag(s, tags[k]);
      EXPECT_EQ(got ? std::string(got) : "(none)", want[k] ? std::string(want[k]) : "(none)")
          << c.name << " " << tags[k];
    }
  }
  DbCapture capture(1);
  const ToolCallbacks none = {};
  ToolObjDefine("tst.novtype", &none, nullptr, 0, 0);
  EXPECT_TRUE(capture.contains("tst.novtype tool needs vector type!")) << capture.text();
  EXPECT_NE(HostLookupServer("tool2", "tst.novtype", 0), nullptr);  // registered all the same
  XObject t = ToolByName("tst.novtype");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(XCOM_METHOD(t, TOOL2_SLOT_VTYPE, Tool2VTypeMethod)(t), nullptr);
  EXPECT_EQ(XCOM_METHOD(t, TOOL2_SLOT_SEQUENCE, Tool2SequenceMethod)(t, nullptr), KXe_NOTIMPL);
  EXPECT_EQ(XCOM_METHOD(t, TOOL2_SLOT_RESET, Tool2ResetMethod)(t), 0);
  XObjectRelease(t);
}

// Python's sorted() over names of mixed case and bytes orders the user-tool list.
const char *const kSortOracle = R"PY(
import sys
names = sys.stdin.buffer.read().decode('utf-8').split('\n')[:-1]
print(' '.join(str(i) for i, _ in sorted(enumerate(names), key=lambda e: e[1])))
)PY";

TEST(ToolPipeStart, RegistryAndUserTools) {
  Started unit;
  const std::vector<std::string> names = {"b.tool", "B.tool", "a.tool", "a_tool", "a.Tool",
                                          "\xC3\xA4.tool", "~tool", "0tool", "a.tool2"};
  std::string input;
  for (const std::string &n : names) {
    DefineTestTool(n.c_str(), TOOL_TASK_ACTR, {});
    input += n + "\n";
  }
  std::vector<double> order = RunPythonOracle(kSortOracle, input);
  ASSERT_EQ(order.size(), names.size());
  ASSERT_EQ(UserToolCount(), (int32_t)names.size());
  for (size_t i = 0; i < order.size(); i++) {
    EXPECT_EQ(UserToolNameByIndex((int32_t)i), names[(size_t)order[i]]) << i;
    EXPECT_EQ(ToolNameByIndex((int32_t)i), names[(size_t)order[i]]) << i;
  }
  DbCapture capture(1);
  EXPECT_EQ(UserToolNameByIndex(-1), nullptr);
  EXPECT_EQ(UserToolNameByIndex((int32_t)names.size()), nullptr);
  EXPECT_TRUE(capture.contains("index out of range UserToolNameByIndex")) << capture.text();
  EXPECT_STREQ(ToolNameByIndex((int32_t)names.size()), "(!!!none!!!)");
  EXPECT_STREQ(ToolNameByIndex(-1), "(!!!none!!!)");
  EXPECT_EQ(ToolByIndex((int32_t)names.size()), nullptr);
  EXPECT_EQ(ToolByName("no.such.tool"), nullptr);
  XObject t = ToolByIndex(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(XCOM_METHOD(t, TOOL2_SLOT_TASK, Tool2TaskMethod)(t), TOOL_CODE('A', 'C', 'T', 'R'));
  EXPECT_STREQ(XCOM_METHOD(t, TOOL2_SLOT_ORDER, Tool2OrderMethod)(t), "\xF0");
  XObjectRelease(t);
  // The list is kept once built: a tool defined later is not in it.
  DefineTestTool("0.first", TOOL_TASK_ACTR, {});
  EXPECT_EQ(UserToolCount(), (int32_t)names.size());
  EXPECT_STREQ(ToolNameByIndex(0), "0.first");
}

}  // namespace
