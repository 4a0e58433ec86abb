/*
** The irradiance gradient and Hessian of a triangulated hemisphere grid.
** The hit points of an n x n gather are the corners of a polygonal
** environment: every cell of the grid is cut into two triangles, each a
** polygon of constant brightness (the luminance of its farthest corner),
** and the analytic derivatives of Lambert's formula for the irradiance
** from a polygon (a sum over its edges) are added up.  Every edge's terms
** are computed once and shared by the two triangles that meet at it.
**
** An edge whose ends coincide, or whose ends lie in line with the gather
** point, has no angle to measure and no plane to turn: its terms would
** divide by zero.  Such an edge (|e|^2, |a|^2, |b|^2 or |a x b|^2 below
** 1e-20) contributes nothing.
*/
#include <math.h>
#include <string.h>

#include "raytrace_private.h"

/* Below this a squared length is taken as 0. */
#define HEMI_DEGENERATE 1e-20

static double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
static void Cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

/* RayHemisphereEdgeTerms: see raytrace.h. */
void RayHemisphereEdgeTerms(HemiEdge *edge, const HemiSample *samples, const float position[3], int32_t first,
                            int32_t second) {
  memset(edge, 0, sizeof *edge);
  const float *p = samples[first].hitPosition, *q = samples[second].hitPosition;
  for (int k = 0; k < 3; k++) {
    edge->first[k] = (double)(p[k] - position[k]);
    edge->second[k] = (double)(q[k] - position[k]);
    edge->edge[k] = (double)(q[k] - p[k]);
  }
  const double *a = edge->first, *b = edge->second, *e = edge->edge;
  double m[3];
  Cross(a, b, m);
  const double a2 = Dot(a, a), b2 = Dot(b, b), le = Dot(e, e), m2 = Dot(m, m);
  if (!(a2 >= HEMI_DEGENERATE && b2 >= HEMI_DEGENERATE && le >= HEMI_DEGENERATE && m2 >= HEMI_DEGENERATE))
    return; /* no cross: the edge adds nothing */
  memcpy(edge->cross, m, sizeof m);
  const double la = 1.0 / a2, lb = 1.0 / b2, lm = 1.0 / m2;
  const double c = sqrt(la * lb) * Dot(a, b);
  const double theta = acos(c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c));
  const double phi = theta * sqrt(lm);
  const double ae = Dot(a, e), be = Dot(e, b);
  const double beta = 0.5 * lm * (be * lb - ae * la + phi * le);
  const double alpha = (0.5 * (la - lb) - ae * beta) / le;
  for (int k = 0; k < 3; k++)
    edge->gradientTerm[k] = alpha * e[k] + beta * a[k];
  edge->angleFactor = phi;
  edge->beta = beta;
}

/* The edge's gradient (1 / 2 pi) (phi (N x e) + 2 (m . N) Gv); 0 for an edge without cross. */
static void EdgeGradient(const HemiEdge *edge, const double N[3], double g[3]) {
  double u[3];
  Cross(N, edge->edge, u);
  const double s = 2.0 * Dot(edge->cross, N);
  for (int k = 0; k < 3; k++)
    g[k] = 0.15915494309189535 * (edge->angleFactor * u[k] + s * edge->gradientTerm[k]);
}

/* RayHemisphereEdgeHessian: see raytrace.h. */
void RayHemisphereEdgeHessian(double hessian[9], const HemiEdge *edge, const float normal[3]) {
  memset(hessian, 0, 9 * sizeof(double));
  const double *a = edge->first, *b = edge->second, *e = edge->edge, *m = edge->cross, *Gv = edge->gradientTerm;
  const double m2 = Dot(m, m);
  if (!(m2 >= HEMI_DEGENERATE))
    return;
  const double N[3] = {normal[0], normal[1], normal[2]};
  const double la = 1.0 / Dot(a, a), lb = 1.0 / Dot(b, b), le = Dot(e, e);
  const double ae = Dot(a, e), be = Dot(b, e), beta = edge->beta;
  const double beta2 = (3.0 * le * beta - ae * la * la + be * lb * lb) / (4.0 * m2);
  const double alpha2 = ((la * la - lb * lb) * 0.25 - ae * beta2) / le;
  const double gamma = (beta - 2.0 * ae * alpha2 - beta2 / la) / le;
  const double s = Dot(m, N);
  double u[3];
  Cross(N, e, u);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      double h = u[i] * Gv[j] + Gv[i] * u[j] +
                 4.0 * s * (beta2 * a[i] * a[j] + alpha2 * (a[i] * e[j] + e[i] * a[j]) + gamma * e[i] * e[j]);
      if (i == j)
        h -= beta * s;
      hessian[3 * i + j] = -0.3183098861837907 * h;
    }
}

/* An edge's gradient and Hessian, as the grid sums use them. */
typedef struct EdgeSum {
  double g[3];
  double h[9];
} EdgeSum;

static void EdgeOf(EdgeSum *out, const HemiSample *samples, const float position[3], const double N[3],
                   const float normal[3], int32_t p, int32_t q, int32_t hessian) {
  HemiEdge edge;
  RayHemisphereEdgeTerms(&edge, samples, position, p, q);
  EdgeGradient(&edge, N, out->g);
  if (hessian)
    RayHemisphereEdgeHessian(out->h, &edge, normal);
}

/* sum += w (x + y - z) for the gradients and, with hessian, the Hessians. */
static void AddTriangle(double G[3], double H[9], float w, const EdgeSum *x, const EdgeSum *y, const EdgeSum *z,
                        int32_t hessian) {
  for (int k = 0; k < 3; k++)
    G[k] += (double)w * (x->g[k] + y->g[k] - z->g[k]);
  if (hessian)
    for (int k = 0; k < 9; k++)
      H[k] += (double)w * (x->h[k] + y->h[k] - z->h[k]);
}

/* The luminance of the farthest of three corners (smallest inverse distance; the first on a tie). */
static float Farthest(const HemiSample *s, int32_t x, int32_t y, int32_t z) {
  int32_t best = x;
  if (s[y].inverseDistance < s[best].inverseDistance)
    best = y;
  if (s[z].inverseDistance < s[best].inverseDistance)
    best = z;
  return s[best].luminance;
}

static double Project(const double H[9], const double x[3], const double y[3]) {
  double r = 0.0;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      r += x[i] * H[3 * i + j] * y[j];
  return r;
}

/* RayHemisphereGridDerivatives: see raytrace.h. */
void RayHemisphereGridDerivatives(const HemiSample *samples, int32_t n, const float position[3],
                                  const float normal[3], float axisT[3], float axisB[3], float radii[2],
                                  float gradient[2]) {
  int32_t major = 1;
  RayHemisphereGridSums(samples, n, position, normal, axisT, axisB, radii, gradient, &major);
}

/* RayHemisphereGridSums: see raytrace_private.h. */
void RayHemisphereGridSums(const HemiSample *samples, int32_t n, const float position[3], const float normal[3],
                           float axisT[3], float axisB[3], float radii[2], float gradient[2], int32_t *majorAxis) {
  *majorAxis = 1;
  if (!radii && !gradient)
    return;
  const int32_t hessian = radii != NULL;
  const double N[3] = {normal[0], normal[1], normal[2]};
  double G[3] = {0.0, 0.0, 0.0}, H[9];
  memset(H, 0, sizeof H);
  if (n > 64)
    n = 64;
  EdgeSum top[63];
  for (int32_t c = 0; c + 1 < n; c++)
    EdgeOf(&top[c], samples, position, N, normal, c, c + 1, hessian);
  for (int32_t r = 0; r + 1 < n; r++) {
    EdgeSum left, diag;
    EdgeOf(&left, samples, position, N, normal, r * n, (r + 1) * n, hessian);
    for (int32_t c = 0; c + 1 < n; c++) {
      const int32_t A = r * n + c, B = A + 1, C = A + n, D = C + 1;
      const float w1 = Farthest(samples, A, B, C);
      EdgeOf(&diag, samples, position, N, normal, B, C, hessian);
      AddTriangle(G, H, w1, &top[c], &diag, &left, hessian);
      EdgeOf(&top[c], samples, position, N, normal, D, C, hessian);
      const float w2 = Farthest(samples, D, C, B);
      EdgeOf(&left, samples, position, N, normal, B, D, hessian);
      AddTriangle(G, H, w2, &left, &top[c], &diag, hessian);
      if (r < n - 2) { /* D -> C becomes C -> D, the top edge of the cell below */
        for (double &x : top[c].g)
          x = -x;
        for (double &x : top[c].h)
          x = -x;
      }
    }
  }
  double T[3] = {axisT[0], axisT[1], axisT[2]}, Bv[3] = {axisB[0], axisB[1], axisB[2]};
  if (radii) {
    const double h11 = Project(H, T, T), h12 = Project(H, T, Bv), h21 = Project(H, Bv, T), h22 = Project(H, Bv, Bv);
    const double p = -(h11 + h22) / 2.0;
    const double delta = h21 * h12 - h11 * h22 + p * p;
    double r0 = 1e6, r1 = 1e6;
    if (!(delta < -1e-12)) {
      double lp = -p, lm = -p;
      if (delta > 1e-12) {
        lp = sqrt(delta) - p;
        lm = -(p + sqrt(delta));
      }
      if (fabs(lm) > 1e-12 && fabs(lp) > 1e-12) {
        /* The eigenvalue of the larger magnitude gives the smaller radius. */
        const double big = fabs(lm) > fabs(lp) ? lm : lp, small = fabs(lm) > fabs(lp) ? lp : lm;
        r0 = sqrt(sqrt(4.0 / fabs(big)));
        r1 = sqrt(sqrt(4.0 / fabs(small)));
        /* B' along the eigen-direction (1, k) of the smaller-magnitude eigenvalue, sign and all. */
        if (!(fabs(h12) > 1e-6)) {
          *majorAxis = fabs(h11) < fabs(h22) ? 0 : 1; /* the frame stays: the nearly diagonal terms tell */
        } else {
          const double k = (small - h11) / h12;
          const double w = sqrt(1.0 / (k * k + 1.0)), s = w * k;
          double t2[3], b2[3];
          for (int i = 0; i < 3; i++) {
            t2[i] = s * T[i] - w * Bv[i];
            b2[i] = w * T[i] + s * Bv[i];
          }
          for (int i = 0; i < 3; i++) {
            axisT[i] = (float)t2[i], axisB[i] = (float)b2[i];
            T[i] = (double)axisT[i], Bv[i] = (double)axisB[i];
          }
        }
      }
    }
    radii[0] = (float)r0;
    radii[1] = (float)r1;
  }
  if (gradient) {
    gradient[0] = (float)Dot(T, G);
    gradient[1] = (float)Dot(Bv, G);
  }
}
