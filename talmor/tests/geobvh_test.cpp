// The geometry cache's four-wide hierarchies: tree invariants of segment-
// and cache-level builds over degenerate and random soups, the worked lane
// orders, packing in preorder, nearest hits of the walk over both forms
// against numpy brute force and against Embree, and allocation failures in
// the middle of a build.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <embree3/rtcore.h>
#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <talmor/rndr.h>

#include "../rndr/geocache_private.h"
#include "boxtreewalk.h"
#include "faultinject.h"
#include "pyoracle.h"

namespace {

// The builds need no started render system (without it the statistics take no lock).
int32_t Start() { return 1; }
void Stop() {}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// Releases every block the cache's shared slot holds (the test's stand-in for clearing).
void ReleaseSlot(GeoCache *cache) {
  // Each block starts with the pointer to the next block, followed by its own size in bytes. Both
  // are read before FreeHeap because they live in the memory being freed.
  void *b = cache->sharedSlot.blocks;
  while (b) {
    void *next = ((void **)b)[0];
    FreeHeap(b, ((size_t *)b)[1]);
    b = next;
  }
  // With the slot zeroed, a second release finds no blocks and does nothing, so the destructor may
  // run after an armed release. Counters outside the slot, such as nNodes and polyBytes, keep
  // their values, and the failure tests read them afterwards.
  memset(&cache->sharedSlot, 0, sizeof cache->sharedSlot);
}

// A triangle segment over a soup (9 floats per triangle) in a bare cache on its shared slot.
struct Soup {
  // The surface points at this cache and the segment at this surface, so a Soup must stay where it
  // was built: a copy would still point into the old object.
  GeoCache cache;
  GeoSurface surface;
  GeoSegment seg;
  std::vector<GeoVert> verts;
  std::vector<GeoVert *> corners;
  GeoMult *root = nullptr;

  explicit Soup(const std::vector<float> &tri) {
    memset(&cache, 0, sizeof cache);
    memset(&surface, 0, sizeof surface);
    memset(&seg, 0, sizeof seg);
    cache.useSharedSlot = 1;
    cache.segmentLeafMin = 1 << 30;
    surface.cache = &cache;
    seg.surface = &surface;
    seg.flags = 3;
    const size_t n = tri.size() / 9;
    seg.nPols = (int32_t)n;
    // Triangles share no vertices. Vertex index / 3 is therefore the triangle and index % 3 the
    // corner: vertex 7 is corner 1 of triangle 2. The checks and the hit comparisons depend on
    // this.
    verts.resize(3 * n);
    memset(verts.data(), 0, verts.size() * sizeof(GeoVert));
    for (size_t i = 0; i < 3 * n; i++)
      for (int k = 0; k < 3; k++)
        verts[i].pos[k] = tri[3 * i + k];
    // The build writes its leaf runs here, three vertex pointers per triangle, and leaf lanes
    // point straight into this array. It must not be resized while a tree exists.
    corners.assign(3 * n, nullptr);
    seg.corners = corners.data();
  }
  ~Soup() { ReleaseSlot(&cache); }

  // The segment's polygons with their boxes and centroids (made in the list order of the soup).
  GeoPoly *Polys() {
    // tail addresses the link to fill next, so polygons are appended and the list keeps the soup's
    // order.
    GeoPoly *first = nullptr, **tail = &first;
    for (size_t i = 0; i < verts.size() / 3; i++) {
      GeoPoly *p = GeoPolyAlloc(&cache);
      for (int k = 0; k < 3; k++) {
        p->v[k] = &verts[3 * i + k];
        // fminf and fmaxf return the other operand when one is NaN, so a triangle with one NaN
        // coordinate still gets a finite box from its other two vertices.
        float lo = fminf(fminf(verts[3 * i].pos[k], verts[3 * i + 1].pos[k]), verts[3 * i + 2].pos[k]);
        float hi = fmaxf(fmaxf(verts[3 * i].pos[k], verts[3 * i + 1].pos[k]), verts[3 * i + 2].pos[k]);
        p->box[k] = lo, p->box[k + 3] = hi;
        // The centroid is the centre of the box, not the mean of the vertices. For y values -1, -1
        // and 2 it is 0.5, where the mean would be 0.
        p->centroid[k] = (lo + hi) * 0.5f;
      }
      *tail = p;
      tail = &p->next;
    }
    return first;
  }

  void Build() {
    uint16_t dummy = 1;
    // Corner runs are written from the start again, which lets the same Soup be built a second
    // time after a failed build.
    seg.vrtIdx = 0;
    // The polygon list is handed over to the build, which gives the polygons back on success and
    // on failure; the tests check polyBytes for this. If the build raises, root keeps its former
    // value.
    root = (GeoMult *)GeoBoxTreeBuild(GEO_LEVEL_SEGMENT, &seg, Polys(), &dummy, 1);
  }
  size_t Index(const GeoVert *v) const { return (size_t)(v - verts.data()); }
};

// Checks one segment tree: lane boxes hold their triangles' vertices, every
// triangle once with its own vertices, exact counts; returns the depth.
int CheckSegmentNode(const Soup &s, const GeoMult *n, std::vector<int> *seen, int depth) {
  int deepest = depth;
  for (int l = 0; l < 4; l++) {
    // A lane has three forms. A count above 0 is a leaf whose child is a run of vertex pointers;
    // count 0 with a child is an inner node; count 0 without one is empty and must carry the
    // inverted empty box.
    if (n->count[l] == 0) {
      if (n->child[l])
        deepest = std::max(deepest, CheckSegmentNode(s, (const GeoMult *)n->child[l], seen, depth + 1));
      else
        EXPECT_TRUE(n->minX[l] == GEO_EMPTY_MIN && n->maxX[l] == GEO_EMPTY_MAX) << "empty lane";
      continue;
    }
    GeoVert *const *run = (GeoVert *const *)n->child[l];
    for (int i = 0; i < 3 * n->count[l]; i += 3) {
      size_t a = s.Index(run[i]);
      // A run must start at a triangle's first vertex and go on with its second and third, so the
      // build may reorder triangles but not their corners.
      EXPECT_EQ(a % 3, 0u);
      EXPECT_EQ(s.Index(run[i + 1]), a + 1);
      EXPECT_EQ(s.Index(run[i + 2]), a + 2);
      (*seen)[a / 3]++;
      for (int k = 0; k < 3; k++) {
        const float *p = run[i + k]->pos;
        // Comparisons with NaN are false, so a NaN vertex would fail any box test. Only that
        // vertex is skipped; the triangle's other two must still lie in the lane.
        if (isnan(p[0]) || isnan(p[1]) || isnan(p[2]))
          continue;
        EXPECT_TRUE(p[0] >= n->minX[l] && p[0] <= n->maxX[l] && p[1] >= n->minY[l] &&
                    p[1] <= n->maxY[l] && p[2] >= n->minZ[l] && p[2] <= n->maxZ[l])
            << "triangle " << a / 3 << " outside its lane";
      }
    }
  }
  // The root counts as depth 1, which is how the cache's segmentDepthMax counts too.
  return deepest;
}

// Packed form against the build form: preorder numbering, contiguous
// subtrees, empty lanes naming the next node written, equal leaf runs.
uint32_t CheckPacked(const Soup &s, const GeoMult *n, const GeoPackedNode *p, uint32_t i, uint32_t total) {
  // The 24 floats are six arrays of four lanes, minimum and maximum for each axis. One memcmp
  // covers them only while both node types keep these arrays adjacent and in the same order.
  EXPECT_EQ(memcmp(p[i].minX, n->minX, 24 * sizeof(float)), 0);
  EXPECT_EQ(memcmp(p[i].count, n->count, sizeof n->count), 0);
  EXPECT_EQ(memcmp(p[i].order, n->order, sizeof n->order), 0);
  uint32_t next = i + 1;
  for (int l = 0; l < 4; l++) {
    if (n->count[l]) {
      // A packed leaf holds an offset into the corners array in place of the build form's pointer.
      EXPECT_EQ(p[i].child[l], (uint32_t)((GeoVert *const *)n->child[l] - s.corners.data()));
      continue;
    }
    // Inner and empty lanes both store the running index, but only an inner lane advances it. If a
    // root at 0 has an inner lane of 3 nodes, an empty lane and another inner lane, their children
    // read 1, 4 and 4.
    EXPECT_EQ(p[i].child[l], next);
    if (n->child[l])
      next = CheckPacked(s, (const GeoMult *)n->child[l], p, next, total);
    // Equality is allowed: an empty lane after the last node written names the index one past the
    // end.
    EXPECT_LE(next, total);
  }
  // This is the index just after the subtree, so for the root it must equal the node count.
  return next;
}

// The counters are compared exactly with this one tree, so the cache must hold no other nodes and
// must have been fresh when the build began.
void CheckSegmentTree(Soup &s, int maxDepth = 21) {
  ASSERT_NE(s.root, nullptr);
  const size_t n = s.verts.size() / 3;
  std::vector<int> seen(n, 0);
  int depth = CheckSegmentNode(s, s.root, &seen, 1);
  EXPECT_LE(depth, maxDepth);
  EXPECT_EQ(depth, s.cache.segmentDepthMax);
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(seen[i], 1) << "triangle " << i;
  // Three corner entries per triangle and no more: together with the seen counts this shows that
  // the leaf runs neither overlap nor leave gaps.
  EXPECT_EQ(s.seg.vrtIdx, (int32_t)(3 * n));
  EXPECT_EQ(s.cache.polyBytes, 0) << "every polygon given back";
  const uint32_t nodes = GeoBoxTreeCount(s.root);
  EXPECT_EQ((uint32_t)s.cache.nNodes, nodes);
  EXPECT_EQ(s.cache.nodeBytes, (int64_t)nodes * 144);
  GeoPackedNode *packed = (GeoPackedNode *)AlignedAlloc(64, nodes * sizeof(GeoPackedNode));
  ASSERT_NE(packed, nullptr);
  uint32_t written = 0;
  // Leaves are given as offsets into the corners, so there is no object table and no counter for
  // it. The item-level trees pass those two and leave the corner base null.
  GeoBoxTreePack(s.root, packed, nullptr, &written, nullptr, s.corners.data());
  EXPECT_EQ(written, nodes);
  EXPECT_EQ(CheckPacked(s, s.root, packed, 0, nodes), nodes);
  AlignedFree(packed);
}

// Each triangle has a random centre in the cube from -1 to 1, and each of its vertices lies within
// size of that centre on each axis. The seed makes a run repeatable.
std::vector<float> RandomSoup(size_t n, uint32_t seed, float size = 0.05f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), e(-size, size);
  std::vector<float> t;
  for (size_t i = 0; i < n; i++) {
    float c[3] = {u(rng), u(rng), u(rng)};
    for (int k = 0; k < 9; k++)
      t.push_back(c[k % 3] + e(rng));
  }
  return t;
}

TEST(GeoBoxTree, SegmentTreesHoldTheirInvariantsOnDegenerateSoups) {
  const float nan = NAN;
  struct Case {
    const char *name;
    std::vector<float> tri;
  } cases[] = {
      {"one", RandomSoup(1, 1)},
      {"two", RandomSoup(2, 2)},
      {"three", RandomSoup(3, 3)},
      {"five", RandomSoup(5, 5)},
      {"thousand", RandomSoup(1000, 7)},
      {"hundred thousand", RandomSoup(100000, 11, 0.01f)},
      {"tiny extents", RandomSoup(500, 13, 1e-7f)},
      {"coincident centroids", {}},
      {"nan vertices", RandomSoup(300, 17)},
      {"geometric series", {}},
  };
  // No plane can separate these triangles by centroid, so the build has to end by other means,
  // keep within 21 levels and still list all 70000 once.
  for (int i = 0; i < 70000; i++) {
    float t[9] = {-1, -1, 0, 1, -1, 0, 0, 2, 0};  // centroid box centre (0, 0.5, 0) for all
    cases[7].tri.insert(cases[7].tri.end(), t, t + 9);
  }
  // A step of 27 floats is three triangles, and offset 4 is the y of the second vertex, so 100 of
  // the 300 triangles get one NaN coordinate.
  for (size_t i = 0; i < cases[8].tri.size(); i += 27)
    cases[8].tri[i + 4] = nan;
  // Each split peels about one triangle off the top: the build reaches the depth cap.
  for (int i = 0; i < 125; i++) {
    // The positions run from 2^0 to 2^124. Even the sum taken for the centroid, 2^125, stays
    // finite in single precision.
    float x = powf(2.0f, (float)i);
    float t[9] = {x, 0, 0, x, 1e-3f, 0, x, 0, 1e-3f};
    cases[9].tri.insert(cases[9].tri.end(), t, t + 9);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Soup s(c.tri);
    ASSERT_EQ(Catch([&] { s.Build(); }), 0);
    CheckSegmentTree(s);
    // The geometric series is recognised by its size, as no other case has 125 triangles. A new
    // case of that size would also be held to a depth of exactly 21.
    if (c.tri.size() == 125 * 9) {
      EXPECT_EQ(s.cache.segmentDepthMax, 21);
    }
    GeoSegmentTreeFree(&s.cache, s.root);
    EXPECT_EQ(s.cache.nNodes, 0);
    EXPECT_EQ(s.cache.nodeBytes, 0);
  }
}

TEST(GeoBoxTree, WorkedCasesGiveTheirLanesAndOrders) {
  // The triangle is 2e-3 wide in x, flat in y and 1e-6 high in z, so its centroid is nearly the
  // given point and the worked cuts can be followed by hand.
  auto tri = [](float x, float y, float z) {
    return std::vector<float>{x - 1e-3f, y, z, x + 1e-3f, y, z, x, y, z + 1e-6f};
  };
  auto join = [](std::initializer_list<std::vector<float>> parts) {
    std::vector<float> t;
    for (const auto &p : parts)
      t.insert(t.end(), p.begin(), p.end());
    return t;
  };
  struct Case {
    const char *name;
    std::vector<float> tri;
    uint16_t counts[4];
    uint8_t order[8];
  } cases[] = {
      // One primitive: cuts on x at 0, centroid x < 0 lands in lane 0, else lane 3.
      {"one left", tri(-0.5f, 0, 0), {1, 0, 0, 0}, {0x1b, 0x1b, 0x1b, 0x1b, 0xe4, 0xe4, 0xe4, 0xe4}},
      {"one right", tri(0.5f, 0, 0), {0, 0, 0, 1}, {0x1b, 0x1b, 0x1b, 0x1b, 0xe4, 0xe4, 0xe4, 0xe4}},
      // Two differing in y: top cut on y, each half cut on z at its centroid: lanes 1 and 3.
      {"two in y", join({tri(0, 0, 0), tri(0, 1, 0)}), {0, 1, 0, 1}, {}},
      // Top cut on y, left half spread in x, right half spread in z.
      {"y then x and z", join({tri(0, 0, 0), tri(1, 0, 0), tri(0, 100, 0), tri(0, 100, 1)}), {1, 1, 1, 1},
       {0x1b, 0x1e, 0xb1, 0xe1, 0x4b, 0x4e, 0xb4, 0xe4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Soup s(c.tri);
    ASSERT_EQ(Catch([&] { s.Build(); }), 0);
    ASSERT_NE(s.root, nullptr);
    for (int l = 0; l < 4; l++)
      EXPECT_EQ(s.root->count[l], c.counts[l]) << "lane " << l;
    // A zero first byte means that the case states no orders, as for "two in y"; its lane counts
    // are still checked.
    for (int o = 0; o < 8 && c.order[0]; o++)
      EXPECT_EQ(s.root->order[o], c.order[o]) << "octant " << o;
    CheckSegmentTree(s);
    GeoSegmentTreeFree(&s.cache, s.root);
  }
}

// Hits over the packed and the build form: same triangle and t.
std::vector<WalkRay> RandomRays(size_t n, uint32_t seed) {
  // Origins lie in a cube of half side 1.5 and targets in one of 0.8. Directions are not
  // normalised: t = 1 is the target, and hits beyond it count as well.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<WalkRay> rays(n);
  for (WalkRay &r : rays) {
    for (int k = 0; k < 3; k++)
      r.o[k] = 1.5f * u(rng);
    float tgt[3] = {0.8f * u(rng), 0.8f * u(rng), 0.8f * u(rng)};
    for (int k = 0; k < 3; k++)
      r.d[k] = tgt[k] - r.o[k];
  }
  return rays;
}

// The caller frees the result with AlignedFree. Its leaves are offsets into the Soup's corners, so
// a walk over it needs that Soup alive.
GeoPackedNode *Pack(Soup &s) {
  const uint32_t nodes = GeoBoxTreeCount(s.root);
  GeoPackedNode *packed = (GeoPackedNode *)AlignedAlloc(64, nodes * sizeof(GeoPackedNode));
  uint32_t written = 0;
  GeoBoxTreePack(s.root, packed, nullptr, &written, nullptr, s.corners.data());
  return packed;
}

// Prints three numbers per ray: the nearest triangle or -1, its t or 0, and 1 if the hit is too
// close to an edge or to a second hit to compare. Inputs are first rounded to single precision to
// match the tree's data, and the products are then taken in double. Batches of 2000 rays bound the
// ray-by-triangle matrices.
const char *const kBruteForce = R"PY(
import sys
import numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
nt = int(d[0]); nr = int(d[1])
T = d[2:2 + 9 * nt].reshape(nt, 3, 3).astype(np.float32)
R = d[2 + 9 * nt:].reshape(nr, 2, 3).astype(np.float32)
with np.errstate(all='ignore'):
    a, b, c = T[:, 0], T[:, 1], T[:, 2]
    e1 = (b - a).astype(np.float64); e2 = (c - a).astype(np.float64); a = a.astype(np.float64)
    ok = ~np.isnan(T).reshape(nt, 9).any(axis=1)
    # Moller-Trumbore with its triple products split into ray and triangle
    # factors, so that each is one matrix product over all pairs:
    # det = d.(e2 x e1), u det = e2.(o x d) - d.(e2 x a),
    # v det = e1.(d x o) - d.(a x e1), t det = (o - a).(e1 x e2).
    n = np.cross(e1, e2); ea = np.cross(e2, a); ae = np.cross(a, e1); na = (n * a).sum(-1)
    out = []
    for i in range(0, nr, 2000):
        o = R[i:i + 2000, 0].astype(np.float64)
        dd = R[i:i + 2000, 1].astype(np.float64)
        od = np.cross(o, dd)
        det = -(dd @ n.T)
        u = (od @ e2.T - dd @ ea.T) / det
        v = (-(od @ e1.T) - dd @ ae.T) / det
        t = (o @ n.T - na[None]) / det
        hit = (u >= 0) & (v >= 0) & (u + v <= 1) & (t > 0) & ok[None] & (np.abs(det) > 1e-20)
        tt = np.where(hit, t, np.inf)
        rows = np.arange(len(tt))
        j = np.argmin(tt, axis=1)
        tb = tt[rows, j]
        ub = u[rows, j]; vb = v[rows, j]
        # near an edge of the nearest triangle, or a second hit within 1e-5: not compared
        near = (np.minimum(np.minimum(ub, vb), 1 - ub - vb) < 1e-4)
        tt[rows, j] = np.inf
        tie = np.isfinite(tb) & (tt.min(axis=1) <= tb * (1 + 1e-5))
        found = np.isfinite(tb)
        out.append(np.stack([np.where(found, j, -1), np.where(found, tb, 0),
                             np.where(found & (near | tie), 1, 0)], axis=1).ravel())
print(' '.join(repr(float(x)) for x in np.concatenate(out)))
)PY";

TEST(GeoBoxTree, NearestHitsOfBothFormsEqualNumpyBruteForce) {
  std::vector<float> tri = RandomSoup(400, 23, 0.15f);
  for (size_t i = 0; i < tri.size(); i += 9 * 37)
    tri[i + 1] = NAN;  // NaN triangles are never hit and change no other hit
  Soup s(tri);
  ASSERT_EQ(Catch([&] { s.Build(); }), 0);
  GeoPackedNode *packed = Pack(s);
  const size_t nRays = 100000;
  std::vector<WalkRay> rays = RandomRays(nRays, 29);
  std::string in = std::to_string(tri.size() / 9) + " " + std::to_string(nRays) + " ";
  std::vector<double> vals(tri.begin(), tri.end());
  AppendNumbers(&in, vals.data(), vals.size());
  in += " ";
  for (const WalkRay &r : rays) {
    double v[6] = {r.o[0], r.o[1], r.o[2], r.d[0], r.d[1], r.d[2]};
    AppendNumbers(&in, v, 6);
    in += " ";
  }
  std::vector<double> o = RunPythonOracle(kBruteForce, in);
  ASSERT_EQ(o.size(), 3 * nRays);
  size_t compared = 0, hits = 0;
  for (size_t i = 0; i < nRays; i++) {
    if (o[3 * i + 2] != 0)
      continue;
    compared++;
    WalkHit hp = WalkNearest(rays[i], packed, nullptr, s.corners.data());
    WalkHit hb = WalkNearest(rays[i], nullptr, s.root, s.corners.data());
    const int64_t want = (int64_t)o[3 * i];
    // entry is a position in the corners, which the build has reordered. The vertex found there
    // leads back to the soup's triangle number, the one numpy prints.
    int64_t gotP = hp.entry < 0 ? -1 : (int64_t)s.Index(s.corners[hp.entry]) / 3;
    int64_t gotB = hb.entry < 0 ? -1 : (int64_t)s.Index(s.corners[hb.entry]) / 3;
    ASSERT_EQ(gotP, want) << "ray " << i;
    ASSERT_EQ(gotB, want) << "ray " << i;
    if (want >= 0) {
      hits++;
      // Relative to the scene's unit scale: a single-precision t of an origin near the plane is
      // only as good as the coordinates it is computed from.
      EXPECT_NEAR(hp.t, o[3 * i + 1], 1e-5 * std::max(o[3 * i + 1], 1.0)) << "ray " << i;
    }
  }
  // These bounds keep the test from passing on nothing: more than 90000 of the 100000 rays must be
  // compared, and over a tenth of those must hit.
  EXPECT_GT(compared, nRays * 9 / 10);
  EXPECT_GT(hits, compared / 10);
  AlignedFree(packed);
  GeoSegmentTreeFree(&s.cache, s.root);
}

// A bumpy height field of about 200k triangles.
std::vector<float> HeightField(int side) {
  auto h = [](float x, float y) { return 0.2f * sinf(7 * x) * cosf(5 * y) + 0.05f * sinf(31 * x * y); };
  std::vector<float> t;
  for (int j = 0; j < side; j++)
    for (int i = 0; i < side; i++) {
      // The right side of one cell and the left side of the next come from the same expression, so
      // neighbouring triangles have equal border coordinates although they share no vertices. A
      // side of 317 gives 317 x 317 x 2 = 200978 triangles.
      float x0 = -1 + 2.0f * i / side, x1 = -1 + 2.0f * (i + 1) / side;
      float y0 = -1 + 2.0f * j / side, y1 = -1 + 2.0f * (j + 1) / side;
      float a[9] = {x0, y0, h(x0, y0), x1, y0, h(x1, y0), x1, y1, h(x1, y1)};
      float b[9] = {x0, y0, h(x0, y0), x1, y1, h(x1, y1), x0, y1, h(x0, y1)};
      t.insert(t.end(), a, a + 9);
      t.insert(t.end(), b, b + 9);
    }
  return t;
}

TEST(GeoBoxTree, NearestHitsEqualEmbreeOnALargeMesh) {
  std::vector<float> tri = HeightField(317);
  const size_t nt = tri.size() / 9;
  Soup s(tri);
  ASSERT_EQ(Catch([&] { s.Build(); }), 0);
  GeoPackedNode *packed = Pack(s);

  RTCDevice dev = rtcNewDevice("threads=1");
  RTCScene scene = rtcNewScene(dev);
  RTCGeometry g = rtcNewGeometry(dev, RTC_GEOMETRY_TYPE_TRIANGLE);
  // Vertices are unshared here too, and the indices simply count up, so Embree's primID is the
  // soup's triangle number.
  float *vb = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                               3 * sizeof(float), 3 * nt);
  unsigned *ib = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                     3 * sizeof(unsigned), nt);
  memcpy(vb, tri.data(), tri.size() * sizeof(float));
  for (size_t i = 0; i < 3 * nt; i++)
    ib[i] = (unsigned)i;
  rtcCommitGeometry(g);
  rtcAttachGeometry(scene, g);
  // The scene holds its own reference after the attach, so the geometry lives on until the scene
  // is released.
  rtcReleaseGeometry(g);
  rtcCommitScene(scene);
  RTCIntersectContext ctx;
  rtcInitIntersectContext(&ctx);

  std::mt19937 rng(31);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  size_t compared = 0, hits = 0;
  for (int i = 0; i < 100000; i++) {
    WalkRay r;
    // The heights stay within 0.25 of zero and origins start at z = 0.5 or above, so rays start
    // clear of the surface. Those that pass beside the field give the misses.
    r.o[0] = 1.2f * u(rng), r.o[1] = 1.2f * u(rng), r.o[2] = 1.0f + 0.5f * u(rng);
    float tgt[3] = {u(rng), u(rng), 0.3f * u(rng)};
    for (int k = 0; k < 3; k++)
      r.d[k] = tgt[k] - r.o[k];
    RTCRayHit rh;
    memset(&rh, 0, sizeof rh);
    rh.ray.org_x = r.o[0], rh.ray.org_y = r.o[1], rh.ray.org_z = r.o[2];
    rh.ray.dir_x = r.d[0], rh.ray.dir_y = r.d[1], rh.ray.dir_z = r.d[2];
    // On a hit Embree overwrites tfar with the hit distance, which is compared with t below. Both
    // walks get the same unnormalised direction, so the units agree.
    rh.ray.tnear = 0.0f, rh.ray.tfar = INFINITY, rh.ray.mask = ~0u;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &ctx, &rh);
    WalkHit h = WalkNearest(r, packed, nullptr, s.corners.data());
    // Where Embree misses, the walk must miss too; the edge and grazing exceptions below apply
    // only to Embree's hits.
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
      EXPECT_LT(h.entry, 0) << "ray " << i;
      compared++;
      continue;
    }
    const float w = 1 - rh.hit.u - rh.hit.v;
    if (std::min({rh.hit.u, rh.hit.v, w}) < 1e-4f)
      continue;  // near an edge: either neighbour is right
    // Ng is not of unit length, so both lengths enter the test. The limit of 1e-2 leaves out rays
    // within about 0.6 degrees of the triangle's plane.
    const float ng = sqrtf(rh.hit.Ng_x * rh.hit.Ng_x + rh.hit.Ng_y * rh.hit.Ng_y + rh.hit.Ng_z * rh.hit.Ng_z);
    const float dl = sqrtf(r.d[0] * r.d[0] + r.d[1] * r.d[1] + r.d[2] * r.d[2]);
    if (fabsf(rh.hit.Ng_x * r.d[0] + rh.hit.Ng_y * r.d[1] + rh.hit.Ng_z * r.d[2]) < 1e-2f * ng * dl)
      continue;  // grazing: t is ill-conditioned in single precision
    compared++;
    hits++;
    ASSERT_GE(h.entry, 0) << "ray " << i;
    EXPECT_EQ(s.Index(s.corners[h.entry]) / 3, rh.hit.primID) << "ray " << i;
    EXPECT_NEAR(h.t, rh.ray.tfar, 1e-5 * std::max(rh.ray.tfar, 1.0f)) << "ray " << i;
  }
  EXPECT_GT(compared, 90000u);
  EXPECT_GT(hits, 50000u);
  rtcReleaseScene(scene);
  rtcReleaseDevice(dev);
  AlignedFree(packed);
  GeoSegmentTreeFree(&s.cache, s.root);
}

// Item-level trees over boxes: the cache level over root surfaces, the surface
// level over segments and over a group's child surfaces.
struct ItemTree {
  GeoCache cache;
  GeoSurface owner;
  std::vector<GeoSurface> surfaces;
  std::vector<GeoSegment> segments;
  int32_t level;
  GeoMult *root = nullptr;

  ItemTree(int32_t lv, bool group, size_t n, uint32_t seed) : level(lv) {
    memset(&cache, 0, sizeof cache);
    memset(&owner, 0, sizeof owner);
    cache.useSharedSlot = 1;
    cache.cacheLeafMin = cache.surfaceLeafMin = 1 << 30;
    owner.cache = &cache;
    if (group)
      owner.flags5 = GEOf5_GROUP;
    // With n above 0 exactly one of the two vectors is filled: segments for a plain surface,
    // surfaces for the cache and for a group. The other methods tell the kind of object by
    // surfaces.empty().
    surfaces.resize(lv == GEO_LEVEL_SURFACE && !group ? 0 : n);
    segments.resize(surfaces.empty() ? n : 0);
    memset(surfaces.data(), 0, surfaces.size() * sizeof(GeoSurface));
    memset(segments.data(), 0, segments.size() * sizeof(GeoSegment));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f), e(0.1f, 2.0f);
    for (size_t i = 0; i < n; i++) {
      float *box = surfaces.empty() ? segments[i].box : surfaces[i].worldBox;
      for (int k = 0; k < 3; k++) {
        float c = u(rng), h = e(rng);
        box[k] = c - h, box[k + 3] = c + h;
      }
    }
  }
  ~ItemTree() { ReleaseSlot(&cache); }
  size_t Size() const { return surfaces.size() + segments.size(); }
  void *Object(size_t i) { return surfaces.empty() ? (void *)&segments[i] : (void *)&surfaces[i]; }
  const float *Box(void *object) const {
    return surfaces.empty() ? ((GeoSegment *)object)->box : ((GeoSurface *)object)->worldBox;
  }
  size_t Index(void *object) const {
    return surfaces.empty() ? (size_t)((GeoSegment *)object - segments.data())
                            : (size_t)((GeoSurface *)object - surfaces.data());
  }
  void Build() {
    GeoItem *list = nullptr;
    // Items are pushed at the front while counting down, so the list runs in ascending object
    // order. An item only refers to its object; the vectors own the objects.
    for (size_t i = Size(); i-- > 0;) {
      GeoItem *it = GeoItemAlloc(&cache);
      it->object = Object(i);
      it->next = list;
      list = it;
    }
    uint16_t dummy = 1;
    cache.buildDepth = 0;
    root = (GeoMult *)GeoBoxTreeBuild(level, level == GEO_LEVEL_CACHE ? (void *)&cache : (void *)&owner,
                                      list, &dummy, 0);
  }
};

void BuildItemsWithSpareNodes(void *p) {
  ItemTree *t = *(ItemTree **)p;
  // spare is read from just behind the pointer, so the struct passed in must hold the ItemTree
  // pointer first and the 32-bit count next.
  const uint32_t spare = *(uint32_t *)((ItemTree **)p + 1);
  // Armed before the first allocation, so a failure anywhere below frees the slot's blocks. With 0
  // as first argument it does not run on success, where the caller still needs the tree.
  CkptArm1(0, Arm1<GeoCache *, ReleaseSlot>, &t->cache);
  for (uint32_t i = 0; i < GEO_BLOCK_FIRST - spare; i++)
    GeoMultAlloc(&t->cache);  // held until the slot is released
  t->Build();
}

TEST(GeoBoxTree, ItemLevelTreesListEveryObjectOnce) {
  struct Case {
    const char *name;
    int32_t level;
    bool group;
    uint32_t leafLimit;
  } cases[] = {
      {"cache over surfaces", GEO_LEVEL_CACHE, false, 1},
      {"surface over segments", GEO_LEVEL_SURFACE, false, 3},
      {"group over children", GEO_LEVEL_SURFACE, true, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ItemTree t(c.level, c.group, 300, 37);
    ASSERT_EQ(Catch([&] { t.Build(); }), 0);
    ASSERT_NE(t.root, nullptr);
    EXPECT_EQ(t.cache.buildDepth, 0);
    const int32_t depthMax = c.level == GEO_LEVEL_CACHE ? t.cache.cacheDepthMax : t.cache.surfaceDepthMax;
    EXPECT_GE(depthMax, 2);
    EXPECT_LE(depthMax, 21);
    const uint32_t nodes = GeoBoxTreeCount(t.root);
    EXPECT_EQ((uint32_t)t.cache.nNodes, nodes);
    std::vector<GeoPackedNode> packed(nodes);
    std::vector<void *> table(t.Size() + 1, nullptr);
    uint32_t nw = 0, lw = 0;
    // Leaf objects are copied into the table, and a packed leaf's child is the start of its run
    // there. The two counters return the nodes and the table entries written.
    GeoBoxTreePack(t.root, packed.data(), table.data(), &nw, &lw, nullptr);
    EXPECT_EQ(nw, nodes);
    ASSERT_EQ(lw, t.Size());
    std::vector<int> seen(t.Size(), 0);
    for (uint32_t i = 0; i < nodes; i++)
      for (int l = 0; l < 4; l++) {
        for (uint32_t k = 0; k < packed[i].count[l]; k++) {
          void *object = table[packed[i].child[l] + k];
          seen[t.Index(object)]++;
          const float *b = t.Box(object);
          EXPECT_TRUE(b[0] >= packed[i].minX[l] && b[3] <= packed[i].maxX[l] && b[1] >= packed[i].minY[l] &&
                      b[4] <= packed[i].maxY[l] && b[2] >= packed[i].minZ[l] && b[5] <= packed[i].maxZ[l]);
        }
        if (packed[i].count[l] == 0) {
          // Preorder puts a parent before its children, so a child index is above i. It may equal
          // nodes, when empty lanes follow the last node written.
          EXPECT_TRUE(packed[i].child[l] > i && packed[i].child[l] <= nodes);
        }
      }
    for (int v : seen)
      EXPECT_EQ(v, 1);
    EXPECT_EQ(Catch([&] { GeoBoxTreeFree(&t.cache, t.root); }), 0);
    EXPECT_EQ(t.cache.nNodes, 0);
    EXPECT_EQ(t.cache.nodeBytes, 0);
    EXPECT_EQ(t.cache.itemBytes, 0);

    // Running out of nodes part way: every item and node of the build given back.
    for (uint32_t spare : {0u, 3u, 20u}) {
      SCOPED_TRACE(spare);
      ItemTree f(c.level, c.group, 300, 41);
      struct {
        ItemTree *t;
        uint32_t spare;
      } ctx = {&f, spare};
      // Budget: the item block and the first node block; the second node block fails.
      FaultRun run = RunWithAllocationBudget(BuildItemsWithSpareNodes, &ctx, 2);
      ASSERT_EQ(run.code, KXe_OUTOFMEMORY);
      EXPECT_EQ(run.counts.liveBytes, 0);
      EXPECT_EQ(f.cache.itemBytes, 0);
      // ReleaseSlot leaves this counter alone, so it shows that the build gave back its own nodes
      // before the blocks went: only those taken in advance are still counted.
      EXPECT_EQ(f.cache.nNodes, (int32_t)(GEO_BLOCK_FIRST - spare));
      EXPECT_EQ(f.cache.buildDepth, 0);
    }
  }
}

// The build runs out of nodes after `spare` of them: the slot's first node
// block is used up but for that many, so the next block is the failing one.
struct FailCase {
  Soup *soup;
  uint32_t spare;
};

void BuildWithSpareNodes(void *p) {
  FailCase *f = (FailCase *)p;
  Soup &s = *f->soup;
  CkptArm1(0, Arm1<GeoCache *, ReleaseSlot>, &s.cache);
  GeoMult *held = nullptr;
  // The held nodes belong to no tree, so child[1] is free to chain them. After a failure this
  // chain is not walked; the armed release frees their memory with the block.
  for (uint32_t i = 0; i < GEO_BLOCK_FIRST - f->spare; i++) {
    GeoMult *m = GeoMultAlloc(&s.cache);
    m->child[1] = held;
    held = m;
  }
  s.Build();
  // Succeeded: the tree is checked by the caller; the held nodes go back.
  while (held) {
    // The link is read first because the node must not be used once it has been given back.
    GeoMult *next = (GeoMult *)held->child[1];
    GeoMultFree(&s.cache, held);
    held = next;
  }
}

TEST(GeoBoxTree, AFailedBuildGivesBackEveryNodeAndPolygon) {
  const std::vector<float> tri = RandomSoup(3000, 41);
  for (uint32_t spare : {0u, 1u, 2u, 5u, 17u, 100u, 400u}) {
    SCOPED_TRACE(spare);
    Soup s(tri);
    FailCase f = {&s, spare};
    // Budget: the first node block and the polygon blocks (each twice the last); the second
    // node block fails.
    int64_t blocks = 1;
    // Adds one block per doubling until all polygons fit. If the first block held 512, the 3000
    // triangles would need 512 + 1024 + 2048, three blocks, for a budget of 4.
    for (size_t held = 0, next = GEO_BLOCK_FIRST; held < tri.size() / 9; held += next, next *= 2)
      blocks++;
    FaultRun run = RunWithAllocationBudget(BuildWithSpareNodes, &f, blocks);
    // With the held nodes returned, the cache counts only the tree, as CheckSegmentTree requires.
    if (run.code == 0) {
      // The whole tree fitted in the spare nodes.
      CheckSegmentTree(s);
      GeoSegmentTreeFree(&s.cache, s.root);
      EXPECT_EQ(s.cache.nNodes, 0);
      continue;
    }
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
    EXPECT_EQ(run.counts.liveBytes, 0) << "the slot's blocks released by the armed clear";
    // The build gave back its nodes and polygons: only the test's held nodes stay taken.
    EXPECT_EQ(s.cache.polyBytes, 0);
    EXPECT_EQ(s.cache.nNodes, (int32_t)(GEO_BLOCK_FIRST - spare));
    EXPECT_EQ(s.cache.nodeBytes, (int64_t)(GEO_BLOCK_FIRST - spare) * 144);
    // The next build succeeds.
    memset(&s.cache, 0, sizeof s.cache);
    // Clearing the cache also cleared this switch. The clear was needed because nNodes and
    // nodeBytes still counted the held nodes and would spoil the exact counts of the next check.
    s.cache.useSharedSlot = 1;
    ASSERT_EQ(Catch([&] { s.Build(); }), 0);
    CheckSegmentTree(s);
    GeoSegmentTreeFree(&s.cache, s.root);
  }
}

// Deleting the Soup also releases its slot through the destructor, so the sweep arms this one
// function for both the record and the cache's blocks.
void DeleteSoup(Soup *s) { delete s; }

TEST(GeoBoxTree, AnAllocationSweepOverABuildLeavesNothingBehind) {
  const std::vector<float> tri = RandomSoup(200, 43);
  struct Ctx {
    const std::vector<float> *tri;
  } ctx = {&tri};
  int64_t made = SweepAllocationFailures(
      [](void *p) {
        Soup *s = new Soup(*((Ctx *)p)->tri);  // the op's own record, released on both paths
        // The 1 makes the release run on success as well, unlike the 0 in the functions above, so
        // neither path leaks the Soup.
        CkptArm1(1, Arm1<Soup *, DeleteSoup>, s);
        s->Build();
        EXPECT_EQ(s->cache.polyBytes, 0);
        GeoSegmentTreeFree(&s->cache, s->root);
      },
      &ctx);
  // A build needs at least one block for polygons and one for nodes, so a smaller number would
  // mean that the sweep had missed the build's allocations.
  EXPECT_GE(made, 2);
}

}  // namespace
