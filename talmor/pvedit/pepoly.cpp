/*
** Polygons and points made through an edit context.  A new point merges
** with an existing one when the context's search finds one at its place; a
** polygon made from a prototype goes through the context's new-polygon
** callback when one is set, and deletions through its delete callback.
** Every point made gets mark 0x200.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"

namespace {

/* The lookup of a vertex-making operation while searching, or null. */
Vertex *Lookup(PolEdit *e, const double *p) {
  if (!e->searchMode)
    return NULL;
  float f[3] = {(float)p[0], (float)p[1], (float)p[2]};
  return PolEditSearchVertex(e, f);
}

Polygon *NewPolygon(PolEdit *e, Polygon *proto, uint32_t n, Vertex *const *v, int32_t reverse,
                    PolyType *type) {
  Polygon *made;
  if (proto && e->newPolygonFn)
    made = e->newPolygonFn(e->newPolygonData, e->mesh, proto, n, v, reverse);
  else if (proto)
    made = MeshNewPolygonProto(e->mesh, proto, n, v, reverse);
  else
    made = MeshNewPolygon(e->mesh, type ? type : PolyTypeCodeLookup(POLEDIT_FACE), n, v, reverse);
  if (made && e->displaceStores.count)
    MeshMarkPolygon(made, POLEDIT_MARK_MADE);
  return made;
}

/* The sign test of corner i: its triangle's normal against the prototype's. */
int32_t CornerDot(PolEdit *e, Vertex *const *v, uint32_t n, uint32_t i, const double *normal,
                  double *dot) {
  double c[3];
  if (!TriangleNormalMesh(e->mesh, v[i], e->mesh, v[(i + 1) % n], e->mesh, v[(i + n - 1) % n], c))
    return 0;
  *dot = c[0] * normal[0] + c[1] * normal[1] + c[2] * normal[2];
  return 1;
}

/* The spline list under construction: the record and the first sample's position. */
struct SplineBuild {
  PolEdit *edit;
  PolEditSplineVerts *list;
  double first[3];
  KxResult failure; /* the first failure of a step, raised once the sampler is done */
};

void SplineSample(SplineBuild *s, double t, const double *p) {
  PolEditSplineVerts *l = s->list;
  if (l->count == l->capacity) {
    uint32_t cap = l->capacity + 100;
    l->vertices = (Vertex **)StdRealloc(l->vertices, l->capacity * sizeof(Vertex *),
                                        cap * sizeof(Vertex *));
    l->capacity = cap;
  }
  if (t > 0.99 && l->count && DVecEqual(p, s->first, 3)) {
    l->vertices[l->count++] = l->vertices[0];
    return;
  }
  if (t <= 0.99 && !l->count)
    memcpy(s->first, p, sizeof s->first);
  Vertex *v = PolEditNewVertex(s->edit, p);
  if (l->count && (v == l->vertices[l->count - 1] || v == l->vertices[0]))
    return;
  l->vertices[l->count++] = v;
}

/* One sample: a failure is kept for later, never raised through the sampler's frames. */
void SplineStep(void *data, double t, const double *p) {
  SplineBuild *s = (SplineBuild *)data;
  if (s->failure)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&s->failure);
    if (!s->failure)
      s->failure = KXe_FAILED;
    return;
  }
  SplineSample(s, t, p);
  CkptEnd();
}

void SplineListArm(void *list) {
  PolEditSplineVerts *l = (PolEditSplineVerts *)list;
  if (l->vertices)
    FreeHeap(l->vertices, l->capacity * sizeof(Vertex *));
  FreeHeap(l, sizeof *l);
}

const char *const kUnit = "pvedit";

/* The map of that index of the edit mesh, or null with the failed-check line. */
VMap *MapByIndex(PolEdit *e, uint32_t i) {
  VMap *map = VMapByIndex(e->mesh, 0, (int32_t)i);
  if (!map)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", kUnit, __LINE__, "VMapByIndex failed!", "");
  return map;
}

}  // namespace

extern "C" {

/* PolEditMakeVertex: takes (context, position); a new point of the edit mesh with mark 0x200. */
Vertex *PolEditMakeVertex(PolEdit *e, const double *p) {
  Vertex *v = MeshNewVertex(e->mesh, p);
  if (!v)
    CkptRecover(KXe_BADARG); /* no edit mesh */
  MeshMarkVertex(v, POLEDIT_MARK_MADE);
  return v;
}

/* ---- Polygons ------------------------------------------------------------------------- */

/* PolEditNewPolygon: takes (context, prototype or null, count, points, reverse); see the header. */
Polygon *PolEditNewPolygon(PolEdit *e, Polygon *proto, uint32_t count, Vertex *const *v,
                           int32_t reverse) {
  return NewPolygon(e, proto, count, v, reverse, NULL);
}

/* PolEditNewPolygonOfType: as PolEditNewPolygon; a polygon without prototype gets the type. */
Polygon *PolEditNewPolygonOfType(PolEdit *e, Polygon *proto, uint32_t count, Vertex *const *v,
                                 int32_t reverse, PolyType *type) {
  return NewPolygon(e, proto, count, v, reverse, type ? type : PolyTypeCodeLookup(POLEDIT_FACE));
}

/*
** PolEditMakePolygon: takes (context, prototype or null, count, points,
** reverse); the new polygon, its list starting at the first corner whose
** normal does not point against the prototype's (a degenerate corner never
** counts) when the prototype is a face of 4 points or more and corner 0 is
** not convex.  Runs in a checkpoint frame: 0x80000002 passes on (null).
*/
Polygon *PolEditMakePolygon(PolEdit *e, Polygon *proto, uint32_t n, Vertex *const *v,
                            int32_t reverse) {
  double normal[3];
  if (n < 4 || !proto || proto->type->code != POLEDIT_FACE ||
      !PolygonGetNormal(e->mesh, proto, normal))
    return NewPolygon(e, proto, n, v, reverse, NULL);
  double dot;
  if (CornerDot(e, v, n, 0, normal, &dot) && dot > 0.0)
    return NewPolygon(e, proto, n, v, reverse, NULL);
  Polygon *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  uint32_t start = 0;
  for (uint32_t i = 1; i < n && !start; i++)
    if (CornerDot(e, v, n, i, normal, &dot) && dot >= 0.0)
      start = i;
  if (!start) {
    made = NewPolygon(e, proto, n, v, reverse, NULL);
  } else {
    Vertex **turned = (Vertex **)StdAlloc(n * sizeof(Vertex *));
    CkptArm2PS(1, StdFreeArm, turned, n * sizeof(Vertex *));
    for (uint32_t i = 0; i < n; i++)
      turned[i] = v[(start + i) % n];
    made = NewPolygon(e, proto, n, turned, reverse, NULL);
  }
  CkptEnd();
  return made;
}

/* PolEditNewQuad: takes (context, prototype or null, a, b, c, d); see the header. */
Polygon *PolEditNewQuad(PolEdit *e, Polygon *proto, Vertex *a, Vertex *b, Vertex *c, Vertex *d) {
  Vertex *list[4];
  uint32_t n = 0;
  if (a)
    list[n++] = a;
  if (b && b != a)
    list[n++] = b;
  Vertex *rest[2] = {c, d};
  for (Vertex *x : rest)
    if (x && (!n || (x != list[n - 1] && x != list[0])))
      list[n++] = x;
  if (!n)
    return NULL;
  return NewPolygon(e, proto, n, list, 0, NULL);
}

/*
** PolEditCopyPolygon: takes (context, source mesh, polygon, reverse); the
** copy over found or made points.  Runs in a checkpoint frame: 0x80000002
** passes to the caller's frame (null); points made so far stay.
*/
Polygon *PolEditCopyPolygon(PolEdit *e, Mesh *source, Polygon *polygon, int32_t reverse) {
  if (!polygon)
    return NULL;
  Polygon *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  uint32_t n = polygon->vertexCount;
  Vertex *local[16];
  Vertex **list = local;
  if (n > 16) {
    list = (Vertex **)StdAlloc(n * sizeof(Vertex *));
    CkptArm2PS(1, StdFreeArm, list, n * sizeof(Vertex *));
  }
  for (uint32_t i = 0; i < n; i++) {
    double p[3];
    MeshVertexPos(source, polygon->vertices[i], p);
    list[i] = PolEditNewVertex(e, p);
  }
  made = NewPolygon(e, polygon, n, list, reverse, NULL);
  CkptEnd();
  return made;
}

/*
** PolEditRenewVList: takes (context, polygon, count, points, reverse); the
** edit mesh's record of the polygon, now over the points.  Raises
** 0x80000002 (or 0x80000003 above 65535 points) with the old list kept.
*/
Polygon *PolEditRenewVList(PolEdit *e, Polygon *polygon, uint32_t count, Vertex *const *v,
                           int32_t reverse) {
  Polygon *p = MeshEditPolygon(e->mesh, polygon);
  if (!p)
    return NULL;
  if (p->vertexCount != count) {
    Vertex **list = MeshAllocVList(count);
    MeshFreeVList(p->vertices, p->vertexCount);
    p->vertices = list;
    p->vertexCount = (uint16_t)count;
  }
  for (uint32_t i = 0; i < count; i++)
    p->vertices[i] = reverse && i ? v[count - i] : v[i];
  return p;
}

/* PolEditDelPolygon: takes (context, polygon); the delete callback's result, else 0. */
int32_t PolEditDelPolygon(PolEdit *e, Polygon *polygon) {
  if (e->delPolygonFn)
    return e->delPolygonFn(e->delPolygonData, e->mesh, polygon, e);
  MeshFreePolygon(e->mesh, polygon);
  return 0;
}

/* ---- Points -------------------------------------------------------------------------------- */

/* PolEditNewVertex: takes (context, position); found while searching, else made and joined. */
Vertex *PolEditNewVertex(PolEdit *e, const double *p) {
  Vertex *v = Lookup(e, p);
  if (v)
    return v;
  v = PolEditMakeVertex(e, p);
  PolEditJoinSearch(e, v);
  return v;
}

/* PolEditNewLoneVertex: takes (context, position); always a new point, outside the search. */
Vertex *PolEditNewLoneVertex(PolEdit *e, const double *p) { return PolEditMakeVertex(e, p); }

/*
** PolEditCopyVertex: takes (context, source, position); found, or made with
** the source's continuous values (positions and edge maps but 'SUBV' left
** out), then joined.
*/
Vertex *PolEditCopyVertex(PolEdit *e, Vertex *source, const double *p) {
  Vertex *v = Lookup(e, p);
  if (v)
    return v;
  PolEditVMapValidate(e);
  v = PolEditMakeVertex(e, p);
  uint32_t n = VMapCount(e->mesh, 0);
  for (uint32_t i = 0; i < n; i++) {
    VMap *map = MapByIndex(e, i);
    if (!map)
      continue;
    uint32_t type = VMapType(map);
    if (type == VMAP_OPOS || ((VMapFlags(map) & VMAPT_EDGE) && type != VMAP_SUBV))
      continue;
    map = PolEditVMapTranslate(e, map);
    const float *value = VMapGet(map, source);
    if (value)
      VMapSet(map, v, value);
  }
  PolEditJoinSearch(e, v);
  return v;
}

/*
** PolEditCopyVrtOfPol: takes (context, source, polygon or null, position);
** found, or made with the source's values seen in the polygon (assigned
** there), or without one its continuous values and its corner values in
** each polygon around it in the base mesh; no edge map.  Then joined.
*/
Vertex *PolEditCopyVrtOfPol(PolEdit *e, Vertex *source, Polygon *polygon, const double *p) {
  Vertex *v = Lookup(e, p);
  if (v)
    return v;
  Polygon **around = NULL;
  uint32_t aroundCount = 0;
  if (!polygon) {
    MeshIC *ic = MeshICValidate(e->baseMesh);
    if (ic)
      around = MeshICPolygonList(ic, source, &aroundCount);
  }
  PolEditVMapValidate(e);
  v = PolEditMakeVertex(e, p);
  uint32_t n = VMapCount(e->mesh, 0);
  for (uint32_t i = 0; i < n; i++) {
    VMap *map = MapByIndex(e, i);
    if (!map || VMapType(map) == VMAP_OPOS || (VMapFlags(map) & VMAPT_EDGE))
      continue;
    map = PolEditVMapTranslate(e, map);
    if (polygon) {
      const float *value = VMapEval(map, source, polygon);
      if (value)
        VMapAssign(map, v, polygon, value);
      continue;
    }
    if (!VMapGet(map, v)) {
      const float *value = VMapGet(map, source);
      if (value)
        VMapSet(map, v, value);
    }
    for (uint32_t k = 0; k < aroundCount; k++) {
      const float *value = VMapPGet(map, source, around[k]);
      if (value)
        VMapPSet(map, v, around[k], value);
    }
  }
  PolEditJoinSearch(e, v);
  return v;
}

/*
** PolEditSplineVertsCreate: takes (context, spline, value, fixed flag); the
** list of points along the spline (see the header).  Runs in a checkpoint
** frame: 0x80000002 passes on (null, the list freed; points made stay).
*/
PolEditSplineVerts *PolEditSplineVertsCreate(PolEdit *e, Spline *spline, double value,
                                             int32_t fixed) {
  PolEditSplineVerts *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SplineBuild s;
  memset(&s, 0, sizeof s);
  s.edit = e;
  s.list = (PolEditSplineVerts *)StdAlloc(sizeof(PolEditSplineVerts));
  CkptArm1(0, SplineListArm, s.list);
  int32_t samples = fixed ? SplineScanFixed(spline, SplineStep, &s, value)
                          : SplineScanF(spline, SplineStep, &s, value);
  if (s.failure)
    CkptRecover(s.failure);
  /* The samplers answer no sample for a spline with segments only when memory ran out. */
  if (!samples && SplineNumSegment(spline) > 0)
    CkptRecover(KXe_OUTOFMEMORY);
  s.list->closed = SplineIsClosed(spline) ? 1u : 0u;
  made = s.list;
  CkptEnd();
  return made;
}

}  // extern "C"
