// Mesh meta-data beside what a user would write instead.
//   Valid:   MeshMetaValidate of a kind whose entry is valid, on 1 and 8
//            threads, against a plain acquire load of a cached pointer (the
//            floor) and against a cache guarded by one std::mutex.
//   Connect: the point-polygon interconnect of a 1000 x 1000 quad grid (10^6
//            quads): its first build (after a purge: records and arrays
//            made) and a rebuild of the same size after a topology change,
//            against a two-pass compressed-row build with std::vector from
//            the faces' point indices (polygons and distinct neighbours of
//            every point, the same lists).
//   Refresh: cached positions and polygon normals of a 500 x 500 grid
//            after 1% of the points (random ones) moved: the delta refresh
//            (the points and their polygons collected and announced with
//            0x80) against the full rebuild after the same move announced
//            without it.  Only the refresh is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <vector>

#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

#include "../mesh/meshint.h"

namespace {

// ---- Valid entries -----------------------------------------------------------------------

int gData;
void *MakeData(Mesh *) { return &gData; }
const MeshMetaCallbacks kPlain = {MakeData, nullptr, nullptr, nullptr, 0};

struct Valid {
  MeshMeta *kind;
  Mesh *mesh;
};

// One mesh and kind, validated once before any thread reads.
const Valid &ValidEntry() {
  static const Valid v = [] {
    Mesh *mesh = QuadGridMesh(2, 0);
    MeshMeta *kind = MeshMetaDefine("bench.plain", &kPlain, 0x3, 0);
    MeshMetaValidate(kind, mesh);
    return Valid{kind, mesh};
  }();
  return v;
}

void BM_MetaValidateValid(benchmark::State &state) {
  const Valid &v = ValidEntry();
  for (auto _ : state)
    benchmark::DoNotOptimize(MeshMetaValidate(v.kind, v.mesh));
  state.SetItemsProcessed(state.iterations());
}

std::atomic<void *> gCached{&gData};

void BM_PointerLoad(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(gCached.load(std::memory_order_acquire));
  state.SetItemsProcessed(state.iterations());
}

std::mutex gCacheMutex;
void *gGuarded = &gData;
bool gGuardedValid = true;

void BM_MutexGuardedLoad(benchmark::State &state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> hold(gCacheMutex);
    benchmark::DoNotOptimize(gGuardedValid ? gGuarded : nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- The interconnect --------------------------------------------------------------------

constexpr int kConnectSide = 1001;  // 10^6 quads

Mesh *ConnectGrid() {
  static Mesh *mesh = QuadGridMesh(kConnectSide, 0);
  return mesh;
}

void BM_InterconnectFirstBuild(benchmark::State &state) {
  Mesh *m = ConnectGrid();
  for (auto _ : state) {
    state.PauseTiming();
    MeshPurgeMetaData(m);
    state.ResumeTiming();
    benchmark::DoNotOptimize(MeshICValidate(m));
  }
  state.SetItemsProcessed(state.iterations() * MeshNumPols(m));
}

void BM_InterconnectRebuild(benchmark::State &state) {
  Mesh *m = ConnectGrid();
  MeshICValidate(m);
  for (auto _ : state) {
    MeshChangeEvent(m, MESH_CHG_POLYGONS);
    benchmark::DoNotOptimize(MeshICValidate(m));
  }
  state.SetItemsProcessed(state.iterations() * MeshNumPols(m));
}

// The grid's faces as point indices (corner lists end to end).
struct Faces {
  std::vector<uint32_t> start, corners;
  uint32_t points = 0;
};

const Faces &GridFaces() {
  static const Faces f = [] {
    Faces out;
    out.points = (uint32_t)(kConnectSide * kConnectSide);
    for (uint32_t j = 0; j + 1 < (uint32_t)kConnectSide; j++)
      for (uint32_t i = 0; i + 1 < (uint32_t)kConnectSide; i++) {
        uint32_t s = (uint32_t)kConnectSide;
        out.start.push_back((uint32_t)out.corners.size());
        out.corners.insert(out.corners.end(),
                           {j * s + i, j * s + i + 1, (j + 1) * s + i + 1, (j + 1) * s + i});
      }
    out.start.push_back((uint32_t)out.corners.size());
    return out;
  }();
  return f;
}

// Polygons and distinct neighbours of every point in compressed rows.
struct Rows {
  std::vector<uint32_t> polyStart, polys, nbrStart, nbrs;
};

void BuildRows(const Faces &f, Rows &r) {
  uint32_t n = f.points, faces = (uint32_t)f.start.size() - 1;
  r.polyStart.assign(n + 1, 0);
  r.nbrStart.assign(n + 1, 0);
  for (uint32_t p = 0; p < faces; p++)
    for (uint32_t k = f.start[p]; k < f.start[p + 1]; k++) {
      r.polyStart[f.corners[k] + 1]++;
      r.nbrStart[f.corners[k] + 1] += 2;  // the corners before and after
    }
  for (uint32_t i = 0; i < n; i++) {
    r.polyStart[i + 1] += r.polyStart[i];
    r.nbrStart[i + 1] += r.nbrStart[i];
  }
  r.polys.resize(r.polyStart[n]);
  r.nbrs.resize(r.nbrStart[n]);
  std::vector<uint32_t> polyAt(r.polyStart.begin(), r.polyStart.end() - 1);
  std::vector<uint32_t> nbrAt(r.nbrStart.begin(), r.nbrStart.end() - 1);
  for (uint32_t p = 0; p < faces; p++) {
    uint32_t s = f.start[p], c = f.start[p + 1] - s;
    for (uint32_t k = 0; k < c; k++) {
      uint32_t v = f.corners[s + k];
      r.polys[polyAt[v]++] = p;
      r.nbrs[nbrAt[v]++] = f.corners[s + (k + 1) % c];
      r.nbrs[nbrAt[v]++] = f.corners[s + (k + c - 1) % c];
    }
  }
  // Each neighbour row freed of repeats, in place, then the rows closed up.
  uint32_t out = 0;
  for (uint32_t v = 0; v < n; v++) {
    uint32_t b = r.nbrStart[v], e = r.nbrStart[v + 1];
    std::sort(r.nbrs.begin() + b, r.nbrs.begin() + e);
    r.nbrStart[v] = out;
    for (uint32_t k = b; k < e; k++)
      if (k == b || r.nbrs[k] != r.nbrs[k - 1])
        r.nbrs[out++] = r.nbrs[k];
  }
  r.nbrStart[n] = out;
  r.nbrs.resize(out);
}

void BM_VectorRowsFirstBuild(benchmark::State &state) {
  const Faces &f = GridFaces();
  for (auto _ : state) {
    Rows r;
    BuildRows(f, r);
    benchmark::DoNotOptimize(r.nbrs.data());
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)(f.start.size() - 1));
}

void BM_VectorRowsRebuild(benchmark::State &state) {
  const Faces &f = GridFaces();
  Rows r;
  BuildRows(f, r);
  for (auto _ : state) {
    BuildRows(f, r);
    benchmark::DoNotOptimize(r.nbrs.data());
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)(f.start.size() - 1));
}

// ---- Refresh after moving 1% of the points ---------------------------------------------

struct Moving {
  Mesh *mesh;
  std::vector<Vertex *> points;
  std::vector<Vertex *> moved;  // 1%, distinct
  double dz = 0.01;
};

Moving &RefreshGrid() {
  static Moving m = [] {
    Moving out;
    out.mesh = QuadGridMesh(500, 0);
    uint32_t n = MeshNumVrts(out.mesh);
    for (uint32_t i = 0; i < n; i++)
      out.points.push_back(MeshVrtByIndex(out.mesh, (int32_t)i));
    std::vector<Vertex *> shuffled = out.points;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    out.moved.assign(shuffled.begin(), shuffled.begin() + n / 100);
    return out;
  }();
  return m;
}

// Moves every chosen point up or down by 0.01 (alternating per call).
void Move(Moving &m) {
  for (Vertex *v : m.moved) {
    double p[3];
    MeshVertexPos(m.mesh, v, p);
    p[2] += m.dz;
    MeshVertexSet(m.mesh, v, p);
  }
  m.dz = -m.dz;
}

void Validate(Mesh *mesh) {
  benchmark::DoNotOptimize(MeshPPValidate(mesh));
  benchmark::DoNotOptimize(MeshGNValidate(mesh));
}

// Timed: the announcement and the validation of both kinds; the move and
// the collection of the points run with the clock stopped.
void BM_DeltaRefresh(benchmark::State &state) {
  Moving &m = RefreshGrid();
  Validate(m.mesh);
  for (auto _ : state) {
    state.PauseTiming();
    MeshBatchBegin(m.mesh);
    for (Vertex *v : m.moved)
      MeshStrokeAddVertex(m.mesh, v);
    Move(m);
    MeshChangeEvent(m.mesh, MESH_CHG_POSITIONS | MESH_CHG_DELTA);  // held by the batch
    state.ResumeTiming();
    MeshBatchEnd(m.mesh);
    Validate(m.mesh);
    state.PauseTiming();
    for (const Ord *list : {MeshStrokeVertexList(m.mesh), MeshStrokePolygonList(m.mesh)})
      for (uint32_t i = 0; i < list->count; i++)
        ((MeshElt *)list->elements[i])->marks &= (uint16_t)~MESH_MARK_DELTA;
    MeshStrokeClearDeltas(m.mesh);
    m.mesh->deltaMode = 0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)m.moved.size());
}

void BM_FullRefresh(benchmark::State &state) {
  Moving &m = RefreshGrid();
  Validate(m.mesh);
  for (auto _ : state) {
    state.PauseTiming();
    Move(m);
    state.ResumeTiming();
    MeshChangeEvent(m.mesh, MESH_CHG_POSITIONS);
    Validate(m.mesh);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)m.moved.size());
}

}  // namespace

BENCHMARK(BM_MetaValidateValid)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PointerLoad)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexGuardedLoad)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_InterconnectFirstBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorRowsFirstBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterconnectRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorRowsRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaRefresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRefresh)->Unit(benchmark::kMicrosecond);
