// Test support of the channel-modifier library: a fresh scene core with the
// library started per test, a scene with items of a test type carrying
// channels of many value types, and helpers to key, link and evaluate.
#ifndef SPINDLE_TESTS_CHANMODTEST_H
#define SPINDLE_TESTS_CHANMODTEST_H

#include <stdint.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <brevik/undo.h>
#include <spindle/chanmod.h>
#include <talmor/eval.h>
#include <talmor/item.h>

#include "faultinject.h"

// Channels of the test type "lnkp", in index order.
enum LinkChannel : int32_t {
  kF = 0,  // float
  kG,      // float
  kAng,    // angle
  kAng2,   // angle
  kInt,    // integer
  kBool,   // boolean
  kDist,   // distance
  kText,   // string
  kText2,  // string
  kGrad,   // gradient ("gradstack" evaluation type)
  kM,      // matrix4
  kN,      // matrix4
  kChannelCount
};

// A node key of the channel graphs ({item, channel} and a zero word).
struct ChanModKeyForTest {
  CineItem *item;
  int32_t channel;
  int32_t unused;
};

// For AddStartedEnvironment: the thread layer and the math unit.
int32_t StartChanModProgram();
void StopChanModProgram();

// Runs f inside an undo block of its own; the code raised, or 0.
template <class F>
KxResult InUndo(F f) {
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  KxResult code = Catch(std::move(f));
  UndoBlock_End();
  return code;
}

class ChanModTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  CineItem *NewItem(int32_t typeCode = 0, Cinema *in = nullptr);
  CineAction *Edit() const { return CineActionGetDefault(scene, CINE_ACTION_EDIT); }
  // A constant (time < 0) or a key at time in the edit action.
  void Key(CineItem *on, int32_t channel, double value, double time = -1.0);
  void KeyInt(CineItem *on, int32_t channel, int32_t value);
  // The matrix value of a matrix4 channel in the edit action.
  void SetMatrix(CineItem *on, int32_t channel, const double m[16]);
  // 1 when linked (inside an undo block).
  int32_t Link(CineItem *a, int32_t ca, CineItem *b, int32_t cb);
  int32_t LinkByName(CineItem *a, const char *na, CineItem *b, const char *nb);
  // A context on the edit action at time, evaluated (the caller destroys it).
  CineEval *At(double time);
  int32_t type = 0;
  Cinema *scene = nullptr;
  CineItem *item = nullptr;
};

// Settles the host: servers registered since the last settle take part.
void SettleHost();

#endif
