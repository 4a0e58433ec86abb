/*
 * Sets up a scene with the locator unit running and helpers to make items, store matrices and
 * evaluate actions.
 */
#include "loctest.h"

void LocatorTest::SetUp() {
  SceneTest::SetUp();
  ASSERT_EQ(ILocatorStartup(), 1);
  // The graphs are defined before the scene is created below.
  ASSERT_EQ(Catch([] {
              CinemaGraphDefault("deformers", CINE_GRAPH_ITEMS);
              CinemaGraphDefault("chanLinks", CINE_GRAPH_CHANNELS);
            }),
            0);
  Settle();
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
}

void LocatorTest::TearDown() {
  // Evaluations go first, while the unit and the scene they were made on still exist.
  for (CineEval *e : evals_)
    CineEvalDestroy(e);
  evals_.clear();
  ILocatorShutdown();
  SceneTest::TearDown();
}

CineItem *LocatorTest::Make(int32_t type) {
  CineItem *item = nullptr;
  EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, type); }), 0);
  return item;
}

CineEval *LocatorTest::Evaluate(CineAction *action) {
  CineEval *eval = nullptr;
  EXPECT_EQ(Catch([&] {
              eval = CineEvalCreate(scene);
              CineEvalSetAction(eval, action);
            }),
            0);
  EXPECT_EQ(CinemaEvaluate(eval), 0);
  // Kept even when the evaluation failed, so TearDown destroys it.
  evals_.push_back(eval);
  return eval;
}

void LocatorTest::SetMatrix(CineAction *action, CineItem *item, int32_t channel, const Matrix4 &m) {
  ExoType *type = ExoTypeLookup(EXO_MATRIX4, nullptr);
  EXPECT_EQ(InBlock([&] {
              // m is copied into memory from the matrix type's own alloc, and the pointer is
              // handed to the action without being freed here.
              Matrix4 *v = (Matrix4 *)type->alloc(type);
              *v = m;
              CineActionSetCustom(action, item, channel, v);
            }),
            0);
}
