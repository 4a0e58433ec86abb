// Cutting a simulated frame into sub-steps, and the fake window.
#include <gtest/gtest.h>

#include "../../eval/evalint.h"

namespace {

TEST(ModSimTest, AFrameIsCutIntoTheNearestWholeNumberOfPreferredSteps) {
  struct Case {
    double rate, preferred;
    int32_t n;
  } cases[] = {
      {24.0, 0.0, 1},      // no preference: one step of a frame
      {24.0, -1.0, 1},
      {24.0, 0.5, 1},      // longer than a frame: the frame
      {24.0, 0.01, 4},     // round(1 / 0.24) = 4 steps of 1/96
      {24.0, 0.0001, 20},  // raised to a twentieth of a frame
      {24.0, 1.0 / 480.0, 20},
      {30.0, 0.012, 3},    // round(2.78) = 3
      {25.0, 0.015, 3},    // round(2.67) = 3
  };
  for (const Case &c : cases) {
    double step = 0.0;
    EXPECT_EQ(Eval_SimSubSteps(c.rate, c.preferred, &step), c.n) << c.rate << " " << c.preferred;
    EXPECT_NEAR(step * c.n * c.rate, 1.0, 1e-12);
  }
}

TEST(ModSimTest, TheFakeWindowIsOneSecondFromTheTime) {
  CineEval context = {};
  CineEvalSetFakeTime(&context, 2.5);
  EXPECT_EQ(context.simStart, 2.5);
  EXPECT_EQ(context.simEnd, 3.5);
  CineEvalSetFakeTime(nullptr, 1.0);
}

}  // namespace
