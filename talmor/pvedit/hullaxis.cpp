/*
** Measurements of finished convex hulls: the enclosing rectangle (the
** diameter's, or a smaller one on a hull edge at either end of it) in plane
** coordinates, as a rotation or carried back to 3-D; the same for the
** points and the UVs of one polygon; and the best-fit plane of mesh points.
*/
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/planefit.h>
#include <brevik/polytest.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/pvmath.h"

namespace {

struct HullPt {
  double u, v;
};

/* The rectangle on the hull edge from a to b: its area; +infinity and an
** empty rectangle for a zero edge. */
double EdgeRect(const HullPt *h, uint32_t m, uint32_t a, uint32_t b, HullRect *out) {
  Vector dir = {h[b].u - h[a].u, h[b].v - h[a].v, 0.0};
  if (!VNormalize(&dir)) {
    memset(out, 0, sizeof *out);
    return INFINITY;
  }
  Vector unitU = {1.0, 0.0, 0.0};
  double angle = AngleVectors(&dir, &unitU);
  if (dir.y > 0.0)
    angle = -angle;
  Matrix2D rot, back;
  Matrix2DIdent(&rot);
  Matrix2DRotate(&rot, angle);
  Matrix2DIdent(&back);
  Matrix2DRotate(&back, -angle);
  BBox box;
  for (uint32_t k = 0; k < m; k++) {
    double in[2] = {h[k].u - h[a].u, h[k].v - h[a].v}, q[2];
    Matrix2DMultiply(q, &rot, in);
    Vector p = {q[0], q[1], 0.0};
    if (k)
      BBoxExpand(&box, &p);
    else
      BBoxInit(&box, &p);
  }
  BBoxSetExtent(&box);
  double c[2];
  Matrix2DMultiply(c, &back, box.centre);
  out->centre[0] = c[0] + h[a].u;
  out->centre[1] = c[1] + h[a].v;
  double eu = box.extent[0], ev = box.extent[1];
  if (ev <= eu) {
    out->length = eu;
    out->width = ev;
    out->axis[0] = dir.x;
    out->axis[1] = dir.y;
  } else {
    out->length = ev;
    out->width = eu;
    out->axis[0] = -dir.y;
    out->axis[1] = dir.x;
  }
  if (out->axis[1] < 0.0) {
    out->axis[0] = -out->axis[0];
    out->axis[1] = -out->axis[1];
  }
  out->found = 1;
  return out->length * out->width;
}

/* Places a plane axis in 3-D: the 2-D vector on the projection's in-plane axes, carried back. */
void PlaneToWorld(const AxisTest *at, const double *plane, double depth, double *out) {
  double c[3];
  c[at->uAxis] = plane[0];
  c[at->vAxis] = plane[1];
  c[at->axis] = depth;
  Vector in = {c[0], c[1], c[2]}, r = in;
  if (at->flags & AXISTEST_ROTATED) {
    Matrix inverse;
    if (MatrixInvert(&inverse, &at->toPlane))
      MatrixMultiply(&r, &inverse, &in);
  }
  out[0] = r.x;
  out[1] = r.y;
  out[2] = r.z;
}

void DestroyHullAction(void *hull) { ConvexHullDestroy((ConvexHull *)hull); }

/* A started private hull, destroyed when the caller's frame ends either way; raises 0x80000002. */
ConvexHull *ArmedHull() {
  ConvexHull *hull = ConvexHullCreate();
  if (!hull)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyHullAction, hull);
  ConvexHullStart(hull);
  return hull;
}

}  // namespace

/*
** ConvexHullRect: takes (finished hull, rectangle out); the rectangle
** search.  Uses a stack array of the hull points up to 256 of them, else a
** heap copy; without memory for that copy the diameter rectangle alone is
** not formed either: no rectangle.  Raises nothing.
*/
void ConvexHullRect(ConvexHull *hull, HullRect *rect) {
  rect->found = 0;
  rect->axis[0] = rect->axis[1] = 0.0;
  rect->length = rect->width = 0.0;
  uint32_t n = hull ? hull->points.count : 0;
  if (n < 2)
    return;
  ConvexHullPoint **pts = (ConvexHullPoint **)hull->points.elements;
  if (n == 2) {
    double du = pts[1]->u - pts[0]->u, dv = pts[1]->v - pts[0]->v;
    double d = sqrt(du * du + dv * dv);
    if (!(d > 0.0))
      return;
    rect->centre[0] = (pts[0]->u + pts[1]->u) * 0.5;
    rect->centre[1] = (pts[0]->v + pts[1]->v) * 0.5;
    rect->axis[0] = du / d;
    rect->axis[1] = dv / d;
    rect->length = d;
    rect->found = 1;
    return;
  }
  uint32_t m = 0;
  for (ConvexHullPoint *p = hull->hull; p; p = p->next)
    m++;
  if (m < 2)
    return;
  HullPt local[256];
  HullPt *h = local;
  if (m > 256) {
    h = (HullPt *)AllocHeap(m * sizeof *h);
    if (!h)
      return;
  }
  uint32_t k = 0;
  for (ConvexHullPoint *p = hull->hull; p; p = p->next, k++)
    h[k] = {p->u, p->v};
  uint32_t bi = 0, bj = 1;
  double best = -1.0;
  for (uint32_t i = 0; i < m; i++)
    for (uint32_t j = i + 1; j < m; j++) {
      double du = h[j].u - h[i].u, dv = h[j].v - h[i].v, d2 = du * du + dv * dv;
      if (d2 > best) {
        best = d2;
        bi = i;
        bj = j;
      }
    }
  double d = sqrt(best);
  if (DCompare(d, 0.0) != 0) {
    HullRect r;
    r.found = 1;
    r.centre[0] = (h[bi].u + h[bj].u) * 0.5;
    r.centre[1] = (h[bi].v + h[bj].v) * 0.5;
    r.axis[0] = (h[bj].u - h[bi].u) / d;
    r.axis[1] = (h[bj].v - h[bi].v) / d;
    if (r.axis[1] < 0.0) {
      r.axis[0] = -r.axis[0];
      r.axis[1] = -r.axis[1];
    }
    r.length = d;
    double smax = 0.0, smin = 0.0;
    for (uint32_t q = 0; q < m; q++) {
      double s = (h[q].u - r.centre[0]) * r.axis[1] - (h[q].v - r.centre[1]) * r.axis[0];
      if (s > smax)
        smax = s;
      if (s < smin)
        smin = s;
    }
    r.width = smax - smin;
    double area = r.length * r.width;
    const uint32_t ends[2] = {bi, bj};
    for (uint32_t e = 0; e < 2; e++) {
      uint32_t kk = ends[e];
      const uint32_t others[2] = {(kk + 1) % m, (kk + m - 1) % m};
      for (uint32_t o = 0; o < 2; o++) {
        HullRect c;
        double a = EdgeRect(h, m, kk, others[o], &c);
        if (a < area) {
          area = a;
          r = c;
        }
      }
    }
    if (DCompare(r.length, r.width) == 0) {
      BBox box;
      for (uint32_t q = 0; q < m; q++) {
        Vector p = {h[q].u, h[q].v, 0.0};
        if (q)
          BBoxExpand(&box, &p);
        else
          BBoxInit(&box, &p);
      }
      BBoxSetExtent(&box);
      if (DCompare(box.extent[0], box.extent[1]) == 0 && DCompare(box.extent[0], r.length) == 0) {
        r.axis[0] = 0.0;
        r.axis[1] = 1.0;
      } else if (fabs(r.axis[0]) > fabs(r.axis[1])) {
        double t = r.axis[0];
        r.axis[0] = r.axis[1];
        r.axis[1] = t;
      }
    }
    *rect = r;
  }
  if (h != local)
    FreeHeap(h, m * sizeof *h);
}

/*
** ConvexHullMajorAxis: takes (finished hull; centre u, v, axis u, v,
** length, width out, all required); 1 with the rectangle written, 0 with
** nothing written.  Raises nothing.
*/
int32_t ConvexHullMajorAxis(ConvexHull *hull, double *centreU, double *centreV, double *axisU,
                            double *axisV, double *length, double *width) {
  HullRect r;
  ConvexHullRect(hull, &r);
  if (!r.found)
    return 0;
  *centreU = r.centre[0];
  *centreV = r.centre[1];
  *axisU = r.axis[0];
  *axisV = r.axis[1];
  *length = r.length;
  *width = r.width;
  return 1;
}

/*
** ConvexHullGetMatrix: takes (finished hull, mode 0 u / 1 v / 2 the nearer
** axis; centre u, v and matrix out); the rotation turning the rectangle's
** axis onto the target axis (the identity without a rectangle, the centre
** then not written).  Raises nothing.
*/
void ConvexHullGetMatrix(ConvexHull *hull, int32_t mode, double *centreU, double *centreV,
                         Matrix2D *matrix) {
  HullRect r;
  ConvexHullRect(hull, &r);
  if (r.found) {
    *centreU = r.centre[0];
    *centreV = r.centre[1];
  }
  Vector axis = {r.axis[0], r.axis[1], 0.0}, t = {0.0, 0.0, 0.0};
  int onV = mode == 1 || (mode == 2 && fabs(axis.y) >= fabs(axis.x));
  double comp = onV ? axis.y : axis.x;
  (onV ? t.y : t.x) = comp < 0.0 ? -1.0 : 1.0;
  double angle = r.found ? AngleVectors(&t, &axis) : 0.0;
  if (axis.x * t.y - t.x * axis.y < 0.0)
    angle = -angle;
  Matrix2DIdent(matrix);
  Matrix2DRotate(matrix, angle);
}

/*
** ConvexHullMajorAxis3D: takes (finished hull; centre[3], normal[3],
** axis[3], length, width out, each may be null); the rectangle carried
** back through the hull's projection.  Raises nothing.
*/
void ConvexHullMajorAxis3D(ConvexHull *hull, double *centre, double *normal, double *axis,
                           double *length, double *width) {
  HullRect r;
  ConvexHullRect(hull, &r);
  const double zero[2] = {0.0, 0.0};
  if (axis)
    PlaneToWorld(&hull->projection, r.axis, 0.0, axis);
  if (normal)
    PlaneToWorld(&hull->projection, zero, 1.0, normal);
  if (centre) {
    double sum[3] = {0.0, 0.0, 0.0};
    uint32_t n = 0;
    for (ConvexHullPoint *p = hull->hull; p; p = p->next, n++)
      for (int c = 0; c < 3; c++)
        sum[c] += p->position[c];
    for (int c = 0; c < 3; c++)
      centre[c] = n ? sum[c] / n : 0.0;
  }
  if (length)
    *length = r.length;
  if (width)
    *width = r.width;
}

/*
** ConvexHullPolygonAxis: takes (mesh, polygon; normal[3], axis[3] out, and
** length, width out or null).  Arms the private hull's destruction;
** 0x80000002 passes to the caller's frame with nothing written.
*/
void ConvexHullPolygonAxis(Mesh *mesh, Polygon *polygon, double *normal, double *axis,
                           double *length, double *width) {
  const float *gnf = MeshPolyGeoNormal(MeshGNValidate(mesh), polygon);
  double gn[3] = {gnf ? gnf[0] : 0.0, gnf ? gnf[1] : 0.0, gnf ? gnf[2] : 0.0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ConvexHull *hull = ArmedHull();
  for (uint32_t k = 0; k < polygon->vertexCount; k++) {
    const float *p = MeshVertexPosV(mesh, polygon->vertices[k]);
    if (p)
      ConvexHullAppendPosF(hull, p, NULL);
  }
  if (!ConvexHullDone(hull)) {
    Vector n = {gn[0], gn[1], gn[2]}, t = {0.0, 1.0, 0.0};
    if (AxisMaxExtent(&n) == 1) {
      int h, v;
      AxisGetViewPlane(1, &h, &v);
      t = {0.0, 0.0, 0.0};
      (&t.x)[v] = 1.0;
    }
    memcpy(normal, gn, sizeof gn);
    axis[0] = t.y * n.z - t.z * n.y;
    axis[1] = t.z * n.x - t.x * n.z;
    axis[2] = t.x * n.y - t.y * n.x;
    if (length)
      *length = 0.0;
    if (width)
      *width = 0.0;
  } else {
    ConvexHullMajorAxis3D(hull, NULL, normal, axis, length, width);
    if (normal[0] * gn[0] + normal[1] * gn[1] + normal[2] * gn[2] < 0.0)
      for (int c = 0; c < 3; c++)
        normal[c] = -normal[c];
  }
  CkptEnd();
}

/*
** ConvexHullUVPolygonAxis: takes (map, polygon; centre u, v, axis u, v out,
** length, width out or null).  Arms the private hull's destruction;
** 0x80000002 passes to the caller's frame with nothing written.
*/
void ConvexHullUVPolygonAxis(VMap *map, Polygon *polygon, double *centreU, double *centreV,
                             double *axisU, double *axisV, double *length, double *width) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ConvexHull *hull = ArmedHull();
  const float *first = NULL;
  for (uint32_t k = 0; k < polygon->vertexCount; k++) {
    const float *uv = VMapEval(map, polygon->vertices[k], polygon);
    if (!uv)
      continue;
    if (!first)
      first = uv;
    ConvexHullAppend(hull, uv[0], uv[1], NULL);
  }
  HullRect r;
  r.found = 0;
  if (ConvexHullDone(hull))
    ConvexHullRect(hull, &r);
  if (r.found) {
    *centreU = r.centre[0];
    *centreV = r.centre[1];
    *axisU = r.axis[0];
    *axisV = r.axis[1];
  } else {
    /* Fewer than two distinct values: the first one, no direction, no extent. */
    *centreU = first ? first[0] : 0.0;
    *centreV = first ? first[1] : 0.0;
    *axisU = *axisV = 0.0;
    r.length = r.width = 0.0;
  }
  if (length)
    *length = r.length;
  if (width)
    *width = r.width;
  CkptEnd();
}

/*
** PlaneFitFromVertices: takes (mesh, count, points; centre[3] and normal[3]
** out, each may be null); the fit of the points' float positions (points
** without one are left out), whatever the fit reports; 1.  Raises nothing.
*/
int32_t PlaneFitFromVertices(Mesh *mesh, uint32_t count, Vertex *const *vertices, double *centre,
                             double *normal) {
  PlaneFit fit;
  PlaneFitStart(&fit);
  for (uint32_t i = 0; i < count; i++) {
    const float *p = MeshVertexPosV(mesh, vertices[i]);
    if (!p)
      continue;
    FVector f = {p[0], p[1], p[2]};
    PlaneFitAddPosF(&fit, &f);
  }
  PlaneFitDone(&fit);
  if (centre) {
    centre[0] = fit.centre.x;
    centre[1] = fit.centre.y;
    centre[2] = fit.centre.z;
  }
  if (normal) {
    normal[0] = fit.normal.x;
    normal[1] = fit.normal.y;
    normal[2] = fit.normal.z;
  }
  return 1;
}
