/*
** Catenary: the curve y = a cosh((u - u0) / a) through two ends with a
** given arc length.
**
** With the low end at horizontal position 0 and the high end at span D and
** rise h, a cable of length L > sqrt(D^2 + h^2) has 2 a sinh(D / (2 a)) =
** sqrt(L^2 - h^2): xi = D / (2 a) solves sinh(xi) / xi = sqrt(L^2 - h^2) / D,
** and the vertex lies at u0 = D/2 - a atanh(h / L), which needs no division
** by h (level ends are the symmetric case u0 = D/2).  The arc length from
** the vertex is S(u) = a sinh((u - u0) / a), so the point at arc length s
** from the vertex has u = u0 + a asinh(s / a) and lies sqrt(a^2 + s^2) - a
** above the vertex.
*/
#include <brevik/catenary.h>

#include <math.h>

/* sinh(x) / x - 1 for x >= 0, without cancellation for small x. */
static double SinhcMinusOne(double x) {
  if (x < 0.1) {
    double x2 = x * x;
    return x2 / 6.0 * (1.0 + x2 / 20.0 * (1.0 + x2 / 42.0 * (1.0 + x2 / 72.0 *
                                                                    (1.0 + x2 / 110.0))));
  }
  return sinh(x) / x - 1.0;
}

/* The xi > 0 with sinh(xi) / xi - 1 = target (> 0); 0 when it lies beyond
** the range of doubles. */
static double SolveXi(double target) {
  double lo = 0.0, hi = 1.0;
  while (SinhcMinusOne(hi) < target) {
    lo = hi;
    hi *= 2.0;
    if (hi > 700.0)
      return 0.0;
  }
  for (int i = 0; i < 200 && hi - lo > 1e-16 * hi; i++) {
    double mid = 0.5 * (lo + hi);
    if (SinhcMinusOne(mid) < target)
      lo = mid;
    else
      hi = mid;
  }
  return 0.5 * (lo + hi);
}

void InitCatenary(Catenary *cat, const float first[3], const float second[3],
                  const void *reserved, int32_t upAxis) {
  (void)reserved;
  int up = (upAxis >= 0 && upAxis <= 2) ? upAxis : 1;
  const float *lo = first, *hi = second;
  if (second[up] < first[up]) {
    lo = second;
    hi = first;
  }
  double d[3], span2 = 0.0;
  for (int i = 0; i < 3; i++) {
    cat->low[i] = lo[i];
    cat->high[i] = hi[i];
    d[i] = i == up ? 0.0 : (double)second[i] - first[i];
    span2 += d[i] * d[i];
  }
  double span = sqrt(span2);
  for (int i = 0; i < 3; i++)
    cat->direction[i] = (float)(span > 0.0 ? d[i] / span : 0.0);
  double h = (double)hi[up] - lo[up];
  double len = cat->length;
  cat->rise = h;
  cat->span = span;
  cat->upAxis = up;
  cat->c = cat->w = cat->k = 0.0;

  double chord = hypot(span, h);
  if (!(span > 0.0) || !(len > chord))
    return; /* straight, or folded */
  /* sqrt(L^2 - h^2) / D - 1, from L^2 - h^2 - D^2 = (L - chord)(L + chord). */
  double root = sqrt((len - h) * (len + h));
  double target = (len - chord) * (len + chord) / (span * (root + span));
  double xi = SolveXi(target);
  if (!(xi > 0.0))
    return; /* too slack for doubles: left straight */
  double a = span / (2.0 * xi);
  cat->c = a;
  cat->k = 1.0 / a;
  cat->w = a * sinh(atanh(h / len) - xi);
}

double EvalCatenary(const Catenary *cat, double t, double point[3]) {
  int up = cat->upAxis;
  const float *lo = cat->low, *hi = cat->high;
  double len = cat->length;
  if (cat->k > 0.0) {
    double a = cat->c, w = cat->w, s = w + t * len;
    double u = a * (asinh(s / a) - asinh(w / a));
    double ra = sqrt(a * a + s * s), rw = sqrt(a * a + w * w);
    for (int i = 0; i < 3; i++)
      point[i] = i == up ? 0.0 : lo[i] + ((double)hi[i] - lo[i]) * (u / cat->span);
    point[up] = lo[up] + (t * len) * (s + w) / (ra + rw);
    return s * s / (ra + a);
  }
  if (!(cat->span > 0.0) && len > cat->rise) {
    /* Folded: down (L - h) / 2 from the low end, then up to the high end. */
    double depth = 0.5 * (len - cat->rise), along = t * len;
    for (int i = 0; i < 3; i++)
      point[i] = lo[i];
    point[up] = along <= depth ? lo[up] - along : lo[up] - 2.0 * depth + along;
    return fabs(along - depth);
  }
  for (int i = 0; i < 3; i++)
    point[i] = lo[i] + ((double)hi[i] - lo[i]) * t;
  return 0.0;
}
