// Convex hulls and their measurements: hull point sets and areas against
// scipy's ConvexHull (qhull) on random and grid point sets with repeats and
// collinear runs; the rules for repeats, rays and the pivot; 3-D points laid
// into their plane; enclosing rectangles against shapely's minimum rotated
// rectangle; the matrix, 3-D and polygon forms; plane fits against numpy.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <brevik/matrix.h>
#include <talmor/pvedit.h>
#include <talmor/pvmath.h>

#include "../../pvedit/pveditint.h"
#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

struct Hull {
  ConvexHull *h = ConvexHullCreate();
  Hull() { ConvexHullStart(h); }
  ~Hull() { ConvexHullDestroy(h); }
  void Add(const std::vector<double> &xy) {
    for (size_t i = 0; i + 1 < xy.size(); i += 2)
      ConvexHullAppend(h, xy[i], xy[i + 1], reinterpret_cast<void *>(i / 2 + 1));
  }
  // The hull points from the head of the list.
  std::vector<ConvexHullPoint *> List() const {
    std::vector<ConvexHullPoint *> out;
    for (ConvexHullPoint *p = h->hull; p; p = p->next)
      out.push_back(p);
    return out;
  }
  std::vector<std::pair<double, double>> SortedUV() const {
    std::vector<std::pair<double, double>> out;
    for (ConvexHullPoint *p : List())
      out.push_back({p->u, p->v});
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The oracle's input of 2-D point sets (x, y pairs).
std::string PointSets(const std::vector<std::vector<double>> &sets) {
  std::string input;
  for (auto &xy : sets) {
    std::vector<double> xyz;
    for (size_t i = 0; i < xy.size(); i += 2)
      xyz.insert(xyz.end(), {xy[i], xy[i + 1], 0.0});
    AppendPointSet(&input, xyz.data(), xyz.size() / 3);
  }
  return input;
}

// Per set: the hull's vertex count, its vertices sorted, and its area; -1
// when qhull refuses the set.
const char *const kHullOracle = R"(
from scipy.spatial import ConvexHull
out = []
for pts in point_sets():
    xy = pts[:, :2]
    try:
        h = ConvexHull(xy)
    except Exception:
        out.append(-1)
        continue
    v = sorted(map(tuple, xy[h.vertices]))
    out.append(len(v))
    for p in v:
        out += [p[0], p[1]]
    out.append(h.volume)
print(' '.join(repr(float(x)) for x in out))
)";

TEST(ConvexHull, MatchesQhullOnRandomAndGridSets) {
  std::mt19937 rng(1234);
  std::vector<std::vector<double>> sets;
  for (int s = 0; s < 240; s++) {
    int n = 3 + int(rng() % (s < 200 ? 200 : 5000));
    std::vector<double> xy;
    bool grid = s % 2 == 0;
    for (int i = 0; i < n; i++) {
      if (grid) {
        // A small grid: repeats and collinear runs on the hull's sides.
        xy.push_back(double(rng() % 16) * 0.25 - 2.0);
        xy.push_back(double(rng() % 9) * 0.5 + 3.0);
      } else {
        std::uniform_real_distribution<double> d(-1e3, 1e3);
        xy.push_back(d(rng));
        xy.push_back(d(rng) * 0.01);
      }
    }
    if (s % 7 == 3)  // a run of repeats of the first point
      for (int i = 0; i < 5; i++)
        xy.insert(xy.end(), {xy[0], xy[1]});
    sets.push_back(xy);
  }
  std::string input = PointSets(sets);
  std::vector<double> want = RunPythonOracle(
      (std::string(kPyPointSets) + kHullOracle).c_str(), input);
  ASSERT_FALSE(want.empty());
  size_t at = 0;
  int compared = 0;
  for (size_t s = 0; s < sets.size(); s++) {
    ASSERT_LT(at, want.size());
    int k = int(want[at++]);
    if (k < 0)
      continue;
    Hull h;
    h.Add(sets[s]);
    ASSERT_EQ(ConvexHullDone(h.h), 1);
    std::vector<std::pair<double, double>> got = h.SortedUV();
    ASSERT_EQ(int(got.size()), k) << "set " << s;
    for (int i = 0; i < k; i++) {
      EXPECT_EQ(got[i].first, want[at + 2 * i]) << "set " << s;
      EXPECT_EQ(got[i].second, want[at + 2 * i + 1]) << "set " << s;
    }
    at += 2 * k;
    double area = want[at++];
    EXPECT_NEAR(ConvexHullGetArea(h.h), area, 1e-12 * area) << "set " << s;
    BBox box;
    EXPECT_EQ(ConvexHullGetBBox(h.h, &box), k);
    compared++;
  }
  EXPECT_GT(compared, 230);
}

// Tiny and huge coordinates, near and far from the origin: random sets, sets all on the hull
// (a circle), thin ellipses and grids at scales from 1e-6 to 1e15 keep qhull's hull and area.
TEST(ConvexHull, MatchesQhullAtTinyAndHugeScales) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<std::vector<double>> sets;
  for (double scale : {1e-6, 1e-3, 1e4, 1e9, 1e15})
    for (double offset : {0.0, 100.0})
      for (int kind = 0; kind < 4; kind++) {
        std::vector<double> xy;
        for (int i = 0; i < 50; i++) {
          double a = kind == 1 ? 2 * M_PI * i / 50 : d(rng) * M_PI;
          double x = kind == 0 ? d(rng) : kind == 3 ? (i % 7) / 7.0 : cos(a);
          double y = kind == 0 ? d(rng) : kind == 3 ? (i / 7) / 7.0 : sin(a) * (kind == 2 ? 0.01 : 1);
          xy.insert(xy.end(), {(offset + x) * scale, (0.5 * offset + y) * scale});
        }
        sets.push_back(xy);
      }
  std::vector<double> want =
      RunPythonOracle((std::string(kPyPointSets) + kHullOracle).c_str(), PointSets(sets));
  size_t at = 0;
  for (size_t s = 0; s < sets.size(); s++) {
    SCOPED_TRACE(testing::Message() << "set " << s);
    ASSERT_LT(at, want.size());
    size_t k = size_t(want[at++]);
    Hull h;
    h.Add(sets[s]);
    EXPECT_EQ(h.h->points.count, 50u);
    ASSERT_EQ(ConvexHullDone(h.h), 1);
    std::vector<std::pair<double, double>> got = h.SortedUV();
    ASSERT_EQ(got.size(), k);
    for (size_t i = 0; i < k; i++) {
      EXPECT_EQ(got[i].first, want[at + 2 * i]);
      EXPECT_EQ(got[i].second, want[at + 2 * i + 1]);
    }
    at += 2 * k;
    EXPECT_NEAR(ConvexHullGetArea(h.h), want[at], 1e-9 * want[at]);
    at++;
  }
}

TEST(ConvexHull, RepeatsRaysPivotAndSmallSets) {
  {  // a repeat keeps the first payload
    Hull h;
    ConvexHullAppend(h.h, 0, 0, (void *)1);
    ConvexHullAppend(h.h, 1, 0, (void *)2);
    ConvexHullAppend(h.h, 0, 1, (void *)3);
    ConvexHullAppend(h.h, 1, 0, (void *)4);
    ASSERT_EQ(h.h->points.count, 3u);
    ConvexHullDone(h.h);
    std::vector<void *> payloads;
    for (ConvexHullPoint *p : h.List())
      payloads.push_back(p->payload);
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, (std::vector<void *>{(void *)1, (void *)2, (void *)3}));
  }
  {  // collinear points: the two ends
    Hull h;
    h.Add({0, 0, 2, 2, 1, 1, 3, 3, 0.5, 0.5});
    ConvexHullDone(h.h);
    EXPECT_EQ(h.SortedUV(), (std::vector<std::pair<double, double>>{{0, 0}, {3, 3}}));
    EXPECT_EQ(ConvexHullGetArea(h.h), 0.0);
  }
  {  // a square with its centre; four points of smallest v: the pivot has the largest u
    Hull h;
    h.Add({0, 0, 1, 0, 3, 0, 2, 0, 3, 3, 0, 3, 1.5, 1.5});
    ConvexHullDone(h.h);
    ConvexHullPoint *pivot = (ConvexHullPoint *)h.h->points.elements[0];
    EXPECT_EQ(pivot->u, 3.0);
    EXPECT_EQ(pivot->v, 0.0);
    EXPECT_EQ(h.SortedUV(),
              (std::vector<std::pair<double, double>>{{0, 0}, {0, 3}, {3, 0}, {3, 3}}));
    EXPECT_DOUBLE_EQ(ConvexHullGetArea(h.h), 9.0);
    // Read from the head, the list runs clockwise back to the pivot.
    std::vector<ConvexHullPoint *> l = h.List();
    EXPECT_EQ(l.back(), pivot);
    double signedArea = 0;
    for (size_t i = 0; i < l.size(); i++) {
      ConvexHullPoint *a = l[i], *b = l[(i + 1) % l.size()];
      signedArea += a->u * b->v - b->u * a->v;
    }
    EXPECT_LT(signedArea, 0.0);
    BBox box;
    ASSERT_EQ(ConvexHullGetBBox(h.h, &box), 4);
    EXPECT_EQ(box.minimum[0], 0.0);
    EXPECT_EQ(box.maximum[1], 3.0);
    EXPECT_EQ(box.extent[0], 3.0);
  }
  {  // one point: done 0, no area, no box
    Hull h;
    h.Add({5, 5});
    EXPECT_EQ(ConvexHullDone(h.h), 0);
    EXPECT_EQ(ConvexHullGetArea(h.h), 0.0);
    BBox box = {};
    EXPECT_EQ(ConvexHullGetBBox(h.h, &box), 0);
    double cu = 7, cv = 7, au = 7, av = 7, len = 7, wid = 7;
    EXPECT_EQ(ConvexHullMajorAxis(h.h, &cu, &cv, &au, &av, &len, &wid), 0);
    EXPECT_EQ(cu, 7.0);
    Matrix2D m;
    ConvexHullGetMatrix(h.h, 2, &cu, &cv, &m);
    EXPECT_EQ(m.m00, 1.0);
    EXPECT_EQ(m.m01, 0.0);
    EXPECT_EQ(m.m11, 1.0);
  }
  {  // appends outside start .. done do nothing; start empties the hull
    Hull h;
    h.Add({0, 0, 1, 0, 0, 1});
    ConvexHullDone(h.h);
    ConvexHullAppend(h.h, 9, 9, nullptr);
    EXPECT_EQ(h.h->points.count, 3u);
    ConvexHullStart(h.h);
    EXPECT_EQ(h.h->points.count, 0u);
    EXPECT_EQ(h.h->hull, nullptr);
  }
}

// A point with a coordinate that is no finite float has no place in the plane: it is left out,
// and the hull is qhull's hull of the others, wherever it comes (first, among, last), for a NaN,
// an infinity and a double beyond float range (a NaN held would count as a repeat of points it
// is not, and would turn the ordering to NaN).
TEST(ConvexHull, PointsThatAreNotFiniteAreLeftOut) {
  const double kBad[3] = {NAN, INFINITY, 1e39};
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> good;
  for (int i = 0; i < 200; i++)
    good.push_back(d(rng) * (i % 2 ? 1.0 : 3.0));
  std::vector<double> want =
      RunPythonOracle((std::string(kPyPointSets) + kHullOracle).c_str(), PointSets({good}));
  ASSERT_GE(want.size(), 2u);
  const size_t k = size_t(want[0]);
  ASSERT_EQ(want.size(), 2 * k + 2);
  for (double bad : kBad)
    for (size_t at : {size_t(0), size_t(50), good.size() / 2}) {
      for (int coordinate : {0, 1}) {
        SCOPED_TRACE(testing::Message() << bad << " at " << at << " in coordinate " << coordinate);
        Hull h;
        for (size_t i = 0; i <= good.size() / 2; i++) {
          if (i == at) {
            double xy[2] = {0.5, -0.25};
            xy[coordinate] = bad;
            ConvexHullAppend(h.h, xy[0], xy[1], nullptr);
          }
          if (i < good.size() / 2)
            ConvexHullAppend(h.h, good[2 * i], good[2 * i + 1], nullptr);
        }
        EXPECT_EQ(h.h->points.count, good.size() / 2);
        ASSERT_EQ(ConvexHullDone(h.h), 1);
        std::vector<std::pair<double, double>> got = h.SortedUV();
        ASSERT_EQ(got.size(), k);
        for (size_t i = 0; i < k; i++) {
          EXPECT_EQ(got[i].first, want[1 + 2 * i]);
          EXPECT_EQ(got[i].second, want[2 + 2 * i]);
        }
        EXPECT_NEAR(ConvexHullGetArea(h.h), want[1 + 2 * k], 1e-12 * want[1 + 2 * k]);
      }
    }
  // 3-D points: a NaN and an infinity among the corners of a tilted triangle leave its plane
  // and its area.
  Hull h;
  double p[5][3] = {{1, 0, 0}, {0, 1, 0}, {NAN, 0.2, 0.2}, {0, 0, 1}, {0.2, 0.2, INFINITY}};
  for (auto &q : p)
    ConvexHullAppendPos(h.h, q, nullptr);
  ASSERT_EQ(ConvexHullDone(h.h), 1);
  EXPECT_EQ(h.List().size(), 3u);
  EXPECT_NEAR(ConvexHullGetArea(h.h), sqrt(3.0) / 2, 1e-6);
}

TEST(ConvexHull, ThreeDPointsLieInTheirPlane) {
  {  // a tilted triangle with a point inside: its plane, the true area
    Hull h;
    double n[3] = {1 / sqrt(3.0), 1 / sqrt(3.0), 1 / sqrt(3.0)};
    double p[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1 / 3.0, 1 / 3.0, 1 / 3.0}};
    for (auto &q : p)
      ConvexHullAppendPos(h.h, q, nullptr);
    ASSERT_EQ(ConvexHullDone(h.h), 1);
    EXPECT_EQ(h.List().size(), 3u);
    EXPECT_NEAR(ConvexHullGetArea(h.h), sqrt(3.0) / 2, 1e-6);
    double centre[3], normal[3];
    ConvexHullMajorAxis3D(h.h, centre, normal, nullptr, nullptr, nullptr);
    EXPECT_NEAR(fabs(normal[0] * n[0] + normal[1] * n[1] + normal[2] * n[2]), 1.0, 1e-6);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(centre[c], 1 / 3.0, 1e-7);
  }
  {  // two points: the projection runs along their line, the later one stays
    Hull h;
    double a[3] = {1, 2, 3}, b[3] = {2, 4, 7};
    ConvexHullAppendPos(h.h, a, (void *)1);
    ConvexHullAppendPos(h.h, b, (void *)2);
    ASSERT_EQ(ConvexHullDone(h.h), 1);
    ASSERT_EQ(h.h->points.count, 1u);
    EXPECT_EQ(((ConvexHullPoint *)h.h->points.elements[0])->payload, (void *)2);
  }
  {  // collinear 3-D points: the XY plane stays
    Hull h;
    for (int i = 0; i < 4; i++) {
      double p[3] = {double(i), 2.0 * i, 0.0};
      ConvexHullAppendPos(h.h, p, nullptr);
    }
    ASSERT_EQ(ConvexHullDone(h.h), 1);
    EXPECT_EQ(h.h->projection.axis, 2);
    EXPECT_EQ(h.SortedUV(), (std::vector<std::pair<double, double>>{{0, 0}, {3, 6}}));
  }
  {  // positions that differ below float precision are one point
    Hull h;
    double a[3] = {1, 1, 1}, b[3] = {1 + 1e-12, 1, 1};
    ConvexHullAppendPos(h.h, a, nullptr);
    ConvexHullAppendPos(h.h, b, nullptr);
    EXPECT_EQ(h.h->points.count, 1u);
  }
}

// Coplanar 3-D sets in upright planes (x and y constant), in the XY plane facing down, in
// oblique planes through the origin and far from it, one of them beginning with three collinear
// points: the hull in the plane against qhull on numpy's SVD projection (hull size and area),
// the normal against the SVD normal.
TEST(ConvexHull, CoplanarSetsInAnyPlaneMatchQhull) {
  const double normals[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {0.3, -0.5, 0.81}, {-2, 1, 0.5}};
  std::mt19937 rng(4);
  std::normal_distribution<double> g;
  std::vector<std::vector<double>> sets;
  for (const double *n0 : normals)
    for (double offset : {0.0, 5.0})
      for (int collinearStart : {0, 1}) {
        double n[3], len = sqrt(n0[0] * n0[0] + n0[1] * n0[1] + n0[2] * n0[2]);
        for (int c = 0; c < 3; c++)
          n[c] = n0[c] / len;
        std::vector<double> xyz;
        for (int i = 0; i < 40; i++) {
          double a[3] = {g(rng), g(rng), g(rng)};
          if (collinearStart && i < 3)
            a[0] = 0.5 * i, a[1] = -0.3 * i, a[2] = 0.2 * i;
          double dot = a[0] * n[0] + a[1] * n[1] + a[2] * n[2];
          for (int c = 0; c < 3; c++)
            xyz.push_back(float(offset * n[c] + a[c] - dot * n[c]));
        }
        sets.push_back(xyz);
      }
  std::string input;
  for (auto &xyz : sets)
    AppendPointSet(&input, xyz.data(), xyz.size() / 3);
  std::vector<double> want = RunPythonOracle((std::string(kPyPointSets) + R"(
from scipy.spatial import ConvexHull
out = []
for P in point_sets():
    c = P.mean(axis=0)
    vt = np.linalg.svd(P - c)[2]
    h = ConvexHull((P - c) @ vt[:2].T)
    out += [len(h.vertices), h.volume] + list(vt[2])
print(' '.join(repr(float(x)) for x in out))
)").c_str(),
                                             input);
  ASSERT_EQ(want.size(), 5 * sets.size());
  for (size_t s = 0; s < sets.size(); s++) {
    SCOPED_TRACE(testing::Message() << "set " << s);
    const double *w = &want[5 * s];
    Hull h;
    for (size_t i = 0; i < sets[s].size(); i += 3)
      ConvexHullAppendPos(h.h, &sets[s][i], nullptr);
    ASSERT_EQ(ConvexHullDone(h.h), 1);
    EXPECT_EQ(double(h.List().size()), w[0]);
    EXPECT_NEAR(ConvexHullGetArea(h.h), w[1], 1e-6 * w[1]);
    double normal[3];
    ConvexHullMajorAxis3D(h.h, nullptr, normal, nullptr, nullptr, nullptr);
    EXPECT_NEAR(fabs(normal[0] * w[2] + normal[1] * w[3] + normal[2] * w[4]), 1.0, 1e-9);
  }
}

// Every allocation of a hull's life may fail: creation and start, appends that split leaves,
// the polygon forms' private hulls; each failure releases what was made.
TEST(ConvexHull, AllocationFailuresReleaseEverything) {
  Mesh *m = MeshCreate();
  std::vector<double> xyz;
  for (int i = 0; i < 80; i++)
    xyz.insert(xyz.end(), {cos(i * 0.3) * (1 + i % 3), sin(i * 0.3) * (1 + i % 3), 0.0});
  std::vector<Vertex *> v = AddPoints(m, xyz);
  Polygon *p = MeshNewPolygon(m, Face(), 40, v.data(), 0);
  MeshGNValidate(m);
  struct Ctx {
    Mesh *m;
    std::vector<Vertex *> *v;
    Polygon *p;
  } ctx = {m, &v, p};
  EXPECT_GT(SweepAllocationFailures(
                [](void *c) {
                  Ctx *x = static_cast<Ctx *>(c);
                  AxisTest at;
                  AxisTestSet(&at, 2);
                  ConvexHull *h = ConvexHullFromVertices(&at, x->m, uint32_t(x->v->size()),
                                                         x->v->data());
                  ConvexHullDestroy(h);
                },
                &ctx),
            0);
  EXPECT_GT(SweepAllocationFailures(
                [](void *c) {
                  Ctx *x = static_cast<Ctx *>(c);
                  double n[3], a[3];
                  ConvexHullPolygonAxis(x->m, x->p, n, a, nullptr, nullptr);
                },
                &ctx),
            0);
  MeshDestroy(m);
}

// The hull of a tilted planar patch of mesh points through its axis test against qhull on the
// same projection done by numpy.
TEST(ConvexHull, FromVerticesOfATiltedPatch) {
  Mesh *m = MeshCreate();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(-1, 1);
  double nrm[3] = {0.3, -0.5, 0.81};
  double len = sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
  for (double &c : nrm)
    c /= len;
  std::vector<double> xyz;
  for (int i = 0; i < 300; i++) {
    // Points of the plane n.p = 0.
    double x = d(rng), y = d(rng);
    xyz.insert(xyz.end(), {x, y, -(nrm[0] * x + nrm[1] * y) / nrm[2]});
  }
  std::vector<Vertex *> v = AddPoints(m, xyz);
  AxisTest at;
  AxisTestSetFromVector(&at, nrm);
  ConvexHull *h = ConvexHullFromVertices(&at, m, uint32_t(v.size()), v.data());
  ASSERT_NE(h, nullptr);
  std::string input;
  AppendNumbers(&input, &at.toPlane.m[0][0], 9);
  input += " " + std::to_string(at.uAxis) + " " + std::to_string(at.vAxis) + "\n";
  for (Vertex *p : v) {
    const float *f = MeshVertexPosV(m, p);
    double q[3] = {f[0], f[1], f[2]};
    AppendNumbers(&input, q, 3);
  }
  std::vector<double> want = RunPythonOracle(R"(
import sys, numpy as np
from scipy.spatial import ConvexHull
t = np.array(sys.stdin.read().split(), dtype=float)
M = t[:9].reshape(3, 3); ua, va = int(t[9]), int(t[10])
P = t[11:].reshape(-1, 3).astype(np.float32)
Q = (P @ M.T.astype(np.float32)).astype(np.float32)[:, [ua, va]].astype(float)
h = ConvexHull(Q)
print(len(h.vertices), ' '.join(str(i) for i in sorted(h.vertices)), repr(h.volume))
)",
                                             input);
  ASSERT_GE(want.size(), 2u);
  size_t k = size_t(want[0]);
  std::vector<size_t> got;
  for (ConvexHullPoint *p = h->hull; p; p = p->next)
    got.push_back(size_t(std::find(v.begin(), v.end(), (Vertex *)p->payload) - v.begin()));
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), k);
  for (size_t i = 0; i < k; i++)
    EXPECT_EQ(double(got[i]), want[1 + i]);
  EXPECT_NEAR(ConvexHullGetArea(h), want[1 + k], 1e-6 * want[1 + k]);
  ConvexHullDestroy(h);
  MeshDestroy(m);
}

// Rectangles: of rotated rectangles with inner points and of triangles the rectangle is the
// smallest (shapely's minimum rotated rectangle); of any set it is never smaller.
TEST(HullAxis, RectangleAgainstShapely) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> d(0, 1);
  std::vector<std::vector<double>> sets;
  for (int s = 0; s < 120; s++) {
    std::vector<double> xy;
    if (s % 3 == 0) {  // a rotated rectangle with inner points
      double a = d(rng) * M_PI, L = 1 + 4 * d(rng), W = 0.2 + 0.7 * L * d(rng);
      double ux = cos(a), uy = sin(a), cx = d(rng) * 10, cy = d(rng) * 10;
      for (int i = 0; i < 24; i++) {
        double s1 = i < 4 ? ((i & 1) ? 0.5 : -0.5) : d(rng) - 0.5;
        double s2 = i < 4 ? ((i & 2) ? 0.5 : -0.5) : d(rng) - 0.5;
        xy.insert(xy.end(), {cx + s1 * L * ux - s2 * W * uy, cy + s1 * L * uy + s2 * W * ux});
      }
    } else if (s % 3 == 1) {  // a triangle
      for (int i = 0; i < 6; i++)
        xy.push_back(d(rng) * 5);
    } else {
      for (int i = 0; i < 60; i++)
        xy.push_back(d(rng) * (i % 2 ? 2 : 7));
    }
    sets.push_back(xy);
  }
  std::string input = PointSets(sets);
  // Per set: the area and the unit direction (v >= 0) of the longer side.
  std::vector<double> want = RunPythonOracle((std::string(kPyPointSets) + R"(
from shapely.geometry import MultiPoint
out = []
for pts in point_sets():
    r = MultiPoint([tuple(p[:2]) for p in pts]).minimum_rotated_rectangle
    c = np.array(r.exterior.coords)[:4]
    e1, e2 = c[1] - c[0], c[2] - c[1]
    l1, l2 = np.hypot(*e1), np.hypot(*e2)
    ax = e1 / l1 if l1 >= l2 else e2 / l2
    if ax[1] < 0: ax = -ax
    out += [l1 * l2, ax[0], ax[1]]
print(' '.join(repr(float(x)) for x in out))
)").c_str(),
                                             input);
  ASSERT_EQ(want.size(), 3 * sets.size());
  for (size_t s = 0; s < sets.size(); s++) {
    Hull h;
    h.Add(sets[s]);
    ConvexHullDone(h.h);
    double cu, cv, au, av, len, wid;
    ASSERT_EQ(ConvexHullMajorAxis(h.h, &cu, &cv, &au, &av, &len, &wid), 1);
    EXPECT_GE(len, wid);
    EXPECT_GE(av, 0.0);
    EXPECT_NEAR(au * au + av * av, 1.0, 1e-12);
    double area = want[3 * s];
    if (s % 3 == 2) {
      EXPECT_GE(len * wid, area * (1 - 1e-9)) << "set " << s;
      continue;
    }
    EXPECT_NEAR(len * wid, area, 1e-9 * area) << "set " << s;
    if (s % 3 == 0) {
      EXPECT_NEAR(fabs(au * want[3 * s + 1] + av * want[3 * s + 2]), 1.0, 1e-9) << "set " << s;
      // Every point lies inside the rectangle.
      for (size_t i = 0; i < sets[s].size(); i += 2) {
        double x = sets[s][i] - cu, y = sets[s][i + 1] - cv;
        EXPECT_LE(fabs(x * au + y * av), len / 2 + 1e-9);
        EXPECT_LE(fabs(-x * av + y * au), wid / 2 + 1e-9);
      }
    }
  }
}

TEST(HullAxis, AlignedShapesMatrixAndSmallSets) {
  struct Case {
    std::vector<double> xy;
    double au, av, len, wid;
  } cases[] = {
      {{0, 0, 4, 0, 4, 2, 0, 2}, 1, 0, 4, 2},      // long side along u
      {{0, 0, 2, 0, 2, 5, 0, 5}, 0, 1, 5, 2},      // long side along v
      {{0, 0, 3, 0, 3, 3, 0, 3, 1, 1}, 0, 1, 3, 3},  // an aligned square
      {{1, 1, 4, 5}, 0.6, 0.8, 5, 0},              // two points: pivot to the other
  };
  for (const Case &c : cases) {
    Hull h;
    h.Add(c.xy);
    ConvexHullDone(h.h);
    double cu, cv, au, av, len, wid;
    ASSERT_EQ(ConvexHullMajorAxis(h.h, &cu, &cv, &au, &av, &len, &wid), 1);
    EXPECT_NEAR(au, c.au, 1e-12);
    EXPECT_NEAR(av, c.av, 1e-12);
    EXPECT_NEAR(len, c.len, 1e-12);
    EXPECT_NEAR(wid, c.wid, 1e-12);
  }
  {  // mode 2 of a rectangle along u is the identity; mode 1 turns the axis onto v
    Hull h;
    h.Add({0, 0, 4, 0, 4, 2, 0, 2});
    ConvexHullDone(h.h);
    double cu = 0, cv = 0;
    Matrix2D m;
    ConvexHullGetMatrix(h.h, 2, &cu, &cv, &m);
    EXPECT_EQ(m.m00, 1.0);
    EXPECT_EQ(m.m10, 0.0);
    EXPECT_DOUBLE_EQ(cu, 2.0);
    EXPECT_DOUBLE_EQ(cv, 1.0);
    ConvexHullGetMatrix(h.h, 1, &cu, &cv, &m);
    double in[2] = {1, 0}, out[2];
    Matrix2DMultiply(out, &m, in);
    EXPECT_NEAR(out[0], 0.0, 1e-12);
    EXPECT_NEAR(out[1], 1.0, 1e-12);
  }
  {  // a rotated rectangle: mode 0 turns its axis onto u
    Hull h;
    double a = 0.4;
    std::vector<double> xy;
    for (int i = 0; i < 4; i++) {
      double s1 = (i == 1 || i == 2) ? 3 : 0, s2 = i >= 2 ? 1 : 0;
      xy.insert(xy.end(), {s1 * cos(a) - s2 * sin(a), s1 * sin(a) + s2 * cos(a)});
    }
    h.Add(xy);
    ConvexHullDone(h.h);
    double cu, cv;
    Matrix2D m;
    ConvexHullGetMatrix(h.h, 0, &cu, &cv, &m);
    double in[2] = {cos(a), sin(a)}, out[2];
    Matrix2DMultiply(out, &m, in);
    EXPECT_NEAR(out[0], 1.0, 1e-12);
    EXPECT_NEAR(out[1], 0.0, 1e-12);
  }
}

TEST(HullAxis, PolygonAxesAndPlaneFits) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 4, 0, 0, 4, 1, 0, 0, 1, 0, 2, 2, 2});
  Vertex *quad[4] = {v[0], v[1], v[2], v[3]}, *rev[4] = {v[3], v[2], v[1], v[0]};
  Polygon *p = MeshNewPolygon(m, Face(), 4, quad, 0);
  Polygon *q = MeshNewPolygon(m, Face(), 4, rev, 0);
  Vertex *one[1] = {v[4]};
  Polygon *dot = MeshNewPolygon(m, Face(), 1, one, 0);
  for (Polygon *poly : {p, q}) {
    double n[3], a[3], len = 0, wid = 0;
    ConvexHullPolygonAxis(m, poly, n, a, &len, &wid);
    const float *gn = MeshPolyGeoNormal(MeshGNValidate(m), poly);
    EXPECT_NEAR(n[2], gn[2] > 0 ? 1.0 : -1.0, 1e-9);
    EXPECT_NEAR(fabs(a[0]), 1.0, 1e-9);
    EXPECT_NEAR(len, 4.0, 1e-6);
    EXPECT_NEAR(wid, 1.0, 1e-6);
  }
  {  // one point: no hull; the geometric normal (zero here) and no extent
    double n[3] = {9, 9, 9}, a[3], len = 9, wid = 9;
    ConvexHullPolygonAxis(m, dot, n, a, &len, &wid);
    EXPECT_EQ(len, 0.0);
    EXPECT_EQ(wid, 0.0);
  }
  {  // UVs of the quad: a 2 x 0.5 box
    VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
    float vals[4][2] = {{0, 0}, {2, 0}, {2, 0.5f}, {0, 0.5f}};
    for (int k = 0; k < 4; k++)
      VMapSet(uv, quad[k], vals[k]);
    double cu, cv, au, av, len, wid;
    ConvexHullUVPolygonAxis(uv, p, &cu, &cv, &au, &av, &len, &wid);
    EXPECT_NEAR(cu, 1.0, 1e-9);
    EXPECT_NEAR(cv, 0.25, 1e-9);
    EXPECT_NEAR(au, 1.0, 1e-9);
    EXPECT_NEAR(len, 2.0, 1e-9);
    EXPECT_NEAR(wid, 0.5, 1e-9);
    ConvexHullUVPolygonAxis(uv, dot, &cu, &cv, &au, &av, &len, &wid);
    EXPECT_EQ(au, 0.0);
    EXPECT_EQ(len, 0.0);
  }
  EXPECT_EQ(PlaneFitFromVertices(m, 4, quad, nullptr, nullptr), 1);
  MeshDestroy(m);

  // Plane fits: exact planar sets against numpy's SVD normal; noisy sets against numpy's
  // least-squares solution of p . n = 1 (the estimator the fit uses).
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0, 1);
  std::string input;
  std::vector<Mesh *> meshes;
  for (int s = 0; s < 200; s++) {
    Mesh *pm = MeshCreate();
    double n[3] = {g(rng), g(rng), g(rng)}, o[3] = {3 + g(rng), g(rng), g(rng)};
    double noise = s % 2 ? 1e-3 : 0.0;
    std::vector<double> xyz;
    for (int i = 0; i < 30; i++) {
      double a[3] = {g(rng), g(rng), g(rng)}, dot = 0, nn = 0;
      for (int c = 0; c < 3; c++) {
        dot += a[c] * n[c];
        nn += n[c] * n[c];
      }
      for (int c = 0; c < 3; c++)
        xyz.push_back(float(o[c] + a[c] - dot / nn * n[c] + noise * g(rng)));
    }
    AddPoints(pm, xyz);
    AppendPointSet(&input, xyz.data(), 30);
    meshes.push_back(pm);
  }
  std::vector<double> want = RunPythonOracle((std::string(kPyPointSets) + R"(
out = []
for i, P in enumerate(point_sets()):
    P = P.astype(np.float32).astype(float)
    c = P.mean(axis=0)
    if i % 2 == 0:
        n = np.linalg.svd(P - c)[2][2]
    else:
        n = np.linalg.lstsq(P, np.ones(len(P)), rcond=None)[0]
        n /= np.linalg.norm(n)
    out += list(c) + list(n)
print(' '.join(repr(float(x)) for x in out))
)").c_str(),
                                             input);
  ASSERT_EQ(want.size(), 6 * meshes.size());
  for (size_t s = 0; s < meshes.size(); s++) {
    std::vector<Vertex *> pts = LivePoints(meshes[s]);
    double c[3], n[3];
    EXPECT_EQ(PlaneFitFromVertices(meshes[s], uint32_t(pts.size()), pts.data(), c, n), 1);
    const double *w = &want[6 * s + 3];
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(c[k], want[6 * s + k], 1e-12 * (1 + fabs(c[k])));
    // The sine of the angle between the normals.
    double x[3] = {n[1] * w[2] - n[2] * w[1], n[2] * w[0] - n[0] * w[2],
                   n[0] * w[1] - n[1] * w[0]};
    EXPECT_LT(sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]), s % 2 ? 1e-9 : 1e-6)
        << "set " << s;
    MeshDestroy(meshes[s]);
  }
}

}  // namespace
