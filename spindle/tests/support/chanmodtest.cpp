/*
 * Brings up the libraries the channel-modifier tests need and gives each test its own scene. SetUp
 * starts undo, the scene core and the modifier library in that order, defines the "lnkp" type,
 * then makes the scene and one item; TearDown stops them from the last started back to the first.
 * The editing helpers run their change through InUndo, which gives it an undo block and turns a
 * raised error into a code that the helper checks. Tests then read the outcome from the context
 * that At returns.
 */
#include "chanmodtest.h"

#include <string.h>

#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/vmath.h>

int32_t StartChanModProgram() { return StartInOrder({{MTStartup, MTShutdown}, {VMathStartup, VMathShutdown}}); }

// Stops in the reverse of the start order: the math unit went up after the thread layer, so it
// goes down first.
void StopChanModProgram() {
  VMathShutdown();
  MTShutdown();
}

void SettleHost() {
  PortProcessQueued();
  HostNumServers("package2");
}

void ChanModTest::SetUp() {
  EnsureCkptBlock();
  ASSERT_EQ(UndoSysStartup(), 1);
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  ASSERT_EQ(CinemaStartup(), 1);
  SettleHost();
  ASSERT_EQ(ChanModSysStartup(), 1);
  ASSERT_EQ(Catch([&] {
              CinePackageDefine("lnkp");
              type = CineDefineType(0, 0, "lnkp");
              // The channels stand in the order of LinkChannel, from kF at 0 to kN at 11. The
              // count check at the end of SetUp notices a missing channel, but not two that are
              // swapped.
              ASSERT_TRUE(CinePackageAddChannel(
                  "lnkp", CINE_CHANNEL("f", 0, "float"), CINE_CHANNEL("g", 0, "float"),
                  CINE_CHANNEL("a", 0, "angle"), CINE_CHANNEL("a2", 0, "angle"),
                  CINE_CHANNEL("i", 0, "integer"), CINE_CHANNEL("b", 0, "boolean"),
                  CINE_CHANNEL("d", 0, "distance"), CINE_CHANNEL("t", 0, "string"),
                  CINE_VALUETYPE(0, nullptr), CINE_CHANNEL("t2", 0, "string"),
                  CINE_VALUETYPE(0, nullptr), CINE_CHANNEL("ramp", 0, "float"),
                  CINE_VALUETYPE(0, nullptr), CINE_CHANNEL("m", 0, "matrix4"),
                  CINE_VALUETYPE(0, nullptr), CINE_CHANNEL("n", 0, "matrix4"),
                  CINE_VALUETYPE(0, nullptr), CINE_CHANNEL_END));
            }),
            0);
  SettleHost();
  ASSERT_GT(type, 0);
  ASSERT_EQ(InUndo([&] { scene = CinemaCreate(0); }), 0);
  item = NewItem();
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(CineChannelCount(item), kChannelCount);
}

void ChanModTest::TearDown() {
  ChanModSysShutdown();
  UndoSysClear();
  // Cleanup runs with undo suspended and between two clears. EXPECT instead of ASSERT lets the
  // shutdowns below run even when cleanup raises.
  UndoSuspendBegin();
  EXPECT_EQ(Catch([] { CinemaCleanup(); }), 0);
  UndoSuspendEnd();
  UndoSysClear();
  CinemaShutdown();
  UndoSysShutdown();
}

// A typeCode of 0 and a null cinema stand for the fixture's own. The result stays null when
// creation raises.
CineItem *ChanModTest::NewItem(int32_t typeCode, Cinema *in) {
  CineItem *made = nullptr;
  EXPECT_EQ(InUndo([&] { made = CineItemCreate(in ? in : scene, typeCode ? typeCode : type); }), 0);
  return made;
}

void ChanModTest::Key(CineItem *on, int32_t channel, double value, double time) {
  ASSERT_EQ(InUndo([&] {
              // Time 0.0 already makes a key; just negative times, such as the default -1.0, set a
              // constant.
              if (time < 0.0)
                CineActionSetConstant(Edit(), on, channel, value);
              else
                CineActionSetValue(Edit(), on, channel, value, time, 0);
            }),
            0);
}

void ChanModTest::KeyInt(CineItem *on, int32_t channel, int32_t value) {
  ASSERT_EQ(InUndo([&] { CineActionSetConstantInt(Edit(), on, channel, value); }), 0);
}

void ChanModTest::SetMatrix(CineItem *on, int32_t channel, const double m[16]) {
  ASSERT_EQ(InUndo([&] {
              void *v = CineActionWriteCustom(Edit(), on, channel);
              ASSERT_NE(v, nullptr);
              memcpy(v, m, 16 * sizeof(double));
            }),
            0);
}

int32_t ChanModTest::Link(CineItem *a, int32_t ca, CineItem *b, int32_t cb) {
  int32_t done = 0;
  EXPECT_EQ(InUndo([&] { done = ChannelLinkSet(a, ca, b, cb); }), 0);
  return done;
}

int32_t ChanModTest::LinkByName(CineItem *a, const char *na, CineItem *b, const char *nb) {
  int32_t done = 0;
  EXPECT_EQ(InUndo([&] { done = ChannelLinkSetByName(a, na, b, nb); }), 0);
  return done;
}

// The context is returned even when evaluation raises, so the caller has to destroy it in that
// case too.
CineEval *ChanModTest::At(double time) {
  CineEval *e = CineEvalCreate(scene);
  CineEvalSetAction(e, Edit());
  CineEvalSetTime(e, time);
  EXPECT_EQ(CinemaEvaluate(e), 0);
  return e;
}
