/*
** The mesh access objects "mesh.ro" and "mesh.rw": their read and write
** method tables, release and extra queries, the private interface that
** recognises them, exports through saver servers, and the marked-edge
** count.
**
** Every method unwraps the object's packet and calls the mesh library or
** the derived data of the pvmath unit.  Methods that may allocate run in a
** checkpoint frame of their own and return the failure code that reaches
** it (pointer results: null).  Edge iteration keeps no state between calls:
** the position is the edge the caller's record holds.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/port.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/imesh.h"
#include "talmor/pvmath.h"

namespace {

// The table gReadMethods is registered under this id, and MeshReadInterface hands out its address.
// MeshObjectAllocate also asks for it, so a new object comes back as this interface.
const GUID kReadIID = {0xCAC2F76E, 0xD72E, 0x4E62, {0xB4, 0x06, 0xA5, 0xE0, 0xAD, 0xDC, 0xF3, 0x64}};
const GUID kWriteIID = {0xAB714588, 0xCD54, 0x4733, {0xA6, 0x19, 0x99, 0xB0, 0x7B, 0x20, 0x57, 0xC3}};
// Has no method table of its own. QueryMore compares against it and answers with a render surface
// built from the mesh.
const GUID kSurfaceIID = {0x75006BDB, 0x93F7, 0x4A41, {0x8B, 0x8C, 0xE7, 0x10, 0xD8, 0x0D, 0x3F, 0x1A}};
/* Offered only by the mesh objects: how MeshFromExport tells them from any other object. */
const GUID kPrivateIID = {0x5E0C7A3B, 0x1F4D, 0x4C2E, {0x9A, 0x61, 0x3B, 0x8D, 0x2F, 0x7E, 0x4C, 0x19}};

// DefineType registers the object types under these two names and MeshObjectAllocate allocates by
// them, so both places must keep using the same constants.
const char kReadType[] = "mesh.ro";
const char kWriteType[] = "mesh.rw";

// The answer for an index past the end, and also for a map name that matches nothing. Edge lookup
// by points and the ray query answer KXe_NOTFOUND instead.
const KxResult kRange = (KxResult)0x80000015u;

// The packet hangs off the instance, not the interface, so this works on the read, write and
// private handles of a mesh object alike. The cast is unchecked: calling it on another kind of
// object would misread its data, which is why MeshObjectData queries kPrivateIID first.
MeshObjData *Data(XObject self) { return (MeshObjData *)((XCOMInstance *)self->instance)->data; }
Mesh *MeshOf(XObject self) { return Data(self)->mesh; }

/* ---- Records ------------------------------------------------------------------------ */

void FillPoint(Mesh *mesh, MeshPointInfo *info, Vertex *v) {
  // MeshICValidate may have to rebuild derived data and can raise, so callers enter here with a
  // checkpoint frame open. The record keeps the list pointer as returned and copies no polygons.
  info->point = v;
  info->polygons = MeshICPolygonList(MeshICValidate(mesh), v, &info->polygonCount);
  // A null position pointer gives the record 0, 0, 0 rather than leaving stale coordinates in it.
  const float *f = MeshVertexPosV(mesh, v);
  for (int i = 0; i < 3; i++)
    info->position[i] = f ? f[i] : 0.0f;
}

// Copies fields straight from the polygon and validates no derived data, so it needs no frame. The
// vertices pointer is the polygon's own array, so the record must not be used after that array
// changes or goes away.
void FillPolygon(MeshPolygonInfo *info, Polygon *p) {
  info->polygon = p;
  info->typeName = p->type ? p->type->name : NULL;
  info->vertices = p->vertices;
  info->vertexCount = p->vertexCount;
  info->flags = p->hdr.flags;
}

// A null edge clears the whole record. RdNextEdge depends on this: a null info->edge is how its
// caller sees the end of the iteration.
void FillEdge(Mesh *mesh, MeshEdgeInfo *info, MeshEdge *e) {
  if (!e) {
    memset(info, 0, sizeof *info);
    return;
  }
  MeshIndexTable *index = MeshIndexValidate(mesh);
  info->edge = e;
  info->a = e->a;
  info->b = e->b;
  // The signed index is stored unsigned, so a result of -1 would appear in the record as
  // 0xFFFFFFFF.
  info->indexA = (uint32_t)MeshVertexIndex(index, e->a);
  info->indexB = (uint32_t)MeshVertexIndex(index, e->b);
  info->polygons = PVEdgePolygons(mesh, e, &info->polygonCount);
}

void FillMap(MeshMapInfo *info, VMap *m) {
  info->map = m;
  info->type = VMapType(m);
  info->name = VMapPublicName(m);
  info->dimension = (uint32_t)VMapDimension(m);
}

// A map flagged deleted still counts as live while the mesh is locked: with lockCount 0 it is
// skipped, with lockCount 1 it is accepted. The null test comes first because list slots are
// passed in unchecked.
int32_t MapLive(Mesh *mesh, VMap *m) {
  return m && (!(m->hdr.flags & MESH_ELT_DELETED) || mesh->lockCount);
}

/* Frames of the methods: a failure that reaches them is the result. */
#define METHOD_BEGIN()      \
  if (CKPT_BEGIN())         \
    return CkptLatchCode();
// Expands to two statements, so it must not be the body of an unbraced if. The code expression is
// evaluated after the frame has closed, so it should be a plain value or a test on locals, not a
// call that can raise. A return placed between the begin and end macros would leave the frame
// open.
#define METHOD_END(code) \
  CkptEnd();             \
  return (code);
/* The same for methods whose result is a count or pointer (0 or null on failure). */
#define VALUE_BEGIN(type)   \
  if (CKPT_BEGIN())         \
    return (type)0;

/* ---- Read interface --------------------------------------------------------------------- */

KxResult RdBounds(XObject self, BBox *box) {
  if (!box)
    return KXe_BADARG;
  MeshGetBBox(MeshOf(self), 0, box);
  return 0;
}

uint32_t RdPointCount(XObject self) { return MeshNumVrts(MeshOf(self)); }
uint32_t RdPolygonCount(XObject self) { return MeshNumPols(MeshOf(self)); }

// A failure while building the edge table also gives 0, so the caller can't tell it from a mesh
// without edges.
uint32_t RdEdgeCount(XObject self) {
  Mesh *mesh = MeshOf(self);
  VALUE_BEGIN(uint32_t)
  uint32_t n = MeshNumEdges(mesh, MeshEdgesAllocate(mesh));
  CkptEnd();
  return n;
}

KxResult RdEdgeByIndex(XObject self, uint32_t index, MeshEdgeInfo *info) {
  if (!info)
    return KXe_BADARG;
  Mesh *mesh = MeshOf(self);
  METHOD_BEGIN()
  MeshEdge *e = MeshGetEdgeByIndex(mesh, MeshEdgeIndexValidate(mesh), index);
  // Runs for a null edge too, so an index past the end clears the record before kRange is
  // returned. The point and polygon lookups by index leave the record untouched in that case.
  FillEdge(mesh, info, e);
  METHOD_END(e ? 0 : kRange)
}

// The record is input as well as output: info->edge is read as the current position before
// FillEdge overwrites it, so the caller must initialise it before the first call. The result is 0
// at the end of the edges too; the loop must test info->edge, not the result.
KxResult RdNextEdge(XObject self, MeshEdgeInfo *info) {
  if (!info)
    return KXe_BADARG;
  Mesh *mesh = MeshOf(self);
  METHOD_BEGIN()
  FillEdge(mesh, info, MeshIterateEdges(MeshEdgesAllocate(mesh), info->edge));
  METHOD_END(0)
}

/* The positions of the record's points; 0 for a record without both. */
int32_t EdgeEnds(XObject self, const MeshEdgeInfo *info, double *a, double *b) {
  // Only the two points matter, not info->edge, so a record filled in by hand works as well. On 0
  // the output arrays are left unset, and both callers return before reading them.
  if (!info || !info->a || !info->b)
    return 0;
  MeshVertexPos(MeshOf(self), info->a, a);
  MeshVertexPos(MeshOf(self), info->b, b);
  return 1;
}

// Points from a to b and is not normalised: a = (1, 0, 0) and b = (4, 0, 0) give (3, 0, 0).
KxResult RdEdgeVector(XObject self, const MeshEdgeInfo *info, double *out) {
  double a[3], b[3];
  if (!out || !EdgeEnds(self, info, a, b))
    return KXe_BADARG;
  for (int i = 0; i < 3; i++)
    out[i] = b[i] - a[i];
  return 0;
}

KxResult RdEdgeMidpoint(XObject self, const MeshEdgeInfo *info, float *out) {
  double a[3], b[3];
  if (!out || !EdgeEnds(self, info, a, b))
    return KXe_BADARG;
  // The arithmetic is done in double and narrowed only at the end. With a = 2 and b = 6 a
  // component is 6 + (2 - 6) * 0.5 = 4.
  for (int i = 0; i < 3; i++)
    out[i] = (float)(b[i] + (a[i] - b[i]) * 0.5);
  return 0;
}

KxResult RdEdgeInfo(XObject self, MeshEdge *edge, MeshEdgeInfo *info) {
  if (!info)
    return KXe_BADARG;
  // Tested here because FillEdge would take a null edge as a request to clear the record and the
  // method would then report success.
  if (!edge)
    return KXe_NOTFOUND;
  Mesh *mesh = MeshOf(self);
  METHOD_BEGIN()
  FillEdge(mesh, info, edge);
  METHOD_END(0)
}

KxResult RdEdgeByPoints(XObject self, Vertex *a, Vertex *b, MeshEdgeInfo *info) {
  if (!info)
    return KXe_BADARG;
  Mesh *mesh = MeshOf(self);
  METHOD_BEGIN()
  MeshEdge *e = MeshGetEdge(mesh, MeshEdgesAllocate(mesh), a, b);
  // When the points share no edge the record is cleared, not left as it was, and the result is
  // KXe_NOTFOUND.
  FillEdge(mesh, info, e);
  METHOD_END(e ? 0 : KXe_NOTFOUND)
}

// Shared by the point and polygon queries; the polygon argument decides how element is cast, so it
// must match what the caller passes. The output is nulled first and set only once the list call
// has returned, so a failure on the way leaves a null list with a count of 0.
uint32_t EdgeList(Mesh *mesh, void *element, int32_t polygon, MeshEdge ***out) {
  if (out)
    *out = NULL;
  if (!element || !out)
    return 0;
  VALUE_BEGIN(uint32_t)
  MeshEdgeTable *t = MeshEdgesAllocate(mesh);
  int32_t n = 0;
  *out = polygon ? MeshPolyEdgeList(mesh, t, (Polygon *)element, &n)
                 : MeshVertexEdgeList(mesh, t, (Vertex *)element, &n);
  CkptEnd();
  return (uint32_t)n;
}

uint32_t RdPointEdges(XObject self, Vertex *v, MeshEdge ***out) {
  return EdgeList(MeshOf(self), v, 0, out);
}
uint32_t RdPolygonEdges(XObject self, Polygon *p, MeshEdge ***out) {
  return EdgeList(MeshOf(self), p, 1, out);
}

uint32_t RdMapCount(XObject self, uint32_t type) { return VMapCount(MeshOf(self), type); }

KxResult RdPointByIndex(XObject self, uint32_t index, MeshPointInfo *info) {
  if (!info)
    return KXe_BADARG;
  Mesh *mesh = MeshOf(self);
  // The mesh lookup takes a signed index. Without the guard, 0x80000000 and above would turn
  // negative in the cast; here they become a null vertex and so kRange.
  Vertex *v = index > 0x7FFFFFFFu ? NULL : MeshVrtByIndex(mesh, (int32_t)index);
  if (!v)
    return kRange;
  METHOD_BEGIN()
  FillPoint(mesh, info, v);
  METHOD_END(0)
}

// Reads the position alone and skips the polygon list that RdPointByIndex gathers, so no derived
// data is validated and no frame is opened.
KxResult RdPositionByIndex(XObject self, uint32_t index, float *out) {
  if (!out)
    return KXe_BADARG;
  Mesh *mesh = MeshOf(self);
  Vertex *v = index > 0x7FFFFFFFu ? NULL : MeshVrtByIndex(mesh, (int32_t)index);
  if (!v)
    return kRange;
  MeshVertexPosF(mesh, v, out);
  return 0;
}

KxResult RdPolygonByIndex(XObject self, uint32_t index, MeshPolygonInfo *info) {
  if (!info)
    return KXe_BADARG;
  Polygon *p = index > 0x7FFFFFFFu ? NULL : MeshPolByIndex(MeshOf(self), (int32_t)index);
  if (!p)
    return kRange;
  FillPolygon(info, p);
  return 0;
}

const float *RdPolygonNormal(XObject self, Polygon *p) {
  Mesh *mesh = MeshOf(self);
  VALUE_BEGIN(const float *)
  const float *n = MeshPolyGeoNormal(MeshGNValidate(mesh), p);
  CkptEnd();
  return n;
}

KxResult RdPointNormal(XObject self, Vertex *v, double *out) {
  if (!v || !out)
    return KXe_BADARG;
  Mesh *mesh = MeshOf(self);
  METHOD_BEGIN()
  VertexGeoNormal(mesh, v, out);
  METHOD_END(0)
}

KxResult RdPolygonCentre(XObject self, Polygon *p, double *out) {
  if (!p || !out)
    return KXe_BADARG;
  // The output array is written through as a Vector, so it must be at least that large.
  PolygonGetCentroid(MeshOf(self), p, (Vector *)out);
  return 0;
}

uint32_t RdTagCount(XObject, Polygon *p) { return p ? p->tagCount : 0; }

// Returns the tag's type and hands the text back through the pointer, which may be null. For a
// null polygon or an index past the end the result is 0 and the text pointer is not written, so
// the caller must not read it then.
uint32_t RdTagByIndex(XObject, Polygon *p, uint32_t index, const char **text) {
  if (!p || index >= p->tagCount)
    return 0;
  if (text)
    *text = p->tags[index]->text;
  return p->tags[index]->type;
}

// The first tag of the type wins if the polygon carries several. The null test sits in the loop
// condition, so a null polygon falls through to a null result.
const char *RdTagByType(XObject, Polygon *p, uint32_t type) {
  for (uint32_t i = 0; p && i < p->tagCount; i++)
    if (p->tags[i]->type == type)
      return p->tags[i]->text;
  return NULL;
}

// Nonzero parts selects the part names, 0 the material names. Validation can raise, so both
// callers open a frame first.
Ord *NameList(Mesh *mesh, int32_t parts) {
  MeshTagLists *l = MeshMPValidate(mesh);
  return parts ? MeshPartList(l) : MeshMaterialList(l);
}

uint32_t NameCount(Mesh *mesh, int32_t parts) {
  VALUE_BEGIN(uint32_t)
  Ord *list = NameList(mesh, parts);
  CkptEnd();
  return list ? list->count : 0;
}

const char *NameAt(Mesh *mesh, int32_t parts, uint32_t index) {
  VALUE_BEGIN(const char *)
  Ord *list = NameList(mesh, parts);
  CkptEnd();
  // A missing list is treated as an empty one. The result points at the list's own string, not a
  // copy.
  return list && index < list->count ? (const char *)list->elements[index] : NULL;
}

uint32_t RdMaterialCount(XObject self) { return NameCount(MeshOf(self), 0); }
const char *RdMaterialByIndex(XObject self, uint32_t i) { return NameAt(MeshOf(self), 0, i); }
uint32_t RdPartCount(XObject self) { return NameCount(MeshOf(self), 1); }
const char *RdPartByIndex(XObject self, uint32_t i) { return NameAt(MeshOf(self), 1, i); }

KxResult RdPolygonOfPoint(XObject self, uint32_t index, Vertex *v, MeshPolygonInfo *info) {
  if (!v || !info)
    return KXe_BADARG;
  Mesh *mesh = MeshOf(self);
  METHOD_BEGIN()
  uint32_t n = 0;
  Polygon **list = MeshICPolygonList(MeshICValidate(mesh), v, &n);
  // The record is written only for an index inside the list; otherwise it keeps its old contents
  // and the result is kRange.
  if (index < n)
    FillPolygon(info, list[index]);
  METHOD_END(index < n ? 0 : kRange)
}

KxResult RdPointOfPolygon(XObject self, uint32_t index, Polygon *p, MeshPointInfo *info) {
  if (!p || !info)
    return KXe_BADARG;
  Vertex *v = index > 0x7FFFFFFFu ? NULL : MeshPolVrtByIndex(p, (int32_t)index);
  if (!v)
    return kRange;
  Mesh *mesh = MeshOf(self);
  METHOD_BEGIN()
  FillPoint(mesh, info, v);
  METHOD_END(0)
}

KxResult RdMapByIndex(XObject self, uint32_t type, uint32_t index, MeshMapInfo *info) {
  if (!info)
    return KXe_BADARG;
  VMap *m = index > 0x7FFFFFFFu ? NULL : VMapByIndex(MeshOf(self), type, (int32_t)index);
  if (!m)
    return kRange;
  FillMap(info, m);
  return 0;
}

// Walks all maps of the mesh and takes the first match in list order. A type of 0 matches every
// type. The comparison uses the stored name, while the record is filled with what VMapPublicName
// returns.
KxResult RdMapByName(XObject self, uint32_t type, const char *name, MeshMapInfo *info) {
  if (!name || !info)
    return KXe_BADARG;
  Mesh *mesh = MeshOf(self);
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    // The order matters: MapLive rejects a null entry before m->name is read, and unnamed maps are
    // dropped before strcmp sees them.
    if (!MapLive(mesh, m) || !m->name || strcmp(m->name->name, name) != 0 ||
        (type && VMapType(m) != type))
      continue;
    FillMap(info, m);
    return 0;
  }
  return kRange;
}

const char *RdMapName(XObject, VMap *m) { return VMapPublicName(m); }
const float *RdMapValue(XObject, VMap *m, Vertex *v) { return VMapGet(m, v); }

// Prefers the value the point has within this polygon and falls back to the point's own value. The
// corner output says which was found: 1 for the polygon's, 0 for the fallback, and 0 also when
// neither exists and the result is null. A null polygon goes straight to the fallback.
const float *RdMapValueIn(XObject, VMap *m, Polygon *p, Vertex *v, int32_t *corner) {
  const float *f = p ? VMapEGet(m, v, p) : NULL;
  if (corner)
    *corner = f ? 1 : 0;
  return f ? f : VMapGet(m, v);
}

int32_t RdFirstConvex(XObject self, const MeshPolygonInfo *info) {
  return info ? PolygonFirstConvex(MeshOf(self), info->polygon) : 0;
}

const float *RdEdgeValue(XObject, VMap *m, const MeshEdgeInfo *info) {
  uint32_t flags = m ? VMapTypeFlags(VMapType(m)) : 0;
  // All bits of 0xFFFFFFFF are set, so it would pass the VMAPT_EDGE test and has to be excluded by
  // name. A null map has flags 0 and fails the bit test, so VMapEdgeEval isn't reached with one.
  if (!info || flags == 0xFFFFFFFFu || !(flags & VMAPT_EDGE))
    return NULL;
  return VMapEdgeEval(m, info->a, info->b);
}

KxResult RdPolygonByRay(XObject self, const double *origin, const double *direction,
                        double *normal, double *t, MeshPolygonInfo *info) {
  if (!origin || !direction || !info)
    return KXe_BADARG;
  Mesh *mesh = MeshOf(self);
  METHOD_BEGIN()
  double hit = 0;
  Polygon *p = MeshOTPolygonIntersect(MeshOTValidatePCount(mesh, NULL), (const Vector *)origin,
                                      (const Vector *)direction, (Vector *)normal, &hit);
  // On a miss neither the distance nor the record is written, so the caller must check the result
  // before reading them. The distance output is optional.
  if (p) {
    if (t)
      *t = hit;
    FillPolygon(info, p);
  }
  METHOD_END(p ? 0 : KXe_NOTFOUND)
}

int32_t RdPointIndex(XObject self, Vertex *v) {
  Mesh *mesh = MeshOf(self);
  // Not VALUE_BEGIN, since that would return 0 on failure, and 0 is a valid index. RdPolygonIndex
  // does the same.
  if (CKPT_BEGIN())
    return -1;
  int32_t i = MeshVertexIndex(MeshIndexValidate(mesh), v);
  CkptEnd();
  return i;
}

int32_t RdPolygonIndex(XObject self, Polygon *p) {
  Mesh *mesh = MeshOf(self);
  if (CKPT_BEGIN())
    return -1;
  int32_t i = MeshPolygonIndex(MeshIndexValidate(mesh), p);
  CkptEnd();
  return i;
}

// Callers reach a method by its slot, so the order is part of the interface: insert or reorder
// nothing without changing the callers' declaration as well. The casts hide each signature, so the
// compiler won't notice a method in the wrong place. The size is the three leading null slots plus
// 38 methods.
XCOMMethod gReadMethods[41] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)RdBounds,
    (XCOMMethod)RdPointCount,
    (XCOMMethod)RdPolygonCount,
    (XCOMMethod)RdEdgeCount,
    (XCOMMethod)RdEdgeByIndex,
    (XCOMMethod)RdNextEdge,
    (XCOMMethod)RdEdgeVector,
    (XCOMMethod)RdEdgeMidpoint,
    (XCOMMethod)RdEdgeInfo,
    (XCOMMethod)RdEdgeByPoints,
    (XCOMMethod)RdPointEdges,
    (XCOMMethod)RdPolygonEdges,
    (XCOMMethod)RdMapCount,
    (XCOMMethod)RdPointByIndex,
    (XCOMMethod)RdPositionByIndex,
    (XCOMMethod)RdPolygonByIndex,
    (XCOMMethod)RdPolygonNormal,
    (XCOMMethod)RdPointNormal,
    (XCOMMethod)RdPolygonCentre,
    (XCOMMethod)RdTagCount,
    (XCOMMethod)RdTagByIndex,
    (XCOMMethod)RdTagByType,
    (XCOMMethod)RdMaterialCount,
    (XCOMMethod)RdMaterialByIndex,
    (XCOMMethod)RdPartCount,
    (XCOMMethod)RdPartByIndex,
    (XCOMMethod)RdPolygonOfPoint,
    (XCOMMethod)RdPointOfPolygon,
    (XCOMMethod)RdMapByIndex,
    (XCOMMethod)RdMapByName,
    (XCOMMethod)RdMapName,
    (XCOMMethod)RdMapValue,
    (XCOMMethod)RdMapValueIn,
    (XCOMMethod)RdFirstConvex,
    (XCOMMethod)RdEdgeValue,
    (XCOMMethod)RdPolygonByRay,
    (XCOMMethod)RdPointIndex,
    (XCOMMethod)RdPolygonIndex,
};

/* ---- Write interface ---------------------------------------------------------------------- */

/* The writable mesh of the object, else null (the method answers 0x80000009). */
Mesh *Writable(XObject self) {
  MeshObjData *d = Data(self);
  // The packet's flag decides, not the name the object was allocated under. WRITE_BEGIN asks this
  // before it looks at the arguments, so a read-only object answers KXe_ALREADYSET even when the
  // arguments are bad too.
  return (d->flags & MESHOBJ_WRITABLE) ? d->mesh : NULL;
}

/* A write method's start: its mesh, the argument check (0x80000003) and its frame. */
#define WRITE_BEGIN(ok)        \
  Mesh *mesh = Writable(self); \
  if (!mesh)                   \
    return KXe_ALREADYSET;     \
  if (!(ok))                   \
    return KXe_BADARG;         \
  METHOD_BEGIN()

KxResult WrNewPoint(XObject self, MeshPointInfo *info) {
  WRITE_BEGIN(info)
  double p[3] = {info->position[0], info->position[1], info->position[2]};
  Vertex *v = MeshNewVertex(mesh, p);
  // The raise lands in this method's own frame, which returns the code as the result, so the
  // caller sees KXe_OUTOFMEMORY and no exception.
  if (!v)
    CkptRecover(KXe_OUTOFMEMORY);
  info->point = v;
  // A point just made belongs to no polygon, so the fields are set directly instead of validating
  // the polygon lists through FillPoint.
  info->polygons = NULL;
  info->polygonCount = 0;
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  METHOD_END(0)
}

/* The record's type name must name a polygon type, and its points be given. */
KxResult WrNewPolygon(XObject self, MeshPolygonInfo *info) {
  // A null vertex array is accepted only with a count of 0; a count of 3 with a null array gives
  // KXe_BADARG.
  WRITE_BEGIN(info && info->typeName && (!info->vertexCount || info->vertices))
  PolyType *type = PolyTypeLookup(info->typeName);
  if (!type)
    CkptRecover(KXe_BADARG);
  Polygon *p = MeshNewPolygon(mesh, type, info->vertexCount, info->vertices, 0);
  if (!p)
    CkptRecover(KXe_OUTOFMEMORY);
  // Only the polygon pointer is written back. The other fields, flags included, stay as the caller
  // set them.
  info->polygon = p;
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  METHOD_END(0)
}

KxResult WrSetPosition(XObject self, Vertex *v, const double *position) {
  WRITE_BEGIN(v && position)
  MeshVertexSet(mesh, v, position);
  METHOD_END(0)
}

KxResult WrSetTag(XObject self, Polygon *p, uint32_t type, const char *text) {
  WRITE_BEGIN(p)
  KxResult r = PTagSet(p, type, text);
  METHOD_END(r)
}

KxResult WrSetDefaultTag(XObject self, uint32_t type, const char *text) {
  WRITE_BEGIN(1)
  MeshSetDefaultTag(mesh, type, text);
  METHOD_END(0)
}

KxResult WrCopyTags(XObject self, Polygon *source, Polygon *destination) {
  WRITE_BEGIN(source && destination)
  PTagDuplicate(destination, source);
  METHOD_END(0)
}

KxResult WrDeleteTags(XObject self, Polygon *p) {
  WRITE_BEGIN(p)
  PTagDelete(p);
  METHOD_END(0)
}

// The offset is added to the current position in double: 1.5 moved by 0.25 is stored as 1.75.
KxResult WrMovePoint(XObject self, Vertex *v, const double *offset) {
  WRITE_BEGIN(v && offset)
  double p[3];
  MeshVertexPos(mesh, v, p);
  for (int i = 0; i < 3; i++)
    p[i] += offset[i];
  MeshVertexSet(mesh, v, p);
  METHOD_END(0)
}

// Lives in the write interface, so a read-only object is refused even for a lookup. Type and name
// are passed on unchecked, and a map that isn't found leaves the record untouched.
KxResult WrFindMap(XObject self, uint32_t type, const char *name, MeshMapInfo *info) {
  WRITE_BEGIN(info)
  VMap *m = VMapFindPublic(mesh, type, name, 1);
  if (m)
    FillMap(info, m);
  METHOD_END(m ? 0 : kRange)
}

KxResult WrSetMapValue(XObject self, VMap *m, Vertex *v, const float *values) {
  WRITE_BEGIN(m && v && values)
  VMapSet(m, v, values);
  METHOD_END(0)
}

// The polygon is deliberately left out of the argument check and may reach VMapAssign as null.
// Note that the library call takes the point before the polygon.
KxResult WrAssignMapValue(XObject self, VMap *m, Polygon *p, Vertex *v, const float *values) {
  WRITE_BEGIN(m && v && values)
  VMapAssign(m, v, p, values);
  METHOD_END(0)
}

/* Both points the same: the point's own value. */
KxResult WrSetEdgeValue(XObject self, VMap *m, const MeshEdgeInfo *info, const float *values) {
  WRITE_BEGIN(m && info && info->a && info->b && values)
  if (info->a == info->b)
    VMapSet(m, info->a, values);
  else
    VMapESet(m, info->a, info->b, values);
  METHOD_END(0)
}

// The same layout rule as gReadMethods: slot order is the interface, with three null slots and
// then 12 methods.
XCOMMethod gWriteMethods[15] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)WrNewPoint,
    (XCOMMethod)WrNewPolygon,
    (XCOMMethod)WrSetPosition,
    (XCOMMethod)WrSetTag,
    (XCOMMethod)WrSetDefaultTag,
    (XCOMMethod)WrCopyTags,
    (XCOMMethod)WrDeleteTags,
    (XCOMMethod)WrMovePoint,
    (XCOMMethod)WrFindMap,
    (XCOMMethod)WrSetMapValue,
    (XCOMMethod)WrAssignMapValue,
    (XCOMMethod)WrSetEdgeValue,
};

// Has no methods beyond the three null slots. The interface exists only to be queried: an object
// that answers it carries a MeshObjData packet.
XCOMMethod gPrivateMethods[3] = {NULL, NULL, NULL};

/* ---- Object callbacks ---------------------------------------------------------------------- */

/* The packet's release: an owned mesh goes with its object. */
void PacketFree(void *data) {
  MeshObjData *d = (MeshObjData *)data;
  if (d && (d->flags & MESHOBJ_OWNS) && d->mesh) {
    Mesh *mesh = d->mesh;
    // Cleared before the destroy call so that the packet never points at a mesh being torn down.
    // Without MESHOBJ_OWNS the mesh is left alone and outlives the object.
    d->mesh = NULL;
    MeshDestroy(mesh);
  }
}

/* Queries beyond the interfaces: the render surface, else what the mesh's port offers. */
XObject QueryMore(void *data, const GUID *iid, XObject self) {
  MeshObjData *d = (MeshObjData *)data;
  if (!d || !d->mesh || !iid)
    return NULL;
  if (memcmp(iid, &kSurfaceIID, sizeof(GUID)) == 0)
    return MeshAllocateSurface(d->mesh, NULL);
  // The object itself is passed along with the mesh's port, so the port's answer can refer back to
  // it.
  return PortListenerIfc(self, iid, (Port *)MeshPort(d->mesh));
}

// The type is defined first because the later calls refer to it by name. Both types get the read
// and private interfaces; only the writable one also gets the write methods.
void DefineType(const char *name, int32_t writable) {
  XCOMDefineObject(name, NULL);
  XCOMSetPacket(name, sizeof(MeshObjData), NULL, PacketFree);
  XCOMSetContainer2(name, QueryMore);
  XCOMAddInterface(name, &kReadIID, gReadMethods);
  if (writable)
    XCOMAddInterface(name, &kWriteIID, gWriteMethods);
  XCOMAddInterface(name, &kPrivateIID, gPrivateMethods);
}

// Gives XObjectRelease the void pointer signature that CkptArm1 is passed in MeshExport.
void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

int32_t CountEdge(MeshEdge *, void *count, void *) {
  (*(uint32_t *)count)++;
  return 0;
}

}  // namespace

void MeshAccessDefineObjects(void) {
  DefineType(kReadType, 0);
  DefineType(kWriteType, 1);
}

// Accepts any object, and gives null for one that isn't a mesh object.
MeshObjData *MeshObjectData(XObject object) {
  if (!object)
    return NULL;
  MeshObjData *volatile found = NULL;
  if (CKPT_BEGIN()) {
    // A failure during the query is swallowed here and reported as "not a mesh object", so callers
    // need no frame for it.
    CkptSuckCode(NULL);
    return NULL;
  }
  XObject p = XObjectQuery(object, &kPrivateIID);
  if (p) {
    found = Data(p);
    // The query's reference is dropped before the packet is returned, so the pointer is borrowed:
    // it is good only while the caller holds the object itself.
    XObjectRelease(p);
  }
  CkptEnd();
  return found;
}

const GUID *MeshReadInterface(void) { return &kReadIID; }
const GUID *MeshWriteInterface(void) { return &kWriteIID; }

/* MeshObjectAllocate: takes (mesh, flags); a new mesh object, one reference.  Raises as XObjectAllocate. */
XObject MeshObjectAllocate(Mesh *mesh, uint8_t flags) {
  if (!mesh)
    return NULL;
  MeshObjData packet;
  memset(&packet, 0, sizeof packet);
  packet.mesh = mesh;
  packet.flags = flags;
  // The type name follows the same flag that Writable tests, so the two agree. The object is
  // returned as the read interface even when writable; the caller must query MeshWriteInterface to
  // change the mesh.
  return XObjectAllocate((flags & MESHOBJ_WRITABLE) ? kWriteType : kReadType, &packet, &kReadIID);
}

// The object takes over the mesh: PacketFree destroys it on release, so the caller must not
// destroy it as well.
XObject MeshToExportScratch(Mesh *mesh) {
  return MeshObjectAllocate(mesh, MESHOBJ_WRITABLE | MESHOBJ_OWNS);
}

// The mesh is borrowed from the object; with an owning object it is gone once that object is
// released.
Mesh *MeshFromExport(XObject object) {
  MeshObjData *d = MeshObjectData(object);
  return d ? d->mesh : NULL;
}

/*
** MeshExport: takes (mesh, format, file, monitor); 1 saved, 0 not (no such
** saver, or its result was a failure), or the code of a failure raised
** while saving.  The read-only object is released on every path.
*/
int32_t MeshExport(Mesh *mesh, const char *formatName, const char *fileName, XObject monitor) {
  if (!mesh || !formatName || !fileName)
    return 0;
  // The raised code is returned in place of the 0 or 1, so callers should compare with 1: a plain
  // nonzero test would take a failure code for success.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject object = MeshToExport(mesh, 0);
  // Armed before the save, so a raise inside SaverSave still releases the object. There is no
  // other release here: on the normal path it comes with CkptEnd.
  CkptArm1(1, ReleaseArm, object);
  int32_t saved = SaverSave(fileName, formatName, object, monitor, NULL);
  CkptEnd();
  return saved ? 1 : 0;
}

/* MeshNumMarkedEdges: takes (mesh, mode); the count.  Raises 0x80000002 into the caller's frame. */
uint32_t MeshNumMarkedEdges(Mesh *mesh, MarkMode test) {
  if (!mesh)
    return 0;
  uint32_t count = 0;
  // CountEdge is called back with the address of count and adds one per edge that the enumeration
  // reports for the mode.
  MeshEnumerateEdges(mesh, MeshEdgesValidate(mesh), test, CountEdge, &count, NULL);
  return count;
}
