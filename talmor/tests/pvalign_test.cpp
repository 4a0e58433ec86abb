// Alignment of point runs and primitives through them.  The radial plane of
// 1,000 circles in random planes against numpy's SVD plane and
// least-squares circle; radial and polygon placements on the circle with
// the corner indices of the rule (starts beyond the count included) and
// the angle offset's turn; chords and planes by their SVD residuals, the
// chord's points as numpy's clamped projections.  Curves, B-splines and Bezier
// curves fitted through a helix stay close to it, their error sized against
// scipy's least-squares cubic spline of as many coefficients; one smoothing
// pass as its closed form.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <talmor/poly.h>
#include <talmor/pvedit.h>
#include <talmor/spline.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

using Points = std::vector<double>;

double Dot(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void Sub(double *o, const double *a, const double *b) {
  for (int k = 0; k < 3; k++)
    o[k] = a[k] - b[k];
}
void Cross(double *o, const double *a, const double *b) {
  o[0] = a[1] * b[2] - a[2] * b[1], o[1] = a[2] * b[0] - a[0] * b[2], o[2] = a[0] * b[1] - a[1] * b[0];
}
double Norm(const double *a) { return sqrt(Dot(a, a)); }

// A circle's frame: centre, unit normal and two unit axes e1, e2 with e1 x e2 = normal.
struct Circle {
  double c[3], n[3], e1[3], e2[3], r;
  void At(double angle, double rr, double *out) const {
    for (int k = 0; k < 3; k++)
      out[k] = c[k] + rr * (cos(angle) * e1[k] + sin(angle) * e2[k]);
  }
};

Circle RandomCircle(std::mt19937 &rng) {
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0.2, 5.0);
  Circle c;
  double n[3] = {g(rng), g(rng), g(rng)}, l = Norm(n);
  for (int k = 0; k < 3; k++)
    c.n[k] = n[k] / l, c.c[k] = 10 * g(rng);
  double h[3] = {1, 0, 0};
  if (fabs(c.n[0]) > 0.8)
    h[0] = 0, h[1] = 1;
  Cross(c.e1, c.n, h);
  l = Norm(c.e1);
  for (int k = 0; k < 3; k++)
    c.e1[k] /= l;
  Cross(c.e2, c.n, c.e1);
  c.r = u(rng);
  return c;
}

// Input: point sets.  Prints per set the SVD plane's unit normal and the least-squares circle
// (Kasa's algebraic fit in the plane's coordinates): centre x, y, z, normal x, y, z, radius.
const char *const kCircleFit = R"(
out = []
for p in point_sets():
    m = p.mean(axis=0)
    _, _, vt = np.linalg.svd(p - m)
    n, a, b = vt[2], vt[0], vt[1]
    x, y = (p - m) @ a, (p - m) @ b
    A = np.column_stack([2 * x, 2 * y, np.ones(len(x))])
    cx, cy, k = np.linalg.lstsq(A, x * x + y * y, rcond=None)[0]
    r = np.sqrt(k + cx * cx + cy * cy)
    out += list(m + cx * a + cy * b) + list(n) + [r]
print(' '.join('%.17g' % v for v in out))
)";

TEST(Align, RadialPlaneOfCirclesInRandomPlanes) {
  std::mt19937 rng(160);
  std::string in;
  std::vector<Points> runs;
  for (int i = 0; i < 1000; i++) {
    Circle c = RandomCircle(rng);
    int n = 3 + (int)(rng() % 22);
    double phase = 0.001 * (rng() % 6283);
    Points p(3 * n);
    for (int k = 0; k < n; k++)
      c.At(phase + 2 * M_PI * k / n, c.r, &p[3 * k]);
    AppendPointSet(&in, p.data(), n);
    in += "\n";
    runs.push_back(p);
  }
  std::vector<double> want = RunPythonOracle((std::string(kPyPointSets) + kCircleFit).c_str(), in);
  ASSERT_EQ(want.size(), runs.size() * 7);
  for (size_t i = 0; i < runs.size(); i++) {
    const Points &p = runs[i];
    int32_t n = (int32_t)p.size() / 3;
    double c[3], nrm[3], r = 0;
    ASSERT_EQ(AlignGetRadialPlane(n, p.data(), c, nrm, &r), 1) << i;
    const double *w = &want[7 * i];
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(c[k], w[k], 1e-9 * (1 + fabs(w[k]))) << i;
    EXPECT_NEAR(r, w[6], 1e-9) << i;
    EXPECT_NEAR(fabs(Dot(nrm, w + 3)), 1.0, 1e-9) << i;
    // Points 0 and 1 turn counter-clockwise about the normal.
    double a[3], b[3], t[3];
    Sub(a, &p[0], c), Sub(b, &p[3], c), Cross(t, a, b);
    EXPECT_GT(Dot(t, nrm), 0) << i;
  }
  // The unit square, counter-clockwise seen from +Z, and the refusals.
  const double square[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  double c[3], nrm[3], r;
  ASSERT_EQ(AlignGetRadialPlane(4, square, c, nrm, &r), 1);
  EXPECT_NEAR(c[0], 0.5, 1e-15);
  EXPECT_NEAR(c[1], 0.5, 1e-15);
  EXPECT_EQ(c[2], 0.0);
  EXPECT_NEAR(nrm[2], 1.0, 1e-15);
  EXPECT_NEAR(r, sqrt(0.5), 1e-15);
  EXPECT_EQ(AlignGetRadialPlane(2, square, c, nrm, &r), 0);
}

// The signed angle from a to b about n.
double Turn(const double *a, const double *b, const double *n) {
  double x[3];
  Cross(x, a, b);
  return atan2(Dot(x, n), Dot(a, b));
}

TEST(Align, RadialPointsOnTheCircleEvenlyFromTheOffset) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (int i = 0; i < 50; i++) {
    Circle c = RandomCircle(rng);
    int n = 3 + (int)(rng() % 12);
    Points in(3 * n);
    for (int k = 0; k < n; k++)  // an uneven, noisy run
      c.At(2 * M_PI * k / n + 0.3 * noise(rng), c.r * (1 + noise(rng)), &in[3 * k]);
    double centre[3], normal[3], r;
    ASSERT_EQ(AlignGetRadialPlane(n, in.data(), centre, normal, &r), 1);
    for (double offset : {0.0, 0.4}) {
      Points out(3 * n, 7.0);
      AlignSetRadialPoints(n, in.data(), out.data(), centre, normal, 1.5, offset);
      double d0[3], first[3];
      Sub(d0, &in[0], centre);
      Sub(first, &out[0], centre);
      EXPECT_NEAR(Norm(first), 1.5, 1e-12);
      // Output 0 on input 0's ray turned by the offset (input 0 lies off the plane a little).
      double inPlane[3];
      for (int k = 0; k < 3; k++)
        inPlane[k] = d0[k] - Dot(d0, normal) * normal[k];
      EXPECT_NEAR(Turn(inPlane, first, normal), offset, 1e-9) << i;
      for (int k = 0; k < n; k++) {
        double a[3], b[3];
        Sub(a, &out[3 * k], centre), Sub(b, &out[3 * ((k + 1) % n)], centre);
        EXPECT_NEAR(Norm(a), 1.5, 1e-12);
        EXPECT_NEAR(Dot(a, normal), 0.0, 1e-12);
        EXPECT_NEAR(Turn(a, b, normal), 2 * M_PI / n, 1e-9) << i << " " << k;
      }
    }
  }
}

TEST(Align, NSideCornersAndSides) {
  const double centre[3] = {1, 2, 0}, normal[3] = {0, 0, 1};
  const struct {
    int count, sides, start;
    std::set<int> corners;
  } cases[] = {{8, 4, 0, {0, 2, 4, 6}},     {10, 4, 0, {0, 3, 6, 8}}, {10, 4, 13, {3, 6, 9, 1}},
               {10, 4, -7, {3, 6, 9, 1}},   {5, 9, 0, {0, 1, 2, 3, 4}}, {9, 3, 8, {8, 2, 5}},
               {6, 1, 40, {4}}};
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << k.count << " points, " << k.sides << " sides, start "
                                    << k.start);
    Points in(3 * k.count);
    for (int i = 0; i < k.count; i++) {
      double a = 2 * M_PI * i / k.count + 0.1;
      in[3 * i] = centre[0] + 2 * cos(a), in[3 * i + 1] = centre[1] + 2 * sin(a);
    }
    Points out(3 * k.count, 99.0);
    AlignSetNSidePoints(k.count, in.data(), out.data(), centre, normal, 2.0, 0.0, k.sides,
                        k.start);
    std::set<int> onCircle;
    for (int i = 0; i < k.count; i++) {
      double d[3];
      Sub(d, &out[3 * i], centre);
      if (fabs(Norm(d) - 2.0) < 1e-9)
        onCircle.insert(i);
      EXPECT_EQ(out[3 * i + 2], 0.0);
    }
    if (k.sides > 1 && k.sides < k.count) {
      EXPECT_EQ(onCircle, k.corners);
      // The points between two corners are spread evenly along the side.
      std::vector<int> cs(k.corners.begin(), k.corners.end());
      for (size_t j = 0; j < cs.size(); j++) {
        int from = cs[j], to = cs[(j + 1) % cs.size()];
        int len = to > from ? to - from : k.count - from + to;
        for (int t = 1; t < len; t++)
          for (int a = 0; a < 2; a++)
            EXPECT_NEAR(out[3 * ((from + t) % k.count) + a],
                        out[3 * from + a] + (out[3 * to + a] - out[3 * from + a]) * t / len, 1e-12);
      }
    } else if (k.sides >= k.count) {
      EXPECT_EQ((int)onCircle.size(), k.count);  // one side per point
    } else {
      // One side runs from its corner round to itself: every point on the corner.
      for (int i = 0; i < k.count; i++)
        for (int a = 0; a < 3; a++)
          EXPECT_NEAR(out[3 * i + a], out[3 * *k.corners.begin() + a], 1e-12);
    }
    // The corners turn counter-clockwise about the normal, 2 pi / sides apart.
    std::vector<int> cs(onCircle.begin(), onCircle.end());
    if (k.sides > 1 && k.sides < k.count) {
      int c0 = ((k.start % k.count) + k.count) % k.count;
      size_t at = (size_t)(std::find(cs.begin(), cs.end(), c0) - cs.begin());
      double a[3], b[3];
      Sub(a, &out[3 * cs[at]], centre), Sub(b, &out[3 * cs[(at + 1) % cs.size()]], centre);
      EXPECT_NEAR(Turn(a, b, normal), 2 * M_PI / k.sides, 1e-9);
    }
  }
  // The angle offset turns the polygon: the corner at the start index stands at the start
  // point's angle less its ideal one (2 pi start / count), plus the offset.
  for (double offset : {0.0, 0.5, -1.2}) {
    const int count = 10, start = 3;
    Points ring(3 * count), placed(3 * count);
    for (int i = 0; i < count; i++) {
      double a = 2 * M_PI * i / count + 0.1;
      ring[3 * i] = centre[0] + 2 * cos(a), ring[3 * i + 1] = centre[1] + 2 * sin(a);
    }
    AlignSetNSidePoints(count, ring.data(), placed.data(), centre, normal, 2.0, offset, 4, start);
    EXPECT_NEAR(placed[3 * start], centre[0] + 2 * cos(0.1 + offset), 1e-12) << offset;
    EXPECT_NEAR(placed[3 * start + 1], centre[1] + 2 * sin(0.1 + offset), 1e-12) << offset;
  }
  // Fewer than one side leaves the output as the caller gave it.
  Points in(12, 1.0), out(12, 5.0);
  AlignSetNSidePoints(4, in.data(), out.data(), centre, normal, 2.0, 0.0, 0, 0);
  EXPECT_EQ(out, Points(12, 5.0));
}

// Prints, per point set, the smallest singular value of the centred points (a line: the
// second smallest too).
const char *const kResiduals = R"(
out = []
for p in point_sets():
    s = np.linalg.svd(p - p.mean(axis=0), compute_uv=False)
    out += [s[1], s[2]]
print(' '.join('%.17g' % v for v in out))
)";

TEST(Align, LinesAndPlanes) {
  std::mt19937 rng(11);
  std::normal_distribution<double> g;
  std::string in, closest;
  std::vector<Points> lines, planes;
  for (int i = 0; i < 20; i++) {
    int n = 3 + (int)(rng() % 15);
    Points run(3 * n);
    for (double &x : run)
      x = g(rng);
    for (int even : {0, 1}) {
      Points out = run;
      out[0] = out[1] = out[2] = 42;  // outputs 0 and count - 1 stay as given
      AlignSetLinearPoints(n, run.data(), out.data(), even, 0);
      EXPECT_EQ(out[0], 42);
      EXPECT_EQ(out[3 * (n - 1)], run[3 * (n - 1)]);
      out[0] = run[0], out[1] = run[1], out[2] = run[2];
      if (even) {
        for (int k = 1; k + 1 < n; k++)
          for (int a = 0; a < 3; a++)
            EXPECT_NEAR(out[3 * k + a], run[a] + (run[3 * (n - 1) + a] - run[a]) * k / (n - 1), 1e-12);
      } else {
        AppendPointSet(&closest, run.data(), n);
        AppendPointSet(&closest, out.data(), n);
      }
      AppendPointSet(&in, out.data(), n);
      in += "\n";
      lines.push_back(out);
    }
    const double direction[3] = {g(rng), g(rng), g(rng)};
    Points flat(3 * n);
    AlignSetPlanarPoints(n, run.data(), flat.data(), 0, 0, direction);
    for (int a = 0; a < 3; a++)
      EXPECT_EQ(flat[a], run[a]);
    // The direction lies in the plane: the points moved along it stay in it.
    Points withDirection = flat;
    for (int a = 0; a < 3; a++)
      withDirection.push_back(flat[a] + direction[a]);
    AppendPointSet(&in, withDirection.data(), n + 1);
    in += "\n";
    planes.push_back(flat);
  }
  std::vector<double> s = RunPythonOracle((std::string(kPyPointSets) + kResiduals).c_str(), in);
  ASSERT_EQ(s.size(), 2 * (lines.size() + planes.size()));
  for (size_t i = 0; i < s.size() / 2; i++) {
    bool isLine = i % 3 != 2;
    if (isLine) {
      EXPECT_LT(s[2 * i], 1e-12) << i;  // collinear: both small singular values vanish
    }
    EXPECT_LT(s[2 * i + 1], 1e-12) << i;
  }
  // Without even spacing each inner point goes to the nearest point of the chord segment:
  // numpy's clamped projection, largest distance per run.
  std::vector<double> off = RunPythonOracle((std::string(kPyPointSets) + R"(
sets = list(point_sets())
out = []
for run, got in zip(sets[0::2], sets[1::2]):
    a, b = run[0], run[-1]
    t = np.clip((run[1:-1] - a) @ (b - a) / ((b - a) @ (b - a)), 0.0, 1.0)
    out.append(np.abs(a + t[:, None] * (b - a) - got[1:-1]).max())
print(' '.join('%.17g' % v for v in out))
)").c_str(),
                                            closest);
  ASSERT_EQ(off.size(), 20u);
  for (double e : off)
    EXPECT_LT(e, 1e-12);
  // A closed run takes its chord to the middle point.
  const double closed[15] = {0, 0, 0, 1, 0, 0.3, 2, 1, -0.2, 1, 2, 0.1, 0, 0, 0};
  const double up[3] = {0, 0, 1};
  double flat[15];
  AlignSetPlanarPoints(5, closed, flat, 0, 0, up);
  for (int k = 0; k < 5; k++)  // the plane of z and the chord from (0, 0) to (2, 1)
    EXPECT_NEAR(flat[3 * k] * 1 - flat[3 * k + 1] * 2, 0.0, 1e-12) << k;
}

// Input: the samples, then our curve's dense points, then the control count.  Prints the
// largest distance from a sample to our curve and from our curve to the samples' polyline,
// then the same for scipy's least-squares cubic spline with as many coefficients.
const char *const kFitOracle = R"(
from scipy.interpolate import splprep, splev
samples, ours, count = point_sets()
m = int(count[0][0])
def seg_dist(q, p):
    a, b = p[:-1], p[1:]
    d = b - a
    t = np.clip(((q[:, None, :] - a[None]) * d[None]).sum(-1) / (d * d).sum(-1)[None], 0, 1)
    near = a[None] + t[..., None] * d[None]
    return np.sqrt(((q[:, None, :] - near) ** 2).sum(-1)).min(axis=1)
def error(curve):
    return max(seg_dist(samples, curve).max(), seg_dist(curve, samples).max())
u = np.concatenate([[0], np.cumsum(np.linalg.norm(np.diff(samples, axis=0), axis=1))])
u /= u[-1]
inner = max(m - 4, 1)
t = np.concatenate([[0] * 4, np.linspace(0, 1, inner + 2)[1:-1], [1] * 4])
tck, _ = splprep(samples.T, u=u, t=t, task=-1, k=3)
theirs = np.array(splev(np.linspace(0, 1, 4000), tck)).T
print(error(ours), error(theirs))
)";

TEST(PrimFit, CurvesThroughAHelix) {
  const double R = 2.0;
  Points helix;
  for (int i = 0; i < 200; i++) {
    double t = 4 * M_PI * i / 199;
    helix.insert(helix.end(), {R * cos(t), R * sin(t), 0.5 * t});
  }
  // The fit places its control points by annealing, coarser than a least-squares spline;
  // a B-spline over the fitted points approximates them rather than passing through them.
  const struct {
    const char *type;
    Polygon *(*fit)(Mesh *, const double *, uint32_t);
    double bound, ratio;  // largest error in radii, and against scipy's
  } kinds[] = {{"curve", PrimFitCurve, 0.02, 40},
               {"BSpline", PrimFitBSpline, 0.05, 100},
               {"bezier", PrimFitBezier, 0.02, 40}};
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.type);
    Mesh *m = MeshCreate();
    Polygon *p = k.fit(m, helix.data(), 200);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, PolyTypeLookup(k.type));
    std::vector<Vertex *> pts = LivePoints(m);
    EXPECT_EQ(pts.size(), p->vertexCount);
    if (k.fit == PrimFitBezier) {
      EXPECT_EQ(p->vertexCount % 3, 1);
    }
    double first[3];
    MeshVertexPos(m, p->vertices[0], first);
    for (int a = 0; a < 3; a++)
      EXPECT_NEAR(first[a], helix[a], 1e-6);
    Spline *s = SplineEncode(m, p);
    ASSERT_NE(s, nullptr);
    Points dense(3 * 4000);
    for (int i = 0; i < 4000; i++)
      SplineEval0(s, i / 3999.0, &dense[3 * i]);
    SplineDestroy(s);
    std::string in;
    AppendPointSet(&in, helix.data(), 200);
    in += " ";
    AppendPointSet(&in, dense.data(), 4000);
    double count[3] = {(double)p->vertexCount, 0, 0};
    in += " ";
    AppendPointSet(&in, count, 1);
    std::vector<double> e = RunPythonOracle((std::string(kPyPointSets) + kFitOracle).c_str(), in);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_LT(e[0], k.bound * R) << "scipy's error " << e[1] << " with " << p->vertexCount;
    EXPECT_LT(e[0], k.ratio * e[1]) << "scipy's error " << e[1];
    MeshDestroy(m);
  }
}

TEST(PrimFit, SmoothingAndShortRuns) {
  Mesh *m = MeshCreate();
  const double three[9] = {0, 0, 0, 1, 2, 0, 4, 0, 2};
  Polygon *p = PrimSmoothPolygon(m, three, 3);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->vertexCount, 3);
  EXPECT_EQ(p->type, PolyTypeLookup("face"));
  const double want[9] = {0, 0, 0, 1.5, 1, 0.5, 4, 0, 2};
  for (int k = 0; k < 3; k++) {
    double q[3];
    MeshVertexPos(m, p->vertices[k], q);
    for (int a = 0; a < 3; a++)
      EXPECT_EQ(q[a], want[3 * k + a]);
  }
  MeshDestroy(m);
  // Two points: one two-point polygon between them, unsmoothed; four points: three lines
  // over four shared points.
  for (int n : {2, 4}) {
    m = MeshCreate();
    const double run[12] = {0, 0, 0, 1, 1, 0, 2, 0, 0, 3, 1, 0};
    PrimSmoothLines(m, run, (uint32_t)n);
    std::vector<Polygon *> lines = LivePolygons(m);
    ASSERT_EQ(lines.size(), (size_t)n - 1);
    EXPECT_EQ(LivePoints(m).size(), (size_t)n);
    for (size_t i = 0; i + 1 < lines.size(); i++)
      EXPECT_EQ(lines[i]->vertices[1], lines[i + 1]->vertices[0]);
    double q[3];
    MeshVertexPos(m, lines[0]->vertices[1], q);
    EXPECT_EQ(q[0], n == 2 ? 1.0 : 1.0);
    EXPECT_EQ(q[1], n == 2 ? 1.0 : 0.5);
    MeshDestroy(m);
  }
  // A fit of one segment: a four-point Bezier polygon from the first point to the last.
  m = MeshCreate();
  const double two[6] = {0, 0, 0, 3, 1, 0};
  p = PrimFitBezier(m, two, 2);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->vertexCount, 4);
  double q[3];
  MeshVertexPos(m, p->vertices[0], q);
  EXPECT_EQ(q[0], 0.0);
  MeshVertexPos(m, p->vertices[3], q);
  EXPECT_EQ(q[0], 3.0);
  EXPECT_EQ(q[1], 1.0);
  MeshDestroy(m);
  // Runs too short for a fit or a segment give null.
  m = MeshCreate();
  EXPECT_EQ(PrimFitBezier(m, three, 1), nullptr);
  EXPECT_EQ(PrimFitCurve(m, three, 0), nullptr);
  EXPECT_EQ(PrimSmoothPolygon(m, three, 0), nullptr);
  MeshDestroy(m);
}

}  // namespace
