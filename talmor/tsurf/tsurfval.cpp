/*
** The "tgroup" value type and group blending.
**
** A value is a cell holding one reference to a "trigroup" object; cells may
** share a group.  Interpolation never writes a shared group: it copies the
** cell's group (vertex counts, triangles, vectors and tags) into a new one,
** blends the copy toward the other value's group and lets the old one go.
**
** Surfaces that both carry an identifier vector ('prti' "id") blend vertex
** to vertex by identifier; others blend by vertex index over the vertices
** both have.
**
** Bakes keep each value in a record of their store (info 22 asks for it);
** info 23 saves the group below that record, method 23 loads one from it.
*/
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>

#include "tsurf/tsurfint.h"

namespace {

struct Cell {
  XObject object; /* a "trigroup" object, one reference */
};

TriGroup *CellGroup(const Cell *c) { return c ? TriGroupFromExport(c->object) : NULL; }

/* The identifier vector after the position, or -1. */
int32_t IdentVector(TriSurf *s) {
  for (uint32_t i = 1; i < TriSurfNumVectors(s); i++)
    if (TriSurfVecType(s, i) == TSURF_PRTI && strcmp(TriSurfVecName(s, i), "id") == 0)
      return (int32_t)i;
  return -1;
}

struct IdPair {
  float id;
  uint32_t vertex;
};

int CompareIds(const void *a, const void *b) {
  float x = ((const IdPair *)a)->id, y = ((const IdPair *)b)->id;
  return x < y ? -1 : x > y ? 1 : 0;
}

/* The S vertex of the identifier, or -1. */
int64_t FindId(const IdPair *pairs, uint32_t n, float id) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (pairs[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < n && pairs[lo].id == id ? (int64_t)pairs[lo].vertex : -1;
}

/* The source vector of destination vector k, or -1. */
int32_t SourceVector(TriSurf *d, TriSurf *s, uint32_t k, int32_t identD) {
  if (k == 0)
    return 0;
  if ((int32_t)k == identD)
    return -1;
  for (uint32_t j = 1; j < TriSurfNumVectors(s); j++)
    if (TriSurfVecType(s, j) == TriSurfVecType(d, k) &&
        strcmp(TriSurfVecName(s, j), TriSurfVecName(d, k)) == 0)
      return (int32_t)j;
  return -1;
}

/* Blends D toward S with weight t.  Raises 0x80000002 (D unchanged). */
void BlendSurface(TriSurf *d, TriSurf *s, double t) {
  int32_t identD = IdentVector(d), identS = IdentVector(s);
  uint32_t nd = TriSurfNumVrts(d), ns = TriSurfNumVrts(s);
  int64_t *match = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (identD >= 0 && identS >= 0 && nd) {
    size_t pb = (size_t)(ns ? ns : 1) * sizeof(IdPair), mb = (size_t)nd * sizeof(int64_t);
    IdPair *pairs = (IdPair *)StdAlloc(pb);
    CkptArm2PS(1, StdFreeArm, pairs, pb);
    match = (int64_t *)StdAlloc(mb);
    CkptArm2PS(1, StdFreeArm, match, mb);
    const float *ids = TriSurfVectorData(s, (uint32_t)identS);
    uint32_t sd = TriSurfVecDimension(s, (uint32_t)identS);
    for (uint32_t i = 0; i < ns; i++)
      pairs[i].id = ids[(size_t)i * sd], pairs[i].vertex = i;
    qsort(pairs, ns, sizeof(IdPair), CompareIds);
    const float *mine = TriSurfVectorData(d, (uint32_t)identD);
    uint32_t dd = TriSurfVecDimension(d, (uint32_t)identD);
    for (uint32_t i = 0; i < nd; i++)
      match[i] = FindId(pairs, ns, mine[(size_t)i * dd]);
  }
  for (uint32_t k = 0; k < TriSurfNumVectors(d); k++) {
    int32_t j = SourceVector(d, s, k, identD);
    if (j < 0)
      continue;
    uint32_t dd = TriSurfVecDimension(d, k), sd = TriSurfVecDimension(s, (uint32_t)j);
    uint32_t m = dd < sd ? dd : sd;
    float *dv = TriSurfVectorData(d, k);
    const float *sv = TriSurfVectorData(s, (uint32_t)j);
    uint32_t count = match ? nd : (nd < ns ? nd : ns);
    for (uint32_t i = 0; i < count; i++) {
      int64_t from = match ? match[i] : (int64_t)i;
      if (from < 0)
        continue;
      float *o = dv + (size_t)i * dd;
      const float *src = sv + (size_t)from * sd;
      for (uint32_t c = 0; c < m; c++)
        o[c] = (float)((double)o[c] + ((double)src[c] - (double)o[c]) * t);
    }
  }
  TriSurf_Touch(d);
  CkptEnd();
}

/* A copy of the group: vertex counts, triangles, vectors and tags.  Raises
** 0x80000002 after destroying the partial copy. */
TriGroup *CopyGroup(TriGroup *from) {
  TriGroup *g = TriGroupCreate();
  if (CKPT_BEGIN()) {
    TriGroupDestroy(g);
    CkptPropagate();
    return NULL;
  }
  for (int32_t i = 0, n = TriGroupCount(from); i < n; i++) {
    TriSurf *a = TriGroupByIndex(from, i), *b = TriGroupAddSurf(g);
    TriSurfSetSize(b, TriSurfNumVrts(a), TriSurfNumTris(a));
    if (TriSurfNumTris(a))
      memcpy(TriSurfTriangleData(b), TriSurfTriangleData(a),
             (size_t)3 * TriSurfNumTris(a) * sizeof(uint32_t));
    for (uint32_t k = 0; k < TriSurfNumVectors(a); k++) {
      uint32_t j = k ? TriSurfAddVector(b, TriSurfVecType(a, k), TriSurfVecName(a, k)) : 0;
      uint32_t da = TriSurfVecDimension(a, k), db = TriSurfVecDimension(b, j);
      const float *src = TriSurfVectorData(a, k);
      float *dst = TriSurfVectorData(b, j);
      if (da == db) {
        if (TriSurfNumVrts(a))
          memcpy(dst, src, (size_t)TriSurfNumVrts(a) * da * sizeof(float));
      } else {
        for (uint32_t v = 0; v < TriSurfNumVrts(a); v++)
          memcpy(dst + (size_t)v * db, src + (size_t)v * da, (da < db ? da : db) * sizeof(float));
      }
    }
    /* The tags travel with the copy: render bins are found by them. */
    for (uint32_t k = 0; k < TriSurfTagCount(a); k++) {
      uint32_t type = 0;
      const char *text = TriSurfTagByIndex(a, k, &type);
      TriSurfSetTag(b, type, text);
    }
  }
  CkptEnd();
  return g;
}

void *Alloc(ExoType *) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Cell *c = (Cell *)StdAlloc(sizeof *c);
  CkptArm2PS(0, StdFreeArm, c, sizeof *c);
  c->object = TriGroupCreate()->object;
  CkptEnd();
  return c;
}

void Free(ExoType *, void *value) {
  Cell *c = (Cell *)value;
  if (!c)
    return;
  XObjectRelease(c->object);
  FreeHeap(c, sizeof *c);
}

void *Info(ExoType *, void *value, uint32_t op, void *arg) {
  Cell *c = (Cell *)value;
  switch (op) {
    case EXO_I_RAWPTR:
      return CellGroup(c);
    case EXO_I_OBJECT:
      return c ? XObjectAddRef(c->object) : NULL;
    case 22:
      return (void *)(intptr_t)2;
    case 23: /* the store, its sample record current */
      TriGroup_Save(CellGroup(c), (XObject)arg);
      return c->object;
    default:
      return NULL;
  }
}

/* Interpolation: a blended copy replaces the cell's group.  Raises
** 0x80000002 with the cell unchanged. */
void Interpolate(Cell *c, const ExoBlend *b) {
  TriGroup *copy = CopyGroup(CellGroup(c));
  TriGroup *other = CellGroup((const Cell *)b->other);
  if (CKPT_BEGIN()) {
    TriGroupDestroy(copy);
    CkptPropagate();
    return;
  }
  if (other && TriGroupCount(other) == TriGroupCount(copy))
    TriGroupBlend(copy, other, b->t);
  for (int32_t i = 0, n = TriGroupCount(copy); i < n; i++)
    TriSurfFinish(TriGroupByIndex(copy, i));
  CkptEnd();
  XObject old = c->object;
  c->object = copy->object;
  XObjectRelease(old);
}

int32_t Method(ExoType *, void *value, uint32_t op, void *arg) {
  Cell *c = (Cell *)value;
  switch (op) {
    case EXO_M_COPY:
    case EXO_M_SET: {
      const Cell *o = (const Cell *)arg;
      if (!o)
        return 0;
      XObject keep = XObjectAddRef(o->object);
      XObjectRelease(c->object);
      c->object = keep;
      return 1;
    }
    case EXO_M_CLEAR: {
      TriGroup *g = TriGroupCreate();
      XObjectRelease(c->object);
      c->object = g->object;
      return 1;
    }
    case EXO_M_BLEND:
      if (!arg)
        return 0;
      Interpolate(c, (const ExoBlend *)arg);
      return 1;
    case 23: { /* the store, its sample record current; a failure leaves the cell alone */
      TriGroup *g = TriGroup_Load((XObject)arg);
      XObject old = c->object;
      c->object = g->object;
      XObjectRelease(old);
      return 1;
    }
    default:
      return -1;
  }
}

ExoType gType = {"tgroup", 0, 0, Alloc, Free, Info, Method};

}  // namespace

/* TriSurf_DefineValueType: registers "tgroup" once per value-type start.  Raises. */
void TriSurf_DefineValueType(void) {
  if (gType.code > 0 && ExoTypeByCode(gType.code) == &gType)
    return;
  gType.code = 0;
  if (!ExoTypeDefine(&gType))
    CkptRecover(KXe_ALREADYREGISTERED);
}

/* TriGroupExoExtract: see tsurf.h. */
TriGroup *TriGroupExoExtract(void *value) { return CellGroup((const Cell *)value); }

/* TriGroupBlend: see tsurf.h. */
void TriGroupBlend(TriGroup *destination, TriGroup *source, double weight) {
  if (!destination || !source || TriGroupCount(destination) != TriGroupCount(source))
    return;
  for (int32_t i = 0, n = TriGroupCount(destination); i < n; i++)
    BlendSurface(TriGroupByIndex(destination, i), TriGroupByIndex(source, i), weight);
}
