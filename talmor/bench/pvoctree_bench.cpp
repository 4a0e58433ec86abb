// The polygon octree beside Embree on the same triangles (a rippled height
// field of 10^5 or 10^6 triangles): building (binning and sorting against
// rtcCommitScene), nearest hits of 10^4 rays (MeshOTPolygonIntersect
// against rtcIntersect1), and the ray walk alone, which runs on any number
// of threads, against rtcIntersect1 on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>

#include <vector>

#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

constexpr int kRays = 10000;

struct Field {
  Mesh *mesh = nullptr;
  std::vector<float> xyz;
  std::vector<unsigned> index;
  std::vector<Vector> origins, directions;
};

/* side x side points, z a ripple, two triangles per cell; rays from above at random aims. */
Field &Make(int triangles) {
  static std::vector<Field *> made(2);
  Field *&f = made[triangles > 200000];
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

struct Embree {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  Embree(const Field &f, const char *config) {
    device = rtcNewDevice(config);
    scene = rtcNewScene(device);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float *v = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                3 * sizeof(float), f.xyz.size() / 3);
    std::copy(f.xyz.begin(), f.xyz.end(), v);
    unsigned *ix = (unsigned *)rtcSetNewGeometryBuffer(
        g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), f.index.size() / 3);
    std::copy(f.index.begin(), f.index.end(), ix);
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
  }
  ~Embree() {
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
  }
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
  Field &f = Make(100000);
  static Embree *e = new Embree(f, "threads=1");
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
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace


