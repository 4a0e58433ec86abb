// The shading unit's start-up: a first start that fails at any allocation
// (swept over the allocation budget) is passed on and retried whole; the
// counted starts and stops guard the unit lock, also after a stop too many.
#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/mt.h>
#include <brevik/xcom.h>
#include <talmor/shdr.h>

#include "../shdr/shdrint.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartRenderProgram, StopRenderProgram, true);

// What a started unit offers: the alias, the accessor, the service on "global", the lock.
void ExpectStarted(int64_t budget) {
  EXPECT_NE(GUIDLookup("shader"), nullptr) << budget;
  EXPECT_TRUE(XCOMInterfaceDefined("global", GUIDLookup("0b4e73ac-9325-4920-afcc-7814953a26b6"))) << budget;
  EXPECT_TRUE(XCOMInterfaceDefined("sample.cloud", GUIDLookup("813c9868-88af-4169-8149-38beaeae5923")))
      << budget;
  XObject accessor = nullptr;
  EXPECT_EQ(Catch([&] { accessor = ShaderAccessorCreate(nullptr); }), 0) << budget;
  EXPECT_NE(accessor, nullptr) << budget;
  if (accessor)
    XObjectRelease(accessor);
  MTLock lock = ShdrUnitLock();
  ASSERT_NE(lock, nullptr) << budget;
  MTLockLock(lock);
  MTLockUnlock(lock);
}

struct Start {
  int32_t result = -1;
};

// A failed first start passes its failure to the caller's frame, takes
// back the lock and the scene core and leaves the count at 0: the next
// call starts whole.  Registrations made before the failure are not made
// twice.
TEST(ShaderStart, AFailedFirstStartIsRetried) {
  DbCapture quiet(0);
  int64_t budget = 0;
  int failures = 0;
  for (; budget < 100000; budget += 1 + budget / 8) {
    Start s;
    FaultRun r = RunWithAllocationBudget([](void *c) { static_cast<Start *>(c)->result = ShaderStartup(); },
                                         &s, budget);
    if (r.counts.injected == 0) {
      EXPECT_EQ(s.result, 1);
      break;
    }
    failures++;
    ASSERT_NE(r.code, 0) << budget;
    ASSERT_EQ(s.result, -1) << budget;
    EXPECT_EQ(ShdrUnitLock(), nullptr) << budget;
    ASSERT_EQ(ShaderStartup(), 1) << budget;
    ExpectStarted(budget);
    ShaderShutdown();
    EXPECT_EQ(ShdrUnitLock(), nullptr) << budget;
  }
  EXPECT_GT(failures, 3);
  EXPECT_LT(budget, 100000);
  ExpectStarted(budget);
  ShaderShutdown();
}

// The program stopped and started again (as between two programs' runs in
// one process): the object model's types and interfaces are gone, and the
// next start registers them again.
TEST(ShaderStart, AStartInALaterLifeOfTheObjectModelRegistersAgain) {
  for (int life = 0; life < 2; life++) {
    SCOPED_TRACE(life);
    if (life) {
      StopRenderProgram();
      ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
      ASSERT_EQ(StartRenderProgram(), 1);
    }
    ASSERT_EQ(ShaderStartup(), 1);
    ExpectStarted(life);
    ShaderShutdown();
  }
}

// Two starts and one stop keep the lock; the second stop destroys it; a
// stop without a start does nothing, so a later start works.
TEST(ShaderStart, CountedStartsAndStops) {
  ASSERT_EQ(ShaderStartup(), 1);
  ASSERT_EQ(ShaderStartup(), 1);
  ShaderShutdown();
  ExpectStarted(0);
  ShaderShutdown();
  EXPECT_EQ(ShdrUnitLock(), nullptr);
  ShaderShutdown();  // one too many
  ASSERT_EQ(ShaderStartup(), 1);
  ExpectStarted(0);
  ShaderShutdown();
  EXPECT_EQ(ShdrUnitLock(), nullptr);
}

}  // namespace
