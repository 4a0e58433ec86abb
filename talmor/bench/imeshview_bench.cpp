// Surface views of mesh items: CastRay of a mesh item's surface on the main
// thread and on a worker (the thread-safe hit test), beside Embree's
// rtcIntersect1 on the same triangles, for 4096 rays at a sphere of about
// 130,000 triangles; half of the rays miss; for a mesh that names its item
// (its undo context, argument 1) and one that does not (argument 0: a mesh
// stored as an action value, a deformed stack's instance), which the mesh
// hit tests search in different trees.  Items per second are rays.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <thread>
#include <vector>

#include <embree3/rtcore.h>

#include <brevik/ckpt.h>
#include <talmor/imesh.h>
#include <talmor/mbin.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>

#include "scenebench.h"

namespace {

constexpr int kRings = 256, kSegments = 256;  // 2 x 256 x 255 triangles

struct World {
  Cinema *scene = nullptr;
  XObject surface = nullptr, owned = nullptr;
  std::vector<float> triangles;  // 9 floats each
  std::vector<SurfaceRay> rays;
  RTCDevice device = nullptr;
  RTCScene embree = nullptr;
};

// A triangulated UV sphere (the triangles also kept for Embree).
Mesh *Sphere(std::vector<float> *out) {
  Mesh *mesh = MeshCreate();
  MeshBatchBegin(mesh);
  std::vector<Vertex *> points;
  std::vector<double> xyz;
  for (int r = 0; r < kRings; r++)
    for (int s = 0; s < kSegments; s++) {
      const double theta = M_PI * (r + 0.5) / kRings, phi = 2.0 * M_PI * s / kSegments;
      const double p[3] = {sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta)};
      points.push_back(MeshNewVertex(mesh, p));
      xyz.insert(xyz.end(), p, p + 3);
    }
  PolyType *face = PolyTypeLookup("face");
  for (int r = 0; r + 1 < kRings; r++)
    for (int s = 0; s < kSegments; s++) {
      const int q[4] = {r * kSegments + s, (r + 1) * kSegments + s,
                        (r + 1) * kSegments + (s + 1) % kSegments, r * kSegments + (s + 1) % kSegments};
      const int halves[2][3] = {{q[0], q[1], q[2]}, {q[0], q[2], q[3]}};
      for (const int *t : halves) {
        Vertex *v[3] = {points[t[0]], points[t[1]], points[t[2]]};
        MeshNewPolygon(mesh, face, 3, v, 0);
        for (int k = 0; k < 3; k++)
          for (int a = 0; a < 3; a++)
            out->push_back((float)xyz[3 * t[k] + a]);
      }
    }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mesh);
  return mesh;
}

World &TheWorld() {
  static World w;
  if (w.scene)
    return w;
  StartSceneBench();
  if (CKPT_BEGIN())
    return w;
  ShadeStartup();
  IMeshStartup();
  w.scene = CinemaCreate(0);
  CineItem *item = CineItemCreate(w.scene, CineLookupType("mesh"));
  CineActionSetCustom(CineActionGetDefault(w.scene, CINE_ACTION_EDIT), item, 38, Sphere(&w.triangles));
  w.surface = CineItemGetEvalSurface(item, nullptr);
  CineItem *named = CineItemCreate(w.scene, CineLookupType("mesh"));
  std::vector<float> same;
  Mesh *mesh = Sphere(&same);
  MeshSetUndoContext(mesh, named);
  CineActionSetCustom(CineActionGetDefault(w.scene, CINE_ACTION_EDIT), named, 38, mesh);
  w.owned = CineItemGetEvalSurface(named, nullptr);
  BBox box;
  for (XObject s : {w.surface, w.owned})
    if (s)
      IMESH_CALL(IMSURF, ImSurf, s, Bounds)(s, &box);  // the octree made once
  CkptEnd();
  std::mt19937 rng(129);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int i = 0; i < 4096; i++) {
    SurfaceRay ray;
    memset(&ray, 0, sizeof ray);
    ray.forwardOnly = 1;
    for (int a = 0; a < 3; a++) {
      ray.origin[a] = (a == 0 ? 3.0f : unit(rng) * 2.0f);
      ray.direction[a] = unit(rng) * 1.4f - (float)ray.origin[a];
    }
    w.rays.push_back(ray);
  }
  w.device = rtcNewDevice("threads=1");
  w.embree = rtcNewScene(w.device);
  RTCGeometry g = rtcNewGeometry(w.device, RTC_GEOMETRY_TYPE_TRIANGLE);
  const size_t n = w.triangles.size() / 9;
  float *v = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                              3 * sizeof(float), 3 * n);
  memcpy(v, w.triangles.data(), w.triangles.size() * sizeof(float));
  unsigned *ix = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                     3 * sizeof(unsigned), n);
  for (size_t i = 0; i < 3 * n; i++)
    ix[i] = (unsigned)i;
  rtcCommitGeometry(g);
  rtcAttachGeometry(w.embree, g);
  rtcReleaseGeometry(g);
  rtcCommitScene(w.embree);
  return w;
}

// The rays cast through the surface of the argument; the hits counted.
int64_t CastAll(World &w, int64_t *rays, benchmark::State &state) {
  XObject surface = state.range(0) ? w.owned : w.surface;
  int64_t hits = 0;
  size_t i = 0;
  for (auto _ : state) {
    SurfaceHit hit;
    memset(&hit, 0, sizeof hit);
    IMESH_CALL(IMSURF, ImSurf, surface, CastRay)(surface, &w.rays[i++ % w.rays.size()], &hit);
    hits += hit.polygon != nullptr;
    ++*rays;
  }
  return hits;
}

void BM_CastRayMainThread(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.surface || !w.owned) {
    state.SkipWithError("no surface");
    return;
  }
  int64_t rays = 0;
  benchmark::DoNotOptimize(CastAll(w, &rays, state));
  state.SetItemsProcessed(rays);
}
BENCHMARK(BM_CastRayMainThread)->ArgName("itemMesh")->Arg(0)->Arg(1);

// The same rays on a worker thread (a thread of the thread layer, with its checkpoint block).
void BM_CastRayWorker(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.surface || !w.owned) {
    state.SkipWithError("no surface");
    return;
  }
  int64_t rays = 0;
  std::thread worker([&] {
    CkptInitialize();  // the thread's checkpoint block
    benchmark::DoNotOptimize(CastAll(w, &rays, state));
    free(OPAL_CkptData());
  });
  worker.join();
  state.SetItemsProcessed(rays);
}
BENCHMARK(BM_CastRayWorker)->ArgName("itemMesh")->Arg(0)->Arg(1)->UseRealTime();

void BM_EmbreeIntersect1(benchmark::State &state) {
  World &w = TheWorld();
  int64_t hits = 0, rays = 0;
  size_t i = 0;
  RTCIntersectContext ctx;
  rtcInitIntersectContext(&ctx);
  for (auto _ : state) {
    const SurfaceRay &r = w.rays[i++ % w.rays.size()];
    RTCRayHit rh = {};
    rh.ray.org_x = (float)r.origin[0], rh.ray.org_y = (float)r.origin[1], rh.ray.org_z = (float)r.origin[2];
    rh.ray.dir_x = (float)r.direction[0], rh.ray.dir_y = (float)r.direction[1],
    rh.ray.dir_z = (float)r.direction[2];
    rh.ray.tfar = INFINITY;
    rh.ray.mask = 0xFFFFFFFF;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(w.embree, &ctx, &rh);
    hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    rays++;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(rays);
}
BENCHMARK(BM_EmbreeIntersect1);

}  // namespace
