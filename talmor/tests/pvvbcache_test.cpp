// The time cache of bin buffers: copies stored per item, bin and time and
// found again by time; a colliding key, a re-binning and a removed scene
// never bring back another bin's or an old build's buffers.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <brevik/avb.h>
#include <brevik/cache.h>
#include <talmor/mbin.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "scenetest.h"
#include "testbins.h"
#include "vbuftest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class BufferCache : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(PVMathStartup(), 1);
    MeshSetBinFunctions(&kTestBins);
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    // Mesh items are of type code 4; channel 38 is the evaluated mesh.
    int32_t type = DefineType("tt.cacheMesh", 4);
    ASSERT_EQ(Catch([] {
                for (int c = 0; c < 39; c++) {
                  char name[8];
                  snprintf(name, sizeof name, "c%d", c);
                  ASSERT_TRUE(CinePackageAddChannel("tt.cacheMesh", CINE_CHANNEL(name, 0, "float"),
                                                    CINE_CHANNEL_END));
                }
              }),
              0);
    ASSERT_EQ(type, 4);
    Settle();
    for (CineItem *&i : items)
      ASSERT_EQ(InBlock([&] { i = CineItemCreate(scene, type); }), 0);
    MeshVBSetTime(1.0, 0);
    meshes.reserve(4);  // Stored hands out references into the list
  }
  void TearDown() override {
    MeshVBCachePurge();
    MeshVBCacheSetKeyHash(nullptr);
    MeshBinSetContext(nullptr);
    for (FixtureMesh &f : meshes)
      MeshDestroy(f.mesh);
    MeshSetBinFunctions(nullptr);
    PVMathShutdown();
    SceneTest::TearDown();
  }
  // A fixture with the buffers of its bins built for item k and stored at the current time.
  FixtureMesh &Stored(const char *name, int k) {
    meshes.push_back(LoadFixture(name));
    FixtureMesh &f = meshes.back();
    EXPECT_NE(MeshVBValidateItem(f.mesh, items[k]), nullptr);
    MeshBinSetContext(items[k]);
    MeshVBCacheUpdate(f.mesh);
    return f;
  }
  // The polygon's vertices from the buffers the lookups choose, against its own points.
  static bool SliceHoldsThePolygon(Mesh *mesh, Polygon *p) {
    uint32_t first = 0;
    AVB pos = MeshVBGetPolyAVB(p, MeshOTValidatePCount(mesh, nullptr), &first, nullptr, nullptr);
    std::vector<float> all = Contents<float>(pos);
    uint32_t n = MeshNumVrtInPol(p);
    if (all.size() < 3 * (first + n))
      return false;
    std::multiset<std::vector<float>> got, want;
    for (uint32_t k = 0; k < n; k++) {
      got.insert({all[3 * (first + k)], all[3 * (first + k) + 1], all[3 * (first + k) + 2]});
      double q[3];
      MeshVertexPos(mesh, MeshPolVrtByIndex(p, (int32_t)k), q);
      want.insert({(float)q[0], (float)q[1], (float)q[2]});
    }
    return got == want;
  }
  Cinema *scene = nullptr;
  CineItem *items[2] = {};
  std::vector<FixtureMesh> meshes;
};

TEST_F(BufferCache, CopiesServeTheirTimeOnly) {
  FixtureMesh &f = Stored("cube", 0);
  EXPECT_EQ(MeshVBCached(items[0], nullptr), f.mesh);
  EXPECT_EQ(MeshVBCached(items[1], nullptr), nullptr);
  Polygon *p = f.polygons[0];
  AVB copy = MeshVBGetPolyAVB(p, MeshOTValidatePCount(f.mesh, nullptr), nullptr, nullptr, nullptr);
  EXPECT_TRUE(SliceHoldsThePolygon(f.mesh, p));
  const struct {
    double time;
    int32_t cached;
  } times[] = {{1.0, 1}, {1.0000004, 1}, {0.9999996, 1}, {1.000002, 0}, {2.0, 0}};
  for (const auto &t : times)
    EXPECT_EQ(MeshVBCachedAtTime(items[0], t.time), t.cached) << t.time;
  // Another time: the bins' own buffers serve, with the same contents.
  MeshVBSetTime(2.0, 0);
  EXPECT_EQ(MeshVBCached(items[0], nullptr), nullptr);
  AVB own = MeshVBGetPolyAVB(p, MeshOTValidatePCount(f.mesh, nullptr), nullptr, nullptr, nullptr);
  EXPECT_NE(own, copy);
  EXPECT_TRUE(SliceHoldsThePolygon(f.mesh, p));
  // Worker threads key by the alternate time.
  MeshVBSetTime(1.0, 1);
  MeshVBForceAltTime(1);
  EXPECT_EQ(MeshVBCached(items[0], nullptr), f.mesh);
  MeshVBForceAltTime(0);
  MeshVBSetTime(0.0, 1);
  // Switching caching off empties the cache.
  MeshVBCachingSetEnabled(0);
  EXPECT_EQ(MeshVBCachedAtTime(items[0], 1.0), 0);
  MeshVBCachingSetEnabled(1);
  EXPECT_EQ(MeshVBCachedAtTime(items[0], 1.0), 0);
}

// Every key the same number: each lookup finds either its own copy or none, never another's.
uint32_t OneKey(const char *) { return 7; }

TEST_F(BufferCache, CollidingKeysNeverAliasAnotherBinsBuffers) {
  MeshVBCacheSetKeyHash(OneKey);
  FixtureMesh &a = Stored("cube", 0);
  FixtureMesh &b = Stored("stairs", 1);
  MeshBinSetContext(items[0]);
  for (Polygon *p : a.polygons)
    EXPECT_TRUE(SliceHoldsThePolygon(a.mesh, p));
  MeshBinSetContext(items[1]);
  for (Polygon *p : b.polygons)
    EXPECT_TRUE(SliceHoldsThePolygon(b.mesh, p));
  EXPECT_EQ(MeshVBCachedAtTime(items[0], 1.0), 0) << "the one object under the key is b's";
  EXPECT_EQ(MeshVBCachedAtTime(items[1], 1.0), 1);
}

TEST_F(BufferCache, ARebinningNeverBringsBackOldCopies) {
  FixtureMesh &f = Stored("cube", 0);
  ASSERT_EQ(MeshVBCached(items[0], nullptr), f.mesh);
  // New material on a polygon and a bin change: the entries are made anew.
  ASSERT_EQ(PTagSet(f.polygons[0], PTAG_MATR, "brand-new"), 0);
  MeshOTBinInvalidate(f.mesh);
  ASSERT_NE(MeshVBValidateItem(f.mesh, items[0]), nullptr);
  MeshBinSetContext(items[0]);
  EXPECT_EQ(MeshVBCached(items[0], nullptr), nullptr);
  for (Polygon *p : f.polygons)
    EXPECT_TRUE(SliceHoldsThePolygon(f.mesh, p));
  MeshVBCachePurgeCurrent(f.mesh);
}

TEST_F(BufferCache, RemovingASceneEmptiesTheCache) {
  Stored("torus", 0);
  EXPECT_GT(CacheDataTotal(), 0u);
  ASSERT_EQ(InBlock([&] { CinemaDestroy(scene); }), 0);
  EXPECT_EQ(CacheDataTotal(), 0u);
}

// A mesh being destroyed is forgotten by every item that recorded it: its owner and an item
// it was only binned for (which would otherwise keep a dead mesh's address).
TEST_F(BufferCache, ADestroyedMeshIsForgottenByEveryItemThatRecordedIt) {
  FixtureMesh &a = Stored("cube", 0);
  MeshSetUndoContext(a.mesh, items[0]);
  // Binned and stored again for the other item.
  MeshOTBinInvalidate(a.mesh);
  ASSERT_NE(MeshVBValidateItem(a.mesh, items[1]), nullptr);
  MeshBinSetContext(items[1]);
  MeshVBCacheUpdate(a.mesh);
  MeshBinSetContext(nullptr);
  ASSERT_EQ(MeshVBCached(items[1], nullptr), a.mesh);
  MeshDestroy(a.mesh);
  meshes.clear();
  for (CineItem *item : items) {
    EXPECT_EQ(MeshVBCached(item, nullptr), nullptr);
    EXPECT_EQ(MeshVBCachedAtTime(item, 1.0), 0);
  }
}

TEST_F(BufferCache, PurgingTheCurrentTimeDropsOnlyThatMesh) {
  FixtureMesh &a = Stored("cube", 0);
  Stored("torus", 1);
  MeshVBCachePurgeCurrent(a.mesh);
  EXPECT_EQ(MeshVBCachedAtTime(items[0], 1.0), 0);
  EXPECT_EQ(MeshVBCachedAtTime(items[1], 1.0), 1);
  MeshVBCachePurge();
  EXPECT_EQ(MeshVBCachedAtTime(items[1], 1.0), 0);
}

// A change of an item's evaluated mesh (channel 38) drops that item's copies only.
TEST_F(BufferCache, AChangeOfTheEvaluatedMeshDropsThatItemsCopies) {
  Stored("cube", 0);
  Stored("torus", 1);
  ASSERT_EQ(CineItemLookupChannel(items[0], "c38"), 38);
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  const struct {
    int32_t channel, cached;  // the changed channel of item 0, its copies after
  } rows[] = {{37, 1}, {38, 0}};
  for (const auto &r : rows) {
    // The cache's tracker hears the change on the scene's port.
    ASSERT_EQ(InBlock([&] { CineActionSetValue(edit, items[0], r.channel, 0.5, 0.0, 0); }), 0);
    EXPECT_EQ(MeshVBCachedAtTime(items[0], 1.0), r.cached) << r.channel;
    EXPECT_EQ(MeshVBCachedAtTime(items[1], 1.0), 1) << r.channel;
  }
}

// A first start of the mesh maths that fails on any allocation takes the buffer cache's
// registration back even while the cache unit stays up (as in a render system, which
// holds it): the next start succeeds in full.
TEST(BufferCacheStart, AFailedFirstStartLeavesNothingThatRefusesTheNext) {
  ASSERT_EQ(CacheStartup(), 1);
  int64_t allowed = 0;
  for (;; allowed++) {
    ASSERT_LT(allowed, 20000);
    FaultRun run = RunWithAllocationBudget(
        [](void *) {
          if (PVMathStartup())
            PVMathShutdown();
        },
        nullptr, allowed);
    if (run.counts.injected == 0) {
      EXPECT_EQ(run.code, 0);
      break;
    }
    ASSERT_EQ(PVMathStartup(), 1) << "after a first start failing with " << allowed << " allowed";
    PVMathShutdown();
  }
  EXPECT_GT(allowed, 10);
  CacheShutdown();
}

}  // namespace
