/*
 * Starts the render-mesh unit once for the suite and gives each test a render item in a fresh
 * shader-tree scene. Context records the texture contexts it makes, and TearDown destroys them
 * before the base class takes the scene down.
 */
#include "imeshtest.h"

#include <talmor/imesh.h>

#include "faultinject.h"

void IMeshSceneTest::SetUpTestSuite() { ASSERT_EQ(IMeshStartup(), 1); }

void IMeshSceneTest::TearDownTestSuite() { IMeshShutdown(); }

void IMeshSceneTest::SetUp() {
  ShadeSceneTest::SetUp();
  render = Make(RenderPolyType());
  ASSERT_TRUE(render);
}

void IMeshSceneTest::TearDown() {
  for (TxCon *c : contexts)
    EXPECT_EQ(Catch([&] { TxConDestroy(c); }), 0);
  contexts.clear();
  ShadeSceneTest::TearDown();
}

TxCon *IMeshSceneTest::Context(double shutter, CineItem *on, CineAction *action) {
  TxCon *c = nullptr;
  EXPECT_EQ(Catch([&] {
              const double offsets[2] = {0.0, shutter};
              c = TxConCreate(on ? on : render, action ? action : Edit());
              TxConSetMultiples(c, 1, offsets);
              TxConSetFrame(c, 0.0);
              TxConUpdate(c, 0);
            }),
            0);
  // c is set before the later calls, so a context whose setup raised is still destroyed.
  if (c)
    contexts.push_back(c);
  return c;
}
