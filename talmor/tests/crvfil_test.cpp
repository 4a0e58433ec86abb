// Curve-fill polygons made from curves: the point list of chained curves
// (closed chains without the repeated start, control-only ends skipped,
// separate outlines closed by their first point), and planar UVs whose
// smaller side spans 0 to 1 with distances kept to scale.  Their fills:
// nested outlines of lines in a tilted plane against shapely's even-odd
// area (earcut's as a second opinion, centroids inside, one facing), a
// Bezier circle sampled by the mesh's curve angle at two settings against
// the circle, straight pieces, the curves a fill lists and its UV points.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "../../poly/polyint.h"
#include "talmor/poly.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

Polygon *Curve(Mesh *m, const char *type, const std::vector<Vertex *> &v) {
  return MeshNewPolygon(m, PolyTypeLookup(type), (uint32_t)v.size(), v.data(), 0);
}

std::vector<Vertex *> Points(Polygon *p) {
  return p ? std::vector<Vertex *>(p->vertices, p->vertices + p->vertexCount) : std::vector<Vertex *>();
}

// Whether got is want turned to start elsewhere.
bool Rotation(const std::vector<Vertex *> &got, const std::vector<Vertex *> &want) {
  if (got.size() != want.size())
    return false;
  for (size_t s = 0; s < want.size(); s++)
    if (std::equal(got.begin(), got.end(), want.begin(), [&, i = size_t(0)](Vertex *a, Vertex *) mutable {
          return a == want[(s + i++) % want.size()];
        }))
      return true;
  return false;
}

TEST(CurveFill, PointListsFromCurves) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p = AddLine(m, 12);
  // A closed chain of two lines: six points, the start not repeated.
  Polygon *a = Curve(m, "line", {p[0], p[1], p[2], p[3]});
  Polygon *b = Curve(m, "line", {p[3], p[4], p[5], p[0]});
  Polygon *chain[] = {a, b};
  Polygon *f = CrvFilCreateFromPols(m, 2, chain);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, PolyTypeLookup("curveFill"));
  EXPECT_TRUE(Rotation(Points(f), {p[0], p[1], p[2], p[3], p[4], p[5]}));

  // A curve whose first and last points are control points only: skipped.
  Polygon *c = Curve(m, "curve", {p[6], p[0], p[1], p[2], p[0], p[7]});
  c->hdr.flags |= 0x3;
  f = CrvFilCreateFromPols(m, 1, &c);
  EXPECT_EQ(Points(f), (std::vector<Vertex *>{p[0], p[1], p[2]}));

  // Two closed outlines: the first closed by its start before the second.
  Polygon *o1 = Curve(m, "line", {p[0], p[1], p[2], p[0]});
  Polygon *o2 = Curve(m, "line", {p[8], p[9], p[10], p[8]});
  Polygon *two[] = {o1, o2};
  std::vector<Vertex *> got = Points(CrvFilCreateFromPols(m, 2, two));
  EXPECT_TRUE(got == (std::vector<Vertex *>{p[0], p[1], p[2], p[0], p[8], p[9], p[10]}) ||
              got == (std::vector<Vertex *>{p[8], p[9], p[10], p[8], p[0], p[1], p[2]}))
      << got.size() << " points";

  // Nothing to make: no polygon, only faces, fewer than three points.
  Polygon *face = MeshNewPolygon(m, Face(), 3, p.data(), 0);
  Polygon *shortLine = Curve(m, "line", {p[0], p[1], p[0]});
  EXPECT_EQ(CrvFilCreateFromPols(m, 0, chain), nullptr);
  EXPECT_EQ(CrvFilCreateFromPols(m, 1, &face), nullptr);
  EXPECT_EQ(CrvFilCreateFromPols(m, 1, &shortLine), nullptr);
  MeshDestroy(m);
}

TEST(CurveFill, PlanarUVsKeepTheAspect) {
  struct Case {
    double w, h, tilt;
    float wantU, wantV;  // the box's far corner, smaller side 1
  } cases[] = {{2, 1, 0, 2, 1}, {1, 1, 0.5, 1, 1}, {3, 1.5, 1.1, 2, 1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << " x " << k.h << " tilted " << k.tilt);
    Mesh *m = MeshCreate();
    std::vector<double> xyz;
    double corners[4][2] = {{0, 0}, {k.w, 0}, {k.w, k.h}, {0, k.h}};
    for (auto &c : corners)  // the rectangle turned about the x axis and moved
      xyz.insert(xyz.end(), {c[0] + 5, c[1] * cos(k.tilt) - 2, c[1] * sin(k.tilt) + 1});
    std::vector<Vertex *> v = AddPoints(m, xyz);
    Polygon *line = Curve(m, "line", {v[0], v[1], v[2], v[3], v[0]});
    Polygon *f = CrvFilCreateFromPols(m, 1, &line);
    ASSERT_NE(f, nullptr);
    VMap *uv = VMapCreate(m, VMAP_TXUV);
    CrvFilMakeUVs(m, uv, f);
    float lo[2] = {1e9f, 1e9f}, hi[2] = {-1e9f, -1e9f};
    double scale = 1 / std::min(k.w, k.h);
    for (int i = 0; i < 4; i++) {
      const float *a = VMapGet(uv, v[i]);
      ASSERT_NE(a, nullptr);
      for (int c = 0; c < 2; c++)
        lo[c] = std::min(lo[c], a[c]), hi[c] = std::max(hi[c], a[c]);
      for (int j = 0; j < i; j++) {  // distances kept to scale
        const float *b = VMapGet(uv, v[j]);
        double d3 = sqrt(pow(xyz[3 * i] - xyz[3 * j], 2) + pow(xyz[3 * i + 1] - xyz[3 * j + 1], 2) +
                         pow(xyz[3 * i + 2] - xyz[3 * j + 2], 2));
        EXPECT_NEAR(hypot(a[0] - b[0], a[1] - b[1]), d3 * scale, 1e-5);
      }
    }
    EXPECT_NEAR(lo[0], 0, 1e-6);
    EXPECT_NEAR(lo[1], 0, 1e-6);
    // The longer side lies along u or v, as the plane's axes fall.
    float big = std::max(hi[0], hi[1]), small = std::min(hi[0], hi[1]);
    EXPECT_NEAR(big, k.wantU, 1e-5);
    EXPECT_NEAR(small, k.wantV, 1e-5);
    MeshDestroy(m);
  }
}

// The curve-fill kind's entry of the mesh, validated.
CurveFillMeta *Entry(Mesh *m) {
  return (CurveFillMeta *)MeshMetaValidate((MeshMeta *)PolyTypeLookup("curveFill")->metaKind, m);
}

// The fill of a polygon after the kind's validation, or null.
CurveFillData *FillOf(Mesh *m, Polygon *f) {
  CurveFillMeta *e = Entry(m);
  CurveFillData *d = e && e->valid ? (CurveFillData *)XtraOptGetDB(e->fills, f) : nullptr;
  return d && d->kind == 3 ? d : nullptr;
}

double Cross3Dot(const float *a, const float *b, const float *c, const double *n) {
  double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  return (u[1] * w[2] - u[2] * w[1]) * n[0] + (u[2] * w[0] - u[0] * w[2]) * n[1] +
         (u[0] * w[1] - u[1] * w[0]) * n[2];
}

// Per case: ring count, rings (2D), triangles (2D); prints the even-odd
// area, earcut's area of the same shape and the centroids outside it.
const char *kFillOracle = R"(
import sys
import numpy as np
from shapely.geometry import Polygon
import mapbox_earcut as earcut
tok = sys.stdin.read().split()
pos = 0
def take():
    global pos
    pos += 1
    return tok[pos - 1]
for _ in range(int(take())):
    rings = []
    for _ in range(int(take())):
        n = int(take())
        rings.append([(float(take()), float(take())) for _ in range(n)])
    tris = [[(float(take()), float(take())) for _ in range(3)] for _ in range(int(take()))]
    shape = Polygon(rings[0]).buffer(0)
    for r in rings[1:]:
        shape = shape.symmetric_difference(Polygon(r).buffer(0))
    polys = list(shape.geoms) if shape.geom_type == 'MultiPolygon' else [shape]
    ea = 0.0
    for p in polys:
        verts = [np.array(p.exterior.coords[:-1])] + [np.array(i.coords[:-1]) for i in p.interiors]
        ends = np.cumsum([len(v) for v in verts]).astype(np.uint32)
        allv = np.vstack(verts)
        for a, b, c in earcut.triangulate_float64(allv, ends).reshape(-1, 3):
            ea += abs(np.cross(allv[b] - allv[a], allv[c] - allv[a])) / 2
    outside = sum(1 for t in tris if Polygon(t).area > 1e-12 and
                  not shape.buffer(1e-9).contains(Polygon(t).centroid))
    print(shape.area, ea, outside)
)";

TEST(CurveFill, NestedOutlinesFillAsShapelySees) {
  std::mt19937 rng(115);
  std::uniform_real_distribution<double> jitter(-0.15, 0.15);
  auto ring = [&](int n, double cx, double cy, double r) {
    std::vector<std::pair<double, double>> out;
    for (int i = 0; i < n; i++) {
      double a = 2 * M_PI * i / n, rr = r * (1 + jitter(rng));
      out.push_back({cx + rr * cos(a), cy + rr * sin(a)});
    }
    return out;
  };
  const double tilt = 0.6;  // the outlines' plane, turned about x
  std::string input = "5\n";
  std::vector<double> areas;
  for (int k = 0; k < 5; k++) {
    SCOPED_TRACE(testing::Message() << "case " << k);
    // outer, hole, island in the hole, a separate outline (the last case: outer alone)
    std::vector<std::vector<std::pair<double, double>>> rings = {ring(20 + k, 0, 0, 10)};
    if (k < 4)
      rings.push_back(ring(14, 0.3 * k, 0, 5)), rings.push_back(ring(9, 0.3 * k, 0, 2)),
          rings.push_back(ring(10 + k, 30, 5, 4));
    Mesh *m = MeshCreate();
    std::vector<Polygon *> lines;
    for (auto &r : rings) {
      std::vector<double> xyz;
      for (auto &p : r)
        xyz.insert(xyz.end(), {p.first, p.second * cos(tilt), p.second * sin(tilt) + 2});
      std::vector<Vertex *> v = AddPoints(m, xyz);
      v.push_back(v[0]);
      lines.push_back(Curve(m, "line", v));
    }
    Polygon *f = CrvFilCreateFromPols(m, (int32_t)lines.size(), lines.data());
    ASSERT_NE(f, nullptr);
    CurveFillData *fill = FillOf(m, f);
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(fill->kind, 3u);
    size_t points = 0;
    for (auto &r : rings)
      points += r.size();
    EXPECT_EQ(fill->pointCount, points) << "one fill point per outline point";
    EXPECT_EQ(fill->edgeCount, points) << "the outline edges, bridges left out";
    // Every triangle faces one way, the fill's normal's.
    double sum = 0;
    int along = 0, against = 0;
    for (uint32_t t = 0; t < fill->triangleCount; t++) {
      const uint32_t *c = fill->triangles[t];
      double d = Cross3Dot(fill->points[c[0]].position, fill->points[c[1]].position,
                           fill->points[c[2]].position, fill->normal);
      along += d > 1e-9, against += d < -1e-9;
      sum += fabs(d) / 2;
    }
    EXPECT_EQ(against, 0);
    EXPECT_GT(along, 0);
    areas.push_back(sum);
    // The curves a fill lists: the line polygons, each once.
    Ord curves;
    EXPECT_EQ(CrvFilGetCurves(m, f, &curves), (int32_t)lines.size());
    std::vector<Polygon *> listed((Polygon **)curves.elements, (Polygon **)curves.elements + curves.count);
    std::sort(listed.begin(), listed.end());
    std::vector<Polygon *> want = lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
    OrdFree(&curves);
    // The oracle's input, in the outlines' own plane coordinates.
    input += std::to_string(rings.size()) + "\n";
    for (auto &r : rings) {
      input += std::to_string(r.size());
      for (auto &p : r) {
        double uv[2] = {p.first, p.second};
        PutNumbers(&input, uv, 2);
      }
      input += "\n";
    }
    input += std::to_string(fill->triangleCount);
    for (uint32_t t = 0; t < fill->triangleCount; t++)
      for (int c = 0; c < 3; c++) {
        const float *q = fill->points[fill->triangles[t][c]].position;
        double uv[2] = {q[0], q[1] * cos(tilt) + (q[2] - 2) * sin(tilt)};
        PutNumbers(&input, uv, 2);
      }
    input += "\n";
    MeshDestroy(m);
  }
  std::vector<double> r = RunPythonOracle(kFillOracle, input);
  ASSERT_EQ(r.size(), 3 * areas.size());
  for (size_t k = 0; k < areas.size(); k++) {
    SCOPED_TRACE(testing::Message() << "case " << k);
    EXPECT_NEAR(areas[k], r[3 * k], 1e-5 * r[3 * k]) << "shapely's even-odd area";
    EXPECT_NEAR(r[3 * k + 1], r[3 * k], 1e-9 * r[3 * k]) << "earcut agrees";
    EXPECT_EQ(r[3 * k + 2], 0) << "centroids outside";
  }
}

TEST(CurveFill, BezierCircleFollowsTheCurveAngle) {
  const double kappa = 0.5522847498307936, radius = 3;
  // Four quarter arcs: on-curve points every third point, closed on the first.
  std::vector<double> xyz;
  for (int q = 0; q < 4; q++) {
    double a = q * M_PI / 2, c = cos(a), s = sin(a), c1 = cos(a + M_PI / 2), s1 = sin(a + M_PI / 2);
    double pts[3][2] = {{c, s}, {c - kappa * s, s + kappa * c}, {c1 + kappa * s1, s1 - kappa * c1}};
    for (auto &p : pts)
      xyz.insert(xyz.end(), {radius * p[0], radius * p[1], 0});
  }
  struct Case {
    double angle;  // radians; 0: the default
    uint32_t steps;
    bool later;    // the angle is set after a first fill at the default
  } cases[] = {{0, 30, false}, {0.2, 15, false}, {0.05, 62, false}, {0.2, 15, true},
               {0.05, 62, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.angle << (k.later ? " set later" : ""));
    Mesh *m = MeshCreate();
    if (k.angle && !k.later)
      CURVSetMaxAngle(m, 0, k.angle);
    std::vector<Vertex *> v = AddPoints(m, xyz);
    v.push_back(v[0]);
    Polygon *bez = Curve(m, "bezier", v);
    Polygon *f = CrvFilCreateFromPols(m, 1, &bez);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->vertexCount, 12u);
    CurveFillData *fill = FillOf(m, f);
    ASSERT_NE(fill, nullptr);
    if (k.later) {
      ASSERT_EQ(fill->pointCount, 4 * 30u);
      CURVSetMaxAngle(m, 0, k.angle);  // the fill is sampled again at the new angle
      fill = FillOf(m, f);
      ASSERT_NE(fill, nullptr);
    }
    ASSERT_EQ(fill->pointCount, 4 * k.steps);
    int carrying = 0;
    for (uint32_t i = 0; i < fill->pointCount; i++) {
      const float *p = fill->points[i].position;
      EXPECT_NEAR(hypot(p[0], p[1]), radius, 3e-4 * radius) << "point " << i << " on the circle";
      EXPECT_NEAR(p[2], 0, 1e-6);
      carrying += fill->points[i].vertex != nullptr;
    }
    EXPECT_EQ(carrying, 12) << "every Bezier point carried by one sample";
    double area = 0;
    for (uint32_t t = 0; t < fill->triangleCount; t++) {
      const uint32_t *c = fill->triangles[t];
      double z[3] = {0, 0, 1};
      area += Cross3Dot(fill->points[c[0]].position, fill->points[c[1]].position,
                        fill->points[c[2]].position, z) / 2;
    }
    double n = 4.0 * k.steps, inscribed = n / 2 * radius * radius * sin(2 * M_PI / n);
    EXPECT_NEAR(fabs(area), inscribed, 1e-3 * inscribed);
    EXPECT_EQ(fill->triangleCount, 4 * k.steps - 2);
    MeshDestroy(m);
  }
}

TEST(CurveFill, StraightPiecesCurvesAndUVPoints) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 2, 0, 0, 2, 1, 0, 0, 1, 0});
  PolyType *type = PolyTypeLookup("curveFill");
  // No curve through its points: the polygon of its own points.
  Polygon *f = MeshNewPolygon(m, type, 4, v.data(), 0);
  Polygon *two = MeshNewPolygon(m, type, 2, v.data(), 0);
  CurveFillData *fill = FillOf(m, f);
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->pointCount, 4u);
  EXPECT_EQ(fill->triangleCount, 2u);
  EXPECT_EQ(FillOf(m, two), nullptr) << "fewer than three points: no fill";
  Ord curves;
  EXPECT_EQ(CrvFilGetCurves(m, f, &curves), 1);
  EXPECT_EQ(curves.count, 1u);
  EXPECT_EQ(curves.elements[0], f);
  OrdFree(&curves);
  EXPECT_EQ(CrvFilGetCurves(m, two, &curves), 0);
  EXPECT_EQ(curves.count, 0u);
  const float box[6] = {0, 0, 0, 2, 1, 0};
  for (int i = 0; i < 6; i++)
    EXPECT_NEAR(fill->bounds[i], box[i], 1e-6) << "bounds " << i;
  // UV points: fill point i gets the UV of the mesh point it carries.
  VMap *uv = VMapCreate(m, VMAP_TXUV);
  CrvFilMakeUVs(m, uv, f);
  fill = FillOf(m, f);
  ASSERT_NE(fill, nullptr);
  std::vector<CurveFillPoint> copyPoints(fill->pointCount + 0);
  CurveFillData copy{};
  copy.points = copyPoints.data();
  copy.pointCount = fill->pointCount;
  ASSERT_EQ(CurveFillUVPoints(Entry(m), &copy, uv, f), 1);
  for (uint32_t i = 0; i < fill->pointCount; i++) {
    const float *want = VMapGet(uv, fill->points[i].vertex);
    ASSERT_NE(want, nullptr);
    EXPECT_FLOAT_EQ(copy.points[i].position[0], want[0]) << i;
    EXPECT_FLOAT_EQ(copy.points[i].position[1], want[1]) << i;
  }
  EXPECT_EQ(CurveFillUVPoints(Entry(m), &copy, uv, two), 0);
  MeshDestroy(m);
}

}  // namespace
