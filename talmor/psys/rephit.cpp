/*
** Ray hits against a replicator's replicas: every replica's prototype
** tested in the replica's own space, the nearest hit kept.
*/
#include <math.h>
#include <string.h>

#include <brevik/bbox.h>
#include <brevik/ckpt.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>

#include "talmor/eval.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mesh.h"
#include "talmor/psys.h"
#include "talmor/pvmath.h"
#include "talmor/tsurf.h"
#include "psysint.h"

#define TYPE_MESH 4

/*
** RayBoxFaceHit: see psysint.h.  Of the faces met at t > 0 inside the box
** the nearest is taken (the face order +X, -X, +Y, -Y, +Z, -Z breaks
** ties): the first face in that order alone would be the exit face of a
** ray coming from the negative side, as far as the box is deep.
*/
int32_t RayBoxFaceHit(const BBox *box, const double origin[3], const double direction[3], double *distance,
                      double normal[3]) {
  int32_t found = 0;
  double best = 0.0;
  int bestFace = 0;
  for (int face = 0; face < 6; face++) {
    const int axis = face / 2;
    const double sign = face % 2 ? -1.0 : 1.0;
    const double dn = direction[axis] * sign;
    if (dn == 0.0)
      continue;
    const double plane = sign > 0 ? box->maximum[axis] : box->minimum[axis];
    const double t = ((plane - origin[axis]) * sign) / dn;
    if (!(t > 0.0) || (found && !(t < best)))
      continue;
    int inside = 1;
    for (int k = 0; k < 3 && inside; k++) {
      if (k == axis)
        continue;
      const double p = origin[k] + t * direction[k];
      inside = p >= box->minimum[k] && p <= box->maximum[k];
    }
    if (!inside)
      continue;
    found = 1, best = t, bestFace = face;
  }
  if (!found)
    return 0;
  *distance = best;
  normal[0] = normal[1] = normal[2] = 0.0;
  normal[bestFace / 2] = bestFace % 2 ? -1.0 : 1.0;
  return 1;
}

typedef struct HitState {
  CineEval *eval;
  int32_t mode, flags, boundsOnly;
  Vector origin, direction; /* world */
  int32_t hit;
  CineItem *item;
  float key;
  double distance;
  double vector[3];
  void *element;
  double values[2];
} HitState;

static void Keep(HitState *s, CineItem *item, float key, double t, const double v[3], void *element) {
  if (s->hit && !(t < s->distance))
    return;
  s->hit = 1;
  s->item = item;
  s->key = key;
  s->distance = t;
  memcpy(s->vector, v, sizeof s->vector);
  s->element = element;
}

/*
** ReplicaHitVisitor: the ray taken into the replica's space, its prototype
** tested there.  The distance is measured along the unit direction in that
** space; it is taken back to the ray's own units (divided by the length of
** the direction the inverse matrix gives) before it is compared, so that a
** scaled replica does not win with a shorter local distance.
*/
static int32_t ReplicaHitVisitor(void *data, const Vector *p, const Matrix *M, const ReplicaInfo *info,
                                 CineItem *prototype) {
  HitState *s = (HitState *)data;
  if (!prototype)
    return 0;
  if (CineItemTestType(prototype, 7)) {
    prototype = IInstGetSource(prototype);
    if (!prototype)
      return 0;
  }
  Matrix inverse;
  if (!MatrixInvert(&inverse, M))
    return 0;
  Vector d, o;
  double dd[3], od[3];
  for (int r = 0; r < 3; r++) {
    dd[r] = inverse.m[r][0] * s->direction.x + inverse.m[r][1] * s->direction.y + inverse.m[r][2] * s->direction.z;
    const double rel[3] = {s->origin.x - p->x, s->origin.y - p->y, s->origin.z - p->z};
    od[r] = inverse.m[r][0] * rel[0] + inverse.m[r][1] * rel[1] + inverse.m[r][2] * rel[2];
  }
  const double length = sqrt(dd[0] * dd[0] + dd[1] * dd[1] + dd[2] * dd[2]);
  if (!(length > 0.0))
    return 0;
  for (int k = 0; k < 3; k++)
    dd[k] /= length;
  d.x = dd[0], d.y = dd[1], d.z = dd[2];
  o.x = od[0], o.y = od[1], o.z = od[2];
  double t = 0.0, v[3] = {0, 0, 0};
  if (CineItemTestType(prototype, TYPE_MESH)) {
    Mesh *mesh = IMeshAutoMesh(prototype);
    if (!mesh)
      return 0;
    if (s->boundsOnly) {
      BBox *box = MeshBBGroupAVBBox(mesh);
      if (box && RayBoxFaceHit(box, od, dd, &t, v))
        Keep(s, prototype, info->key, t / length, v, NULL);
    } else {
      Vector n;
      Polygon *hit = MeshHitTestByRay(mesh, 14, 0, s->mode, s->flags, &o, &d, NULL, &t, &n, NULL, NULL);
      if (hit) {
        v[0] = n.x, v[1] = n.y, v[2] = n.z;
        Keep(s, prototype, info->key, t / length, v, hit);
      }
    }
  } else if (TriGroupItemType() > 0 && CineItemTestType(prototype, TriGroupItemType())) {
    TriGroup *group = TriGroupFromItem(prototype, CineEvalAction(s->eval));
    if (!group)
      return 0;
    if (s->boundsOnly) {
      BBox box;
      if (TriGroupBound(group, &box) && RayBoxFaceHit(&box, od, dd, &t, v))
        Keep(s, prototype, info->key, t / length, v, NULL);
    } else {
      TriSurf *surface = NULL;
      uint32_t triangle = 0;
      double u = 0, w = 0;
      if (TriGroupHitTestByRay(group, s->mode, 1, od, dd, &surface, &triangle, &t, &u, &w, v)) {
        Keep(s, prototype, info->key, t / length, v, surface);
        s->values[0] = triangle;
      }
    }
  } else if (gPSys.replicatorType > 0 && CineItemTestType(prototype, gPSys.replicatorType)) {
    Matrix4 T;
    Matrix4Ident(&T);
    Matrix4SetSubMatrix(&T, M, 1);
    Matrix4SetTranslation(&T, p);
    ReplicatorEnumerateLocal(prototype, s->eval, 0, &T, ReplicaHitVisitor, s, NULL);
  }
  return 0;
}

/* ReplicatorHitTestByRay: see psys.h. */
CineItem *ReplicatorHitTestByRay(CineItem *replicator, CineEval *eval, int32_t mode, int32_t flags,
                                 int32_t boundsOnly, const double origin[3], const double direction[3],
                                 double *distance, double position[3]) {
  if (!replicator || !eval || !origin || !direction)
    return NULL;
  HitState s;
  memset(&s, 0, sizeof s);
  s.eval = eval;
  s.mode = mode, s.flags = flags, s.boundsOnly = boundsOnly;
  s.origin.x = origin[0], s.origin.y = origin[1], s.origin.z = origin[2];
  s.direction.x = direction[0], s.direction.y = direction[1], s.direction.z = direction[2];
  Matrix4 I;
  Matrix4Ident(&I);
  ReplicatorEnumerateLocal(replicator, eval, 0, &I, ReplicaHitVisitor, &s, NULL);
  if (!s.hit)
    return NULL;
  if (distance)
    *distance = s.distance;
  if (position)
    for (int k = 0; k < 3; k++)
      position[k] = origin[k] + s.distance * direction[k];
  return s.item;
}
