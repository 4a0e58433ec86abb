/*
** Evaluation of cubic curve segments in polynomial form.
*/
#include <brevik/cubic.h>

/* c0 + c1 t + c2 t^2 + c3 t^3 of one component. */
static inline double Poly(double c0, double c1, double c2, double c3, double t,
                          double t2, double t3) {
  return c0 + c1 * t + c2 * t2 + c3 * t3;
}

/* c1 + 2 c2 t + 3 c3 t^2 of one component. */
static inline double Deriv(double c1, double c2, double c3, double t,
                           double t2) {
  return c1 + 2.0 * c2 * t + 3.0 * c3 * t2;
}

/*
** CubicEval0: the point of the cubic at t; a rational cubic's point is
** divided by w(t) (w(t) = 0 gives a non-finite point, no error).
*/
void CubicEval0(const Cubic *c, double t, Vector *out) {
  double t2 = t * t, t3 = t2 * t;
  double x = Poly(c->c0.x, c->c1.x, c->c2.x, c->c3.x, t, t2, t3);
  double y = Poly(c->c0.y, c->c1.y, c->c2.y, c->c3.y, t, t2, t3);
  double z = Poly(c->c0.z, c->c1.z, c->c2.z, c->c3.z, t, t2, t3);
  if (c->flags & CUBIC_RATIONAL) {
    double iw = 1.0 / Poly(c->c0.w, c->c1.w, c->c2.w, c->c3.w, t, t2, t3);
    x *= iw;
    y *= iw;
    z *= iw;
  }
  out->x = x;
  out->y = y;
  out->z = z;
}

/*
** CubicEval1: the tangent of the cubic at t; for a rational cubic the
** derivative of P/w by the quotient rule, P'/w - P w'/w^2.
*/
void CubicEval1(const Cubic *c, double t, Vector *out) {
  double t2 = t * t;
  double dx = Deriv(c->c1.x, c->c2.x, c->c3.x, t, t2);
  double dy = Deriv(c->c1.y, c->c2.y, c->c3.y, t, t2);
  double dz = Deriv(c->c1.z, c->c2.z, c->c3.z, t, t2);
  if (c->flags & CUBIC_RATIONAL) {
    double t3 = t2 * t;
    double w = Poly(c->c0.w, c->c1.w, c->c2.w, c->c3.w, t, t2, t3);
    double dw = Deriv(c->c1.w, c->c2.w, c->c3.w, t, t2);
    double px = Poly(c->c0.x, c->c1.x, c->c2.x, c->c3.x, t, t2, t3);
    double py = Poly(c->c0.y, c->c1.y, c->c2.y, c->c3.y, t, t2, t3);
    double pz = Poly(c->c0.z, c->c1.z, c->c2.z, c->c3.z, t, t2, t3);
    double w2 = w * w;
    dx = dx / w - px * dw / w2;
    dy = dy / w - py * dw / w2;
    dz = dz / w - pz * dw / w2;
  }
  out->x = dx;
  out->y = dy;
  out->z = dz;
}
