// Test support of the locator unit: a scene core with the unit started
// (and the "deformers" and "chanLinks" graphs its modifiers name), one
// scene, and evaluations of its actions that live until the test ends.
#ifndef TALMOR_TESTS_LOCTEST_H
#define TALMOR_TESTS_LOCTEST_H

#include <stdint.h>

#include <vector>

#include <brevik/matrix4.h>
#include <talmor/iloc.h>

#include "faultinject.h"
#include "scenetest.h"

class LocatorTest : public SceneTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  CineItem *Make(int32_t type);
  // A new evaluation of the action, evaluated; destroyed at the end.
  CineEval *Evaluate(CineAction *action);
  // A matrix value stored in the action for the item's channel.
  void SetMatrix(CineAction *action, CineItem *item, int32_t channel, const Matrix4 &m);

  Cinema *scene = nullptr;
  CineAction *setup = nullptr;
  CineAction *edit = nullptr;

 private:
  std::vector<CineEval *> evals_;
};

#endif
