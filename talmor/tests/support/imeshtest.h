// Test support of the render-mesh unit: a shader-tree scene with the unit
// started for the suite, a render item, and texture contexts destroyed at
// the end of each test.
#ifndef TALMOR_TESTS_IMESHTEST_H
#define TALMOR_TESTS_IMESHTEST_H

#include <vector>

#include <talmor/tblx.h>

#include "shadetest.h"

class IMeshSceneTest : public ShadeSceneTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;
  CineAction *Edit() { return CineActionGetDefault(scene, CINE_ACTION_EDIT); }
  // A context updated at frame 0 with the shutter's two offsets {0, shutter}, on the render
  // item and the edit action unless given others (kept until the test's end).
  TxCon *Context(double shutter = 0.0, CineItem *on = nullptr, CineAction *action = nullptr);

  CineItem *render = nullptr;
  std::vector<TxCon *> contexts;
};

#endif
