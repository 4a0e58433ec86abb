// ctest label: thread
// Rays from many threads at once through a cache of lazy surfaces: every
// surface and segment the rays reach is built once, by whichever thread
// gets there first, and every ray finds what it finds when one thread
// traces them all, which is what numpy's ray casting of the same triangles
// finds.  The ThreadSanitizer run takes this file.
#include <math.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/xcom.h>
#include <talmor/ikxmesh.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "tblxtest.h"
#include "tracescene.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartGeometryProgram, StopGeometryProgram, true);

const int kSide = 8;                 // surfaces on a kSide x kSide grid of cells
const int kSurfaces = kSide * kSide;
const float kCell = 3.0f;            // cell pitch; each surface fills [-1, 1]^3 of its cell
const int kRays = 64;                // rays per side of the grid looking down

// What one ray found: the surface's place in the cache, the distance, the
// triangle's first corner.
struct Hit {
  int32_t surface = -1;
  float t = 0.0f;
  float corner[3] = {0, 0, 0};
  bool operator==(const Hit &o) const {
    return surface == o.surface && (surface < 0 || (t == o.t && !memcmp(corner, o.corner, sizeof corner)));
  }
};

// 64 mock surface elements, each a few large random triangles in its cell.
struct LazyScene {
  GeoCache cache;
  RenderSettings frame;
  Tableau *tableau = nullptr;
  std::vector<MockElt> elts{(size_t)kSurfaces};
  std::vector<XObject> objects;
  std::vector<GeoSurface *> surfaces;

  explicit LazyScene(uint32_t accelFlags) {
    memset(&cache, 0, sizeof cache);
    memset(&frame, 0, sizeof frame);
    frame.accelFlags = accelFlags;
    EXPECT_EQ(Catch([&] { tableau = TableauCreate(0.0f, 1.0f); }), 0);
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < kSurfaces; i++) {
      MockElt &m = elts[(size_t)i];
      const float cx = kCell * (float)(i % kSide), cy = kCell * (float)(i / kSide);
      const float box[6] = {cx - 1, cy - 1, -1, cx + 1, cy + 1, 1};
      memcpy(m.box, box, sizeof box);
      for (int t = 0; t < 3 * (12 + i % 5); t++) {
        m.triangles.push_back(cx + u(rng));
        m.triangles.push_back(cy + u(rng));
        m.triangles.push_back(u(rng));
      }
      objects.push_back(MakeElementObject(1u << TABLEAU_SURFACE, &m));
      EXPECT_EQ(Catch([&] { TableauAddElement(tableau, objects.back(), NULL); }), 0);
    }
    EXPECT_EQ(Catch([&] {
                GeoCacheAttachTableau(&cache, tableau, 0);
                GeoCacheGetRootSurfaces(&cache, &frame, NULL);
                GeoCacheInit(&cache);
              }),
              0);
    for (GeoSurface *s = cache.firstSurface; s; s = s->next) {
      s->flags1 |= GEOf1_TWO_SIDED;  // the random triangles face either way
      surfaces.push_back(s);
    }
  }
  ~LazyScene() {
    EXPECT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
    EXPECT_EQ(Catch([&] { TableauDestroy(tableau); }), 0);
    for (XObject o : objects)
      XObjectRelease(o);
  }

  int32_t IndexOf(const GeoSurface *s) const {
    for (size_t i = 0; i < surfaces.size(); i++)
      if (surfaces[i] == s)
        return (int32_t)i;
    return -2;
  }

  // Ray r of the grid, straight down from above the cells, as the traversal walks it: the
  // cache-level hierarchy made on first need, surfaces and segments built as reached.
  static void Ray(int r, float o[3], float d[3]) {
    const float span = kCell * (float)kSide;
    o[0] = -1.5f + span * ((float)(r % kRays) + 0.5f) / (float)kRays;
    o[1] = -1.5f + span * ((float)(r / kRays) + 0.5f) / (float)kRays;
    o[2] = 10.0f;
    d[0] = d[1] = 0.0f, d[2] = -1.0f;
  }

  Hit Trace(int r) {
    float o[3], d[3];
    Ray(r, o, d);
    Hit h;
    if (Catch([&] { GeoCacheOptimize(&cache); }) != 0) {
      h.surface = -3;
      return h;
    }
    TraceRay q;
    InitTraceQuery(&q, o, d, RAYf_CAMERA);
    const GeoPackedNode *nodes = __atomic_load_n(&cache.packedNodes, __ATOMIC_ACQUIRE);
    if (nodes)
      RayTraceSurfacesFlat(&q, nodes, cache.packedSurfaces);
    else
      RayTraceSurfacesLinked(&q, __atomic_load_n(&cache.rootNode, __ATOMIC_ACQUIRE));
    if (q.hit.surface) {
      h.surface = IndexOf(q.hitSurface);
      h.t = q.tFar;
      memcpy(h.corner, q.hit.vertices[0]->pos, sizeof h.corner);
    }
    return h;
  }
};

// numpy: per ray the nearest triangle's surface (-1 for none), its distance,
// and 1 where the comparison is left out (a candidate within 1e-4
// barycentric of an edge, or a second one within 1e-6 relative of it).
const char *const kPyCast = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
pos = 0
def take(n):
    global pos
    r = d[pos:pos + n]; pos += n; return r
ns = int(take(1)[0]); tris = []; owner = []
for i in range(ns):
    n = int(take(1)[0]); tris.append(take(9 * n).reshape(n, 3, 3)); owner += [i] * n
T = np.concatenate(tris); owner = np.array(owner)
nr = int(take(1)[0]); R = take(6 * nr).reshape(nr, 6)
e1 = T[:, 1] - T[:, 0]; e2 = T[:, 2] - T[:, 0]
for o, dd in zip(R[:, :3], R[:, 3:]):
    p = np.cross(dd, e2); det = np.einsum('ij,ij->i', e1, p)
    ok = np.abs(det) > 1e-15
    inv = np.where(ok, 1.0 / np.where(ok, det, 1.0), 0.0)
    s = o - T[:, 0]; u = np.einsum('ij,ij->i', s, p) * inv
    q = np.cross(s, e1); v = (q @ dd) * inv; t = np.einsum('ij,ij->i', e2, q) * inv
    w = 1 - u - v
    near = ok & (u >= -1e-4) & (v >= -1e-4) & (w >= -1e-4) & (t > 1e-4)
    hit = ok & (u >= 0) & (v >= 0) & (w >= 0) & (t > 1e-4)
    if not hit.any():
        print(-1, 0, int(near.any())); continue
    k = int(np.argmin(np.where(hit, t, np.inf)))
    other = np.where(near, t, np.inf); other[k] = np.inf
    edge = min(u[k], v[k], w[k]) < 1e-4 or other.min() <= t[k] * (1 + 1e-6)
    print(owner[k], t[k], int(edge))
)PY";

// The rays traced while another thread holds the cache lock, by threads of the thread layer.
struct HeldRun {
  LazyScene *scene;
  const std::vector<Hit> *one;
  std::atomic<int> ready{0}, held{0}, done{0}, wrong{0};
  bool doneUnderLock = false;
};

int32_t HeldTracer(MTThread self, void *) {
  HeldRun *run = (HeldRun *)MTThreadGetArg(self, 0);
  const int t = (int)(intptr_t)MTThreadGetArg(self, 1);
  if (Catch([&] { GeoSlotFor(&run->scene->cache); }) != 0)  // its slot, before the lock is held
    run->wrong++;
  run->ready++;
  while (!run->held.load())
    std::this_thread::yield();
  for (int k = 0; k < kRays * kRays; k++) {
    const int r = (k + t * 977) % (kRays * kRays);
    if (!(run->scene->Trace(r) == (*run->one)[(size_t)r]))
      run->wrong++;
  }
  run->done++;
  return 0;
}

TEST(GeoTraceThreads, LazySurfacesAreBuiltOnceAndEveryRayHitsWhatOneThreadFinds) {
  const int nThreads = 2 * (MTSysNumProcessors() + 1);
  for (uint32_t accel : {0u, 0x1C00u}) {  // linked and packed hierarchies at every level
    SCOPED_TRACE(accel);
    std::vector<Hit> one((size_t)(kRays * kRays));
    int64_t oneCorners = 0, oneVerts = 0;
    {
      LazyScene s(accel);
      for (int r = 0; r < kRays * kRays; r++)
        one[(size_t)r] = s.Trace(r);
      oneCorners = s.cache.cornerBytes;
      oneVerts = s.cache.vertBytes;
    }
    size_t hits = 0;
    for (const Hit &h : one) {
      ASSERT_GE(h.surface, -1);
      hits += h.surface >= 0;
    }
    ASSERT_GT(hits, one.size() / 8);  // the grid sees the triangles
    if (accel == 0) {  // the same triangles and rays cast by numpy
      LazyScene f(accel);
      std::string in = std::to_string(kSurfaces);
      for (int i = 0; i < kSurfaces; i++) {
        ASSERT_EQ(f.surfaces[(size_t)i]->elt, TableauEltByIndex(f.tableau, TABLEAU_SURFACE, i));
        const std::vector<float> &t = f.elts[(size_t)i].triangles;
        std::vector<double> v(t.begin(), t.end());
        in += " " + std::to_string(t.size() / 9) + " ";
        AppendNumbers(&in, v.data(), v.size());
      }
      in += " " + std::to_string(kRays * kRays) + " ";
      for (int r = 0; r < kRays * kRays; r++) {
        float o[3], dd[3];
        LazyScene::Ray(r, o, dd);
        const double ray[6] = {o[0], o[1], o[2], dd[0], dd[1], dd[2]};
        AppendNumbers(&in, ray, 6);
        in += " ";
      }
      std::vector<double> want = RunPythonOracle(kPyCast, in);
      ASSERT_EQ(want.size(), 3 * one.size());
      size_t compared = 0, wrong = 0;
      for (size_t r = 0; r < one.size(); r++) {
        const double *w = &want[3 * r];
        if (w[2] != 0)
          continue;
        compared++;
        const bool same = one[r].surface == (int32_t)w[0] &&
                          (w[0] < 0 || fabs(one[r].t - w[1]) <= 1e-5 * w[1]);
        if (!same && wrong++ < 5)
          ADD_FAILURE() << "ray " << r << ": surface " << one[r].surface << " at " << one[r].t
                        << ", numpy " << w[0] << " at " << w[1];
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_GT(compared, one.size() * 9 / 10);
    }

    LazyScene s(accel);
    std::vector<Hit> many((size_t)(kRays * kRays));
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; t++)
      threads.push_back(EngineThread([&, t] {
        while (!go.load())
          std::this_thread::yield();
        // Every thread walks every ray, each from its own starting point.
        for (int k = 0; k < kRays * kRays; k++) {
          const int r = (k + t * 977) % (kRays * kRays);
          Hit h = s.Trace(r);
          if (t == 0)
            many[(size_t)r] = h;
          else if (!(h == one[(size_t)r]))
            many[(size_t)r].surface = -4;  // a thread saw something else
        }
      }));
    go = 1;
    for (auto &t : threads)
      t.join();
    size_t differ = 0;
    for (size_t r = 0; r < one.size(); r++)
      differ += !(many[r] == one[r]);
    EXPECT_EQ(differ, 0u);
    std::vector<bool> reached((size_t)kSurfaces, false);
    for (const Hit &h : one)
      if (h.surface >= 0)
        reached[(size_t)h.surface] = true;
    for (int i = 0; i < kSurfaces; i++) {
      SCOPED_TRACE(i);
      EXPECT_LE(s.elts[(size_t)i].samples.load(), 1);
      if (reached[(size_t)i]) {
        EXPECT_EQ(s.elts[(size_t)i].samples.load(), 1);
      }
    }
    // A segment built twice would count its vertices and corner table twice.
    EXPECT_EQ(s.cache.cornerBytes, oneCorners);
    EXPECT_EQ(s.cache.vertBytes, oneVerts);

    // Again, the surfaces made first and the cache lock then held by another thread from
    // before the first ray to after the last: every segment is built without the lock, once,
    // and the rays find the same.  The tracing threads are the thread layer's, as a render's
    // workers are.  (A build that waited for the lock would keep them until the holder gives
    // up, after two minutes.)  Once more with free build nodes and items in the shared slot,
    // as an eviction leaves them: the builds take none of them (the lock guards that slot).
    for (const bool sharedFree : {false, true}) {
      SCOPED_TRACE(sharedFree ? "free records in the shared slot" : "an empty shared slot");
      LazyScene h(accel);
      ASSERT_EQ(Catch([&] {
                  for (GeoSurface *f : h.surfaces)
                    GeoSurfaceValidate(f);
                  GeoCacheOptimize(&h.cache);
                  if (sharedFree) {
                    h.cache.useSharedSlot = 1;
                    GeoMultFree(&h.cache, GeoMultAlloc(&h.cache));
                    GeoItemListFree(&h.cache, GeoItemAlloc(&h.cache));
                    h.cache.useSharedSlot = 0;
                  }
                }),
                0);
      GeoMult *const sharedNodes = h.cache.sharedSlot.freeNodes;
      GeoItem *const sharedItems = h.cache.sharedSlot.freeItems;
      ASSERT_EQ(sharedNodes != nullptr, sharedFree);
      ASSERT_EQ(sharedItems != nullptr, sharedFree);
      HeldRun run{&h, &one};
      std::thread holder = EngineThread([&] {
        while (run.ready.load() < nThreads)
          std::this_thread::yield();
        GeoCacheLock();
        run.held = 1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (run.done.load() < nThreads && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        run.doneUnderLock = run.done.load() == nThreads;
        GeoCacheUnlock();
      });
      std::vector<MTThread> tracers((size_t)nThreads);
      for (int t = 0; t < nThreads; t++)
        ASSERT_EQ(Catch([&] {
                    tracers[(size_t)t] = MTThreadCreate(HeldTracer, nullptr, 0);
                    MTThreadSetArgs(tracers[(size_t)t], 2, &run, (void *)(intptr_t)t);
                    MTThreadRun(tracers[(size_t)t]);
                  }),
                  0);
      for (MTThread t : tracers) {
        MTThreadWait(t);
        MTThreadDestroy(t);
      }
      holder.join();
      EXPECT_TRUE(run.doneUnderLock);
      EXPECT_EQ(run.wrong.load(), 0);
      EXPECT_EQ(h.cache.cornerBytes, oneCorners);
      EXPECT_EQ(h.cache.sharedSlot.freeNodes, sharedNodes);
      EXPECT_EQ(h.cache.sharedSlot.freeItems, sharedItems);
    }
  }
}

}  // namespace
