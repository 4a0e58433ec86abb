// The vertex table and its point tree: lookups with the absolute tolerance
// against scipy's cKDTree (Chebyshev metric) on 100,000 points of which a
// tenth are near-copies, queries on split planes included; the median split
// of a full leaf; the limit of 4096 levels on coincident entries; failed
// splits under an allocation-failure sweep; the merge tests of points with
// map values; and the positional sort against numpy.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <vector>

#include <brevik/heap.h>
#include <talmor/pvedit.h>

#include "../../pvedit/pveditint.h"
#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// Entries of the keyed tables: three floats each.
struct Pt {
  float p[3];
};

const float *PtKey(void *entry, int32_t *count) {
  *count = 3;
  return static_cast<Pt *>(entry)->p;
}

// The tree's invariants: leaves sorted on their axis and within 32, every
// entry within the bounds the splits above it set (below at most the split,
// above at least); the entries in visiting order and the depth.
void CheckTree(VerxNode *n, float lo[3], float hi[3], std::vector<void *> *out, int depth,
               int *maxDepth) {
  *maxDepth = std::max(*maxDepth, depth);
  int axis = n->flags & 3;
  if (n->flags & VERX_LEAF) {
    VerxLeaf *l = reinterpret_cast<VerxLeaf *>(n);
    ASSERT_LE(l->node.count, 32);
    for (int i = 0; i < l->node.count; i++) {
      int32_t c;
      const float *k = n->key(l->bucket[i], &c);
      if (i) {
        ASSERT_LE(n->key(l->bucket[i - 1], &c)[axis], k[axis]);
      }
      for (int j = 0; j < 3; j++) {
        ASSERT_GE(k[j], lo[j]);
        ASSERT_LE(k[j], hi[j]);
      }
      out->push_back(l->bucket[i]);
    }
    return;
  }
  VerxInner *in = reinterpret_cast<VerxInner *>(n);
  float keep = hi[axis];
  hi[axis] = std::min(keep, in->split);
  CheckTree(in->below, lo, hi, out, depth + 1, maxDepth);
  hi[axis] = keep;
  keep = lo[axis];
  lo[axis] = std::max(keep, in->split);
  CheckTree(in->above, lo, hi, out, depth + 1, maxDepth);
  lo[axis] = keep;
}

std::vector<void *> Entries(VerxTable *t, int *depth = nullptr) {
  std::vector<void *> all;
  float lo[3] = {-INFINITY, -INFINITY, -INFINITY}, hi[3] = {INFINITY, INFINITY, INFINITY};
  int d = 0;
  CheckTree(t->root, lo, hi, &all, 0, &d);
  if (depth)
    *depth = d;
  return all;
}

// For each query: the number of points within r in the Chebyshev metric (cKDTree, p = inf).
const char *const kBall = R"(
import sys
import numpy as np
from scipy.spatial import cKDTree
v = np.array(sys.stdin.read().split(), dtype=np.float64)
n, r = int(v[0]), v[1]
pts = v[2:2 + 3 * n].reshape(-1, 3)
q = v[2 + 3 * n:].reshape(-1, 3)
counts = cKDTree(pts).query_ball_point(q, r, p=np.inf, return_length=True)
print(' '.join(str(int(c)) for c in counts))
)";

TEST(VerxTable, LookupsWithinTheToleranceAgreeWithAChebyshevKDTree) {
  const int kPoints = 100000;
  const double tol = 1e-3;
  std::mt19937 rng(154);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), jitter(-0.4f, 0.4f);
  std::vector<Pt> pts(kPoints);
  for (int i = 0; i < kPoints; i++) {
    if (i >= 10 && i % 10 == 0) {
      const Pt &src = pts[rng() % i];
      for (int k = 0; k < 3; k++)
        pts[i].p[k] = src.p[k] + jitter(rng) * (float)tol;
    } else {
      for (int k = 0; k < 3; k++)
        pts[i].p[k] = unit(rng);
    }
  }
  VerxTable *t = VerxTableCreateKeyed(nullptr, PtKey);
  for (Pt &p : pts)
    VerxTableAdd(t, &p);
  VerxTableSetTolerance(t, 1, tol);
  int depth = 0;
  EXPECT_EQ(Entries(t, &depth).size(), (size_t)kPoints);
  // Queries: every 7th stored point exactly, random points, and stored points
  // moved onto the split plane of an inner node on their path.
  std::vector<Pt> queries;
  for (int i = 0; i < kPoints; i += 7)
    queries.push_back(pts[i]);
  size_t exact = queries.size();
  for (int i = 0; i < 20000; i++)
    queries.push_back(Pt{{unit(rng), unit(rng), unit(rng)}});
  for (int i = 0; i < kPoints; i += 37) {
    Pt q = pts[i];
    VerxNode *n = t->root;
    int steps = 1 + (int)(rng() % 6);
    while (!(n->flags & VERX_LEAF) && steps--) {
      VerxInner *in = reinterpret_cast<VerxInner *>(n);
      if (steps == 0)
        q.p[n->flags & 3] = in->split;
      n = in->split > pts[i].p[n->flags & 3] ? in->below : in->above;
    }
    queries.push_back(q);
  }
  std::string input;
  double head[2] = {(double)kPoints, tol * (1 + 1e-9)};
  AppendNumbers(&input, head, 2);
  for (const std::vector<Pt> *set : {&pts, &queries})
    for (const Pt &p : *set) {
      double d[3] = {p.p[0], p.p[1], p.p[2]};
      AppendNumbers(&input, d, 3);
    }
  std::vector<double> counts = RunPythonOracle(kBall, input);
  ASSERT_EQ(counts.size(), queries.size());
  size_t found = 0, reachable = 0;
  for (size_t i = 0; i < queries.size(); i++) {
    Pt *hit = static_cast<Pt *>(VerxTableFindPos(t, queries[i].p));
    if (i < exact) {
      ASSERT_NE(hit, nullptr) << "stored point " << i << " not found";
    }
    if (counts[i] > 0)
      reachable++;
    if (!hit)
      continue;
    found++;
    EXPECT_GT(counts[i], 0) << "query " << i;
    for (int k = 0; k < 3; k++)
      ASSERT_LE(std::fabs((double)(hit->p[k] - queries[i].p[k])), tol) << "query " << i;
  }
  // A miss is a point across a split plane further than the relative tolerance: rare.
  EXPECT_GE(found, reachable * 95 / 100);
  // Without the absolute tolerance only equal positions match.
  VerxTableSetTolerance(t, 0, tol);
  Pt near = pts[3];
  near.p[0] += 4e-4f;
  Pt *hit = static_cast<Pt *>(VerxTableFindPos(t, near.p));
  if (hit) {
    EXPECT_TRUE(FVecEqual(hit->p, near.p, 3));
  }
  EXPECT_EQ(VerxTableFindPos(t, pts[3].p), &pts[3]);
  VerxTableClear(t);
  EXPECT_EQ(VerxTableFindPos(t, pts[3].p), nullptr);
  EXPECT_TRUE(t->root->flags & VERX_LEAF);
  EXPECT_EQ(t->root->count, 0);
  VerxTableDestroy(t);
}

// The 33rd entry splits the root at the median of the sorted bucket; an
// entry equal to the split goes above, and a search within the relative
// tolerance of the split also finds the equal entry the split left below.
TEST(VerxTree, AFullLeafSplitsAtItsMedian) {
  std::vector<Pt> pts(34);
  for (int i = 0; i < 32; i++)
    pts[i] = Pt{{(float)(i < 16 ? i : i - 1), 0.25f * (i % 3), 0.0f}};  // entries 15 and 16 at 15
  std::vector<int> order(32);
  for (int i = 0; i < 32; i++)
    order[i] = (i * 13) % 32;
  VerxNode *root = VerxTreeNewLeaf(PtKey);
  for (int i : order)
    root = VerxTreeInsert(root, &pts[i], 0);
  ASSERT_TRUE(root->flags & VERX_LEAF);
  EXPECT_EQ(root->count, 32);
  pts[32] = Pt{{2.0f, 0.0f, 0.0f}};
  root = VerxTreeInsert(root, &pts[32], 0);
  ASSERT_FALSE(root->flags & VERX_LEAF);
  VerxInner *in = reinterpret_cast<VerxInner *>(root);
  EXPECT_EQ(root->flags & 3, 0u);
  EXPECT_EQ(in->split, 15.0f);
  EXPECT_EQ(in->below->count, 17);  // the 16 lowest and the new entry at x = 2
  EXPECT_EQ(in->above->count, 16);
  pts[33] = Pt{{15.0f, 9.0f, 0.0f}};
  root = VerxTreeInsert(root, &pts[33], 0);
  EXPECT_EQ(in->above->count, 17);
  // The equal entry left below (entry 15) is found through the both-sided visit.
  Pt *target = &pts[15];
  auto only = [](void *e, const float *, const float *, void *data) -> int32_t {
    return e == data;
  };
  float at[3] = {15.0f * (1 + 1e-8f), 0.0f, 0.0f};
  EXPECT_EQ(VerxTreeSearch(root, at, 0, only, target), target);
  float off[3] = {15.5f, 0.0f, 0.0f};
  EXPECT_EQ(VerxTreeSearch(root, off, 0, only, target), nullptr);
  VerxTreeFree(root);
}

// Coincident entries deepen the tree by one level per 16: past 4096 levels
// the insertion fails with 0x80000000, and the table stays whole and searchable.
TEST(VerxTable, CoincidentEntriesStopAtTheDepthLimit) {
  const int kCount = 70000;
  std::vector<Pt> pts(kCount, Pt{{0.5f, -1.0f, 2.0f}});
  VerxTable *t = VerxTableCreateKeyed(nullptr, PtKey);
  int failed = 0, firstFailure = -1;
  for (int i = 0; i < kCount; i++) {
    KxResult r = Catch([&] { VerxTableAdd(t, &pts[i]); });
    if (r) {
      EXPECT_EQ(r, KXe_FAILED);
      failed++;
      if (firstFailure < 0)
        firstFailure = i;
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(firstFailure, 16 * 4000);
  int depth = 0;
  EXPECT_EQ(Entries(t, &depth).size(), (size_t)(kCount - failed));
  EXPECT_LE(depth, VERX_MAX_DEPTH);
  EXPECT_NE(VerxTableFindPos(t, pts[0].p), nullptr);
  VerxTableDestroy(t);
}

struct SweepState {
  std::vector<Pt> *pts;
  size_t kept;
  size_t found;
  KxResult addCode;  // what the first failing add raised, 0 when none failed
  size_t failedAt;   // the index of that add
};

struct OneAdd {
  VerxTable *table;
  Pt *pt;
};

// Adds the points in turn, each in a frame of its own, until one fails.
void InsertAll(void *data) {
  SweepState *s = static_cast<SweepState *>(data);
  VerxTable *t = VerxTableCreateKeyed(nullptr, PtKey);
  CkptArm1(1, Arm1<VerxTable *, VerxTableDestroy>, t);
  s->addCode = 0;
  s->failedAt = s->pts->size();
  for (size_t i = 0; i < s->pts->size(); i++) {
    OneAdd add{t, &(*s->pts)[i]};
    KxResult code = RunInCkptFrame(
        [](void *c) {
          OneAdd *a = static_cast<OneAdd *>(c);
          VerxTableAdd(a->table, a->pt);
        },
        &add);
    if (code) {
      s->addCode = code;
      s->failedAt = i;
      break;
    }
  }
  std::vector<void *> all = Entries(t);
  s->kept = all.size();
  s->found = 0;
  for (void *e : all)
    if (VerxTableFindPos(t, static_cast<Pt *>(e)->p))
      s->found++;
}

// Every allocation of a table's creation and of its splits made to fail in
// turn: nothing leaks, a failed split is reported to the caller (out of
// memory) rather than dropping its entry unseen, and the tree keeps every
// entry added before it, whole and searchable.
TEST(VerxTable, FailedSplitsLeaveTheTreeWholeAndSearchable) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<Pt> pts(400);
  for (Pt &p : pts)
    p = Pt{{unit(rng), unit(rng), unit(rng)}};
  SweepState s{&pts, 0, 0, 0, 0};
  int64_t allowed = 0;
  for (;; allowed++) {
    s.kept = s.found = 0;
    FaultRun run = RunWithAllocationBudget(InsertAll, &s, allowed);
    ASSERT_EQ(run.counts.liveBytes, 0) << allowed;
    if (run.code) {
      EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
      EXPECT_LE(allowed, 1);  // only the table's record and root leaf fail outside an add
      continue;
    }
    EXPECT_EQ(s.found, s.kept) << allowed;
    if (run.counts.injected == 0) {
      EXPECT_EQ(s.addCode, 0);
      EXPECT_EQ(s.kept, pts.size());
      break;
    }
    EXPECT_EQ(s.addCode, KXe_OUTOFMEMORY) << allowed;
    EXPECT_EQ(s.kept, s.failedAt) << allowed;
    EXPECT_GT(s.kept, 0u);
    ASSERT_LT(allowed, 1000);
  }
  EXPECT_GT(allowed, 10);
}

// The merge rules of points with map values, on one mesh.
TEST(VerxTable, MapValuesDecideWhetherPointsMerge) {
  Mesh *m = MeshCreate();
  double at[3] = {1, 2, 3};
  Vertex *a = MeshNewVertex(m, at), *b = MeshNewVertex(m, at);
  double far[3] = {1, 2, 3.5};
  Vertex *c = MeshNewVertex(m, far);
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
  VMap *morph = VMapFindPublic(m, VMAP_MORF, "smile", 1);
  const uint32_t all[] = {0}, texture[] = {VMAP_TXUV, 0}, morphs[] = {VMAP_MORF, 0};
  struct Case {
    const char *what;
    void (*set)(VMap *uv, VMap *morph, Vertex *a, Vertex *b);
    int32_t equalAll, equalTexture, findsWithAll, findsWithMorphs;
  } cases[] = {
      {"no values", [](VMap *, VMap *, Vertex *, Vertex *) {}, 2, 2, 1, 1},
      {"uv on one side",
       [](VMap *uv, VMap *, Vertex *a, Vertex *) {
         float v[2] = {0.5f, 0.5f};
         VMapSet(uv, a, v);
       },
       1, 1, 1, 1},
      {"different uvs",
       [](VMap *uv, VMap *, Vertex *, Vertex *b) {
         float v[2] = {0.25f, 0.5f};
         VMapSet(uv, b, v);
       },
       0, 0, 0, 1},
      {"equal uvs, morph on one side",
       [](VMap *uv, VMap *morph, Vertex *a, Vertex *b) {
         float v[2] = {0.5f, 0.5f}, d[3] = {0, 0, 1};
         VMapSet(uv, b, v);
         (void)a;
         VMapSet(morph, a, d);
       },
       0, 2, 0, 0},
  };
  MeshChangeEvent(m, MESH_CHG_POINTS);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    k.set(uv, morph, a, b);
    EXPECT_EQ(VertexEqual(m, a, b, all), k.equalAll);
    EXPECT_EQ(VertexEqual(m, a, b, texture), k.equalTexture);
    EXPECT_EQ(VertexEqual(m, a, b, nullptr), 2);
    EXPECT_EQ(VertexEqual(m, a, c, nullptr), 0);
    VerxTable *t = VerxTableCreate(all);
    VerxTableAdd(t, b);
    VerxTableAdd(t, c);
    EXPECT_EQ(VerxTableFind(t, a), k.findsWithAll ? b : nullptr);
    VerxTableDestroy(t);
    t = VerxTableCreate(morphs);
    VerxTableAdd(t, b);
    EXPECT_EQ(VerxTableFind(t, a), k.findsWithMorphs ? b : nullptr);
    VerxTableDestroy(t);
  }
  MeshDestroy(m);
}

// The sort is a permutation whose coordinates on the box's longest side are numpy's descending sort.
const char *const kSorted = R"(
import sys
import numpy as np
p = np.array(sys.stdin.read().split(), dtype=np.float32).reshape(-1, 3)
ext = p.max(axis=0).astype(np.float64) - p.min(axis=0).astype(np.float64)
ax = 0 if ext[0] > ext[1] and ext[0] > ext[2] else (1 if ext[1] >= ext[0] and ext[1] > ext[2] else 2)
print(ax, ' '.join('%.9g' % x for x in np.sort(p[:, ax])[::-1]))
)";

TEST(SortVertexArray, OrdersByDecreasingCoordinateOnTheLongestSide) {
  std::mt19937 rng(33);
  for (float stretch : {1.0f, 3.0f}) {
    Mesh *m = MeshCreate();
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Vertex *> v;
    std::string input;
    for (int i = 0; i < 600; i++) {
      double p[3] = {u(rng), u(rng) * 0.5, u(rng) * stretch};
      if (i % 50 == 0)
        p[2] = 0.0;  // ties
      v.push_back(MeshNewVertex(m, p));
      float f[3];
      MeshVertexPosF(m, v.back(), f);
      double d[3] = {f[0], f[1], f[2]};
      AppendNumbers(&input, d, 3);
    }
    std::vector<double> want = RunPythonOracle(kSorted, input);
    ASSERT_EQ(want.size(), v.size() + 1);
    int axis = (int)want[0];
    std::vector<Vertex *> sorted = v;
    SortVertexArray(m, sorted.data(), (uint32_t)sorted.size());
    std::vector<Vertex *> a = sorted, b = v;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    for (size_t i = 0; i < sorted.size(); i++) {
      float f[3];
      MeshVertexPosF(m, sorted[i], f);
      ASSERT_EQ(f[axis], (float)want[i + 1]) << i;
    }
    MeshDestroy(m);
  }
}

}  // namespace
