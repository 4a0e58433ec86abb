// ctest label: thread (also run under ThreadSanitizer)
// Position change lists: the chunk plan, chunks that never span two keys,
// written positions against numpy, and the points reported as moved.
#include <brevik/workq.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

TEST(MeshCram, ThePlanOfThreadsAndChunks) {
  // The rows fit threads = points / 512 rounded up and capped at the processors, and chunk =
  // points / threads, cut to a lower step and capped at 512. So 3000 points give 6 threads and
  // 3000 / 6 = 500, planned as 496, while 10000 points give 8 threads and 1250, capped to 512.
  // With one thread the chunk stays 512, even for 7 points.
  struct Case {
    uint32_t points;
    int32_t processors, threads, chunk;
  } cases[] = {{100, 8, 1, 512}, {3000, 8, 6, 496}, {10000, 8, 8, 512}, {4096, 8, 8, 512},
               {1000, 8, 2, 496}, {7, 8, 1, 512},   {5000, 1, 1, 512},  {513, 2, 2, 256}};
  for (const Case &c : cases) {
    int32_t t = 0, k = 0;
    MeshCramPlan(c.points, c.processors, &t, &k);
    EXPECT_EQ(t, c.threads) << c.points;
    EXPECT_EQ(k, c.chunk) << c.points;
  }
}

struct Grid {
  Mesh *base;
  MeshInst *inst;
  std::vector<Vertex *> v;
};

Grid MakePoints(int n) {
  Grid g;
  g.base = MeshCreate();
  for (int i = 0; i < n; i++) {
    // x differs for each vertex, so a result written to the wrong point shows. Vertex 10, for one,
    // sits at (5, 3 sin 1, 0).
    double p[3] = {i * 0.5, std::sin(i * 0.1) * 3, i % 7 - 3.0};
    g.v.push_back(MeshNewVertex(g.base, p));
  }
  g.inst = MeshInstCreate(g.base, 0);
  return g;
}

// What the callbacks record as (key, count) pairs. Several chunks may have the same key and count,
// so a plain set would merge them and lose points from the sums.
struct Seen {
  std::mutex lock;
  std::multiset<std::pair<uint32_t, int32_t>> chunks;
  int calls = 0;
};

void Affine(void *data, MeshCramChunk *c) {
  Seen *s = static_cast<Seen *>(data);
  {
    // Chunks may be mapped on several threads at once, so the shared record needs the lock. The
    // block ends before the arithmetic, which can then run in parallel.
    std::lock_guard<std::mutex> hold(s->lock);
    s->chunks.insert({c->key, c->count});
    s->calls++;
  }
  // Each output mixes two axes, so swapped arrays show up. inX is read again for outZ after outX
  // is written, so the input and output arrays must not overlap.
  for (int32_t i = 0; i < c->count; i++) {
    c->outX[i] = c->inX[i] * 2.0f + c->inY[i];
    c->outY[i] = c->inY[i] - c->inZ[i] * 0.5f;
    c->outZ[i] = c->inZ[i] * c->inX[i];
  }
}

// The input is narrowed to float32 and the constants are float32 too, so numpy rounds each step in
// single precision as Affine does. repr keeps the value exactly, which allows a comparison without
// tolerance.
const char *kAffine = R"PY(
import sys
import numpy as np
a = np.array(sys.stdin.read().split(), dtype=np.float64).astype(np.float32).reshape(-1, 3)
x, y, z = a[:, 0], a[:, 1], a[:, 2]
out = np.stack([x * np.float32(2) + y, y - z * np.float32(0.5), z * x], axis=1)
print(" ".join(repr(float(v)) for v in out.reshape(-1)))
)PY";

TEST(MeshCram, WrittenPositionsEqualASinglePassOfNumpy) {
  ASSERT_EQ(MTPoolPrepare(), 1);  // the writers' records run on the parked pool
  // The writers' records, and how many pool threads may take them (below 0: all).
  const struct {
    int workers, poolThreads;
  } plans[] = {{1, -1}, {8, 0}, {8, 1}, {8, -1}};
  for (const auto &plan : plans)
  for (int n : {100, 3000, 10000}) {
    MeshWalkSetWorkers(plan.workers);
    MTPoolSetJoinLimitForTest(plan.poolThreads);
    Grid g = MakePoints(n);
    MeshCramList *list = MeshCramListCreate(g.inst, 0);
    for (int i = 0; i < n; i++)
      MeshCramListAdd(list, g.v[i], (uint32_t)(i % 3));
    EXPECT_EQ(MeshCramListSize(list), (uint32_t)n);
    std::string input;
    // The oracle gets the positions as the source mesh holds them, already rounded to float, not
    // the doubles that MakePoints computed.
    for (Vertex *v : g.v) {
      const float *f = MeshVertexPosV(g.base, v);
      double d[3] = {f[0], f[1], f[2]};
      AppendNumbers(&input, d, 3);
    }
    Seen seen;
    MeshCramPositions(list, Affine, &seen);
    std::vector<double> want = RunPythonOracle(kAffine, input);
    ASSERT_EQ(want.size(), 3u * n);
    for (int i = 0; i < n; i++) {
      const float *got = MeshVertexPosV(g.inst, g.v[i]);
      for (int k = 0; k < 3; k++)
        ASSERT_EQ(got[k], (float)want[3 * i + k]) << "point " << i << " of " << n;
    }
    // Every chunk holds one key's points; the keys' sizes add up.
    std::map<uint32_t, int> perKey;
    // Read without the lock, which relies on MeshCramPositions returning after its last callback
    // has ended.
    for (auto &[key, count] : seen.chunks) {
      EXPECT_LE(count, MESH_CRAM_CHUNK);
      perKey[key] += count;
    }
    // Keys are i % 3, so 100 points split into 34, 33 and 33: the remainder goes to the lowest
    // keys.
    for (uint32_t k = 0; k < 3; k++)
      EXPECT_EQ(perKey[k], n / 3 + ((int)k < n % 3 ? 1 : 0));
    // The source keeps its positions.
    EXPECT_EQ(MeshVertexPosV(g.base, g.v[1])[0], 0.5f);
    MeshCramListDestroy(list);
    MeshDestroy(g.base);
  }
  // Both settings outlive the test, so they are put back for the tests that follow.
  MTPoolSetJoinLimitForTest(-1);
  MeshWalkSetWorkers(0);
}

TEST(MeshCram, AChunkEndsAtItsGroupsEnd) {
  Grid g = MakePoints(1000);
  MeshCramList *list = MeshCramListCreate(g.inst, 0);
  for (int i = 0; i < 1000; i++)
    MeshCramListAdd(list, g.v[i], i < 700 ? 7u : 9u);
  MeshWalkSetWorkers(8);
  int32_t threads = 0, chunk = 0;
  // The same 8 workers as set above, so this is the chunk size the pass is expected to use: 496
  // for 1000 points.
  MeshCramPlan(1000, 8, &threads, &chunk);
  Seen seen;
  MeshCramPositions(list, Affine, &seen);
  MeshWalkSetWorkers(0);
  std::multiset<std::pair<uint32_t, int32_t>> want;
  // Key 7 gives chunks of 496 and 204, key 9 one of 300. Cutting the list without regard to keys
  // would instead give a second chunk with 204 points of key 7 and 292 of key 9.
  for (auto [key, size] : {std::pair<uint32_t, int>{7, 700}, {9, 300}})
    for (int left = size; left > 0; left -= chunk)
      want.insert({key, std::min(left, chunk)});
  EXPECT_EQ(seen.chunks, want);
  MeshCramListDestroy(list);
  MeshDestroy(g.base);
}

struct Moves {
  std::unordered_map<Vertex *, int> index;
};

// Runs without a lock because it just looks up the index, which the test fills before the pass
// starts.
void MoveEven(void *data, MeshCramChunk *c) {
  Moves *m = static_cast<Moves *>(data);
  for (int32_t i = 0; i < c->count; i++) {
    bool even = m->index.at(c->points[i]) % 2 == 0;
    c->outX[i] = c->inX[i] + (even ? 1.0f : 0.0f);
    // A change far below the tolerance counts as none.
    c->outY[i] = c->inY[i] * (even ? 1.0f : 1.0f + 1e-9f);
    c->outZ[i] = c->inZ[i];
  }
}

TEST(MeshCram, OnlyMovedPointsAreReportedWhenOldPositionsAreKept) {
  Grid g = MakePoints(2000);
  Moves m;
  // The keeping list goes first, while no pass has yet written to the instance.
  for (int keep : {1, 0}) {
    MeshCramList *list = MeshCramListCreate(g.inst, keep);
    for (int i = 0; i < 2000; i++) {
      m.index[g.v[i]] = i;
      // Seven keys: 0 to 5 hold 300 points each and key 6 the last 200.
      MeshCramListAdd(list, g.v[i], (uint32_t)(i / 300));
    }
    MeshCramListAdd(list, g.v[4], 99);  // a second add is refused
    EXPECT_EQ(MeshCramListSize(list), 2000u);
    MeshCramPositions(list, MoveEven, &m);
    std::vector<int> reported;
    MeshCramEnumerateDeltas(
        list,
        [](Vertex *v, void *d1, void *d2) -> int32_t {
          static_cast<std::vector<int> *>(d2)->push_back(static_cast<Moves *>(d1)->index.at(v));
          return 0;
        },
        &m, &reported);
    // The list may report points in another order than they were added, so the indices are sorted
    // before the comparison.
    std::sort(reported.begin(), reported.end());
    std::vector<int> want;
    if (keep)
      for (int i = 0; i < 2000; i += 2)
        want.push_back(i);
    EXPECT_EQ(reported, want) << "keepOld " << keep;
    MeshCramListDestroy(list);
  }
  MeshDestroy(g.base);
}

TEST(MeshCram, WritesFromSeveralThreadsTakeTurns) {
  const int n = 4000;
  std::vector<Grid> grids;
  std::vector<MeshCramList *> lists;
  for (int t = 0; t < 4; t++) {
    grids.push_back(MakePoints(n));
    lists.push_back(MeshCramListCreate(grids[t].inst, 1));
    for (int i = 0; i < n; i++)
      MeshCramListAdd(lists[t], grids[t].v[i], (uint32_t)(i % 5));
  }
  // Set once before the threads start, since the setting is shared by their passes.
  MeshWalkSetWorkers(4);
  // Seen holds a mutex and can be neither copied nor moved, so the four records are built in place
  // and the vector must not grow.
  std::vector<Seen> seen(4);
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it while the threads run.
  for (int t = 0; t < 4; t++)
    threads.push_back(EngineThread([&, t] {
      for (int round = 0; round < 3; round++)
        MeshCramPositions(lists[t], Affine, &seen[t]);
    }));
  // The join comes before the records are read and the worker count is reset.
  for (std::thread &th : threads)
    th.join();
  MeshWalkSetWorkers(0);
  for (int t = 0; t < 4; t++) {
    int points = 0;
    for (auto &chunk : seen[t].chunks)
      points += chunk.second;
    EXPECT_EQ(points, 3 * n);
    // Three passes of the map from the source's positions: each pass reads the source.
    const float *src = MeshVertexPosV(grids[t].base, grids[t].v[10]);
    // Point 10 has x = 5 and y = 2.52, so the result is 12.52 after any number of passes. Had each
    // pass read the previous result, x would have grown to 27.57 by the second.
    const float *got = MeshVertexPosV(grids[t].inst, grids[t].v[10]);
    EXPECT_EQ(got[0], src[0] * 2.0f + src[1]);
    MeshCramListDestroy(lists[t]);
    MeshDestroy(grids[t].base);
  }
}

TEST(MeshCram, AnEmptyListCallsNothing) {
  Grid g = MakePoints(3);
  // Old positions are kept here, so the missing visits below come from the list being empty and
  // not from the keep setting.
  MeshCramList *list = MeshCramListCreate(g.inst, 1);
  Seen seen;
  MeshCramPositions(list, Affine, &seen);
  EXPECT_EQ(seen.calls, 0);
  int visits = 0;
  MeshCramEnumerateDeltas(
      list, [](Vertex *, void *d, void *) -> int32_t { return ++*static_cast<int *>(d), 0; },
      &visits, nullptr);
  EXPECT_EQ(visits, 0);
  MeshCramListDestroy(list);
  MeshDestroy(g.base);
}

}  // namespace
