// Refinement and displacement of segments.
//
// BM_GeoRefine: an octahedron of radius 1 refined against a camera at 6
// units until no pass splits an edge (arg: ten times the rate; 18 and 9 give
// about 8k and 32k triangles), in output triangles per second, beside
// BM_UniformSubdivideAbsl, a uniform 1-to-4 midpoint subdivision of the same
// octahedron to a similar number of triangles (6 and 7 levels) with an absl::flat_hash_map
// edge map (arg: levels).  BM_GeoSegmentDisplace: a 256 x 256 grid moved by a
// slice that answers a fixed offset along the normal, in vertices per second,
// beside BM_PlainDisplace, a loop moving the same vertices along their
// normals by precomputed heights.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/zone.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>

#include "../rndr/geocache_private.h"
#include "shadebench.h"

namespace {

// Builds small triangle meshes directly in the tessellator's segment structures and times two of
// its stages, refinement and displacement, each beside a hand-written loop over plain vectors. A
// Held owns the cache, surface and frame of one iteration: Mesh turns point and index lists into
// linked vertices and polygons, the benchmark runs its stage on them, and the destructor gives the
// geometry back. Timing is paused around building and teardown, so only the stage is counted. Mesh
// points the motion of every vertex at this one vector, so it has to stay zero.
float gZero[3] = {0, 0, 0};

// A cache on its shared slot with one surface, as the render holds them.
struct Held {
  GeoCache cache;
  GeoSurface surface;
  RenderSettings frame;
  Held() {
    memset(&cache, 0, sizeof cache);
    memset(&surface, 0, sizeof surface);
    memset(&frame, 0, sizeof frame);
    cache.useSharedSlot = 1;
    // The surface points into this same object, so a Held has to stay where it was made; the
    // benchmarks keep it on the heap and pass only its address.
    surface.cache = &cache;
    surface.frame = &frame;
    surface.refPool = BZCreateMT(12);
    surface.vfPool = BZCreateMT(20);
    surface.featurePool = BZCreateMT(4);
    // The camera stands at (0.3, 0, 6) and looks down -z. A half angle with cosine 0.8 is about 37
    // degrees, while the octahedron of radius 1 reaches only some 13 degrees from the axis, so it
    // lies wholly in view.
    frame.viewForward[2] = -1.0f;
    frame.cosHalfDiagonal = 0.8f;
    frame.pixelAngle = 0.002f;
    frame.dispRatio = 4.0f;
    frame.cameraPos[0][0] = 0.3;
    frame.cameraPos[0][2] = 6.0;
  }
  ~Held() {
    // The geometry is released while the slot's blocks still exist; the blocks go last.
    GeoSurfaceReleaseGeometry(&surface);
    GeoSlotFreeBlocks(&cache.sharedSlot);
  }
  // Needs at least one point, because v.back() is read after the loop, and triangle indices that
  // lie inside pts. It overwrites surface.segments, so a Held takes one mesh. With radial set, a
  // normal is the point divided by its length, which rules out a point at the origin; otherwise it
  // is +z.
  GeoSegment *Mesh(const std::vector<std::array<float, 3>> &pts, const std::vector<std::array<int, 3>> &tris,
                   bool radial) {
    GeoSegment *g = (GeoSegment *)StdAlloc(sizeof(GeoSegment));
    g->surface = &surface;
    g->flags = 3;
    surface.segments = g;
    std::vector<GeoVert *> v;
    for (const auto &p : pts) {
      GeoVert *x = GeoVertAlloc(&cache);
      memcpy(x->pos, p.data(), 12);
      memcpy(x->base, p.data(), 12);
      // ref aliases pos, so a later move of pos shows through ref too, while base keeps its own
      // copy of the starting place.
      x->ref = x->pos;
      x->motion = gZero;
      const float len = radial ? sqrtf(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) : 1.0f;
      for (int k = 0; k < 3; k++)
        x->normal[k] = radial ? p[k] / len : (k == 2 ? 1.0f : 0.0f);
      (v.empty() ? g->firstVert : v.back()->next) = x;
      // v keeps the vertices in input order so that the triangles can turn an index into a
      // pointer; the segment itself knows them only as a chain through next.
      v.push_back(x);
    }
    g->lastVert = v.back();
    GeoPoly *last = nullptr;
    for (const auto &t : tris) {
      GeoPoly *p = GeoPolyAlloc(&cache);
      for (int k = 0; k < 3; k++)
        p->v[k] = v[t[k]];
      (last ? last->next : g->firstPoly) = p;
      last = p;
    }
    g->lastPoly = last;
    g->nVrts = (int32_t)v.size();
    g->nPols = (int32_t)tris.size();
    return g;
  }
};

const std::vector<std::array<float, 3>> kOctPts = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0},
                                                    {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
const std::vector<std::array<int, 3>> kOctTris = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                                                   {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};

void BM_GeoRefine(benchmark::State &state) {
  if (!StartShadeBenchRun(state))
    return;
  volatile double triangles = 0;  // read after the frames below
  for (auto _ : state) {
    state.PauseTiming();
    Held *h = new Held;
    h->frame.dispRate = 0.1f * (float)state.range(0);
    // Held is made before the checkpoint frame opens, so the failure branch still has a valid
    // pointer to delete.
    if (CKPT_BEGIN()) {
      state.SkipWithError("allocation failed");
      delete h;
      break;
    }
    GeoSegment *g = h->Mesh(kOctPts, kOctTris, true);
    // The passes move this cursor as they go, and its final value is stored back as lastVert
    // before the segment is torn down.
    GeoVert *cursor = g->lastVert;
    state.ResumeTiming();
    while (GeoSegmentSplitPass(g, &h->frame, &cursor)) {
    }
    state.PauseTiming();
    g->lastVert = cursor;
    triangles = triangles + g->nPols;
    CkptEnd();
    delete h;
    state.ResumeTiming();
  }
  state.counters["triangles"] = benchmark::Counter(triangles, benchmark::Counter::kIsRate);
  state.counters["per refinement"] = triangles / (double)state.iterations();
}
BENCHMARK(BM_GeoRefine)->Arg(18)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_UniformSubdivideAbsl(benchmark::State &state) {
  double triangles = 0;
  for (auto _ : state) {
    std::vector<std::array<float, 3>> pts = kOctPts;
    std::vector<std::array<int, 3>> tris = kOctTris;
    for (int64_t level = 0; level < state.range(0); level++) {
      // A fresh map for each level: the edges of the last level have been cut in two and their
      // keys are of no more use.
      absl::flat_hash_map<uint64_t, int> mids;
      // On a closed surface two triangles share each edge, so there are 3/2 as many edges as
      // triangles. The octahedron has 8 triangles and 12 edges, so the first level adds 12 points
      // to its 6 and ends with 32 triangles.
      mids.reserve(tris.size() * 3 / 2);
      auto mid = [&](int a, int b) {
        // The smaller index goes in the high half, so edge (2, 0) of one triangle and (0, 2) of
        // its neighbour give the same key and share one midpoint.
        const uint64_t key = a < b ? ((uint64_t)a << 32 | (uint32_t)b) : ((uint64_t)b << 32 | (uint32_t)a);
        // The size of pts before the push is the index the new point will get; when the edge is
        // already known, that value is dropped and the stored index returned.
        auto [it, fresh] = mids.try_emplace(key, (int)pts.size());
        if (fresh)
          pts.push_back({(pts[a][0] + pts[b][0]) * 0.5f, (pts[a][1] + pts[b][1]) * 0.5f,
                         (pts[a][2] + pts[b][2]) * 0.5f});
        return it->second;
      };
      std::vector<std::array<int, 3>> next;
      next.reserve(tris.size() * 4);
      for (const auto &t : tris) {
        const int ab = mid(t[0], t[1]), bc = mid(t[1], t[2]), ca = mid(t[2], t[0]);
        // Three corner triangles and the middle one, each listed in the turning direction of the
        // parent.
        next.push_back({t[0], ab, ca});
        next.push_back({ab, t[1], bc});
        next.push_back({ca, bc, t[2]});
        next.push_back({ab, bc, ca});
      }
      tris.swap(next);
    }
    triangles += (double)tris.size();
    benchmark::DoNotOptimize(pts.data());
  }
  state.counters["triangles"] = benchmark::Counter(triangles, benchmark::Counter::kIsRate);
  state.counters["per refinement"] = triangles / (double)state.iterations();
}
BENCHMARK(BM_UniformSubdivideAbsl)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond);

// Answers 0.01 times the sample's normal; on the flat grid that is (0, 0, 0.01), the same move
// BM_PlainDisplace makes.
KxResult FixedOffset(XObject, GV *sample) {
  const float *n = SVSurfNormalPacket(sample)->wNorm0;
  SVPktDisplace *d = SVDisplace(sample);
  for (int i = 0; i < 3; i++)
    d->dispVector[i] = 0.01f * n[i];
  return 0;
}
XCOMMethod gOffsetMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)FixedOffset};

const int kGrid = 256;

void Grid(std::vector<std::array<float, 3>> *pts, std::vector<std::array<int, 3>> *tris) {
  for (int j = 0; j <= kGrid; j++)
    for (int i = 0; i <= kGrid; i++)
      pts->push_back({(float)i / kGrid, (float)j / kGrid, 0.0f});
  for (int j = 0; j < kGrid; j++)
    for (int i = 0; i < kGrid; i++) {
      // A row holds kGrid + 1 = 257 vertices, so the quad at i = 0, j = 1 starts at 257 and gives
      // triangles 257, 258, 515 and 257, 515, 514. Both run counter-clockwise seen from +z, in
      // keeping with the normals Mesh sets.
      const int a = j * (kGrid + 1) + i;
      tris->push_back({a, a + 1, a + kGrid + 2});
      tris->push_back({a, a + kGrid + 2, a + kGrid + 1});
    }
}

void BM_GeoSegmentDisplace(benchmark::State &state) {
  if (!StartShadeBenchRun(state))
    return;
  std::vector<std::array<float, 3>> pts;
  std::vector<std::array<int, 3>> tris;
  Grid(&pts, &tris);
  XObject slice = ShadeBenchSlice("bench.offset", gOffsetMethods);
  XObject type = VTypeAllocate("sample");
  for (const char *p : {"sample.position", "sample.ray", "surface.normal", "displace", "sample.xfrm", "geometry"})
    VTypeAddPacket(type, p, VTYPE_WRITE | VTYPE_READ);
  static int element;
  volatile double verts = 0;  // read after the frames below
  for (auto _ : state) {
    state.PauseTiming();
    Held *h = new Held;
    h->surface.vtype = type;
    h->surface.displaceSlice = slice;
    h->surface.displaceDist = 0.1f;
    h->surface.elt = reinterpret_cast<TableauElt *>(&element);  // never read: the segment is loaded
    if (CKPT_BEGIN()) {
      state.SkipWithError("allocation failed");
      h->surface.displaceSlice = nullptr;
      h->surface.vtype = nullptr;
      delete h;
      break;
    }
    GeoSegment *g = h->Mesh(pts, tris, false);
    GeoSegFlagsSet(g, GEOSf_TESSELLATED);  // displacement only
    state.ResumeTiming();
    GeoSegmentDisplace(g, &h->surface, nullptr, 0);
    state.PauseTiming();
    CkptEnd();
    verts = verts + g->nVrts;
    // The slice and type serve all iterations and are released once after the loop, so the surface
    // lets go of them before its geometry is released.
    h->surface.displaceSlice = nullptr;
    h->surface.vtype = nullptr;
    h->surface.elt = nullptr;
    delete h;
    state.ResumeTiming();
  }
  XObjectRelease(slice);
  XObjectRelease(type);
  state.counters["vertices"] = benchmark::Counter(verts, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GeoSegmentDisplace)->Unit(benchmark::kMillisecond);

void BM_PlainDisplace(benchmark::State &state) {
  std::vector<std::array<float, 3>> pts, base, normal;
  std::vector<std::array<int, 3>> tris;
  Grid(&base, &tris);
  normal.assign(base.size(), {0.0f, 0.0f, 1.0f});
  std::vector<float> height(base.size(), 0.01f);
  pts = base;
  double verts = 0;
  for (auto _ : state) {
    // Positions are computed from base, not from the last result, so every iteration does the same
    // work and the grid does not drift.
    for (size_t i = 0; i < pts.size(); i++)
      for (int k = 0; k < 3; k++)
        pts[i][k] = base[i][k] + height[i] * normal[i][k];
    benchmark::DoNotOptimize(pts.data());
    verts += (double)pts.size();
  }
  state.counters["vertices"] = benchmark::Counter(verts, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainDisplace)->Unit(benchmark::kMillisecond);

}  // namespace
