// Curve-fill polygons made from curves: the point list of chained curves
// (closed chains without the repeated start, control-only ends skipped,
// separate outlines closed by their first point), and planar UVs whose
// smaller side spans 0 to 1 with distances kept to scale.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <vector>

#include "faultinject.h"
#include "meshtest.h"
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

}  // namespace
