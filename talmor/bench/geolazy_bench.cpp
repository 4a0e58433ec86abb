// Lazy building of the render geometry cache under rays, beside Embree.
//
// BM_LazyFirstFrame: the time to the first complete frame of a 96 x 96 grid
// of rays over 64 surface elements that are built as the rays reach them
// (sampling, segment and surface hierarchies, the cache level), by 1 and 8
// worker threads; BM_EmbreeFirstFrame: Embree committing the same 64
// meshes (one scene each, instanced in a top scene) and casting the same
// rays with as many threads.  BM_LazyBuildPerSurface: one surface's build
// on one thread, all of it under the cache lock: the lock hold time per
// build.  BM_GeoCacheOptimizeBuilt: the call on a built hierarchy (it must
// not lock), beside BM_AcquireLoadPair, the two acquire loads it is meant
// to cost, on 1 and 8 threads.  BM_FrameUnderLimit: one surface of 131,072 triangles sampled in
// 1,024 parts, each after a box test of its part (as a mesh's octree walks),
// traced by 64 x 64 camera rays in buckets of 8 x 8, each with a shadow ray
// across the field, with an unlimited cache (limit 0) and with one that holds
// a quarter of the geometry (limit 4):
// reloads that walk to their own part (fit 1), and, as a baseline, reloads
// that sample every part again because the tested boxes miss the parts (fit 0).
// BM_TrackedTransformEvent and BM_TrackedRemoveAndAdd: one element's transform event, and
// one element removed and added again, on a tracking cache of 10,000 surfaces; beside
// BM_TrackedRebuild, the collection of that cache from scratch, which the events replace.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <talmor/ikxmesh.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>
#include <talmor/vertex.h>

#include "../rndr/geocache_private.h"
#include "../tests/support/soupfeed.h"
#include "../tests/support/tracescene.h"
#include "scenebench.h"

namespace {

const int kSide = 8;  // surfaces on a kSide x kSide grid of cells, 3 apart
const int kSurfaces = kSide * kSide;
const float kCell = 3.0f;
const int kRays = 96;  // rays per side of the grid, straight down
const int kTriangles = 400;  // per surface

void EnsureCkpt() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

// ---- A surface element: its box and triangles, sampled into the soup it is given.

struct Element {
  float box[6];
  std::vector<float> tri;  // 9 floats a triangle
};

Element *Data(XObject self) { return (Element *)((XCOMInstance *)self->instance)->data; }

KxResult Bound(XObject self, float box[6]) {
  memcpy(box, Data(self)->box, 6 * sizeof(float));
  return 0;
}
const char *const kBase[4] = {"pos", "opos", "norm", "vel"};
int32_t FeatureCount(XObject, uint32_t type) { return type == TBX_FEATURE_BASE ? 4 : 0; }
KxResult FeatureByIndex(XObject, uint32_t type, int32_t index, const char **name) {
  if (type != TBX_FEATURE_BASE || index < 0 || index >= 4)
    return TBXe_RANGE;
  *name = kBase[index];
  return 0;
}
KxResult SetVertex(XObject, XObject) { return 0; }
KxResult Sample(XObject self, const float *, float, XObject soup) {
  const Element *e = Data(self);
  return FeedTriangles(soup, e->tri.data(), e->tri.size() / 9);
}

XCOMMethod gSurface[TABLEAUSURFACE_SLOTS];

// The render system, a Tableau of the 64 elements and a cache over it, made once.
struct Frame {
  bool ok = false;
  Tableau *tableau = nullptr;
  std::vector<Element> elts{(size_t)kSurfaces};
  GeoCache cache;
  RenderSettings *settings = nullptr;
  std::vector<float> rays;  // origin, direction per ray
  RTCDevice device = nullptr;
};

Frame &TheFrame() {
  static Frame f;
  if (f.ok || f.tableau)
    return f;
  StartSceneBench();
  if (!XCOMStartup() || !ExoTypeStartup() || !ImageStartup() || !SVecStartup() || !PortsStartup() ||
      !ConfigStartup() || !VertexStartup() || !IKxMeshStartup() || !RenderStartup())
    return f;
  memset(&f.cache, 0, sizeof f.cache);
  f.settings = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  f.settings->accelFlags = 0x1C00u;  // packed hierarchies at every level
  gSurface[TBXKIND_SLOT_Bound] = (XCOMMethod)Bound;
  gSurface[TBXKIND_SLOT_FeatureCount] = (XCOMMethod)FeatureCount;
  gSurface[TBXKIND_SLOT_FeatureByIndex] = (XCOMMethod)FeatureByIndex;
  gSurface[TBXKIND_SLOT_SetVertex] = (XCOMMethod)SetVertex;
  gSurface[TBXSURF_SLOT_Sample] = (XCOMMethod)Sample;
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), e(-0.15f, 0.15f);
  if (CKPT_BEGIN())
    return f;
  XCOMDefineObject("bench.lazySurface", NULL);
  XCOMAddInterface("bench.lazySurface", GUIDLookup(TABLEAUSURFACE_IID_TEXT), gSurface);
  f.tableau = TableauCreate(0.0f, 1.0f);
  for (int i = 0; i < kSurfaces; i++) {
    Element &m = f.elts[(size_t)i];
    const float cx = kCell * (float)(i % kSide), cy = kCell * (float)(i / kSide);
    const float box[6] = {cx - 1.2f, cy - 1.2f, -1.2f, cx + 1.2f, cy + 1.2f, 1.2f};
    memcpy(m.box, box, sizeof box);
    for (int t = 0; t < kTriangles; t++) {
      const float c[3] = {cx + u(rng), cy + u(rng), u(rng)};
      for (int k = 0; k < 9; k++)
        m.tri.push_back(c[k % 3] + e(rng));
    }
    XObject o = XObjectAllocate("bench.lazySurface", &m, NULL);
    TableauAddElement(f.tableau, o, NULL);
    XObjectRelease(o);  // the element holds its own reference
  }
  CkptEnd();
  const float span = kCell * (float)kSide;
  for (int r = 0; r < kRays * kRays; r++) {
    const float ray[6] = {-1.5f + span * ((float)(r % kRays) + 0.5f) / (float)kRays,
                          -1.5f + span * ((float)(r / kRays) + 0.5f) / (float)kRays, 10.0f, 0, 0, -1};
    f.rays.insert(f.rays.end(), ray, ray + 6);
  }
  f.device = rtcNewDevice(nullptr);
  f.ok = f.device != nullptr;
  return f;
}

// A fresh frame of lazy surfaces: cleared and collected, nothing built.
bool Collect(Frame &f) {
  if (CKPT_BEGIN())
    return false;
  GeoCacheClear(&f.cache);
  GeoCacheAttachTableau(&f.cache, f.tableau, 0);
  GeoCacheGetRootSurfaces(&f.cache, f.settings, NULL);
  GeoCacheInit(&f.cache);
  CkptEnd();
  return true;
}

// A fresh frame outside the timing; false (the benchmark skipped) when it failed.
bool Fresh(benchmark::State &state, Frame &f) {
  state.PauseTiming();
  const bool ok = Collect(f);
  if (!ok)
    state.SkipWithError("collection failed");
  state.ResumeTiming();
  return ok;
}

// One ray through our cache, building what it reaches; 1 on a hit.
int TraceOurs(Frame &f, const float *ray) {
  if (CKPT_BEGIN())
    return 0;
  GeoCacheOptimize(&f.cache);
  CkptEnd();
  TraceRay q;
  InitTraceQuery(&q, ray, ray + 3, RAYf_CAMERA);
  const GeoPackedNode *nodes = __atomic_load_n(&f.cache.packedNodes, __ATOMIC_ACQUIRE);
  if (nodes)
    RayTraceSurfacesFlat(&q, nodes, f.cache.packedSurfaces);
  else
    RayTraceSurfacesLinked(&q, __atomic_load_n(&f.cache.rootNode, __ATOMIC_ACQUIRE));
  return q.hit.surface != nullptr;
}

// Runs trace(worker, ray) for every ray on `workers` threads of their own; the hits.
template <class F>
int RunWorkers(int workers, size_t rays, F trace) {
  std::vector<int> hits((size_t)workers, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; w++)
    threads.emplace_back([&, w] {
      EnsureCkpt();
      for (size_t i = (size_t)w; i < rays; i += (size_t)workers)
        hits[(size_t)w] += trace(i);
      free(OPAL_CkptData());
    });
  int total = 0;
  for (int w = 0; w < workers; w++) {
    threads[(size_t)w].join();
    total += hits[(size_t)w];
  }
  return total;
}

// The frame, or null (the benchmark skipped) when the render system did not start.
Frame *Ready(benchmark::State &state) {
  Frame &f = TheFrame();
  if (f.ok)
    return &f;
  state.SkipWithError("the render system did not start");
  return nullptr;
}

// The first complete frame on state.range(0) workers: prepare(frame) untimed, then
// cast(frame, workers) timed, each iteration.
template <class Prepare, class Cast>
void TimeFirstFrames(benchmark::State &state, Prepare prepare, Cast cast) {
  Frame *f = Ready(state);
  if (!f)
    return;
  const int workers = (int)state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    const bool ok = prepare(*f);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the frame could not be prepared");
      break;
    }
    benchmark::DoNotOptimize(cast(*f, workers));
  }
  state.counters["surfaces"] = kSurfaces;
  state.counters["rays"] = (double)(f->rays.size() / 6);
}

void BM_LazyFirstFrame(benchmark::State &state) {
  TimeFirstFrames(state, Collect, [](Frame &f, int workers) {
    return RunWorkers(workers, f.rays.size() / 6, [&](size_t i) { return TraceOurs(f, &f.rays[6 * i]); });
  });
}
BENCHMARK(BM_LazyFirstFrame)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Embree: every mesh a scene of its own, committed, instanced in the top scene.
RTCScene CommitMeshes(Frame &f) {
  RTCScene top = rtcNewScene(f.device);
  for (const Element &m : f.elts) {
    const size_t nt = m.tri.size() / 9;
    RTCScene mesh = rtcNewScene(f.device);
    RTCGeometry g = rtcNewGeometry(f.device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float *vb = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                 12, 3 * nt);
    memcpy(vb, m.tri.data(), m.tri.size() * sizeof(float));
    unsigned *ib =
        (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, nt);
    for (size_t i = 0; i < 3 * nt; i++)
      ib[i] = (unsigned)i;
    rtcCommitGeometry(g);
    rtcAttachGeometry(mesh, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(mesh);
    RTCGeometry inst = rtcNewGeometry(f.device, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(inst, mesh);
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    rtcSetGeometryTransform(inst, 0, RTC_FORMAT_FLOAT3X4_COLUMN_MAJOR, identity);
    rtcCommitGeometry(inst);
    rtcAttachGeometry(top, inst);
    rtcReleaseGeometry(inst);
    rtcReleaseScene(mesh);  // the instance holds it
  }
  rtcCommitScene(top);
  return top;
}

void BM_EmbreeFirstFrame(benchmark::State &state) {
  TimeFirstFrames(state, [](Frame &) { return true; }, [](Frame &f, int workers) {
    RTCScene top = CommitMeshes(f);
    const int hits = RunWorkers(workers, f.rays.size() / 6, [&](size_t i) {
      const float *r = &f.rays[6 * i];
      RTCIntersectContext ctx;
      rtcInitIntersectContext(&ctx);
      RTCRayHit rh;
      rh.ray.org_x = r[0], rh.ray.org_y = r[1], rh.ray.org_z = r[2];
      rh.ray.dir_x = r[3], rh.ray.dir_y = r[4], rh.ray.dir_z = r[5];
      rh.ray.tnear = 1e-4f, rh.ray.tfar = 1e16f, rh.ray.mask = ~0u, rh.ray.flags = 0, rh.ray.time = 0;
      rh.hit.geomID = rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(top, &ctx, &rh);
      return rh.hit.geomID != RTC_INVALID_GEOMETRY_ID ? 1 : 0;
    });
    rtcReleaseScene(top);
    return hits;
  });
}
BENCHMARK(BM_EmbreeFirstFrame)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Validation of each of the 64 surfaces in turn on one thread: sampling and the surface
// hierarchy, all of it under the cache lock.  Per item: the lock hold time of one build.
void BM_LazyBuildPerSurface(benchmark::State &state) {
  Frame *ready = Ready(state);
  if (!ready)
    return;
  Frame &f = *ready;
  for (auto _ : state) {
    if (!Fresh(state, f))
      break;
    if (CKPT_BEGIN()) {
      state.SkipWithError("validation failed");
      break;
    }
    for (GeoSurface *s = f.cache.firstSurface; s; s = s->next)
      benchmark::DoNotOptimize(GeoSurfaceValidate(s));
    CkptEnd();
  }
  state.SetItemsProcessed(state.iterations() * kSurfaces);
}
BENCHMARK(BM_LazyBuildPerSurface)->Unit(benchmark::kMicrosecond);

void BM_GeoCacheOptimizeBuilt(benchmark::State &state) {
  Frame *ready = Ready(state);
  if (!ready)
    return;
  Frame &f = *ready;
  EnsureCkpt();
  if (state.thread_index() == 0) {
    Collect(f);
    if (CKPT_BEGIN()) {
      state.SkipWithError("the build failed");
      return;
    }
    GeoCacheOptimize(&f.cache);
    CkptEnd();
  }
  for (auto _ : state)
    GeoCacheOptimize(&f.cache);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0)
    free(OPAL_CkptData());  // the benchmark's own threads end here
}
BENCHMARK(BM_GeoCacheOptimizeBuilt)->Threads(1)->Threads(8);

// The baseline: the two acquire loads of a built hierarchy's test.
GeoCache gLoads;
void BM_AcquireLoadPair(benchmark::State &state) {
  static GeoPackedNode node;
  if (state.thread_index() == 0)
    __atomic_store_n(&gLoads.packedNodes, &node, __ATOMIC_RELEASE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(__atomic_load_n(&gLoads.rootNode, __ATOMIC_ACQUIRE));
    benchmark::DoNotOptimize(__atomic_load_n(&gLoads.packedNodes, __ATOMIC_ACQUIRE));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireLoadPair)->Threads(1)->Threads(8);

// ---- A surface sampled in parts behind box tests, traced under a memory limit.

const int kGrid = 256;     // a kGrid x kGrid field of quads, two triangles each
const int kTile = 8;       // parts of kTile x kTile quads
const int kLimitRays = 64;

struct PartElement {
  std::vector<float> tri;    // 9 floats a triangle, part after part
  std::vector<float> boxes;  // each part's box, 6 floats
  float box[6];
  float shift = 0;           // the tested boxes moved off their parts
  int64_t samplings = 0, fed = 0;  // Sample calls and parts handed over
};
PartElement gParts;

KxResult PartBound(XObject, float box[6]) {
  memcpy(box, gParts.box, sizeof gParts.box);
  return 0;
}
KxResult PartSample(XObject, const float *, float, XObject soup) {
  gParts.samplings++;
  const size_t per = 2 * kTile * kTile, n = gParts.tri.size() / 9;
  for (size_t first = 0, part = 1; first < n; first += per, part++) {
    float box[6];
    for (int k = 0; k < 6; k++)
      box[k] = gParts.boxes[6 * (part - 1) + (size_t)k] + gParts.shift;
    if (!TBX_CALL(TBXSOUP, TbxSoup, soup, TestBox)(soup, box))
      continue;
    gParts.fed++;
    const KxResult r = FeedTriangles(soup, &gParts.tri[9 * first], per, (uint32_t)part);
    if (r != 0)
      return r;
  }
  return 0;
}
XCOMMethod gPartSurface[TABLEAUSURFACE_SLOTS];

struct LimitFrame {
  bool ok = false;
  Tableau *tableau = nullptr;
  GeoCache cache;
  RenderSettings *settings = nullptr;
  std::vector<float> rays;  // two passes, each in its own random order
  uint64_t whole = 0;       // the cache's usage with every part loaded
};

LimitFrame &TheLimitFrame() {
  static LimitFrame f;
  if (f.ok || f.tableau || !TheFrame().ok)
    return f;
  memset(&f.cache, 0, sizeof f.cache);
  f.settings = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  f.settings->accelFlags = 0x1C00u;
  for (int ty = 0; ty < kGrid / kTile; ty++)
    for (int tx = 0; tx < kGrid / kTile; tx++)
      for (int y = ty * kTile; y < (ty + 1) * kTile; y++)
        for (int x = tx * kTile; x < (tx + 1) * kTile; x++) {
          auto h = [](int i, int j) { return 0.2f * sinf(0.11f * (float)i) * cosf(0.07f * (float)j); };
          const float p[4][3] = {{(float)x, (float)y, h(x, y)},
                                 {(float)x + 1, (float)y, h(x + 1, y)},
                                 {(float)x + 1, (float)y + 1, h(x + 1, y + 1)},
                                 {(float)x, (float)y + 1, h(x, y + 1)}};
          for (int c : {0, 1, 2, 0, 2, 3})
            gParts.tri.insert(gParts.tri.end(), p[c], p[c] + 3);
        }
  for (size_t first = 0; first < gParts.tri.size(); first += 9 * 2 * kTile * kTile) {
    float b[6] = {INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
    for (size_t i = first; i < first + 9 * 2 * kTile * kTile; i++) {
      b[i % 3] = fminf(b[i % 3], gParts.tri[i]);
      b[i % 3 + 3] = fmaxf(b[i % 3 + 3], gParts.tri[i]);
    }
    gParts.boxes.insert(gParts.boxes.end(), b, b + 6);
  }
  const float box[6] = {0, 0, -1, (float)kGrid, (float)kGrid, 1};
  memcpy(gParts.box, box, sizeof box);
  gPartSurface[TBXKIND_SLOT_Bound] = (XCOMMethod)PartBound;
  gPartSurface[TBXKIND_SLOT_FeatureCount] = (XCOMMethod)FeatureCount;
  gPartSurface[TBXKIND_SLOT_FeatureByIndex] = (XCOMMethod)FeatureByIndex;
  gPartSurface[TBXKIND_SLOT_SetVertex] = (XCOMMethod)SetVertex;
  gPartSurface[TBXSURF_SLOT_Sample] = (XCOMMethod)PartSample;
  if (CKPT_BEGIN())
    return f;
  XCOMDefineObject("bench.partSurface", NULL);
  XCOMAddInterface("bench.partSurface", GUIDLookup(TABLEAUSURFACE_IID_TEXT), gPartSurface);
  f.tableau = TableauCreate(0.0f, 1.0f);
  XObject o = XObjectAllocate("bench.partSurface", &gParts, NULL);
  TableauAddElement(f.tableau, o, NULL);
  XObjectRelease(o);
  CkptEnd();
  // Buckets of 8 x 8 camera rays, row by row: each camera ray down from above the field
  // and a shadow ray from the point below it toward a low light off the field's side.
  for (int by = 0; by < kLimitRays / 8; by++)
    for (int bx = 0; bx < kLimitRays / 8; bx++)
      for (int y = 8 * by; y < 8 * by + 8; y++)
        for (int x = 8 * bx; x < 8 * bx + 8; x++) {
          const float px = kGrid * ((float)x + 0.5f) / kLimitRays, py = kGrid * ((float)y + 0.5f) / kLimitRays;
          const float down[6] = {px, py, 5.0f, 0, 0, -1};
          const float light[3] = {-0.5f * kGrid, 0.5f * kGrid, 40.0f};
          const float up[6] = {px, py, 0.3f, light[0] - px, light[1] - py, light[2] - 0.3f};
          f.rays.insert(f.rays.end(), down, down + 6);
          f.rays.insert(f.rays.end(), up, up + 6);
        }
  f.ok = true;
  return f;
}

// Every ray of both passes on one thread, the cache held to limit (0: none) after each ray.
int TraceUnderLimit(LimitFrame &f, uint64_t limit) {
  if (CKPT_BEGIN())
    return -1;
  GeoCacheClear(&f.cache);
  GeoCacheAttachTableau(&f.cache, f.tableau, 0);
  GeoCacheGetRootSurfaces(&f.cache, f.settings, NULL);
  GeoCacheInit(&f.cache);
  f.cache.memLimit = limit ? limit : 1ull << 40;
  int hits = 0;
  for (size_t i = 0; i < f.rays.size(); i += 6) {
    GeoCacheOptimize(&f.cache);
    TraceRay q;
    InitTraceQuery(&q, &f.rays[i], &f.rays[i + 3], RAYf_CAMERA);
    const GeoPackedNode *nodes = __atomic_load_n(&f.cache.packedNodes, __ATOMIC_ACQUIRE);
    if (nodes)
      RayTraceSurfacesFlat(&q, nodes, f.cache.packedSurfaces);
    else
      RayTraceSurfacesLinked(&q, __atomic_load_n(&f.cache.rootNode, __ATOMIC_ACQUIRE));
    hits += (i / 6) % 2 == 0 && q.hit.surface != nullptr;
    if (limit && GeoCacheMemoryUsage(&f.cache) > f.cache.memLimit)
      GeoCacheEnforceSize(&f.cache);
  }
  if (!limit)
    f.whole = GeoCacheMemoryUsage(&f.cache);
  CkptEnd();
  return hits;
}

void BM_FrameUnderLimit(benchmark::State &state) {
  LimitFrame &f = TheLimitFrame();
  if (!f.ok) {
    state.SkipWithError("the render system did not start");
    return;
  }
  const int64_t divisor = state.range(0);
  gParts.shift = state.range(1) ? 0.0f : 0.5f;
  if (!f.whole)
    TraceUnderLimit(f, 0);
  const uint64_t limit = divisor ? f.whole / (uint64_t)divisor : 0;
  int hits = 0;
  gParts.samplings = gParts.fed = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(hits = TraceUnderLimit(f, limit));
  state.counters["samplings"] = (double)gParts.samplings / (double)state.iterations();
  state.counters["parts fed"] = (double)gParts.fed / (double)state.iterations();
  if (hits != kLimitRays * kLimitRays)
    state.SkipWithError("a camera ray missed the field");
  state.counters["MB limit"] = (double)limit / 1048576.0;
}
BENCHMARK(BM_FrameUnderLimit)
    ->Args({0, 1})
    ->Args({4, 1})
    ->Args({4, 0})
    ->ArgNames({"limit", "fit"})
    ->Unit(benchmark::kMillisecond);


// ---- Event tracking on 10,000 surfaces ------------------------------------------------------------

const int kTracked = 10000;

struct Tracked {
  bool ok = false;
  Tableau *tableau = nullptr;
  std::vector<Element> elts{(size_t)kTracked};
  std::vector<XObject> objects;
  GeoCache cache;
};

// The same element type as the lazy frame's, one small box each, no triangles (nothing is built).
Tracked &TheTracked() {
  static Tracked t;
  if (t.ok || t.tableau)
    return t;
  Frame &f = TheFrame();
  if (!f.ok)
    return t;
  memset(&t.cache, 0, sizeof t.cache);
  if (CKPT_BEGIN())
    return t;
  t.tableau = TableauCreate(0.0f, 1.0f);
  for (int i = 0; i < kTracked; i++) {
    Element &m = t.elts[(size_t)i];
    const float x = (float)(i % 100), y = (float)(i / 100);
    const float box[6] = {x, y, 0, x + 0.5f, y + 0.5f, 0.5f};
    memcpy(m.box, box, sizeof box);
    t.objects.push_back(XObjectAllocate("bench.lazySurface", &m, NULL));
    TableauAddElement(t.tableau, t.objects.back(), NULL);
  }
  TableauEnableEvents(t.tableau, 1);
  GeoCacheAttachTableau(&t.cache, t.tableau, 1);
  GeoCacheGetRootSurfaces(&t.cache, f.settings, NULL);
  GeoCacheInit(&t.cache);
  CkptEnd();
  t.ok = t.cache.nSrfs == kTracked && t.cache.listening;
  return t;
}

void BM_TrackedTransformEvent(benchmark::State &state) {
  Tracked &t = TheTracked();
  if (!t.ok) {
    state.SkipWithError("no tracking cache");
    return;
  }
  int32_t i = 0;
  for (auto _ : state) {
    TableauElt *e = TableauEltByIndex(t.tableau, TABLEAU_SURFACE, i++ % kTracked);
    if (CKPT_BEGIN()) {
      state.SkipWithError("the event raised");
      break;
    }
    TableauEltEvent(t.tableau, e, TBXe_XFRM);
    CkptEnd();
  }
}
BENCHMARK(BM_TrackedTransformEvent)->Unit(benchmark::kMicrosecond);

void BM_TrackedRemoveAndAdd(benchmark::State &state) {
  Tracked &t = TheTracked();
  if (!t.ok) {
    state.SkipWithError("no tracking cache");
    return;
  }
  int32_t i = 0;
  for (auto _ : state) {
    TableauElt *e = TableauEltByIndex(t.tableau, TABLEAU_SURFACE, (i++ * 7919) % kTracked);
    XObject o = XObjectAddRef(TableauEltObject(e));
    if (CKPT_BEGIN()) {
      state.SkipWithError("the events raised");
      break;
    }
    TableauRemoveElement(t.tableau, e);
    TableauAddElement(t.tableau, o, NULL);
    CkptEnd();
    XObjectRelease(o);
  }
  if (t.cache.nSrfs != kTracked)
    state.SkipWithError("the cache lost count of its surfaces");
}
BENCHMARK(BM_TrackedRemoveAndAdd)->Unit(benchmark::kMicrosecond);

void BM_TrackedRebuild(benchmark::State &state) {
  Tracked &t = TheTracked();
  Frame &f = TheFrame();
  if (!t.ok) {
    state.SkipWithError("no tracking cache");
    return;
  }
  GeoCache fresh;
  memset(&fresh, 0, sizeof fresh);
  for (auto _ : state) {
    if (CKPT_BEGIN()) {
      state.SkipWithError("the collection raised");
      break;
    }
    GeoCacheClear(&fresh);
    GeoCacheAttachTableau(&fresh, t.tableau, 0);
    GeoCacheGetRootSurfaces(&fresh, f.settings, NULL);
    GeoCacheInit(&fresh);
    CkptEnd();
  }
  if (CKPT_BEGIN() == 0) {
    GeoCacheClear(&fresh);
    CkptEnd();
  }
}
BENCHMARK(BM_TrackedRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
