/*
 * Gives each test a fresh scene holding one "actp" item, and the means to evaluate it, write to
 * its actions and listen to them. SetUp must register the channels before it creates the scene and
 * the item, since the later helpers use both. Helpers that change the scene do so through InBlock
 * and expect 0 from it. ActionRecorder attaches itself to action ports and gathers what its static
 * callback hears.
 */
#include "actiontest.h"

#include <algorithm>

#include <brevik/port.h>

#include "faultinject.h"

void ActionTest::SetUp() {
  SceneTest::SetUp();
  type = DefineType("actp");
  ASSERT_GT(type, 0);
  // The order must match ActChannel, because tests address channels by index. The vector "v" takes
  // three places (3 to 5), so "ramp" lands on 6 and "label" on 7, which the checks at the end of
  // SetUp confirm.
  ASSERT_EQ(Catch([] {
              ASSERT_TRUE(CinePackageAddChannel(
                  "actp", CINE_CHANNEL("f0", 0, "float"), CINE_DEFAULT(0.5),
                  CINE_CHANNEL("f1", 0, "float"), CINE_CHANNEL("i0", 0, "integer"), CINE_DEFINT(3),
                  CINE_CHANNEL("v", 0, "float"), CINE_VECTOR(CINE_VEC_XYZ),
                  CINE_CHANNEL("ramp", 0, "float"), CINE_VALUETYPE(0, nullptr),
                  CINE_CHANNEL("label", 0, "string"), CINE_VALUETYPE(0, nullptr), CINE_CHANNEL_END));
            }),
            0);
  Settle();
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  item = NewItem();
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(CineChannelCount(item), kChannels);
  ASSERT_EQ(CineChannelType(item, kGrad), CINE_KIND_GRADIENT);
  ASSERT_EQ(CineChannelType(item, kText), CINE_KIND_OBJECT);
}

CineItem *ActionTest::NewItem() {
  CineItem *made = nullptr;
  EXPECT_EQ(InBlock([&] { made = CineItemCreate(scene, type); }), 0);
  return made;
}

CineEval *ActionTest::EditAt(double time) {
  CineEval *e = CineEvalCreate(scene);
  CineEvalSetAction(e, Edit());
  CineEvalSetTime(e, time);
  EXPECT_EQ(CinemaEvaluate(e), 0);
  return e;
}

void ActionTest::Raw(CineAction *action, int32_t channel, double value, CineItem *on) {
  CineItem *target = on ? on : item;
  ASSERT_EQ(InBlock([&] {
              // A null result leaves the lambda here, before the write through v.
              ActValue *v = ActValue_Find(action, target, channel, 0x05, 0.0, nullptr);
              ASSERT_NE(v, nullptr);
              v->v.d = value;
            }),
            0);
}

std::vector<CineAction *> ActionTest::Actions() const {
  std::vector<CineAction *> out;
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a))
    out.push_back(a);
  return out;
}

std::vector<CineAction *> ActionTest::Stack() const {
  std::vector<CineAction *> out;
  for (int32_t i = 0; i < CineActionStackCount(scene); i++)
    out.push_back(CineActionStackByIndex(scene, i));
  return out;
}

// Each action must still exist, as its port is looked up again here. Clearing the list makes a
// second call harmless, such as the destructor's after an explicit Unwatch.
void ActionRecorder::Unwatch() {
  for (CineAction *a : watched_)
    PortDetach(CineActionPort(a), this);
  watched_.clear();
}

void ActionRecorder::Watch(CineAction *action) {
  // The recorder's address is the key for both attaching and detaching, so it must not move while
  // it watches.
  PortAttach(CineActionPort(action), this, Heard);
  watched_.push_back(action);
}

std::vector<uint32_t> ActionRecorder::Codes(CineAction *port) const {
  std::vector<uint32_t> out;
  for (const Event &e : events)
    if (!port || e.port == port)
      out.push_back(e.code);
  return out;
}

// The event record arrives as a pointer packed into data. When data is 0, the event is still kept,
// with null action and item and channel -1.
void ActionRecorder::Heard(void *key, void *clientData, uint32_t event, uint64_t data) {
  const CineActionEvent *ev = (const CineActionEvent *)(uintptr_t)data;
  static_cast<ActionRecorder *>(key)->events.push_back(
      {static_cast<CineAction *>(clientData), ev ? ev->action : nullptr, ev ? ev->item : nullptr,
       ev ? ev->channel : -1, event});
}

// Every layer of the scene's action list names an owner in the list that
// holds it among its layers.
void ExpectNoOrphanLayers(Cinema *scene) {
  // The whole list is gathered first, so an owner is found whether it stands before or after its
  // layer.
  std::vector<CineAction *> list;
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a))
    list.push_back(a);
  for (CineAction *a : list) {
    if (!CineActionIsLayer(a))
      continue;
    CineAction *owner = CineActionLayerOwner(a);
    ASSERT_NE(owner, nullptr) << CineActionName(a);
    EXPECT_NE(std::find(list.begin(), list.end(), owner), list.end()) << CineActionName(a);
    EXPECT_GE(CineActionLayerIndex(owner, a), 0) << CineActionName(a);
  }
}
