/*
** Primitive solids: plane, sphere, cone, cylinder and cube placed by a
** position, a 3x3 transform and a velocity, with their world bounds, the
** inside test and the ray crossings.  The stored geometry is float, the
** arithmetic double.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/prim.h>

#include "umath_internal.h"

/* ---- Creation and fields ------------------------------------------------- */

PrimObj *PrimObjCreate(int32_t type, void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  PrimObj *s = static_cast<PrimObj *>(StdAlloc(sizeof(PrimObj)));
  if (!s) {
    CkptEnd();
    return nullptr;
  }
  s->type = (int8_t)type;
  s->data = data;
  s->size[0] = s->size[1] = s->size[2] = 1.0f;
  MatrixIdent(&s->xfrm);
  MatrixIdent(&s->ixfrm);
  CkptEnd();
  return s;
}

void PrimObjDestroy(PrimObj *solid) {
  FreeHeap(solid, sizeof(PrimObj));
}

void PrimObjSetType(PrimObj *solid, int32_t type) { solid->type = (int8_t)type; }
int32_t PrimObjType(const PrimObj *solid) { return solid->type; }
void PrimObjSetIndex(PrimObj *solid, int32_t index) { solid->index = (int8_t)index; }
int32_t PrimObjIndex(const PrimObj *solid) { return solid->index; }
void PrimObjSetData(PrimObj *solid, void *data) { solid->data = data; }
void *PrimObjData(const PrimObj *solid) { return solid->data; }
int32_t PrimObjRotated(const PrimObj *solid) { return solid->rotated; }
const Matrix *PrimObjXfrm(const PrimObj *solid) { return &solid->xfrm; }
const Matrix *PrimObjIXfrm(const PrimObj *solid) { return &solid->ixfrm; }
const float *PrimObjBBox(const PrimObj *solid) { return solid->boxMin; }

static void StoreF3(float out[3], const Vector *v) {
  out[0] = (float)v->x;
  out[1] = (float)v->y;
  out[2] = (float)v->z;
}

static void LoadF3(Vector *out, const float in[3]) {
  out->x = in[0];
  out->y = in[1];
  out->z = in[2];
}

/*
** The local half extents the bounds cover: the sizes, except for a cone or
** cylinder, whose solid runs from zmin to zmax: zmin may lie below -zmax
** (and the cone widens with |z| on both sides of its apex).
*/
static void BoundExtents(const PrimObj *s, double e[3]) {
  for (int k = 0; k < 3; k++) e[k] = fabs((double)s->size[k]);
  if ((s->type != PRIM_CONE && s->type != PRIM_CYLINDER) || !(fabs(s->zmin) > fabs(s->zmax)))
    return;
  double reach = fabs((double)s->zmin);
  e[2] = fmax(e[2], reach);
  if (s->type == PRIM_CONE) e[0] = e[1] = fmax(e[0], fabs(tan((double)s->halfAngle)) * reach);
}

/*
** The world box: the eight corners (+-the half extents) turned by the
** transform (row products in double, rounded to float, plus the float
** position), widened by the velocity on its side, and the squared
** half-diagonal.
*/
static void RefreshBounds(PrimObj *s) {
  float mn[3] = {0, 0, 0}, mx[3] = {0, 0, 0};
  double e[3];
  BoundExtents(s, e);
  for (int c = 0; c < 8; c++) {
    double corner[3] = {(c & 1) ? -e[0] : e[0], (c & 2) ? -e[1] : e[1], (c & 4) ? -e[2] : e[2]};
    for (int r = 0; r < 3; r++) {
      float w = (float)(s->xfrm.m[r][0] * corner[0] + s->xfrm.m[r][1] * corner[1] +
                        s->xfrm.m[r][2] * corner[2]) +
                s->position[r];
      if (c == 0 || w < mn[r]) mn[r] = w;
      if (c == 0 || w > mx[r]) mx[r] = w;
    }
  }
  double r2 = 0.0;
  for (int k = 0; k < 3; k++) {
    if (s->velocity[k] > 0.0f)
      mx[k] += s->velocity[k];
    else
      mn[k] += s->velocity[k];
    s->boxMin[k] = mn[k];
    s->boxMax[k] = mx[k];
    double h = ((double)mn[k] - (double)mx[k]) / 2.0;
    r2 += h * h;
  }
  s->radiusSq = (float)r2;
}

void PrimObjSetPos(PrimObj *solid, const Vector *pos) {
  StoreF3(solid->position, pos);
  RefreshBounds(solid);
}

void PrimObjPos(const PrimObj *solid, Vector *out) { LoadF3(out, solid->position); }

const float *PrimObjPosF(const PrimObj *solid, FVector *out) {
  if (out) {
    out->x = solid->position[0];
    out->y = solid->position[1];
    out->z = solid->position[2];
  }
  return solid->position;
}

void PrimObjSetVel(PrimObj *solid, const Vector *vel) {
  StoreF3(solid->velocity, vel);
  RefreshBounds(solid);
}

void PrimObjVel(const PrimObj *solid, Vector *out) { LoadF3(out, solid->velocity); }

/* Inverse (kept when m cannot be inverted) and normal transform of the
** current transform. */
static void DeriveTransforms(PrimObj *s) {
  Matrix inv;
  if (MatrixInvert(&inv, &s->xfrm))
    s->ixfrm = inv;
  for (int j = 0; j < 3; j++) {
    double len = sqrt(s->xfrm.m[0][j] * s->xfrm.m[0][j] + s->xfrm.m[1][j] * s->xfrm.m[1][j] +
                      s->xfrm.m[2][j] * s->xfrm.m[2][j]);
    for (int c = 0; c < 3; c++)
      s->nxfrm.m[j][c] = len != 0.0 ? s->xfrm.m[j][c] * (1.0 / len) : 0.0;
  }
}

void PrimObjSetXfrm(PrimObj *solid, const Matrix *m) {
  solid->xfrm = *m;
  DeriveTransforms(solid);
  int rotated = 0;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      if (DCompare(m->m[r][c], r == c ? 1.0 : 0.0) != 0) rotated = 1;
  solid->rotated = (int8_t)rotated;
  RefreshBounds(solid);
}

void PrimObjSetRot(PrimObj *solid, const Vector *angles) {
  solid->rotated = (int8_t)(angles->x != 0.0 || angles->y != 0.0 || angles->z != 0.0);
  StoreF3(solid->rotation, angles);
  MatrixHPB(&solid->xfrm, angles);
  DeriveTransforms(solid);
  RefreshBounds(solid);
}

void PrimObjRot(const PrimObj *solid, Vector *out) { LoadF3(out, solid->rotation); }

void PrimObjDirection(const PrimObj *solid, FVector *out) {
  out->x = (float)-solid->xfrm.m[0][2];
  out->y = (float)-solid->xfrm.m[1][2];
  out->z = (float)-solid->xfrm.m[2][2];
}

void PPlaneSetAxis(PrimObj *solid, int32_t axis) { solid->planeAxis = (int8_t)axis; }
int32_t PPlaneAxis(const PrimObj *solid) { return solid->planeAxis; }
void PPlaneSetOffset(PrimObj *solid, double offset) { solid->planeOffset = (float)offset; }
double PPlaneOffset(const PrimObj *solid) { return solid->planeOffset; }

static void SetSizes(PrimObj *s, double x, double y, double z) {
  s->size[0] = (float)x;
  s->size[1] = (float)y;
  s->size[2] = (float)z;
}

static void GetSizes(const PrimObj *s, double *x, double *y, double *z) {
  *x = s->size[0];
  *y = s->size[1];
  *z = s->size[2];
}

void PPlaneSetSize(PrimObj *solid, double x, double y, double z) { SetSizes(solid, x, y, z); }
void PPlaneSize(const PrimObj *solid, double *x, double *y, double *z) {
  GetSizes(solid, x, y, z);
}

void PSphereSetSize(PrimObj *solid, double rx, double ry, double rz) {
  SetSizes(solid, rx, ry, rz);
  RefreshBounds(solid);
}
void PSphereSize(const PrimObj *solid, double *rx, double *ry, double *rz) {
  GetSizes(solid, rx, ry, rz);
}

void PCubeSetSize(PrimObj *solid, double hx, double hy, double hz) {
  SetSizes(solid, hx, hy, hz);
  RefreshBounds(solid);
}
void PCubeSize(const PrimObj *solid, double *hx, double *hy, double *hz) {
  GetSizes(solid, hx, hy, hz);
}

void PConeSetSize(PrimObj *solid, double halfAngle, double zmin, double zmax) {
  solid->halfAngle = (float)halfAngle;
  solid->zmin = (float)zmin;
  solid->zmax = (float)zmax;
  double d = tan(halfAngle) * zmax;
  SetSizes(solid, d, d, zmax);
  RefreshBounds(solid);
}

void PConeSize(const PrimObj *solid, double *halfAngle, double *zmin, double *zmax) {
  *halfAngle = solid->halfAngle;
  *zmin = solid->zmin;
  *zmax = solid->zmax;
}

void PCylinderSetSize(PrimObj *solid, double radius, double zmin, double zmax) {
  solid->zmin = (float)zmin;
  solid->zmax = (float)zmax;
  SetSizes(solid, radius, radius, zmax);
  RefreshBounds(solid);
}

void PCylinderSize(const PrimObj *solid, double *radius, double *zmax) {
  *radius = solid->size[0];
  *zmax = solid->zmax;
}

/* ---- Inside test --------------------------------------------------------- */

int32_t InsidePrimObj(const PrimObj *solid, const Vector *p) {
  Vector pos;
  LoadF3(&pos, solid->position);
  Vector d = VSub(p, &pos);
  if (solid->rotated) d = MatrixApply(&solid->ixfrm, &d);
  const float *s = solid->size;
  switch (solid->type) {
    case PRIM_SPHERE:
      return !(d.x * d.x / ((double)s[0] * s[0]) + d.y * d.y / ((double)s[1] * s[1]) +
                   d.z * d.z / ((double)s[2] * s[2]) >
               1.0);
    case PRIM_CYLINDER:
      /* Between the caps the solid really has: zmin to zmax. */
      return solid->zmin <= d.z && d.z <= solid->zmax &&
             d.x * d.x + d.y * d.y <= (double)s[0] * s[0];
    case PRIM_CUBE:
      return fabs(d.x) <= s[0] && fabs(d.y) <= s[1] && fabs(d.z) <= s[2];
    default:
      return 0;
  }
}

/* ---- Shape steps ----------------------------------------------------------
** Each works on the local ray o + t l and fills t, the local position,
** the local normal, u, v and the kind of hits[0] and hits[1] (cleared by
** the caller), returning the number of crossings. */

/* The record of a ray that starts inside: t 0 at the local origin of the
** ray, zero normal. */
static void OriginRecord(PrimHit *h, const Vector *o) {
  memset(h, 0, sizeof *h);
  h->kind = PRIM_HIT_INSIDE;
  h->localPos = *o;
}

/*
** The crossing of the plane coordinate[a] = offset, bounded on each other
** axis k with size k > 0 to |p_k| <= size k.  u and v are the coordinates
** of the two other axes (in increasing order) scaled to [0, 1] over the
** bounds; the normal is the axis facing the ray.  0 when parallel or out of
** bounds.
*/
static int FaceHit(const Vector *o, const Vector *l, int a, double offset, const float size[3],
                   PrimHit *h) {
  double la = VComp(l, a);
  if (la == 0.0) return 0;
  double t = (offset - VComp(o, a)) / la;
  Vector p = VAddScaled(o, l, t);
  double uv[2] = {0.0, 0.0};
  int j = 0;
  for (int k = 0; k < 3; k++) {
    if (k == a) continue;
    double sk = size[k], pk = VComp(&p, k);
    if (sk > 0.0) {
      if (fabs(pk) > sk) return 0;
      uv[j] = (sk + pk) / (2.0 * sk);
    }
    j++;
  }
  memset(h, 0, sizeof *h);
  h->kind = PRIM_HIT_ENTER;
  h->t = t;
  h->localPos = p;
  VSetComp(&h->localNormal, a, la > 0.0 ? -1.0 : 1.0);
  h->u = uv[0];
  h->v = uv[1];
  return 1;
}

static int PlaneStep(const PrimObj *s, const Vector *o, const Vector *l, PrimHit *hits) {
  int a = s->planeAxis;
  if (a < 0 || a > 2) return 0;
  return FaceHit(o, l, a, s->planeOffset, s->size, &hits[0]);
}

/* The two roots of A t^2 + B t + C with D = B^2 - 4AC > 0: tn <= tf. */
static void Roots(double A, double B, double D, double *tn, double *tf) {
  double q = sqrt(D);
  double r1 = (q - B) / (2.0 * A), r2 = -(B + q) / (2.0 * A);
  *tn = r1 < r2 ? r1 : r2;
  *tf = r1 < r2 ? r2 : r1;
}

static void SphereRecord(PrimHit *h, const Vector *o, const Vector *l, double t, int kind) {
  h->kind = kind;
  h->t = t;
  h->localPos = VAddScaled(o, l, t);
  h->localNormal = h->localPos;
  VUnitIfNonZero(&h->localNormal);
}

static int SphereStep(const PrimObj *s, const Vector *o, const Vector *l, PrimHit *hits) {
  double w[3], ov[3] = {o->x, o->y, o->z}, lv[3] = {l->x, l->y, l->z};
  double A = 0.0, B = 0.0, C = -1.0;
  for (int k = 0; k < 3; k++) {
    w[k] = 1.0 / ((double)s->size[k] * s->size[k]);
    A += w[k] * lv[k] * lv[k];
    B += w[k] * ov[k] * lv[k];
    C += w[k] * ov[k] * ov[k];
  }
  B *= 2.0;
  double D = B * B - 4.0 * A * C;
  if (!(D > 0.0)) return 0;
  double tn, tf;
  Roots(A, B, D, &tn, &tf);
  if (tn >= 0.0) {
    /* A ray starting on the surface (tn exactly 0) enters at t 0. */
    SphereRecord(&hits[0], o, l, tn, PRIM_HIT_ENTER);
  } else if (tf > 0.0) {
    OriginRecord(&hits[0], o);
  } else {
    return 0;
  }
  SphereRecord(&hits[1], o, l, tf, PRIM_HIT_LEAVE);
  return 2;
}

static int CubeStep(const PrimObj *s, const Vector *o, const Vector *l, PrimHit *hits) {
  int n = 0;
  for (int i = 0; i < 3 && n < 2; i++)
    for (int side = 0; side < 2 && n < 2; side++) {
      double offset = side == 0 ? (double)s->size[i] : -(double)s->size[i];
      if (FaceHit(o, l, i, offset, s->size, &hits[n])) n++;
    }
  if (n == 0) return 0;
  /* Faces behind the origin only: the cube lies wholly behind it. */
  if (hits[0].t < 0.0 && (n == 1 || hits[1].t < 0.0)) return 0;
  if (n == 2 && hits[1].t < hits[0].t && hits[1].t > 0.0) {
    PrimHit t = hits[0];
    hits[0] = hits[1];
    hits[1] = t;
  }
  if (hits[0].t >= 0.0) {
    hits[0].kind = PRIM_HIT_ENTER;
  } else {
    hits[0].t = 0.0;
    hits[0].kind = PRIM_HIT_INSIDE;
  }
  hits[1].kind = PRIM_HIT_LEAVE;
  return n;
}

/* v of the cone and the cylinder: the angle of (x, y) mapped to [0, 1]. */
static double AngleV(double x, double y) {
  double theta;
  if (x != 0.0) {
    theta = atan(y / x);
    if (x < 0.0) theta += y >= 0.0 ? M_PI : -M_PI;
  } else {
    theta = y > 0.0 ? M_PI / 2.0 : -M_PI / 2.0;
  }
  return (theta + M_PI) / (2.0 * M_PI);
}

/* A cap crossing at height h (normal nz = +-1); t, position and normal. */
static void CapRecord(PrimHit *h, const Vector *o, const Vector *l, double t, double nz) {
  memset(h, 0, sizeof *h);
  h->t = t;
  h->localPos = VAddScaled(o, l, t);
  h->localNormal.z = nz;
}

/*
** The end of the cone and cylinder steps: list holds the candidate records
** (at most 4); with exactly one the origin record joins it.  The first two
** become the result; none with t > 0 means the solid lies behind the ray.
*/
static int FinishCapped(PrimHit *list, int count, const Vector *o, PrimHit *hits) {
  if (count == 1) OriginRecord(&list[count++], o);
  if (count < 2) return 0;
  if (!(list[0].t > 0.0 || list[1].t > 0.0)) return 0;
  hits[0] = list[0];
  hits[1] = list[1];
  return 2;
}

static int InRange(double z, double lo, double hi) { return lo <= z && z <= hi; }
static int InRangeStrict(double z, double lo, double hi) { return lo < z && z < hi; }

/* The side crossings of the cone or cylinder that lie between its caps go
** to list; 1 when both lie strictly between them, so no cap is crossed. */
static int SideCandidates(const PrimHit hits[2], double zmin, double zmax, PrimHit *list,
                          int *count) {
  double z0 = hits[0].localPos.z, z1 = hits[1].localPos.z;
  *count = 0;
  if (InRangeStrict(z0, zmin, zmax) && InRangeStrict(z1, zmin, zmax)) {
    list[(*count)++] = hits[0];
    list[(*count)++] = hits[1];
    return 1;
  }
  if (InRange(z0, zmin, zmax)) list[(*count)++] = hits[0];
  if (InRange(z1, zmin, zmax)) list[(*count)++] = hits[1];
  return 0;
}

/*
** A crossing of the side of the cone (c, sn: cosine and sine of its
** half-angle) or of the cylinder (c 1, sn 0): the normal is the radial
** direction times c (the radial vector itself on the axis) with z = -sn;
** u is the height as a share of zmax, v the angle.
*/
static void SideRecord(PrimHit *h, const Vector *o, const Vector *l, double t, int kind, double c,
                       double sn, double zmax) {
  memset(h, 0, sizeof *h);
  h->kind = kind;
  h->t = t;
  Vector p = VAddScaled(o, l, t);
  h->localPos = p;
  double rho = sqrt(p.x * p.x + p.y * p.y);
  h->localNormal.x = rho != 0.0 ? p.x * c / rho : p.x * c;
  h->localNormal.y = rho != 0.0 ? p.y * c / rho : p.y * c;
  h->localNormal.z = sn != 0.0 ? -sn : 0.0;
  h->u = zmax > 0.0 ? p.z / zmax : 0.0;
  h->v = AngleV(p.x, p.y);
}

static int ConeStep(const PrimObj *s, const Vector *o, const Vector *l, PrimHit *hits) {
  double sn = sin((double)s->halfAngle), c = cos((double)s->halfAngle);
  double c2 = c * c, s2 = sn * sn;
  double zmin = s->zmin, zmax = s->zmax;
  double A = -(l->x * l->x + l->y * l->y) * c2 + l->z * l->z * s2;
  double B = 2.0 * (-(l->x * o->x + l->y * o->y) * c2 + l->z * o->z * s2);
  double C = -(o->x * o->x + o->y * o->y) * c2 + o->z * o->z * s2;
  double D = B * B - 4.0 * A * C;
  /* A ray parallel to the cone's surface (A = 0) has no quadratic roots. */
  if (!(D > 0.0) || A == 0.0) return 0;
  double tn, tf;
  Roots(A, B, D, &tn, &tf);
  SideRecord(&hits[0], o, l, tn, PRIM_HIT_ENTER, c, sn, zmax);
  SideRecord(&hits[1], o, l, tf, PRIM_HIT_LEAVE, c, sn, zmax);
  double z0 = hits[0].localPos.z, z1 = hits[1].localPos.z;
  if (z0 > 0.0 && z1 > 0.0 && ((z0 < zmin && z1 < zmin) || (z0 > zmax && z1 > zmax))) return 0;
  PrimHit list[5];
  int count;
  if (SideCandidates(hits, zmin, zmax, list, &count)) return FinishCapped(list, count, o, hits);
  if (l->z != 0.0) {
    double caps[2] = {zmax, zmin};
    for (int i = 0; i < 2; i++) {
      double t = (caps[i] - o->z) / l->z;
      Vector p = VAddScaled(o, l, t);
      double len = sqrt(VDot(&p, &p));
      if (len > 0.0 && p.z / len > c) CapRecord(&list[count++], o, l, t, i == 0 ? 1.0 : -1.0);
    }
  }
  return FinishCapped(list, count, o, hits);
}

static int CylinderStep(const PrimObj *s, const Vector *o, const Vector *l, PrimHit *hits) {
  double r = s->size[0], zmin = s->zmin, zmax = s->zmax;
  double A = l->x * l->x + l->y * l->y;
  double B = 2.0 * (l->x * o->x + l->y * o->y);
  double C = o->x * o->x + o->y * o->y - r * r;
  double D = B * B - 4.0 * A * C;
  if (!(D > 0.0)) return 0;
  double tn, tf;
  Roots(A, B, D, &tn, &tf);
  if (tn > 0.0) {
    SideRecord(&hits[0], o, l, tn, PRIM_HIT_ENTER, 1.0, 0.0, zmax);
  } else if (tf <= 0.0) {
    return 0;
  } else {
    SideRecord(&hits[0], o, l, tn, PRIM_HIT_ENTER, 1.0, 0.0, zmax);
    if (!(hits[0].localPos.z <= zmin)) OriginRecord(&hits[0], o);
    hits[0].u = hits[0].v = 0.0;
  }
  SideRecord(&hits[1], o, l, tf, PRIM_HIT_LEAVE, 1.0, 0.0, zmax);
  double z0 = hits[0].localPos.z, z1 = hits[1].localPos.z;
  PrimHit list[5];
  int count;
  if (SideCandidates(hits, zmin, zmax, list, &count)) return FinishCapped(list, count, o, hits);
  int tryCap[2] = {z0 > zmax || z1 > zmax, z0 < zmin || z1 < zmin};
  double caps[2] = {zmax, zmin};
  for (int i = 0; i < 2; i++) {
    if (!tryCap[i] || l->z == 0.0) continue;
    double t = (caps[i] - o->z) / l->z;
    if (!(t > 0.0)) continue;
    Vector p = VAddScaled(o, l, t);
    if (sqrt(p.x * p.x + p.y * p.y) < r) CapRecord(&list[count++], o, l, t, i == 0 ? 1.0 : -1.0);
  }
  return FinishCapped(list, count, o, hits);
}

/* ---- Intersection ---------------------------------------------------------- */

static int32_t IntersectAt(const PrimObj *s, const float pos[3], const Vector *origin,
                           const Vector *dir, PrimHit *hits, int32_t withMiddle) {
  Vector p;
  LoadF3(&p, pos);
  Vector d = VSub(origin, &p);
  double along = VDot(dir, &d);
  if (VDot(&d, &d) - along * along > (double)s->radiusSq) return 0;
  memset(hits, 0, sizeof(PrimHit) * (withMiddle ? 3 : 2));
  Vector o = d, l = *dir;
  if (s->rotated) {
    o = MatrixApply(&s->ixfrm, &d);
    l = MatrixApply(&s->ixfrm, dir);
  }
  int n;
  switch (s->type) {
    case PRIM_PLANE: n = PlaneStep(s, &o, &l, hits); break;
    case PRIM_SPHERE: n = SphereStep(s, &o, &l, hits); break;
    case PRIM_CONE: n = ConeStep(s, &o, &l, hits); break;
    case PRIM_CYLINDER: n = CylinderStep(s, &o, &l, hits); break;
    case PRIM_CUBE: n = CubeStep(s, &o, &l, hits); break;
    default: n = 0; break;
  }
  if (n == 0) return 0;
  if (n == 2) {
    if (hits[0].t > hits[1].t) {
      PrimHit t = hits[0];
      hits[0] = hits[1];
      hits[1] = t;
    }
    if (hits[0].t > 0.0) {
      hits[0].kind = PRIM_HIT_ENTER;
    } else {
      hits[0].t = 0.0;
      hits[0].kind = PRIM_HIT_INSIDE;
    }
    if (hits[1].t > 0.0) hits[1].kind = PRIM_HIT_LEAVE;
  }
  if (withMiddle) {
    PrimHit m;
    memset(&m, 0, sizeof m);
    m.kind = PRIM_HIT_MIDDLE;
    m.t = (hits[0].t + hits[1].t) / 2.0;
    m.localPos.x = (hits[0].localPos.x + hits[1].localPos.x) / 2.0;
    m.localPos.y = (hits[0].localPos.y + hits[1].localPos.y) / 2.0;
    m.localPos.z = (hits[0].localPos.z + hits[1].localPos.z) / 2.0;
    m.localNormal = l;
    hits[2] = hits[1];
    hits[1] = m;
    double span = hits[2].t - hits[0].t;
    for (int i = 0; i < 3; i++) hits[i].span = span;
    n++;
  }
  for (int i = 0; i < n; i++) {
    PrimHit *h = &hits[i];
    h->solid = const_cast<PrimObj *>(s);
    h->index = s->index;
    h->worldPos = VAddScaled(origin, dir, h->t);
    h->worldNormal = s->rotated ? MatrixApply(&s->nxfrm, &h->localNormal) : h->localNormal;
  }
  return n;
}

int32_t PrimObjIntersect(const PrimObj *solid, const Vector *origin, const Vector *dir,
                         PrimHit hits[], int32_t withMiddle) {
  return IntersectAt(solid, solid->position, origin, dir, hits, withMiddle);
}

int32_t PrimObjIntersectM(const PrimObj *solid, const Vector *origin, const Vector *dir,
                          float time, PrimHit hits[], int32_t withMiddle) {
  if (time == 0.0f) return IntersectAt(solid, solid->position, origin, dir, hits, withMiddle);
  float pos[3];
  for (int k = 0; k < 3; k++) pos[k] = solid->position[k] + solid->velocity[k] * time;
  return IntersectAt(solid, pos, origin, dir, hits, withMiddle);
}

/* ---- List form -------------------------------------------------------------- */

void PrimObjToSSubObj(SSubObj *entry, PrimObj *solid) {
  for (int k = 0; k < 3; k++) {
    entry->box[k] = solid->boxMin[k];
    entry->box[k + 3] = solid->boxMax[k];
  }
  entry->solid = solid;
}

int SSubObjHitCompare(const void *a, const void *b) {
  double ta = static_cast<const PrimHit *>(a)->t, tb = static_cast<const PrimHit *>(b)->t;
  return ta > tb ? 1 : (ta < tb ? -1 : 0);
}

int32_t SSubObjListIntersect(SSubObj *const entries[], const Vector *origin, const Vector *dir,
                             PrimHit out[], int32_t withMiddle, int32_t usePrimitives) {
  int32_t total = 0;
  for (int i = 0; entries[i]; i++) {
    const SSubObj *e = entries[i];
    PrimHit *h = out + total;
    int32_t n;
    if (usePrimitives) {
      if (!e->solid) continue;
      n = PrimObjIntersect(e->solid, origin, dir, h, withMiddle);
    } else {
      /* A cube over exactly the entry's box, alive for this entry only;
      ** its records name the entry's solid. */
      PrimObj cube;
      memset(&cube, 0, sizeof cube);
      cube.type = PRIM_CUBE;
      MatrixIdent(&cube.xfrm);
      MatrixIdent(&cube.ixfrm);
      for (int k = 0; k < 3; k++) {
        cube.position[k] = (float)(((double)e->box[k] + e->box[k + 3]) / 2.0);
        cube.size[k] = (float)(((double)e->box[k + 3] - e->box[k]) / 2.0);
      }
      RefreshBounds(&cube);
      n = PrimObjIntersect(&cube, origin, dir, h, withMiddle);
      for (int j = 0; j < n; j++) {
        h[j].solid = e->solid;
        h[j].index = e->solid ? e->solid->index : 0;
      }
    }
    total += n;
  }
  if (total > 1) qsort(out, (size_t)total, sizeof(PrimHit), SSubObjHitCompare);
  return total;
}
