// Start-up of the channel-modifier library: what it registers, the start
// count, a failed start that leaves nothing half-started, and the exports
// that stand in for the interactive front end.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <brevik/plug.h>

#include "chanmodtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartChanModProgram, StopChanModProgram, true);

class StartupTest : public ChanModTest {};

uint32_t FlagsSeven(CineItem *, int32_t) { return 7; }

int gLinksHeard = 0;
void LinkHeard(const CinemaGraphLinkEvent *, int32_t added) { gLinksHeard += added ? 1 : 100; }

TEST_F(StartupTest, RegistersServersTypesAndGraphs) {
  for (const char *name : {"$channelLink", "$channelModify", "$channelEffect"})
    EXPECT_NE(HostLookupServer("evalModifier", name, 0), nullptr) << name;
  Server *link = HostLookupServer("evalModifier", "$channelLink", 0);
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(ServerGetInfoTag(link, "modifier.graphList"), "chanLinks");
  EXPECT_STREQ(ServerGetInfoTag(HostLookupServer("evalModifier", "$channelModify", 0),
                                "modifier.graphList"),
               "chanLinks weightLinks");
  // The server's factory makes the channel-link modifier object.
  XObject modifier = ServerAllocate(link);
  ASSERT_NE(modifier, nullptr);
  EXPECT_STREQ(XObjectType(modifier), "channelLink.eval");
  XObjectRelease(modifier);

  EXPECT_STREQ(CineTypeName(CHANMOD_TYPE_EFFECT), "chanEffect");
  EXPECT_STREQ(CineTypeName(CHANMOD_TYPE_MODIFY), "chanModify");
  EXPECT_STREQ(CineTypeName(CHANMOD_TYPE_ITEM), "itemModify");
  for (const char *name : {"ceFloat", "ceMatrix"}) {
    int32_t code = CineLookupType(name);
    ASSERT_GT(code, 0) << name;
    CineItem *e = NewItem(code);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(CineItemTestType(e, CHANMOD_TYPE_EFFECT)) << name;
    EXPECT_GE(CineItemLookupChannel(e, "enable"), 0);
    EXPECT_GE(CineItemLookupChannel(e, "input"), 0);
  }
  CineItem *m = NewItem(CHANMOD_TYPE_MODIFY);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(CineChannelGetDefault(m, CineItemLookupChannel(m, "enable")), 1.0);
  EXPECT_EQ(CineChannelGetDefault(m, CineItemLookupChannel(m, "draw")), 2.0);
  CineItem *mat = NewItem(CineLookupType("ceMatrix"));
  for (const char *name : {"opacity.X", "opacity.Y", "opacity.Z", "local", "matrixType"})
    EXPECT_GE(CineItemLookupChannel(mat, name), 0) << name;
  EXPECT_STREQ(CineChannelEvalType(mat, CineItemLookupChannel(mat, "output"))->name, "matrix4");

  struct Graph {
    const char *name;
    uint32_t type;
    uint32_t standard;
  } graphs[] = {{"chanLinks", 2, 3}, {"weightLinks", 2, 0}, {"chanMods", 17, 7}};
  for (const Graph &g : graphs) {
    CinemaGraph *graph = CinemaGraphLookup(scene, g.name);
    ASSERT_NE(graph, nullptr) << g.name;
    EXPECT_EQ(CinemaGraphType(graph), g.type) << g.name;
    if (g.standard) {
      EXPECT_EQ(CinemaGraphById(scene, g.standard), graph) << g.name;
    }
  }
}

TEST_F(StartupTest, OnlyTheOutermostStartAndStopDoTheWork) {
  static const ChannelModCallbacks flags = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, FlagsSeven, nullptr, nullptr, nullptr};
  int32_t code = 0;
  ASSERT_EQ(Catch([&] {
              CinePackageDefine("cmFlags");
              code = CineDefineType(0, CHANMOD_TYPE_MODIFY, "cmFlags");
              ChannelModDefineType(code, &flags, "cmFlags");
            }),
            0);
  SettleHost();
  CineItem *m = NewItem(code);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ChanModChannelFlags(m, 0), 7u);
  EXPECT_EQ(ChanModSysStartup(), 1);
  ChanModSysShutdown();  // back to one start: the registry stays
  EXPECT_EQ(ChanModChannelFlags(m, 0), 7u);
  EXPECT_EQ(ChannelModID(m), code);
  EXPECT_STREQ(ChannelModName(m), "cmFlags");
}

// A start-up that fails part way (an allocation refused) answers 0 and
// lowers the start count again, so the next start does the whole work.
TEST_F(StartupTest, AFailedStartLeavesTheLibraryStopped) {
  ChanModSysShutdown();
  ASSERT_EQ(HostLookupServer("evalModifier", "$channelEffect", 0) != nullptr, true);
  int32_t answers[2] = {-1, -1};
  FaultRun run = RunWithAllocationBudget(
      [](void *c) { static_cast<int32_t *>(c)[0] = ChanModSysStartup(); }, answers, 2);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(answers[0], 0);
  // The next start works from a stopped library: it answers 1 and a
  // shut-down stops it again (the listener and the registry are live).
  answers[1] = ChanModSysStartup();
  EXPECT_EQ(answers[1], 1);
  // The listener is attached again: a link to a channel-modify item reaches
  // the type's link-changed callback.
  static const ChannelModCallbacks heard = {nullptr, nullptr, nullptr, nullptr, LinkHeard,
                                            nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(Catch([&] { ChannelModDefineType(CHANMOD_TYPE_MODIFY, &heard, "chanModify"); }), 0);
  CineItem *m = NewItem(CHANMOD_TYPE_MODIFY);
  gLinksHeard = 0;
  ASSERT_EQ(Link(item, kF, m, CineItemLookupChannel(m, "draw")), 1);
  EXPECT_EQ(gLinksHeard, 1);
}

TEST_F(StartupTest, FrontEndPlaceholdersAnswerTheirEmptyResults) {
  EXPECT_EQ(FrameCurrentCinema(), nullptr);
  EXPECT_EQ(FrameCurrentEval(), nullptr);
  EXPECT_EQ(ArgTypeOptionUserName("anything"), nullptr);
  EXPECT_EQ(View3DItemDraw(), 0);
  EXPECT_EQ(VModelCreate(nullptr, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(UIRegChannelSetUIHintsFuncs("ceFloat", nullptr, nullptr), 1);
  EXPECT_EQ(UIRegItemUserName("ceFloat", nullptr, nullptr), nullptr);
  EXPECT_EQ(UIRegChannelArgType("ceFloat", "effect"), nullptr);
  // What falls back on the current scene or evaluation finds none.
  double value = 5.0;
  EXPECT_EQ(ChannelLinkValue(nullptr, item, kF, &value), 0);
  EXPECT_EQ(value, 5.0);
  EXPECT_EQ(ChannelLinksGraph(nullptr), nullptr);
  EXPECT_EQ(ChannelLinkTest(nullptr, 0), 0);
  EXPECT_EQ(ChannelModCreate(CHANMOD_TYPE_MODIFY, nullptr), nullptr);
  EXPECT_EQ(ChannelModOp(NewItem(CHANMOD_TYPE_MODIFY)), -1);
}

// A copy of a chanModify item drops its first run of "weight." user
// channels, once the scene core has given the copy its user channels; the
// original keeps all of them.
TEST_F(StartupTest, CopiesDropTheirFirstRunOfWeightChannels) {
  CineItem *m = NewItem(CHANMOD_TYPE_MODIFY);
  ASSERT_EQ(InUndo([&] {
              CineItemAddChannel(m, CINE_CHANNEL("keep", 0, "float"), CINE_CHANNEL("weight.a", 0, "float"),
                                 CINE_CHANNEL("weight.b", 0, "float"), CINE_CHANNEL("mid", 0, "float"),
                                 CINE_CHANNEL("weight.c", 0, "float"), CINE_CHANNEL_END);
            }),
            0);
  const int32_t count = CineChannelCount(m);
  CineItem *copy = nullptr;
  ASSERT_EQ(InUndo([&] { copy = CineItemCopy(m, 0); }), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(CineChannelCount(m), count);
  EXPECT_EQ(CineChannelCount(copy), count - 2);
  for (const char *name : {"keep", "mid", "weight.c"})
    EXPECT_GE(CineItemLookupChannel(copy, name), 0) << name;
  for (const char *name : {"weight.a", "weight.b"})
    EXPECT_LT(CineItemLookupChannel(copy, name), 0) << name;
  // A weight channel added to the copy later stays.
  ASSERT_EQ(InUndo([&] { CineItemAddChannel(copy, CINE_CHANNEL("weight.d", 0, "float"), CINE_CHANNEL_END); }), 0);
  EXPECT_GE(CineItemLookupChannel(copy, "weight.d"), 0);
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(CineItemCount(scene, CHANMOD_TYPE_MODIFY), 1) << "the copy is undone";
  ASSERT_EQ(Catch([] { UndoSysRedo(0); }), 0);
  ASSERT_EQ(CineItemCount(scene, CHANMOD_TYPE_MODIFY), 2);
  EXPECT_EQ(CineChannelCount(copy), count - 2) << "the redone copy drops the same channels";
  EXPECT_LT(CineItemLookupChannel(copy, "weight.a"), 0);
}

}  // namespace
