// The curve polygon types: settings (levels, angles, defaults), the
// splines each keeps per polygon, tessellation into the entry's buffers and
// the vertex buffers they write.  After a smaller working angle the
// buffers are counted again, and every outline and segment line joins two
// consecutive samples of its own polygon (numpy against the written
// positions and the spline's own curve).
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <brevik/avb.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/poly.h"
#include "talmor/spline.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

const double kDeg = M_PI / 180;

// Copies a buffer into one flat list of count * dim values, or an empty list when it has no data.
// T has to match the buffer's element type, as the cast checks nothing.
template <class T>
std::vector<T> Contents(AVB b) {
  uint32_t count = 0, dim = 0;
  const T *p = (const T *)AVBGetSystemData(b, nullptr, &count, &dim, nullptr);
  return p ? std::vector<T>(p, p + (size_t)count * dim) : std::vector<T>();
}

// Clearing the whole struct leaves the cursors at zero and the buffer and map null; a test that
// needs a map sets it afterwards.
PolyVBufAttr Attr(uint32_t mode, uint32_t kind, int32_t segment = 0) {
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.mode = mode, a.kind = kind, a.segment = segment;
  return a;
}

// A closed curve repeats the pointer to its first vertex, so three points make a list of four. The
// change event follows so that the mesh knows of the new points and polygon before anything is
// asked of them.
Polygon *AddCurve(Mesh *m, PolyType *type, const std::vector<double> &xyz, bool closed = false) {
  std::vector<Vertex *> v = AddPoints(m, xyz);
  if (closed)
    v.push_back(v[0]);
  Polygon *p = MeshNewPolygon(m, type, (uint32_t)v.size(), v.data(), 0);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return p;
}

// Neighbouring points are one unit apart in x, and z stays within 1 of dz, so polygons made with
// dz 5 apart have their points in separate bands.
std::vector<double> Wave(int n, double dz) {
  std::vector<double> xyz;
  for (int i = 0; i < n; i++)
    xyz.insert(xyz.end(), {(double)i, sin(i * 1.3) * 2, dz + cos(i * 0.7)});
  return xyz;
}

TEST(CurveTypes, LevelsAnglesAndDefaults) {
  Mesh *m = MeshCreate();
  EXPECT_EQ(CURVGetLevel(m), 0);
  // The setter returns the level before the call. 7 is clamped to 2, which means 3 degrees for
  // both angles; below, -1 is clamped to 0, which means 6 degrees, or 5 for rendering.
  EXPECT_EQ(CURVSetLevel(m, 7), 0);
  EXPECT_EQ(CURVGetLevel(m), 2);
  PolyTypeLevels *l = PolyTypeGetLevels(m);
  EXPECT_FLOAT_EQ(l->curvAngle, (float)(3 * kDeg));
  EXPECT_FLOAT_EQ(l->curvRenderAngle, (float)(3 * kDeg));
  EXPECT_EQ(CURVSetLevel(m, -1), 2);
  EXPECT_FLOAT_EQ(l->curvAngle, (float)(6 * kDeg));
  double render = CURVGetMaxAngle(m, 1);
  EXPECT_NEAR(render, 5 * kDeg, 1e-7);
  // Zero is raised to the smallest angle, 0.15 degrees. Setting the render angle also moves the
  // working one, as both read back the same.
  EXPECT_EQ(CURVSetMaxAngle(m, 1, 0.0), render);
  EXPECT_DOUBLE_EQ(CURVGetMaxAngle(m, 0), 0.002617993877991494);
  EXPECT_DOUBLE_EQ(CURVGetMaxAngle(m, 1), 0.002617993877991494);
  // The old value is still the default, so the changes to the curve type's settings left the
  // Bezier ones alone. 2.0 is cut to 89 degrees, and here too the other angle follows.
  EXPECT_NEAR(BEZRSetMaxAngle(m, 0, 2.0), BEZRGetDefaultAngle(0), 1e-7);  // kept as a float
  EXPECT_DOUBLE_EQ(BEZRGetMaxAngle(m, 1), 1.5533430342749532);
  EXPECT_EQ(BEZRSetLevel(m, 1), 0);
  EXPECT_EQ(BEZRGetLevel(m), 1);
  // Defaults belong to no mesh and would outlast this one, so the value is kept and put back at
  // the end for later tests.
  double saved = CURVGetDefaultAngle(0);
  // Unlike the mesh's setter, a default level out of range is not clamped to the nearest: 5 gives
  // level 0 and its 6 degrees.
  CURVSetDefaultLevel(5, 0);
  EXPECT_DOUBLE_EQ(CURVGetDefaultAngle(0), 6 * kDeg);
  EXPECT_EQ(CURVGetDefaultLevel(0), 0);
  CURVSetDefaultLevel(2, 0);
  EXPECT_EQ(CURVGetDefaultLevel(0), 2);
  EXPECT_DOUBLE_EQ(CURVSetDefaultAngle(saved, 0), saved);
  MeshDestroy(m);
}

TEST(CurveTypes, SplinesKeptPerPolygon) {
  Mesh *m = MeshCreate();
  std::vector<double> w = Wave(7, 0);
  // Open Bezier polygons share end points, so 4 vertices give one segment and 7 give two; the
  // fifth vertex alone adds none, while 6 are enough for a second that wraps. An open B-spline has
  // n - 3 segments, a closed one as many as its points, and a curve n - 1.
  struct Case {
    PolyType *type;
    int n;
    bool closed;
    int segments;  // -1: no spline
  } cases[] = {
      {BEZRPolyType(), 4, false, 1}, {BEZRPolyType(), 5, false, 1}, {BEZRPolyType(), 6, false, 2},
      {BEZRPolyType(), 7, false, 2}, {BSPLPolyType(), 3, true, 3},  {BSPLPolyType(), 5, false, 2},
      {CURVPolyType(), 1, false, -1}, {CURVPolyType(), 4, false, 3},
  };
  std::vector<Polygon *> polys;
  for (const Case &c : cases)
    polys.push_back(AddCurve(m, c.type, std::vector<double>(w.begin(), w.begin() + 3 * c.n), c.closed));
  for (size_t i = 0; i < polys.size(); i++) {
    const Case &c = cases[i];
    // Each type has its own getter, and asking the wrong one gives null, as the check on polys[0]
    // below shows.
    Spline *s = c.type == BEZRPolyType()   ? BEZRSpline(m, polys[i])
                : c.type == BSPLPolyType() ? BSPLSpline(m, polys[i])
                                           : CURVSpline(m, polys[i]);
    if (c.segments < 0) {
      EXPECT_EQ(s, nullptr) << i;
      continue;
    }
    ASSERT_NE(s, nullptr) << i;
    EXPECT_EQ(SplineNumSegment(s), c.segments) << i;
  }
  // The six-vertex Bezier polygon's second segment wraps to vertex 0.
  Spline *six = BEZRSpline(m, polys[2]);
  double end[3];
  // Parameter 1 is the end of the last segment. Without the wrap x would not return to vertex 0's
  // value of 0.
  SplineEval0(six, 1.0, end);
  EXPECT_NEAR(end[0], w[0], 1e-6);
  EXPECT_EQ(CURVSpline(m, polys[0]), nullptr);  // not a curve
  // A one-vertex curve tessellates to nothing and bounds to its position.
  PolyTess t = {};
  ((PolyTypeTessFunc)CURVPolyType()->tessellate)(polys[6], m, &t);
  EXPECT_EQ(t.primCount, 0);
  // The box holds the minimum in 0 to 2 and the maximum in 3 to 5; for a single point the two are
  // equal.
  float box[6];
  ((PolyTypeBoundFunc)CURVPolyType()->bound)(polys[6], m, MeshPPValidate(m), box);
  EXPECT_EQ(box[0], (float)w[0]);
  EXPECT_EQ(box[3], (float)w[0]);
  MeshDestroy(m);
}

// Tessellation after a smaller render angle: more points, all within the
// recounted buffers; the vertex buffers' lines join consecutive samples of
// their own polygon's spline.
TEST(CurveTypes, SmallerAngleRecountsAndBuffersStayConsistent) {
  Mesh *m = MeshCreate();
  std::vector<Polygon *> polys = {AddCurve(m, CURVPolyType(), Wave(6, 0)),
                                  AddCurve(m, BEZRPolyType(), Wave(7, 5)),
                                  AddCurve(m, BSPLPolyType(), Wave(6, 10)),
                                  AddCurve(m, CURVPolyType(), Wave(9, 15))};
  // The result points into buffers the mesh entry keeps and reuses, so use it before the next
  // call; that is why only the counts are kept in before.
  auto tessellate = [&](Polygon *p, uint32_t request) {
    PolyTess t = {};
    t.request = request;
    ((PolyTypeTessFunc)p->type->tessellate)(p, m, &t);
    return t;
  };
  std::vector<int> before;
  for (Polygon *p : polys)
    before.push_back(tessellate(p, POLYTESS_ADAPTIVE | POLYTESS_RENDER).vertexCount);
  // Setting the render angle lowers the working angle too, so the requests without POLYTESS_RENDER
  // must also yield more points than before.
  CURVSetMaxAngle(m, 1, 0.0);
  BEZRSetMaxAngle(m, 1, 0.0);
  for (size_t i = 0; i < polys.size(); i++) {
    for (uint32_t request : {0u, (uint32_t)POLYTESS_ADAPTIVE, (uint32_t)(POLYTESS_ADAPTIVE | POLYTESS_RENDER)}) {
      PolyTess t = tessellate(polys[i], request);
      ASSERT_GT(t.vertexCount, before[i]) << i;
      // The samples form one open strip: n points give n - 1 lines, line k joining two neighbours,
      // also across segment joints.
      EXPECT_EQ(t.primCount, t.vertexCount - 1);
      for (int k = 0; k < t.primCount; k++)
        ASSERT_EQ(t.indices[2 * k + 1], t.indices[2 * k] + 1);
    }
  }
  // The buffer works on this very array and moves its cursors, so the array has to outlive it. The
  // last entry asks for segment 20, while the longest curve, with 9 vertices, has only 8 segments.
  PolyVBufAttr a[5] = {Attr(POLYVB_WIRE, POLYVB_OUTLINE), Attr(POLYVB_WIRE, POLYVB_EDGE, 1),
                       Attr(POLYVB_WIRE, POLYVB_POSITION), Attr(POLYVB_FILL, POLYVB_POSITION),
                       Attr(POLYVB_WIRE, POLYVB_EDGE, 20)};
  PolyVBuf *buf = PolyVBufCreate(m, a, 5);
  ASSERT_NE(buf, nullptr);
  PolyVBufResetCount(buf);
  for (Polygon *p : polys)
    PolyVBufCountPoly(p, buf);
  EXPECT_EQ(a[3].vertexCursor, 0);  // fill attributes get nothing from curves
  // Saved now because the reset before the writing pass clears the cursors.
  int32_t counted[5][2];
  for (int i = 0; i < 5; i++)
    counted[i][0] = a[i].vertexCursor, counted[i][1] = a[i].primCursor;
  ASSERT_EQ(PolyVBufAllocate(buf, AVB_CLASS_FLAT), 1);
  // The writing pass continues from the cursors, so without this second reset it would start
  // behind the space just allocated.
  PolyVBufResetCount(buf);
  for (Polygon *p : polys)
    PolyVBufGenPoly(p, buf);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(a[i].vertexCursor, counted[i][0]) << i;  // both passes agree
    EXPECT_EQ(a[i].primCursor, counted[i][1]) << i;
  }
  EXPECT_EQ(counted[4][1], 0);  // segment 20 is beyond every spline
  std::vector<float> xyz = Contents<float>(a[2].buffer);
  std::vector<int32_t> outline = Contents<int32_t>(a[0].buffer), edge = Contents<int32_t>(a[1].buffer);
  ASSERT_EQ((int32_t)xyz.size(), 3 * counted[2][0]);
  // Every position lies on its polygon's spline, and each line joins
  // neighbouring samples of one polygon: numpy measures the gaps.
  std::vector<double> owner;  // the polygon of every written vertex, from the segment counts
  for (size_t i = 0; i < polys.size(); i++) {
    Spline *s = polys[i]->type == BEZRPolyType() ? BEZRSpline(m, polys[i])
                : polys[i]->type == BSPLPolyType() ? BSPLSpline(m, polys[i])
                                                   : CURVSpline(m, polys[i]);
    // Counts the samples of one segment at the fixed step; every segment gets the same number.
    // Each segment writes both its ends, so a joint appears twice and the total is segments times
    // per.
    int per = 0;
    SplineScanSegmentFixed(s, [](void *d, double, const double *) { ++*(int *)d; }, &per,
                           CURVGetMaxAngle(m, 0), 0);
    for (int k = 0; k < SplineNumSegment(s) * per; k++)
      owner.push_back((double)i);
  }
  ASSERT_EQ(owner.size(), xyz.size() / 3);
  // The script reads in this order: the point count, positions, owners, then for each of the two
  // lists its line count and index pairs. Change both sides together.
  std::string in = std::to_string(owner.size()) + " ";
  std::vector<double> x(xyz.begin(), xyz.end());
  AppendNumbers(&in, x.data(), x.size());
  in += " ";
  AppendNumbers(&in, owner.data(), owner.size());
  for (auto *lines : {&outline, &edge}) {
    std::vector<double> l(lines->begin(), lines->end());
    in += " " + std::to_string(l.size() / 2) + " ";
    AppendNumbers(&in, l.data(), l.size());
  }
  std::vector<double> r = RunPythonOracle(R"(
import sys, numpy as np
a = iter(sys.stdin.read().split())
n = int(next(a)); P = np.array([float(next(a)) for _ in range(3 * n)]).reshape(n, 3)
own = np.array([float(next(a)) for _ in range(n)])
bad = 0
for _ in range(2):
    k = int(next(a)); L = np.array([float(next(a)) for _ in range(2 * k)], int).reshape(k, 2)
    bad += int(np.sum(L[:, 1] != L[:, 0] + 1)) + int(np.sum(own[L[:, 0]] != own[L[:, 1]]))
    gaps = np.linalg.norm(P[L[:, 1]] - P[L[:, 0]], axis=1)
    bad += int(np.sum(gaps > 0.5))   # neighbouring samples of one smooth spline are close
    print(k)
print(bad)
)",
                                          in);
  ASSERT_EQ(r.size(), 3u);
  // An empty list would pass the script's checks with nothing bad found, so the line counts are
  // tested too.
  EXPECT_GT(r[0], 100);
  EXPECT_GT(r[1], 10);
  EXPECT_EQ(r[2], 0);
  PolyVBufFree(buf);
  PolyVBufDestroy(buf);
  MeshDestroy(m);
}

TEST(CurveTypes, LinePolygonsAndInterpolatedValues) {
  Mesh *m = MeshCreate();
  Polygon *line = AddCurve(m, LINEPolyType(), Wave(4, 0));
  PolyTess t = {};
  ((PolyTypeTessFunc)LINEPolyType()->tessellate)(line, m, &t);
  ASSERT_EQ(t.vertexCount, 4);
  EXPECT_EQ(t.primCount, 3);
  // Positions are packed three floats to a point, so index 3 is the second point's x.
  EXPECT_FLOAT_EQ(t.positions[3], 1.0f);
  PolyCurveSeg seg = {};
  // Four vertices give segments 0 to 2, and the last runs from x = 2 to x = 3. Segment 3 is not an
  // error but comes back with a count of 0.
  seg.segment = 2;
  ((PolyTypeCurveSegFunc)LINEPolyType()->curveSegment)(line, m, &seg);
  ASSERT_EQ(seg.count, 2);
  EXPECT_FLOAT_EQ(seg.positions[0], 2.0f);
  seg.segment = 3;
  ((PolyTypeCurveSegFunc)LINEPolyType()->curveSegment)(line, m, &seg);
  EXPECT_EQ(seg.count, 0);
  // A weight-like map on a curve: each segment's values run linearly from
  // its first end vertex to its second.
  Polygon *curve = AddCurve(m, CURVPolyType(), Wave(3, 3));
  VMap *map = VMapCreate(m, VMAP_BSPL);
  // The vertices get 0, 10 and 20, so the first segment runs from 0 to 10 and the second from 10
  // to 20.
  for (int i = 0; i < 3; i++) {
    float v = (float)(10 * i);
    VMapSet(map, curve->vertices[i], &v);
  }
  PolyVBufAttr a[1] = {Attr(POLYVB_WIRE, POLYVB_VMAP)};
  a[0].vmap = map;
  PolyVBuf *buf = PolyVBufCreate(m, a, 1);
  PolyVBufResetCount(buf);
  PolyVBufCountPoly(curve, buf);
  ASSERT_EQ(PolyVBufAllocate(buf, AVB_CLASS_FLAT), 1);
  PolyVBufResetCount(buf);
  PolyVBufGenPoly(curve, buf);
  std::vector<float> v = Contents<float>(a[0].buffer);
  ASSERT_EQ(v.size() % 2, 0u);
  // Both segments have the same number of samples, so the second begins at the middle. The shared
  // vertex's 10 is written twice, at the end of one half and the start of the other.
  size_t half = v.size() / 2;
  EXPECT_FLOAT_EQ(v[0], 0.0f);
  EXPECT_FLOAT_EQ(v[half - 1], 10.0f);
  EXPECT_FLOAT_EQ(v[half], 10.0f);
  EXPECT_FLOAT_EQ(v.back(), 20.0f);
  PolyVBufFree(buf);
  PolyVBufDestroy(buf);
  MeshDestroy(m);
}

}  // namespace
