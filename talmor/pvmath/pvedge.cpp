/*
** The edge kinds beside the edge table: existence sets ("existance"), the
** border flags and angles of indexed edges ("edgeextra") and the
** discontinuity records ("discos").
**
** Existence sets answer whether a point, edge or polygon handle still
** belongs to the mesh: they are filled by the first test after each
** topology change, under the meta-data lock, and published by their
** filled flags (stored with release, loaded with acquire).
*/
#include <math.h>
#include <stddef.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/tempbuf.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

static_assert(offsetof(MeshExistence, points) == 8 && offsetof(MeshExistence, polygons) == 16 &&
                  offsetof(MeshExistence, pointsFilled) == 24,
              "the existence record's fields in order");

namespace {

/* An entry of an existence set: the chain link and the element. */
struct ExistEntry {
  ExistEntry *next;
  void *element;
};

uint32_t ExistHash(const void *entry) {
  return (uint32_t)(uintptr_t)((const ExistEntry *)entry)->element;
}

void FreeEntry(void *entry) { FreeHeap(entry, sizeof(ExistEntry)); }

void Empty(MeshExistence *x) {
  if (x->points)
    HashFlush(x->points, FreeEntry);
  if (x->polygons)
    HashFlush(x->polygons, FreeEntry);
  __atomic_store_n(&x->pointsFilled, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&x->polygonsFilled, 0u, __ATOMIC_RELEASE);
}

void ExistFree(void *data) {
  MeshExistence *x = (MeshExistence *)data;
  if (!x)
    return;
  Empty(x);
  if (x->points)
    HashDestroy(x->points);
  if (x->polygons)
    HashDestroy(x->polygons);
  FreeHeap(x, sizeof *x);
}

void *ExistCreate(Mesh *mesh) {
  MeshExistence *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshExistence *x = (MeshExistence *)StdAlloc(sizeof *x);
  CkptArm1(0, ExistFree, x);
  x->mesh = mesh;
  x->points = HashCreate(ExistHash);
  x->polygons = HashCreate(ExistHash);
  made = x;
  CkptEnd();
  return made;
}

int32_t ExistValidate(void *data, Mesh *mesh, uint32_t) {
  MeshExistence *x = (MeshExistence *)data;
  if (!x)
    return 0;
  x->mesh = mesh;
  Empty(x);
  return 1;
}

/* The fill visitors: every element into the set. */
int32_t AddElement(void *element, void *set, void *) {
  ExistEntry *e = (ExistEntry *)StdAlloc(sizeof *e);
  e->element = element;
  HashAdd((Hash *)set, e);
  return 0;
}

int32_t Holds(Hash *set, const void *element) {
  for (ExistEntry *e = (ExistEntry *)HashLookupDB(set, (uint32_t)(uintptr_t)element); e;
       e = e->next)
    if (e->element == element)
      return 1;
  return 0;
}

/* Fills one set and raises its flag; 0 when that failed (the entries added so far stay). */
int32_t Fill(MeshExistence *x, int32_t polygons) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  Hash *set = polygons ? x->polygons : x->points;
  HashFlush(set, FreeEntry);
  if (polygons)
    MeshEnumeratePols(x->mesh, 0, NULL, (MeshPolVisitFunc)AddElement, set, NULL, NULL);
  else
    MeshEnumerateVrts(x->mesh, 0, (MeshVrtVisitFunc)AddElement, set, NULL, NULL);
  __atomic_store_n(polygons ? &x->polygonsFilled : &x->pointsFilled, 1u, __ATOMIC_RELEASE);
  CkptEnd();
  return 1;
}

/* The set filled when it is not (under the meta-data lock); 0 when that failed. */
int32_t Filled(MeshExistence *x, int32_t polygons) {
  uint32_t *flag = polygons ? &x->polygonsFilled : &x->pointsFilled;
  if (__atomic_load_n(flag, __ATOMIC_ACQUIRE))
    return 1;
  MeshMetaLock(x->mesh);
  int32_t ok = __atomic_load_n(flag, __ATOMIC_ACQUIRE) ? 1 : Fill(x, polygons);
  MeshMetaUnlock(x->mesh);
  return ok;
}

}  // namespace

const MeshMetaCallbacks kPVExistence = {ExistCreate, ExistFree, ExistValidate, NULL, 0};

MeshExistence *MeshEXValidate(Mesh *mesh) {
  return (MeshExistence *)MeshMetaValidate(gPVKinds.existance, mesh);
}

/*
** MeshEXTestVertex / MeshEXTestEdge / MeshEXTestPolygon: take (record,
** element); 1 while the point (both points of the edge, the polygon) is
** among the mesh's elements, else 0; also 0 when the set cannot be filled
** (out of memory), which the next test tries again.
*/
int32_t MeshEXTestVertex(MeshExistence *x, Vertex *vertex) {
  return x && vertex && Filled(x, 0) ? Holds(x->points, vertex) : 0;
}

int32_t MeshEXTestEdge(MeshExistence *x, MeshEdge *edge) {
  return x && edge && Filled(x, 0) ? Holds(x->points, edge->a) && Holds(x->points, edge->b) : 0;
}

int32_t MeshEXTestPolygon(MeshExistence *x, Polygon *polygon) {
  return x && polygon && Filled(x, 1) ? Holds(x->polygons, polygon) : 0;
}

/* ---- Border flags and angles of indexed edges ------------------------------------------ */

namespace {

void ExtraArrays(MeshEdgeExtra *x, int32_t count) {
  if (x->angles)
    FreeHeap(x->angles, sizeof(double) * (size_t)x->count);
  if (x->boundary)
    FreeHeap(x->boundary, sizeof(uint32_t) * (size_t)x->count);
  x->angles = NULL;
  x->boundary = NULL;
  x->count = count;
}

void *ExtraCreate(Mesh *) { return StdAlloc(sizeof(MeshEdgeExtra)); }

void ExtraFree(void *data) {
  MeshEdgeExtra *x = (MeshEdgeExtra *)data;
  if (!x)
    return;
  ExtraArrays(x, 0);
  FreeHeap(x, sizeof *x);
}

/*
** The kind's validate: (record, mesh, bits) 1.  Per indexed edge: its
** sharpness (MeshEdgeSharpness) and its border flag (MeshEdgeIsBorder: one
** polygon, unless a slit of a surface polygon of 4 points or more).
** Raises 0x80000002.
*/
int32_t ExtraValidate(void *data, Mesh *mesh, uint32_t) {
  MeshEdgeExtra *x = (MeshEdgeExtra *)data;
  MeshEdgeIndexTable *index = MeshEdgeIndexValidate(mesh);
  if (!x || !index)
    return 0;
  int32_t count = (int32_t)MeshGetEdgeIndexCount(mesh, index);
  if (count != x->count)
    ExtraArrays(x, count);
  if (count > 0 && !x->angles) {
    x->angles = (double *)StdAlloc(sizeof(double) * (size_t)count);
    x->boundary = (uint32_t *)StdAlloc(sizeof(uint32_t) * (size_t)count);
  }
  for (int32_t i = 0; i < count; i++) {
    MeshEdge *e = MeshGetEdgeByIndex(mesh, index, (uint32_t)i);
    x->angles[i] = MeshEdgeSharpness(mesh, e);
    x->boundary[i] = MeshEdgeIsBorder(mesh, e);
  }
  return 1;
}

/* ---- Polygon corners ------------------------------------------------------------------
** One record per corner (a point in a polygon), hashed by the point and
** polygon.  While the calling thread's lazy flag is set (the default),
** refreshes make no records and the queries make them on demand;
** MeshDiscoAllocate clears it for its own call and makes every corner's
** record.  A full build keeps the records, with their marks, of the corners
** that still exist and frees only those of corners gone. */

thread_local uint32_t tDiscoLazy = 1;

/* The records' hash callback: the low 32 bits of the point and the polygon, summed. */
uint32_t DiscoHash(const void *entry) {
  const MeshDisco *d = (const MeshDisco *)entry;
  return (uint32_t)(uintptr_t)d->point + (uint32_t)(uintptr_t)d->polygon;
}

void FreeDisco(void *entry) { FreeHeap(entry, sizeof(MeshDisco)); }

MeshDisco *FindDisco(const MeshDiscos *t, const Vertex *v, const Polygon *p) {
  uint32_t h = (uint32_t)(uintptr_t)v + (uint32_t)(uintptr_t)p;
  for (MeshDisco *d = (MeshDisco *)HashLookupDB(t->entries, h); d; d = d->next)
    if (d->point == v && d->polygon == p)
      return d;
  return NULL;
}

/* The corner's record, made and added when missing.  Raises 0x80000002. */
MeshDisco *MakeDisco(MeshDiscos *t, Vertex *v, Polygon *p) {
  MeshDisco *d = FindDisco(t, v, p);
  if (d)
    return d;
  d = (MeshDisco *)StdAlloc(sizeof *d);
  d->point = v;
  d->polygon = p;
  HashAdd(t->entries, d);
  return d;
}

const uint16_t kDiscoSeen = 0x1; /* flags: met by the running full build */

int32_t KeepCorners(Polygon *p, void *data, void *) {
  MeshDiscos *t = (MeshDiscos *)data;
  for (uint32_t i = 0; i < p->vertexCount; i++)
    MakeDisco(t, p->vertices[i], p)->flags |= kDiscoSeen;
  return 0;
}

void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }

/* Every corner of the mesh gets its record; records of corners gone are freed.  Raises 0x80000002. */
void BuildAllDiscos(MeshDiscos *t, Mesh *mesh) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  t->mesh = mesh;
  HashCursor c = {NULL, 0};
  for (MeshDisco *d = (MeshDisco *)HashIterate(t->entries, &c, NULL); d;
       d = (MeshDisco *)HashIterate(t->entries, &c, d))
    d->flags &= (uint16_t)~kDiscoSeen;
  MeshEnumeratePols(mesh, 0, NULL, KeepCorners, t, NULL, NULL);
  Ord gone;
  OrdInit(&gone);
  CkptArm1(1, FreeOrdArm, &gone);
  c = HashCursor{NULL, 0};
  for (MeshDisco *d = (MeshDisco *)HashIterate(t->entries, &c, NULL); d;
       d = (MeshDisco *)HashIterate(t->entries, &c, d))
    if (!(d->flags & kDiscoSeen))
      OrdAppend(&gone, d);
  for (uint32_t i = 0; i < gone.count; i++) {
    HashRemove(t->entries, gone.elements[i]);
    FreeDisco(gone.elements[i]);
  }
  CkptEnd();
}

void DiscoFree(void *data) {
  MeshDiscos *d = (MeshDiscos *)data;
  if (!d)
    return;
  if (d->entries) {
    HashFlush(d->entries, FreeDisco);
    HashDestroy(d->entries);
  }
  FreeHeap(d, sizeof *d);
}

void *DiscoCreate(Mesh *mesh) {
  MeshDiscos *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshDiscos *d = (MeshDiscos *)StdAlloc(sizeof *d);
  CkptArm1(0, DiscoFree, d);
  d->entries = HashCreate(DiscoHash);
  d->mesh = mesh;
  made = d;
  CkptEnd();
  return made;
}

/* The kind's validate: (table, mesh, bits) 1; not complete, and built whole unless lazy. */
int32_t DiscoValidate(void *data, Mesh *mesh, uint32_t) {
  MeshDiscos *d = (MeshDiscos *)data;
  if (!d)
    return 0;
  d->complete = 0;
  d->mesh = mesh;
  if (!tDiscoLazy)
    BuildAllDiscos(d, mesh);
  return 1;
}

void LazyDiscosAgain(void) { tDiscoLazy = 1; }

inline void ApplyMode(uint16_t *marks, uint32_t mode) {
  *marks = (uint16_t)((*marks & ~(mode >> 16)) | (mode & 0xFFFF));
}

/* The corner made on demand and, with a map, only when it has a value there. */
MeshDisco *Corner(MeshDiscos *t, VMap *map, Vertex *v, Polygon *p) {
  MeshDisco *d = MakeDisco(t, v, p);
  return !map || VMapEval(map, v, p) ? d : NULL;
}

void MarkCorner(MeshDiscos *t, VMap *map, Vertex *v, Polygon *p, uint32_t mode) {
  if (MeshDisco *d = Corner(t, map, v, p))
    ApplyMode(&d->marks, mode);
}

int32_t CornerPasses(MeshDiscos *t, Vertex *v, Polygon *p, uint32_t test) {
  return PVMarksPass(MakeDisco(t, v, p)->marks, test);
}

struct PolsMark {
  MeshDiscos *table;
  uint32_t set;
  VMap *map;
};

int32_t MarkPolygonCorners(Polygon *p, void *data, void *) {
  PolsMark *m = (PolsMark *)data;
  MeshMarkDiscosOfPol(m->table, p, m->set, m->map);
  return 0;
}

/* The start and end points of the edge in polygon i of the cache (the edge's winding there). */
void EdgeEnds(Mesh *mesh, MeshEdge *edge, uint32_t i, Polygon *p, Vertex **start, Vertex **end) {
  uint32_t a = MeshEdgeVPIndex(mesh, edge, edge->a)[i], b = MeshEdgeVPIndex(mesh, edge, edge->b)[i];
  int32_t forward = (a + 1) % p->vertexCount == b;
  *start = forward ? edge->a : edge->b;
  *end = forward ? edge->b : edge->a;
}

int32_t EdgeCornersPass(MeshDiscos *t, Mesh *mesh, MeshEdge *edge, uint32_t i, uint32_t startMode,
                        uint32_t endMode) {
  Polygon *p = MeshEdgePolyByIndex(mesh, edge, (int32_t)i);
  Vertex *s, *e;
  EdgeEnds(mesh, edge, i, p, &s, &e);
  return CornerPasses(t, s, p, startMode) && CornerPasses(t, e, p, endMode);
}

/* Whether a map's type is one merging and splitting leave alone. */
int32_t FixedValues(VMap *map) { return (VMapTypeFlags(VMapType(map)) & 0x3) != 0; }

}  // namespace

const MeshMetaCallbacks kPVEdgeExtra = {ExtraCreate, ExtraFree, ExtraValidate, NULL, 0};
const MeshMetaCallbacks kPVDiscos = {DiscoCreate, DiscoFree, DiscoValidate, NULL, 0};

/* MeshEdgeExtraValidate: the mesh's "edgeextra" record, validated. */
MeshEdgeExtra *MeshEdgeExtraValidate(Mesh *mesh) {
  return (MeshEdgeExtra *)MeshMetaValidate(gPVKinds.edgeextra, mesh);
}

/*
** MeshGetEdgeIsBorderByIndex / MeshGetEdgeAngleByIndex: take (mesh (not
** read), record, index); the border flag (0 or 1) or the angle in radians
** across the edge of that index; 0 at or beyond the count.
*/
int32_t MeshGetEdgeIsBorderByIndex(Mesh *, MeshEdgeExtra *extra, uint32_t index) {
  return extra && extra->boundary && index < (uint32_t)extra->count
             ? (int32_t)extra->boundary[index]
             : 0;
}

double MeshGetEdgeAngleByIndex(Mesh *, MeshEdgeExtra *extra, uint32_t index) {
  return extra && extra->angles && index < (uint32_t)extra->count ? extra->angles[index] : 0.0;
}

/* ---- Corner tables ---------------------------------------------------------------------- */

/*
** MeshDiscoAllocate: takes (mesh); its corner table with a record for
** every corner (complete), or null.  A table that is not complete sends
** 0x140000 for the mesh and is built whole, keeping the records and marks
** of corners that remain.  The calling thread's lazy flag is set again on
** every exit.  Raises 0x80000002.
*/
MeshDiscos *MeshDiscoAllocate(Mesh *mesh) {
  if (!mesh)
    return NULL;
  MeshDiscos *volatile got = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm0(1, LazyDiscosAgain);
  tDiscoLazy = 0;
  MeshDiscos *d = (MeshDiscos *)MeshMetaValidate(gPVKinds.discos, mesh);
  if (d && !d->complete) {
    MeshChangeEvent(mesh, MESH_NOTE_CHANGING);
    if (!tDiscoLazy)
      BuildAllDiscos(d, mesh);
    d->complete = 1;
  }
  got = d;
  CkptEnd();
  return got;
}

/*
** MeshDiscoValidate: takes (mesh); its corner table, or null.  The
** table's mesh is the mesh or the first source up its instance chain that
** differs from its own source in no topology bit, whose polygons the
** corners belong to.
*/
MeshDiscos *MeshDiscoValidate(Mesh *mesh) {
  MeshDiscos *d = mesh ? (MeshDiscos *)MeshMetaValidate(gPVKinds.discos, mesh) : NULL;
  if (!d)
    return NULL;
  if (!d->complete)
    tDiscoLazy = 1;
  Mesh *m = mesh;
  for (Mesh *src = MeshInstSource(m); src; src = MeshInstSource(m)) {
    int32_t delta = (int32_t)MeshInstDelta(m);
    if (delta < 0 || (delta & 0x3))
      break;
    m = src;
  }
  d->mesh = m;
  return d;
}

/*
** MeshGetDisco: takes (table, map or null, point, polygon); the corner's
** record, made when missing; with a map, null unless the corner has a
** value in it.  MeshEvalDisco: the corner's value in the map, null without
** a map.  Raises 0x80000002.
*/
MeshDisco *MeshGetDisco(MeshDiscos *table, VMap *map, Vertex *point, Polygon *polygon) {
  return table && point && polygon ? Corner(table, map, point, polygon) : NULL;
}

const float *MeshEvalDisco(MeshDiscos *, VMap *map, MeshDisco *corner) {
  return map && corner ? VMapEval(map, corner->point, corner->polygon) : NULL;
}

/*
** MeshEnumerateDiscos: takes (table, test mode, map or null, visitor, two
** client words); visitor(corner, client1, client2) for each record in hash
** order passing the test (and with a value in the map); the first non-zero
** result, else 0.
*/
int32_t MeshEnumerateDiscos(MeshDiscos *table, uint32_t test, VMap *map, MeshDiscoVisitFunc visitor,
                            void *client1, void *client2) {
  if (!table || !visitor)
    return 0;
  HashCursor c = {NULL, 0};
  for (MeshDisco *d = (MeshDisco *)HashIterate(table->entries, &c, NULL); d;
       d = (MeshDisco *)HashIterate(table->entries, &c, d)) {
    if (!PVMarksPass(d->marks, test) || (map && !VMapEval(map, d->point, d->polygon)))
      continue;
    if (int32_t r = visitor(d, client1, client2))
      return r;
  }
  return 0;
}

void MeshMarkDisco(MeshDisco *corner, uint32_t mode) {
  if (corner)
    ApplyMode(&corner->marks, mode);
}

/*
** MeshMarkDiscos: takes (table, test mode, set mode, map or null, filter or
** null, two client words); the set mode applied to every record passing
** the test (with a value in the map) that the filter accepts.
*/
void MeshMarkDiscos(MeshDiscos *table, uint32_t test, uint32_t set, VMap *map,
                    MeshDiscoVisitFunc filter, void *client1, void *client2) {
  if (!table)
    return;
  HashCursor c = {NULL, 0};
  for (MeshDisco *d = (MeshDisco *)HashIterate(table->entries, &c, NULL); d;
       d = (MeshDisco *)HashIterate(table->entries, &c, d))
    if (PVMarksPass(d->marks, test) && (!map || VMapEval(map, d->point, d->polygon)) &&
        (!filter || filter(d, client1, client2)))
      ApplyMode(&d->marks, set);
}

/*
** The corners of one element, made on demand (with a map, only those with
** a value there).  MeshMarkDiscosOfPols: of every polygon of the table's
** mesh passing the test and types (zero-ended, null for all); ...OfPol: of
** one polygon; ...OfVrt: of the point in each of its polygons; ...OfEdge:
** of both end points in each polygon holding the edge.  The tests answer 1
** when every such corner passes (also when there is none).  Raise
** 0x80000002.
*/
void MeshMarkDiscosOfPols(MeshDiscos *table, uint32_t test, uint32_t set, const uint32_t *types,
                          VMap *map) {
  PolsMark m = {table, set, map};
  if (table && table->mesh)
    MeshEnumeratePols(table->mesh, test, types, MarkPolygonCorners, &m, NULL, NULL);
}

void MeshMarkDiscosOfPol(MeshDiscos *table, Polygon *polygon, uint32_t set, VMap *map) {
  if (!table || !polygon)
    return;
  for (uint32_t i = 0; i < polygon->vertexCount; i++)
    MarkCorner(table, map, polygon->vertices[i], polygon, set);
}

void MeshMarkDiscosOfVrt(MeshDiscos *table, Vertex *point, uint32_t set, VMap *map) {
  if (!table || !point)
    return;
  uint32_t n = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(table->mesh), point, &n);
  for (uint32_t i = 0; i < n; i++)
    MarkCorner(table, map, point, polys[i], set);
}

void MeshMarkDiscosOfEdge(MeshDiscos *table, MeshEdge *edge, uint32_t set, VMap *map) {
  if (!table || !edge)
    return;
  uint32_t n = MeshEdgePolyCount(table->mesh, edge);
  for (uint32_t i = 0; i < n; i++) {
    Polygon *p = MeshEdgePolyByIndex(table->mesh, edge, (int32_t)i);
    MarkCorner(table, map, edge->a, p, set);
    MarkCorner(table, map, edge->b, p, set);
  }
}

int32_t MeshTestDiscosOfPol(MeshDiscos *table, Polygon *polygon, uint32_t test) {
  if (!table || !polygon)
    return 1;
  for (uint32_t i = 0; i < polygon->vertexCount; i++)
    if (!CornerPasses(table, polygon->vertices[i], polygon, test))
      return 0;
  return 1;
}

int32_t MeshTestDiscosOfVrt(MeshDiscos *table, Vertex *point, uint32_t test) {
  if (!table || !point)
    return 1;
  uint32_t n = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(table->mesh), point, &n);
  for (uint32_t i = 0; i < n; i++)
    if (!CornerPasses(table, point, polys[i], test))
      return 0;
  return 1;
}

int32_t MeshTestDiscosOfEdge(MeshDiscos *table, MeshEdge *edge, uint32_t test) {
  if (!table || !edge)
    return 1;
  uint32_t n = MeshEdgePolyCount(table->mesh, edge);
  for (uint32_t i = 0; i < n; i++) {
    Polygon *p = MeshEdgePolyByIndex(table->mesh, edge, (int32_t)i);
    if (!CornerPasses(table, edge->a, p, test) || !CornerPasses(table, edge->b, p, test))
      return 0;
  }
  return 1;
}

/*
** Corner queries on a mesh (each validates its table as MeshDiscoValidate
** does).  MeshDiscoVertexTestAny: 1 when a corner of the point passes;
** ...TestAll: its negation.  MeshDiscoEdgeTestAll / ...Any: 1 when in every
** (some) polygon of the edge the start corner (the end the edge leaves in
** the polygon's winding) passes the start mode and the end corner the end
** mode (All: also with no polygon).  MeshDiscoEdgeMarkAll: the start, end
** and polygon set modes applied in every polygon of the edge.
** MeshDiscoEdgeTest / MeshDiscoEdgeMark: the corners at positions k and
** k + 1 of the polygon (modulo its count); ...TestByEdge: the same at the
** first k where the polygon runs along the edge (0 for none).  Raise
** 0x80000002.
*/
int32_t MeshDiscoVertexTestAny(Mesh *mesh, Vertex *point, uint32_t test) {
  MeshDiscos *t = MeshDiscoValidate(mesh);
  if (!t || !point)
    return 0;
  uint32_t n = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), point, &n);
  for (uint32_t i = 0; i < n; i++)
    if (CornerPasses(t, point, polys[i], test))
      return 1;
  return 0;
}

int32_t MeshDiscoVertexTestAll(Mesh *mesh, Vertex *point, uint32_t test) {
  return !MeshDiscoVertexTestAny(mesh, point, test);
}

int32_t MeshDiscoEdgeTestAll(Mesh *mesh, MeshEdge *edge, uint32_t startMode, uint32_t endMode) {
  MeshDiscos *t = MeshDiscoValidate(mesh);
  if (!t || !edge)
    return 1;
  uint32_t n = MeshEdgePolyCount(mesh, edge);
  for (uint32_t i = 0; i < n; i++)
    if (!EdgeCornersPass(t, mesh, edge, i, startMode, endMode))
      return 0;
  return 1;
}

int32_t MeshDiscoEdgeTestAny(Mesh *mesh, MeshEdge *edge, uint32_t startMode, uint32_t endMode) {
  MeshDiscos *t = MeshDiscoValidate(mesh);
  if (!t || !edge)
    return 0;
  uint32_t n = MeshEdgePolyCount(mesh, edge);
  for (uint32_t i = 0; i < n; i++)
    if (EdgeCornersPass(t, mesh, edge, i, startMode, endMode))
      return 1;
  return 0;
}

void MeshDiscoEdgeMarkAll(Mesh *mesh, MeshEdge *edge, uint32_t startSet, uint32_t endSet,
                          uint32_t polygonSet) {
  MeshDiscos *t = MeshDiscoValidate(mesh);
  if (!t || !edge)
    return;
  uint32_t n = MeshEdgePolyCount(mesh, edge);
  for (uint32_t i = 0; i < n; i++) {
    Polygon *p = MeshEdgePolyByIndex(mesh, edge, (int32_t)i);
    Vertex *s, *e;
    EdgeEnds(mesh, edge, i, p, &s, &e);
    ApplyMode(&MakeDisco(t, s, p)->marks, startSet);
    ApplyMode(&MakeDisco(t, e, p)->marks, endSet);
    MeshMarkPolygon(p, polygonSet);
  }
}

int32_t MeshDiscoEdgeTest(Mesh *mesh, Polygon *polygon, int32_t k, uint32_t startMode,
                          uint32_t endMode) {
  MeshDiscos *t = MeshDiscoValidate(mesh);
  int32_t n = polygon ? polygon->vertexCount : 0;
  if (!t || n < 1)
    return 0;
  int32_t s = ((k % n) + n) % n;
  return CornerPasses(t, polygon->vertices[s], polygon, startMode) &&
         CornerPasses(t, polygon->vertices[(s + 1) % n], polygon, endMode);
}

int32_t MeshDiscoEdgeTestByEdge(Mesh *mesh, Polygon *polygon, MeshEdge *edge, uint32_t startMode,
                                uint32_t endMode) {
  int32_t n = polygon && edge ? polygon->vertexCount : 0;
  for (int32_t k = 0; k < n; k++) {
    Vertex *x = polygon->vertices[k], *y = polygon->vertices[(k + 1) % n];
    if ((x == edge->a && y == edge->b) || (x == edge->b && y == edge->a))
      return MeshDiscoEdgeTest(mesh, polygon, k, startMode, endMode);
  }
  return 0;
}

void MeshDiscoEdgeMark(Mesh *mesh, Polygon *polygon, int32_t k, uint32_t startSet,
                       uint32_t endSet) {
  MeshDiscos *t = MeshDiscoValidate(mesh);
  int32_t n = polygon ? polygon->vertexCount : 0;
  if (!t || n < 1)
    return;
  int32_t s = ((k % n) + n) % n;
  ApplyMode(&MakeDisco(t, polygon->vertices[s], polygon)->marks, startSet);
  ApplyMode(&MakeDisco(t, polygon->vertices[(s + 1) % n], polygon)->marks, endSet);
}

/* ---- Merging and splitting per-polygon values --------------------------------------------- */

/*
** MeshDiscoMergeValues: takes (mesh, point, map); folds the point's
** per-polygon values back into its continuous value: against a continuous
** value that one of them equals within tolerance, else (every polygon
** having one) the first becomes the continuous value; then every
** per-polygon value exactly equal to it goes.  Nothing changes for a map
** type that keeps its values, while a polygon without a value relies on
** an unmatched continuous value, or for a point of another mesh of a
** procedural mesh.  Raises 0x80000002.
*/
void MeshDiscoMergeValues(Mesh *mesh, Vertex *point, VMap *map) {
  if (!mesh || !point || !map || FixedValues(map))
    return;
  if (MeshIsProcedural(mesh) && point->hdr.mesh != mesh)
    return;
  uint32_t n = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), point, &n);
  int32_t dim = VMapDimension(map);
  if (dim < 1 || !n)
    return;
  float *ref = (float *)RollBuf(sizeof(float) * (size_t)dim);
  int32_t haveRef = 0, all = 1;
  const float *C = VMapGet(map, point);
  for (uint32_t i = 0; i < n; i++) {
    const float *V = VMapPGet(map, point, polys[i]);
    all &= V != NULL;
    if (C && V && !haveRef && FVecEqual(V, C, dim))
      haveRef = 1;
  }
  if (!haveRef && !all)
    return;
  if (haveRef)
    memcpy(ref, C, sizeof(float) * (size_t)dim);
  for (uint32_t i = 0; i < n; i++) {
    const float *V = VMapPGet(map, point, polys[i]);
    if (!V)
      continue;
    if (!haveRef) {
      memcpy(ref, V, sizeof(float) * (size_t)dim);
      VMapSet(map, point, ref);
      if (const float *stored = VMapGet(map, point))
        memcpy(ref, stored, sizeof(float) * (size_t)dim);
      haveRef = 1;
      VMapPUnset(map, point, polys[i]);
      continue;
    }
    int32_t same = 1;
    for (int32_t c = 0; c < dim && same; c++)
      same = V[c] == ref[c];
    if (same)
      VMapPUnset(map, point, polys[i]);
  }
}

/*
** MeshDiscoUnMergeValues: takes (mesh, point, map, polygon marks); the
** polygons carrying one of the marks and no value of their own get a copy
** of the point's continuous value, and unmarked polygons drop values equal
** to it (within tolerance); nothing changes when none or all of the
** polygons lack a value and carry a mark, without a continuous value, or
** for a map type that keeps its values.  Raises 0x80000002.
*/
void MeshDiscoUnMergeValues(Mesh *mesh, Vertex *point, VMap *map, uint32_t marks) {
  if (!mesh || !point || !map || FixedValues(map))
    return;
  uint32_t n = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), point, &n);
  int32_t dim = VMapDimension(map);
  const float *C = VMapGet(map, point);
  if (!C || !n || dim < 1)
    return;
  uint32_t bare = 0;
  for (uint32_t i = 0; i < n; i++)
    bare += (polys[i]->hdr.marks & marks) && !VMapPGet(map, point, polys[i]);
  if (bare == 0 || bare == n)
    return;
  float *value = (float *)RollBuf(sizeof(float) * (size_t)dim);
  memcpy(value, C, sizeof(float) * (size_t)dim);
  for (uint32_t i = 0; i < n; i++) {
    const float *V = VMapPGet(map, point, polys[i]);
    int32_t marked = (polys[i]->hdr.marks & marks) != 0;
    if (!marked && V && FVecEqual(V, value, dim))
      VMapPUnset(map, point, polys[i]);
    else if (marked && !V)
      VMapPSet(map, point, polys[i], value);
  }
}
