/*
** Sector patches of subdivision polygons: the biquadratic Bezier patch of
** one sector, loaded from a channel's records, with positions, normals and
** the crease blend of one-sided normals.  Parameters exactly 0 and 1 copy
** control points, so shared corners and edges come out bit-identical.
*/
#include <math.h>
#include <string.h>

#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

void Copy(float *out, const float *p) { out[0] = p[0], out[1] = p[1], out[2] = p[2]; }

/* The cross product a x b in double precision. */
void Cross(const double *a, const double *b, double *out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

void Diff(const float *a, const float *b, double *out) {
  for (int i = 0; i < 3; i++)
    out[i] = (double)a[i] - (double)b[i];
}

double Length(const double *v) { return sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

/* Scales v to unit length in place (a zero vector stays zero); the former length. */
double Unit(double *v) {
  double l = Length(v);
  if (l > 0)
    for (int i = 0; i < 3; i++)
      v[i] /= l;
  return l;
}

void ToFloat(const double *v, float *out) {
  out[0] = (float)v[0], out[1] = (float)v[1], out[2] = (float)v[2];
}

/* The three rows at u. */
void Rows(const SUBDSectorPatch *p, float u, float rows[3][3]) {
  SUBDQuadBezierEval(p->p[0], p->p[1], p->p[2], rows[0], u);
  SUBDQuadBezierEval(p->p[3], p->p[4], p->p[5], rows[1], u);
  SUBDQuadBezierEval(p->p[6], p->p[7], p->p[8], rows[2], u);
}

/* The position at (u, v) straight from the control points. */
void Direct(const SUBDSectorPatch *p, float u, float v, float *out) {
  float rows[3][3];
  Rows(p, u, rows);
  SUBDQuadBezierEval(rows[0], rows[1], rows[2], out, v);
}

/* Blends the unit normals of N1 and N2 by factor into out; the blended length. */
double Blend(const double *n1, const double *n2, double factor, float *out) {
  double u1[3] = {n1[0], n1[1], n1[2]}, u2[3] = {n2[0], n2[1], n2[2]};
  double l1 = Unit(u1), l2 = Unit(u2);
  double m[3];
  for (int i = 0; i < 3; i++)
    m[i] = u1[i] + (u2[i] - u1[i]) * factor;
  Unit(m);
  ToFloat(m, out);
  return l1 + factor * (l2 - l1);
}

}  // namespace

/*
** SUBDQuadBezierEval: takes the end point (t = 1), the middle point, the
** start point (t = 0), out and t; the quadratic Bezier point by de
** Casteljau; t exactly 0 or 1 copies the start or the end point.
*/
void SUBDQuadBezierEval(const float *end, const float *middle, const float *start, float *out,
                        float t) {
  if (t == 0.0f) {
    Copy(out, start);
    return;
  }
  if (t == 1.0f) {
    Copy(out, end);
    return;
  }
  for (int i = 0; i < 3; i++) {
    float a = start[i] + (middle[i] - start[i]) * t;
    float b = middle[i] + (end[i] - middle[i]) * t;
    out[i] = a + (b - a) * t;
  }
}

/*
** SUBDQuadBezierEvalDir: as SUBDQuadBezierEval, and the direction a - b of
** the last de Casteljau step (minus half the derivative); at t = 0 it is
** start - middle, at t = 1 middle - end, and where that end direction is
** zero the chord start - end.
*/
void SUBDQuadBezierEvalDir(const float *end, const float *middle, const float *start,
                           float *out, float *dir, float t) {
  if (t == 0.0f || t == 1.0f) {
    const float *a = t == 0.0f ? start : middle, *b = t == 0.0f ? middle : end;
    Copy(out, t == 0.0f ? start : end);
    for (int i = 0; i < 3; i++)
      dir[i] = a[i] - b[i];
    if (dir[0] == 0.0f && dir[1] == 0.0f && dir[2] == 0.0f)
      for (int i = 0; i < 3; i++)
        dir[i] = start[i] - end[i];
    return;
  }
  for (int i = 0; i < 3; i++) {
    float a = start[i] + (middle[i] - start[i]) * t;
    float b = middle[i] + (end[i] - middle[i]) * t;
    out[i] = a + (b - a) * t;
    dir[i] = a - b;
  }
}

/*
** SUBDSectorPatchLoad: takes a channel, a polygon with a record in it, the
** patch, the sector s and whether to load the crease data; loads the nine
** control points (and the crease factor, corner code and normal threshold)
** and resets both caches to -1.  1; 0 with the patch untouched when the
** polygon has no record or s is not one of its corners.
*/
int32_t SUBDSectorPatchLoad(SUBDChannel *channel, Polygon *polygon, SUBDSectorPatch *patch,
                            int32_t s, int32_t crease) {
  SUBDPolyRec *rec = channel && polygon ? SUBDPolyRecOf(channel, polygon) : NULL;
  if (!rec || s < 0 || s >= rec->cornerCount)
    return 0;
  int32_t n = rec->cornerCount;
  const SUBDCornerRec *c = rec->corners + s;
  const SUBDCornerRec *prev = rec->corners + (s + n - 1) % n;
  const SUBDCornerRec *next = rec->corners + (s + 1) % n;
  Copy(patch->p[0], c->vert->corner);
  Copy(patch->p[1], SUBDEdgeEnd(prev->edge, c->vert));
  Copy(patch->p[2], prev->edge->middle);
  Copy(patch->p[3], SUBDEdgeEnd(c->edge, c->vert));
  Copy(patch->p[4], c->sub);
  Copy(patch->p[5], c->middle);
  Copy(patch->p[6], c->edge->middle);
  Copy(patch->p[7], next->middle);
  Copy(patch->p[8], rec->centre);
  patch->cachedU = patch->cachedV = -1.0f;
  if (!crease)
    return 1;
  const SUBDVertRec *r = c->vert;
  double w = r->creaseWeight;
  Vertex *pv = polygon->vertices[(s + n - 1) % n], *qv = polygon->vertices[(s + 1) % n];
  if (w > 0.75) {
    double f = (w - 0.75) * 4.0;
    patch->crease = (float)f;
    patch->crease2 = f == 1.0 ? 1.0f : (float)(f * f);
    Vertex *a = r->creaseA, *b = r->creaseB;
    if ((a == pv && b == qv) || (a == qv && b == pv))
      patch->cornerCode = 1;
    else if (a == pv || b == pv)
      patch->cornerCode = 2;
    else if (a == qv || b == qv)
      patch->cornerCode = 3;
    else
      patch->cornerCode = 0;
  } else if (SUBDV_COUNT(r) == 1) {
    patch->crease = patch->crease2 = 1.0f;
    patch->cornerCode = 1;
  } else {
    patch->crease = patch->crease2 = 0.0f;
    patch->cornerCode = 0;
  }
  double a[3], b[3];
  Diff(patch->p[0], patch->p[8], a);
  Diff(patch->p[2], patch->p[6], b);
  double la = a[0] * a[0] + a[1] * a[1] + a[2] * a[2], lb = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
  patch->threshold = (float)((la > lb ? la : lb) / 100.0);
  return 1;
}

/*
** SUBDSectorPatchSampleNormal: takes a loaded patch, the position at
** (u, v), out and (u, v); the normal from two samples a step away (the
** caches untouched).
*/
void SUBDSectorPatchSampleNormal(const SUBDSectorPatch *patch, const float *position,
                                 float *normal, float u, float v) {
  float d = patch->step;
  float su = u > 0.5f ? -1.0f : 1.0f, sv = v > 0.5f ? -1.0f : 1.0f;
  float a[3], b[3];
  Direct(patch, u + su * d, v + sv * d / 2, a);
  Direct(patch, u + su * d / 2, v + sv * d, b);
  double da[3], db[3], n[3];
  Diff(a, position, da);
  Diff(b, position, db);
  Cross(da, db, n);
  if ((u > 0.5f) == (v > 0.5f))
    for (int i = 0; i < 3; i++)
      n[i] = -n[i];
  ToFloat(n, normal);
  VNormalizeF((FVector *)normal);
}

/*
** SUBDSectorPatchEval: takes a loaded patch (caches reset or current), out
** position, out normal and (u, v); the position and unit normal there,
** creases blended toward the one-sided normal, a degenerate normal at a
** creased corner replaced by the sampled one.
*/
void SUBDSectorPatchEval(SUBDSectorPatch *patch, float *position, float *normal, float u,
                         float v) {
  if (u != patch->cachedU) {
    Rows(patch, u, patch->rows);
    patch->cachedU = u;
  }
  double length = 0;
  int32_t code = patch->cornerCode;
  int32_t general = !(u == 1.0f && v == 1.0f);
  if (!general) {
    Copy(position, patch->p[0]);
    double a[3], b[3], n[3];
    Diff(patch->p[3], patch->p[0], a);
    Diff(patch->p[1], patch->p[0], b);
    Cross(a, b, n);
    if (code == 0) {
      if (n[0] == 0 && n[1] == 0 && n[2] == 0) {
        general = 1;
      } else {
        length = Unit(n);
        ToFloat(n, normal);
      }
    } else {
      double n2[3], x[3], y[3], factor;
      if (code == 1) {
        Diff(patch->p[7], patch->p[0], x), Diff(patch->p[8], patch->p[0], y), factor = patch->crease;
      } else if (code == 2) {
        Diff(patch->p[6], patch->p[0], x), Diff(patch->p[1], patch->p[0], y), factor = patch->crease2;
      } else {
        Diff(patch->p[3], patch->p[0], x), Diff(patch->p[2], patch->p[0], y), factor = patch->crease2;
      }
      Cross(x, y, n2);
      length = Blend(n, n2, factor, normal);
    }
  }
  if (general) {
    if (v != patch->cachedV) {
      SUBDQuadBezierEval(patch->p[0], patch->p[3], patch->p[6], patch->cols[0], v);
      SUBDQuadBezierEval(patch->p[1], patch->p[4], patch->p[7], patch->cols[1], v);
      SUBDQuadBezierEval(patch->p[2], patch->p[5], patch->p[8], patch->cols[2], v);
      patch->cachedV = v;
    }
    float pos[3], dv[3], du[3], tmp[3];
    SUBDQuadBezierEvalDir(patch->rows[0], patch->rows[1], patch->rows[2], pos, dv, v);
    SUBDQuadBezierEvalDir(patch->cols[0], patch->cols[1], patch->cols[2], tmp, du, u);
    Copy(position, pos);
    double a[3] = {dv[0], dv[1], dv[2]}, b[3] = {du[0], du[1], du[2]}, n1[3];
    Cross(a, b, n1);
    if (v == 1.0f && (code == 1 || code == 2)) {
      double r[3], n2[3];
      Diff(patch->rows[2], patch->rows[0], r);
      Cross(r, b, n2);
      length = Blend(n1, n2, patch->crease2, normal);
    } else if (u == 1.0f && (code == 1 || code == 3)) {
      double c[3], n2[3];
      Diff(patch->cols[2], patch->cols[0], c);
      Cross(a, c, n2);
      length = Blend(n1, n2, patch->crease2, normal);
    } else {
      length = Unit(n1);
      ToFloat(n1, normal);
    }
  }
  if (code != 0 && length < patch->threshold)
    SUBDSectorPatchSampleNormal(patch, position, normal, u, v);
}
