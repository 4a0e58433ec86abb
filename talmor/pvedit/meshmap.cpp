/*
** Mesh maps: a new mesh built from a vertex map of a mesh.
**
** Every polygon of the source mesh with a value at each corner becomes a
** polygon of the new mesh whose corners stand at those values (the first
** three components; missing ones are 0), so a UV map gives the mesh laid out
** in UV space.  Links run both ways between the polygons and the points of
** the two meshes.  The weld mode (the low four bits of the flags) decides
** which corners share a map point:
**
**   0      none: a point per corner;
**   2      by position: a continuous source point (one value, the same in
**          every polygon around it) gets one map point, and map points that
**          agree in their first two components are one, whatever their
**          source points (the UV islands' welding);
**   other  by source: a continuous source point gets one map point; the
**          other corners of one source point share a map point where their
**          positions agree in all three components.
**
** Flag 0x10 sorts the map points by the element index of their source
** points, 0x20 keeps each map point's UV position in its source corner and
** 0x40 copies the source edges' mark words onto the map edges.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"

namespace {

const int32_t kPolyKey = (int32_t)MESH_CODE('P', 'O', 'L', 'Y');
const int32_t kVerxKey = (int32_t)MESH_CODE('V', 'E', 'R', 'X');

/* The state of one build (MeshMapCreate), released on every path. */
struct MapBuild {
  MeshMap *mm;
  uint32_t flags;
  uint32_t mode;
  int32_t dimension;
  PolEdit *edit;
  MeshDiscos *discos;
  MeshIC *ic;
  MeshIndexTable *index;
  Vertex **corners;
  uint32_t cornerCapacity;
  VerxTable *weld;
  Xtra *sourceVertexLink; /* source point -> its one map point (continuous points) */
  Vertex *current;        /* the source point being placed */
  MeshEdgeTable *sourceEdges;
  MeshEdgeTable *mapEdges;
};

/* A map point's key: its float position in the new mesh, two components. */
const float *WeldKey(void *entry, int32_t *count) {
  Vertex *v = (Vertex *)entry;
  *count = 2;
  return MeshVertexPosV(v->hdr.mesh, v);
}

/* Weld by source: a point unlinked or linked to the point being placed, equal in x, y and z. */
int32_t SourceMatch(void *entry, const float *, const float *position, void *data) {
  MapBuild *b = (MapBuild *)data;
  Vertex *v = (Vertex *)entry;
  Vertex *linked = (Vertex *)XtraFastGetDB(b->mm->mapVertexLink, v);
  if (linked && linked != b->current)
    return 0;
  const float *at = MeshVertexPosV(v->hdr.mesh, v);
  return at && FVecEqual(at, position, 3);
}

void ValuePosition(const MapBuild *b, const float *value, double *out) {
  for (int32_t c = 0; c < 3; c++)
    out[c] = c < b->dimension ? (double)value[c] : 0.0;
}

/* The map point of the current source point at a position, found or made. */
Vertex *PlaceVertex(MapBuild *b, const double *position) {
  if (b->mode) {
    float at[3] = {(float)position[0], (float)position[1], (float)position[2]};
    Vertex *found =
        b->mode == 2
            ? (Vertex *)VerxTableFindPos(b->weld, at)
            : (Vertex *)VerxTreeSearch(b->weld->root, at, 0, SourceMatch, b);
    if (found)
      return found;
  }
  Vertex *made = PolEditNewVertex(b->edit, position);
  if (b->mode)
    VerxTableAdd(b->weld, made);
  return made;
}

void KeepCornerUV(MapBuild *b, Vertex *mapVertex, Vertex *source, Polygon *polygon) {
  double uv[3] = {0.0, 0.0, 0.0};
  VertexUVPosition(VMapMesh(b->mm->map), b->mm->map, source, polygon, uv);
  float *slot = (float *)XtraGetAlloc(b->mm->cornerUV, mapVertex);
  slot[0] = (float)uv[0];
  slot[1] = (float)uv[1];
}

/* The continuous-point pass: a point with one value in all its polygons gets one map point. */
int32_t PlaceContinuous(Vertex *v, void *data, void *) {
  MapBuild *b = (MapBuild *)data;
  MeshMap *mm = b->mm;
  const float *value = VMapGet(mm->map, v);
  if (!value)
    return 0;
  uint32_t n = 0;
  Polygon **around = MeshICPolygonList(b->ic, v, &n);
  if (!n)
    return 0;
  for (uint32_t i = 0; i < n; i++) {
    const float *corner = VMapPGet(mm->map, v, around[i]);
    if (corner && !FVecEqual(corner, value, b->dimension))
      return 0;
  }
  double at[3];
  ValuePosition(b, value, at);
  b->current = v;
  Vertex *mv = PlaceVertex(b, at);
  XtraSet(mm->mapVertexLink, mv, v);
  XtraSet(b->sourceVertexLink, v, mv);
  if (mm->cornerUV)
    KeepCornerUV(b, mv, v, around[0]);
  return 0;
}

/* The polygon pass: a map polygon over the corners' map points. */
int32_t PlacePolygon(Polygon *p, void *data, void *) {
  MapBuild *b = (MapBuild *)data;
  MeshMap *mm = b->mm;
  uint32_t n = p->vertexCount;
  for (uint32_t i = 0; i < n; i++) {
    Vertex *v = p->vertices[i];
    Vertex *mv = b->sourceVertexLink ? (Vertex *)XtraOptGetDB(b->sourceVertexLink, v) : NULL;
    if (mv) {
      mv->hdr.marks = v->hdr.marks;
    } else {
      const float *value = VMapEval(mm->map, v, p);
      if (!value)
        return 0;
      double at[3];
      ValuePosition(b, value, at);
      b->current = v;
      mv = PlaceVertex(b, at);
      XtraSet(mm->mapVertexLink, mv, v);
      MeshDisco *corner = MeshGetDisco(b->discos, NULL, v, p);
      mv->hdr.marks = corner ? corner->marks : v->hdr.marks;
      if (mm->cornerUV)
        KeepCornerUV(b, mv, v, p);
    }
    b->corners[i] = mv;
  }
  if (!n)
    return 0;
  Polygon *made = PolEditNewPolygon(b->edit, p, n, b->corners, 0);
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  made->hdr.marks = p->hdr.marks;
  XtraSet(mm->mapPolygonLink, made, p);
  XtraSet(mm->sourcePolygonLink, p, made);
  return 0;
}

/* Flag 0x10: map points in the order of their source points' element indices. */
int CompareBySource(const void *a, const void *b, void *data) {
  MapBuild *build = (MapBuild *)data;
  Vertex *sa = (Vertex *)XtraFastGetDB(build->mm->mapVertexLink, (void *)a);
  Vertex *sb = (Vertex *)XtraFastGetDB(build->mm->mapVertexLink, (void *)b);
  int32_t ia = MeshVertexIndex(build->index, sa), ib = MeshVertexIndex(build->index, sb);
  return ia < ib ? -1 : ia > ib ? 1 : 0;
}

/* Flag 0x40: one source edge's mark word onto the map edge at the same corners. */
int32_t CopyEdgeMarks(Polygon *p, Vertex *a, Vertex *b, void *data) {
  MapBuild *build = (MapBuild *)data;
  Polygon *mp = (Polygon *)XtraFastGetDB(build->mm->sourcePolygonLink, p);
  int32_t ia = PolygonVertexIndex(p, a), ib = PolygonVertexIndex(p, b);
  if (!mp || ia < 0 || ib < 0)
    return 0;
  MeshEdge *from = MeshGetEdge(build->mm->source, build->sourceEdges, a, b);
  MeshEdge *to =
      MeshGetEdge(build->mm->mesh, build->mapEdges, mp->vertices[ia], mp->vertices[ib]);
  if (from && to)
    to->marks = from->marks;
  return 0;
}

int32_t CopyPolygonEdgeMarks(Polygon *p, void *data, void *) {
  PolygonEnumerateEdges(p, CopyEdgeMarks, data);
  return 0;
}

void FreeBuild(void *data) {
  MapBuild *b = (MapBuild *)data;
  if (b->corners)
    FreeHeap(b->corners, (size_t)b->cornerCapacity * sizeof(Vertex *));
  b->corners = NULL;
  if (b->sourceVertexLink)
    XtraFree(b->sourceVertexLink);
  b->sourceVertexLink = NULL;
  VerxTableDestroy(b->weld);
  b->weld = NULL;
  PolEditDestroy(b->edit);
  b->edit = NULL;
}

void DestroyArm(void *mm) { MeshMapDestroy((MeshMap *)mm); }

int32_t OwnsPolygon(MeshMap *mm, Polygon *p) { return mm && p && p->hdr.mesh == mm->mesh; }

}  // namespace

extern "C" {

/*
** MeshMapCreate: takes (vertex map, source mesh, flags: weld mode in the
** low four bits, 0x10 sort by source, 0x20 keep corner UVs, 0x40 copy edge
** marks; see above); the new map, or null for a null map or mesh.  Source
** polygons with a corner that has no value get no map polygon, source
** points in no polygon no map point.  Runs in its own frame: out of memory
** (0x80000002) or a slot that cannot be made (0x80000017) frees everything
** made and passes on (null).  The caller ends the map with MeshMapDestroy.
*/
MeshMap *MeshMapCreate(VMap *map, Mesh *mesh, uint32_t flags) {
  if (!map || !mesh)
    return NULL;
  MeshMap *volatile made = NULL;
  MapBuild b;
  memset(&b, 0, sizeof b);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshMap *mm = (MeshMap *)StdAlloc(sizeof(MeshMap));
  memset(mm, 0, sizeof *mm);
  CkptArm1(0, DestroyArm, mm);
  b.mm = mm;
  b.flags = flags;
  b.mode = flags & 0x0Fu;
  b.dimension = VMapDimension(map);
  mm->map = map;
  mm->source = mesh;
  mm->mesh = MeshCreate();
  if (!mm->mesh)
    CkptRecover(KXe_OUTOFMEMORY);
  mm->mapPolygonLink = XtraAlloc(kPolyKey, mm->mesh, 0, NULL, NULL);
  mm->mapVertexLink = XtraAlloc(kVerxKey, mm->mesh, 0, NULL, NULL);
  mm->sourcePolygonLink = XtraAlloc(kPolyKey, MeshInstRoot(VMapMesh(map)), 0, NULL, NULL);
  if (flags & 0x20)
    mm->cornerUV = XtraAlloc(kVerxKey, mm->mesh, 2 * (int32_t)sizeof(float), NULL, NULL);
  CkptArm1(1, FreeBuild, &b);
  b.cornerCapacity = MeshMaxPolygonSize(mesh, 0);
  if (b.cornerCapacity)
    b.corners = (Vertex **)StdAlloc((size_t)b.cornerCapacity * sizeof(Vertex *));
  b.edit = PolEditCreate();
  PolEditSetMesh(b.edit, mm->mesh, mm->mesh);
  b.discos = MeshDiscoValidate(mesh);
  b.ic = MeshICValidate(mesh);
  b.index = MeshIndexValidate(mesh);
  /* A validation that failed keeps its code to itself: without the adjacency the build
  ** would go wrong quietly. */
  if (!b.discos || !b.ic || !b.index)
    CkptRecover(KXe_OUTOFMEMORY);
  if (b.mode) {
    b.weld = VerxTableCreateKeyed(NULL, WeldKey);
    b.sourceVertexLink = XtraAlloc(kVerxKey, MeshInstRoot(mesh), 0, NULL, NULL);
  }
  MeshBatchBegin(mm->mesh);
  if (b.mode)
    MeshEnumerateVrts(mesh, 0, PlaceContinuous, &b, NULL, NULL);
  MeshEnumeratePols(mesh, 0, NULL, PlacePolygon, &b, NULL, NULL);
  MeshChangeEvent(mm->mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mm->mesh);
  MeshPurgeMetaData(mm->mesh);
  if (flags & 0x10)
    MeshSortVrts(mm->mesh, CompareBySource, &b);
  if (flags & 0x40) {
    b.sourceEdges = MeshEdgesValidate(mesh);
    b.mapEdges = MeshEdgesValidate(mm->mesh);
    if (!b.sourceEdges || !b.mapEdges)
      CkptRecover(KXe_OUTOFMEMORY);
    MeshEnumeratePols(mesh, 0, NULL, CopyPolygonEdgeMarks, &b, NULL, NULL);
  }
  made = mm;
  CkptEnd();
  return made;
}

/* MeshMapGetMesh: takes (mesh map); the mesh it built, null for null. */
Mesh *MeshMapGetMesh(MeshMap *mm) { return mm ? mm->mesh : NULL; }

/* MeshMapSourceMesh: takes (mesh map); the mesh it was built from, null for null. */
Mesh *MeshMapSourceMesh(MeshMap *mm) { return mm ? mm->source : NULL; }

/*
** MeshMapSourcePolygon: takes (mesh map, polygon of its mesh); the source
** polygon it was built from, null for a polygon the map did not build.
*/
Polygon *MeshMapSourcePolygon(MeshMap *mm, Polygon *polygon) {
  if (!OwnsPolygon(mm, polygon) || !mm->mapPolygonLink)
    return NULL;
  return (Polygon *)XtraFastGetDB(mm->mapPolygonLink, polygon);
}

/* MeshMapSourceVertex: takes (mesh map, point of its mesh); its source point, or null. */
Vertex *MeshMapSourceVertex(MeshMap *mm, Vertex *vertex) {
  if (!mm || !vertex || vertex->hdr.mesh != mm->mesh || !mm->mapVertexLink)
    return NULL;
  return (Vertex *)XtraFastGetDB(mm->mapVertexLink, vertex);
}

/* MeshMapPolygonFromSource: takes (mesh map, source polygon); its map polygon, or null. */
Polygon *MeshMapPolygonFromSource(MeshMap *mm, Polygon *polygon) {
  if (!mm || !polygon || !mm->sourcePolygonLink)
    return NULL;
  return (Polygon *)XtraOptGetDB(mm->sourcePolygonLink, polygon);
}

/*
** MeshMapVertexFromSource: takes (mesh map, source point, source polygon or
** null); with a polygon, the map point at the point's first corner in the
** polygon's map polygon (null when the polygon has no map polygon or does
** not hold the point); without one, the first map point in point order
** linked to the source point; null when none.
*/
Vertex *MeshMapVertexFromSource(MeshMap *mm, Vertex *vertex, Polygon *polygon) {
  if (!mm || !vertex)
    return NULL;
  if (polygon) {
    Polygon *mp = MeshMapPolygonFromSource(mm, polygon);
    int32_t k = mp ? PolygonVertexIndex(polygon, vertex) : -1;
    return k >= 0 && (uint32_t)k < mp->vertexCount ? mp->vertices[k] : NULL;
  }
  uint32_t n = MeshNumVrts(mm->mesh);
  for (uint32_t i = 0; i < n; i++) {
    Vertex *mv = MeshVrtByIndex(mm->mesh, (int32_t)i);
    if (mv && XtraFastGetDB(mm->mapVertexLink, mv) == vertex)
      return mv;
  }
  return NULL;
}

/*
** MeshMapSourceDiscoVertex: takes (mesh map, map point, list without
** storage of its own); the list is set up afresh and receives the source
** polygons of the map point's polygons, in the new mesh's adjacency order;
** the result is the source point.  Raises 0x80000002 (the list's room).
*/
Vertex *MeshMapSourceDiscoVertex(MeshMap *mm, Vertex *vertex, Ord *list) {
  OrdInit(list);
  if (!mm || !vertex)
    return NULL;
  uint32_t n = 0;
  Polygon **around = MeshICPolygonList(MeshICValidate(mm->mesh), vertex, &n);
  OrdSetMax(list, n);
  for (uint32_t i = 0; i < n; i++)
    OrdAppend(list, MeshMapSourcePolygon(mm, around[i]));
  return MeshMapSourceVertex(mm, vertex);
}

/*
** MeshMapSourceDiscoEdge: takes (mesh map, map points a and b, list without
** storage of its own); the source mesh's polygon edge between their source
** points, the list receiving the source polygons of the map edge's
** polygons in order; null with the list empty when the source points share
** no polygon edge.  Raises 0x80000002 (the list's room).
*/
MeshEdge *MeshMapSourceDiscoEdge(MeshMap *mm, Vertex *a, Vertex *b, Ord *list) {
  OrdInit(list);
  Vertex *sa = MeshMapSourceVertex(mm, a), *sb = MeshMapSourceVertex(mm, b);
  if (!sa || !sb)
    return NULL;
  MeshEdge *edge = MeshGetPolyEdge(mm->source, MeshEdgesValidate(mm->source), sa, sb);
  if (!edge)
    return NULL;
  MeshEdge *mapEdge = MeshGetEdge(mm->mesh, MeshEdgesValidate(mm->mesh), a, b);
  if (!mapEdge)
    return edge;
  uint32_t n = MeshEdgePolyCount(mm->mesh, mapEdge);
  OrdSetMax(list, n);
  for (uint32_t i = 0; i < n; i++)
    OrdAppend(list, MeshMapSourcePolygon(mm, MeshEdgePolyByIndex(mm->mesh, mapEdge, (int32_t)i)));
  return edge;
}

/* MeshMapValidateIndex: takes (mesh map); the new mesh's element index, kept in the map. */
MeshIndexTable *MeshMapValidateIndex(MeshMap *mm) {
  if (!mm)
    return NULL;
  mm->index = MeshIndexValidate(mm->mesh);
  return mm->index;
}

/*
** MeshMapVertexPositionV: takes (mesh map, map point); the two floats of
** the point's source-corner UV position, null for a map built without flag
** 0x20 or a point that has none.
*/
const float *MeshMapVertexPositionV(MeshMap *mm, Vertex *vertex) {
  if (!mm || !mm->cornerUV || !vertex || vertex->hdr.mesh != mm->mesh)
    return NULL;
  return (const float *)XtraFastGetDB(mm->cornerUV, vertex);
}

/* MeshMapDestroy: takes (mesh map); frees its slots, its mesh and it.  Null does nothing. */
void MeshMapDestroy(MeshMap *mm) {
  if (!mm)
    return;
  if (mm->cornerUV)
    XtraFree(mm->cornerUV);
  if (mm->sourcePolygonLink)
    XtraFree(mm->sourcePolygonLink);
  if (mm->mapVertexLink)
    XtraFree(mm->mapVertexLink);
  if (mm->mapPolygonLink)
    XtraFree(mm->mapPolygonLink);
  if (mm->mesh)
    MeshDestroy(mm->mesh);
  FreeHeap(mm, sizeof *mm);
}

}  // extern "C"
