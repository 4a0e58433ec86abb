// ctest label: thread (its workers evict and reload under ThreadSanitizer)
// The geometry cache's segments: the optimisation drivers at the three
// levels (exact corner tables, one published form, empty and aborted
// cases, UV extents), eviction oldest load first under the memory limit,
// the weld against a Python model of the 256-bucket rule, generation and
// reload from a Tableau (reloaded vertices bit-identical), slots for more
// threads than processors, and allocation failures through the drivers.
// Last, the cache dump parsed by Python's regular expressions.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/workq.h>
#include <brevik/xcom.h>
#include <brevik/zone.h>
#include <talmor/ikxmesh.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "boxtreewalk.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartGeometryProgram, StopGeometryProgram, true);

using Prim = std::array<uint32_t, 3>;

// A bare cache on its shared slot with one surface whose parts are fed
// through the sampling callbacks.
struct Bare {
  GeoCache cache;
  GeoSurface surface;
  RenderSettings frame;
  GeoSampleCtx ctx;

  explicit Bare(int32_t nFeat = 0, bool pools = true) {
    memset(&cache, 0, sizeof cache);
    memset(&frame, 0, sizeof frame);
    memset(&ctx, 0, sizeof ctx);
    cache.useSharedSlot = 1;
    cache.segmentLeafMin = cache.segmentPolyMin = cache.surfaceSegMin = 1 << 30;
    InitSurface(&surface, nFeat, pools);
    ctx.frame = &frame;
    ctx.cache = &cache;
    ctx.surface = &surface;
  }
  ~Bare() {
    GeoSurfaceReleaseGeometry(&surface);
    GeoSlotFreeBlocks(&cache.sharedSlot);
  }
  void InitSurface(GeoSurface *s, int32_t nFeat, bool pools = true) {
    memset(s, 0, sizeof *s);
    s->cache = &cache;
    s->frame = &frame;
    s->nFeat = nFeat;
    s->radiusOffset = s->paramLengthOffset = -1;
    if (pools)
      MakePools(s);
  }
  void MakePools(GeoSurface *s) {
    s->refPool = BZCreateMT(12);
    s->vfPool = BZCreateMT(20);
    s->featurePool = BZCreateMT(4 * (size_t)std::max(s->nFeat, 1));
  }
  // One part: its points (12 + nFeat floats each) and primitives, welded.
  // With runs set, the points and the primitives go as one run each (GeoSampleAddVertices,
  // GeoSampleAddPrimitives), from arrays the record holds (so freed with it after a raise),
  // each exactly as long as its run (a read past its end is the sanitiser's to see).
  bool runs = false;
  std::vector<const float *> runValues;
  std::vector<uint32_t> runCorners;
  GeoSegment *Part(uint32_t id, int32_t vpp, const std::vector<std::vector<float>> &pts,
                   const std::vector<Prim> &prims) {
    if (runs) {
      runValues.clear();
      runCorners.clear();
      for (const auto &p : pts)
        runValues.push_back(p.data());
      for (const Prim &q : prims)
        runCorners.insert(runCorners.end(), q.begin(), q.end());
      runValues.shrink_to_fit();
      runCorners.shrink_to_fit();
    }
    GeoSampleBeginSegment(&ctx, NULL, id, vpp);
    if (runs) {
      GeoSampleAddVertices(&ctx, runValues.data(), (uint32_t)pts.size());
      GeoSampleAddPrimitives(&ctx, runCorners.data(), (uint32_t)prims.size());
    } else {
      for (const auto &p : pts)
        GeoSampleAddVertex(&ctx, p.data());
      for (const Prim &q : prims)
        GeoSampleAddPrimitive(&ctx, q[0], q[1], q[2]);
    }
    GeoSegment *g = ctx.current;
    GeoSegmentWeld(g);
    ctx.current = NULL;
    ctx.surface->nVrts += g->nVrts;
    ctx.surface->nPols += g->nPols;
    return g;
  }
};

void DeleteBare(Bare *b) { delete b; }

std::vector<float> Point(float x, float y, float z, const std::vector<float> &features = {}) {
  std::vector<float> v(12, 0.0f);
  v[0] = v[3] = x, v[1] = v[4] = y, v[2] = v[5] = z;
  v[8] = 1.0f;
  v.insert(v.end(), features.begin(), features.end());
  return v;
}

// n random small triangles as 3n points and n primitives.
void RandomTriangles(size_t n, uint32_t seed, std::vector<std::vector<float>> *pts,
                     std::vector<Prim> *prims) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), e(-0.05f, 0.05f);
  for (size_t i = 0; i < n; i++) {
    const float c[3] = {u(rng), u(rng), u(rng)};
    for (int k = 0; k < 3; k++)
      pts->push_back(Point(c[0] + e(rng), c[1] + e(rng), c[2] + e(rng)));
    prims->push_back({(uint32_t)(3 * i), (uint32_t)(3 * i + 1), (uint32_t)(3 * i + 2)});
  }
}

std::vector<GeoVert *> Vertices(const GeoSegment *g) {
  std::vector<GeoVert *> v;
  for (GeoVert *p = g->firstVert; p; p = p->next)
    v.push_back(p);
  return v;
}

// Leaf runs of a packed segment tree: (start, count) of every leaf lane.
void PackedLeaves(const GeoPackedNode *nodes, uint32_t i, std::vector<std::pair<uint32_t, uint32_t>> *out,
                  std::set<uint32_t> *seen) {
  if (!seen->insert(i).second)
    return;
  for (int l = 0; l < 4; l++) {
    if (nodes[i].count[l])
      out->push_back({nodes[i].child[l], nodes[i].count[l]});
    else if (nodes[i].minX[l] <= nodes[i].maxX[l])
      PackedLeaves(nodes, nodes[i].child[l], out, seen);
  }
}

void BuildLeaves(const GeoMult *n, const GeoSegment *g, std::vector<std::pair<uint32_t, uint32_t>> *out) {
  for (int l = 0; l < 4; l++) {
    if (n->count[l])
      out->push_back({(uint32_t)((GeoVert *const *)n->child[l] - g->corners), n->count[l]});
    else if (n->child[l])
      BuildLeaves((const GeoMult *)n->child[l], g, out);
  }
}

TEST(GeoSegmentOptimize, EitherFormHoldsEveryPolygonOnceInAnExactCornerTable) {
  struct Case {
    int32_t vpp;
    bool packed;
    size_t n;
  } cases[] = {{3, false, 400}, {3, true, 400}, {3, true, 1}, {2, true, 10}, {2, false, 10}, {1, true, 7}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.vpp) + (k.packed ? " packed" : " build") + " n=" + std::to_string(k.n));
    Bare b;
    b.frame.accelFlags = k.packed ? 0x1000u : 0u;
    std::vector<std::vector<float>> pts;
    std::vector<Prim> prims;
    if (k.vpp == 3) {
      RandomTriangles(k.n, 7 + (uint32_t)k.n, &pts, &prims);
    } else {
      for (size_t i = 0; i < k.n * (size_t)k.vpp; i++)
        pts.push_back(Point((float)i, 0.5f * (float)i, 0.0f));
      for (size_t i = 0; i < k.n; i++)
        prims.push_back({(uint32_t)(k.vpp * i), (uint32_t)(k.vpp * i + k.vpp - 1), 0});
    }
    GeoSegment *g = b.Part(0, k.vpp, pts, prims);
    const std::vector<GeoVert *> verts = Vertices(g);
    ASSERT_EQ(Catch([&] { GeoSegmentOptimize(g); }), 0);
    const int E = k.vpp == 3 ? 3 : 2;
    EXPECT_EQ(g->nPols, (int32_t)k.n);
    EXPECT_TRUE(g->firstPoly == NULL && g->lastPoly == NULL);
    EXPECT_EQ(b.cache.polyBytes, 0) << "the polygons went back";
    // A triangle table carries its leaf block after it: 144 bytes per four
    // triangles, 16-aligned, holding each triangle's three corners.
    const size_t table = 8 * E * k.n;
    EXPECT_EQ(b.cache.cornerBytes, (int64_t)(k.vpp == 3 ? (table + 15) / 16 * 16 + (k.n + 3) / 4 * 144 : table));
    const GeoLeafGroup *block = GeoSegmentLeafBlock(g, GeoSegFlags(g));
    ASSERT_EQ(block != nullptr, k.vpp == 3);
    for (size_t i = 0; block && i < k.n; i++) {
      const GeoLeafGroup &q = block[i / 4];
      GeoVert *const *c = g->corners + 3 * i;
      for (int a = 0; a < 3; a++) {
        ASSERT_EQ(q.v0[a][i % 4], c[0]->pos[a]);
        ASSERT_EQ(q.v1[a][i % 4], c[1]->pos[a]);
        ASSERT_EQ(q.v2[a][i % 4], c[2]->pos[a]);
      }
    }
    EXPECT_EQ(g->vrtIdx, (int32_t)(E * k.n));
    EXPECT_EQ(g->packedNodes != NULL, k.packed);
    EXPECT_EQ(g->rootNode != NULL, !k.packed);
    std::vector<std::pair<uint32_t, uint32_t>> leaves;
    std::set<uint32_t> seen;
    if (k.packed)
      PackedLeaves(g->packedNodes, 0, &leaves, &seen);
    else
      BuildLeaves(g->rootNode, g, &leaves);
    // Every polygon once: the corner tuples are the input's, as a multiset.
    std::multiset<std::vector<size_t>> want, got;
    for (const Prim &q : prims) {
      std::vector<size_t> t;
      for (int j = 0; j < E; j++)
        t.push_back(j < k.vpp ? q[j] : q[0]);
      want.insert(t);
    }
    uint32_t total = 0;
    for (auto [start, count] : leaves) {
      EXPECT_EQ(start % E, 0u) << "leaf indices count entries";
      for (uint32_t p = 0; p < count; p++) {
        std::vector<size_t> t;
        for (int j = 0; j < E; j++)
          t.push_back((size_t)(std::find(verts.begin(), verts.end(), g->corners[start + E * p + j]) -
                               verts.begin()));
        got.insert(t);
      }
      total += count;
    }
    EXPECT_EQ(total, (uint32_t)k.n);
    EXPECT_TRUE(want == got);
    // A second call finds the hierarchy; eviction gives everything back.
    const int32_t nodes = b.cache.nNodes;
    ASSERT_EQ(Catch([&] { GeoSegmentOptimize(g); }), 0);
    EXPECT_EQ(b.cache.nNodes, nodes);
    GeoSegmentFlushSafe(g);
    EXPECT_TRUE(!g->rootNode && !g->packedNodes && !g->corners && !g->firstVert);
    EXPECT_EQ(b.cache.cornerBytes, 0);
    EXPECT_EQ(b.cache.vertBytes, 0);
    EXPECT_EQ(b.cache.nodeBytes, 0);
    EXPECT_EQ(b.cache.nNodes, 0);
    EXPECT_EQ(GeoSegFlags(g) & (GEOSf_DISPLACED | GEOSf_BOUNDS_READY | GEOSf_TESSELLATED), 0);
  }
}

TEST(GeoSegmentOptimize, EmptyAbortedStrandAndUVSegments) {
  Bare b(2);
  // nPols 0: the empty box only with ready bounds.
  GeoSegment *e = b.Part(0, 3, {}, {});
  const float given[6] = {1, 2, 3, 4, 5, 6};
  memcpy(e->box, given, sizeof given);
  GeoSegmentBuildTree(e);
  EXPECT_EQ(memcmp(e->box, given, sizeof given), 0);
  GeoSegFlagsSet(e, GEOSf_BOUNDS_READY);
  GeoSegmentBuildTree(e);
  EXPECT_TRUE(e->box[0] == 1e16f && e->box[5] == -1e16f && e->boxMin4[1] == 1e16f &&
              e->boxMax4[2] == -1e16f && e->boxMax4[3] == 0.0f);

  // A render abort before the build leaves the segment without a hierarchy.
  std::vector<std::vector<float>> pts;
  std::vector<Prim> prims;
  RandomTriangles(20, 3, &pts, &prims);
  for (auto &p : pts)
    p.insert(p.end(), {0.0f, 0.0f});
  GeoSegment *g = b.Part(1, 3, pts, prims);
  int32_t abortWord = 1;
  b.cache.abortFlag = &abortWord;
  ASSERT_EQ(Catch([&] { GeoSegmentOptimize(g); }), 0);
  EXPECT_TRUE(!g->rootNode && !g->packedNodes && g->firstPoly);
  b.cache.abortFlag = NULL;

  // Strand boxes: both ends, moved and unmoved, grown by the wider radius.
  Bare s;
  s.surface.radiusOffset = 12;
  std::vector<float> p0 = Point(0, 0, 0), p1 = Point(1, 2, 3);
  p0.push_back(0.25f), p1.push_back(0.5f);
  p1[9] = -2.0f;  // motion
  GeoSegment *h = s.Part(0, 2, {p0, p1}, {{0, 1, 0}});
  GeoSegmentPolyBoxes(h);
  const float want[6] = {-1.0f - 0.5f, -0.5f, -0.5f, 1.5f, 2.5f, 3.5f};
  for (int k = 0; k < 6; k++)
    EXPECT_FLOAT_EQ(h->firstPoly->box[k], want[k]) << k;
  EXPECT_FLOAT_EQ(h->firstPoly->centroid[0], 0.0f);

  // UV space: the first feature pair, z exactly 0; extents.
  Bare u(2);
  u.surface.flags4 |= GEOf4_UV_GEO_SRF;
  GeoSegment *t = u.Part(0, 3,
                         {Point(9, 9, 9, {0.25f, 0.5f}), Point(9, 8, 7, {0.75f, 0.5f}),
                          Point(1, 1, 1, {0.5f, 1.0f}), Point(3, 3, 3, {0.5f, 1.0f})},
                         {{0, 1, 2}, {2, 3, 3}});
  GeoSegmentPolyBoxes(t);
  const float uv[6] = {0.25f, 0.5f, 0.0f, 0.75f, 1.0f, 0.0f};
  EXPECT_EQ(memcmp(t->firstPoly->box, uv, sizeof uv), 0);
  GeoSegmentUVExtent(t);
  EXPECT_EQ(GeoSegFlags(t) & GEOSf_UV_EXTENTS, GEOSf_UV_VALID);
  EXPECT_TRUE(t->uvMin[0] == 0.25f && t->uvMin[1] == 0.5f && t->uvMax[0] == 0.75f && t->uvMax[1] == 1.0f);
  GeoSegment *z = u.Part(1, 3, {Point(0, 0, 0, {0.5f, 0.5f}), Point(1, 0, 0, {0.5f, 0.7f}),
                                Point(0, 1, 0, {0.5f, 0.9f})},
                         {{0, 1, 2}});
  GeoSegmentUVExtent(z);
  EXPECT_EQ(GeoSegFlags(z) & GEOSf_UV_EXTENTS, GEOSf_UV_EMPTY);
  EXPECT_TRUE(z->uvMin[0] == 1e6f && z->uvMin[1] == 1e6f);
}

// A segment record with a box only (surface-level items).
GeoSegment *BoxSegment(GeoSurface *s, const float box[6]) {
  GeoSegment *g = (GeoSegment *)StdAlloc(sizeof(GeoSegment));
  memset(g, 0, sizeof *g);
  g->surface = s;
  memcpy(g->box, box, 6 * sizeof(float));
  return g;
}

bool AllLanesEmpty(const float *minX, const float *maxX) {
  for (int i = 0; i < 12; i++)
    if (minX[i] != 1e16f || maxX[i] != -1e16f)
      return false;
  return true;
}

TEST(GeoSurfaceOptimize, ValidBoxesEnterAndInvalidOnesLeaveEmptyLanes) {
  Bare b;
  const float inverted[6] = {0, 0, 0, 1, -1, 1};
  b.surface.segments = BoxSegment(&b.surface, inverted);
  b.surface.nSegs = 1;
  const int32_t ms = b.cache.surfaceBuildMs;
  EXPECT_EQ(GeoSurfaceOptimize(&b.surface), 1);
  ASSERT_TRUE(b.surface.rootNode);
  EXPECT_TRUE(AllLanesEmpty(b.surface.rootNode->minX, b.surface.rootNode->maxX));
  EXPECT_EQ(b.cache.surfaceBuildMs, ms);
  GeoSurfaceDropHierarchy(&b.surface);

  // Packed over one valid segment (the inverted one stays out): the root's one lane with a box
  // is a leaf of that segment, and the surface's flag says so.
  b.frame.accelFlags = 0x800u;
  const float left[6] = {-1, 0, 0, -0.5f, 1, 1};
  GeoSegment *only = BoxSegment(&b.surface, left);
  ((GeoSegment *)b.surface.segments)->next = only;
  b.surface.nSegs = 2;
  EXPECT_EQ(GeoSurfaceOptimize(&b.surface), 1);
  ASSERT_TRUE(b.surface.packedNodes && b.surface.packedSegments);
  const int lane = GeoPackedSoleLeaf(b.surface.packedNodes);
  ASSERT_GE(lane, 0);
  EXPECT_EQ(b.surface.packedSegments[b.surface.packedNodes->child[lane]], (void *)only);
  EXPECT_TRUE(GeoFlags5(&b.surface) & GEOf5_SOLE_LEAF);
  GeoSurfaceDropHierarchy(&b.surface);

  // Packed: six more segments (eight, two with inverted boxes); the leaf table names each valid
  // one once, and the new hierarchy, with no sole leaf, does not keep the old one's flag.
  GeoSegment *last = only;
  std::set<void *> valid = {only};
  for (int i = 0; i < 6; i++) {
    float box[6] = {(float)i, 0, 0, (float)i + 0.5f, 1, 1};
    if (i == 2)
      box[3] = -5.0f;
    last->next = BoxSegment(&b.surface, box);
    last = last->next;
    if (i != 2)
      valid.insert(last);
  }
  b.surface.nSegs = 8;
  EXPECT_EQ(GeoSurfaceOptimize(&b.surface), 1);
  ASSERT_TRUE(b.surface.packedNodes && b.surface.packedSegments && !b.surface.rootNode);
  EXPECT_FALSE(GeoFlags5(&b.surface) & GEOf5_SOLE_LEAF);
  std::multiset<void *> listed;
  std::vector<std::pair<uint32_t, uint32_t>> leaves;
  std::set<uint32_t> seen;
  PackedLeaves(b.surface.packedNodes, 0, &leaves, &seen);
  for (auto [start, count] : leaves)
    for (uint32_t i = 0; i < count; i++)
      listed.insert(b.surface.packedSegments[start + i]);
  EXPECT_EQ(listed, std::multiset<void *>(valid.begin(), valid.end()));
  const int32_t segMax = b.cache.surfaceSegMax;
  b.surface.nSegs = 99;  // a second call changes no statistic
  EXPECT_EQ(GeoSurfaceOptimize(&b.surface), 1);
  EXPECT_EQ(b.cache.surfaceSegMax, segMax);
  b.surface.nSegs = 8;
  EXPECT_EQ(b.cache.itemBytes, 0) << "the packed form keeps no items";
}

TEST(GeoCacheOptimize, EmptyAndPackedCacheLevels) {
  GeoCache cache;
  memset(&cache, 0, sizeof cache);
  cache.useSharedSlot = 1;
  ASSERT_EQ(Catch([&] { GeoCacheOptimize(&cache); }), 0);
  ASSERT_TRUE(cache.rootNode && cache.packedNodes);
  EXPECT_TRUE(AllLanesEmpty(cache.rootNode->minX, cache.rootNode->maxX));
  EXPECT_TRUE(AllLanesEmpty(cache.packedNodes->minX, cache.packedNodes->maxX));
  EXPECT_EQ((uintptr_t)cache.packedNodes % 64, 0u);
  GeoMult *root = cache.rootNode;
  ASSERT_EQ(Catch([&] { GeoCacheOptimize(&cache); }), 0);
  EXPECT_EQ(cache.rootNode, root);
  GeoCacheDeoptimize(&cache);
  EXPECT_EQ(cache.nNodes, 0);

  // Nine root surfaces in a row, packed: each once in the leaf table.
  RenderSettings frame;
  memset(&frame, 0, sizeof frame);
  frame.accelFlags = 0x400u;
  std::vector<GeoSurface *> surfaces;
  for (int i = 0; i < 9; i++) {
    GeoSurface *s = GeoSurfaceAlloc();
    memset(s, 0, sizeof *s);
    const float box[6] = {(float)i, 0, 0, (float)i + 0.9f, 1, 1};
    memcpy(s->worldBox, box, sizeof box);
    s->frame = &frame;
    if (!surfaces.empty())
      surfaces.back()->next = s;
    surfaces.push_back(s);
  }
  // The last of them alone: the root's one lane with a box is a leaf of it, and the cache says so.
  EXPECT_FALSE(cache.soleRoot) << "an empty root";
  cache.firstSurface = surfaces[8];
  cache.nSrfs = 1;
  ASSERT_EQ(Catch([&] { GeoCacheOptimize(&cache); }), 0);
  ASSERT_TRUE(cache.packedNodes && cache.packedSurfaces);
  const int lane = GeoPackedSoleLeaf(cache.packedNodes);
  ASSERT_GE(lane, 0);
  EXPECT_EQ(cache.packedSurfaces[cache.packedNodes->child[lane]], surfaces[8]);
  EXPECT_TRUE(cache.soleRoot);
  GeoCacheDeoptimize(&cache);
  cache.firstSurface = surfaces[0];
  cache.nSrfs = 4;  // fewer than the list holds: the table is sized from the list
  ASSERT_EQ(Catch([&] { GeoCacheOptimize(&cache); }), 0);
  ASSERT_TRUE(cache.packedNodes && !cache.rootNode);
  EXPECT_FALSE(cache.soleRoot) << "the new hierarchy keeps the old one's flag";
  std::vector<std::pair<uint32_t, uint32_t>> leaves;
  std::set<uint32_t> seen;
  PackedLeaves(cache.packedNodes, 0, &leaves, &seen);
  std::multiset<void *> listed;
  for (auto [start, count] : leaves)
    for (uint32_t i = 0; i < count; i++)
      listed.insert(cache.packedSurfaces[start + i]);
  EXPECT_EQ(listed, std::multiset<void *>(surfaces.begin(), surfaces.end()));
  EXPECT_EQ(cache.itemBytes, 0);
  GeoCacheDeoptimize(&cache);
  for (GeoSurface *s : surfaces)
    GeoSurfaceFree(s);
  GeoSlotFreeBlocks(&cache.sharedSlot);
}

// The weld rule, modelled apart: bucket of the position's 12 bytes, the
// bucket's latest vertex the only candidate, float equality of every value.
const char *const kWeldModel = R"PY(
import sys, struct
import numpy as np
d = sys.stdin.read().split()
n = int(d[0]); nf = int(d[1]); vals = np.array(d[2:], dtype=np.float64).astype(np.float32).reshape(n, 12 + nf)
W = [11, 19, 31, 43, 13, 23, 37, 47, 17, 29, 41, 51]
table = {}
merged = 0
for i in range(n):
    v = vals[i].copy()
    f = v[12:]
    f[~np.isfinite(f)] = 0
    b = sum(w * x for w, x in zip(W, struct.pack('<3f', *v[0:3]))) & 255
    cmp = np.concatenate([v[0:12], f])
    e = table.get(b)
    if e is not None and nf > 0 and bool(np.all(cmp == e)):
        merged += 1
    else:
        table[b] = cmp
print(merged)
)PY";

// The points and primitives sent one at a time or in runs (each longer than the records a run
// takes at once).
class GeoSegmentWeldSent : public ::testing::TestWithParam<bool> {};

TEST_P(GeoSegmentWeldSent, MergesWhatTheBucketRuleMergesAndDropsOnlyBadPrimitives) {
  const int32_t nf = 2;
  Bare b(nf);
  b.runs = GetParam();
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(0, 29);
  std::vector<std::vector<float>> pool;
  for (int i = 0; i < 30; i++) {
    std::vector<float> f = {0.1f * (float)(i % 4), 0.5f};
    if (i % 7 == 0)
      f[1] = NAN;  // stored as 0
    if (i % 11 == 0)
      f[0] = INFINITY;
    pool.push_back(Point(0.25f * (float)(i % 6), 1.0f, 0.5f * (float)(i / 6), f));
  }
  pool[29][0] = NAN;  // a NaN position never merges
  std::vector<std::vector<float>> pts;
  for (int i = 0; i < 400; i++)
    pts.push_back(pool[(size_t)pick(rng)]);
  std::vector<Prim> prims;
  std::uniform_int_distribution<uint32_t> idx(0, 399);
  size_t bad = 0;
  for (int i = 0; i < 200; i++) {
    Prim q = {idx(rng), idx(rng), idx(rng)};
    if (i % 17 == 0) {
      q[i % 3] = 400 + (uint32_t)i;  // names a point the part did not deliver
      bad++;
    }
    prims.push_back(q);
  }
  std::string in = std::to_string(pts.size()) + " " + std::to_string(nf);
  for (const auto &p : pts)
    for (float x : p)
      in += " " + (std::isnan(x) ? std::string("nan") : std::isinf(x) ? std::string("inf") : std::to_string(x));
  std::vector<double> o = RunPythonOracle(kWeldModel, in);
  ASSERT_EQ(o.size(), 1u);

  // The points as the text gave them to the model (to_string rounds).
  for (auto &p : pts)
    for (float &x : p)
      if (std::isfinite(x))
        x = std::stof(std::to_string(x));
  GeoSegment *g = b.Part(0, 3, pts, prims);
  EXPECT_EQ(g->nVrts, (int32_t)(pts.size() - (size_t)o[0]));
  EXPECT_GT(o[0], 100) << "the fixture makes merges";
  EXPECT_EQ((int32_t)Vertices(g).size(), g->nVrts);
  EXPECT_EQ(g->nPols, (int32_t)(prims.size() - bad));
  EXPECT_EQ(b.cache.polyBytes, (int64_t)g->nPols * 72);
  EXPECT_EQ(g->lastVert, Vertices(g).back());
  // Every corner holds the values of the point it named (features with NaN and infinity as 0).
  size_t i = 0;
  for (GeoPoly *p = g->firstPoly; p; p = p->next, i++) {
    while (std::max({prims[i][0], prims[i][1], prims[i][2]}) >= 400)
      i++;
    for (int j = 0; j < 3; j++) {
      const std::vector<float> &want = pts[prims[i][j]];
      const GeoVert *v = p->v[j];
      for (int k = 0; k < 3; k++) {
        if (std::isnan(want[k]))
          EXPECT_TRUE(std::isnan(v->pos[k]));
        else
          EXPECT_EQ(v->pos[k], want[k]);
      }
      for (int k = 0; k < nf; k++)
        EXPECT_EQ(v->features[k], std::isfinite(want[12 + k]) ? want[12 + k] : 0.0f);
    }
  }
  // No features: nothing merges, and each corner is the point it named.
  Bare plain;
  GeoSegment *h = plain.Part(0, 3, {Point(1, 1, 1), Point(1, 1, 1), Point(1, 1, 1)}, {{2, 0, 1}});
  EXPECT_EQ(h->nVrts, 3);
  const auto own = Vertices(h);
  ASSERT_EQ(own.size(), 3u);
  ASSERT_TRUE(h->firstPoly);
  for (int j = 0; j < 3; j++)
    EXPECT_EQ(h->firstPoly->v[j], own[(size_t)(j + 2) % 3]) << j;
}

INSTANTIATE_TEST_SUITE_P(OneAtATimeAndInRuns, GeoSegmentWeldSent, ::testing::Bool());

// Without features each corner is the point it names, whether the part's vertex records lie
// one after the other (fresh records) or scattered (records given back in another order and
// taken again); a primitive naming a point the part lacks among its first vertsPerPoly numbers
// is dropped, and an unused number out of range reads as the first.
TEST(GeoSegmentWeld, CornersNameTheirPointsWhereverTheRecordsLie) {
  const uint32_t n = 300;
  for (bool scattered : {false, true})
    for (int32_t vpp : {3, 2, 1}) {
      SCOPED_TRACE(std::string(scattered ? "scattered" : "laid out") + ", vpp " +
                   std::to_string(vpp));
      Bare b;
      std::mt19937 rng((uint32_t)(vpp * 7 + scattered));
      if (scattered) {
        std::vector<GeoVert *> given;
        for (uint32_t i = 0; i < n; i++)
          given.push_back(GeoVertAlloc(&b.cache));
        std::shuffle(given.begin(), given.end(), rng);
        for (GeoVert *v : given)
          GeoVertRelease(&b.cache, &b.surface, v);
      }
      std::vector<std::vector<float>> pts;
      for (uint32_t i = 0; i < n; i++)
        pts.push_back(Point((float)i, 2.0f, 3.0f));
      std::uniform_int_distribution<uint32_t> idx(0, n - 1), far(n, n + 50);
      std::vector<Prim> prims;
      std::vector<bool> kept;
      for (int i = 0; i < 240; i++) {
        Prim q = {idx(rng), idx(rng), idx(rng)};
        if (i % 5 == 1)
          q[(size_t)(i / 5) % 3] = far(rng);  // out of range: used or not by vpp
        prims.push_back(q);
        bool keep = q[0] < n;
        for (int j = 1; j < vpp; j++)
          keep = keep && q[(size_t)j] < n;
        kept.push_back(keep);
      }
      GeoSegment *g = b.Part(0, vpp, pts, prims);
      const std::vector<GeoVert *> own = Vertices(g);
      ASSERT_EQ(own.size(), n);
      EXPECT_EQ(g->nVrts, (int32_t)n);
      EXPECT_EQ(g->lastVert, own.back());
      bool laidOut = true;
      for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(own[i]->pos[0], (float)i) << "the part keeps its points' order";
        laidOut = laidOut && (char *)own[i] == (char *)own[0] + i * sizeof(GeoVert);
      }
      EXPECT_EQ(laidOut, !scattered) << "the fixture lays the records out as its case says";
      size_t i = 0, count = 0;
      for (GeoPoly *p = g->firstPoly; p; p = p->next, i++, count++) {
        while (i < prims.size() && !kept[i])
          i++;
        ASSERT_LT(i, prims.size());
        for (int j = 0; j < 3; j++) {
          const uint32_t want = prims[i][(size_t)j] < n ? prims[i][(size_t)j] : prims[i][0];
          EXPECT_EQ(p->v[j], own[want]) << "primitive " << i << " corner " << j;
        }
      }
      EXPECT_EQ(count, (size_t)std::count(kept.begin(), kept.end(), true));
      EXPECT_EQ(g->nPols, (int32_t)count);
      EXPECT_LT(count, prims.size()) << "some primitives are dropped";
    }
}

// Segments of identical size on two element surfaces, a light surface (no element) between them.
struct EvictScene {
  Bare b;
  GeoSurface light, other;
  std::vector<GeoSegment *> order;  // the first surface's segments, then the other's
  int fakeElement = 0;
  explicit EvictScene(const std::vector<int32_t> &stamps) {
    b.InitSurface(&light, 0);
    b.InitSurface(&other, 0);
    b.surface.elt = other.elt = (TableauElt *)&fakeElement;
    for (size_t i = 0; i < stamps.size(); i++) {
      b.ctx.surface = i < stamps.size() / 2 ? &b.surface : &other;
      std::vector<std::vector<float>> pts;
      std::vector<Prim> prims;
      RandomTriangles(4, (uint32_t)i, &pts, &prims);
      GeoSegment *g = b.Part((uint32_t)i, 3, pts, prims);
      g->loadStamp = stamps[i];
      order.push_back(g);
    }
    b.ctx.surface = &light;
    b.Part(0, 3, {Point(0, 0, 0), Point(1, 0, 0), Point(0, 1, 0)}, {{0, 1, 2}});
    OrdInit(&b.cache.surfaces);
    OrdAppend(&b.cache.surfaces, &b.surface);
    OrdAppend(&b.cache.surfaces, &light);
    OrdAppend(&b.cache.surfaces, &other);
  }
  ~EvictScene() {
    GeoSurfaceReleaseGeometry(&light);
    GeoSurfaceReleaseGeometry(&other);
    OrdFree(&b.cache.surfaces);
  }
};

TEST(GeoCacheEnforceSize, EvictsOldestLoadsFirstUntilTheTargetOrNoVictim) {
  struct Case {
    std::vector<int32_t> stamps;
    int evict;              // segments the limit asks to go
    std::vector<int> want;  // their positions
  } cases[] = {
      {{5, 3, 9, 3, 1, 7}, 3, {1, 3, 4}},           // ties: the first met goes first
      {{2147483647, 4, 2147483647, 8}, 4, {1, 3}},  // the largest stamp is never chosen
      {{1, 2, 3, 4}, 0, {}},                        // usage equal to the target stops
  };
  for (const Case &k : cases) {
    EvictScene s(k.stamps);
    GeoCache &cache = s.b.cache;
    const int64_t per = 12 * 88 + 4 * 72;
    const uint64_t before = GeoCacheMemoryUsage(&cache);
    EXPECT_EQ(before, (uint64_t)(per * (int64_t)k.stamps.size() + 3 * 88 + 72));
    const uint64_t target = before - (uint64_t)(per * k.evict);
    cache.memLimit = (uint64_t)ceil((double)target / 0.9);
    while ((uint64_t)(0.9 * (double)cache.memLimit) > target)
      cache.memLimit--;
    while ((uint64_t)(0.9 * (double)cache.memLimit) < target)
      cache.memLimit++;
    ASSERT_EQ((uint64_t)(0.9 * (double)cache.memLimit), target);
    ASSERT_EQ(Catch([&] { GeoCacheEnforceSize(&cache); }), 0);
    std::vector<int> gone;
    for (size_t i = 0; i < s.order.size(); i++)
      if (s.order[i]->nPols == 0)
        gone.push_back((int)i);
    EXPECT_EQ(gone, k.want);
    EXPECT_EQ(s.light.nPols, 1) << "no element, no eviction";
    EXPECT_EQ(cache.useSharedSlot, 0);
    // An evicted segment keeps its record and box; evicting it again changes nothing.
    if (!gone.empty()) {
      GeoSegment *g = s.order[(size_t)gone[0]];
      const uint64_t u = GeoCacheMemoryUsage(&cache);
      GeoSegmentFlushSafe(g);
      EXPECT_EQ(GeoCacheMemoryUsage(&cache), u);
    }
  }
}

// Per part, its points' positions and motions (a still point's motion is 0) read from stdin; the
// box of the positions and of the moved positions (in single precision), a NaN coordinate never
// taken.
const char *const kPointBoxes = R"PY(
import sys
import numpy as np
out = []
for line in sys.stdin.read().strip().split("\n"):
    v = np.array([float(x) for x in line.split()], dtype=np.float32).reshape(-1, 6)
    points = np.concatenate([v[:, 0:3], v[:, 0:3] + v[:, 3:6]])
    out += list(np.nanmin(points, axis=0)) + list(np.nanmax(points, axis=0))
print(" ".join(repr(float(x)) for x in out))
)PY";

// A sampled part's box holds each of its points and where a moving one goes, whether all, some or
// none of its points move, with NaN coordinates and a negative zero among them.
TEST(GeoSegmentInitBounds, ASampledPartsBoxHoldsEveryPointAndWhereItMoves) {
  Bare b;
  std::mt19937 rng(1249);
  std::uniform_real_distribution<float> coord(-50.0f, 50.0f), move(-3.0f, 3.0f);
  const struct {
    uint32_t count;
    int moving;  // 0 none, 1 every other point on average, 2 all
  } parts[] = {{1, 2}, {2, 1}, {7, 0}, {40, 1}, {300, 1}, {300, 0}, {64, 2}};
  std::string in;
  std::vector<GeoSegment *> segments;
  for (uint32_t id = 0; id < std::size(parts); id++) {
    std::vector<std::vector<float>> pts;
    for (uint32_t i = 0; i < parts[id].count; i++) {
      std::vector<float> p = Point(coord(rng), coord(rng), coord(rng));
      if (parts[id].moving == 2 || (parts[id].moving == 1 && rng() % 2))
        p[9] = move(rng), p[10] = move(rng), p[11] = move(rng);
      if (parts[id].count > 2 && i % 5 == 3)
        p[i % 3] = p[3 + i % 3] = NAN;  // never the bound on its axis
      if (i == 1)
        p[2] = p[5] = -0.0f;
      char text[160];
      snprintf(text, sizeof text, "%.9g %.9g %.9g %.9g %.9g %.9g ", p[0], p[1], p[2], p[9], p[10],
               p[11]);
      in += text;
      pts.push_back(p);
    }
    in += "\n";
    segments.push_back(b.Part(id, 3, pts, {{0, 0, 0}}));
  }
  const std::vector<double> want = RunPythonOracle(kPointBoxes, in);
  ASSERT_EQ(want.size(), 6 * segments.size());
  for (size_t j = 0; j < segments.size(); j++) {
    SCOPED_TRACE(j);
    GeoSegment *g = segments[j];
    ASSERT_EQ(g->nVrts, parts[j].count);
    ASSERT_EQ(Catch([&] { GeoSegmentInitBounds(g, &b.surface); }), 0);
    for (int k = 0; k < 6; k++)
      EXPECT_EQ(g->box[k], (float)want[6 * j + (size_t)k]) << k;
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(g->boxMin4[k], g->box[k]);
      EXPECT_EQ(g->boxMax4[k], g->box[k + 3]);
    }
  }
}

TEST(GeoSurfaceCentreMotion, EqualMotionsMoveIntoTheShutterTransformsOfTheSurfaceAndItsInstances) {
  Bare b;
  GeoSurface inst;
  b.InitSurface(&inst, 0, false);
  inst.master = &b.surface;
  b.surface.next = &inst;
  const double M[2][9] = {{0.8, -0.6, 0, 0.6, 0.8, 0, 0, 0, 2}, {1, 0.5, 0, 0, 1, 0.25, 3, 0, 1}};
  GeoSurface *owners[2] = {&b.surface, &inst};
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 9; i++)
      owners[k]->xfrm1.m[i / 3][i % 3] = M[k][i];
  b.surface.pos1[0] = 1.0f;
  inst.pos1[2] = -2.0f;
  const float m[3] = {0.125f, -0.375f, 0.75f};
  std::vector<std::vector<float>> pts;
  for (int i = 0; i < 9; i++) {
    std::vector<float> p = Point((float)i, 0.0f, 1.0f);
    p[9] = m[0], p[10] = m[1], p[11] = m[2];
    pts.push_back(p);
  }
  GeoSegment *g = b.Part(0, 3, pts, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}});
  GeoSurfaceCentreMotion(&b.surface);
  for (GeoVert *v = g->firstVert; v; v = v->next)
    EXPECT_TRUE(v->motion[0] == 0.0f && v->motion[1] == 0.0f && v->motion[2] == 0.0f);
  std::string in;
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 9; i++)
      in += std::to_string(M[k][i]) + " ";
  in += "0.125 -0.375 0.75 1 0 0 0 0 -2";
  std::vector<double> o = RunPythonOracle(R"PY(
import sys
import numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
M = d[:18].reshape(2, 3, 3); m = d[18:21]; p = d[21:].reshape(2, 3)
print(*(p + np.einsum('kij,j->ki', M, m)).ravel())
)PY", in);
  ASSERT_EQ(o.size(), 6u);
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(owners[k]->pos1[i], o[3 * k + i], 1e-6) << k << " " << i;
  EXPECT_TRUE(inst.flags0 & GEOf0_HAS_XFRM);
  // Motions summing to exactly 0 change nothing.
  Bare z;
  std::vector<float> a = Point(0, 0, 0), c = Point(1, 0, 0);
  a[9] = 0.5f, c[9] = -0.5f;
  GeoSegment *h = z.Part(0, 2, {a, c}, {{0, 1, 0}});
  GeoSurfaceCentreMotion(&z.surface);
  EXPECT_EQ(h->firstVert->motion[0], 0.5f);
  EXPECT_EQ(z.surface.pos1[0], 0.0f);
  inst.segments = NULL;
}

TEST(GeoSurfaceMergeSegments, OneSegmentHoldsAllAndItsEvictionDropsTheSurfaceGeometry) {
  Bare b;
  b.frame.accelFlags = 0x800u;
  b.Part(0, 3, {Point(0, 0, 0)}, {});  // points, no primitives: dropped
  std::vector<GeoSegment *> parts;
  size_t verts = 0, polys = 0;
  for (uint32_t i = 1; i <= 3; i++) {
    std::vector<std::vector<float>> pts;
    std::vector<Prim> prims;
    RandomTriangles(5 * i, i, &pts, &prims);
    GeoSegment *g = b.Part(i, 3, pts, prims);
    const float box[6] = {(float)i, 0, 0, (float)i + 1, 1, 1};
    memcpy(g->box, box, sizeof box);
    g->loadStamp = 10 - (int32_t)i;
    verts += pts.size(), polys += prims.size();
    parts.push_back(g);
  }
  b.surface.nSegs = 4;
  b.cache.nSegs = 4;
  GeoSurfaceMergeSegments(&b.surface);
  GeoSegment *m = (GeoSegment *)b.surface.segments;
  ASSERT_EQ(m, parts[0]);
  EXPECT_EQ(m->next, nullptr);
  EXPECT_EQ(m->nVrts, (int32_t)verts);
  EXPECT_EQ((int32_t)Vertices(m).size(), m->nVrts);
  EXPECT_EQ(m->nPols, (int32_t)polys);
  EXPECT_EQ(m->loadStamp, 9);
  EXPECT_TRUE(m->box[0] == 1.0f && m->box[3] == 4.0f && m->boxMax4[0] == 4.0f);
  EXPECT_TRUE((b.surface.flags1 & GEOf1_MERGED) && b.surface.nSegs == 1);
  EXPECT_EQ(b.cache.nSegs, 1.0);
  EXPECT_EQ(GeoSurfaceOptimize(&b.surface), 1);
  ASSERT_TRUE(b.surface.packedSegments != NULL);
  GeoFlags5Set(&b.surface, GEOf5_VALIDATED);
  GeoSegmentFlushSafe(m);  // the record goes with the surface's hierarchy
  EXPECT_EQ(b.surface.segments, nullptr);
  EXPECT_TRUE(!b.surface.packedSegments && !b.surface.packedNodes);
  EXPECT_EQ(GeoFlags5(&b.surface) & GEOf5_VALIDATED, 0);
  EXPECT_EQ(b.surface.flags1 & GEOf1_MERGED, 0);
  EXPECT_EQ(b.cache.vertBytes + b.cache.polyBytes + b.cache.itemBytes, 0);
}

// A cache over a Tableau of mock surface elements.
class GeoSegTableau : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&cache, 0, sizeof cache);
    memset(&frame, 0, sizeof frame);
    ASSERT_EQ(Catch([&] { tableau = TableauCreate(0.0f, 1.0f); }), 0);
  }
  void TearDown() override {
    EXPECT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
    EXPECT_EQ(Catch([&] { TableauDestroy(tableau); }), 0);
    for (XObject o : objects)
      XObjectRelease(o);
  }
  void Add(MockElt *m) {
    objects.push_back(MakeElementObject(1u << TABLEAU_SURFACE, m));
    EXPECT_EQ(Catch([&] { TableauAddElement(tableau, objects.back(), NULL); }), 0);
  }
  KxResult Collect() {
    return Catch([&] {
      GeoCacheClear(&cache);
      GeoCacheAttachTableau(&cache, tableau, 0);
      GeoCacheGetRootSurfaces(&cache, &frame, NULL);
    });
  }
  GeoCache cache;
  RenderSettings frame;
  Tableau *tableau = nullptr;
  std::vector<XObject> objects;
};

std::vector<float> SoupOf(size_t n, uint32_t seed) {
  std::vector<std::vector<float>> pts;
  std::vector<Prim> prims;
  RandomTriangles(n, seed, &pts, &prims);
  std::vector<float> t;
  for (const auto &p : pts)
    t.insert(t.end(), p.begin(), p.begin() + 3);
  return t;
}

TEST_F(GeoSegTableau, GeneratedSegmentsEvictAndReloadBitIdentical) {
  MockElt a, b;
  a.triangles = SoupOf(300, 1);
  b.triangles = SoupOf(120, 2);
  Add(&a);
  Add(&b);
  frame.accelFlags = 0x1000u;
  ASSERT_EQ(Collect(), 0);
  ASSERT_EQ(cache.nSrfs, 2);
  std::vector<std::vector<float>> before;
  for (GeoSurface *s = cache.firstSurface; s; s = s->next) {
    GeoCacheLock();
    ASSERT_EQ(Catch([&] { GeoSurfaceGenerateSegments(s); }), 0);
    GeoCacheUnlock();
    ASSERT_EQ(s->nSegs, 1);
    GeoSegment *g = (GeoSegment *)s->segments;
    EXPECT_EQ(g->nPols, (int32_t)((s == cache.firstSurface ? a : b).triangles.size() / 9));
    std::vector<float> pos;
    for (GeoVert *v = g->firstVert; v; v = v->next)
      pos.insert(pos.end(), v->pos, v->pos + 3);
    before.push_back(pos);
    ASSERT_EQ(Catch([&] { GeoSegmentOptimize(g); }), 0);
    EXPECT_TRUE(g->packedNodes != NULL);
  }
  EXPECT_EQ(cache.nPols, 420.0);
  EXPECT_EQ(cache.nSegs, 2.0);
  // A limit below anything the cache holds: every segment goes.
  cache.memLimit = 1;
  ASSERT_EQ(Catch([&] { GeoCacheEnforceSize(&cache); }), 0);
  EXPECT_EQ(cache.vertBytes + cache.polyBytes + cache.cornerBytes, 0);
  size_t i = 0;
  for (GeoSurface *s = cache.firstSurface; s; s = s->next, i++) {
    GeoSegment *g = (GeoSegment *)s->segments;
    ASSERT_TRUE(g && !g->firstVert && g->nPols == 0);
    ASSERT_EQ(Catch([&] { GeoSegmentDisplace(g, s, NULL, 0); }), 0);
    EXPECT_TRUE(GeoSegFlags(g) & GEOSf_DISPLACED);
    std::vector<float> pos;
    for (GeoVert *v = g->firstVert; v; v = v->next)
      pos.insert(pos.end(), v->pos, v->pos + 3);
    ASSERT_EQ(pos.size(), before[i].size());
    EXPECT_EQ(memcmp(pos.data(), before[i].data(), pos.size() * sizeof(float)), 0);
    EXPECT_EQ(g->nPols, (int32_t)(before[i].size() / 9));
    EXPECT_EQ(s->nPols, g->nPols);
    ASSERT_EQ(Catch([&] { GeoSegmentOptimize(g); }), 0);
  }
  ASSERT_EQ(Catch([&] { GeoCacheOptimize(&cache); }), 0);
  EXPECT_TRUE(cache.rootNode != NULL);
  ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
  EXPECT_EQ(cache.vertBytes + cache.polyBytes + cache.itemBytes + cache.nodeBytes + cache.cornerBytes, 0);
  EXPECT_EQ(cache.nNodes + cache.nPackedNodes, 0);
  EXPECT_EQ(GeoCacheMemoryUsage(&cache), 0u);
}

// A surface sampled in parts, each after a box test: a reload walks to its own part alone
// when every part lay in the box tested before it (the parts whose boxes hold the segment's:
// its own and any that hold it), and samples every part again otherwise; a segment whose box
// grew past its points (as motion or displacement grow it) still finds its part.  Every way
// the reloaded points are the ones first sampled, bit for bit.
TEST_F(GeoSegTableau, AReloadSamplesItsOwnPartWhenThePartsFitTheirBoxes) {
  struct Case {
    bool sorted;  // parts of nearby points (boxes mostly apart), or of points anywhere
    float shift;  // the tested boxes moved off the parts' points
    float grow;   // the segments' boxes grown after their eviction
    bool culled;
  } cases[] = {{true, 0.0f, 0.0f, true}, {false, 0.0f, 0.0f, true}, {true, 0.0f, 0.25f, true},
               {true, 0.5f, 0.0f, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "sorted " << k.sorted << ", shift " << k.shift << ", grow "
                                    << k.grow);
    MockElt m;
    m.triangles = SoupOf(60, 3);
    if (k.sorted)
      std::sort(m.triangles.begin(), m.triangles.end());
    m.perPart = 10;
    m.partBoxShift = k.shift;
    Add(&m);
    frame.accelFlags = 0x1000u;
    ASSERT_EQ(Collect(), 0);
    GeoSurface *s = cache.firstSurface;
    GeoCacheLock();
    ASSERT_EQ(Catch([&] { GeoSurfaceGenerateSegments(s); }), 0);
    GeoCacheUnlock();
    ASSERT_EQ(s->nSegs, 6);
    EXPECT_EQ((GeoFlags5(s) & GEOf5_RELOAD_CULL) != 0, k.culled);
    std::vector<std::vector<float>> before;
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next) {
      before.emplace_back();
      for (GeoVert *v = g->firstVert; v; v = v->next)
        before.back().insert(before.back().end(), v->pos, v->pos + 3);
    }
    // Each part's box, from the fixture's triangles (as the mock tests it), and how many of
    // them hold part i's.
    std::vector<std::array<float, 6>> boxes;
    for (size_t first = 0; first < m.triangles.size(); first += 9 * m.perPart) {
      std::array<float, 6> b = {INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
      for (size_t j = first; j < first + 9 * m.perPart && j < m.triangles.size(); j++) {
        b[j % 3] = std::min(b[j % 3], m.triangles[j]);
        b[j % 3 + 3] = std::max(b[j % 3 + 3], m.triangles[j]);
      }
      boxes.push_back(b);
    }
    auto holding = [&](size_t i) {
      int32_t n = 0;
      for (const auto &b : boxes)
        n += b[0] <= boxes[i][0] && b[1] <= boxes[i][1] && b[2] <= boxes[i][2] &&
             b[3] >= boxes[i][3] && b[4] >= boxes[i][4] && b[5] >= boxes[i][5];
      return n;
    };
    cache.memLimit = 1;
    ASSERT_EQ(Catch([&] { GeoCacheEnforceSize(&cache); }), 0);
    size_t i = 0;
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next, i++) {
      ASSERT_EQ(g->firstVert, nullptr);
      for (int a = 0; a < 3; a++)
        g->box[a] -= k.grow, g->box[a + 3] += k.grow;
      const int32_t fed = m.partsFed.load();
      ASSERT_EQ(Catch([&] { GeoSegmentReload(g, s); }), 0);
      const int32_t parts = m.partsFed.load() - fed;
      if (!k.culled)
        EXPECT_EQ(parts, 6) << "segment " << i;
      else if (k.grow == 0.0f)
        EXPECT_EQ(parts, holding(i)) << "segment " << i;
      else
        EXPECT_TRUE(parts >= 1 && parts < 6) << "segment " << i << ": " << parts << " parts";
      std::vector<float> pos;
      for (GeoVert *v = g->firstVert; v; v = v->next)
        pos.insert(pos.end(), v->pos, v->pos + 3);
      EXPECT_EQ(pos, before[i]) << "segment " << i;
    }
    ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
    EXPECT_EQ(Catch([&] { TableauDestroy(tableau); }), 0);
    ASSERT_EQ(Catch([&] { tableau = TableauCreate(0.0f, 1.0f); }), 0);
    for (XObject o : objects)
      XObjectRelease(o);
    objects.clear();
  }
}

namespace {

// Where the reload tests' threads meet, through the reload hook: the parts begun by a claim's
// holder and the waits for another thread's claim.  A part's start waits until both counts reach
// what the test wants, bounded so that a reload that cannot get there fails the test rather
// than hanging it.
struct ReloadMeet {
  std::mutex lock;
  std::condition_variable changed;
  int parts = 0, waits = 0;
  int heldParts = 0;  // parts begun by a thread holding the cache lock
  int partsWanted = 0, waitsWanted = 0;
  bool timedOut = false;
};
ReloadMeet *gMeet;

void MeetHook(GeoSegment *, int32_t event) {
  if (event == GEO_RELOAD_BOX)
    return;
  ReloadMeet *m = gMeet;
  std::unique_lock<std::mutex> hold(m->lock);
  (event == GEO_RELOAD_PART ? m->parts : m->waits)++;
  m->heldParts += event == GEO_RELOAD_PART && GeoCacheHeld();
  m->changed.notify_all();
  if (event == GEO_RELOAD_PART &&
      !m->changed.wait_for(hold, std::chrono::seconds(30), [m] {
        return m->parts >= m->partsWanted && m->waits >= m->waitsWanted;
      }))
    m->timedOut = true;
}

// Reloads on worker threads of the thread layer (their allocation slots their own), one
// segment an item.
struct ReloadRun {
  GeoSurface *surface = nullptr;
  std::vector<GeoSegment *> segments;
  std::vector<KxResult> codes;
  std::atomic<int> held{0};  // reloads that left the cache lock held
};
void ReloadItem(RWorker, void *item, intptr_t *, void *data) {
  ReloadRun *run = static_cast<ReloadRun *>(data);
  const size_t k = (size_t)(intptr_t)item;
  run->codes[k] = Catch([&] { GeoSegmentReload(run->segments[k], run->surface); });
  run->held += GeoCacheHeld();
}

std::vector<float> PositionsOf(const GeoSegment *g) {
  std::vector<float> p;
  for (const GeoVert *v = g->firstVert; v; v = v->next)
    p.insert(p.end(), v->pos, v->pos + 3);
  return p;
}

}  // namespace

// A surface of six segments sampled as a mesh is (the sampler sends without the cache lock
// when the soup takes it so), every segment evicted; the positions each had.
class GeoSegReload : public GeoSegTableau {
 protected:
  void SetUp() override {
    GeoSegTableau::SetUp();
    m.triangles = SoupOf(60, 3);
    std::sort(m.triangles.begin(), m.triangles.end());
    m.perPart = 10;
    m.meshLike = true;
    Add(&m);
    frame.accelFlags = 0x1000u;
    ASSERT_EQ(Collect(), 0);
    s = cache.firstSurface;
    GeoCacheLock();
    ASSERT_EQ(Catch([&] { GeoSurfaceGenerateSegments(s); }), 0);
    GeoCacheUnlock();
    ASSERT_EQ(s->nSegs, 6);
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next) {
      segments.push_back(g);
      before.push_back(PositionsOf(g));
      polygons.push_back(g->nPols);
    }
    Evict();
  }
  void TearDown() override {
    GeoSetReloadHook(nullptr);
    gMeet = nullptr;
    GeoSegTableau::TearDown();
  }
  void Evict() {
    cache.memLimit = 1;
    ASSERT_EQ(Catch([&] { GeoCacheEnforceSize(&cache); }), 0);
    for (GeoSegment *g : segments)
      ASSERT_EQ(g->firstVert, nullptr);
    ASSERT_EQ(s->nPols, 0);
  }
  // Reloads segments i of the list on that many workers, meeting in the hook as meet wants;
  // what each reload answered.
  std::vector<KxResult> Run(std::initializer_list<size_t> which, ReloadMeet *meet) {
    ReloadRun run;
    run.surface = s;
    for (size_t i : which)
      run.segments.push_back(segments[i]);
    run.codes.assign(run.segments.size(), -1);
    gMeet = meet;
    GeoSetReloadHook(MeetHook);
    RWorker q = RWorkerCreate(&run, ReloadItem, nullptr);
    for (size_t k = 0; k < run.segments.size(); k++)
      RWorkerAddWork(q, (void *)(intptr_t)k);
    EXPECT_EQ(RWorkerProcessWork(q, (int32_t)run.segments.size()), 1);
    RWorkerDestroy(q);
    GeoSetReloadHook(nullptr);
    EXPECT_EQ(run.held.load(), 0);
    EXPECT_FALSE(meet->timedOut);
    return run.codes;
  }
  MockElt m;
  GeoSurface *s = nullptr;
  std::vector<GeoSegment *> segments;
  std::vector<std::vector<float>> before;
  std::vector<int32_t> polygons;
};

// Two threads reload two segments: each begins its part while the other is still inside its
// own reload (neither waits for the other), and each gets its part bit for bit.
TEST_F(GeoSegReload, ReloadsOfTwoSegmentsRunSideBySide) {
  ReloadMeet meet;
  meet.partsWanted = 2;
  EXPECT_EQ(Run({1, 4}, &meet), std::vector<KxResult>({0, 0}));
  EXPECT_EQ(meet.parts, 2);
  EXPECT_EQ(meet.heldParts, 0);
  EXPECT_EQ(meet.waits, 0);
  for (size_t i : {1, 4}) {
    EXPECT_TRUE(GeoSegmentLoaded(segments[i])) << "segment " << i;
    EXPECT_EQ(PositionsOf(segments[i]), before[i]) << "segment " << i;
    EXPECT_EQ(segments[i]->nPols, polygons[i]) << "segment " << i;
  }
  EXPECT_EQ(s->nPols, polygons[1] + polygons[4]);
  EXPECT_FALSE(GeoCacheHeld());
}

// Two threads need one segment: the second waits for the first's reload and the part is
// sampled once, its counts added once.
TEST_F(GeoSegReload, TwoThreadsNeedingOneSegmentSampleItOnce) {
  ReloadMeet meet;
  meet.partsWanted = 1;
  meet.waitsWanted = 1;  // the part's start goes on once the other thread waits
  const int32_t samples = m.samples.load(), fed = m.partsFed.load();
  EXPECT_EQ(Run({2, 2}, &meet), std::vector<KxResult>({0, 0}));
  EXPECT_EQ(meet.parts, 1);
  EXPECT_GE(meet.waits, 1);
  EXPECT_EQ(m.samples.load() - samples, 1);
  EXPECT_EQ(m.partsFed.load() - fed, 1);
  EXPECT_EQ(PositionsOf(segments[2]), before[2]);
  EXPECT_EQ(segments[2]->nPols, polygons[2]);
  EXPECT_EQ(s->nPols, polygons[2]);
  EXPECT_TRUE(GeoSegmentLoaded(segments[2]));
}

// A failure while the part is sent, by a sampler holding the lock or one sending without it:
// the reload raises it, the segment is left unloaded (what came of the part given back, the
// counts as they were, the claim and the lock free), and the next reload loads it whole.
TEST_F(GeoSegReload, AFailedReloadLeavesTheSegmentUnloaded) {
  for (bool meshLike : {false, true}) {
    SCOPED_TRACE(meshLike ? "sent unlocked" : "sent locked");
    m.meshLike = meshLike;
    GeoSegment *g = segments[3];
    m.failInPart = KXe_OUTOFMEMORY;
    m.failPart = (size_t)g->segID;
    const int64_t vertBytes = cache.vertBytes, polyBytes = cache.polyBytes;
    ReloadMeet meet;
    EXPECT_EQ(Run({3}, &meet), std::vector<KxResult>({KXe_OUTOFMEMORY}));
    EXPECT_EQ(meet.parts, 1);
    EXPECT_EQ(meet.heldParts, meshLike ? 0 : 1);
    EXPECT_EQ(g->firstVert, nullptr);
    EXPECT_EQ(g->firstPoly, nullptr);
    EXPECT_EQ(g->nVrts, 0);
    EXPECT_EQ(g->nPols, 0);
    EXPECT_EQ(s->nPols, 0);
    EXPECT_EQ(s->nVrts, 0);
    EXPECT_EQ(cache.vertBytes, vertBytes);
    EXPECT_EQ(cache.polyBytes, polyBytes);
    EXPECT_FALSE(GeoSegFlags(g) & GEOSf_LOADING);
    EXPECT_FALSE(GeoSegmentLoaded(g));
    m.failInPart = 0;
    EXPECT_EQ(Run({3}, &meet), std::vector<KxResult>({0}));
    EXPECT_EQ(PositionsOf(g), before[3]);
    EXPECT_EQ(g->nPols, polygons[3]);
    EXPECT_EQ(s->nPols, polygons[3]);
    Evict();
  }
}

std::vector<std::string> gLines;
void Capture(const char *channel, const char *line) {
  if (channel && !strcmp(channel, "rndr") && strstr(line, "Adding surface"))
    gLines.push_back(line);
}

TEST_F(GeoSegTableau, SurfacesStartVisibleLitAndWithVectorTypesOfTheirOwn) {
  MockElt a, b;
  b.uvs = {"uv0", "uv1"};
  Add(&a);
  Add(&b);
  DBselect("rndr", 1);
  DBcapture(Capture);
  gLines.clear();
  const KxResult r = Collect();
  DBcapture(NULL);
  DBselect("rndr", 0);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(gLines.size(), 2u);
  int n = -1, uvs = -1, pairs = -1;
  const char *at = strstr(gLines[1].c_str(), "  Adding surface");
  ASSERT_NE(at, nullptr);
  ASSERT_EQ(sscanf(at, "  Adding surface %d:  %d UVs, %d derivative pairs", &n, &uvs, &pairs), 3);
  EXPECT_EQ(n, 2);
  std::set<XObject> types;
  for (GeoSurface *s = cache.firstSurface; s; s = s->next) {
    EXPECT_EQ(s->flags2 & GEOf2_VISIBILITY, GEOf2_VISIBILITY);
    EXPECT_EQ(s->flags3 & (GEOf3_VISIBILITY | GEOf3_OPTION), GEOf3_VISIBILITY | GEOf3_OPTION)
        << "light linking starts in exclude mode: the surface is lit";
    EXPECT_EQ(GeoFlags5(s) & GEOf5_INVISIBLE, 0);
    EXPECT_EQ(s->flags1 & (GEOf1_DISPLACED | GEOf1_FUR), 0);
    EXPECT_TRUE(s->vtype != NULL);
    types.insert(s->vtype);
  }
  EXPECT_EQ(types.size(), 2u);
}

TEST_F(GeoSegTableau, ThreeTimesTheProcessorsGetSlotsOfTheirOwn) {
  ASSERT_EQ(Collect(), 0);
  const int n = 3 * MTSysNumProcessors();
  std::vector<GeoAllocSlot *> slots((size_t)n, nullptr);
  std::vector<GeoVert *> taken((size_t)n, nullptr);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  // All alive at once, so that no slot is unclaimed and reused in between.
  std::atomic<int> ready{0};
  for (int t = 0; t < n; t++)
    threads.push_back(EngineThread([&, t] {
      if (Catch([&] {
            slots[(size_t)t] = GeoSlotFor(&cache);
            taken[(size_t)t] = GeoVertAlloc(&cache);
          }) != 0)
        failed++;
      ready++;
      while (ready.load() < n)
        std::this_thread::yield();
    }));
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failed.load(), 0);
  std::set<GeoAllocSlot *> distinct(slots.begin(), slots.end());
  EXPECT_EQ(distinct.size(), (size_t)n);
  EXPECT_EQ(distinct.count(nullptr), 0u);
  EXPECT_EQ(cache.vertBytes, (int64_t)n * 88);
  // A thread that took one vertex holds one block of the first size.
  for (GeoAllocSlot *slot : distinct) {
    ASSERT_NE(slot->blocks, nullptr);
    EXPECT_EQ(((size_t *)slot->blocks)[1], 16 + 88 * (size_t)GEO_BLOCK_FIRST);
    EXPECT_EQ(((void **)slot->blocks)[0], nullptr);
  }
  ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
  EXPECT_EQ(cache.vertBytes, 0);
}

// A slot's blocks of a kind double from the first size up to the largest.
TEST(GeoAllocSlot, BlocksDoubleUpToTheLargest) {
  Bare b;
  std::vector<size_t> expected;
  size_t total = 0;
  for (size_t r = GEO_BLOCK_FIRST; expected.size() < 8; r = std::min<size_t>(2 * r, GEO_BLOCK_RECORDS)) {
    expected.push_back(16 + 88 * r);
    total += r;
  }
  ASSERT_EQ(Catch([&] {
              for (size_t i = 0; i < total; i++)
                GeoVertAlloc(&b.cache);
            }),
            0);
  std::vector<size_t> sizes;
  for (void *k = b.cache.sharedSlot.blocks; k; k = ((void **)k)[0])
    sizes.insert(sizes.begin(), ((size_t *)k)[1]);
  EXPECT_EQ(sizes, expected);
  EXPECT_EQ(b.cache.vertBytes, (int64_t)(total * 88));
  b.cache.vertBytes = 0;  // the records go with the blocks
}

// Whether [lo, hi) lies in one mapping the kernel lists as advised against huge pages (the
// "nh" of its VmFlags in /proc/self/smaps).
bool SmallPaged(uintptr_t lo, uintptr_t hi) {
  FILE *maps = fopen("/proc/self/smaps", "r");
  if (!maps)
    return false;
  char line[512];
  bool inside = false, small = false;
  while (fgets(line, sizeof line, maps)) {
    unsigned long from, to;
    char dash;
    if (sscanf(line, "%lx%c%lx ", &from, &dash, &to) == 3 && dash == '-') {
      inside = from <= lo && hi <= to;
      continue;
    }
    if (inside && strncmp(line, "VmFlags:", 8) == 0) {
      small = strstr(line, " nh") != nullptr;
      break;
    }
  }
  fclose(maps);
  return small;
}

// The pages the reserves asked to populate (any thread), the answer the hook gives, and how many
// of them lay where huge pages may back them; the hook scribbles over them, so a record handed
// out unlinked or unzeroed shows.
std::mutex gPopulatedLock;
std::vector<std::pair<uintptr_t, uintptr_t>> gPopulated;
int32_t gPopulateAnswer = 1;
std::atomic<int32_t> gPopulatedLarge{0};
int32_t RecordPopulate(void *start, size_t bytes) {
  if (!SmallPaged((uintptr_t)start, (uintptr_t)start + bytes))
    gPopulatedLarge++;
  memset(start, 0xA5, bytes);
  std::lock_guard<std::mutex> hold(gPopulatedLock);
  gPopulated.push_back({(uintptr_t)start, (uintptr_t)start + bytes});
  return gPopulateAnswer;
}

// The records a thread takes after its reserve, of both kinds, each checked against the
// reserve's block: the block's records in address order, zeroed, then a block of the first size.
struct Reserved {
  size_t records = 0;
  char *verts = nullptr, *polys = nullptr; // the blocks' first records (null: no block)
  size_t vertBlock = 0, polyBlock = 0;     // their byte sizes
  int32_t own = 0;                         // GeoSlotReserve's answer
  size_t outOfOrder = 0, unzeroed = 0;     // records not where the block has them, not zero
  size_t nextBlock = 0;                    // the byte size of the block the next vertex came from
};

Reserved ReserveAndTake(GeoCache *cache, size_t records, const TableauThreads *threads = nullptr) {
  Reserved r;
  r.records = records;
  EXPECT_EQ(Catch([&] {
              GeoAllocSlot *slot = GeoSlotFor(cache);
              void *before = slot->blocks;
              r.own = GeoSlotReserve(cache, slot, (int64_t)records, (int64_t)records, threads);
              // Blocks made by the reserve, newest first: the polygons', then the vertices'.
              std::vector<void *> made;
              for (void *k = slot->blocks; k && k != before; k = ((void **)k)[0])
                made.push_back(k);
              if (made.size() == 2) {
                r.polys = (char *)made[0] + 16, r.polyBlock = ((size_t *)made[0])[1];
                r.verts = (char *)made[1] + 16, r.vertBlock = ((size_t *)made[1])[1];
              }
              static const char zero[sizeof(GeoVert)] = {};
              for (size_t i = 0; i < records; i++) {
                GeoVert *v = GeoVertAllocIn(cache, slot);
                GeoPoly *p = GeoPolyAllocIn(cache, slot);
                if (r.verts && ((char *)v != r.verts + i * sizeof(GeoVert) ||
                                (char *)p != r.polys + i * sizeof(GeoPoly)))
                  r.outOfOrder++;
                if (memcmp(v, zero, sizeof *v) || memcmp(p, zero, sizeof *p))
                  r.unzeroed++;
              }
              void *last = slot->blocks;
              GeoVertAllocIn(cache, slot);
              if (slot->blocks != last)
                r.nextBlock = ((size_t *)slot->blocks)[1];
            }),
            0);
  return r;
}

// Threads a sampler lends a reserve: each run's tasks taken from the last down by three threads
// at once (the caller's and two others), the runs and tasks counted.
struct LentThreads {
  std::atomic<int32_t> runs{0}, tasks{0};
  static void Run(void *runner, void (*task)(void *, int32_t), void *data, int32_t count) {
    LentThreads *l = static_cast<LentThreads *>(runner);
    l->runs++;
    std::atomic<int32_t> next{count};
    auto work = [&] {
      for (int32_t k; (k = --next) >= 0;) {
        task(data, k);
        l->tasks++;
      }
    };
    std::thread a(work), b(work);
    work();
    a.join();
    b.join();
  }
};

// A reserve is one block of each kind holding the asked records, put in front of the thread's
// own free lists, whose records are then taken in address order and zeroed over what the block
// held, whether the system populated its pages or refused, and whether its pieces were made on
// the caller alone or on threads lent to it (one run of a task per piece: a block of 2 MB and
// more in pieces of 2 MB); the usual first block follows.  Too few records reserve nothing.  No
// two pieces' pages share a 2 MB page, and every piece is asked for in 4 KB pages (its mapping
// advised against huge ones, though the heap advises blocks this large for them).
TEST_F(GeoSegTableau, AReserveIsOneBlockOfEachKindTakenInOrderThenTheUsualBlocks) {
  const struct {
    size_t records;
    int32_t populated;
    bool lent;
  } cases[] = {{GEO_RESERVE_FROM - 1, 1, false}, {GEO_RESERVE_FROM, 1, false},
               {GEO_RESERVE_FROM, 0, false},     {100003, 1, false},
               {100003, 0, false},               {GEO_RESERVE_FROM - 1, 1, true},
               {GEO_RESERVE_FROM, 1, true},      {100003, 1, true},
               {100003, 0, true}};
  GeoSetPopulateForTest(RecordPopulate);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.records << " records, populated " << c.populated
                                    << (c.lent ? ", lent threads" : ""));
    ASSERT_EQ(Collect(), 0);
    gPopulated.clear();
    gPopulatedLarge = 0;
    gPopulateAnswer = c.populated;
    Reserved r;
    LentThreads lent;
    const TableauThreads threads = {LentThreads::Run, &lent};
    std::thread t =
        EngineThread([&] { r = ReserveAndTake(&cache, c.records, c.lent ? &threads : nullptr); });
    t.join();
    EXPECT_EQ(r.own, 1);
    EXPECT_EQ(r.unzeroed, 0u);
    if (c.records < GEO_RESERVE_FROM) {
      EXPECT_EQ(r.verts, nullptr);
      EXPECT_TRUE(gPopulated.empty());
      EXPECT_EQ(lent.runs.load(), 0);
      ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
      continue;
    }
    if (c.lent) {
      const size_t page = (size_t)2 << 20;
      const size_t pieces = (16 + sizeof(GeoVert) * c.records + page - 1) / page +
                            (16 + sizeof(GeoPoly) * c.records + page - 1) / page;
      EXPECT_EQ(lent.runs.load(), 1);
      EXPECT_EQ((size_t)lent.tasks.load(), pieces);
    }
    ASSERT_NE(r.verts, nullptr);
    EXPECT_FALSE(gPopulated.empty());
    EXPECT_EQ(gPopulatedLarge.load(), 0);
    EXPECT_EQ(r.vertBlock, 16 + sizeof(GeoVert) * c.records);
    EXPECT_EQ(r.polyBlock, 16 + sizeof(GeoPoly) * c.records);
    EXPECT_EQ(r.outOfOrder, 0u);
    EXPECT_EQ(r.nextBlock, 16 + sizeof(GeoVert) * (size_t)GEO_BLOCK_FIRST);
    EXPECT_EQ(cache.vertBytes, (int64_t)((c.records + 1) * sizeof(GeoVert)));
    // The pieces: page-aligned, inside a block, disjoint, none in another's 2 MB page; together
    // every page of a block but those at the pieces' ends.
    std::sort(gPopulated.begin(), gPopulated.end());
    const uintptr_t blocks[2][2] = {
        {(uintptr_t)r.verts - 16, (uintptr_t)r.verts - 16 + r.vertBlock},
        {(uintptr_t)r.polys - 16, (uintptr_t)r.polys - 16 + r.polyBlock}};
    size_t covered = 0;
    for (size_t i = 0; i < gPopulated.size(); i++) {
      const auto [lo, hi] = gPopulated[i];
      EXPECT_EQ(lo % 4096, 0u);
      EXPECT_EQ(hi % 4096, 0u);
      int in = -1;
      for (int b = 0; b < 2; b++)
        if (lo >= blocks[b][0] && hi <= blocks[b][1])
          in = b;
      EXPECT_GE(in, 0);
      if (i > 0) {
        const uintptr_t before = gPopulated[i - 1].second;
        EXPECT_GE(lo, before);
        // In a block of 2 MB and more a piece's pages share no 2 MB page (no page table) with
        // another's.
        if (in >= 0 && blocks[in][1] - blocks[in][0] >= ((size_t)2 << 20) && before > blocks[in][0]) {
          EXPECT_GT(lo >> 21, (before - 1) >> 21);
        }
      }
      covered += hi - lo;
    }
    const size_t bytes = r.vertBlock + r.polyBlock;
    EXPECT_GE(covered + 2 * 4096 * gPopulated.size() + 2 * 4096, bytes);
    ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
    EXPECT_EQ(cache.vertBytes, 0);
  }
  GeoSetPopulateForTest(nullptr);
}

bool Zeroed(const void *record, size_t size) {
  const unsigned char *b = (const unsigned char *)record;
  return std::all_of(b, b + size, [](unsigned char c) { return c == 0; });
}

// A reserve's records a sampling leaves untaken stay the slot's: a second reserve's block is
// taken first, the first's untaken records going in front of the free list in address order,
// and when the slots' lists are returned what is left of both goes to the shared slot, the
// second's then the first's, in order, the polygons' list with its tail.  The second reserve
// counts the first's untaken records toward its take: asked for 18000, it makes 12000.  The
// second's takes are runs (GeoVertsTakeIn, GeoPolysTakeIn): the same records in the same
// order, each cleared, the bytes counted.
TEST_F(GeoSegTableau, AReservesUntakenRecordsComeAfterTheNextReserveAndGoBackWithTheSlot) {
  ASSERT_EQ(Collect(), 0);
  const size_t sizes[2] = {10000, 12000}, takes[2] = {4000, 9000};
  const size_t asked[2] = {sizes[0], sizes[1] + sizes[0] - takes[0]};
  char *blocks[2][2] = {};  // [reserve][vertices, polygons]: the blocks' first records
  std::vector<char *> verts, polys;
  std::thread t = EngineThread([&] {
    EXPECT_EQ(Catch([&] {
                GeoAllocSlot *slot = GeoSlotFor(&cache);
                for (int k = 0; k < 2; k++) {
                  ASSERT_EQ(GeoSlotReserve(&cache, slot, (int64_t)asked[k], (int64_t)asked[k],
                                           nullptr),
                            1);
                  blocks[k][1] = (char *)slot->blocks + 16;
                  blocks[k][0] = (char *)((void **)slot->blocks)[0] + 16;
                  EXPECT_EQ(((size_t *)slot->blocks)[1], 16 + sizes[k] * sizeof(GeoPoly));
                  EXPECT_EQ(((size_t *)((void **)slot->blocks)[0])[1], 16 + sizes[k] * sizeof(GeoVert));
                  if (k == 0) {
                    for (size_t i = 0; i < takes[k]; i++) {
                      verts.push_back((char *)GeoVertAllocIn(&cache, slot));
                      polys.push_back((char *)GeoPolyAllocIn(&cache, slot));
                    }
                    continue;
                  }
                  // The second's in runs of 1 to 100 records, over records written on.
                  memset(blocks[k][0], 0xA5, takes[k] * sizeof(GeoVert));
                  memset(blocks[k][1], 0xA5, takes[k] * sizeof(GeoPoly));
                  const int64_t vertBytes = cache.vertBytes, polyBytes = cache.polyBytes;
                  GeoVert *vrun[100];
                  GeoPoly *prun[100];
                  for (size_t i = 0, run = 1; i < takes[k]; i += run, run = run % 100 + 1) {
                    const uint32_t n = (uint32_t)std::min(run, takes[k] - i);
                    ASSERT_EQ(GeoVertsTakeIn(&cache, slot, vrun, n), n);
                    ASSERT_EQ(GeoPolysTakeIn(&cache, slot, prun, n), n);
                    for (uint32_t j = 0; j < n; j++) {
                      verts.push_back((char *)vrun[j]);
                      polys.push_back((char *)prun[j]);
                      ASSERT_TRUE(Zeroed(vrun[j], sizeof(GeoVert)) && Zeroed(prun[j], sizeof(GeoPoly)))
                          << "run record " << i + j;
                    }
                  }
                  EXPECT_EQ(cache.vertBytes - vertBytes, (int64_t)(takes[k] * sizeof(GeoVert)));
                  EXPECT_EQ(cache.polyBytes - polyBytes, (int64_t)(takes[k] * sizeof(GeoPoly)));
                }
              }),
              0);
  });
  t.join();
  ASSERT_EQ(verts.size(), takes[0] + takes[1]);
  for (size_t i = 0; i < verts.size(); i++) {
    const int k = i >= takes[0];
    const size_t at = k ? i - takes[0] : i;
    ASSERT_EQ(verts[i], blocks[k][0] + at * sizeof(GeoVert)) << "vertex take " << i;
    ASSERT_EQ(polys[i], blocks[k][1] + at * sizeof(GeoPoly)) << "polygon take " << i;
  }
  ASSERT_EQ(Catch([&] { GeoSlotsReturn(&cache); }), 0);
  // The shared lists lead with the second's untaken records, then the first's.
  std::vector<std::pair<char *, char *>> left;  // each expected record: vertex, polygon
  for (int k = 1; k >= 0; k--)
    for (size_t at = takes[k]; at < sizes[k]; at++)
      left.push_back({blocks[k][0] + at * sizeof(GeoVert), blocks[k][1] + at * sizeof(GeoPoly)});
  size_t n = 0;
  for (GeoVert *v = cache.sharedSlot.freeVerts; v && n < left.size(); v = v->next, n++)
    ASSERT_EQ((char *)v, left[n].first) << "shared vertex " << n;
  EXPECT_EQ(n, left.size());
  GeoPoly *last = nullptr;
  n = 0;
  for (GeoPoly *p = cache.sharedSlot.freePolys; p; last = p, p = p->next, n++) {
    if (n < left.size()) {
      ASSERT_EQ((char *)p, left[n].second) << "shared polygon " << n;
    }
  }
  EXPECT_GE(n, left.size());
  EXPECT_EQ(cache.sharedSlot.freePolysTail, last);
  ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
}

// Runs taken across a reserve's end: the reserve's records first, in address order, then the
// rest of the run from blocks of the slot's own, never past the reserve's end; every record
// cleared and distinct, the bytes counted.  Runs of 1 to 100 records reach the end mid-run.
TEST_F(GeoSegTableau, RunsAcrossAReservesEndTakeItsLastRecordsThenFreshBlocks) {
  ASSERT_EQ(Collect(), 0);
  const size_t reserved = GEO_RESERVE_FROM + 37, taken = reserved + 1500;
  std::thread t = EngineThread([&] {
    EXPECT_EQ(Catch([&] {
                GeoAllocSlot *slot = GeoSlotFor(&cache);
                const int64_t vertBytes = cache.vertBytes, polyBytes = cache.polyBytes;
                ASSERT_EQ(GeoSlotReserve(&cache, slot, (int64_t)reserved, (int64_t)reserved,
                                         nullptr),
                          1);
                char *const firsts[2] = {(char *)((void **)slot->blocks)[0] + 16,
                                         (char *)slot->blocks + 16};
                const size_t sizes[2] = {sizeof(GeoVert), sizeof(GeoPoly)};
                memset(firsts[0], 0xA5, reserved * sizes[0]);
                memset(firsts[1], 0xA5, reserved * sizes[1]);
                std::vector<char *> records[2];
                GeoVert *vrun[100];
                GeoPoly *prun[100];
                for (size_t i = 0, run = 1; i < taken; i += run, run = run % 100 + 1) {
                  const uint32_t n = (uint32_t)std::min(run, taken - i);
                  ASSERT_EQ(GeoVertsTakeIn(&cache, slot, vrun, n), n);
                  ASSERT_EQ(GeoPolysTakeIn(&cache, slot, prun, n), n);
                  records[0].insert(records[0].end(), (char **)vrun, (char **)vrun + n);
                  records[1].insert(records[1].end(), (char **)prun, (char **)prun + n);
                }
                for (int kind = 0; kind < 2; kind++) {
                  SCOPED_TRACE(kind ? "polygons" : "vertices");
                  ASSERT_EQ(records[kind].size(), taken);
                  const char *end = firsts[kind] + reserved * sizes[kind];
                  for (size_t r = 0; r < taken; r++) {
                    ASSERT_TRUE(Zeroed(records[kind][r], sizes[kind])) << r;
                    if (r < reserved) {
                      ASSERT_EQ(records[kind][r], firsts[kind] + r * sizes[kind]) << r;
                    } else {
                      ASSERT_TRUE(records[kind][r] + sizes[kind] <= firsts[kind] ||
                                  records[kind][r] >= end)
                          << "record " << r << " inside the reserve";
                    }
                  }
                  std::set<char *> distinct(records[kind].begin(), records[kind].end());
                  EXPECT_EQ(distinct.size(), taken);
                }
                EXPECT_EQ(cache.vertBytes - vertBytes, (int64_t)(taken * sizeof(GeoVert)));
                EXPECT_EQ(cache.polyBytes - polyBytes, (int64_t)(taken * sizeof(GeoPoly)));
              }),
              0);
  });
  t.join();
}

// Reserves of threads at once each come from a block of the thread's own slot: no record is
// handed to two threads.  The shared slot (as at an eviction) takes no reserve.
TEST_F(GeoSegTableau, ReservesOfThreadsAtOnceShareNoBlockAndTheSharedSlotTakesNone) {
  ASSERT_EQ(Collect(), 0);
  const int n = 4;
  const size_t records = 20000;
  std::vector<Reserved> got((size_t)n);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++)
    threads.push_back(EngineThread([&, i] {
      ready++;
      while (ready.load() < n)
        std::this_thread::yield();
      got[(size_t)i] = ReserveAndTake(&cache, records);
    }));
  for (auto &t : threads)
    t.join();
  std::vector<std::pair<char *, char *>> spans;
  for (const Reserved &r : got) {
    EXPECT_EQ(r.own, 1);
    ASSERT_NE(r.verts, nullptr);
    EXPECT_EQ(r.outOfOrder, 0u);
    EXPECT_EQ(r.unzeroed, 0u);
    spans.push_back({r.verts, r.verts + records * sizeof(GeoVert)});
    spans.push_back({r.polys, r.polys + records * sizeof(GeoPoly)});
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); i++)
    EXPECT_GE(spans[i].first, spans[i - 1].second);
  EXPECT_EQ(cache.vertBytes, (int64_t)(n * (records + 1) * sizeof(GeoVert)));
  void *shared = cache.sharedSlot.blocks;
  cache.useSharedSlot = 1;
  int32_t own = -1;
  std::thread t = EngineThread([&] {
    EXPECT_EQ(Catch([&] {
                own = GeoSlotReserve(&cache, GeoSlotFor(&cache), (int64_t)records, (int64_t)records, nullptr);
              }),
              0);
  });
  t.join();
  cache.useSharedSlot = 0;
  EXPECT_EQ(own, 0);
  EXPECT_EQ(cache.sharedSlot.blocks, shared);
  EXPECT_EQ(cache.sharedSlot.freeVerts, nullptr);
}

// A validation of a surface whose sampler tells the soup what it sends, one of whose allocations
// fails, each in turn (the reserve's blocks among them), raises out of memory and leaves the
// surface unvalidated, or makes it whole (a reserve that cannot have its block reserves
// nothing); the cache's clear then leaves nothing (the sanitised build's leak check).
// Undisturbed, one reserved block holds every vertex.  A failed validation tried again on the
// same thread keeps on the heap what one undisturbed validation keeps (the records the first
// gave back are taken again, not left beside a second reserve), and the clear after it gives
// back as much as after an undisturbed one.
TEST_F(GeoSegTableau, ATellingSamplerWhoseAllocationsFailLeavesNothing) {
  MockElt a;
  a.triangles = SoupOf(GEO_RESERVE_FROM + 5, 11);
  a.reserve = true;
  Add(&a);
  const size_t triangles = a.triangles.size() / 9;
  struct Run {
    KxResult code = 0, retried = 0;
    int32_t validated = 0, nPols = 0;  // after the first validation; the polygons at the end
    size_t largest = 0;
    HeapTestCounts failed{}, kept{}, cleared{};
  };
  // n < 0: undisturbed.  The counts run from the first validation to after the clear.
  auto validate = [&](int64_t n, GeoSurface *s) {
    Run r;
    std::thread t = EngineThread([&] {
      HeapTestFailOnce(n < 0 ? INT64_MAX : n);
      r.code = Catch([&] { GeoSurfaceValidate(s); });
      HeapTestGetCounts(&r.failed);
      r.validated = (GeoFlags5(s) & GEOf5_VALIDATED) != 0;
      if (r.code)
        r.retried = Catch([&] { GeoSurfaceValidate(s); });
      HeapTestGetCounts(&r.kept);
      r.nPols = GeoFlags5(s) & GEOf5_VALIDATED ? s->nPols : -1;
      EXPECT_EQ(Catch([&] {
                  for (void *k = GeoSlotFor(&cache)->blocks; k; k = ((void **)k)[0])
                    r.largest = std::max(r.largest, ((size_t *)k)[1]);
                  GeoCacheClear(&cache);
                }),
                0);
      HeapTestGetCounts(&r.cleared);
      HeapTestFailAfter(-1);
    });
    t.join();
    return r;
  };
  ASSERT_EQ(Collect(), 0);
  const Run plain = validate(-1, cache.firstSurface);
  ASSERT_EQ(plain.code, 0);
  EXPECT_GT(plain.kept.liveBytes, 0);
  int64_t failures = 0;
  for (int64_t n = 0;; n++) {
    ASSERT_EQ(Collect(), 0);
    GeoSurface *s = cache.firstSurface;
    ASSERT_TRUE(s);
    const Run r = validate(n, s);
    EXPECT_EQ(r.cleared.liveBytes, plain.cleared.liveBytes) << "allocation " << n;
    if (r.code) {
      EXPECT_EQ(r.code, KXe_OUTOFMEMORY) << "allocation " << n;
      EXPECT_FALSE(r.validated) << "allocation " << n;
      EXPECT_EQ(r.retried, 0) << "allocation " << n;
      EXPECT_EQ(r.nPols, (int32_t)triangles) << "allocation " << n;
      EXPECT_LE(r.failed.liveBytes, plain.kept.liveBytes) << "allocation " << n;
      EXPECT_EQ(r.kept.liveBytes, plain.kept.liveBytes) << "allocation " << n;
      failures++;
      continue;
    }
    EXPECT_TRUE(r.validated) << "allocation " << n;
    EXPECT_EQ(r.nPols, (int32_t)triangles) << "allocation " << n;
    if (!r.failed.injected) {
      EXPECT_EQ(r.largest, 16 + sizeof(GeoVert) * 3 * triangles);
      break;
    }
    ASSERT_LT(n, 100000);
  }
  EXPECT_GT(failures, 0);
}

TEST(GeoSegmentOptimize, AnAllocationSweepThroughTheDriversLeavesNothingBehind) {
  // The part is made before the sweep: nothing with a destructor lives across a raise.
  struct Ctx {
    std::vector<std::vector<float>> pts;
    std::vector<Prim> prims;
    uint32_t flags;
    bool runs;
  } ctx;
  RandomTriangles(300, 9, &ctx.pts, &ctx.prims);
  for (int k = 0; k < 3; k++) {
    const uint32_t packed = k == 1 ? 0x1000u : 0u;
    SCOPED_TRACE(k);
    ctx.flags = packed;
    ctx.runs = k == 2;  // the points and primitives sent in runs
    int64_t made = SweepAllocationFailures(
        [](void *p) {
          Ctx *c = (Ctx *)p;
          Bare *b = new Bare(0, false);  // the pools after the arm: they may fail
          CkptArm1(1, Arm1<Bare *, DeleteBare>, b);
          b->MakePools(&b->surface);
          b->frame.accelFlags = c->flags;
          b->runs = c->runs;
          GeoSegment *g = b->Part(0, 3, c->pts, c->prims);
          GeoSegmentOptimize(g);
          EXPECT_TRUE(g->rootNode || g->packedNodes);
          const float box[6] = {-1, -1, -1, 1, 1, 1};
          memcpy(g->box, box, sizeof box);
          b->surface.nSegs = 1;
          GeoCacheLock();
          CkptArm0(1, GeoCacheUnlock);
          GeoSurfaceOptimize(&b->surface);
          EXPECT_TRUE(b->surface.rootNode != NULL);
        },
        &ctx);
    EXPECT_GE(made, 3);
  }
}

}  // namespace

// Lazy validation: each surface is sampled and given its hierarchy once,
// whichever of many threads gets there first; a validated surface answers
// without the lock; an aborted preview builds nothing.
TEST_F(GeoSegTableau, ValidationBuildsEachSurfaceOnceAcrossThreads) {
  const int kSurfaces = 64;
  std::vector<MockElt> elts(kSurfaces);
  for (int i = 0; i < kSurfaces; i++) {
    elts[(size_t)i].triangles = SoupOf(12 + (size_t)i % 5, 100u + (uint32_t)i);
    Add(&elts[(size_t)i]);
  }
  ASSERT_EQ(Collect(), 0);
  ASSERT_EQ(cache.nSrfs, kSurfaces);
  std::vector<GeoSurface *> list;
  for (GeoSurface *s = cache.firstSurface; s; s = s->next)
    list.push_back(s);

  PreviewAbort(1);
  EXPECT_EQ(GeoSurfaceValidate(list[0]), 0);
  EXPECT_EQ(GeoSurfaceValidateIn(list[0]), 0);
  PreviewAbort(0);
  EXPECT_EQ(list[0]->segments, nullptr);
  EXPECT_EQ(list[0]->rootNode, nullptr);
  EXPECT_EQ(elts[0].samples.load(), 0);

  const int n = 2 * (MTSysNumProcessors() + 1);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; t++)
    threads.push_back(EngineThread([&, t] {
      for (int k = 0; k < kSurfaces; k++) {
        int32_t r = 0;
        if (Catch([&] { r = GeoSurfaceValidate(list[(size_t)((k + 7 * t) % kSurfaces)]); }) != 0 ||
            r != 1)
          bad++;
      }
    }));
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(bad.load(), 0);
  for (int i = 0; i < kSurfaces; i++) {
    SCOPED_TRACE(i);
    GeoSurface *s = list[(size_t)i];
    EXPECT_EQ(elts[(size_t)i].samples.load(), 1);
    EXPECT_TRUE(GeoFlags5(s) & GEOf5_VALIDATED);
    EXPECT_TRUE(s->rootNode || s->packedNodes);
    int32_t pols = 0;
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
      pols += g->nPols;
    EXPECT_EQ(pols, (int32_t)(elts[(size_t)i].triangles.size() / 9));
  }

  // The walk's in-line form answers as the call: none, validated, each with the preview aborted.
  const struct {
    GeoSurface *s;
    int abort;
    int32_t want;
  } inLine[] = {{nullptr, 0, 0}, {nullptr, 1, 0}, {list[3], 0, 1}, {list[3], 1, 0}};
  for (const auto &c : inLine) {
    PreviewAbort(c.abort);
    EXPECT_EQ(GeoSurfaceValidate(c.s), c.want) << c.abort;
    EXPECT_EQ(GeoSurfaceValidateIn(c.s), c.want) << c.abort;
  }
  PreviewAbort(0);

  // Another thread holds the cache lock: a validated surface is answered all the same.
  std::atomic<int> locked{0}, done{0}, released{0};
  std::thread holder = EngineThread([&] {
    GeoCacheLock();
    locked = 1;
    for (int w = 0; w < 10000 && !done.load(); w++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    released = 1;
    GeoCacheUnlock();
  });
  while (!locked.load())
    std::this_thread::yield();
  EXPECT_EQ(GeoSurfaceValidate(list[5]), 1);
  EXPECT_EQ(released.load(), 0);
  done = 1;
  holder.join();
}

namespace {

// A clean-up the first sampling leaves to its validation: how often it ran, and how often it
// found the validation not yet ended (its waiters not yet let go).
struct LeftCleanUp {
  GeoSurface *s = nullptr;
  std::atomic<int> runs{0}, early{0};
};
void RunLeftCleanUp(void *p) {
  LeftCleanUp *u = (LeftCleanUp *)p;
  if (GeoFlags5(u->s) & GEOf5_VALIDATING)
    ++u->early;
  ++u->runs;
}

}  // namespace

// Threads that ask for a surface while another thread samples it wait for that validation:
// they answer its surface when it is built, and when it fails one of them builds it anew.  A
// clean-up the sampling defers runs once, after the validation has ended, built or failed; a
// sampling outside a validation cannot defer (it cleans up at once).
TEST_F(GeoSegTableau, ThreadsAskingDuringAValidationTakeItsOutcome) {
  LeftCleanUp none;
  EXPECT_EQ(TableauDefer(RunLeftCleanUp, &none), 0);
  struct Case {
    const char *name;
    KxResult first;  // what the first sampling answers
    int32_t samplings;
  };
  const Case cases[] = {{"built", 0, 1}, {"failed", (KxResult)0x80000002u, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MockElt a;
    a.triangles = SoupOf(40, 3);
    std::atomic<int> entered{0}, go{0}, deferred{0};
    LeftCleanUp left;
    a.onSample = [&]() -> KxResult {
      if (entered.fetch_add(1) != 0)
        return 0;
      deferred = TableauDefer(RunLeftCleanUp, &left);
      for (int w = 0; w < 10000 && !go.load(); w++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return c.first;
    };
    Add(&a);
    ASSERT_EQ(Collect(), 0);
    GeoSurface *s = cache.firstSurface;
    ASSERT_TRUE(s);
    left.s = s;
    KxResult firstCode = 0;
    int32_t firstAnswer = -1;
    std::thread first = EngineThread([&] { firstCode = Catch([&] { firstAnswer = GeoSurfaceValidate(s); }); });
    while (!entered.load())
      std::this_thread::yield();
    const int n = 6;
    // Held by the waiters too: one left waiting is let go with it.
    auto answered = std::make_shared<std::atomic<int>>(0), bad = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> waiters;
    for (int t = 0; t < n; t++)
      waiters.push_back(EngineThread([s, answered, bad] {
        int32_t r = 0;
        if (Catch([&] { r = GeoSurfaceValidate(s); }) != 0 || r != 1 ||
            !(GeoFlags5(s) & GEOf5_VALIDATED) || !s->segments)
          ++*bad;
        ++*answered;
      }));
    // The waiters may find the sampling under way (or not yet started) as they like: the
    // answers are the same, and none comes before the sampling ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(answered->load(), 0);
    go = 1;
    first.join();
    for (int w = 0; w < 10000 && answered->load() < n; w++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (answered->load() < n) {
      for (auto &t : waiters)
        t.detach();
      FAIL() << "a thread still waits for a validation that ended";
    }
    for (auto &t : waiters)
      t.join();
    EXPECT_EQ(bad->load(), 0);
    EXPECT_EQ(firstCode, c.first);
    EXPECT_EQ(firstAnswer, c.first ? -1 : 1);
    EXPECT_EQ(a.samples.load(), c.samplings);
    EXPECT_EQ(GeoFlags5(s) & (GEOf5_VALIDATED | GEOf5_VALIDATING), GEOf5_VALIDATED);
    EXPECT_EQ(deferred.load(), 1);
    EXPECT_EQ(left.runs.load(), 1);
    if (!c.first) {  // after a failure a waiter may be validating anew by the time it runs
      EXPECT_EQ(left.early.load(), 0);
    }
    int32_t pols = 0;
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
      pols += g->nPols;
    EXPECT_EQ(pols, 40);
    // The element goes with its case.
    EXPECT_EQ(Catch([&] {
                GeoCacheClear(&cache);
                TableauDestroy(tableau);
                tableau = TableauCreate(0.0f, 1.0f);
              }),
              0);
    for (XObject o : objects)
      XObjectRelease(o);
    objects.clear();
  }
}

// Allocation failures inside validation leave the surface unvalidated and the lock free; the
// next call builds it whole.
TEST_F(GeoSegTableau, AFailedValidationLeavesTheSurfaceUnvalidatedAndTheLockFree) {
  MockElt a;
  a.triangles = SoupOf(200, 9);
  Add(&a);
  ASSERT_EQ(Collect(), 0);
  GeoSurface *s = cache.firstSurface;
  ASSERT_TRUE(s);
  int failures = 0;
  for (int64_t n = 0; n < 100000; n++) {
    int32_t r = 0;
    HeapTestFailAfter(n);
    const KxResult e = Catch([&] { r = GeoSurfaceValidate(s); });
    HeapTestFailAfter(-1);
    if (e == 0) {
      EXPECT_EQ(r, 1);
      break;
    }
    failures++;
    EXPECT_FALSE(GeoFlags5(s) & GEOf5_VALIDATED);
    // Another thread can take the lock (a leaked hold would block it for good).
    auto took = std::make_shared<std::atomic<int>>(0);
    std::thread probe = EngineThread([took] {
      GeoCacheLock();
      GeoCacheUnlock();
      *took = 1;
    });
    for (int w = 0; w < 5000 && !took->load(); w++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!took->load()) {
      probe.detach();
      FAIL() << "lock held after " << n << " allocations, failure " << std::hex << e;
    }
    probe.join();
  }
  EXPECT_GT(failures, 0);
  EXPECT_TRUE(GeoFlags5(s) & GEOf5_VALIDATED);
  int32_t pols = 0;
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
    pols += g->nPols;
  EXPECT_EQ(pols, 200);
}

// A proxy holding a nested proxy: the nested one is a group surface of the cache's own list.
TEST_F(GeoSegTableau, ANestedProxyIsAGroupSurfaceAtTheTopLevel) {
  MockElt outer, inner, leaf, inLeaf;
  leaf.triangles = SoupOf(10, 3);
  inLeaf.triangles = SoupOf(10, 4);
  objects.push_back(MakeElementObject(1u << TABLEAU_SURFACE, &leaf));
  outer.children.push_back(objects.back());
  objects.push_back(MakeElementObject(1u << TABLEAU_SURFACE, &inLeaf));
  inner.children.push_back(objects.back());
  objects.push_back(MakeElementObject(1u << TABLEAU_PROXY, &inner));
  outer.children.push_back(objects.back());
  objects.push_back(MakeElementObject(1u << TABLEAU_PROXY, &outer));
  ASSERT_EQ(Catch([&] { TableauAddElement(tableau, objects.back(), NULL); }), 0);
  ASSERT_EQ(Collect(), 0);
  ASSERT_EQ(cache.surfaces.count, 1u);
  GeoSurface *g = cache.firstSurface;
  ASSERT_TRUE(GeoFlags5(g) & GEOf5_GROUP);
  int32_t r = 0;
  ASSERT_EQ(Catch([&] { r = GeoSurfaceValidate(g); }), 0);
  EXPECT_EQ(r, 1);
  // One child surface (the leaf) in the group; the nested proxy at the top level.
  GeoSurface *child = (GeoSurface *)g->segments;
  ASSERT_TRUE(child);
  EXPECT_EQ(child->next, nullptr);
  EXPECT_FALSE(GeoFlags5(child) & GEOf5_GROUP);
  ASSERT_EQ(cache.surfaces.count, 3u);  // the child is counted with the roots
  GeoSurface *nested = cache.lastSurface;
  ASSERT_TRUE(nested);
  EXPECT_NE(nested, g);
  EXPECT_TRUE(GeoFlags5(nested) & GEOf5_GROUP);
  EXPECT_EQ(g->next, nested);
  EXPECT_TRUE(g->rootNode || g->packedNodes);
  ASSERT_EQ(Catch([&] { r = GeoSurfaceValidate(nested); }), 0);
  EXPECT_EQ(r, 1);
  ASSERT_TRUE(nested->segments);
  EXPECT_EQ(((GeoSurface *)nested->segments)->next, nullptr);
}

namespace {

// Gives back a surface's guide set and segments (the state before guide preparation).
void DropGuidesAndSegments(GeoSurface *s) {
  GeoGuideSet *set = s->guides;
  s->guides = NULL;
  GeoGuideSetFree(s, set);
  GeoSegment *g = (GeoSegment *)s->segments;
  while (g) {
    GeoSegment *next = g->next;
    GeoSegmentFree(g);
    g = next;
  }
  s->segments = NULL;
  s->nSegs = s->nVrts = s->nPols = 0;
}

}  // namespace

// Guide preparation of a guided surface: every guided non-instance of its mesh bin that has
// no set gets one from its curves (sampled and displaced first), complete and its own
// source; surfaces of another bin and unguided ones are left alone; a second preparation
// builds nothing new.
TEST_F(GeoSegTableau, GuidedSurfacesOfOneMeshBinGetTheirGuideSetsOnce) {
  MockElt a, b, c, d;
  a.triangles = SoupOf(20, 3);
  b.triangles = SoupOf(30, 4);
  c.triangles = SoupOf(10, 5);
  d.triangles = SoupOf(10, 6);
  Add(&a);
  Add(&b);
  Add(&c);
  Add(&d);
  ASSERT_EQ(Collect(), 0);
  GeoSurface *sa = cache.firstSurface, *sb = sa->next, *sc = sb->next, *sd = sc->next;
  ASSERT_TRUE(sd);
  static int otherBin;
  sa->flags3 |= GEOf3_GUIDED;
  sb->flags3 |= GEOf3_GUIDED;
  sc->flags3 |= GEOf3_GUIDED;
  sc->meshBin = reinterpret_cast<MeshBin *>(&otherBin);
  sd->clumpCount = 1;  // unguided: clump guides of its own only
  for (GeoSurface *s : {sa, sb, sc, sd})
    s->flags1 |= GEOf1_FUR;
  auto prepare = [&](GeoSurface *s) {
    return Catch([&] {
      GeoCacheLock();
      GeoSurfacePrepareFurGuides(s);
      GeoCacheUnlock();
    });
  };
  ASSERT_EQ(prepare(sa), 0);
  for (GeoSurface *s : {sa, sb}) {
    ASSERT_TRUE(s->guides);
    EXPECT_EQ(s->guides->source, s);
    EXPECT_TRUE(s->guides->flags & GEO_GUIDES_COMPLETE);
    EXPECT_EQ(s->guides->builtCount, s->guides->count);
    ASSERT_TRUE(s->segments) << "sampled for its curves";
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
      EXPECT_TRUE(GeoSegFlags(g) & GEOSf_DISPLACED);
  }
  EXPECT_EQ(sc->guides, nullptr) << "another mesh bin";
  EXPECT_EQ(sc->segments, nullptr);
  EXPECT_EQ(sd->guides, nullptr) << "not guided";
  GeoGuideSet *first = sa->guides, *second = sb->guides;
  ASSERT_EQ(prepare(sb), 0);
  EXPECT_EQ(sa->guides, first);
  EXPECT_EQ(sb->guides, second);
  // Clump guides of a sampled unguided surface: scattered over its own segments.
  ASSERT_EQ(Catch([&] {
              GeoCacheLock();
              GeoSurfaceGenerateSegments(sd);
              GeoCacheUnlock();
            }),
            0);
  ASSERT_EQ(prepare(sd), 0);
  ASSERT_TRUE(sd->guides) << "its clump guide set";
  EXPECT_TRUE(sd->guides->flags & GEO_GUIDES_COMPLETE);
  EXPECT_EQ(sd->guides->source, nullptr);
  DropGuidesAndSegments(sd);

  // Memory failures anywhere leave no half-built set and nothing allocated behind.
  struct Ctx {
    GeoSurface *a, *b;
  } ctx = {sa, sb};
  auto op = [](void *p) {
    Ctx *x = (Ctx *)p;
    GeoCacheLock();
    if (CKPT_BEGIN()) {
      for (GeoSurface *s : {x->a, x->b})  // the one whose building failed holds none
        EXPECT_TRUE(!s->guides || (s->guides->flags & GEO_GUIDES_COMPLETE));
      DropGuidesAndSegments(x->a);
      DropGuidesAndSegments(x->b);
      GeoCacheUnlock();
      CkptPropagate();
      return;
    }
    DropGuidesAndSegments(x->a);
    DropGuidesAndSegments(x->b);
    GeoSurfacePrepareFurGuides(x->a);
    CkptEnd();
    DropGuidesAndSegments(x->a);
    DropGuidesAndSegments(x->b);
    GeoCacheUnlock();
  };
  ASSERT_EQ(RunInCkptFrame(op, &ctx), 0);
  EXPECT_GT(SweepAllocationFailures(op, &ctx), 5);
}

namespace {

// Render workers' view of the cache: each item traces one fixed ray through every surface
// and segment whose box it crosses, building, reloading and walking on demand as ray
// evaluation does; a worker that finds the cache over its limit evicts at a rendezvous.
struct EvictRun {
  GeoCache *cache;
  std::vector<GeoSurface *> surfaces;
  std::vector<WalkRay> rays;
  std::vector<std::array<int64_t, 3>> hits;  // per ray: surface, corner entry, t's bits
  std::atomic<int> failures{0}, rendezvous{0}, overLimit{0};
};

// Boxes are read as the ray threads read them: a validation elsewhere may be refreshing them.
bool CrossesBox(const WalkRay &r, const float *box) {
  float lo = 0.0f, hi = INFINITY;
  for (int k = 0; k < 3; k++) {
    const float inv = 1.0f / r.d[k];
    float t0 = (GeoBoxLoad(box, k) - r.o[k]) * inv, t1 = (GeoBoxLoad(box, k + 3) - r.o[k]) * inv;
    lo = fmaxf(lo, fminf(t0, t1));
    hi = fminf(hi, fmaxf(t0, t1));
  }
  return lo <= hi;
}

void Enforce(void *data) {
  EvictRun *run = static_cast<EvictRun *>(data);
  run->rendezvous++;
  if (Catch([&] { GeoCacheEnforceSize(run->cache); }) != 0)
    run->failures++;
  if (GeoCacheMemoryUsage(run->cache) > (uint64_t)(0.9 * (double)run->cache->memLimit) &&
      GeoCacheOldestSegment(run->cache))
    run->overLimit++;
}

void TraceItem(RWorker q, void *item, intptr_t *, void *data) {
  EvictRun *run = static_cast<EvictRun *>(data);
  const size_t i = (size_t)(intptr_t)item;
  const WalkRay &r = run->rays[i];
  std::array<int64_t, 3> best = {-1, -1, 0};
  float bestT = INFINITY;
  const KxResult code = Catch([&] {
    for (size_t k = 0; k < run->surfaces.size(); k++) {
      GeoSurface *s = run->surfaces[k];
      if (!CrossesBox(r, s->worldBox) || !GeoSurfaceValidate(s))
        continue;
      for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next) {
        if (!CrossesBox(r, g->box))
          continue;
        GeoSegmentDisplace(g, s, NULL, RWorkerWorkerIndex(q));
        GeoSegmentGenerateFur(g, s, RWorkerWorkerIndex(q));
        GeoSegmentOptimize(g);
        const WalkHit h = WalkNearest(r, g->packedNodes, g->rootNode, g->corners);
        if (h.entry >= 0 && h.t < bestT) {
          bestT = h.t;
          int32_t bits;
          memcpy(&bits, &h.t, sizeof bits);
          best = {(int64_t)k, h.entry, bits};
        }
      }
    }
  });
  if (code != 0)
    run->failures++;
  run->hits[i] = best;
  if (GeoCacheMemoryUsage(run->cache) > run->cache->memLimit)
    RWorkerRendezvous(q, Enforce, run);
}

}  // namespace

// Eight workers trace fixed rays through forty clusters of triangles with a cache limit that
// holds a handful of them: enforcement at the workers' rendezvous brings the usage to 0.9 x the
// limit (or runs out of victims), and every hit is bit for bit the hit of an unlimited cache.
TEST_F(GeoSegTableau, EightWorkersEvictAtTheirRendezvousAndHitAsWithoutALimit) {
  const int kClusters = 40, kRaysPer = 6, kTriangles = 800;
  std::vector<MockElt> mocks(kClusters);
  for (int c = 0; c < kClusters; c++) {
    mocks[(size_t)c].triangles = SoupOf(kTriangles, 100 + (uint32_t)c);
    for (size_t k = 0; k < mocks[(size_t)c].triangles.size(); k += 3)
      mocks[(size_t)c].triangles[k] += 4.0f * (float)c;
    mocks[(size_t)c].box[0] = 4.0f * (float)c - 1.1f;
    mocks[(size_t)c].box[3] = 4.0f * (float)c + 1.1f;
    for (int k : {1, 2})
      mocks[(size_t)c].box[k] = -1.1f, mocks[(size_t)c].box[k + 3] = 1.1f;
    Add(&mocks[(size_t)c]);
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> at(-0.8f, 0.8f), tilt(-0.15f, 0.15f);
  std::vector<WalkRay> rays;
  for (int c = 0; c < kClusters; c++)
    for (int k = 0; k < kRaysPer; k++) {
      WalkRay r = {{4.0f * (float)c + at(rng), 3.0f, at(rng)}, {tilt(rng), -1.0f, tilt(rng)}};
      rays.push_back(r);
    }
  std::shuffle(rays.begin(), rays.end(), rng);

  // Each cluster one segment, then four sampled as a mesh is (their reloads sent without the
  // cache lock, side by side).
  for (bool meshLike : {false, true}) {
    SCOPED_TRACE(meshLike ? "parts sent as a mesh's" : "one part");
    for (MockElt &m : mocks) {
      m.perPart = meshLike ? kTriangles / 4 : 0;
      m.meshLike = meshLike;
    }
    auto trace = [&](EvictRun &run, uint64_t limit, int workers) {
      ASSERT_EQ(Collect(), 0);
      ASSERT_EQ(Catch([&] { GeoCacheInit(&cache); }), 0);
      cache.memLimit = limit;
      run.cache = &cache;
      for (GeoSurface *s = cache.firstSurface; s; s = s->next)
        run.surfaces.push_back(s);
      run.rays = rays;
      run.hits.assign(rays.size(), {-2, -2, 0});
      RWorker q = RWorkerCreate(&run, TraceItem, nullptr);
      for (size_t i = 0; i < rays.size(); i++)
        RWorkerAddWork(q, (void *)(intptr_t)i);
      EXPECT_EQ(RWorkerProcessWork(q, workers), 1);
      RWorkerDestroy(q);
      EXPECT_EQ(run.failures.load(), 0);
    };
    EvictRun unlimited;
    trace(unlimited, 1ull << 40, 1);
    EXPECT_EQ(unlimited.rendezvous.load(), 0);
    const uint64_t whole = GeoCacheMemoryUsage(&cache);
    const uint64_t limit = whole / 5;  // the scene needs five times what the cache may hold
    EvictRun limited;
    trace(limited, limit, 8);
    EXPECT_GT(limited.rendezvous.load(), 0);
    EXPECT_EQ(limited.overLimit.load(), 0) << "usage above 0.9 x the limit with victims left";
    int hitCount = 0;
    for (size_t i = 0; i < rays.size(); i++) {
      EXPECT_EQ(limited.hits[i], unlimited.hits[i]) << "ray " << i;
      hitCount += unlimited.hits[i][0] >= 0;
    }
    EXPECT_GT(hitCount, 20) << "rays through sparse clusters of small triangles: some hit";
    ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
    EXPECT_EQ(cache.vertBytes + cache.polyBytes + cache.itemBytes + cache.nodeBytes +
                  cache.geoNodeBytes + cache.cornerBytes,
              0);
    EXPECT_EQ(GeoCacheMemoryUsage(&cache), 0u);
  }
}

namespace {

// A thread of the thread layer (so with an allocation slot of its own) asking for a segment's
// hierarchy: what it met and what it saw once back.
struct Asker {
  GeoSegment *segment = nullptr;
  MTThread thread = nullptr;
  std::atomic<bool> back{false};
  KxResult code = -1;
  const GeoPackedNode *seen = nullptr;
};

int32_t AskForTree(MTThread, void *argument) {
  Asker *a = static_cast<Asker *>(argument);
  a->code = Catch([&] { GeoSegmentOptimize(a->segment); });
  a->seen = __atomic_load_n(&a->segment->packedNodes, __ATOMIC_ACQUIRE);
  a->back.store(true);
  return 0;
}

}  // namespace

// A segment's build claim.  One thread builds a segment's hierarchy while the render lock, which
// its corner table's accounting takes, is held here, so its build stops inside; two more threads
// ask for the same segment meanwhile.  They wait (past their spin, asleep), stay waiting through
// a wake that ends no claim, and come back only once the first thread's claim ends: after a build,
// each sees the tree the first one published, whole (every triangle once, one build's nodes);
// after a build given up to a render abort, or failed by an allocation, they come back too, with
// no tree and the segment's geometry released.
TEST_F(GeoSegTableau, ThreadsWaitingForASegmentsBuildClaimWakeAtItsEndAndSeeItsTree) {
  enum Ending { kBuilt, kAborted, kFailed };
  MockElt m;
  m.triangles = SoupOf(20000, 11);
  Add(&m);
  frame.accelFlags = 0x1000u;
  const MTLock renderLock = RenderLock();
  ASSERT_NE(renderLock, nullptr);
  using Clock = std::chrono::steady_clock;
  for (Ending ending : {kBuilt, kAborted, kFailed}) {
    SCOPED_TRACE(ending == kBuilt ? "built" : ending == kAborted ? "aborted" : "failed");
    ASSERT_EQ(Collect(), 0);
    GeoSurface *s = cache.firstSurface;
    GeoCacheLock();
    const KxResult generated = Catch([&] { GeoSurfaceGenerateSegments(s); });
    GeoCacheUnlock();
    ASSERT_EQ(generated, 0);
    GeoSegment *g = (GeoSegment *)s->segments;
    for (GeoSegment *h = g; h; h = h->next)
      if (h->nPols > g->nPols)
        g = h;
    const int32_t nPols = g->nPols;
    ASSERT_GT(nPols, 1000);
    int32_t abortWord = 0;
    cache.abortFlag = &abortWord;
    Asker first, waiters[2];
    auto ask = [g](Asker *a) {
      a->segment = g;
      a->thread = MTThreadCreate(AskForTree, a, MT_PRIORITY_NORMAL);
      MTThreadRun(a->thread);
    };
    auto join = [](Asker *a) {
      MTThreadWait(a->thread);
      MTThreadDestroy(a->thread);
    };
    auto anyBack = [&] { return waiters[0].back.load() || waiters[1].back.load(); };
    MTLockLock(renderLock);
    ask(&first);
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
    while (!__atomic_load_n(&g->corners, __ATOMIC_ACQUIRE) && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const bool inside = __atomic_load_n(&g->corners, __ATOMIC_ACQUIRE) != nullptr;
    EXPECT_TRUE(inside) << "the first build never reached its corner table";
    ask(&waiters[0]);
    ask(&waiters[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_FALSE(anyBack()) << "a waiter came back while the claim was held";
    EXPECT_TRUE(GeoSegFlags(g) & GEOSf_CLAIM_WAITED) << "the waiters did not sleep";
    MTWordWake(&g->flags, INT32_MAX);  // a wake that ends no claim
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(anyBack()) << "a waiter left at a wake, the claim still held";
    if (ending == kAborted)
      abortWord = 1;
    if (ending == kFailed)
      HeapTestFailOnce(0);
    MTLockUnlock(renderLock);
    join(&first);
    HeapTestFailAfter(-1);
    const Clock::time_point woken = Clock::now() + std::chrono::seconds(10);
    while (!(waiters[0].back.load() && waiters[1].back.load()) && Clock::now() < woken)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const bool bothBack = waiters[0].back.load() && waiters[1].back.load();
    EXPECT_TRUE(bothBack) << "a waiter slept on after the claim's end";
    while (!(waiters[0].back.load() && waiters[1].back.load())) {
      MTWordWake(&g->flags, INT32_MAX);  // let it go, so that the case ends
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    join(&waiters[0]);
    join(&waiters[1]);
    cache.abortFlag = NULL;
    for (const Asker &w : waiters)
      EXPECT_EQ(w.code, 0);
    EXPECT_EQ(GeoSegFlags(g) & (GEOSf_BUILDING | GEOSf_CLAIM_WAITED), 0);
    if (ending != kBuilt) {
      EXPECT_EQ(first.code, ending == kFailed ? KXe_OUTOFMEMORY : 0);
      for (const Asker &w : waiters)
        EXPECT_EQ(w.seen, nullptr);
      EXPECT_TRUE(!g->packedNodes && !g->rootNode && !g->firstVert && g->nPols == 0);
      continue;
    }
    EXPECT_EQ(first.code, 0);
    ASSERT_NE(first.seen, nullptr);
    for (const Asker &w : waiters)
      EXPECT_EQ(w.seen, first.seen) << "a waiter came back before the tree was published";
    EXPECT_EQ(g->packedNodes, first.seen);
    EXPECT_EQ(g->nPols, nPols);
    std::vector<std::pair<uint32_t, uint32_t>> leaves;
    std::set<uint32_t> nodes;
    PackedLeaves(g->packedNodes, 0, &leaves, &nodes);
    uint32_t total = 0;
    for (auto [start, count] : leaves)
      total += count;
    EXPECT_EQ(total, (uint32_t)nPols);
    EXPECT_EQ(cache.nPackedNodes, (int32_t)nodes.size()) << "one build's nodes";
  }
}

// ---- The cache dump -------------------------------------------------------------------------------

namespace {

std::vector<std::string> gDump;
void CaptureDump(const char *, const char *line) { gDump.push_back(line); }

// Every dump line matched by one of the regular expressions of the format (pointers as %p
// prints them), else the script fails.  Prints the surfaces, segments, box and node lines,
// the vertex lines of the vertex lists, then for each polygon line its number and its corner
// lines' positions (three values each).
const char *const kPyDump = R"PY(
import re, sys
F = r'(-?\d+\.\d{6}|-?inf|-?nan)'
P = r'(0x[0-9a-f]+|\(nil\))'
vert = re.compile(r'v %s %s %s((\tvt %s %s\t)*)(\t vf %s %s %s)?$' % ((F,) * 3 + (F, F) + (F,) * 3))
pats = {
  'cache': re.compile(r'\[GeoCache\] srfs:(\d+) p:(\d+) v:(\d+)$'),
  'srf': re.compile(r'\[GeoSurface\] (-?\d+) (\d+) (\d+) (\d+) ([01]) # srfId nSegs nPols nVrts uvGeoSrf$'),
  'pos': re.compile(r'   pos[01] %s %s %s # wp[12]$' % ((F,) * 3)),
  'tbx': re.compile(r'   tbx %s %s # eltId lightId$' % (P, P)),
  'box': re.compile(r'   box' + r' %s' * 6 % ((F,) * 6) + '$'),
  'bvh': re.compile(r'   bvh' + r' %s' * 6 % ((F,) * 6) + r'\t(\d+)$'),
  'seg': re.compile(r'\[GeoSegment\] (\d+) (\d+) (\d+) (\d+)\t([0-3]) %s %s # segID nPols nVrts, vrtIdx uvExtents uvMin uvMax$' % (F, F)),
  'verts': re.compile(r'\[GeoSegmentVertices\]$'),
  'array': re.compile(r'\[GeoSegmentVertexArray\]$'),
  'poly': re.compile(r'p (\d+)$'),
}
counts = dict.fromkeys(list(pats) + ['listed'], 0)
polys, mode = [], None
for line in sys.stdin.read().split('\n')[:-1]:
    m = vert.match(line)
    if m:
        if mode == 'list':
            counts['listed'] += 1
        elif polys:
            polys[-1][1].extend(float(m.group(k)) for k in (1, 2, 3))
        else:
            sys.exit('a vertex line out of place: ' + line)
        continue
    kind = next((k for k, r in pats.items() if r.match(line)), None)
    if kind is None:
        sys.exit('no pattern matches: ' + repr(line))
    counts[kind] += 1
    mode = {'verts': 'list', 'array': 'array'}.get(kind, mode if kind == 'poly' else None)
    if kind == 'poly':
        polys.append((int(pats['poly'].match(line).group(1)), []))
print(counts['cache'], counts['srf'], counts['seg'], counts['box'], counts['bvh'], counts['listed'], counts['array'])
for k, c in polys:
    print(k, *c)
)PY";

// One bare surface in its cache's list: a triangle segment with a corner table and a UV pair
// per vertex, and a second segment left unoptimised (no corner table).
TEST(GeoCacheDump, EveryLineParsesAndCountsAndCornersMatchTheCache) {
  Bare b(2);
  std::vector<std::vector<float>> pts;
  std::vector<Prim> prims;
  RandomTriangles(9, 11, &pts, &prims);
  for (size_t i = 0; i < pts.size(); i++)
    pts[i].insert(pts[i].end(), {0.125f * (float)i, -0.5f * (float)i});
  GeoSegment *g = b.Part(0, 3, pts, prims);
  ASSERT_EQ(Catch([&] { GeoSegmentOptimize(g); }), 0);
  std::vector<std::vector<float>> more = {Point(0, 0, 0, {1, 2}), Point(1, 0, 0, {3, 4}),
                                          Point(0, 1, 0, {5, 6})};
  GeoSegment *h = b.Part(1, 3, more, {{0, 1, 2}});
  g->next = h;
  b.surface.segments = g;
  b.surface.nSegs = 2;
  ASSERT_EQ(Catch([&] { GeoSurfaceOptimize(&b.surface); }), 0);
  b.cache.firstSurface = b.cache.lastSurface = &b.surface;
  b.cache.nSrfs = 1;
  b.cache.nPols = g->nPols + h->nPols;
  b.cache.nVrts = g->nVrts + h->nVrts;
  const int32_t level = DBlevel();
  DBenable(3);
  DBcapture(CaptureDump);
  PythonOracleProcess python;
  struct Case {
    bool null;
    uint8_t flags;
  } cases[] = {{true, 0}, {false, 0}, {false, 1}, {false, 2}, {false, 4}, {false, 8}, {false, 5}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.null ? "null" : std::to_string(k.flags));
    gDump.clear();
    DBselect("geocache", 1);
    GeoCacheDump(&b.cache, k.null ? nullptr : &k.flags);
    DBselect("geocache", 0);
    std::string text;
    for (const std::string &line : gDump)
      text += line + (line.empty() || line.back() != '\n' ? "\n" : "");
    const std::vector<double> o = python.Run(kPyDump, text);
    ASSERT_GE(o.size(), 7u) << text;
    const uint8_t f = k.flags;
    EXPECT_EQ(o[0], 1);  // header
    EXPECT_EQ(o[1], 1);  // surfaces
    EXPECT_EQ(o[2], 2);  // segments
    EXPECT_EQ(o[3], ((f & 1) ? 1 : 0) + ((f & 2) ? 2 : 0)) << "box lines";
    EXPECT_EQ(o[4], ((f & 5) == 5 ? 4 : 0) + ((f & 4) && g->rootNode ? 4 : 0)) << "node lines";
    EXPECT_EQ(o[5], (f & 8) ? g->nVrts + h->nVrts : 0) << "vertex-list lines";
    EXPECT_EQ(o[6], (f & 8) ? 2 : 0) << "vertex arrays";
    // Polygon lines only for the segment with a corner table, each with its three corners.
    const size_t polys = (o.size() - 7) / 10;
    ASSERT_EQ(o.size(), 7 + 10 * polys);
    ASSERT_EQ(polys, (f & 8) ? (size_t)g->nPols : 0u);
    for (size_t p = 0; p < polys; p++) {
      EXPECT_EQ(o[7 + 10 * p], (double)p);
      for (int c = 0; c < 3; c++)
        for (int a = 0; a < 3; a++)
          EXPECT_NEAR(o[8 + 10 * p + 3 * c + a], g->corners[3 * p + (size_t)c]->pos[a], 5e-7);
    }
  }
  // With the channel off nothing is printed; below level 3 no vertex list.
  gDump.clear();
  const uint8_t all = 15;
  GeoCacheDump(&b.cache, &all);
  EXPECT_TRUE(gDump.empty());
  DBenable(2);
  DBselect("geocache", 1);
  GeoCacheDump(&b.cache, &all);
  DBselect("geocache", 0);
  DBcapture(NULL);
  DBenable(level);
  size_t lists = 0, arrays = 0;
  for (const std::string &line : gDump)
    lists += line.rfind("[GeoSegmentVertices]", 0) == 0, arrays += line.rfind("[GeoSegmentVertexArray]", 0) == 0;
  EXPECT_EQ(lists, 0u);
  EXPECT_EQ(arrays, 2u);
  b.cache.firstSurface = b.cache.lastSurface = nullptr;
}

}  // namespace
