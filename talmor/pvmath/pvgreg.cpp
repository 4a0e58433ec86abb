/*
** Gregory patches: a bicubic patch through four boundary cubics with two
** inner points at each interior grid position (one per meeting boundary),
** blended by the parameters, so that each boundary's cross tangents are
** set on their own; and regions of three or more boundary cubics filled
** with one such sub-patch per side, all meeting at a common centre.
**
** Degenerate regions never produce NaN: where a spoke from the centre has
** no length or two neighbouring spokes are parallel, the spoke lengths and
** the inner points along the internal edges fall back to the edge rule.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/cubicops.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/polytest.h>
#include <brevik/umath.h>

#include "pvmath/pvint.h"

namespace {

/* ---- Small vector arithmetic ---- */

struct V3 {
  double x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(double s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
double Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 Normalized(V3 a) {
  double l = sqrt(Dot(a, a));
  return l > 0 ? (1 / l) * a : a;
}

V3 Get(const GregPatch *g, int k) { return {g->p[k][0], g->p[k][1], g->p[k][2]}; }
void Set(GregPatch *g, int k, V3 v) {
  g->p[k][0] = v.x, g->p[k][1] = v.y, g->p[k][2] = v.z;
}
V3 FromVector(const Vector &v) { return {v.x, v.y, v.z}; }

int32_t Zero(double x) { return DCompare(x, 0.0) == 0; }

/* The four Bezier points of a cubic. */
void Bezier(const Cubic *c, V3 *q) {
  Vector b[4];
  CubicGetBezier(c, &b[0], &b[1], &b[2], &b[3]);
  for (int k = 0; k < 4; k++)
    q[k] = FromVector(b[k]);
}

int32_t Meets(V3 a, V3 b) {
  double x[3] = {a.x, a.y, a.z}, y[3] = {b.x, b.y, b.z};
  return DVecEqual(x, y, 3);
}

/* Whether two vectors are parallel: every 2x2 determinant of their components is zero. */
int32_t Parallel(V3 a, V3 b) {
  return Zero(a.x * b.y - a.y * b.x) && Zero(a.y * b.z - a.z * b.y) && Zero(a.z * b.x - a.x * b.z);
}

/*
** The inner points of one boundary Q0..Q3 with the corner cross vectors V0
** and V3 (each the first leg of the neighbouring boundary): the cross
** tangent runs linearly between them; a corner whose cross vector runs
** along the boundary's own leg drops out.
*/
void GregEdgeInnerPoints(const V3 *q, V3 v0, V3 v3, V3 *nextToQ1, V3 *nextToQ2) {
  double f0 = Parallel(v0, q[1] - q[0]) ? 0 : 1, f3 = Parallel(v3, q[2] - q[3]) ? 0 : 1;
  *nextToQ1 = q[1] + (1.0 / 3) * (f0 * v3 + (f0 + f3) * v0);
  *nextToQ2 = q[2] + (1.0 / 3) * ((f0 + f3) * v3 + f3 * v0);
}

void Bernstein(double t, double *b) {
  double s = 1 - t;
  b[0] = s * s * s, b[1] = 3 * t * s * s, b[2] = 3 * t * t * s, b[3] = t * t * t;
}

void BernsteinDerivative(double t, double *b) {
  b[0] = -3 * (1 - t) * (1 - t), b[1] = 3 * (3 * t * t - 4 * t + 1), b[2] = 3 * t * (2 - 3 * t),
  b[3] = 3 * t * t;
}

int32_t NearCorner(double u, double w) {
  return Zero(fabs(u + w)) || Zero(fabs((1 - u) + w)) || Zero(fabs(u + (1 - w))) ||
         Zero(fabs((1 - u) + (1 - w)));
}

/* The grid with the inner positions blended (or as they are near a corner). */
void BlendedGrid(const GregPatch *g, double u, double w, int32_t plain, V3 *grid) {
  for (int k = 0; k < 16; k++)
    grid[k] = Get(g, k);
  if (plain)
    return;
  grid[5] = (1 / (u + w)) * (u * Get(g, 16) + w * Get(g, 5));
  grid[6] = (1 / ((1 - u) + w)) * ((1 - u) * Get(g, 17) + w * Get(g, 6));
  grid[9] = (1 / (u + (1 - w))) * (u * Get(g, 18) + (1 - w) * Get(g, 9));
  grid[10] = (1 / ((1 - u) + (1 - w))) * ((1 - u) * Get(g, 19) + (1 - w) * Get(g, 10));
}

V3 Tensor(const V3 *grid, const double *bu, const double *bw) {
  V3 s = {0, 0, 0};
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      s = s + (bu[c] * bw[r]) * grid[4 * r + c];
  return s;
}

void Out(V3 v, double *out) { out[0] = v.x, out[1] = v.y, out[2] = v.z; }

void DestroyArmed(void *patch) { GregPatchDestroy((GregPatch *)patch); }

/* The derivative along u (alongU) or w: the blended grid's, plus the blends' own. */
V3 Derivative(const GregPatch *g, double u, double w, int32_t alongU) {
  int32_t plain = NearCorner(u, w);
  V3 grid[16];
  double bu[4], bw[4], d[4];
  BlendedGrid(g, u, w, plain, grid);
  Bernstein(u, bu);
  Bernstein(w, bw);
  BernsteinDerivative(alongU ? u : w, d);
  V3 sum = alongU ? Tensor(grid, d, bw) : Tensor(grid, bu, d);
  if (plain)
    return sum;
  /* per inner position: its two points (first - second), the blend's denominator,
  ** and the numerator weight and sign of each direction */
  static const int kPair[4][2] = {{16, 5}, {6, 17}, {18, 9}, {10, 19}};
  static const int kSignW[4] = {-1, 1, 1, -1};
  const double den[4] = {u + w, (1 - u) + w, u + (1 - w), (1 - u) + (1 - w)};
  const double weightU[4] = {w, w, 1 - w, 1 - w}, weightW[4] = {u, 1 - u, u, 1 - u};
  const double basis[4] = {bu[1] * bw[1], bu[2] * bw[1], bu[1] * bw[2], bu[2] * bw[2]};
  for (int k = 0; k < 4; k++) {
    double f = alongU ? weightU[k] : kSignW[k] * weightW[k];
    sum = sum + (basis[k] * f / (den[k] * den[k])) * (Get(g, kPair[k][0]) - Get(g, kPair[k][1]));
  }
  return sum;
}

/* ---- Regions ---- */

struct Region {
  int32_t n;
  V3 *list;        /* 5n boundary points */
  GregPatch **sub; /* n sub-patches */
};

V3 Entry(const Region &r, int32_t k) {
  int32_t m = 3 * r.n;
  return r.list[((k % m) + m) % m];
}

GregPatch *Sub(const Region &r, int32_t i) { return r.sub[((i % r.n) + r.n) % r.n]; }

/* Step A: each side split at its middle into the first row of one sub-patch and the first
** column of the next. */
void GregSplitBoundaries(Region &r) {
  for (int32_t i = 0; i < r.n; i++) {
    V3 q0 = Entry(r, 3 * i), q1 = Entry(r, 3 * i + 1), q2 = Entry(r, 3 * i + 2),
       q3 = Entry(r, 3 * i + 3);
    V3 mid = (1.0 / 8) * (q0 + q3) + (3.0 / 8) * (q1 + q2);
    GregPatch *a = Sub(r, i), *b = Sub(r, i + 1);
    Set(a, 0, q0);
    Set(a, 1, 0.5 * (q0 + q1));
    Set(a, 2, 0.25 * (q0 + 2.0 * q1 + q2));
    Set(a, 3, mid);
    Set(b, 0, q3);
    Set(b, 4, 0.5 * (q2 + q3));
    Set(b, 8, 0.25 * (q1 + 2.0 * q2 + q3));
    Set(b, 12, mid);
  }
}

/* Step B: each side's cross vectors, halved, split the same way. */
void GregSplitCrossVectors(Region &r) {
  for (int32_t i = 0; i < r.n; i++) {
    V3 q0 = Entry(r, 3 * i), q1 = Entry(r, 3 * i + 1), q2 = Entry(r, 3 * i + 2),
       q3 = Entry(r, 3 * i + 3);
    V3 v0 = 0.5 * (Entry(r, 3 * i - 1) - q0), v1 = 0.5 * (r.list[3 * r.n + 2 * i] - q1),
       v2 = 0.5 * (r.list[3 * r.n + 2 * i + 1] - q2), v3 = 0.5 * (Entry(r, 3 * i + 4) - q3);
    V3 vm = (1.0 / 8) * (v0 + v3) + (3.0 / 8) * (v1 + v2);
    GregPatch *a = Sub(r, i), *b = Sub(r, i + 1);
    Set(a, 16, Get(a, 1) + 0.5 * (v0 + v1));
    Set(a, 17, Get(a, 2) + 0.25 * (v0 + 2.0 * v1 + v2));
    Set(a, 7, Get(a, 3) + vm);
    Set(b, 13, Get(b, 12) + vm);
    Set(b, 9, Get(b, 8) + 0.25 * (v1 + 2.0 * v2 + v3));
    Set(b, 5, Get(b, 4) + 0.5 * (v2 + v3));
  }
}

/* Step C: the centre (the mean of the extended middle legs) and the spokes towards it. */
V3 GregCentreSpokes(Region &r) {
  V3 c = {0, 0, 0};
  for (int32_t i = 0; i < r.n; i++) {
    GregPatch *a = Sub(r, i);
    Set(a, 11, 0.5 * (3.0 * Get(a, 7) - Get(a, 3)));
    c = c + Get(a, 11);
  }
  c = (1.0 / r.n) * c;
  for (int32_t i = 0; i < r.n; i++) {
    GregPatch *a = Sub(r, i);
    Set(a, 15, c);
    Set(a, 11, (1.0 / 3) * (2.0 * Get(a, 11) + c));
    Set(Sub(r, i + 1), 14, Get(a, 11));
  }
  return c;
}

/* Step D: the spokes moved into one tangent plane through the centre. */
void GregCentrePlane(Region &r, V3 c) {
  V3 sum = {0, 0, 0};
  for (int32_t i = 0; i < r.n; i++) {
    GregPatch *a = Sub(r, i);
    sum = sum + Normalized(Cross(Get(a, 14) - c, Get(a, 11) - c));
  }
  V3 normal = Normalized(sum);
  for (int32_t i = 0; i < r.n; i++) {
    GregPatch *a = Sub(r, i);
    V3 p = Get(a, 14);
    p = p + Dot(c - p, normal) * normal;
    Set(a, 14, p);
    Set(Sub(r, i - 1), 11, p);
  }
}

/*
** Step E (odd sides): spoke lengths from the sines between neighbouring
** spokes, scaled to keep their mean length.  0 (spokes left as they are)
** when a spoke has no length or a sine is zero: the weights are undefined.
*/
int32_t GregOddSpokeLengths(Region &r, V3 c, double *scratch) {
  int32_t n = r.n;
  double *len = scratch, *sine = scratch + n, *weight = scratch + 2 * n;
  V3 *dir = (V3 *)(scratch + 3 * n);
  double total = 0;
  for (int32_t i = 0; i < n; i++) {
    dir[i] = Get(Sub(r, i), 11) - c;
    len[i] = sqrt(Dot(dir[i], dir[i]));
    if (len[i] < 1e-10)
      return 0;
    dir[i] = (1 / len[i]) * dir[i];
    total += len[i];
  }
  for (int32_t i = 0; i < n; i++) {
    double d = Dot(dir[i], dir[(i + 1) % n]);
    sine[i] = sqrt(fabs(1 - d * d));
    if (sine[i] < 1e-10)
      return 0;
  }
  weight[0] = 1;
  double sum = 0;
  for (int32_t step = 0, j = 0; step < n; step++) {
    int32_t next = (j + 2) % n;
    weight[next] = weight[j] * sine[j] / sine[(j + 1) % n];
    sum += weight[next];
    j = next;
  }
  double a = sum / n, f = Zero(a) ? 1 : (total / n) / a;
  for (int32_t i = 0; i < n; i++) {
    V3 p = c + (f * weight[i]) * dir[i];
    Set(Sub(r, i), 11, p);
    Set(Sub(r, i + 1), 14, p);
  }
  return 1;
}

/* Step F's edge rule on one sub-patch: the inner points along its column 3 and row 3. */
void EdgeRule(GregPatch *a) {
  V3 q[4] = {Get(a, 3), Get(a, 7), Get(a, 11), Get(a, 15)}, p, s;
  GregEdgeInnerPoints(q, Get(a, 2) - Get(a, 3), Get(a, 14) - Get(a, 15), &p, &s);
  Set(a, 6, p);
  Set(a, 10, s);
  V3 t[4] = {Get(a, 15), Get(a, 14), Get(a, 13), Get(a, 12)};
  GregEdgeInnerPoints(t, Get(a, 11) - Get(a, 15), Get(a, 8) - Get(a, 12), &p, &s);
  Set(a, 19, p);
  Set(a, 18, s);
}

/* Step F for odd sides: the inner points along the internal edges from one linear system;
** 0 when it is singular or a spoke has no length. */
int32_t GregSolveInterior(Region &r, double *matrix, double *sides, double *solution) {
  int32_t n = r.n, N = 4 * n;
  memset(matrix, 0, sizeof(double) * (size_t)N * (size_t)N);
  memset(sides, 0, sizeof(double) * 3 * (size_t)N);
  for (int32_t i = 0; i < n; i++) {
    GregPatch *a = Sub(r, i), *b = Sub(r, i + 1);
    V3 c = Get(a, 15), s = Get(a, 11) - c, sp = Get(Sub(r, i - 1), 11) - c,
       sn = Get(Sub(r, i + 1), 11) - c;
    double l2 = Dot(s, s);
    if (l2 < 1e-20)
      return 0;
    double lambda = -Dot(sp + sn, s) / l2;
    V3 rhs[4] = {Get(b, 9) - Get(a, 17), (2 * lambda / 3) * (Get(a, 11) - Get(a, 7)),
                 (lambda / 3) * (Get(a, 7) - Get(a, 3)), Get(b, 11) - Get(a, 11)};
    int32_t e = 4 * i;
    matrix[(size_t)e * N + e] = 1, matrix[(size_t)e * N + e + 2] = 1;
    matrix[(size_t)(e + 1) * N + e + 1] = -1, matrix[(size_t)(e + 1) * N + e + 3] = 1;
    matrix[(size_t)(e + 2) * N + e] = -1, matrix[(size_t)(e + 2) * N + e + 2] = 1;
    matrix[(size_t)(e + 3) * N + e + 3] = 1, matrix[(size_t)(e + 3) * N + (e + 5) % N] = 1;
    for (int k = 0; k < 4; k++) {
      sides[3 * (e + k)] = rhs[k].x, sides[3 * (e + k) + 1] = rhs[k].y,
                    sides[3 * (e + k) + 2] = rhs[k].z;
    }
  }
  if (!SolveEquations(matrix, sides, solution, N))
    return 0;
  for (int32_t i = 0; i < n; i++) {
    GregPatch *a = Sub(r, i), *b = Sub(r, i + 1);
    const double *x = solution + 12 * i;
    V3 x0 = {x[0], x[1], x[2]}, x1 = {x[3], x[4], x[5]}, x2 = {x[6], x[7], x[8]},
       x3 = {x[9], x[10], x[11]};
    Set(a, 6, Get(a, 7) - x0);
    Set(a, 10, Get(a, 11) - x1);
    Set(b, 18, Get(b, 13) + x2);
    Set(b, 19, Get(b, 14) + x3);
  }
  return 1;
}

void GregThreeSidedInterior(Region &r) {
  for (int32_t i = 0; i < 3; i++) {
    GregPatch *a = Sub(r, i), *b = Sub(r, i + 1);
    V3 p = (1.0 / 3) * (4.0 * (Get(a, 11) + Get(a, 14) - Get(b, 11)) - Get(a, 7) - Get(a, 13) +
                        Get(b, 7));
    Set(a, 10, p);
    Set(a, 19, p);
    V3 d = (1.0 / 6) * (Get(a, 7) - Get(a, 3));
    Set(a, 6, Get(a, 17) + d);
    Set(b, 18, Get(b, 9) + d);
  }
}

/* The scratch of a region: boundary list, patch pointers, step E and the system. */
struct RegionScratch {
  int32_t n;
  V3 *list;
  GregPatch **sub;
  double *work;
  size_t workCount;
};

void RegionScratchFree(void *data) {
  RegionScratch *s = (RegionScratch *)data;
  PVFree(s->list, 5 * (size_t)s->n, sizeof(V3));
  PVFree(s->sub, (size_t)s->n, sizeof(GregPatch *));
  PVFree(s->work, s->workCount, sizeof(double));
  FreeHeap(s, sizeof(RegionScratch));
}

/*
** The region of n sides (three: the three-sided construction, each side's
** own last point closing its inner-point rule).  1, with the patches
** appended to result; failures pass to the caller's frame.
*/
int32_t Interpolate(int32_t n, const Cubic *const *sides, Ord *result) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  RegionScratch *s = (RegionScratch *)StdAlloc(sizeof(RegionScratch));
  s->n = n;
  CkptArm1(1, RegionScratchFree, s);
  s->list = (V3 *)PVAlloc(5 * (size_t)n, sizeof(V3));
  s->sub = (GregPatch **)PVAlloc((size_t)n, sizeof(GregPatch *));
  size_t N = 4 * (size_t)n;
  s->workCount = 6 * (size_t)n + (n >= 5 && (n & 1) ? N * N + 6 * N : 0);
  s->work = (double *)PVAlloc(s->workCount, sizeof(double));
  V3 last[3];
  for (int32_t i = 0; i < n; i++) {
    V3 q[4];
    Bezier(sides[i], q);
    s->list[3 * i] = q[0], s->list[3 * i + 1] = q[1], s->list[3 * i + 2] = q[2];
    if (n == 3)
      last[i] = q[3];
  }
  Region r = {n, s->list, s->sub};
  for (int32_t i = 0; i < n; i++) {
    V3 q[4] = {Entry(r, 3 * i), Entry(r, 3 * i + 1), Entry(r, 3 * i + 2), Entry(r, 3 * i + 3)};
    if (n == 3)
      q[3] = last[i];
    GregEdgeInnerPoints(q, Entry(r, 3 * i - 1) - q[0], Entry(r, 3 * i + 4) - Entry(r, 3 * i + 3),
                        &s->list[3 * n + 2 * i], &s->list[3 * n + 2 * i + 1]);
  }
  for (int32_t i = 0; i < n; i++) {
    s->sub[i] = GregPatchCreate();
    CkptArm1(0, DestroyArmed, s->sub[i]);
  }
  GregSplitBoundaries(r);
  GregSplitCrossVectors(r);
  V3 c = GregCentreSpokes(r);
  if (n == 3) {
    GregThreeSidedInterior(r);
  } else {
    GregCentrePlane(r, c);
    int32_t solved = 0;
    if (n & 1) {
      int32_t regular = GregOddSpokeLengths(r, c, s->work);
      if (regular && n >= 5)
        solved = GregSolveInterior(r, s->work + 6 * n, s->work + 6 * n + N * N,
                                   s->work + 6 * n + N * N + 3 * N);
    }
    if (!solved)
      for (int32_t i = 0; i < n; i++)
        EdgeRule(s->sub[i]);
  }
  OrdInit(result);
  OrdSetMax(result, (uint32_t)n);
  for (int32_t i = 0; i < n; i++)
    OrdAppend(result, s->sub[i]);
  CkptEnd();
  return 1;
}

}  // namespace

extern "C" {

/* GregPatchCreate: a new zero-filled patch, in a frame of its own; out of memory passes on. */
GregPatch *GregPatchCreate(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GregPatch *g = (GregPatch *)StdAlloc(sizeof(GregPatch));
  CkptEnd();
  return g;
}

/* GregPatchDestroy: frees the patch; null does nothing. */
void GregPatchDestroy(GregPatch *patch) {
  if (patch)
    FreeHeap(patch, sizeof(GregPatch));
}

/*
** GregPatchNewQuad: takes four boundary cubics (c0 along w = 0, c1 along
** u = 1, c2 back along w = 1, c3 back along u = 0); the patch over them, or
** null (nothing allocated) when an end misses the next curve's start.
*/
GregPatch *GregPatchNewQuad(const Cubic *c0, const Cubic *c1, const Cubic *c2, const Cubic *c3) {
  V3 q[4][4];
  const Cubic *c[4] = {c0, c1, c2, c3};
  for (int k = 0; k < 4; k++)
    Bezier(c[k], q[k]);
  for (int k = 0; k < 4; k++)
    if (!Meets(q[(k + 1) % 4][0], q[k][3]))
      return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GregPatch *g = GregPatchCreate();
  CkptArm1(0, DestroyArmed, g);
  static const int kBorder[4][4] = {{0, 1, 2, 3}, {3, 7, 11, 15}, {15, 14, 13, 12}, {12, 8, 4, 0}};
  static const int kInner[4][2] = {{16, 17}, {6, 10}, {19, 18}, {9, 5}};
  for (int k = 0; k < 4; k++)
    for (int j = 0; j < 4; j++)
      Set(g, kBorder[k][j], q[k][j]);
  for (int k = 0; k < 4; k++)
    Set(g, kBorder[k][0], q[k][0]);
  for (int k = 0; k < 4; k++) {
    const V3 *prev = q[(k + 3) % 4], *next = q[(k + 1) % 4];
    V3 a, b;
    GregEdgeInnerPoints(q[k], prev[2] - q[k][0], next[1] - q[k][3], &a, &b);
    Set(g, kInner[k][0], a);
    Set(g, kInner[k][1], b);
  }
  CkptEnd();
  return g;
}

/* GregPatchEval0: takes (patch, u, w, out); the position (the plain grid near a corner). */
void GregPatchEval0(const GregPatch *patch, double u, double w, double *out) {
  V3 grid[16];
  double bu[4], bw[4];
  BlendedGrid(patch, u, w, NearCorner(u, w), grid);
  Bernstein(u, bu);
  Bernstein(w, bw);
  Out(Tensor(grid, bu, bw), out);
}

/*
** GregPatchEval1u / GregPatchEval1w: take (patch, u, w, out); the derivative
** along u / w: the grid's, plus away from the corners the derivatives of
** the four blends.
*/
void GregPatchEval1u(const GregPatch *patch, double u, double w, double *out) {
  Out(Derivative(patch, u, w, 1), out);
}

void GregPatchEval1w(const GregPatch *patch, double u, double w, double *out) {
  Out(Derivative(patch, u, w, 0), out);
}

/*
** GregPatchInterpolateThreeSided: takes three cubics (each starting where
** the one before ends) and a result array; 0 with result untouched when
** the loop is open, else 1 with the three sub-patches in side order.
** Raises 0x80000002 (patches made so far destroyed).
*/
int32_t GregPatchInterpolateThreeSided(const Cubic *c0, const Cubic *c1, const Cubic *c2,
                                       Ord *result) {
  const Cubic *sides[3] = {c0, c1, c2};
  V3 q[3][4];
  for (int k = 0; k < 3; k++)
    Bezier(sides[k], q[k]);
  for (int k = 0; k < 3; k++)
    if (!Meets(q[k][0], q[(k + 2) % 3][3]))
      return 0;
  return Interpolate(3, sides, result);
}

/*
** GregPatchInterpolateNSided: takes (n, n contiguous cubics, result); 0
** for fewer than three sides, three as GregPatchInterpolateThreeSided, else
** 1 with n sub-patches (the cubics' last points are not read).  Raises
** 0x80000002 (patches made so far destroyed).
*/
int32_t GregPatchInterpolateNSided(int32_t n, const Cubic *cubics, Ord *result) {
  if (n < 3 || !cubics)
    return 0;
  if (n == 3)
    return GregPatchInterpolateThreeSided(&cubics[0], &cubics[1], &cubics[2], result);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  const Cubic **sides = (const Cubic **)PVAlloc((size_t)n, sizeof(Cubic *));
  CkptArm2PS(1, StdFreeArm, sides, (size_t)n * sizeof(Cubic *));
  for (int32_t i = 0; i < n; i++)
    sides[i] = &cubics[i];
  int32_t ok = Interpolate(n, sides, result);
  CkptEnd();
  return ok;
}

/*
** SolveEquations: takes (matrix N x N, sides N x 3, solution N x 3, N);
** Gauss-Jordan elimination with partial pivoting (the first of equal
** pivots); 1 with the solution, 0 on a zero pivot (reported on the debug
** output).  Matrix and sides are overwritten.
*/
int32_t SolveEquations(double *matrix, double *sides, double *solution, int32_t n) {
  for (int32_t k = 0; k < n; k++) {
    int32_t best = k;
    for (int32_t r = k + 1; r < n; r++)
      if (fabs(matrix[(size_t)r * n + k]) > fabs(matrix[(size_t)best * n + k]))
        best = r;
    if (best != k) {
      for (int32_t c = 0; c < n; c++) {
        double t = matrix[(size_t)k * n + c];
        matrix[(size_t)k * n + c] = matrix[(size_t)best * n + c];
        matrix[(size_t)best * n + c] = t;
      }
      for (int c = 0; c < 3; c++) {
        double t = sides[3 * k + c];
        sides[3 * k + c] = sides[3 * best + c];
        sides[3 * best + c] = t;
      }
    }
    double pivot = matrix[(size_t)k * n + k];
    if (Zero(fabs(pivot))) {
      DBprintf("SolveEquations (ERR) P = 0.0 k[%d]\n", k);
      return 0;
    }
    for (int32_t c = 0; c < n; c++)
      matrix[(size_t)k * n + c] /= pivot;
    for (int c = 0; c < 3; c++)
      sides[3 * k + c] /= pivot;
    for (int32_t r = 0; r < n; r++) {
      double f = matrix[(size_t)r * n + k];
      if (r == k || f == 0)
        continue;
      for (int32_t c = 0; c < n; c++)
        matrix[(size_t)r * n + c] -= f * matrix[(size_t)k * n + c];
      for (int c = 0; c < 3; c++)
        sides[3 * r + c] -= f * sides[3 * k + c];
    }
  }
  memcpy(solution, sides, sizeof(double) * 3 * (size_t)n);
  return 1;
}

}  // extern "C"
