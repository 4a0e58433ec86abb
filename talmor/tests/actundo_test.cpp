// Undo and redo of the action store: a random sequence of edits of every
// kind is undone entirely and redone entirely, and a dump of every stored
// value of every channel at five times matches the dump taken before the
// edits and after them.  Dropping the history afterwards frees everything
// (the leak check of the sanitizer run sees to that).
#include <stdio.h>
#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/exotype.h>

#include "actiontest.h"
#include "faultinject.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Adds a second item and three user actions to the base fixture, so that edits can copy between
// items and change parents without touching the default actions.
class ActionUndoTest : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    other = NewItem();
    ASSERT_EQ(InBlock([&] {
                for (int i = 0; i < 3; i++) {
                  // The second argument chains the users: the first gets the scene action, the
                  // next two get the user made just before them.
                  CineAction *a = CineActionCreate(scene, i ? users[i - 1] : SceneAction());
                  CineActionSetName(a, "user");
                  users.push_back(a);
                }
              }),
              0);
  }

  // Writes the state of all actions as one text, so that two states can be compared as strings. It
  // covers flags, mask, parents and, for both items, the state and values of each channel. What is
  // not written here cannot make the undo test fail.
  std::string Dump() const {
    // Edits set keys at whole times from 0 to 4, so these five lie before all keys, on a key time,
    // between two, on another and after the last.
    static const double kTimes[5] = {-1.0, 0.0, 1.5, 3.0, 10.0};
    std::ostringstream out;
    // Seventeen significant digits tell any two different doubles apart, so even a change in the
    // last bit shows in the text.
    out.precision(17);
    ExoType *text = CineChannelStorageType(item, kText);
    for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a)) {
      out << "[" << (CineActionName(a) ? CineActionName(a) : "?") << " t" << CineActionType(a)
          << " f" << CineActionLayerGetFlagsIO(a) << " y" << CineActionLayerType(a) << " e"
          << CineActionLayersEnabled(a) << " n" << CineActionLayerCount(a) << " m"
          << (CineActionLayerGetMaskIO(a) ? CineActionName(CineActionLayerGetMaskIO(a)) : "-") << " p";
      for (int32_t p = 0; p < CineActionParentCount(a); p++)
        out << CineActionName(CineActionParentByIndex(a, p)) << ",";
      out << "]\n";
      for (CineItem *it : {item, other}) {
        for (int32_t c = 0; c < kChannels; c++) {
          out << c << ":" << CineActionBaseActionState(a, it, c);
          // Both the plain stored read and the evaluated read are written, since undo could
          // restore one and leave the other stale.
          for (double t : kTimes)
            out << " " << CineActionValueIO(a, it, c, t) << "/" << CineActionValue(a, it, c, t);
          if (c == kText) {
            void *v = CineActionValueCust(a, it, c);
            // Starts empty so that a channel without a stored text prints as '' instead of
            // leftover bytes.
            char buffer[64] = "";
            if (v && text)
              ExoEncode(text, v, 0, buffer, sizeof buffer);
            out << " '" << buffer << "'";
          }
          if (c == kGrad) {
            // A gradient is compared by its curve at three positions. Without a stored gradient
            // nothing is printed, so its mere presence also changes the dump.
            ActValue *v = ActValue_Find(a, it, c, 0x9E, 0.0, nullptr);
            Env *curve = v && v->v.grad ? GradGetEnvelope(v->v.grad, 0.0) : nullptr;
            if (curve)
              for (double x : {0.0, 0.5, 1.0})
                out << " g" << EnvEvaluate(curve, x);
          }
          out << "\n";
        }
      }
    }
    return out.str();
  }

  CineItem *other = nullptr;
  // These pointers stay usable through the whole test, because the one edit that destroys actions
  // picks from the created list and not from here.
  std::vector<CineAction *> users;
};

TEST_F(ActionUndoTest, ThreeHundredEditsAreUndoneAndRedoneEntirely) {
  std::mt19937 rng(350);
  // Gives 0 to n - 1. n must be above zero, as a modulo by zero is undefined; hence the checks on
  // the layer count and on empty lists before a pick.
  auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
  std::vector<CineAction *> created;
  // The actions an edit may touch: the defaults, the users, the actions
  // made meanwhile and the layers of all of them.
  auto anyAction = [&]() {
    std::vector<CineAction *> all;
    for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a))
      if (!CineActionNameIsInternal(CineActionName(a)) || CineActionGetDefault(scene, CineActionType(a)) == a)
        all.push_back(a);
    return all[(size_t)pick((int)all.size())];
  };
  // Picks an action to hold layers. Actions that have layers are always candidates, others by a
  // coin toss, which favours those where the layer edits can do something. Names starting with the
  // twelve letters of OverrideMask are left out, and the scene action serves when no candidate is
  // left.
  auto owner = [&]() {
    std::vector<CineAction *> all;
    for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a))
      if (!CineActionIsLayer(a) && (CineActionLayerCount(a) || pick(2)))
        if (!CineActionName(a) || strncmp(CineActionName(a), "OverrideMask", 12) != 0)
          all.push_back(a);
    return all.empty() ? SceneAction() : all[(size_t)pick((int)all.size())];
  };
  const std::string before = Dump();
  // Taken after the setup, so that the undo loop stops short of the blocks that made the scene and
  // the users.
  const int32_t start = UndoNumUndo();
  int kinds[28] = {};
  for (int edit = 0; edit < 300; edit++) {
    int kind = pick(28);
    kinds[kind]++;
    CineItem *it = pick(2) ? item : other;
    // Values run from -25 to 24.75 in quarters, which doubles hold exactly; times are 0 to 4.
    double value = (double)(pick(200) - 100) / 4.0, time = (double)pick(5);
    ASSERT_EQ(InBlock([&] {
                CineAction *a = anyAction();
                CineAction *o = owner();
                int32_t layers = CineActionLayerCount(o);
                switch (kind) {
                  case 0: CineActionSetConstant(a, it, pick(2) ? kF0 : kVY, value); break;
                  case 1: CineActionSetValue(a, it, pick(2) ? kF1 : kVX, value, time, pick(2)); break;
                  case 2: CineActionSetValueInt(a, it, kI0, pick(20), time, pick(2) ? 0 : 0x100); break;
                  case 3: CineActionSetState(a, it, pick(kChannels), pick(4), time); break;
                  case 4: {
                    char text[16];
                    snprintf(text, sizeof text, "t%d", edit);
                    CineActionSetString(a, it, kText, text);
                    break;
                  }
                  case 5: {
                    // A gradient without a first key gets the default gradients; one with keys
                    // gets a further key at 0, 0.25, 0.5 or 0.75.
                    Grad *g = CineActionWriteGradient(a, it, kGrad);
                    if (g && !GradFirstKey(g))
                      CineItemAddDefaultGradients(it);
                    else if (g)
                      EnvAddKey(GradGetEnvelope(g, 0.0), (double)pick(4) / 4.0, value);
                    break;
                  }
                  case 6: CineActionLayerAdd(o, pick(3), pick(2), nullptr); break;
                  case 7: if (layers) CineActionLayerRemoveByIndex(o, pick(layers)); break;
                  case 8: if (layers) CineActionLayerMute(o, pick(layers), pick(2)); break;
                  case 9: if (layers) CineActionLayerSolo(o, pick(layers), pick(2)); break;
                  case 10: if (layers) CineActionLayerLock(o, pick(layers), pick(2)); break;
                  case 11: if (layers) CineActionLayerSetActive(o, CineActionLayerByIndex(o, pick(layers))); break;
                  case 12: CineActionEnableLayers(o, pick(2)); break;
                  case 13: if (layers) CineActionLayerMaskChannel(o, pick(layers), it, pick(2) ? kF0 : kI0, pick(3) != 0); break;
                  case 14: if (layers) CineActionLayerClearMask(o, pick(layers)); break;
                  case 15: {
                    // The two picks are independent, so u and p may be the same user, or p may
                    // already descend from u. Such requests are part of the test.
                    CineAction *u = users[(size_t)pick(3)], *p = users[(size_t)pick(3)];
                    if (pick(2))
                      CineActionAddParent(u, pick(2) ? p : SceneAction(), pick(2));
                    else
                      CineActionRemoveParent(u, CineActionParentByIndex(u, 0));
                    break;
                  }
                  case 16: CineActionSetName(users[(size_t)pick(3)], pick(2) ? "user" : "Walk"); break;
                  case 17: {
                    // A shift out and back (callers shift into free channels).
                    CineActionShiftChannels(it, 0, kChannels, 100);
                    CineActionShiftChannels(it, 100, 100 + kChannels, -100);
                    break;
                  }
                  case 18: CineActionMoveChannels(it, kVX, kVZ, pick(2) ? 2 : -2, 1); break;
                  case 19: CineActionPurgeChannel(it, pick(kChannels)); break;
                  case 20: CineActionCopyItemAll(it == item ? other : item, it); break;
                  case 21: {
                    CineAction *made = CineActionCreate(scene, pick(2) ? users[0] : nullptr);
                    CineActionSetName(made, "made");
                    created.push_back(made);
                    break;
                  }
                  case 22: {
                    std::vector<CineAction *> live;
                    for (CineAction *m : created)
                      if (CineActionLookup(scene, CineActionName(m)) == m)
                        live.push_back(m);
                    if (!live.empty())
                      CineActionDestroy(live[(size_t)pick((int)live.size())]);
                    break;
                  }
                  case 23: CineActionCopy(users[(size_t)pick(3)], o, pick(2)); break;
                  case 24: CineActionMapItem(a, it, it == item ? other : item); break;
                  case 25:
                    CineActionCopyChannelByIndex(a, anyAction(), it == item ? other : item, it, kF1, kF0, pick(2));
                    break;
                  case 26: if (layers) CineActionLayerDuplicate(o, pick(layers)); break;
                  // Reached by kind 27 alone, since pick(28) ends there and the other kinds have
                  // their own case.
                  default: CineActionApplyItem(anyAction(), a, it == item ? other : item, it, pick(2)); break;
                }
              }),
              0)
        << "edit " << edit << " kind " << kind;
  }
  // With 300 draws a kind comes up about eleven times on average. A new kind needs the array size,
  // the pick and this bound raised together.
  for (int k = 0; k < 28; k++)
    EXPECT_GT(kinds[k], 0) << "kind " << k << " never ran";
  const std::string after = Dump();
  // Without a difference here the comparisons after undo and redo would pass without proving
  // anything.
  EXPECT_NE(before, after);
  // Counted instead of taken as 300, because a layer edit on an action without layers does
  // nothing.
  const int32_t undone = UndoNumUndo() - start;
  EXPECT_GT(undone, 250);
  // Stops at the first step that fails, since later steps would start from the wrong state. The
  // dump is compared once all steps are back.
  for (int i = 0; i < undone; i++)
    ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(Dump(), before);
  ExpectNoOrphanLayers(scene);
  for (int i = 0; i < undone; i++)
    ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(Dump(), after);
  ExpectNoOrphanLayers(scene);
  UndoSysClear();
  // Reads all values again, so one that was wrongly freed along with the history would show here.
  EXPECT_EQ(Dump(), after) << "dropping the history keeps the state";
}

}  // namespace
