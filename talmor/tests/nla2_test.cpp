// Action clips: the counted start-up and its listener, a new scene's stray
// actions, activation as render passes against a model of the pass loop,
// enabling with undo, interpolation and the animation range, claims and
// transfer, the layer exports and driven actions against a model of the
// range choice.
#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <talmor/grad.h>
#include <talmor/iloc.h>
#include <talmor/nla2.h>

#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class ActionClipTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(GroupStartup(), 1);
    ASSERT_EQ(NLA2Startup(), 1);
    light = DefineType("clipLight");
    ASSERT_GT(light, 0);
    ASSERT_EQ(Catch([] {
                ASSERT_TRUE(CinePackageAddChannel("clipLight", CINE_CHANNEL("intensity", 0, "float"),
                                                  CINE_DEFAULT(1.0), CINE_CHANNEL("count", 0, "integer"),
                                                  CINE_DEFINT(0), CINE_CHANNEL("label", 0, "string"),
                                                  CINE_CHANNEL_END));
              }),
              0);
    Settle();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    clipType = CineLookupType("actionclip");
    ASSERT_EQ(clipType, 16);
  }
  void TearDown() override {
    NLA2Shutdown();
    GroupShutdown();
    SceneTest::TearDown();
  }
  CineItem *Make(int32_t type, const char *name = nullptr) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] {
                item = CineItemCreate(scene, type);
                if (name)
                  CineItemSetName(item, name);
              }),
              0);
    return item;
  }
  CineItem *Group(int32_t type) {
    CineItem *g = Make(1);
    EXPECT_EQ(InBlock([&] { GroupSetType(g, type); }), 0);
    return g;
  }
  void Add(CineItem *group, CineItem *item) { EXPECT_EQ(InBlock([&] { GroupAddItem(group, item); }), 0); }
  int32_t clipType = 0, light = 0;
  Cinema *scene = nullptr;
};

TEST_F(ActionClipTest, StartupNestsAndNewScenesLoseOnlyStrayActions) {
  ASSERT_EQ(NLA2Startup(), 1);
  NLA2Shutdown();
  // Still listening: a clip made in a batch gets its action named after it at the batch's end.
  CineItem *clip = Make(clipType, "walk");
  ASSERT_NE(ActionClipAction(clip), nullptr);
  EXPECT_STREQ(CineActionName(ActionClipAction(clip)), CineItemUniqueName(clip));
  EXPECT_STREQ(CineItemGetTag(clip, ACTIONCLIP_TAG_ACTION), CineActionName(ActionClipAction(clip)));

  int32_t pose = CineLookupType("actionpose");
  ASSERT_GT(pose, 0);
  CineItem *poseClip = Make(pose, "pose");
  ASSERT_NE(ActionClipAction(poseClip), nullptr);
  EXPECT_EQ(ActionClipType(poseClip), 1);
  EXPECT_EQ(ActionClipType(clip), 0);
  CineAction *stray = nullptr;
  int32_t layerIndex = -1;
  ASSERT_EQ(InBlock([&] {
              stray = CineActionCreate(scene, nullptr);
              CineActionSetName(stray, "stray");
              ActionClipLayerAdd(clip, ACT_LAYER_ADDITIVE, 0, &layerIndex);
            }),
            0);
  CineAction *layer = ActionClipLayerByIndex(clip, 0);
  ASSERT_NE(layer, nullptr);
  ASSERT_EQ(InBlock([&] { NLANewSceneNotify(scene); }), 0);
  std::vector<CineAction *> left;
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a))
    left.push_back(a);
  auto has = [&](CineAction *a) { return std::find(left.begin(), left.end(), a) != left.end(); };
  EXPECT_FALSE(has(stray));
  EXPECT_TRUE(has(layer));
  EXPECT_TRUE(has(ActionClipAction(clip)));
  EXPECT_TRUE(has(ActionClipAction(poseClip)));  // a pose clip owns its action too
  EXPECT_TRUE(has(CineActionGetDefault(scene, CINE_ACTION_EDIT)));
}

// The pass loop: skip clips that are not enabled, activate, read the light.
TEST_F(ActionClipTest, PassesActivateOneClipAtATime) {
  CineItem *lamp = Make(light, "lamp");
  CineItem *passes = Group(GROUP_TYPE_RENDER);
  const std::vector<double> stored = {2.0, 5.0, 7.5};
  std::vector<CineItem *> clips;
  for (size_t i = 0; i < stored.size(); i++) {
    CineItem *clip = Make(clipType, ("pass" + std::to_string(i)).c_str());
    Add(passes, clip);
    ASSERT_EQ(InBlock([&] { CineActionSetConstant(ActionClipAction(clip), lamp, 0, stored[i]); }), 0);
    clips.push_back(clip);
  }
  ASSERT_EQ(InBlock([&] { ActionClipSetEnabled(clips[1], 0); }), 0);
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  std::vector<double> got, model;
  for (size_t i = 0; i < clips.size(); i++) {
    if (ActionClipIsEnabled(clips[i]) != 1)
      continue;
    model.push_back(stored[i]);
    ASSERT_EQ(InBlock([&] { ActionClipSetActive(clips[i], passes, 1); }), 0);
    EXPECT_EQ(ActionClipGetActive(passes), clips[i]);
    CinemaEvaluate(eval);
    got.push_back(CineEvalChannel(eval, lamp, 0));
    // Activating the active clip changes nothing.
    ASSERT_EQ(InBlock([&] { ActionClipSetActive(clips[i], passes, 1); }), 0);
    EXPECT_EQ(ActionClipGetActive(passes), clips[i]);
    EXPECT_EQ(CineActionParentCount(CineActionGetDefault(scene, CINE_ACTION_EDIT)), 2);
  }
  EXPECT_EQ(got, model);
  EXPECT_EQ(got, (std::vector<double>{2.0, 7.5}));
  // Deactivating an inactive clip does nothing; deactivating the active one leaves none.
  ASSERT_EQ(InBlock([&] { ActionClipSetActive(clips[0], passes, 0); }), 0);
  EXPECT_EQ(ActionClipGetActive(passes), clips[2]);
  ASSERT_EQ(InBlock([&] { ActionClipSetActive(clips[2], passes, -1); }), 0);
  EXPECT_EQ(ActionClipGetActive(passes), nullptr);
  CinemaEvaluate(eval);
  EXPECT_DOUBLE_EQ(CineEvalChannel(eval, lamp, 0), 1.0);
  CineEvalDestroy(eval);
}

// The clip's interface object does what the flat calls do, and fails where they could not.
TEST_F(ActionClipTest, TheClipObjectActivatesEnablesAndReads) {
  CineItem *lamp = Make(light), *lone = Make(clipType);
  CineItem *passes = Group(GROUP_TYPE_RENDER);
  CineItem *a = Make(clipType), *b = Make(clipType);
  Add(passes, a);
  Add(passes, b);
  const GUID *iid = GUIDLookup(ACTIONCLIP_IID_TEXT);
  XObject oa = CineItemInterface(a, iid), ob = CineItemInterface(b, iid), ol = CineItemInterface(lone, iid);
  ASSERT_TRUE(oa && ob && ol);
  EXPECT_EQ(CineItemInterface(lamp, iid), nullptr);
  const ActionClipMethods *m = (const ActionClipMethods *)oa->methods;

  KxResult r = -1;
  EXPECT_EQ(InBlock([&] { r = m->SetActive(ol, 1); }), 0);
  EXPECT_EQ(r, KXe_FAILED);  // no group holds it
  for (XObject o : {oa, ob}) {
    ASSERT_EQ(InBlock([&] { r = m->SetActive(o, 1); }), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ActionClipGetActive(passes), o == oa ? a : b);
    EXPECT_EQ(m->IsActive(oa), o == oa);
    EXPECT_EQ(m->IsActive(ob), o == ob);
  }
  ASSERT_EQ(InBlock([&] { r = m->SetEnabled(ob, 0); }), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(m->IsEnabled(ob), 0);
  EXPECT_EQ(m->IsEnabled(oa), 1);
  EXPECT_STREQ(CineItemGetTag(b, ACTIONCLIP_TAG_DISABLED), "disabled");

  CineAction *anim = CineActionGetDefault(scene, CINE_ACTION_SCENE);
  EXPECT_EQ(m->SetParenting(oa, nullptr), KXe_FAILED);
  EXPECT_NE(CineActionParent(ActionClipAction(a)), anim);
  ASSERT_EQ(InBlock([&] { r = m->SetParenting(oa, ob); }), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(CineActionParent(ActionClipAction(a)), anim);

  XObject at = nullptr;
  EXPECT_EQ(m->ActionAt(oa, 2.5, nullptr), KXe_FAILED);
  ASSERT_EQ(m->ActionAt(oa, 2.5, &at), 0);
  double time = -1;
  EXPECT_EQ(CineActionExportExtract(at, &time), ActionClipAction(a));
  EXPECT_EQ(time, 2.5);
  XObjectRelease(at);

  // The extents take the keys of the clip's action and of its layers.
  double first = 0, last = 0;
  EXPECT_EQ(m->Extents(oa, &first, &last), KXe_FAILED);  // no keys
  int32_t index = -1;
  ASSERT_EQ(InBlock([&] {
              CineActionSetValue(ActionClipAction(a), lamp, 0, 1.0, -3.0, 0);
              CineActionSetValue(ActionClipAction(a), lamp, 0, 2.0, 4.0, 0);
              ActionClipLayerAdd(a, ACT_LAYER_ADDITIVE, 0, &index);
              CineActionSetValue(ActionClipLayerByIndex(a, index), lamp, 0, 1.0, 9.0, 0);
            }),
            0);
  EXPECT_EQ(m->Extents(oa, &first, nullptr), KXe_FAILED);
  ASSERT_EQ(m->Extents(oa, &first, &last), 0);
  EXPECT_EQ(first, -3.0);
  EXPECT_EQ(last, 9.0);
  for (XObject o : {oa, ob, ol})
    XObjectRelease(o);
}

TEST_F(ActionClipTest, EnablingIsUndoableAndSettingsAreChecked) {
  CineItem *lamp = Make(light), *clip = Make(clipType);
  EXPECT_EQ(ActionClipIsEnabled(lamp), 0);
  EXPECT_EQ(ActionClipIsEnabled(clip), 1);
  ASSERT_EQ(InBlock([&] { ActionClipSetEnabled(clip, 0); }), 0);
  EXPECT_EQ(ActionClipIsEnabled(clip), 0);
  EXPECT_STREQ(CineItemGetTag(clip, ACTIONCLIP_TAG_DISABLED), "disabled");
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(ActionClipIsEnabled(clip), 1);
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(ActionClipIsEnabled(clip), 0);
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(InBlock([&] { ActionClipSetEnabled(clip, -1); }), 0);
  EXPECT_EQ(ActionClipIsEnabled(clip), 0);

  const int32_t before = ActionClipInterpolation(clip);
  ASSERT_GE(before, 0);  // a new clip takes the default interpolation
  for (int32_t bad : {3, -1}) {
    EXPECT_EQ(ActionClipSetInterpolation(clip, bad), 0) << bad;
    EXPECT_EQ(ActionClipInterpolation(clip), before) << bad;
  }
  for (int32_t mode : {2, 1}) {
    int32_t r = 0;
    ASSERT_EQ(InBlock([&] { r = ActionClipSetInterpolation(clip, mode); }), 0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(ActionClipInterpolation(clip), mode);
  }
  EXPECT_EQ(ActionClipSetInterpolation(lamp, 1), 0);
  EXPECT_EQ(ActionClipInterpolation(lamp), -1);
}

// The clip's interpolation reaches the keys of its action: keys (0, 0) and (1, 10) made while
// it is stepped hold 0 up to frame 1 and give 10 there (also after undo and redo); switched to
// linear, the same keys give 10 t between the frames, read through the scene's evaluation while
// the clip is active.
TEST_F(ActionClipTest, TheClipsInterpolationShapesItsKeysBetweenFrames) {
  CineItem *lamp = Make(light, "lamp");
  CineItem *actor = Group(GROUP_TYPE_ACTOR);
  CineItem *clip = Make(clipType, "walk");
  Add(actor, clip);
  CineAction *action = ActionClipAction(clip);
  ASSERT_TRUE(action);
  ASSERT_EQ(InBlock([&] {
              ASSERT_EQ(ActionClipSetInterpolation(clip, 2), 1);
              CineActionSetValue(action, lamp, 0, 0.0, 0.0, 0);
              CineActionSetValue(action, lamp, 0, 10.0, 1.0, 0);
              ActionClipSetActive(clip, actor, 1);
            }),
            0);
  ASSERT_EQ(ActionClipIsActive(clip), 1);
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  auto at = [&](double t) {
    CineEvalSetTime(eval, t);
    CinemaEvaluate(eval);
    return CineEvalChannel(eval, lamp, 0);
  };
  EXPECT_EQ(EnvInterpolation(CineActionEnv(action, lamp, 0)), 2);
  for (const auto &c : std::vector<std::pair<double, double>>{{0.5, 0.0}, {0.99, 0.0}, {1.0, 10.0}})
    EXPECT_NEAR(at(c.first), c.second, 1e-9) << "stepped at " << c.first;
  // Undone, the keys are gone; redone, they are stepped again.
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionEnv(action, lamp, 0), nullptr);
  ASSERT_EQ(UndoSysRedo(0), 1);
  ASSERT_TRUE(CineActionEnv(action, lamp, 0));
  EXPECT_EQ(EnvInterpolation(CineActionEnv(action, lamp, 0)), 2);
  EXPECT_NEAR(at(0.5), 0.0, 1e-9);
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(ActionClipSetInterpolation(clip, 1), 1); }), 0);
  EXPECT_EQ(EnvInterpolation(CineActionEnv(action, lamp, 0)), 1);
  for (const auto &c : std::vector<std::pair<double, double>>{{0.5, 5.0}, {0.25, 2.5}, {1.0, 10.0}})
    EXPECT_NEAR(at(c.first), c.second, 1e-9) << "linear at " << c.first;
  CineEvalDestroy(eval);
}

TEST_F(ActionClipTest, AnimationRangeSpansTheEnvelopesKeys) {
  CineItem *lamp = Make(light), *clip = Make(clipType);
  double start = -1, end = -1;
  EXPECT_EQ(ActionClipAnimationRange(clip, &start, &end), 0.0);
  EXPECT_EQ(start, 0.0);
  EXPECT_EQ(end, 0.0);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> time(-20.0, 40.0);
  std::vector<double> keys;
  CineAction *action = ActionClipAction(clip);
  for (int k = 0; k < 5; k++) {
    double t = time(rng);
    keys.push_back(t);
    ASSERT_EQ(InBlock([&] { CineActionSetValue(action, lamp, 0, 1.0 + k, t, 0); }), 0);
  }
  ASSERT_EQ(InBlock([&] { CineActionSetValueInt(action, lamp, 1, 3, 55.0, 0); }), 0);
  keys.push_back(55.0);
  // A lone key spans no time: it is not counted.
  double lo = *std::min_element(keys.begin(), keys.end() - 1), hi = *std::max_element(keys.begin(), keys.end() - 1);
  EXPECT_DOUBLE_EQ(ActionClipAnimationRange(clip, &start, &end), hi - lo);
  EXPECT_DOUBLE_EQ(start, lo);
  EXPECT_DOUBLE_EQ(end, hi);
}

TEST_F(ActionClipTest, GroupMembersAreClaimedByEveryClipAndTransferred) {
  CineItem *actor = Group(GROUP_TYPE_ACTOR);
  CineItem *a = Make(clipType, "a"), *b = Make(clipType, "b"), *lamp = Make(light);
  Add(actor, a);
  Add(actor, b);
  Add(actor, lamp);
  for (CineItem *clip : {a, b}) {
    EXPECT_EQ(CineActionBaseActionState(ActionClipAction(clip), lamp, 0), 1);
    EXPECT_EQ(CineActionBaseActionState(ActionClipAction(clip), lamp, 1), 1);
    EXPECT_EQ(CineActionBaseActionState(ActionClipAction(clip), lamp, 2), 0);  // a string
    EXPECT_EQ(CineActionBaseActionState(ActionClipAction(a == clip ? b : a), clip, 0), 0);  // never a clip
  }
  CineAction *source = nullptr;
  ASSERT_EQ(InBlock([&] {
              source = CineActionCreate(scene, nullptr);
              CineActionSetConstant(source, lamp, 0, 4.0);
              CineActionSetValueInt(source, lamp, 1, 6, 1.0, 0);
            }),
            0);
  ASSERT_EQ(InBlock([&] { ActionClipTransfer(a, actor, source, 0); }), 0);
  EXPECT_DOUBLE_EQ(CineActionValue(ActionClipAction(a), lamp, 0, 0.0), 4.0);
  EXPECT_EQ(CineActionState(source, lamp, 0), ACT_STATE_CONSTANT);
  ASSERT_EQ(InBlock([&] { ActionClipTransfer(b, actor, source, 1); }), 0);
  EXPECT_EQ(CineActionState(ActionClipAction(b), lamp, 1), ACT_STATE_ANIMATED);
  EXPECT_EQ(CineActionState(source, lamp, 0), ACT_STATE_NONE);
  EXPECT_EQ(CineActionState(source, lamp, 1), ACT_STATE_NONE);

  CineItem *fresh = Make(light);
  ASSERT_EQ(InBlock([&] { GroupAddChannel(actor, fresh, 0); }), 0);
  Add(actor, fresh);
  ASSERT_EQ(InBlock([&] { GroupRemItem(actor, fresh); }), 0);
  EXPECT_EQ(CineActionBaseActionState(ActionClipAction(a), fresh, 0), 1);  // a member channel stays
  EXPECT_EQ(CineActionBaseActionState(ActionClipAction(a), fresh, 1), 0);
}

// With the locator unit: transforms added to (and removed from) a member's stack are
// claimed (released) through "xfrmCore"; a group's member channel through "chanGroups".
class ActionClipLinkTest : public ActionClipTest {
 protected:
  void SetUp() override {
    ActionClipTest::SetUp();
    ASSERT_EQ(ILocatorStartup(), 1);
    locType = DefineType("clipLoc", 0, XFRM_TYPE_CORE);
    ASSERT_GT(locType, 0);
    Settle();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);  // a scene with the transform graphs
  }
  void TearDown() override {
    ActionClipTest::TearDown();
    ILocatorShutdown();
  }
  int32_t locType = 0;
};

TEST_F(ActionClipLinkTest, TransformsAndMemberChannelsAreClaimedThroughTheirLinks) {
  CineItem *actor = Group(GROUP_TYPE_ACTOR);
  CineItem *clip = Make(clipType), *pose = Make(CineLookupType("actionpose"));
  CineItem *loc = Make(locType), *lamp = Make(light);
  for (CineItem *item : {clip, pose, loc})
    Add(actor, item);
  CineAction *action = ActionClipAction(clip);
  CineItem *move = nullptr;
  ASSERT_EQ(InBlock([&] { move = XfrmAddStdTransform(loc, XFRM_STD_TRANSLATION); }), 0);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(CineActionBaseActionState(action, move, XFRM_CHAN_X), 1);
  EXPECT_EQ(CineActionBaseActionState(ActionClipAction(pose), move, XFRM_CHAN_X), 0);  // not exactly a clip
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(XfrmRemStdTransform(loc, XFRM_STD_TRANSLATION), 1); }), 0);
  CineItem *outside = Make(locType), *other = nullptr;  // a transform of an item outside the group
  ASSERT_EQ(InBlock([&] { other = XfrmAddStdTransform(outside, XFRM_STD_SCALE); }), 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(CineActionBaseActionState(action, other, XFRM_CHAN_X), 0);

  ASSERT_EQ(InBlock([&] { GroupAddChannel(actor, lamp, 1); }), 0);
  EXPECT_EQ(CineActionBaseActionState(action, lamp, 1), 1);
  EXPECT_EQ(CineActionBaseActionState(action, lamp, 0), 0);  // only the member channel
  ASSERT_EQ(InBlock([&] { GroupRemChannel(actor, lamp, 1); }), 0);
  EXPECT_EQ(CineActionBaseActionState(action, lamp, 1), 0);
}

TEST_F(ActionClipTest, LayersFollowAModelAndNullClipsFail) {
  CineItem *clip = Make(clipType), *other = Make(clipType);
  struct Layer {
    int32_t type;
    bool muted, soloed, locked;
  };
  std::vector<Layer> model;
  std::mt19937 rng(11);
  for (int step = 0; step < 60; step++) {
    int op = (int)(rng() % 5), n = (int)model.size();
    int index = n ? (int)(rng() % n) : 0;
    ASSERT_EQ(InBlock([&] {
                if (op == 0 || n == 0) {
                  int32_t type = (int32_t)(rng() % 2), pos = (int32_t)(rng() % (n + 1)), out = -1;
                  ASSERT_EQ(ActionClipLayerAdd(clip, type, pos, &out), 1);
                  model.insert(model.begin() + pos, Layer{type, false, false, false});
                } else if (op == 1) {
                  ASSERT_EQ(ActionClipLayerMute(clip, index, !model[index].muted), 1);
                  model[index].muted = !model[index].muted;
                } else if (op == 2) {
                  ASSERT_EQ(ActionClipLayerLock(clip, index, !model[index].locked), 1);
                  model[index].locked = !model[index].locked;
                } else if (op == 3) {
                  ASSERT_EQ(ActionClipLayerRemoveByIndex(clip, index), 1);
                  model.erase(model.begin() + index);
                } else {
                  ASSERT_EQ(ActionClipLayerDuplicate(clip, index), 1);
                }
              }),
              0);
    if (op == 4 && n)
      model.insert(model.begin() + index + 1, model[index]);
    ASSERT_EQ(ActionClipLayerCount(clip), (int32_t)model.size()) << step;
    for (size_t i = 0; i < model.size(); i++) {
      EXPECT_EQ(ActionClipLayerType(clip, (int32_t)i), model[i].type) << step;
      EXPECT_EQ(ActionClipLayerIsMuted(clip, (int32_t)i) != 0, model[i].muted) << step;
      EXPECT_EQ(ActionClipLayerIsLocked(clip, (int32_t)i) != 0, model[i].locked) << step;
    }
    EXPECT_EQ(ActionClipLayerName(clip, (int32_t)model.size()), nullptr);
  }
  int32_t out = -1;
  ASSERT_EQ(InBlock([&] { ActionClipLayerAdd(other, 0, 0, &out); }), 0);
  CineAction *foreign = ActionClipLayerByIndex(other, 0);
  int32_t before = ActionClipLayerCount(clip);
  EXPECT_EQ(ActionClipLayerRemoveByAction(clip, foreign), 0);
  EXPECT_EQ(ActionClipLayerCount(clip), before);
  EXPECT_EQ(ActionClipLayerCount(other), 1);

  CineItem *none = nullptr;
  EXPECT_EQ(ActionClipEnableLayers(none, 1), 0);
  EXPECT_EQ(ActionClipLayersEnabled(none), -1);
  EXPECT_EQ(ActionClipLayerCount(none), 0);
  EXPECT_EQ(ActionClipLayerByIndex(none, 0), nullptr);
  EXPECT_EQ(ActionClipLayerIndex(none, foreign), -1);
  EXPECT_EQ(ActionClipLayerName(none, 0), nullptr);
  EXPECT_EQ(ActionClipLayerType(none, 0), -1);
  EXPECT_EQ(ActionClipLayerAdd(none, 0, 0, &out), 0);
  EXPECT_EQ(ActionClipLayerDuplicate(none, 0), 0);
  EXPECT_EQ(ActionClipLayerSetActiveByIndex(none, 0), 0);
  EXPECT_EQ(ActionClipLayerActiveIndex(none), -1);
  EXPECT_EQ(ActionClipLayerMute(none, 0, 1), 0);
  EXPECT_EQ(ActionClipLayerIsMuted(none, 0), 0);
  EXPECT_EQ(ActionClipLayerSolo(none, 0, 1), 0);
  EXPECT_EQ(ActionClipLayerIsSoloed(none, 0), 0);
  EXPECT_EQ(ActionClipLayerGetSoloIndex(none), -1);
  EXPECT_EQ(ActionClipLayerLock(none, 0, 1), 0);
  EXPECT_EQ(ActionClipLayerIsLocked(none, 0), 0);
  EXPECT_EQ(ActionClipLayerChannelCount(none, 0), -1);
  EXPECT_EQ(ActionClipLayerClear(none, 0), 0);
  EXPECT_EQ(ActionClipLayerClearChannel(none, 0, clip, 0), 0);
  EXPECT_EQ(ActionClipLayerHasMask(none, 0), 0);
  EXPECT_EQ(ActionClipLayerGetMask(none, 0), nullptr);
  EXPECT_EQ(ActionClipLayerClearMask(none, 0), 0);
  EXPECT_EQ(ActionClipLayerMaskChannel(none, 0, clip, 0, 1), 0);
  EXPECT_EQ(ActionClipLayerRemoveAll(none), 0);
  EXPECT_EQ(ActionClipLayerRemoveByIndex(none, 0), 0);
  EXPECT_EQ(ActionClipLayerRemoveByAction(none, foreign), 0);
}

// Two driven clips of an actor group with driver ranges [0, 10] and [20, 30] (the keys
// of each driver's envelope in the edit action): inside a range its clip plays at the
// driver's share of the clip's range; between and before the ranges the nearest range
// that ended, else the nearest to come, drives; a state of 3 leaves a clip out.  Not
// the file's first test: each test's start must define the modifier again.
TEST_F(ActionClipTest, DriversPickTheirClipByRange) {
  HyGraph *links = nullptr;  // the channel links (made here: their unit is not started)
  ASSERT_EQ(InBlock([&] { links = CinemaGraphHyGraph(CinemaGraphCreate(scene, "chanLinks", CINE_GRAPH_CHANNELS)); }),
            0);
  CineItem *actor = Group(GROUP_TYPE_ACTOR);
  CineItem *lamp = Make(light, "lamp");
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  struct Clip {
    CineItem *item;
    int32_t driver;
    double from, to, share;
  };
  std::vector<Clip> clips = {{nullptr, -1, 0, 10, 0.25}, {nullptr, -1, 20, 30, 1.5}};
  for (Clip &c : clips) {
    c.item = Make(clipType);
    Add(actor, c.item);
    ASSERT_EQ(InBlock([&] {
                ASSERT_EQ(ActionClipSetDriven(c.item), 1);
                ASSERT_TRUE(CineItemAddChannel(c.item, CINE_CHANNEL("drive", 0, "percent"), CINE_CHANNEL_END));
                c.driver = CineChannelCount(c.item) - 1;
                CineActionSetValue(edit, c.item, c.driver, c.share, c.from, 0);
                CineActionSetValue(edit, c.item, c.driver, c.share, c.to, 0);
                CineAction *a = ActionClipAction(c.item);
                // The clip's range is [100, 200] (first) or [300, 400] (second).
                double base = c.from == 0 ? 100 : 300;
                CineActionSetValue(a, lamp, 0, base, base, 0);
                CineActionSetValue(a, lamp, 0, base + 50, base + 100, 0);
              }),
              0);
  }
  EXPECT_EQ(ActionClipIsDriven(clips[0].item), 1);
  EXPECT_EQ(ActionClipDrivenEnabled(clips[0].item), 1);
  // "state" is limited to [0, 1].
  std::vector<std::pair<int, std::string>> hints;
  for (const TextHint *h = CineChannelIntHint(clips[0].item, CineItemLookupChannel(clips[0].item, "state"));
       h && h->name; h++)
    hints.emplace_back(h->value, h->name);
  EXPECT_NE(std::find(hints.begin(), hints.end(), std::make_pair(0, std::string("&min"))), hints.end());
  EXPECT_NE(std::find(hints.begin(), hints.end(), std::make_pair(1, std::string("&max"))), hints.end());
  EXPECT_EQ(ActionClipAllDisabled(actor), 0);
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, edit);
  auto at = [&](double t) {
    CineEvalSetTime(eval, t);
    CinemaEvaluate(eval);
    return CineEvalChannel(eval, lamp, 0);
  };
  auto clipValue = [&](int k, double clipTime) {
    return CineActionValue(ActionClipAction(clips[k].item), lamp, 0, clipTime);
  };
  EXPECT_NEAR(at(5), clipValue(0, 125), 1e-9);   // inside the first range, 0.25 of [100, 200]
  EXPECT_NEAR(at(25), clipValue(1, 400), 1e-9);  // inside the second, 1.5 clamped: the end
  EXPECT_NEAR(at(15), clipValue(0, 125), 1e-9);  // the first range ended nearest
  EXPECT_NEAR(at(-5), clipValue(0, 125), 1e-9);  // the first range comes nearest
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstantInt(edit, clips[0].item, CineItemLookupChannel(clips[0].item, "state"), 3);
            }),
            0);
  EXPECT_EQ(ActionClipAllDisabled(actor), 1);
  EXPECT_NEAR(at(5), clipValue(1, 400), 1e-9);  // the first clip is left out
  // A linked driver is active at every time: the first clip, back in, drives outside its keys.
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstantInt(edit, clips[0].item, CineItemLookupChannel(clips[0].item, "state"), 1);
              CineChanKey from{lamp, 1, 0}, to{clips[0].item, clips[0].driver, 0};
              HyGraphAddLink(links, &from, &to);
            }),
            0);
  EXPECT_NEAR(at(25), clipValue(0, 125), 1e-9);
  CineEvalDestroy(eval);
}

// The range choice as a model: per clip its "state", driver range and driver value; the
// first clip whose range holds the time plays, else the one whose range ended nearest
// before it, else the one starting nearest after it, else the edit action.
const char *const kRangeChoice = R"PY(
import sys
v = sys.stdin.read().split()
pos = 0
def take():
    global pos
    pos += 1
    return float(v[pos - 1])
sets, clips, times = int(take()), int(take()), int(take())
out = []
for _ in range(sets):
    cs = [(int(take()), take(), take(), take(), take(), take()) for _ in range(clips)]
    for _ in range(times):
        t = take()
        pick = [None, None, None]
        before = after = 33600000.0
        for k, (state, lo, hi, share, base, length) in enumerate(cs):
            if state & 3 != 1 or lo == hi:
                continue
            if lo <= t <= hi:
                pick[0] = k
                break
            if hi < t and t - hi < before:
                before, pick[1] = t - hi, k
            elif lo > t and lo - t < after:
                after, pick[2] = lo - t, k
        k = next((p for p in pick if p is not None), None)
        if k is None:
            out += [-1, t]
        else:
            state, lo, hi, share, base, length = cs[k]
            out += [k, base + min(max(share, 0.0), 1.0) * length]
print(" ".join(repr(x) for x in out))
)PY";

// Random ranges (some empty, some clips left out by their "state") and times against the
// model: 100 range sets of three clips, ten times each.
TEST_F(ActionClipTest, RandomRangesPickAsTheModel) {
  HyGraph *links = nullptr;
  ASSERT_EQ(InBlock([&] { links = CinemaGraphHyGraph(CinemaGraphCreate(scene, "chanLinks", CINE_GRAPH_CHANNELS)); }),
            0);
  ASSERT_NE(links, nullptr);
  CineItem *actor = Group(GROUP_TYPE_ACTOR);
  CineItem *lamp = Make(light, "lamp");
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  const int kClips = 3, kSets = 100, kTimes = 10;
  std::vector<CineItem *> clips;
  std::vector<int32_t> driver, state;
  for (int k = 0; k < kClips; k++) {
    CineItem *clip = Make(clipType);
    Add(actor, clip);
    ASSERT_EQ(InBlock([&] {
                ASSERT_EQ(ActionClipSetDriven(clip), 1);
                ASSERT_TRUE(CineItemAddChannel(clip, CINE_CHANNEL("drive", 0, "percent"), CINE_CHANNEL_END));
                // Clip k plays [1000 (k + 1), 1000 (k + 1) + 100].
                double base = 1000.0 * (k + 1);
                CineActionSetValue(ActionClipAction(clip), lamp, 0, base, base, 0);
                CineActionSetValue(ActionClipAction(clip), lamp, 0, base + 50, base + 100, 0);
              }),
              0);
    clips.push_back(clip);
    driver.push_back(CineChannelCount(clip) - 1);
    state.push_back(CineItemLookupChannel(clip, "state"));
  }
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> when(-50.0, 50.0), at(-80.0, 80.0), share(-0.25, 1.25);
  std::string input = std::to_string(kSets) + " " + std::to_string(kClips) + " " + std::to_string(kTimes) + "\n";
  std::vector<double> got;
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, edit);
  for (int set = 0; set < kSets; set++) {
    for (int k = 0; k < kClips; k++) {
      const int32_t states[] = {1, 1, 1, 1, 0, 3};
      int32_t st = states[rng() % 6];
      double lo = when(rng), hi = rng() % 10 == 0 ? lo : when(rng), s = share(rng);
      if (hi < lo)
        std::swap(lo, hi);
      ASSERT_EQ(InBlock([&] {
                  CineActionSetState(edit, clips[k], driver[k], ACT_STATE_NONE, 0.0);
                  CineActionSetValue(edit, clips[k], driver[k], s, lo, 0);
                  CineActionSetValue(edit, clips[k], driver[k], s, hi, 0);
                  CineActionSetConstantInt(edit, clips[k], state[k], st);
                }),
                0);
      double range[] = {(double)st, lo, hi, s, 1000.0 * (k + 1), 100.0};
      AppendNumbers(&input, range, 6);
      input += "\n";
    }
    for (int i = 0; i < kTimes; i++) {
      double t = at(rng);
      AppendNumbers(&input, &t, 1);
      input += "\n";
      CineEvalSetTime(eval, t);
      CinemaEvaluate(eval);
      got.push_back(CineEvalChannel(eval, lamp, 0));
    }
  }
  CineEvalDestroy(eval);
  const std::vector<double> want = RunPythonOracle(kRangeChoice, input);
  ASSERT_EQ(want.size(), got.size() * 2);
  for (size_t i = 0; i < got.size(); i++) {
    int k = (int)want[2 * i];
    double expected = k < 0 ? 1.0 : CineActionValue(ActionClipAction(clips[k]), lamp, 0, want[2 * i + 1]);
    EXPECT_NEAR(got[i], expected, 1e-9) << "case " << i << ": clip " << k << " at " << want[2 * i + 1];
  }
}

// One driven clip whose driver is keyed from -0.5 at time 0 to 1.5 at time 10: at every
// frame, inside the keys and past both ends, the float and the integer channel of the clip
// play at start + clamp(d, 0, 1) x length of the clip's range [100, 200], d the driver's value
// at that frame.  A second driver keyed over [20, 30], added between two passes of the same
// evaluation, drives the clip inside its own keys from then on.  An evaluation of the setup
// action reads the setup action.
TEST_F(ActionClipTest, ADriverKeyedOverFramesPlaysItsClipAtItsClampedShare) {
  ASSERT_EQ(InBlock([&] { CinemaGraphCreate(scene, "chanLinks", CINE_GRAPH_CHANNELS); }), 0);
  CineItem *actor = Group(GROUP_TYPE_ACTOR);
  CineItem *lamp = Make(light, "lamp");
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  const int32_t count = CineItemLookupChannel(lamp, "count");
  CineItem *clip = Make(clipType);
  Add(actor, clip);
  int32_t driver = -1;
  ASSERT_EQ(InBlock([&] {
              ASSERT_EQ(ActionClipSetDriven(clip), 1);
              ASSERT_TRUE(CineItemAddChannel(clip, CINE_CHANNEL("drive", 0, "percent"), CINE_CHANNEL_END));
              driver = CineChannelCount(clip) - 1;
              CineActionSetValue(edit, clip, driver, -0.5, 0.0, 0);
              CineActionSetValue(edit, clip, driver, 1.5, 10.0, 0);
              CineAction *a = ActionClipAction(clip);
              CineActionSetValue(a, lamp, 0, 3.0, 100.0, 0);
              CineActionSetValue(a, lamp, 0, 9.0, 200.0, 0);
              CineActionSetValue(a, lamp, count, 10.0, 100.0, 0);
              CineActionSetValue(a, lamp, count, 30.0, 200.0, 0);
              CineActionSetConstantInt(edit, lamp, count, -7);
              CineActionSetValue(setup, lamp, 0, 42.0, 0.0, 0);
              CineActionSetConstantInt(setup, lamp, count, 5);
            }),
            0);
  CineAction *a = ActionClipAction(clip);
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, edit);
  // The clip time of the driver's value at t.
  auto share = [&](int32_t by, double t) {
    const double d = CineActionValue(edit, clip, by, t);
    return 100.0 + std::min(std::max(d, 0.0), 1.0) * 100.0;
  };
  auto expectAt = [&](double t, int32_t by) {
    SCOPED_TRACE(t);
    CineEvalSetTime(eval, t);
    CinemaEvaluate(eval);
    EXPECT_NEAR(CineEvalChannel(eval, lamp, 0), CineActionValue(a, lamp, 0, share(by, t)), 1e-9);
    EXPECT_EQ(CineEvalChannelInt(eval, lamp, count), CineActionValueInt(a, lamp, count, share(by, t)));
    return CineEvalChannel(eval, lamp, 0);
  };
  std::vector<double> seen;
  for (double t : {-5.0, 0.0, 2.5, 5.0, 7.5, 10.0, 25.0})
    seen.push_back(expectAt(t, driver));
  EXPECT_NE(seen[2], seen[4]);  // two driver values inside the keys play two clip times
  int32_t second = -1;
  ASSERT_EQ(InBlock([&] {
              ASSERT_TRUE(CineItemAddChannel(clip, CINE_CHANNEL("drive2", 0, "percent"), CINE_CHANNEL_END));
              second = CineChannelCount(clip) - 1;
              CineActionSetValue(edit, clip, second, 0.3, 20.0, 0);
              CineActionSetValue(edit, clip, second, 0.3, 30.0, 0);
            }),
            0);
  expectAt(25.0, second);
  expectAt(5.0, driver);  // the first driver's keys come first
  CineEvalDestroy(eval);
  CineEval *atSetup = CineEvalCreate(scene);
  CineEvalSetAction(atSetup, setup);
  CineEvalSetTime(atSetup, 5.0);
  CinemaEvaluate(atSetup);
  EXPECT_NEAR(CineEvalChannel(atSetup, lamp, 0), 42.0, 1e-9);
  EXPECT_EQ(CineEvalChannelInt(atSetup, lamp, count), 5);
  CineEvalDestroy(atSetup);
}

}  // namespace
