/*
** The render geometry of curve bins (modes 2 and 3): every curve polygon
** of the bin is walked as the polyline of its tessellated points, trimmed
** to the record's start-end portion and sent to the soup as a strand (a
** line strip whose vertices carry the unit tangent as their normal) or as
** a tube (a ring of `sides` vertices around every point, joined by
** triangles and closed by a cap at either end).
**
** The portion is measured in arc length: a point belongs to it when the
** length of the polyline up to the point, as a fraction of the whole, lies
** in [start, end], and its "plen" is that fraction rescaled to [0, 1].  An
** end at or before the start is an empty portion.
**
** The motion of a curve vertex comes from the end-of-shutter mesh when the
** record has one (the same polygon generated there), else from the
** record's offsets; under motion with a blend mesh at the end of the
** shutter, curves send nothing.  A reference mesh other than the sampled
** one gives the reference positions (floats 3-5).
**
** Not yet complete: 'rOBJ' reference positions.
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "imesh/imeshint.h"
#include "mesh/meshint.h"
#include "talmor/grad.h"
#include "talmor/poly.h"

namespace {

#define HIDE_TAG 0x48494445u
#define MAX_DESCRIPTORS 40
#define POLY_MARK_HIDDEN 0x8000u

struct CurveContext {
  SurfaceBinRecord *bin;
  MeshRenderRecord *record;
  XObject soup;
  Mesh *mesh;
  PolyVBuf *indexBuf, *allBuf, *endBuf, *refBuf;
  PolyVBufAttr indexAttr[1], endAttr[1], refAttr[1];
  PolyVBufAttr attr[MAX_DESCRIPTORS];
  const float *endData, *refData;
  Mesh *endMesh; /* a blend mesh is destroyed with the call */
  int32_t blend, noRefPos;
  int32_t offsets[MAX_DESCRIPTORS], dims[MAX_DESCRIPTORS];
  const float *grabbed[MAX_DESCRIPTORS];
  int32_t count;
  int32_t maxPrims, maxVerts;
  int32_t radOffset, plenOffset, partIDOffset, uvOffset;
  uint32_t vertexSize;
  float *scratch, *ring; /* the point's vertex, and a ring vertex made from it */
  uint32_t *ringPrev, *ringCur;
  int32_t sides, motion;
  uint32_t running;
  MeshIndexTable *index;
};

inline void Raise(KxResult r) { IMesh_Raise(r); }

uint32_t SendVertex(CurveContext *c, const float *v) {
  uint32_t index = 0;
  Raise(TBX_CALL(TBXSOUP, TbxSoup, c->soup, Vertex)(c->soup, v, &index));
  return index;
}
void SendPolygon(CurveContext *c, uint32_t i, uint32_t j, uint32_t k) {
  Raise(TBX_CALL(TBXSOUP, TbxSoup, c->soup, Polygon)(c->soup, i, j, k));
}

/* Position of point i of the polygon just generated (descriptor 0, doubles). */
void Point(const CurveContext *c, int32_t i, double out[3]) {
  const float *f = c->grabbed[0] + (size_t)i * 3;
  out[0] = f[0], out[1] = f[1], out[2] = f[2];
}

double Distance(const double a[3], const double b[3]) {
  const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

/* A zero step within the float tolerance: the point adds no length. */
int32_t ZeroStep(double step) { return FCompare((float)step, 0.0f) == 0; }

/*
** Scratch of point i: every descriptor's values, the reference position,
** then the position rule and the motion: towards the point's end-of-shutter
** position when there is end data, else the record's offsets.
*/
void Fill(CurveContext *c, int32_t i) {
  float *v = c->scratch;
  memset(v, 0, c->vertexSize * sizeof(float));
  for (int32_t d = 0; d < c->count; d++)
    if (c->grabbed[d])
      memcpy(v + c->offsets[d], c->grabbed[d] + (size_t)i * c->dims[d],
             (size_t)c->dims[d] * sizeof(float));
  if (c->refData)
    memcpy(v + 3, c->refData + (size_t)i * 3, 3 * sizeof(float));
  IMesh_PlaceVertex(v, c->record, c->noRefPos, c->endData ? c->endData + (size_t)i * 3 : NULL,
                    c->endData && c->blend, c->motion);
}

/* The polygon's end-of-shutter and reference data, generated and grabbed (n points). */
void GenerateShutterAndReference(CurveContext *c, Polygon *p, int32_t n) {
  c->endData = c->refData = NULL;
  if (c->endBuf && c->endAttr[0].buffer) {
    PolyVBufResetCount(c->endBuf);
    PolyVBufGenPoly(p, c->endBuf);
    c->endData = (const float *)AVBGrab(c->endAttr[0].buffer, 0, (uint32_t)n);
    AVBDrop(c->endAttr[0].buffer);
  }
  if (c->refBuf && c->refAttr[0].buffer) {
    PolyVBufResetCount(c->refBuf);
    PolyVBufGenPoly(p, c->refBuf);
    c->refData = (const float *)AVBGrab(c->refAttr[0].buffer, 0, (uint32_t)n);
    AVBDrop(c->refAttr[0].buffer);
  }
}

/*
** A frame axis perpendicular to t, carried over from the previous point when
** it has one.  A carried axis the curve turned onto (parallel to t) has no
** part left perpendicular to t: a new axis is chosen as at the first point,
** or the ring would collapse onto its centre.
*/
void CarryFrame(FVector *n, const FVector *t) {
  if (n->x != 0.0f || n->y != 0.0f || n->z != 0.0f) {
    VOrthogonalizeF(n, t);
    if (n->x * n->x + n->y * n->y + n->z * n->z < 1e-12f)
      *n = FVector{0.0f, 0.0f, 0.0f};
  }
  if (n->x == 0.0f && n->y == 0.0f && n->z == 0.0f) {
    const FVector axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const FVector &a : axes)
      if (fabsf(a.x * t->x + a.y * t->y + a.z * t->z) < 1.0f) {
        *n = a;
        break;
      }
    VOrthogonalizeF(n, t);
  }
  VNormalizeF(n);
}

FVector RingDirection(const FVector &n, const FVector &t, double angle) {
  const FVector b = {n.y * t.z - n.z * t.y, n.z * t.x - n.x * t.z, n.x * t.y - n.y * t.x};
  const float ca = (float)cos(angle), sa = (float)sin(angle);
  FVector d = {n.x * ca + b.x * sa, n.y * ca + b.y * sa, n.z * ca + b.z * sa};
  VNormalizeF(&d);
  return d;
}

/* The frames of one polygon's tube, carried from point to point. */
struct TubeFrames {
  FVector normal, refNormal;
};

/* Sends the ring of the point in c->scratch; joins it to the previous ring or caps the start. */
void TubeRing(CurveContext *c, const TubeFrames &f, const FVector &u, double rotation,
              double t, float r, int32_t first) {
  const float *v = c->scratch;
  float *w = c->ring;
  const FVector tangent = {v[6], v[7], v[8]};
  const int32_t s = c->sides;
  for (int32_t j = 0; j < s; j++) {
    const double a = 2.0 * M_PI * (rotation + (double)j / (s - 1));
    const FVector d = RingDirection(f.normal, tangent, a);
    const FVector e = RingDirection(f.refNormal, u, a);
    memcpy(w, v, c->vertexSize * sizeof(float));
    const float dv[3] = {d.x, d.y, d.z}, ev[3] = {e.x, e.y, e.z};
    for (int k = 0; k < 3; k++) {
      w[k] = v[k] + r * dv[k];
      w[3 + k] = v[3 + k] + r * ev[k];
      w[6 + k] = dv[k];
    }
    if (c->uvOffset >= 0) {
      const FVector e1 = RingDirection(f.refNormal, u, 2.0 * M_PI * (rotation + (double)(j + 1) / (s - 1)));
      const float uv[8] = {(float)t,         (float)j / (float)(s - 1), tangent.x, tangent.y,
                           tangent.z,        r * (e1.x - e.x),          r * (e1.y - e.y),
                           r * (e1.z - e.z)};
      const uint32_t room = c->vertexSize - (uint32_t)c->uvOffset;
      memcpy(w + c->uvOffset, uv, (room < 8 ? room : 8) * sizeof(float));
    }
    const uint32_t index = SendVertex(c, w);
    c->ringPrev[j] = first ? index : c->ringCur[j];
    c->ringCur[j] = index;
  }
  if (!first) {
    for (int32_t k = 0; k + 1 < s; k++) {
      const int32_t k1 = (k + 1) % s;
      SendPolygon(c, c->ringPrev[k1], c->ringPrev[k], c->ringCur[k]);
      SendPolygon(c, c->ringPrev[k1], c->ringCur[k], c->ringCur[k1]);
    }
  }
}

/* A cap vertex at the point's centre, its normal along sign times the tangent, and its fan. */
void TubeCap(CurveContext *c, float sign) {
  float *w = c->ring;
  memcpy(w, c->scratch, c->vertexSize * sizeof(float));
  for (int k = 6; k < 9; k++)
    w[k] = sign * w[k];
  const uint32_t centre = SendVertex(c, w);
  for (int32_t k = 0; k + 1 < c->sides; k++) {
    const uint32_t a = c->ringCur[k], b = c->ringCur[(k + 1) % c->sides];
    if (sign < 0)
      SendPolygon(c, a, b, centre);
    else
      SendPolygon(c, b, a, centre);
  }
}

/*
** The visitor of curve bins: one curve polygon as a strand or a tube; 1
** (the walk goes on).  A failure of the soup is raised.
*/
int32_t CurvePolygonEmit(void *data, Polygon *p) {
  CurveContext *c = (CurveContext *)data;
  SurfaceBinRecord *b = c->bin;
  MeshRenderRecord *r = c->record;
  if ((c->motion && c->blend) || !p->type || !(p->type->flags & POLYTYPE_CURVE) ||
      (p->hdr.marks & POLY_MARK_HIDDEN))
    return 1;
  if (PTagGet(p, HIDE_TAG))
    return 1;
  int32_t n = 0;
  if (!IMesh_PolyFill(p, c->indexBuf, c->indexAttr, c->allBuf, c->maxPrims, c->maxVerts,
                      "CurvePolygonEmit:", &n))
    return 1;
  for (int32_t d = 0; d < c->count; d++) {
    c->grabbed[d] = c->attr[d].buffer ? (const float *)AVBGrab(c->attr[d].buffer, 0, (uint32_t)n)
                                      : NULL;
    if (c->attr[d].buffer)
      AVBDrop(c->attr[d].buffer);
  }
  if (!c->grabbed[0])
    return 1;
  GenerateShutterAndReference(c, p, n);
  float partID = 0.0f;
  if (c->partIDOffset && c->index)
    partID = (float)Jitter(12, 34, MeshPolygonPart(c->index, p));

  const double S = r->curveStart, E = r->curveEnd;
  if (E <= S)
    return 1; /* an empty portion, whatever the start */
  double L = 0.0;
  double a[3], q[3];
  for (int32_t i = 1; i < n; i++) {
    Point(c, i - 1, a);
    Point(c, i, q);
    L += Distance(a, q);
  }
  if (n < 2)
    L = 1.0;
  if (!(L > 0.0) || ZeroStep(L))
    return 1;

  const int32_t tube = b->mode == 3;
  const double span = E - S;
  const double slack = 1e-9;
  TubeFrames frames;
  memset(&frames, 0, sizeof frames);
  int32_t sent = 0;
  uint32_t firstIndex = 0;
  double walked = 0.0; /* length up to the current point */
  double prev[3], here[3], next[3];
  Point(c, 0, prev);
  for (int32_t i = 0; i < n; i++) {
    Point(c, i, here);
    const double behind = i > 0 ? Distance(prev, here) : 0.0;
    walked += behind;
    memcpy(prev, here, sizeof prev);
    const double u = i == n - 1 ? 1.0 : walked / L;
    if (u < S - slack)
      continue;
    if (u > E + slack)
      break;
    /* A point that adds no length to the curve (it repeats the one before) sends nothing. */
    if (i > 0 && ZeroStep(behind / L))
      continue;
    const int32_t first = sent == 0;
    /* The last point in range: no later point that adds length lies within the portion. */
    int32_t last = 1;
    double ahead = walked;
    for (int32_t j = i + 1; j < n; j++) {
      double pj[3], pk[3];
      Point(c, j - 1, pk);
      Point(c, j, pj);
      ahead += Distance(pk, pj);
      if (ZeroStep(Distance(pk, pj) / L))
        continue;
      last = (j == n - 1 ? 1.0 : ahead / L) > E + slack;
      break;
    }
    Fill(c, i);
    float *v = c->scratch;
    /* The unit tangent: towards the next point at the first point in range, else from the one before. */
    double tan[3];
    if (first && i + 1 < n) {
      for (int32_t j = i + 1; j < n; j++) {
        Point(c, j, next);
        if (!ZeroStep(Distance(here, next) / L))
          break;
      }
      for (int k = 0; k < 3; k++)
        tan[k] = next[k] - here[k];
    } else {
      /* With no earlier point (only a curve of one point could get here) the tangent is zero. */
      double back[3] = {here[0], here[1], here[2]};
      for (int32_t j = i - 1; j >= 0; j--) {
        Point(c, j, back);
        if (!ZeroStep(Distance(back, here) / L))
          break;
      }
      for (int k = 0; k < 3; k++)
        tan[k] = here[k] - back[k];
    }
    FVector T = {(float)tan[0], (float)tan[1], (float)tan[2]};
    VNormalizeF(&T);
    v[6] = T.x, v[7] = T.y, v[8] = T.z;
    const double t = (u - S) / span;
    const double tc = t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t;
    float radius = r->radius;
    if (r->radiusGrad)
      radius = (float)(r->radius * GradStackEvaluate((const GradStack *)r->radiusGrad, tc));
    if (c->radOffset)
      v[c->radOffset] = radius;
    if (c->plenOffset)
      v[c->plenOffset] = (float)tc;
    if (c->partIDOffset)
      v[c->partIDOffset] = partID;
    if (!tube) {
      const uint32_t index = SendVertex(c, v);
      if (first)
        firstIndex = index;
    } else {
      /* Reference tangent: towards the next point, or from the one before at the polyline's
         end; a curve of one point has neither, and its reference tangent is zero. */
      double a0[3], a1[3];
      Point(c, i + 1 < n ? i : i > 0 ? i - 1 : i, a0);
      Point(c, i + 1 < n ? i + 1 : i, a1);
      FVector U = {(float)(a1[0] - a0[0]), (float)(a1[1] - a0[1]), (float)(a1[2] - a0[2])};
      VNormalizeF(&U);
      CarryFrame(&frames.normal, &T);
      CarryFrame(&frames.refNormal, &U);
      const double rotation =
          r->rotationGrad ? GradStackEvaluate((const GradStack *)r->rotationGrad, tc) : 0.0;
      TubeRing(c, frames, U, rotation, tc, radius, first);
      if (first)
        TubeCap(c, -1.0f);
      if (last)
        TubeCap(c, 1.0f);
    }
    sent++;
    if (last)
      break;
  }
  if (!tube && sent > 0) {
    TBX_CALL(TBXSOUP, TbxSoup, c->soup, Connect)(c->soup, 1);
    for (int32_t k = 0; k + 1 < sent; k++)
      SendPolygon(c, firstIndex + (uint32_t)k, firstIndex + (uint32_t)k + 1, firstIndex + (uint32_t)k);
    TBX_CALL(TBXSOUP, TbxSoup, c->soup, Connect)(c->soup, 2);
  }
  c->running += (uint32_t)n;
  return 1;
}

/* The counting pass: the largest primitive and vertex counts of the curve polygons. */
int32_t SizeVisit(void *data, Polygon *p) {
  CurveContext *c = (CurveContext *)data;
  if (!p->type || !(p->type->flags & POLYTYPE_CURVE))
    return 1;
  PolyVBufResetCount(c->indexBuf);
  PolyVBufCountPoly(p, c->indexBuf);
  if (c->indexAttr[0].primCursor > c->maxPrims)
    c->maxPrims = c->indexAttr[0].primCursor;
  if (c->indexAttr[0].vertexCursor > c->maxVerts)
    c->maxVerts = c->indexAttr[0].vertexCursor;
  return 1;
}

void DestroyBufArm(void *p) { PolyVBufDestroy((PolyVBuf *)p); }
void FreeArm(void *p, size_t size) { FreeHeap(p, size); }
void EndBuffersArm(void *p) {
  CurveContext *c = (CurveContext *)p;
  for (int32_t d = 0; d < c->count; d++)
    IMesh_EndBuffer(&c->attr[d], 1);
  IMesh_EndBuffer(&c->endAttr[0], 1);
  IMesh_EndBuffer(&c->refAttr[0], 1);
  IMesh_EndBuffer(&c->indexAttr[0], 0);
}
void DestroyMeshArm(void *p) { MeshDestroy((Mesh *)p); }

typedef uint32_t (*TvSizeF)(XObject);
typedef KxResult (*TvByIndexF)(XObject, int32_t, uint32_t *, const char **, uint32_t *);

/* The offsets of the computed features, and a wire descriptor for every feature naming a map. */
void Describe(CurveContext *c, XObject desc) {
  const uint32_t features = desc ? XCOM_METHOD(desc, TVERTEX_SLOT_COUNT, TvSizeF)(desc) : 0;
  for (uint32_t f = 4; f < features; f++) {
    uint32_t code = 0, offset = 0;
    const char *name = NULL;
    if (KX_FAILED(XCOM_METHOD(desc, TVERTEX_SLOT_INDEX, TvByIndexF)(desc, (int32_t)f, &code, &name,
                                                                     &offset)) ||
        !name || !*name || offset >= c->vertexSize)
      continue;
    if (code == TBX_FEATURE_BASE) {
      if (!strcmp(name, "rad"))
        c->radOffset = (int32_t)offset;
      else if (!strcmp(name, "plen"))
        c->plenOffset = (int32_t)offset;
      else if (!strcmp(name, "partID"))
        c->partIDOffset = (int32_t)offset;
      continue;
    }
    if (code == TBX_FEATURE_TXUV && c->uvOffset < 0)
      c->uvOffset = (int32_t)offset;
    VMap *map = VMapFindPublic(c->mesh, code, name, 0);
    if (!map || VMapDimension(map) <= 0 || offset + (uint32_t)VMapDimension(map) > c->vertexSize ||
        c->count >= MAX_DESCRIPTORS)
      continue;
    PolyVBufAttr *a = &c->attr[c->count];
    a->mode = POLYVB_WIRE;
    a->kind = POLYVB_VMAP;
    a->vmap = map;
    c->offsets[c->count] = (int32_t)offset;
    c->dims[c->count] = VMapDimension(map);
    c->count++;
  }
}

}  // namespace

/*
** IMesh_SampleCurves: the Sample of a curve bin (modes 2 and 3): sends the
** strands or tubes of the bin's curve polygons in mesh to the soup as one
** segment.  The caller holds the mesh's meta-data lock.  Raises the soup's
** failures (the buffers and scratch made here are armed).
*/
void IMesh_SampleCurves(SurfaceBinRecord *b, Mesh *mesh, Mesh *ref, XObject soup) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshRenderRecord *r = b->record;
  CurveContext *c = (CurveContext *)StdAlloc(sizeof *c);
  memset((void *)c, 0, sizeof *c);
  CkptArm2PS(1, FreeArm, c, sizeof *c);
  c->bin = b;
  c->record = r;
  c->soup = soup;
  c->mesh = mesh;
  c->uvOffset = -1;
  c->motion = (r->stateFlags.load(std::memory_order_relaxed) & MRR_MOTION) != 0;
  c->sides = r->sides < 3 ? 3 : r->sides;
  c->vertexSize = 12;
  XObject desc = b->vertexObject;
  if (desc) {
    const uint32_t size = XCOM_METHOD(desc, TVERTEX_SLOT_SIZE, TvSizeF)(desc);
    if (size > c->vertexSize)
      c->vertexSize = size;
  }
  /* The points' positions go to the reference slot (3-5) when the reference mesh is the
  ** sampled one; the position rule moves them. */
  c->noRefPos = ref == mesh;
  c->attr[0].mode = POLYVB_WIRE;
  c->attr[0].kind = POLYVB_POSITION;
  c->offsets[0] = c->noRefPos ? 3 : 0;
  c->dims[0] = 3;
  c->count = 1;
  Describe(c, desc);
  if (c->partIDOffset)
    c->index = MeshIndexValidate(mesh);
  const size_t floats = c->vertexSize * sizeof(float);
  c->scratch = (float *)StdAlloc(floats);
  CkptArm2PS(1, FreeArm, c->scratch, floats);
  c->ring = (float *)StdAlloc(floats);
  CkptArm2PS(1, FreeArm, c->ring, floats);
  const size_t rings = (size_t)c->sides * sizeof(uint32_t);
  c->ringPrev = (uint32_t *)StdAlloc(rings);
  CkptArm2PS(1, FreeArm, c->ringPrev, rings);
  c->ringCur = (uint32_t *)StdAlloc(rings);
  CkptArm2PS(1, FreeArm, c->ringCur, rings);

  c->indexAttr[0].mode = POLYVB_WIRE;
  c->indexAttr[0].kind = POLYVB_OUTLINE;
  CkptArm1(1, EndBuffersArm, c);
  c->indexBuf = PolyVBufCreate(mesh, c->indexAttr, 1);
  CkptArm1(1, DestroyBufArm, c->indexBuf);
  c->allBuf = PolyVBufCreate(mesh, c->attr, c->count);
  CkptArm1(1, DestroyBufArm, c->allBuf);
  /* The end of the shutter: the end mesh generates the same polygons; a blend mesh sends
  ** nothing under motion. */
  if ((c->endMesh = IMesh_ShutterEnd(r, &c->blend)) != NULL) {
    if (c->blend)
      CkptArm1(1, DestroyMeshArm, c->endMesh);
    else {
      c->endAttr[0].mode = POLYVB_WIRE;
      c->endAttr[0].kind = POLYVB_POSITION;
      c->endBuf = PolyVBufCreate(c->endMesh, c->endAttr, 1);
      CkptArm1(1, DestroyBufArm, c->endBuf);
    }
  }
  if (!c->noRefPos) {
    c->refAttr[0].mode = POLYVB_WIRE;
    c->refAttr[0].kind = POLYVB_POSITION;
    c->refBuf = PolyVBufCreate(ref, c->refAttr, 1);
    CkptArm1(1, DestroyBufArm, c->refBuf);
  }

  IMesh_WalkBin(b, ref, NULL, SizeVisit, c);
  if (c->maxPrims > 0 && c->maxVerts > 0 &&
      TBX_CALL(TBXSOUP, TbxSoup, soup, Segment)(soup, 1, 3) == 0) {
    for (PolyVBuf *buf : {c->allBuf, c->endBuf, c->refBuf})
      if (buf) {
        PolyVBufSetCount(buf, c->maxPrims, c->maxVerts);
        PolyVBufAllocate(buf, AVB_CLASS_HYBRID);
      }
    for (int32_t d = 0; d < c->count; d++)
      if (c->attr[d].buffer)
        AVBUpdateBegin(c->attr[d].buffer, 0);
    for (PolyVBufAttr *a : {&c->endAttr[0], &c->refAttr[0]})
      if (a->buffer)
        AVBUpdateBegin(a->buffer, 0);
    IMesh_WalkBin(b, ref, NULL, CurvePolygonEmit, c);
  }
  CkptEnd();
}
