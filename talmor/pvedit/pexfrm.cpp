/*
** Transformed points: the transformed copy of a point, welded to its own
** image when the transform leaves it (nearly) in place, merged with a
** searched point near its image, or made anew; and points moved to their
** images.  A point's morph offsets and absolute positions are transformed
** with it, so that morph targets follow the copy.
**
** Nothing here opens a checkpoint frame: failures pass to the caller's frame.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/pvmath.h"

namespace {

constexpr int32_t kMaxDim = 32;

/* Moves v of the edit mesh to its image with its morph offsets and absolute positions. */
void TransformStep(PolEdit *e, VPosSource *src, Vertex *v, PolEditXfrmFunc fn, void *data) {
  Mesh *mesh = e->mesh;
  float xf[3], base[3];
  VPosPositionF(e->vpos, mesh, v, xf);
  fn(data, e->vpos, v, xf);
  VPosPositionF(e->vpos, mesh, v, base);
  PolEditVMapValidate(e);
  if (src) {
    uint32_t n = VMapCount(mesh, VMAP_MORF);
    for (uint32_t i = 0; i < n; i++) {
      VMap *m = PolEditVMapTranslate(e, VMapByIndex(mesh, VMAP_MORF, (int32_t)i));
      if (!m)
        continue;
      VPosMORF(e->vpos, src, m);
      float m0[3], m1[3], now[3], was[3];
      VPosPositionF(e->vpos, mesh, v, m0);
      memcpy(m1, m0, sizeof m1);
      fn(data, e->vpos, v, m1);
      for (int k = 0; k < 3; k++) {
        now[k] = m1[k] - xf[k];
        was[k] = m0[k] - base[k];
      }
      if (!FVecEqual(now, was, 3))
        VMapSet(m, v, now);
    }
    n = VMapCount(mesh, VMAP_SPOT);
    for (uint32_t i = 0; i < n; i++) {
      VMap *m = PolEditVMapTranslate(e, VMapByIndex(mesh, VMAP_SPOT, (int32_t)i));
      if (!m)
        continue;
      VPosSPOT(e->vpos, src, m);
      float s1[3];
      VPosPositionF(e->vpos, mesh, v, s1);
      fn(data, e->vpos, v, s1);
      if (!FVecEqual(s1, xf, 3))
        VMapSet(m, v, s1);
    }
    VPosBase(e->vpos, src);
  }
  if (!FVecEqual(xf, base, 3))
    MeshVertexSetF(mesh, v, xf);
}

/* The mark guard of both merge tests: with a mask, a candidate must carry one of its bits. */
int32_t MarkRefuses(const PolEdit *e, const Vertex *v) {
  return e->xfrmMergeMark && !(v->hdr.marks & e->xfrmMergeMark);
}

}  // namespace

extern "C" {

/*
** PolEditXfrmMergeTest: takes (candidate, its position, position, test
** record); non-zero when the squared distance (in float) is within the
** record's squared weld distance, the mark guard passed.
*/
int32_t PolEditXfrmMergeTest(void *candidate, const float *c, const float *p, void *record) {
  const PolEditXfrmTest *r = (const PolEditXfrmTest *)record;
  if (MarkRefuses(r->edit, (const Vertex *)candidate))
    return 0;
  float d2 = 0.0f;
  for (int k = 0; k < 3; k++) {
    float d = c[k] - p[k];
    d2 += d * d;
  }
  return (double)d2 <= r->distance2;
}

/*
** PolEditXfrmNearTest: takes (candidate, its position, position, test
** record); non-zero when on each axis the difference lies strictly within
** ten relative tolerances of the larger magnitude, the mark guard passed.
*/
int32_t PolEditXfrmNearTest(void *candidate, const float *c, const float *p, void *record) {
  const PolEditXfrmTest *r = (const PolEditXfrmTest *)record;
  if (MarkRefuses(r->edit, (const Vertex *)candidate))
    return 0;
  for (int k = 0; k < 3; k++) {
    double tol = 10.0 * DTolerance(fmax(fabs((double)c[k]), fabs((double)p[k])));
    double d = (double)(c[k] - p[k]);
    if (!(-tol < d && d < tol))
      return 0;
  }
  return 1;
}

/* PolEditSetXfrmMergeMark: takes (context, mask); stores it. */
void PolEditSetXfrmMergeMark(PolEdit *e, uint32_t mask) { e->xfrmMergeMark = mask; }

/* PolEditNewXfrmPos: takes (context, point, transform, data); moves the point to its image. */
void PolEditNewXfrmPos(PolEdit *e, Vertex *v, PolEditXfrmFunc fn, void *data) {
  MeshICValidate(e->mesh);
  VPosSource *src = VPosPush(e->vpos);
  TransformStep(e, src, v, fn, data);
  if (src)
    VPosPop(e->vpos);
}

/*
** PolEditNewXfrmPosVFunc: takes (context, point, transform, data, value
** function or null, value setter or null, their data); as
** PolEditNewXfrmPos, then each corner and continuous value of the point's
** maps (not positions, morphs, absolute positions or edge maps; only
** continuous values of maps with flag 0x1) offered to the function, and a
** changed one stored through the setter or the map.  Maps of more than 32
** components are left out.
*/
void PolEditNewXfrmPosVFunc(PolEdit *e, Vertex *v, PolEditXfrmFunc fn, void *data,
                            PolEditXfrmValueFunc valueFn, PolEditXfrmSetFunc setter,
                            void *valueData) {
  MeshIC *ic = MeshICValidate(e->mesh);
  VPosSource *src = VPosPush(e->vpos);
  TransformStep(e, src, v, fn, data);
  if (valueFn) {
    uint32_t count = 0;
    Polygon **around = ic ? MeshICPolygonList(ic, v, &count) : NULL;
    uint32_t maps = VMapCount(e->mesh, 0);
    for (uint32_t i = 0; i < maps; i++) {
      VMap *m = VMapByIndex(e->mesh, 0, (int32_t)i);
      uint32_t type = VMapType(m);
      if (!m || type == VMAP_MORF || type == VMAP_OPOS || type == VMAP_SPOT ||
          (VMapFlags(m) & VMAPT_EDGE))
        continue;
      int32_t dim = VMapDimension(m);
      if (dim < 0 || dim > kMaxDim)
        continue;
      m = PolEditVMapTranslate(e, m);
      if (src)
        VPosVMap(e->vpos, src, m);
      float copy[kMaxDim];
      if (!(VMapFlags(m) & VMAPT_POINTONLY)) {
        for (uint32_t k = 0; k < count; k++) {
          const float *stored = VMapPGet(m, v, around[k]);
          if (!stored)
            continue;
          memcpy(copy, stored, (size_t)dim * sizeof(float));
          valueFn(valueData, e->vpos, m, v, around[k], copy);
          if (FVecEqual(copy, stored, dim))
            continue;
          if (setter)
            setter(valueData, e->vpos, m, v, around[k], copy);
          else
            VMapPSet(m, v, around[k], copy);
        }
      }
      const float *stored = VMapGet(m, v);
      if (stored) {
        memcpy(copy, stored, (size_t)dim * sizeof(float));
        valueFn(valueData, e->vpos, m, v, NULL, copy);
        if (!FVecEqual(copy, stored, dim)) {
          if (setter)
            setter(valueData, e->vpos, m, v, NULL, copy);
          else
            VMapSet(m, v, copy);
        }
      }
      if (src)
        VPosVMap(e->vpos, src, NULL);
    }
  }
  if (src)
    VPosPop(e->vpos);
}

/*
** PolEditAddXfrmVertex: takes (context, mesh, source point, transform,
** data, weld flag, weld distance); the point standing for the transformed
** copy (see the header).
*/
Vertex *PolEditAddXfrmVertex(PolEdit *e, Mesh *m, Vertex *v, PolEditXfrmFunc fn, void *data,
                             int32_t weld, double distance) {
  if (weld) {
    VPosSource *src = VPosPush(e->vpos);
    float p0[3], p1[3];
    VPosPositionF(e->vpos, m, v, p0);
    memcpy(p1, p0, sizeof p1);
    fn(data, e->vpos, v, p1);
    if (src)
      VPosPop(e->vpos);
    int32_t welds = 1;
    for (int k = 0; k < 3 && welds; k++) {
      double d = (double)(p0[k] - p1[k]);
      if (distance > 0.0) {
        welds = fabs(d) < distance;
      } else {
        double tol = 10.0 * DTolerance(fmax(fabs((double)p0[k]), fabs((double)p1[k])));
        welds = -tol < d && d < tol;
      }
    }
    if (welds) {
      float mid[3];
      for (int k = 0; k < 3; k++)
        mid[k] = (p0[k] + p1[k]) * 0.5f;
      MeshVertexSetF(e->mesh, v, mid);
      return v;
    }
  }
  if (e->searchMode) {
    VPosSource *src = VPosPush(e->vpos);
    float p[3];
    VPosPositionF(e->vpos, m, v, p);
    fn(data, e->vpos, v, p);
    if (src)
      VPosPop(e->vpos);
    PolEditXfrmTest record = {e, distance * distance};
    if (weld && distance > 0.0) {
      Vertex *q =
          (Vertex *)VerxTreeSearch(e->verxTable->root, p, 0, PolEditXfrmMergeTest, &record);
      if (q) {
        float qp[3], mid[3];
        MeshVertexPosF(e->mesh, q, qp);
        for (int k = 0; k < 3; k++)
          mid[k] = (qp[k] + p[k]) * 0.5f;
        MeshVertexSetF(e->mesh, q, mid);
        if (e->xfrmMergeMark)
          MeshMarkVertex(q, (e->xfrmMergeMark & 0xFFFFu) << 16);
        return q;
      }
    } else {
      Vertex *q =
          (Vertex *)VerxTreeSearch(e->verxTable->root, p, 0, PolEditXfrmNearTest, &record);
      if (q)
        return q;
    }
  }
  const float *start = NULL;
  if (v->hdr.mesh == e->baseMesh && e->pointPositions)
    start = MeshPPosition(e->pointPositions, v);
  if (!start)
    start = MeshVertexPosV(m, v);
  if (!start)
    start = MeshVertexPosV(v->hdr.mesh, v);
  double at[3] = {0.0, 0.0, 0.0};
  if (start)
    at[0] = start[0], at[1] = start[1], at[2] = start[2];
  Vertex *made = PolEditMakeVertex(e, at);
  PolEditVMapValidate(e);
  VMapMerge(made, v);
  MeshICValidate(e->mesh);
  VPosSource *src = VPosPush(e->vpos);
  TransformStep(e, src, made, fn, data);
  if (src)
    VPosPop(e->vpos);
  PolEditJoinSearch(e, made);
  return made;
}

}  // extern "C"
