// The polygon octree beside Embree on the same triangles (a rippled height
// field of 10^5 or 10^6 triangles): building (binning and sorting against
// rtcCommitScene), nearest hits of 10^4 rays (MeshOTPolygonIntersect
// against rtcIntersect1), and the ray walk alone, which runs on any number
// of threads, against rtcIntersect1 on 1 and 8 threads.
//
// The octree sorts a layer on its first query: OctreeFirstRay times the
// first ray after a binning (its bounds and sort), OctreeFirstRayAfterMove
// the first ray after a change of positions (the validation that flattens
// the trees, then bounds and sort), beside the build above.
//
// The mesh hit tests and distance queries on a field of 2 x 10^4 triangles
// (a mesh without an item: its polygons in a box tree kept as its
// meta-data) beside rtcIntersect1 and rtcPointQuery on the same triangles, 1
// and 8 threads: MeshHitTestByRayThread with a tessellation per thread and
// without one (the call then sizes a private one over every polygon),
// MeshHitTestByRayBatch, and MeshDistanceToPointThread; DistanceToPoint on
// 2 x 10^4 and 10^6 triangles beside rtcPointQuery, and DistanceFirstQuery,
// the first query after a change of positions (which files the polygons
// again).
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>

#include <map>
#include <vector>

#include <brevik/ckpt.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>

#include "embreebench.h"
#include "meshbench.h"

namespace {

constexpr int kRays = 10000;
constexpr int kSmall = 20000; /* triangles of the field of the mesh queries */

struct Field {
  Mesh *mesh = nullptr;
  std::vector<float> xyz;
  std::vector<unsigned> index;
  std::vector<Vector> origins, directions;
};

/* side x side points, z a ripple, two triangles per cell; rays from above at random aims. */
Field &Make(int triangles) {
  static std::map<int, Field *> made;
  Field *&f = made[triangles];
  if (f)
    return *f;
  f = new Field;
  Start();
  UndoSuspendInThreadBegin();
  int side = (int)sqrt(triangles / 2.0) + 1;
  f->mesh = MeshCreate();
  std::vector<Vertex *> v;
  for (int j = 0; j < side; j++)
    for (int i = 0; i < side; i++) {
      double p[3] = {(double)i, (double)j, (float)(2 * sin(i * 0.07) * cos(j * 0.05))};
      v.push_back(MeshNewVertex(f->mesh, p));
      f->xyz.insert(f->xyz.end(), {(float)p[0], (float)p[1], (float)p[2]});
    }
  PolyType *face = PolyTypeLookup("face");
  for (int j = 0; j + 1 < side; j++)
    for (int i = 0; i + 1 < side; i++) {
      unsigned a = j * side + i, b = a + 1, c = a + side + 1, d = a + side;
      unsigned t[2][3] = {{a, b, c}, {a, c, d}};
      for (auto &tri : t) {
        Vertex *q[3] = {v[tri[0]], v[tri[1]], v[tri[2]]};
        MeshNewPolygon(f->mesh, face, 3, q, 0);
        f->index.insert(f->index.end(), tri, tri + 3);
      }
    }
  UndoSuspendInThreadEnd();
  uint32_t s = 7;
  auto next = [&s] {
    s = s * 1103515245u + 12345u;
    return (s >> 8) / 16777216.0;
  };
  for (int i = 0; i < kRays; i++) {
    Vector o = {next() * side, next() * side, 10};
    Vector aim = {next() * side, next() * side, 0};
    f->origins.push_back(o);
    f->directions.push_back({aim.x - o.x, aim.y - o.y, aim.z - o.z});
  }
  return *f;
}

struct Embree : EmbreeTriangles {
  Embree(const Field &f, const char *config)
      : EmbreeTriangles(f.xyz.data(), f.xyz.size() / 3, f.index.data(), f.index.size() / 3,
                        config) {}
};

int32_t Nothing(void *, Polygon *) { return 1; }

void BM_OctreeBuild(benchmark::State &state) {
  Field &f = Make((int)state.range(0));
  BBox away = {{-9, -9, -9}, {-8, -8, -8}, {}, {}};
  for (auto _ : state) {
    MeshOTInvalidate(f.mesh);
    MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
    MeshOTEnumerateBBox(ot, 2, &away, Nothing, nullptr);  // sorts the visible layer
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)(f.index.size() / 3));
}
BENCHMARK(BM_OctreeBuild)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_OctreeFirstRay(benchmark::State &state) {
  Field &f = Make((int)state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    MeshOTInvalidate(f.mesh);
    MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
    state.ResumeTiming();
    double t;
    benchmark::DoNotOptimize(MeshOTPolygonIntersect(ot, &f.origins[0], &f.directions[0], nullptr, &t));
  }
}
BENCHMARK(BM_OctreeFirstRay)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_OctreeFirstRayAfterMove(benchmark::State &state) {
  Field &f = Make((int)state.range(0));
  MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
  double t;
  MeshOTPolygonIntersect(ot, &f.origins[0], &f.directions[0], nullptr, &t);
  for (auto _ : state) {
    state.PauseTiming();
    MeshChangeEvent(f.mesh, MESH_CHG_POSITIONS);
    state.ResumeTiming();
    ot = MeshOTValidatePCount(f.mesh, nullptr);
    benchmark::DoNotOptimize(MeshOTPolygonIntersect(ot, &f.origins[0], &f.directions[0], nullptr, &t));
  }
}
BENCHMARK(BM_OctreeFirstRayAfterMove)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_EmbreeCommit(benchmark::State &state) {
  Field &f = Make((int)state.range(0));
  for (auto _ : state) {
    Embree e(f, "threads=1");
    benchmark::DoNotOptimize(e.scene);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)(f.index.size() / 3));
}
BENCHMARK(BM_EmbreeCommit)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_OctreeNearestHit(benchmark::State &state) {
  Field &f = Make(100000);
  MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
  for (auto _ : state) {
    int hits = 0;
    for (int i = 0; i < kRays; i++) {
      double t;
      hits += MeshOTPolygonIntersect(ot, &f.origins[i], &f.directions[i], nullptr, &t) != nullptr;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kRays);
}
BENCHMARK(BM_OctreeNearestHit)->Unit(benchmark::kMillisecond);

int32_t Count(void *data, Polygon *) {
  (*(int *)((OTShape *)data)->user)++;
  return 1;
}

void BM_OctreeRayWalk(benchmark::State &state) {
  Field &f = Make(100000);
  static MeshOT *ot = [&f] {
    // Sorted here, so that the walks open no checkpoint frame on the benchmark's threads.
    MeshOT *t = MeshOTValidatePCount(f.mesh, nullptr);
    BBox away = {{-9, -9, -9}, {-8, -8, -8}, {}, {}};
    MeshOTEnumerateBBox(t, 2, &away, Nothing, nullptr);
    return t;
  }();
  for (auto _ : state) {
    int visits = 0;
    for (int i = state.thread_index(); i < kRays; i += state.threads())
      MeshOTEnumerateRay(ot, 2, &f.origins[i], &f.directions[i], nullptr, Count, &visits);
    benchmark::DoNotOptimize(visits);
  }
  state.SetItemsProcessed(state.iterations() * (kRays / state.threads()));
}
BENCHMARK(BM_OctreeRayWalk)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EmbreeIntersect1(benchmark::State &state) {
  Field &f = Make((int)state.range(0));
  static std::map<int, Embree *> scenes;
  static Embree *made = [] {
    for (int n : {100000, kSmall})
      scenes[n] = new Embree(Make(n), "threads=1");
    return scenes[kSmall];
  }();
  (void)made;
  Embree *e = scenes[(int)state.range(0)];
  RTCIntersectContext ctx;
  rtcInitIntersectContext(&ctx);
  for (auto _ : state) {
    int hits = 0;
    for (int i = state.thread_index(); i < kRays; i += state.threads()) {
      RTCRayHit rh = {};
      rh.ray.org_x = (float)f.origins[i].x, rh.ray.org_y = (float)f.origins[i].y;
      rh.ray.org_z = (float)f.origins[i].z;
      rh.ray.dir_x = (float)f.directions[i].x, rh.ray.dir_y = (float)f.directions[i].y;
      rh.ray.dir_z = (float)f.directions[i].z;
      rh.ray.tnear = 0.0001f, rh.ray.tfar = INFINITY, rh.ray.mask = 0xFFFFFFFF;
      rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(e->scene, &ctx, &rh);
      hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * (kRays / state.threads()));
}
BENCHMARK(BM_EmbreeIntersect1)
    ->Arg(100000)
    ->Arg(kSmall)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/* The calling benchmark thread's checkpoint block (the mesh queries open frames). */
void OwnCkptBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

/* Rays of the small field each thread shoots per iteration (a call files every polygon). */
constexpr int kHitRays = 200;

void BM_HitTestByRayThread(benchmark::State &state) {
  Field &f = Make(kSmall);
  bool shared = state.range(0) != 0;
  OwnCkptBlock();
  MeshPolyInfo *info = shared ? MeshPolyInfoCreatePrivate(f.mesh, nullptr) : nullptr;
  for (auto _ : state) {
    int hits = 0;
    for (int i = state.thread_index(); i < kHitRays * state.threads(); i += state.threads()) {
      double t;
      hits += MeshHitTestByRayThread(f.mesh, 14, 0, 0, 1, &f.origins[i], &f.directions[i],
                                     nullptr, &t, nullptr, nullptr, nullptr, info) != nullptr;
    }
    benchmark::DoNotOptimize(hits);
  }
  MeshPolyInfoDestroy(info);
  state.SetItemsProcessed(state.iterations() * kHitRays);
}
BENCHMARK(BM_HitTestByRayThread)
    ->ArgName("shared")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_HitTestByRayBatch(benchmark::State &state) {
  Field &f = Make(kSmall);
  std::vector<MeshRayBatchRecord> records(kHitRays);
  for (auto _ : state) {
    for (int i = 0; i < kHitRays; i++) {
      records[i] = {};
      records[i].origin = f.origins[i], records[i].direction = f.directions[i];
    }
    MeshHitTestByRayBatch(f.mesh, 14, 0, 0, 1, nullptr, nullptr, records.data(), kHitRays);
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(state.iterations() * kHitRays);
}
BENCHMARK(BM_HitTestByRayBatch)->Unit(benchmark::kMillisecond);

/* Query points: above and below the field at random. */
const std::vector<Vector> &Points() {
  static std::vector<Vector> points = [] {
    Field &f = Make(kSmall);
    std::vector<Vector> p;
    for (int i = 0; i < kRays; i++)
      p.push_back({f.origins[i].x, f.origins[i].y, (i % 2 ? 1 : -1) * 0.3 * (i % 7)});
    return p;
  }();
  return points;
}

void BM_DistanceToPointThread(benchmark::State &state) {
  Field &f = Make(kSmall);
  const std::vector<Vector> &points = Points();
  OwnCkptBlock();
  for (auto _ : state) {
    double sum = 0;
    for (int i = state.thread_index(); i < kHitRays * state.threads(); i += state.threads()) {
      double d = 0;
      MeshDistanceToPointThread(f.mesh, 14, 0, &points[i], 0, &d, nullptr, nullptr, nullptr,
                                nullptr);
      sum += d;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kHitRays);
}
BENCHMARK(BM_DistanceToPointThread)->Threads(1)->Threads(8)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_DistanceToPoint(benchmark::State &state) {
  Field &f = Make((int)state.range(0));
  const std::vector<Vector> &points = Points();
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < kHitRays; i++) {
      double d = 0;
      MeshDistanceToPoint(f.mesh, 14, 0, &points[i], 0, &d, nullptr, nullptr, nullptr, nullptr);
      sum += d;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kHitRays);
}
BENCHMARK(BM_DistanceToPoint)->Arg(kSmall)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_DistanceFirstQuery(benchmark::State &state) {
  Field &f = Make((int)state.range(0));
  const Vector &p = Points()[0];
  for (auto _ : state) {
    state.PauseTiming();
    MeshChangeEvent(f.mesh, MESH_CHG_POSITIONS);
    state.ResumeTiming();
    double d = 0;
    MeshDistanceToPoint(f.mesh, 14, 0, &p, 0, &d, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DistanceFirstQuery)->Arg(kSmall)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_EmbreePointQuery(benchmark::State &state) {
  Field &f = Make((int)state.range(0));
  static std::map<int, Embree *> *scenes = [] {  // made once, before any thread reads it
    auto *m = new std::map<int, Embree *>;
    for (int n : {kSmall, 1000000})
      (*m)[n] = new Embree(Make(n), "threads=1");
    return m;
  }();
  Embree *e = (*scenes)[(int)state.range(0)];
  const EmbreeClosest closest = {f.xyz.data(), f.index.data()};
  const std::vector<Vector> &points = Points();
  for (auto _ : state) {
    double sum = 0;
    for (int i = state.thread_index(); i < kHitRays * state.threads(); i += state.threads()) {
      RTCPointQuery q = {(float)points[i].x, (float)points[i].y, (float)points[i].z, 0, INFINITY};
      RTCPointQueryContext ctx;
      rtcInitPointQueryContext(&ctx);
      rtcPointQuery(e->scene, &q, &ctx, EmbreeClosestVisit, (void *)&closest);
      sum += q.radius;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kHitRays);
}
BENCHMARK(BM_EmbreePointQuery)
    ->Arg(kSmall)
    ->Arg(1000000)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace


