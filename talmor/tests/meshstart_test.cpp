// Start-up of the vertex feature registry and the mesh library: counted
// starts, and a first start that fails on any allocation takes its work
// back and lowers its count, so that the next call starts afresh.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/exotype.h>
#include <brevik/xcom.h>
#include <talmor/item.h>
#include <talmor/pvmath.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshtest.h"
#include "scenetest.h"

namespace {

int32_t StartFoundation() {
  return StartInOrder({{XCOMStartup, XCOMShutdown},
                       {PortsStartup, PortsShutdown},
                       {ExoTypeStartup, ExoTypeShutdown},
                       {UndoSysStartup, UndoSysShutdown}});
}

void StopFoundation() {
  UndoSysShutdown();
  ExoTypeShutdown();
  PortsShutdown();
  XCOMShutdown();
}

::testing::Environment *const gEnv = AddStartedEnvironment(StartFoundation, StopFoundation, true);

struct Outcome {
  int32_t result = -1;
};

TEST(VertexStart, AFailedFirstStartLowersItsCount) {
  DbCapture quiet(0);
  for (int64_t budget = 0;; budget++) {
    Outcome o;
    FaultRun r = RunWithAllocationBudget(
        [](void *c) { static_cast<Outcome *>(c)->result = VertexStartup(); }, &o, budget);
    if (r.counts.injected == 0) {
      EXPECT_EQ(o.result, 1);
      break;
    }
    // Not running (the object types it defined stay with the object model).
    EXPECT_EQ(o.result, 0) << budget;
    ASSERT_LT(budget, 50);
  }
  XObject v = TableauVertexAllocate();
  EXPECT_NE(v, nullptr);
  XObjectRelease(v);
  EXPECT_EQ(VertexStartup(), 1);
  VertexShutdown();
  VertexShutdown();
}

TEST(MeshStart, AFailedFirstStartLowersItsCountAndARetryWorks) {
  DbCapture quiet(0);
  for (int64_t budget = 0;; budget++) {
    Outcome o;
    FaultRun r = RunWithAllocationBudget(
        [](void *c) { static_cast<Outcome *>(c)->result = MeshStartup(); }, &o, budget);
    if (r.counts.injected == 0) {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(o.result, 1);
      break;
    }
    // A service that absorbs the failure reports 0x80000000.
    EXPECT_TRUE(r.code == KXe_OUTOFMEMORY || r.code == KXe_FAILED) << budget;
    EXPECT_EQ(MeshCache(), nullptr) << budget;
    EXPECT_EQ(MeshStackCreate(), nullptr) << budget;
    ASSERT_LT(budget, 400);
  }
  // Running now: a second start registers nothing and the first stop frees nothing.
  EXPECT_EQ(MeshStartup(), 1);
  MeshShutdown();
  ASSERT_NE(MeshCache(), nullptr);
  {
    MeshStack *s = MeshStackCreate();
    Mesh *g = MeshCreate();
    ASSERT_EQ(MeshStackApplyMesh(s, g, MESHAPPLY_OWN, nullptr), 1);
    EXPECT_NE(MeshStackEvaluate(s), nullptr);
    MeshStackDestroy(s);  // the cached level and the owned mesh go at the last stop
  }
  Mesh *m = MeshCreate();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(VMapTypeByName("weight"), VMAP_WGHT);
  MeshDestroy(m);
  MeshShutdown();
  EXPECT_EQ(MeshCache(), nullptr);
  MeshShutdown();  // a stop without a start does nothing (the count stays 0)
  // Stopped: a fresh start works again.
  EXPECT_EQ(MeshStartup(), 1);
  EXPECT_EQ(MeshFlatnessLimit(), 0.005);
  m = MeshCreate();
  EXPECT_EQ(MeshListCount(m, MESH_KIND_MAP), 1u);
  MeshDestroy(m);
  MeshShutdown();
}

// The names of a mesh's vertex maps, in list order.
std::vector<std::string> MapNames(Mesh *m) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < MeshListCount(m, MESH_KIND_MAP); i++)
    names.push_back(VMapFindName((VMap *)MeshListElement(m, MESH_KIND_MAP, i)));
  return names;
}

// The polygon types give every new mesh their weight maps while they run;
// once their last stop is made (the mesh library still up) a new mesh gets
// none, as in a process that never started them.
TEST(MeshStart, ANewMeshGetsThePolygonTypesMapsOnlyWhileTheTypesRun) {
  ASSERT_EQ(MeshStartup(), 1);
  Mesh *m = MeshCreate();
  const std::vector<std::string> alone = MapNames(m);
  MeshDestroy(m);
  EXPECT_EQ(alone.size(), 1u);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(PVMathStartup(), 1);
    m = MeshCreate();
    std::vector<std::string> with = MapNames(m);
    MeshDestroy(m);
    std::vector<std::string> want = {"Subdivision", "B-Spline"};
    want.insert(want.end(), alone.begin(), alone.end());
    EXPECT_EQ(with, want);
    PVMathShutdown();
    m = MeshCreate();
    EXPECT_EQ(MapNames(m), alone);
    MeshDestroy(m);
  }
  MeshShutdown();
}

// The scene core holds meshes that only the mesh library can free (a
// "mesh" channel's default value): while it runs, the library's last stop
// waits for the scene core's, which frees the default first (a use after
// free of the library's vertex-map records otherwise, seen by ASan).
TEST(MeshStart, TheLastStopWaitsForTheSceneCoresMeshes) {
  ASSERT_EQ(CinemaStartup(), 1);
  ASSERT_EQ(MeshStartup(), 1);
  EXPECT_EQ(InBlock([] {
              CinePackageDefine("test.meshHolder");
              CinePackageAddChannel("test.meshHolder", CINE_CHANNEL("held", 0, "float"),
                                    CINE_VALUETYPE(0, "mesh"), CINE_CHANNEL_END);
              CinePackage *p = CinePackageFind("test.meshHolder");
              ASSERT_NE(p, nullptr);
              CineChannelDef *def = Package_ChanLookup(p, "held");  // makes the default mesh
              ASSERT_NE(def, nullptr);
            }),
            0);
  MeshShutdown();                  // the last count: the library stays up
  EXPECT_NE(MeshCache(), nullptr);
  CinemaShutdown();                // frees the default mesh, then stops the library
  EXPECT_EQ(MeshCache(), nullptr);
  EXPECT_EQ(MeshStartup(), 1);     // and a fresh start works
  EXPECT_NE(MeshCache(), nullptr);
  MeshShutdown();
  EXPECT_EQ(MeshCache(), nullptr); // without the scene core the stop is at once
}

}  // namespace
