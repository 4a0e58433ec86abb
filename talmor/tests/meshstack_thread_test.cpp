// ctest label: thread (also run under ThreadSanitizer)
// Mesh filter stacks evaluated on eight threads at once while another
// thread keeps purging the mesh cache: every evaluation gives a complete
// result, the records the purge lets go are torn down later, outside the
// cache's own operations (no deadlock with the evaluation lock), and
// nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <brevik/cache.h>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

struct GridGen {
  int n;
};
Mesh *GenerateGrid(void *data, void *, const MeshFilterTable *) {
  return QuadGrid(static_cast<GridGen *>(data)->n);
}
// Equal only to itself, so that no two threads share a level.
int32_t Same(void *a, void *b, void *) { return a == b; }
KxResult Lift(void *, Mesh *mesh, void *) {
  for (int i = 0; i < 4; i++) {
    Vertex *v = MeshVrtByIndex(mesh, i);
    double p[3];
    MeshVertexPos(mesh, v, p);
    p[2] += 1;
    MeshVertexSet(mesh, v, p);
  }
  MeshChangeEvent(mesh, 0x20);
  return 0;
}
const MeshFilterTable kGrid = {nullptr, nullptr, Same, nullptr, nullptr, nullptr, GenerateGrid, nullptr};
const MeshFilterTable kLift = {nullptr, nullptr, Same, nullptr, nullptr, Lift, nullptr, nullptr};

TEST(MeshStackThreads, EvaluationsRaceAPurge) {
  const int kThreads = 8, kRounds = 40;
  std::atomic<int> running{kThreads};
  std::atomic<int> failures{0};
  std::atomic<int> checked{0};
  std::atomic<int> purges{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++)
    workers.push_back(EngineThread([&, t] {
      GridGen g = {3 + t % 3};
      int lifts[2];
      MeshStack *s = MeshStackCreate();
      MeshStackAddFilter(s, &kGrid, &g, 0);
      MeshStackAddFilter(s, &kLift, &lifts[0], 0);
      MeshStackAddFilter(s, &kLift, &lifts[1], 0);
      uint32_t points = uint32_t((g.n + 1) * (g.n + 1));
      while (purges.load() == 0)  // the purge is under way before the first round
        std::this_thread::yield();
      for (int r = 0; r < kRounds; r++) {
        if (!MeshStackEvaluate(s))
          failures++;
        // Read the result back under the cache's lock, where no purge can take it.
        CacheEnterCS(MeshCache());
        CacheSlot *slot = EvalStackFilterCache(s);
        MeshFilterRecord *rec =
            slot ? static_cast<MeshFilterRecord *>(CacheSlotGetData(slot, 0)) : nullptr;
        if (rec && rec->mesh) {
          double p[3];
          MeshVertexPos(rec->mesh, MeshVrtByIndex(rec->mesh, 0), p);
          if (MeshNumVrts(rec->mesh) != points || p[2] != 2.0)
            failures++;
          checked++;
        }
        CacheLeaveCS(MeshCache());
      }
      MeshStackDestroy(s);
      running--;
    }));
  std::thread purger = EngineThread([&] {
    do {
      CachePurge(MeshCache(), nullptr, nullptr, 0);
      purges++;
      std::this_thread::yield();
    } while (running.load() > 0);
  });
  for (std::thread &w : workers)
    w.join();
  purger.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(checked.load(), 0);
  EXPECT_GT(purges.load(), 0);
  EvalStackPurgeImmediate();
  MeshStackDestroy(MeshStackCreate());  // tears down what was let go
}

}  // namespace
