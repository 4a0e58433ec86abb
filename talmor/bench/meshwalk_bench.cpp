// Mesh walks beside what a user would write instead.
//   Fast:     MeshEnumerateVrts with mode 0 over 1M points, against a raw
//             loop over the element list.
//   Tested:   the same walk with a mark test, against the same raw loop.
//   Threaded: MeshEnumPolsThreaded over 1M quads with a visitor of some
//             cost, on 1, 2, 4 and 8 workers, against the single-thread walk
//             and against a contiguous-chunk split of the same work on as
//             many std::threads.
#include <benchmark/benchmark.h>

#include <math.h>

#include <algorithm>

#include <thread>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/mesh.h>

#include "meshbench.h"

#include "../mesh/meshint.h"

namespace {

/* One mesh of 1M points and (side-1)^2 quads, made once. */
Mesh *BigMesh() {
  static Mesh *mesh = nullptr;
  // Built on the first call and kept for the run; every benchmark here calls this before its
  // timing loop, so the building is never timed.
  if (mesh)
    return mesh;
  Start();
  UndoSuspendInThreadBegin();
  mesh = MeshCreate();
  // 1001 points a side give 1,002,001 points and 1000 x 1000 = 1,000,000 quads.
  const int side = 1001;
  std::vector<Vertex *> v;
  v.reserve(side * side);
  for (int j = 0; j < side; j++)
    for (int i = 0; i < side; i++) {
      double p[3] = {double(i), double(j), 0};
      v.push_back(MeshNewVertex(mesh, p));
      // Marks lie on diagonals, a third of the points (334,000), so BM_WalkTested meets marked and
      // unmarked points interleaved.
      if ((i + j) % 3 == 0)
        MeshMarkVertex(v.back(), 0x0001);
    }
  PolyType *face = PolyTypeLookup("face");
  for (int j = 0; j + 1 < side; j++)
    for (int i = 0; i + 1 < side; i++) {
      // Points are stored row by row, so the corners go around the quad: for i = j = 0 they are
      // points 0, 1, 1002 and 1001.
      Vertex *q[4] = {v[j * side + i], v[j * side + i + 1], v[(j + 1) * side + i + 1],
                      v[(j + 1) * side + i]};
      MeshNewPolygon(mesh, face, 4, q, 0);
    }
  UndoSuspendInThreadEnd();
  return mesh;
}

// The data pointer must be an int64_t counter. The walks and the raw loop share this visitor, so
// they differ only in how they reach the points.
int32_t CountPoint(Vertex *, void *d, void *) {
  ++*static_cast<int64_t *>(d);
  return 0;
}

void BM_WalkFast(benchmark::State &state) {
  Mesh *m = BigMesh();
  for (auto _ : state) {
    int64_t n = 0;
    MeshEnumerateVrts(m, 0, CountPoint, &n, nullptr, nullptr);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * MeshNumVrts(m));
}

void BM_WalkTested(benchmark::State &state) {
  Mesh *m = BigMesh();
  for (auto _ : state) {
    int64_t n = 0;
    MeshEnumerateVrts(m, 0x0001, CountPoint, &n, nullptr, nullptr);
    benchmark::DoNotOptimize(n);
  }
  // The rate is over all points of the mesh, not over the n that the visitor counted.
  state.SetItemsProcessed(state.iterations() * MeshNumVrts(m));
}

void BM_RawListLoop(benchmark::State &state) {
  Mesh *m = BigMesh();
  const Ord *list = &m->lists[0].elements;
  for (auto _ : state) {
    int64_t n = 0;
    for (uint32_t i = 0; i < list->count; i++) {
      Vertex *v = (Vertex *)list->elements[i];
      // The mesh built above has no deletions, so this skips nothing, but its cost belongs in the
      // comparison.
      if (!(v->hdr.flags & MESH_ELT_DELETED))
        CountPoint(v, &n, nullptr);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * MeshNumVrts(m));
}

/* A visitor of some cost: the quad's centroid distance from the origin. */
intptr_t Centroid(Polygon *p, void *d, void *, uint32_t) {
  // Only reads the mesh and keeps its sums local, so several workers can run it at once.
  Mesh *m = static_cast<Mesh *>(d);
  float c[3] = {0, 0, 0};
  for (int k = 0; k < 4; k++) {
    const float *x = MeshVertexPosV(m, p->vertices[k]);
    c[0] += x[0];
    c[1] += x[1];
    c[2] += x[2];
  }
  // The sum is not divided by four, so 2000 here means a centroid 500 from the origin. The quad at
  // i = 300, j = 400 sums to (1202, 1602), length about 2003, and returns 1. Adding up the results
  // counts the far quads.
  return sqrtf(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) > 2000.0f;
}

void BM_ThreadedWalk(benchmark::State &state) {
  Mesh *m = BigMesh();
  MeshWalkSetWorkers((int32_t)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        MeshEnumPolsThreaded(m, 0, nullptr, Centroid, nullptr, m, nullptr, nullptr));
  // Keeps this run's worker count from carrying over to later benchmarks.
  MeshWalkSetWorkers(0);
  state.SetItemsProcessed(state.iterations() * MeshNumPols(m));
}

void BM_SingleThreadWalk(benchmark::State &state) {
  Mesh *m = BigMesh();
  const Ord *list = &m->lists[1].elements;
  for (auto _ : state) {
    intptr_t n = 0;
    for (uint32_t i = 0; i < list->count; i++)
      n += Centroid((Polygon *)list->elements[i], m, nullptr, 0);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * MeshNumPols(m));
}

void BM_ChunkSplit(benchmark::State &state) {
  Mesh *m = BigMesh();
  const Ord *list = &m->lists[1].elements;
  const uint32_t workers = (uint32_t)state.range(0);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the slots never move, and each thread writes only its
    // own.
    std::vector<intptr_t> sums(workers);
    // Rounded up so that no quad is left over: 10 quads on 4 workers give chunks of 3, 3, 3 and 1,
    // the last cut short by the min below.
    uint32_t chunk = (list->count + workers - 1) / workers;
    for (uint32_t w = 0; w < workers; w++)
      threads.emplace_back([&, w] {
        uint32_t end = std::min(list->count, (w + 1) * chunk);
        for (uint32_t i = w * chunk; i < end; i++)
          sums[w] += Centroid((Polygon *)list->elements[i], m, nullptr, 0);
      });
    // The threads use this iteration's locals by reference, so all must finish before sums is read
    // or destroyed.
    for (std::thread &t : threads)
      t.join();
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetItemsProcessed(state.iterations() * MeshNumPols(m));
}

}  // namespace

BENCHMARK(BM_WalkFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkTested)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawListLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleThreadWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is reported because the calling thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_ThreadedWalk)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkSplit)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
