// The threaded edge walk beside the loops a user would write instead, on
// the edges of a 10^6-quad grid (about 2 * 10^6 edges), 1 to 8 workers:
//   EdgeWalk:         MeshEnumerateEdgesThreaded with a visitor that adds
//                     the edge's length (its two positions read) to a
//                     per-thread sum; results 0 (finish never called).
//   EdgeWalkResults:  the same with every edge giving a non-zero result,
//                     about 2 * 10^6 finish calls under the queue's lock.
//   StridedThreads:   the same visit over the edge index array by plain
//                     std::threads, each taking every W-th index.
//   TBBParallelFor:   the same visit with tbb::parallel_for over the index
//                     range, limited to W threads (tbb::global_control).
#include <benchmark/benchmark.h>

#include <math.h>

#include <atomic>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

constexpr int kSide = 1001;

thread_local double tLength;
Mesh *gMesh;

struct Walk {
  Mesh *mesh = nullptr;
  MeshEdgeIndexTable *index = nullptr;
  uint32_t count = 0;
};

Walk &TheWalk() {
  static Walk w;
  if (!w.mesh) {
    w.mesh = QuadGridMesh(kSide, 0);
    w.index = MeshEdgeIndexValidate(w.mesh);
    w.count = MeshGetEdgeIndexCount(w.mesh, w.index);
    gMesh = w.mesh;
  }
  return w;
}


/* The work per edge: its length from the two positions, into the thread's sum. */
inline intptr_t Touch(const MeshEdge *e) {
  const float *a = MeshVertexPosV(gMesh, e->a), *b = MeshVertexPosV(gMesh, e->b);
  double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  tLength += sqrt(dx * dx + dy * dy + dz * dz);
  return (intptr_t)((uintptr_t)e >> 4 | 1);
}

intptr_t VisitZero(MeshEdge *e, void *, void *, uint32_t) {
  Touch(e);
  return 0;
}

intptr_t VisitResult(MeshEdge *e, void *, void *, uint32_t) { return Touch(e); }

void Finish(intptr_t r, void *sum, void *) {
  *(intptr_t *)sum += r & 1;  // one call at a time: under the queue's lock
}

void BM_EdgeWalk(benchmark::State &state) {
  Walk &w = TheWalk();
  int32_t was = MeshWalkSetWorkers((int32_t)state.range(0));
  for (auto _ : state) {
    std::atomic<intptr_t> sum{0};
    MeshEnumerateEdgesThreaded(w.mesh, nullptr, 0, VisitZero, nullptr, &sum, nullptr);
    benchmark::DoNotOptimize(sum.load());
  }
  MeshWalkSetWorkers(was);
  state.SetItemsProcessed(state.iterations() * w.count);
}
BENCHMARK(BM_EdgeWalk)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EdgeWalkResults(benchmark::State &state) {
  Walk &w = TheWalk();
  int32_t was = MeshWalkSetWorkers((int32_t)state.range(0));
  for (auto _ : state) {
    intptr_t sum = 0;
    MeshEnumerateEdgesThreaded(w.mesh, nullptr, 0, VisitResult, Finish, &sum, nullptr);
    benchmark::DoNotOptimize(sum);
  }
  MeshWalkSetWorkers(was);
  state.SetItemsProcessed(state.iterations() * w.count);
}
BENCHMARK(BM_EdgeWalkResults)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StridedThreads(benchmark::State &state) {
  Walk &w = TheWalk();
  int W = (int)state.range(0);
  for (auto _ : state) {
    std::atomic<intptr_t> sum{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < W; k++)
      threads.emplace_back([&, k] {
        for (uint32_t i = (uint32_t)k; i < w.count; i += (uint32_t)W)
          VisitZero(MeshGetEdgeByIndex(w.mesh, w.index, i), &sum, nullptr, 0);
      });
    for (std::thread &t : threads)
      t.join();
    benchmark::DoNotOptimize(sum.load());
  }
  state.SetItemsProcessed(state.iterations() * w.count);
}
BENCHMARK(BM_StridedThreads)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TBBParallelFor(benchmark::State &state) {
  Walk &w = TheWalk();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, (size_t)state.range(0));
  for (auto _ : state) {
    std::atomic<intptr_t> sum{0};
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, w.count), [&](const auto &r) {
      for (uint32_t i = r.begin(); i < r.end(); i++)
        VisitZero(MeshGetEdgeByIndex(w.mesh, w.index, i), &sum, nullptr, 0);
    });
    benchmark::DoNotOptimize(sum.load());
  }
  state.SetItemsProcessed(state.iterations() * w.count);
}
BENCHMARK(BM_TBBParallelFor)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

