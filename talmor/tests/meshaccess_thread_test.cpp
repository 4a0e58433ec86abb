// ctest label: thread (also run under ThreadSanitizer)
// Mesh access objects read from two threads at once: the derived data is
// built once under its lock while both threads ask for it, and two edge
// iterations interleaved step by step each visit every edge once (the
// position of an iteration is the caller's record, not a shared cursor).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// An nx by ny grid of quads.
Mesh *Grid(int nx, int ny) {
  Mesh *m = MeshCreate();
  std::vector<double> xyz;
  for (int j = 0; j <= ny; j++)
    for (int i = 0; i <= nx; i++)
      xyz.insert(xyz.end(), {double(i), double(j), 0.0});
  std::vector<Vertex *> v = AddPoints(m, xyz);
  for (int j = 0; j < ny; j++)
    for (int i = 0; i < nx; i++) {
      int a = j * (nx + 1) + i;
      Vertex *q[4] = {v[a], v[a + 1], v[a + nx + 2], v[a + nx + 1]};
      MeshNewPolygon(m, Face(), 4, q, 0);
    }
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return m;
}

using EdgeSet = std::set<std::pair<Vertex *, Vertex *>>;

std::pair<Vertex *, Vertex *> Key(const MeshEdgeInfo &e) {
  return e.a < e.b ? std::make_pair(e.a, e.b) : std::make_pair(e.b, e.a);
}

TEST(AccessThreads, TwoInterleavedEdgeIterationsEachSeeEveryEdgeOnce) {
  const int nx = 30, ny = 20;
  Mesh *m = Grid(nx, ny);
  XObject objects[2] = {MeshToExport(m, 0), MeshToExport(m, 1)};
  std::atomic<int> ready{0}, turn{0};
  std::atomic<bool> done[2] = {{false}, {false}};
  EdgeSet seen[2];
  int repeats[2] = {0, 0};
  uint32_t counts[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++)
    threads.push_back(EngineThread([&, t] {
      XObject o = objects[t];
      ready++;
      while (ready.load() < 2) {
      }
      counts[t] = Call<uint32_t>(o, 6);  // both ask for the table at once
      MeshEdgeInfo e;
      memset(&e, 0, sizeof e);
      for (;;) {
        // Strict alternation while both run: one step each.
        while (turn.load() != t && !done[1 - t].load()) {
        }
        Call<KxResult>(o, 8, &e);
        turn.store(1 - t);
        if (!e.edge)
          break;
        repeats[t] += !seen[t].insert(Key(e)).second;
      }
      done[t].store(true);
    }));
  for (auto &th : threads)
    th.join();

  EdgeSet once;
  MeshEdgeInfo e;
  memset(&e, 0, sizeof e);
  for (Call<KxResult>(objects[0], 8, &e); e.edge; Call<KxResult>(objects[0], 8, &e))
    once.insert(Key(e));
  const size_t edges = (size_t)nx * (ny + 1) + (size_t)ny * (nx + 1);
  EXPECT_EQ(once.size(), edges);
  for (int t = 0; t < 2; t++) {
    EXPECT_EQ(counts[t], edges);
    EXPECT_EQ(repeats[t], 0);
    EXPECT_EQ(seen[t], once);
  }
  XObjectRelease(objects[0]);
  XObjectRelease(objects[1]);
  MeshDestroy(m);
}

}  // namespace
