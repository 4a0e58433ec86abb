/*
** Interpolated points: a point on an edge (a mid point) or inside a polygon
** (a face point), found again or made, and given the interpolated value of
** every vertex map of the edit mesh, so that a cut or a fill leaves texture
** coordinates, weights, colours, morphs and edge values continuous.
**
** Values are held in fixed buffers of 32 floats on the stack: no memory is
** allocated per map.  Maps of more than 32 components do not fit them and
** are left out, so the new point gets no value in them.  Nothing here opens
** a checkpoint frame: failures pass to the caller's frame.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/hash.h>
#include <brevik/zone.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/pvmath.h"

namespace {

constexpr int32_t kMaxDim = 32;
/* The type flag of maps whose unset values count as the zero vector. */
constexpr uint32_t kUnsetZero = VMAPT_PLUGIN;
const float kZero[kMaxDim] = {};

/* The per-variant parts of the mid-point algorithm. */
struct MidCall {
  Vertex *given; /* PolEditSetMidVertex's point, or null */
  PolEditValueObserverFunc observer;
  void *observerData;
  PolEditMidValueFunc valueFunc;
  void *valueData;
};

/* out = p + (q - p) t per component: the difference in float, the sum in double. */
void Lerp(const float *p, const float *q, double t, int32_t dim, float *out) {
  for (int32_t k = 0; k < dim; k++)
    out[k] = (float)((double)p[k] + (double)(q[k] - p[k]) * t);
}

/* The same with one end missing and counting as zero. */
void LerpZero(const float *p, const float *q, double t, int32_t dim, float *out) {
  for (int32_t k = 0; k < dim; k++)
    out[k] = p ? (float)((double)p[k] * (1.0 - t)) : (float)((double)q[k] * t);
}

/* The mesh a point's position is read in: the data mesh for its own family, else its own. */
Mesh *ReadMesh(Mesh *mesh, Vertex *v) {
  return mesh && MeshInstRoot(v->hdr.mesh) == MeshInstRoot(mesh) ? mesh : v->hdr.mesh;
}

int32_t DefaultEdgePos(void *data, VPos *vpos, Vertex *a, Vertex *b, double t, double *out) {
  Mesh *mesh = (Mesh *)data;
  double pa[3], pb[3];
  VPosPosition(vpos, ReadMesh(mesh, a), a, pa);
  VPosPosition(vpos, ReadMesh(mesh, b), b, pb);
  for (int k = 0; k < 3; k++)
    out[k] = pa[k] + (pb[k] - pa[k]) * t;
  return 1;
}

int32_t DefaultFacePos(void *data, VPos *vpos, Polygon *p, const double *w, double *out) {
  double scale = *(const double *)data;
  out[0] = out[1] = out[2] = 0.0;
  for (uint32_t k = 0; k < p->vertexCount; k++) {
    double q[3];
    VPosPosition(vpos, p->hdr.mesh, p->vertices[k], q);
    double f = (w ? w[k] : 1.0) * scale;
    for (int c = 0; c < 3; c++)
      out[c] += q[c] * f;
  }
  return 1;
}

/* The hash mode's point of (a, b, t): an entry in either direction, else a new one. */
Vertex *MidByHash(PolEdit *e, Vertex *a, Vertex *b, double t, const double *p) {
  PolEditMidEntry key;
  key.a = a;
  key.b = b;
  uint32_t h = PolEditMidHash(&key);
  for (PolEditMidEntry *m = (PolEditMidEntry *)HashLookupDB(e->midHash, h); m; m = m->link) {
    if (m->a == a && m->b == b && DCompare(t, m->t) == 0)
      return m->mid;
    if (m->a == b && m->b == a && DCompare(1.0 - t, m->t) == 0)
      return m->mid;
  }
  PolEditMidEntry *m = (PolEditMidEntry *)BZAlloc(e->midZone);
  m->a = a;
  m->b = b;
  m->t = t;
  m->mid = PolEditMakeVertex(e, p);
  HashAdd(e->midHash, m);
  return m->mid;
}

/* Whether a and b follow each other in the polygon, either way (the last before the first). */
int32_t Consecutive(const Polygon *p, const Vertex *a, const Vertex *b) {
  uint32_t n = p->vertexCount;
  for (uint32_t i = 0; i < n; i++) {
    const Vertex *x = p->vertices[i], *y = p->vertices[(i + 1) % n];
    if ((x == a && y == b) || (x == b && y == a))
      return 1;
  }
  return 0;
}

/* An end's continuous value counts when it equals each of its corner values (flag 1: always). */
const float *Usable(VMap *m, MeshIC *ic, Vertex *x, int32_t dim, uint32_t flags) {
  const float *g = VMapGet(m, x);
  if (!g || (flags & VMAPT_POINTONLY) || !ic)
    return g;
  uint32_t count = 0;
  Polygon **around = MeshICPolygonList(ic, x, &count);
  for (uint32_t i = 0; i < count; i++) {
    const float *c = VMapPGet(m, x, around[i]);
    if (c && !FVecEqual(c, g, dim))
      return NULL;
  }
  return g;
}

/* The edge map's values of (a, b) onto (a, v) and (v, b), and of (b, a) onto (b, v) and (v, a). */
void SplitEdgeValues(VMap *m, Vertex *a, Vertex *b, Vertex *v, int32_t dim, uint32_t flags) {
  float value[kMaxDim];
  const float *ab = VMapEGet(m, a, b);
  if (ab || (flags & kUnsetZero)) {
    memcpy(value, ab ? ab : kZero, (size_t)dim * sizeof(float));
    VMapESet(m, a, v, value);
    VMapESet(m, v, b, value);
  }
  const float *ba = VMapEGet(m, b, a);
  if (ba || (flags & kUnsetZero)) {
    memcpy(value, ba ? ba : kZero, (size_t)dim * sizeof(float));
    VMapESet(m, b, v, value);
    VMapESet(m, v, a, value);
  }
}

/* The value function's look at an interpolated value, between pointing the source at the map and back. */
void Rewrite(PolEdit *e, VPosSource *src, const MidCall *call, VMap *m, Vertex *a, Vertex *b,
             Polygon *p, double t, float *value) {
  if (!call->valueFunc)
    return;
  if (src)
    VPosVMap(e->vpos, src, m);
  call->valueFunc(call->valueData, e->vpos, m, a, b, p, t, value);
  if (src)
    VPosVMap(e->vpos, src, NULL);
}

void Observe(const MidCall *call, const float *atA, const float *atB, VMap *m, Polygon *p) {
  if (call->observer)
    call->observer(call->observerData, atA, atB, m, p);
}

/* A morph or absolute map's value of v: the position function read through the map. */
template <class Pos>
void PositionValue(PolEdit *e, VPosSource *src, VMap *m, Vertex *v, const double *pos, Pos again) {
  if (!src)
    return;
  uint32_t type = VMapType(m);
  if (type == VMAP_MORF)
    VPosMORF(e->vpos, src, m);
  else
    VPosSPOT(e->vpos, src, m);
  double q[3];
  again(q);
  VPosBase(e->vpos, src);
  if (DVecEqual(q, pos, 3))
    return;
  float value[3];
  for (int k = 0; k < 3; k++)
    value[k] = type == VMAP_MORF ? (float)(q[k] - pos[k]) : (float)q[k];
  VMapSet(m, v, value);
}

/* The value step of a mid point v of (a, b) at t, map by map. */
void MidValues(PolEdit *e, VPosSource *src, const MidCall *call, Vertex *v, Vertex *a, Vertex *b,
               double t, const double *pos, PolEditEdgePosFunc fn, void *data, MeshIC *ic) {
  int32_t same = a->hdr.mesh == e->baseMesh && b->hdr.mesh == e->baseMesh;
  PolEditVMapValidate(e);
  uint32_t maps = VMapCount(e->mesh, 0);
  for (uint32_t i = 0; i < maps; i++) {
    VMap *m = VMapByIndex(e->mesh, 0, (int32_t)i);
    uint32_t type = VMapType(m);
    if (!m || type == VMAP_OPOS || type == VMAP_PICK)
      continue;
    int32_t dim = VMapDimension(m);
    if (dim < 0 || dim > kMaxDim)
      continue;
    m = PolEditVMapTranslate(e, m);
    uint32_t flags = VMapFlags(m);
    if (type == VMAP_MORF || type == VMAP_SPOT) {
      PositionValue(e, src, m, v, pos, [&](double *q) { fn(data, e->vpos, a, b, t, q); });
      continue;
    }
    if (flags & VMAPT_EDGE) {
      SplitEdgeValues(m, a, b, v, dim, flags);
      continue;
    }
    float value[kMaxDim];
    if (!same) {
      const float *va = VMapEval(m, a, e->polygon), *vb = VMapEval(m, b, e->polygon);
      if (va && vb)
        Lerp(va, vb, t, dim, value);
      else if ((va || vb) && (flags & kUnsetZero))
        LerpZero(va, vb, t, dim, value);
      else
        continue;
      Rewrite(e, src, call, m, a, b, e->polygon, t, value);
      VMapAssign(m, v, e->polygon, value);
      Observe(call, va ? va : kZero, vb ? vb : kZero, m,
              e->polygon && VMapPGet(m, v, e->polygon) ? e->polygon : NULL);
      continue;
    }
    /* Both ends of the base mesh: continuous values first, then the corners. */
    float cont[kMaxDim];
    int32_t hasCont = 0;
    const float *ga = Usable(m, ic, a, dim, flags), *gb = Usable(m, ic, b, dim, flags);
    if (ga && gb) {
      Lerp(ga, gb, t, dim, cont);
      VMapSet(m, v, cont);
      hasCont = 1;
      Observe(call, ga, gb, m, NULL);
    } else if (flags & kUnsetZero) {
      hasCont = 1;
      if (!ga && !gb) {
        memset(cont, 0, sizeof cont);
      } else {
        LerpZero(ga, gb, t, dim, cont);
        Observe(call, ga ? ga : kZero, gb ? gb : kZero, m, NULL);
        VMapSet(m, v, cont);
      }
    }
    uint32_t count = 0;
    Polygon **around = ic ? MeshICPolygonList(ic, a, &count) : NULL;
    for (uint32_t k = 0; k < count; k++) {
      Polygon *p = around[k];
      const float *ea = VMapEval(m, a, p), *eb = VMapEval(m, b, p);
      if (!ea || !eb || !Consecutive(p, a, b))
        continue;
      float r[kMaxDim];
      float ca[kMaxDim], cb[kMaxDim];
      memcpy(ca, ea, (size_t)dim * sizeof(float));
      memcpy(cb, eb, (size_t)dim * sizeof(float));
      Lerp(ca, cb, t, dim, r);
      Rewrite(e, src, call, m, a, b, p, t, r);
      if (!hasCont) {
        VMapSet(m, v, r);
        memcpy(cont, r, (size_t)dim * sizeof(float));
        hasCont = 1;
        Observe(call, ca, cb, m, NULL);
      } else if (!FVecEqual(r, cont, dim)) {
        VMapPSet(m, v, p, r);
        Observe(call, ca, cb, m, p);
      }
    }
  }
}

/*
** 1 when the edit mesh has a map that may hold corner values a mid point
** takes: not positions, morphs or selections, nor a map of point values
** only or of edge values.  Only those read the point-polygon table, which
** would otherwise be rebuilt over the whole mesh after every cut.
*/
int32_t HasCornerMaps(PolEdit *e) {
  uint32_t maps = VMapCount(e->mesh, 0);
  for (uint32_t i = 0; i < maps; i++) {
    VMap *m = VMapByIndex(e->mesh, 0, (int32_t)i);
    uint32_t type = VMapType(m);
    if (m && type != VMAP_OPOS && type != VMAP_PICK && type != VMAP_MORF && type != VMAP_SPOT &&
        !(VMapFlags(m) & (VMAPT_POINTONLY | VMAPT_EDGE)))
      return 1;
  }
  return 0;
}

/* The mid-point algorithm shared by the four operations. */
Vertex *MidVertex(PolEdit *e, const MidCall *call, Vertex *a, Vertex *b, double t,
                  PolEditEdgePosFunc fn, void *data) {
  if (!fn) {
    fn = DefaultEdgePos;
    data = e->mesh;
  }
  /* The point-polygon table serves corner values only: a mesh without such
     maps would rebuild it for nothing after every new polygon. */
  MeshIC *ic = HasCornerMaps(e) ? MeshICValidate(e->mesh) : NULL;
  VPosSource *src = VPosPush(e->vpos);
  double pos[3];
  fn(data, e->vpos, a, b, t, pos);
  Vertex *v;
  int32_t values = 1;
  if (call->given) {
    v = call->given;
    MeshVertexSet(e->mesh, v, pos);
  } else if (e->searchMode && (e->searchMode & POLEDIT_SEARCH_MIDHASH)) {
    if (t == 0.0 || t == 1.0) {
      /* An end itself: nothing lies between to be interpolated onto it. */
      v = t == 0.0 ? a : b;
      values = 0;
    } else {
      v = MidByHash(e, a, b, t, pos);
    }
  } else {
    v = PolEditNewVertex(e, pos);
  }
  if (values)
    MidValues(e, src, call, v, a, b, t, pos, fn, data, ic);
  if (src)
    VPosPop(e->vpos);
  return v;
}

}  // namespace

extern "C" {

/* PolEditAddMidVertex: takes (context, a, b, t, position function or null, data); see the header. */
Vertex *PolEditAddMidVertex(PolEdit *e, Vertex *a, Vertex *b, double t, PolEditEdgePosFunc fn,
                            void *data) {
  MidCall call = {};
  return MidVertex(e, &call, a, b, t, fn, data);
}

/* PolEditSetMidVertex: takes (context, point or null, a, b, t, function, data); see the header. */
Vertex *PolEditSetMidVertex(PolEdit *e, Vertex *vertex, Vertex *a, Vertex *b, double t,
                            PolEditEdgePosFunc fn, void *data) {
  MidCall call = {};
  call.given = vertex;
  return MidVertex(e, &call, a, b, t, fn, data);
}

/* PolEditAddMidVertexIVal: as PolEditAddMidVertex, telling the observer of each stored value. */
Vertex *PolEditAddMidVertexIVal(PolEdit *e, Vertex *a, Vertex *b, double t, PolEditEdgePosFunc fn,
                                void *data, PolEditValueObserverFunc observer, void *observerData) {
  MidCall call = {};
  call.observer = observer;
  call.observerData = observerData;
  return MidVertex(e, &call, a, b, t, fn, data);
}

/* PolEditAddMidVertexVFunc: as PolEditAddMidVertex, the value function rewriting corner values. */
Vertex *PolEditAddMidVertexVFunc(PolEdit *e, Vertex *a, Vertex *b, double t,
                                 PolEditEdgePosFunc fn, void *data, PolEditMidValueFunc valueFunc,
                                 void *valueData) {
  MidCall call = {};
  call.valueFunc = valueFunc;
  call.valueData = valueData;
  return MidVertex(e, &call, a, b, t, fn, data);
}

/*
** PolEditAddFaceVertex: takes (context, polygon, weights or null, face
** position function or null, its data); the point at the weighted centre
** with each map's weighted value (see the header).
*/
Vertex *PolEditAddFaceVertex(PolEdit *e, Polygon *p, const double *w, PolEditFacePosFunc fn,
                             void *data) {
  uint32_t n = p->vertexCount;
  double sum = 0.0;
  for (uint32_t k = 0; k < n; k++)
    sum += w ? w[k] : 1.0;
  double scale = 1.0 / sum;
  if (!fn) {
    fn = DefaultFacePos;
    data = &scale;
  }
  VPosSource *src = VPosPush(e->vpos);
  double pos[3];
  fn(data, e->vpos, p, w, pos);
  Vertex *v = PolEditNewVertex(e, pos);
  PolEditVMapValidate(e);
  uint32_t maps = VMapCount(e->mesh, 0);
  for (uint32_t i = 0; i < maps; i++) {
    VMap *m = VMapByIndex(e->mesh, 0, (int32_t)i);
    uint32_t type = VMapType(m);
    if (!m || type == VMAP_OPOS || (VMapFlags(m) & VMAPT_EDGE))
      continue;
    int32_t dim = VMapDimension(m);
    if (dim < 0 || dim > kMaxDim)
      continue;
    m = PolEditVMapTranslate(e, m);
    if (type == VMAP_MORF || type == VMAP_SPOT) {
      PositionValue(e, src, m, v, pos, [&](double *q) { fn(data, e->vpos, p, w, q); });
      continue;
    }
    uint32_t flags = VMapFlags(m);
    float acc[kMaxDim] = {};
    int32_t all = 1;
    for (uint32_t k = 0; k < n && all; k++) {
      const float *value = VMapEval(m, p->vertices[k], p);
      if (!value) {
        all = (flags & kUnsetZero) != 0;
        continue;
      }
      double f = (w ? w[k] : 1.0) * scale;
      for (int32_t c = 0; c < dim; c++)
        acc[c] = (float)((double)acc[c] + (double)value[c] * f);
    }
    if (all)
      VMapSet(m, v, acc);
  }
  if (src)
    VPosPop(e->vpos);
  return v;
}

/*
** PolEditLerpVMaps: takes (context, v, a, b, t); v's values in every map
** but positions, morphs and absolute positions, interpolated between a's
** and b's (see the header).
*/
void PolEditLerpVMaps(PolEdit *e, Vertex *v, Vertex *a, Vertex *b, double t) {
  MeshIC *ic = MeshICValidate(e->mesh);
  PolEditVMapValidate(e);
  uint32_t maps = VMapCount(e->mesh, 0);
  for (uint32_t i = 0; i < maps; i++) {
    VMap *m = VMapByIndex(e->mesh, 0, (int32_t)i);
    uint32_t type = VMapType(m);
    if (!m || type == VMAP_OPOS || type == VMAP_MORF || type == VMAP_SPOT)
      continue;
    int32_t dim = VMapDimension(m);
    if (dim <= 0 || dim > kMaxDim)
      continue;
    m = PolEditVMapTranslate(e, m);
    uint32_t flags = VMapFlags(m);
    if (flags & VMAPT_EDGE) {
      SplitEdgeValues(m, a, b, v, dim, flags);
      continue;
    }
    float cont[kMaxDim];
    int32_t hasCont = 0;
    const float *ga = VMapGet(m, a), *gb = VMapGet(m, b);
    if (ga && gb) {
      Lerp(ga, gb, t, dim, cont);
      VMapSet(m, v, cont);
      hasCont = 1;
    } else if (flags & kUnsetZero) {
      memset(cont, 0, sizeof cont);
      VMapSet(m, v, cont);
      hasCont = 1;
    }
    uint32_t count = 0;
    Polygon **around = ic ? MeshICPolygonList(ic, a, &count) : NULL;
    for (uint32_t k = 0; k < count; k++) {
      const float *ea = VMapEval(m, a, around[k]), *eb = VMapEval(m, b, around[k]);
      if (!ea || !eb)
        continue;
      float r[kMaxDim];
      Lerp(ea, eb, t, dim, r);
      if (!hasCont) {
        VMapSet(m, v, r);
        memcpy(cont, r, (size_t)dim * sizeof(float));
        hasCont = 1;
      } else if (!FVecEqual(r, cont, dim)) {
        VMapPSet(m, v, around[k], r);
      }
    }
  }
}

}  // extern "C"
