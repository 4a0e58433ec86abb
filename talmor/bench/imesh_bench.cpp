// Render meshes: sampling the surface element of a grid of 10^6 triangles
// into a soup that only counts (positions, normals and offsets filled per
// vertex), beside the raw loop a user would write over the same polygon
// vertex buffer output (one polygon at a time through MeshPolyInfo, the
// triangles and positions counted), and beside the render elements of a
// triangle-surface item converted from the same grid (the same triangles).
// Items per second are triangles.  The
// same over 64 smaller meshes shared by 1 to 8 threads (sampling holds each
// mesh's meta-data lock for the call), and the Transform of the instance
// objects of mesh instance items beside reading transforms cached at
// creation.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <brevik/ckpt.h>
#include <talmor/eval.h>
#include <talmor/imesh.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>
#include <talmor/tblx.h>
#include <talmor/tsurf.h>

#include "scenebench.h"

#include <mutex>
#include <vector>

namespace {

// Times how fast mesh surface elements, converted triangle surfaces and instance transforms are
// read through the render tableau, against direct loops over the same data. Scenes are built once
// on first use and kept in static objects: TheWorld starts the units and makes the large grids,
// and TheMany and TheInstances call it before building their own scenes. The sampling benchmarks
// then drive the tableau elements into a soup of counting callbacks, while the raw ones walk the
// polygons of the same meshes. Building happens before the timed loops, and a benchmark that needs
// an element checks for it first.
constexpr int kRows = 500, kCols = 1000;  // quads: 10^6 triangles

struct World {
  Cinema *scene = nullptr;
  TxCon *context = nullptr;
  Mesh *mesh = nullptr;
  TableauElt *surface = nullptr;
  std::vector<TableauElt *> triSurf; /* the converted grid's elements */
};

Mesh *Grid() {
  Mesh *mesh = MeshCreate();
  MeshBatchBegin(mesh);
  // Only two rows of vertices are needed at a time: r & 1 picks the current row and (r - 1) & 1
  // the one before, so row 2 overwrites row 0. The buffer is static, so two grids must not be
  // built at once.
  static Vertex *row[2][kCols + 1];
  for (int r = 0; r <= kRows; r++) {
    for (int c = 0; c <= kCols; c++) {
      // The height is a small repeating bump from 0 to 0.010: r = 2, c = 1 gives 17 % 11 = 6, so
      // 0.006.
      const double p[3] = {c * 0.01, r * 0.01, 0.001 * ((r * 7 + c * 3) % 11)};
      row[r & 1][c] = MeshNewVertex(mesh, p);
    }
    // The first row has no row below it to join; quads start with r = 1.
    if (r == 0)
      continue;
    for (int c = 0; c < kCols; c++) {
      Vertex *q[4] = {row[(r - 1) & 1][c], row[(r - 1) & 1][c + 1], row[r & 1][c + 1], row[r & 1][c]};
      MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, q, 0);
    }
  }
  MeshBatchEnd(mesh);
  return mesh;
}

// The scene pointer marks the world as built, with no lock around it. The threaded benchmarks
// therefore reach it only from inside the call_once of TheMany.
World &TheWorld() {
  static World w;
  if (w.scene)
    return w;
  StartSceneBench();
  if (CKPT_BEGIN())
    return w;
  ShadeStartup();
  IMeshStartup();
  TriSurfStartup();
  PortProcessQueued();
  w.scene = CinemaCreate(0);
  CineItem *render = CineItemCreate(w.scene, RenderPolyType());
  CineItem *item = CineItemCreate(w.scene, CineLookupType("mesh"));
  w.mesh = Grid();
  CineActionSetCustom(CineActionGetDefault(w.scene, CINE_ACTION_EDIT), item, 38, w.mesh);
  // The conversion replaces the twin item, so it gets a grid of its own and the first item and
  // w.mesh stay as they are.
  CineItem *twin = CineItemCreate(w.scene, CineLookupType("mesh"));
  CineActionSetCustom(CineActionGetDefault(w.scene, CINE_ACTION_EDIT), twin, 38, Grid());
  CineItem *converted = CineItemReplace(twin, TriGroupItemType());
  static const double offsets[2] = {0.0, 0.0};
  w.context = TxConCreate(render, CineActionGetDefault(w.scene, CINE_ACTION_EDIT));
  TxConSetMultiples(w.context, 1, offsets);
  TxConSetFrame(w.context, 0.0);
  Tableau *t = TxConUpdate(w.context, 0);
  // All three scene builders sample proxies before they read the surface elements; keep that order
  // when changing them.
  TableauProxyEltSample(TableauEltByIndex(t, TABLEAU_PROXY, 0));
  for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_SURFACE); i++) {
    TableauElt *e = TableauEltByIndex(t, TABLEAU_SURFACE, i);
    // Elements are told apart by their item: the first one of the mesh item is kept, but all of
    // those of the converted item, since together they make up its grid.
    if (TableauEltItem(e) == item && !w.surface)
      w.surface = e;
    else if (converted && TableauEltItem(e) == converted)
      w.triSurf.push_back(e);
  }
  CkptEnd();
  return w;
}

struct Counts {
  uint64_t vertices = 0, triangles = 0;
};
int32_t Take(void *, XObject, uint32_t, int32_t) { return 1; }
void Vertex1(void *data, const float *) { static_cast<Counts *>(data)->vertices++; }
void Triangle1(void *data, uint32_t, uint32_t, uint32_t) { static_cast<Counts *>(data)->triangles++; }
// The callbacks do next to nothing, so the measured time is that of the sampler. The vertex data
// is handed over but not read.
const TableauSoupFuncs kCounting = {nullptr, nullptr, Take, Vertex1, Triangle1, nullptr, nullptr, nullptr, nullptr, nullptr};

void BM_SampleSurfaceElement(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.surface) {
    state.SkipWithError("no surface element");
    return;
  }
  uint64_t triangles = 0;
  for (auto _ : state) {
    // The counts start at zero in each iteration and are added to the total only after the frame
    // has closed, so a failed sample adds nothing. The rate thus rests on triangles really
    // delivered, not on the nominal size of the grid.
    Counts c;
    if (CKPT_BEGIN()) {
      state.SkipWithError("sample failed");
      return;
    }
    TableauSampleSurface(w.surface, nullptr, 0.0f, &kCounting, &c);
    CkptEnd();
    triangles += c.triangles;
    benchmark::DoNotOptimize(c.vertices);
  }
  state.SetItemsProcessed((int64_t)triangles);
}
BENCHMARK(BM_SampleSurfaceElement)->Unit(benchmark::kMillisecond);

// The triangle-surface item's own elements over the same grid, into the same counting soup.
void BM_SampleTriSurfElements(benchmark::State &state) {
  World &w = TheWorld();
  if (w.triSurf.empty()) {
    state.SkipWithError("no triangle-surface element");
    return;
  }
  uint64_t triangles = 0;
  for (auto _ : state) {
    Counts c;
    if (CKPT_BEGIN()) {
      state.SkipWithError("sample failed");
      return;
    }
    // One iteration covers all elements of the item, so that its count compares with the single
    // element of the mesh item.
    for (TableauElt *e : w.triSurf)
      TableauSampleSurface(e, nullptr, 0.0f, &kCounting, &c);
    CkptEnd();
    triangles += c.triangles;
    benchmark::DoNotOptimize(c.vertices);
  }
  state.SetItemsProcessed((int64_t)triangles);
}
BENCHMARK(BM_SampleTriSurfElements)->Unit(benchmark::kMillisecond);

struct Raw {
  MeshPolyInfo *info;
  uint64_t triangles;
  double sum;
};
// Returns 0 for each polygon, also for one without data, so the walk goes on. A quad with 2
// triangles and 4 vertices adds 2 to the count and 12 coordinates to the sum. Data that was
// fetched has to be freed before returning.
int32_t RawVisit(Polygon *p, void *data, void *) {
  Raw *r = static_cast<Raw *>(data);
  MeshPolyInfoData d;
  if (!MeshPolyInfoGetData(r->info, p, &d))
    return 0;
  r->triangles += d.primCount;
  for (uint32_t i = 0; d.positions && i < 3 * d.vertexCount; i++)
    r->sum += d.positions[i];
  MeshPolyInfoFreeData(r->info, &d);
  return 0;
}

void BM_RawPolyVBufLoop(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.mesh) {
    state.SkipWithError("no mesh");
    return;
  }
  uint64_t triangles = 0;
  for (auto _ : state) {
    // The info is created and destroyed inside the timed loop, so its setup is part of the raw
    // figure.
    Raw r = {MeshPolyInfoCreate(w.mesh, nullptr, 7), 0, 0.0};
    if (!r.info) {
      state.SkipWithError("no buffers");
      return;
    }
    MeshEnumeratePols(w.mesh, 0, nullptr, RawVisit, &r, nullptr, nullptr);
    MeshPolyInfoDestroy(r.info);
    triangles += r.triangles;
    // Using the sum keeps the compiler from dropping the reads of the positions.
    benchmark::DoNotOptimize(r.sum);
  }
  state.SetItemsProcessed((int64_t)triangles);
}
BENCHMARK(BM_RawPolyVBufLoop)->Unit(benchmark::kMillisecond);

// ---- 64 meshes shared by threads ----------------------------------------------------------

constexpr int kMeshes = 64, kSide = 125;  // 64 x 31250 triangles

Mesh *SmallGrid(int k) {
  Mesh *mesh = MeshCreate();
  MeshBatchBegin(mesh);
  std::vector<Vertex *> prev(kSide + 1), cur(kSide + 1);
  for (int r = 0; r <= kSide; r++) {
    for (int c = 0; c <= kSide; c++) {
      // Each grid is 1.25 wide and starts 2.0 further along x than the one before, so neighbours
      // do not overlap: grid 1 spans 2.0 to 3.25.
      const double p[3] = {c * 0.01 + 2.0 * k, r * 0.01, 0.001 * ((r * 7 + c * 3) % 11)};
      cur[(size_t)c] = MeshNewVertex(mesh, p);
    }
    if (r > 0)
      for (int c = 0; c < kSide; c++) {
        Vertex *q[4] = {prev[(size_t)c], prev[(size_t)c + 1], cur[(size_t)c + 1], cur[(size_t)c]};
        MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, q, 0);
      }
    // The finished row becomes prev; cur then holds the older row, which the next pass overwrites
    // in full.
    prev.swap(cur);
  }
  MeshBatchEnd(mesh);
  return mesh;
}

struct Many {
  std::vector<Mesh *> meshes;
  std::vector<TableauElt *> surfaces;
  TxCon *context = nullptr;
};

Many &TheMany() {
  static Many m;
  static std::once_flag once;
  // The first thread builds while the others wait. A failure also returns normally and so counts
  // as done: there is no second try, and callers see it as a wrong number of surfaces.
  std::call_once(once, [] {
    TheWorld();  // the units started
    if (CKPT_BEGIN())
      return;
    Cinema *scene = CinemaCreate(0);
    CineItem *render = CineItemCreate(scene, RenderPolyType());
    CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    for (int k = 0; k < kMeshes; k++) {
      CineItem *item = CineItemCreate(scene, CineLookupType("mesh"));
      m.meshes.push_back(SmallGrid(k));
      CineActionSetCustom(edit, item, 38, m.meshes.back());
    }
    static const double offsets[2] = {0.0, 0.0};
    m.context = TxConCreate(render, edit);
    TxConSetMultiples(m.context, 1, offsets);
    TxConSetFrame(m.context, 0.0);
    Tableau *t = TxConUpdate(m.context, 0);
    for (int k = 0; k < TableauEltCount(t, TABLEAU_PROXY); k++)
      TableauProxyEltSample(TableauEltByIndex(t, TABLEAU_PROXY, k));
    for (int k = 0; k < TableauEltCount(t, TABLEAU_SURFACE); k++)
      m.surfaces.push_back(TableauEltByIndex(t, TABLEAU_SURFACE, k));
    CkptEnd();
  });
  return m;
}

// Checkpoint data is looked up per thread, so each benchmark thread calls this before TheMany,
// whose builder opens a frame on whichever thread gets there first.
void ThreadBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

void BM_SampleMeshesThreads(benchmark::State &state) {
  ThreadBlock();
  Many &m = TheMany();
  // Expects exactly one surface element per mesh; the split among threads below counts on it.
  if (m.surfaces.size() != (size_t)kMeshes) {
    state.SkipWithError("no surface elements");
    return;
  }
  uint64_t triangles = 0;
  for (auto _ : state) {
    Counts c;
    if (CKPT_BEGIN()) {
      state.SkipWithError("sample failed");
      return;
    }
    // Threads take every threads()-th element from their own index on: with 8 threads, thread 3
    // takes 3, 11, ... 59, which is 8 meshes or 250000 triangles. The shares never overlap, so no
    // two threads sample the same mesh.
    for (size_t i = (size_t)state.thread_index(); i < m.surfaces.size(); i += (size_t)state.threads())
      TableauSampleSurface(m.surfaces[i], nullptr, 0.0f, &kCounting, &c);
    CkptEnd();
    triangles += c.triangles;
    benchmark::DoNotOptimize(c.vertices);
  }
  // Each thread reports only its own triangles; the library adds them up, and UseRealTime divides
  // the sum by wall time.
  state.SetItemsProcessed((int64_t)triangles);
}
BENCHMARK(BM_SampleMeshesThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RawPolyVBufMeshesThreads(benchmark::State &state) {
  ThreadBlock();
  Many &m = TheMany();
  uint64_t triangles = 0;
  for (auto _ : state) {
    // The same split as in BM_SampleMeshesThreads, so both give a thread an equal load.
    for (size_t i = (size_t)state.thread_index(); i < m.meshes.size(); i += (size_t)state.threads()) {
      Raw r = {MeshPolyInfoCreate(m.meshes[i], nullptr, 7), 0, 0.0};
      if (!r.info) {
        state.SkipWithError("no buffers");
        return;
      }
      MeshEnumeratePols(m.meshes[i], 0, nullptr, RawVisit, &r, nullptr, nullptr);
      MeshPolyInfoDestroy(r.info);
      triangles += r.triangles;
      benchmark::DoNotOptimize(r.sum);
    }
  }
  state.SetItemsProcessed((int64_t)triangles);
}
BENCHMARK(BM_RawPolyVBufMeshesThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Instance transforms ------------------------------------------------------------------

constexpr int kInstances = 10000;  // instance items of one cube (scaled down from 10^5)

// Parallel arrays: instance k has objects[k], matrices[k] and positions[3k] to positions[3k + 2].
struct Instances {
  std::vector<XObject> objects;
  std::vector<Matrix> matrices;
  std::vector<double> positions;
};

Instances &TheInstances() {
  static Instances in;
  static std::once_flag once;
  std::call_once(once, [] {
    TheWorld();
    if (CKPT_BEGIN())
      return;
    Cinema *scene = CinemaCreate(0);
    CineItem *render = CineItemCreate(scene, RenderPolyType());
    CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    CineItem *source = CineItemCreate(scene, CineLookupType("mesh"));
    CineActionSetCustom(edit, source, 38, SmallGrid(0));
    for (int k = 0; k < kInstances; k++)
      IInstSetSource(CineItemCreate(scene, CineLookupType("meshInst")), source);
    static const double offsets[2] = {0.0, 0.0};
    TxCon *context = TxConCreate(render, edit);
    TxConSetMultiples(context, 1, offsets);
    TxConSetFrame(context, 0.0);
    Tableau *t = TxConUpdate(context, 0);
    TableauProxyEltSample(TableauEltByIndex(t, TABLEAU_PROXY, 0));
    TableauElt *e = TableauEltByIndex(t, TABLEAU_SURFACE, 0);
    // With no surface element the loop does not run and the arrays stay empty, which
    // BM_InstanceTransform reports as an error.
    for (int k = 0; e && k < TableauInstCount(e); k++) {
      XObject o = TableauInstObject(TableauInstByIndex(e, k));
      in.objects.push_back(o);
      Matrix mat;
      double p[3];
      // The same call that BM_InstanceTransform times, made once here, so the cached copies hold
      // what the objects answer.
      TBX_CALL(TBXINST, TbxInst, o, Transform)(o, 0, p, &mat);
      in.matrices.push_back(mat);
      in.positions.insert(in.positions.end(), p, p + 3);
    }
    CkptEnd();
  });
  return in;
}

void BM_InstanceTransform(benchmark::State &state) {
  Instances &in = TheInstances();
  if (in.objects.size() != (size_t)kInstances) {
    state.SkipWithError("no instances");
    return;
  }
  double sum = 0;
  for (auto _ : state) {
    for (XObject o : in.objects) {
      Matrix mat;
      double p[3];
      TBX_CALL(TBXINST, TbxInst, o, Transform)(o, 0, p, &mat);
      sum += p[0] + mat.m[0][0];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * (int64_t)in.objects.size());
}
BENCHMARK(BM_InstanceTransform)->Unit(benchmark::kMillisecond);

void BM_CachedInstanceTransform(benchmark::State &state) {
  Instances &in = TheInstances();
  double sum = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < in.matrices.size(); k++) {
      // Matrix and position are copied to locals because Transform fills locals too.
      Matrix mat = in.matrices[k];
      double p[3] = {in.positions[3 * k], in.positions[3 * k + 1], in.positions[3 * k + 2]};
      // Makes the compiler carry out the whole matrix copy; otherwise it could load just the one
      // entry that is summed.
      benchmark::DoNotOptimize(mat);
      sum += p[0] + mat.m[0][0];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * (int64_t)in.matrices.size());
}
BENCHMARK(BM_CachedInstanceTransform)->Unit(benchmark::kMillisecond);

}  // namespace
