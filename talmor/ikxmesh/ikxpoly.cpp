/*
** The polygon accessor ("acc.polygon", IKxPolygon2 and IKxTags): one
** current polygon of one mesh, chosen by identity, by index, by a pick or
** by a walk (all polygons, an octree region, a UV position, a tag), and the
** queries and edits of that polygon.
**
** Every method runs in its own checkpoint frame and returns the latched
** code.  Checks run in this order: the current polygon (0x80000000), write
** permission (0x80000009 for edits of an existing polygon, 0x80000000 for
** making and deleting polygons), then the arguments (0x80000003).
*/
#include <string.h>

#include <brevik/bbox.h>
#include <brevik/bboxops.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/umath.h>

#include "ikxmesh/ikxmeshint.h"
#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/imesh.h"
#include "talmor/mbin.h"
#include "talmor/poly.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"

// Returned by EditCurrent and ResetOutline, while a read-only accessor that tries to make or
// delete a polygon gets 0x80000000 from Maker instead.
#define IKXM_E_READONLY ((KxResult)0x80000009u)
// VertexByIndex returns this for an index outside the polygon, so a caller that counts upward can
// tell the end of the list from a bad argument.
#define IKXM_E_RANGE    ((KxResult)0x80000015u)

namespace {

/*
** The record of a polygon accessor, fields in order.  The triangles are
** heap records of three points each.  The polygon list holds the live
** polygons in enumeration order while the mesh holds deleted ones.
*/
struct PolyAccess {
  // Null until something is selected, and null again after Delete or a pick that hits nothing.
  // WithCurrent turns null into 0x80000000.
  Polygon *current;
  Mesh *mesh;
  // The contour collected by AddOutlineEdge. It stays with the accessor across calls until
  // ResetOutline or the release of the record frees it.
  EList edges;
  // The index of the current polygon, or -1 when it is not known. Selections made by identity,
  // pick or walk leave -1, and the Index method works the number out on demand.
  int32_t index;
  // Carries a visitor's failure out of the enumeration callbacks. Each walk sets it before the
  // first visit and returns it at the end.
  int32_t result;
  uint8_t flags; /* bit 0: writable */
  // Belongs to the polygon that was current at the last successful Triangulate. SetCurrent leaves
  // it alone, so after selecting another polygon call Triangulate again before TriangleAt.
  Ord triangles;
  IKxLiveList live;
};

// Frees the point records but keeps the list itself for reuse. A slot can be null, because
// CollectTriangle adds the slot before it allocates the record, hence the test inside the loop.
void FreeTriangles(PolyAccess *a) {
  for (uint32_t i = 0; i < a->triangles.count; i++)
    if (a->triangles.elements[i])
      FreeHeap(a->triangles.elements[i], 3 * sizeof(Vertex *));
  // Without the reset a second call would free the same records again, for example Triangulate
  // followed by the release of the accessor.
  a->triangles.count = 0;
}

// The triangle records must go before their list, since the list holds the only pointers to them.
// The mesh and the current polygon are only referred to and are not freed here.
void FreePolyAccess(PolyAccess *a) {
  FreeTriangles(a);
  OrdFree(&a->triangles);
  OrdFree(&a->live.elements);
  EdgeFreeList(&a->edges);
  FreeHeap(a, sizeof *a);
}

/* The record of an "acc.polygon" object; raises 0x80000003 for any other object. */
PolyAccess *AccessOf(XObject self) {
  // Objects are told apart by the type name, so the string must stay equal to the one
  // PolyAccessAlloc passes to IKxMesh_WrapRecord.
  if (!self || !XObjectType(self) || strcmp(XObjectType(self), "acc.polygon"))
    CkptRecover(IKXM_E_BADARG);
  PolyAccess *a = (PolyAccess *)XObjectCastTrans(self);
  if (!a)
    CkptRecover(IKXM_E_BADARG);
  return a;
}

// The usual entry of methods that need a polygon. It only tests that one is selected; the pointer
// is not checked against the mesh.
PolyAccess *WithCurrent(XObject self) {
  PolyAccess *a = AccessOf(self);
  if (!a->current)
    CkptRecover(IKXM_E_FAILED);
  return a;
}

/* Edits of an existing polygon: 0x80000009 on a read-only accessor. */
PolyAccess *EditCurrent(XObject self) {
  // The selection is tested first, so a read-only accessor without a current polygon reports
  // 0x80000000 and not 0x80000009.
  PolyAccess *a = WithCurrent(self);
  if (!(a->flags & 1))
    CkptRecover(IKXM_E_READONLY);
  return a;
}

/* Making and deleting polygons: 0x80000000 on a read-only accessor. */
PolyAccess *Maker(PolyAccess *a) {
  // Takes the record and not the object, so the caller decides whether a current polygon is needed
  // as well: New passes AccessOf, Delete passes WithCurrent.
  if (!(a->flags & 1))
    CkptRecover(IKXM_E_FAILED);
  return a;
}

template <class T>
T *Out(T *p) {
  return IKxMesh_Out(p);
}

// The one place that pairs polygon and index. Pass -1 unless the index surely belongs to this
// polygon, because the Index method trusts any value from 0 up.
void SetCurrent(PolyAccess *a, Polygon *polygon, int32_t index) {
  a->current = polygon;
  a->index = index;
}

XObject Held(XObject object, const GUID *iid) { return IKxMesh_Held(object, iid); }

KxResult Evaluate(XObject visitor) { return IKxMesh_Evaluate(visitor); }

/* A vertex count that fits the polygon's 16-bit field and its points; raises 0x80000003 else. */
void CheckPoints(const KxPointID *points, int32_t count) {
  // The upper limit is that of a 16-bit count: 65536 would be stored as 0 by the cast in
  // SetVertexList.
  if (!points || count < 1 || count > 65535)
    CkptRecover(IKXM_E_BADARG);
  for (int32_t i = 0; i < count; i++)
    if (!points[i])
      CkptRecover(IKXM_E_BADARG);
}

// Turns a type code into its type record and raises 0x80000003 for an unknown code, so callers
// never get null.
PolyType *TypeOf(uint32_t code) {
  PolyType *t = PolyTypeCodeLookup(code);
  if (!t)
    CkptRecover(IKXM_E_BADARG);
  return t;
}

/* Map kinds by their flags: bit 0 continuous, bit 1 edge map, bit 2 zero default. */
VMap *MapArg(KxMapID map) {
  if (!map)
    CkptRecover(IKXM_E_BADARG);
  return (VMap *)map;
}

// The copy shares the mesh, the write permission and the selection with its index. Contour edges,
// triangles and the polygon list start empty.
KxResult CloneAccessor(XObject self, XObject *accessor) {
  IKXM_BEGIN()
  *Out(accessor) = NULL;
  PolyAccess *a = AccessOf(self);
  // Passing on bit 0 keeps a read-only accessor from yielding a writable copy.
  XObject copy = PolyAccessAlloc(a->mesh, a->flags & 1);
  if (!copy)
    CkptRecover(IKXM_E_FAILED);
  SetCurrent((PolyAccess *)XObjectCastTrans(copy), a->current, a->index);
  *accessor = copy;
  IKXM_END(IKXM_OK)
}

// The context handed through the enumeration callbacks as an untyped pointer. It lives on the
// stack of the method that starts the walk, so it must not be kept after the walk returns.
struct Walk {
  PolyAccess *a;
  XObject visitor;
  // The mark filter, tested by VisitNodePolygon and VisitAtUV themselves; Enumerate and VisitByTag
  // also hand it to MeshEnumeratePols.
  uint32_t mode;
  // This and the tag name are read by VisitTagged alone; the other walks leave them 0 and null.
  uint32_t tagType;
  const char *tag;
};

/* One polygon of a walk: current with index -1, then the visitor; its failure is kept and stops. */
int32_t VisitOne(Walk *w, Polygon *polygon) {
  SetCurrent(w->a, polygon, -1);
  KxResult r = Evaluate(w->visitor);
  // Only negative codes count as failure. A visitor that returns a positive code, such as 1, does
  // not stop the walk, and the code is not reported.
  if ((int32_t)r < 0) {
    w->a->result = (int32_t)r;
    return 1;
  }
  return 0;
}

int32_t VisitPolygon(Polygon *polygon, void *data1, void *) { return VisitOne((Walk *)data1, polygon); }

// The visitor takes no polygon argument: it reads the current polygon of this accessor. Afterwards
// the last visited polygon stays current, unlike in VisitByTag.
KxResult Enumerate(XObject self, uint32_t mode, XObject visitor, XObject monitor) {
  IKXM_BEGIN()
  PolyAccess *a = AccessOf(self);
  Walk w = {a, Held(Out(visitor), gIKxMeshIIDs.visitor), mode, 0, NULL};
  XObject m = Held(monitor, gIKxMeshIIDs.monitor);
  a->result = 0;
  MeshEnumeratePols(a->mesh, mode, NULL, VisitPolygon, &w, NULL, m);
  IKXM_END((KxResult)a->result)
}

int32_t MarksPass(uint16_t marks, uint32_t mode) { return IKxMesh_MarksPass(marks, mode); }

KxResult MarksMatch(XObject self, uint32_t mode) {
  IKXM_BEGIN()
  KxResult r = MarksPass(WithCurrent(self)->current->hdr.marks, mode) ? IKXM_OK : IKXM_FALSE;
  IKXM_END(r)
}

KxResult ChangeMarks(XObject self, uint32_t mode) {
  IKXM_BEGIN()
  MeshElt *e = &WithCurrent(self)->current->hdr;
  // The high half of the mode names the bits to clear and the low half the bits to set. With marks
  // 0x0005 and mode 0x00010002, bit 0 is cleared to give 0x0004, then bit 1 is set to give 0x0006.
  // A bit named in both halves ends up set, because clearing comes first.
  e->marks = (uint16_t)((e->marks & ~(mode >> 16)) | (mode & 0xFFFF));
  IKXM_END(IKXM_OK)
}

/* Null gives 0x80000000; the index is kept when the polygon is already current. */
KxResult Select(XObject self, KxPolyID polygon) {
  IKXM_BEGIN()
  PolyAccess *a = AccessOf(self);
  if (!polygon)
    CkptRecover(IKXM_E_FAILED);
  // Selecting the same polygon again must not discard an index that has already been worked out.
  if ((Polygon *)polygon != a->current)
    SetCurrent(a, (Polygon *)polygon, -1);
  IKXM_END(IKXM_OK)
}

/* By index among the live polygons (see IKxMesh_LiveByIndex). */
KxResult SelectByIndex(XObject self, uint32_t index) {
  IKXM_BEGIN()
  PolyAccess *a = AccessOf(self);
  Polygon *polygon = (Polygon *)IKxMesh_LiveByIndex(&a->live, a->mesh, MESH_KIND_POLYGON, index);
  if (!polygon)
    CkptRecover(IKXM_E_BADARG);
  // The index is known here, so a later Index call answers without a search.
  SetCurrent(a, polygon, (int32_t)index);
  IKXM_END(IKXM_OK)
}

// Returns an identity and not a code, so it sets up its own frame: a raised failure is taken out
// of the checkpoint and becomes null, the same answer as for no selection.
KxPolyID Current(XObject self) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  KxPolyID p = (KxPolyID)AccessOf(self)->current;
  CkptEnd();
  return p;
}

KxResult Index(XObject self, int32_t *index) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  Out(index);
  // The search runs only while the index is unknown, and its result is kept for the next call. A
  // polygon that is not found leaves the field negative, so the next call searches again.
  if (a->index < 0)
    a->index = MeshPolygonIndex(MeshIndexValidate(a->mesh), a->current);
  if (a->index < 0)
    CkptRecover(IKXM_E_FAILED);
  *index = a->index;
  IKXM_END(IKXM_OK)
}

KxResult Type(XObject self, uint32_t *type) {
  IKXM_BEGIN()
  Polygon *p = WithCurrent(self)->current;
  *Out(type) = p->type ? p->type->code : 0;
  IKXM_END(IKXM_OK)
}

// A polygon without a type still has a count; nothing but the selection is required here.
KxResult VertexCount(XObject self, int32_t *count) {
  IKXM_BEGIN()
  Polygon *p = WithCurrent(self)->current;
  *Out(count) = p->vertexCount;
  IKXM_END(IKXM_OK)
}

KxResult VertexByIndex(XObject self, int32_t index, KxPointID *point) {
  IKXM_BEGIN()
  Polygon *p = WithCurrent(self)->current;
  Out(point);
  if (index < 0 || index >= (int32_t)p->vertexCount)
    CkptRecover(IKXM_E_RANGE);
  *point = (KxPointID)p->vertices[index];
  IKXM_END(IKXM_OK)
}

/* The current polygon of a curve type (type flag bit 2); raises 0x80000003 for any other. */
Polygon *CurvePolygon(PolyAccess *a) {
  Polygon *p = a->current;
  if (!p->type || !(p->type->flags & 4))
    CkptRecover(IKXM_E_BADARG);
  return p;
}

// Shared by the start (bit 1) and end (bit 2) queries. A clear flag gives IKXM_FALSE, while a
// polygon that is not a curve is an error.
KxResult FlagSet(XObject self, uint16_t bit) {
  IKXM_BEGIN()
  KxResult r = CurvePolygon(WithCurrent(self))->hdr.flags & bit ? IKXM_OK : IKXM_FALSE;
  IKXM_END(r)
}
KxResult StartFlagSet(XObject self) { return FlagSet(self, 1); }
KxResult EndFlagSet(XObject self) { return FlagSet(self, 2); }

KxResult SetFlag(XObject self, uint16_t bit, int32_t flag) {
  IKXM_BEGIN()
  Polygon *p = CurvePolygon(EditCurrent(self));
  // Changes just the one bit: flags 3 with bit 1 and a zero argument become 2, so the end flag
  // survives when the start flag is cleared.
  p->hdr.flags = (uint16_t)(flag ? p->hdr.flags | bit : p->hdr.flags & ~bit);
  IKXM_END(IKXM_OK)
}
KxResult SetStartFlag(XObject self, int32_t flag) { return SetFlag(self, 1, flag); }
KxResult SetEndFlag(XObject self, int32_t flag) { return SetFlag(self, 2, flag); }

KxResult Normal(XObject self, double *normal) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  Out(normal);
  const float *n = MeshPolyGeoNormal(MeshGNValidate(a->mesh), a->current);
  // A polygon without a normal gives three zeros and still succeeds, so a caller that divides by
  // the length must test for zero.
  for (int i = 0; i < 3; i++)
    normal[i] = n ? n[i] : 0.0;
  IKXM_END(IKXM_OK)
}

// Copies as many floats as the map has dimensions; the caller's array must hold at least that
// many.
void CopyValues(float *values, const float *v, VMap *map) {
  memcpy(values, v, sizeof(float) * (size_t)VMapDimension(map));
}

/* A per-polygon map only (neither bit 0 nor bit 1): the point's value in this polygon, 1 without. */
KxResult StoredMapValue(XObject self, KxMapID map, KxPointID point, float *values) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  VMap *m = MapArg(map);
  // The mask 3 refuses continuous maps and edge maps together. EffectiveMapValue tests 2 alone,
  // because it also reads continuous values.
  if ((VMapFlags(m) & 3) || !point)
    CkptRecover(IKXM_E_BADARG);
  Out(values);
  const float *v = VMapPGet(m, (Vertex *)point, a->current);
  // Without a value the caller's array is left untouched, so look at the return code before
  // reading it.
  if (v)
    CopyValues(values, v, m);
  IKXM_END(v ? IKXM_OK : IKXM_FALSE)
}

/* Not for edge maps: the per-polygon value, else the continuous one, else zeros for a zero-default map. */
KxResult EffectiveMapValue(XObject self, KxMapID map, KxPointID point, float *values) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  VMap *m = MapArg(map);
  if ((VMapFlags(m) & 2) || !point)
    CkptRecover(IKXM_E_BADARG);
  Out(values);
  const float *v = VMapPGet(m, (Vertex *)point, a->current);
  // The value of this polygon wins over the continuous one. The order matters where a point
  // carries both, as on a seam.
  if (!v)
    v = VMapGet(m, (Vertex *)point);
  // Zeros from a zero-default map also count as success. IKXM_FALSE means that neither kind of
  // value exists and the map has no such default.
  KxResult r = IKXM_OK;
  if (v)
    CopyValues(values, v, m);
  else if (VMapFlags(m) & 4)
    memset(values, 0, sizeof(float) * (size_t)VMapDimension(m));
  else
    r = IKXM_FALSE;
  IKXM_END(r)
}

KxResult Area(XObject self, double *area) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  if (!a->mesh)
    CkptRecover(IKXM_E_FAILED);
  *Out(area) = PolygonArea(a->mesh, a->current, NULL);
  IKXM_END(IKXM_OK)
}

// Common to New and NewFromPrototype. The caller must have checked the points and the write
// permission; a null type is passed on as it is. The accessor's selection does not move to the new
// polygon.
Polygon *MakePolygon(PolyAccess *a, PolyType *type, const KxPointID *points, int32_t count,
                     int32_t reversed) {
  Polygon *p = MeshNewPolygon(a->mesh, type, (uint32_t)count, (Vertex *const *)points, reversed);
  if (!p)
    CkptRecover(IKXM_E_FAILED);
  // The mark is added to whatever marks the mesh has already given the polygon.
  p->hdr.marks |= IKXMESH_MARK_NEW;
  return p;
}

KxResult New(XObject self, uint32_t type, const KxPointID *points, int32_t count, int32_t reversed,
             KxPolyID *polygon) {
  IKXM_BEGIN()
  PolyAccess *a = Maker(AccessOf(self));
  CheckPoints(points, count);
  // The type is looked up before the polygon is made, so an unknown code raises without changing
  // the mesh.
  Polygon *p = MakePolygon(a, TypeOf(type), points, count, reversed);
  if (polygon)
    *polygon = (KxPolyID)p;
  IKXM_END(IKXM_OK)
}

/* The current polygon's type (code 0 or its own) and tags. */
KxResult NewFromPrototype(XObject self, uint32_t type, const KxPointID *points, int32_t count,
                          int32_t reversed, KxPolyID *polygon) {
  IKXM_BEGIN()
  PolyAccess *a = Maker(WithCurrent(self));
  CheckPoints(points, count);
  PolyType *t = a->current->type;
  // Looks up a type only when the code differs from the prototype's. Code 0 takes the prototype's
  // type, even when that is null.
  if (type && (!t || type != t->code))
    t = TypeOf(type);
  Polygon *p = MakePolygon(a, t, points, count, reversed);
  // The tags come from the selected polygon, which is still current because making a polygon does
  // not select it.
  PTagDuplicate(p, a->current);
  if (polygon)
    *polygon = (KxPolyID)p;
  IKXM_END(IKXM_OK)
}

KxResult Delete(XObject self) {
  IKXM_BEGIN()
  PolyAccess *a = Maker(WithCurrent(self));
  Polygon *p = a->current;
  // The selection is dropped before the polygon is freed, so the accessor never points at a freed
  // polygon. Later calls that need a polygon fail until a new one is selected.
  SetCurrent(a, NULL, -1);
  MeshFreePolygon(a->mesh, p);
  IKXM_END(IKXM_OK)
}

/*
** The points replace the vertex list of the polygon the mesh may edit;
** reversed, entry k takes point (count - k) mod count, so the first point
** stays first.  The current polygon stays the one selected.
*/
KxResult SetVertexList(XObject self, const KxPointID *points, int32_t count, int32_t reversed) {
  IKXM_BEGIN()
  PolyAccess *a = EditCurrent(self);
  CheckPoints(points, count);
  // The edit goes to the polygon the mesh returns, which need not be the selected one, so
  // everything below uses p and not the current polygon.
  Polygon *p = MeshEditPolygon(a->mesh, a->current);
  if (p->vertexCount != (uint32_t)count) {
    // The new list is allocated before the old one is freed, so that a failure raised here leaves
    // the polygon with its list intact. With an equal count the old list is reused.
    Vertex **list = MeshAllocVList((uint32_t)count);
    MeshFreeVList(p->vertices, p->vertexCount);
    p->vertices = list;
    p->vertexCount = (uint16_t)count;
  }
  // With four points A B C D reversed, k = 0 to 3 reads entries 0, 3, 2, 1 and stores A D C B. The
  // modulo brings k = 0 back from entry 4 to entry 0.
  for (int32_t k = 0; k < count; k++)
    p->vertices[k] = (Vertex *)points[reversed ? (count - k) % count : k];
  // Sent after the list is complete, so that whoever reacts to the change finds the new points.
  MeshChangeEvent(a->mesh, MESH_CHG_POLYGONS);
  IKXM_END(IKXM_OK)
}

/* The mesh's own instance of a map that is not an edge map; raises 0x80000003 for one. */
VMap *OwnPolygonMap(PolyAccess *a, KxMapID map) {
  VMap *m = MapArg(map);
  if (VMapFlags(m) & 2)
    CkptRecover(IKXM_E_BADARG);
  VMap *own = VMapFindInst(a->mesh, m, 1);
  if (!own)
    CkptRecover(IKXM_E_FAILED);
  return own;
}

// The value is set for this point in the current polygon only, and must hold as many floats as the
// map has dimensions.
KxResult StoreMapValue(XObject self, KxPointID point, KxMapID map, const float *values) {
  IKXM_BEGIN()
  PolyAccess *a = EditCurrent(self);
  if (!point || !values)
    CkptRecover(IKXM_E_BADARG);
  VMapPSet(OwnPolygonMap(a, map), (Vertex *)point, a->current, values);
  IKXM_END(IKXM_OK)
}

KxResult DropMapValue(XObject self, KxPointID point, KxMapID map) {
  IKXM_BEGIN()
  PolyAccess *a = EditCurrent(self);
  if (!point)
    CkptRecover(IKXM_E_BADARG);
  VMapPUnset(OwnPolygonMap(a, map), point, a->current);
  IKXM_END(IKXM_OK)
}

// Needs no selected polygon, so it tests the write bit itself instead of going through
// EditCurrent, which would fail without one.
KxResult ResetOutline(XObject self) {
  IKXM_BEGIN()
  PolyAccess *a = AccessOf(self);
  if (!(a->flags & 1))
    CkptRecover(IKXM_E_READONLY);
  EdgeFreeList(&a->edges);
  IKXM_END(IKXM_OK)
}

// Edges are only collected here; BuildFromOutline or BuildFromOutlineLike turns them into
// polygons. Needs write permission but no current polygon.
KxResult AddOutlineEdge(XObject self, KxPointID pa, KxPointID pb) {
  IKXM_BEGIN()
  PolyAccess *a = Maker(AccessOf(self));
  if (!pa || !pb)
    CkptRecover(IKXM_E_BADARG);
  EdgeCreate(&a->edges, NULL, (Vertex *)pa, (Vertex *)pb, 1);
  IKXM_END(IKXM_OK)
}

void DestroyEditArm(void *edit) {
  if (edit)
    PolEditDestroy((PolEdit *)edit);
}
void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }

/*
** The polygons of the contour edges, made by a polygon edit context with
** the prototype (or none): the tolerance follows the size of the edges'
** box.  The out argument receives the new polygon when exactly one was made.
** A failure of the unwrap is raised into the caller's frame.
*/
void BuildOutline(PolyAccess *a, Polygon *prototype, KxPolyID *polygon) {
  // Cleared first, so the caller sees null when the build fails.
  if (polygon)
    *polygon = NULL;
  PolEdit *edit = PolEditCreate();
  CkptArm1(1, DestroyEditArm, edit);
  PolEditSetMesh(edit, a->mesh, a->mesh);
  BBox box;
  int first = 1;
  for (Edge *e = PVEdgeFirst(&a->edges); e; e = PVEdgeNext(e)) {
    Vertex *ends[2] = {e->A, e->B};
    for (Vertex *v : ends) {
      const FVector *p = (const FVector *)MeshVertexPosV(a->mesh, v);
      if (!p)
        continue;
      // The first vertex that has a position starts the box and later ones widen it. Vertices
      // without a position are skipped and do not count as first.
      if (first)
        BBoxInitF(&box, p);
      else
        BBoxExpandF(&box, p);
      first = 0;
    }
  }
  // No edge gave a position, so the box was never initialised; zeros give the steps below defined
  // input.
  if (first)
    memset(&box, 0, sizeof box);
  BBoxSetExtent(&box);
  AxisTest axis;
  AxisTestSetFromExtent(&axis, (const Vector *)box.extent);
  double t1 = DTolerance(box.minimum[AxisMaxExtent((const Vector *)box.extent)]);
  double t2 = DTolerance(box.maximum[AxisMaxExtent((const Vector *)box.maximum)]);
  Ord made;
  OrdInit(&made);
  CkptArm1(1, FreeOrdArm, &made);
  KxResult code =
      PolEditUnwrapPolygonsList(edit, &a->edges, prototype, &axis, 0, t1 > t2 ? t1 : t2, &made);
  if (code)
    CkptRecover(code);
  // With none or several polygons made the call still succeeds, but the out argument stays null,
  // so success alone does not promise an identity.
  if (polygon && made.count == 1)
    *polygon = (KxPolyID)made.elements[0];
}

KxResult BuildFromOutline(XObject self, uint32_t type, KxPolyID *polygon) {
  IKXM_BEGIN()
  (void)type; /* the edit context chooses the type of what it makes */
  BuildOutline(Maker(AccessOf(self)), NULL, polygon);
  IKXM_END(IKXM_OK)
}

// Unlike BuildFromOutline this needs a current polygon, which is the prototype.
KxResult BuildFromOutlineLike(XObject self, KxPolyID *polygon) {
  IKXM_BEGIN()
  PolyAccess *a = Maker(WithCurrent(self));
  BuildOutline(a, a->current, polygon);
  IKXM_END(IKXM_OK)
}

MeshOT *Octree(PolyAccess *a) { return MeshOTValidateItem(a->mesh, IMeshGetItem(a->mesh, NULL)); }

/*
** The polygon hit by the ray becomes current (index -1): the octree's
** intersection on the main thread, the thread-safe hit test elsewhere.
** 0 for a hit, else 1.
*/
KxResult PickByRay(XObject self, const double *origin, const double *direction, double *normal,
                   double *distance) {
  IKXM_BEGIN()
  PolyAccess *a = AccessOf(self);
  if (!origin || !direction)
    CkptRecover(IKXM_E_BADARG);
  Vector o = {origin[0], origin[1], origin[2]}, d = {direction[0], direction[1], direction[2]};
  Vector n = {0, 0, 0};
  double t = 0;
  Polygon *hit;
  // Off the main thread the octree is not touched at all. On it, a missing octree counts as a miss
  // here, whereas the region walks raise 0x80000000 for it.
  if (MTSysMainThread()) {
    MeshOT *tree = Octree(a);
    hit = tree ? MeshOTPolygonIntersect(tree, &o, &d, &n, &t) : NULL;
  } else {
    hit = MeshHitTestByRayThread(a->mesh, 14, 0, 1, 1, &o, &d, NULL, &t, &n, NULL, NULL, NULL);
  }
  // A miss also clears the selection, so a caller that needs the old polygon must save it first.
  // The normal and distance arguments are optional and written only on a hit.
  SetCurrent(a, hit, -1);
  if (hit && normal)
    normal[0] = n.x, normal[1] = n.y, normal[2] = n.z;
  if (hit && distance)
    *distance = t;
  IKXM_END(hit ? IKXM_OK : IKXM_FALSE)
}

KxResult PickNearest(XObject self, double maxDistance, const double *position, double *hit,
                     double *normal, double *distance) {
  IKXM_BEGIN()
  PolyAccess *a = AccessOf(self);
  if (!position)
    CkptRecover(IKXM_E_BADARG);
  Vector p = {position[0], position[1], position[2]}, at = {0, 0, 0}, n = {0, 0, 0};
  double dist = 0;
  Polygon *found = MeshDistanceToPointThread(a->mesh, 14, 0, &p, maxDistance, &dist, &at, &n, NULL, NULL);
  // As with the ray, finding nothing within the distance leaves no current polygon, and the
  // optional outputs stay untouched.
  SetCurrent(a, found, -1);
  if (found) {
    if (hit)
      hit[0] = at.x, hit[1] = at.y, hit[2] = at.z;
    if (normal)
      normal[0] = n.x, normal[1] = n.y, normal[2] = n.z;
    if (distance)
      *distance = dist;
  }
  IKXM_END(found ? IKXM_OK : IKXM_FALSE)
}

KxResult IndexOfPoint(XObject self, KxPointID point, int32_t *index) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  int32_t k = PolygonVertexIndex(a->current, (Vertex *)point);
  if (k < 0)
    CkptRecover(IKXM_E_FAILED);
  *Out(index) = k;
  IKXM_END(IKXM_OK)
}

KxResult IndexOfEdge(XObject self, KxPointID pa, KxPointID pb, int32_t *index) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  MeshEdge edge;
  memset(&edge, 0, sizeof edge);
  edge.a = (Vertex *)pa;
  edge.b = (Vertex *)pb;
  // A null point is treated like an edge the polygon does not have: both give 0x80000000.
  int32_t k = pa && pb ? PolygonEdgeIndex(a->current, &edge) : -1;
  if (k < 0)
    CkptRecover(IKXM_E_FAILED);
  *Out(index) = k;
  IKXM_END(IKXM_OK)
}

KxResult CommonEdge(XObject self, KxPolyID other, KxEdgeID *edge) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  Out(edge);
  if (!other)
    CkptRecover(IKXM_E_BADARG);
  *edge = (KxEdgeID)PolygonCommonEdge(a->mesh, a->current, (Polygon *)other);
  IKXM_END(IKXM_OK)
}

KxResult IsBorder(XObject self) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  KxResult r = PolygonIsBorder(a->mesh, a->current) ? IKXM_OK : IKXM_FALSE;
  IKXM_END(r)
}

KxResult InsidePoint(XObject self, double *position) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  Vector v;
  PolygonRepresentativePoint(a->mesh, a->current, &v);
  double *out = Out(position);
  out[0] = v.x, out[1] = v.y, out[2] = v.z;
  IKXM_END(IKXM_OK)
}

// Works on the points passed in and not on the current polygon, so no selection is needed. The
// index written refers to the caller's array.
KxResult BestEarPoint(XObject self, const KxPointID *points, int32_t count, int32_t *index) {
  IKXM_BEGIN()
  PolyAccess *a = AccessOf(self);
  if (!a->mesh)
    CkptRecover(IKXM_E_FAILED);
  CheckPoints(points, count);
  Out(index);
  int32_t k = VertexGoodPoint((Vertex **)points, count, a->mesh);
  if (k < 0)
    CkptRecover(IKXM_E_FAILED);
  *index = k;
  IKXM_END(IKXM_OK)
}

// Called by PolygonTriangulate for each triangle, with the accessor as client. The records hold
// the points themselves and not copies of their positions.
void CollectTriangle(void *client, Polygon *, Vertex *va, Vertex *vb, Vertex *vc) {
  PolyAccess *a = (PolyAccess *)client;
  OrdAppend(&a->triangles, NULL); /* a slot first, so a failed allocation leaks nothing */
  Vertex **t = (Vertex **)StdAlloc(3 * sizeof(Vertex *));
  t[0] = va, t[1] = vb, t[2] = vc;
  a->triangles.elements[a->triangles.count - 1] = t;
}

/* The triangles of a surface polygon, kept for TriangleAt; curves and no polygon give 0x80000000. */
KxResult Triangulate(XObject self, int32_t *count) {
  IKXM_BEGIN()
  Out(count);
  *count = 0;
  PolyAccess *a = AccessOf(self);
  if (!a->mesh || !a->current || !a->current->type || !(a->current->type->flags & 1))
    CkptRecover(IKXM_E_FAILED);
  // The checks come first, so a refused call keeps the earlier triangles although it has already
  // set the count to 0.
  FreeTriangles(a);
  IKxMesh_LiveForget(&a->live);
  PolygonTriangulate(a->mesh, a->current, CollectTriangle, a, 0);
  *count = (int32_t)a->triangles.count;
  IKXM_END(IKXM_OK)
}

KxResult TriangleAt(XObject self, int32_t index, KxPointID *pa, KxPointID *pb, KxPointID *pc) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  // The null test covers a slot whose record was never allocated. An index past the end gives
  // 0x80000000 here, not the range code of VertexByIndex.
  if (index < 0 || (uint32_t)index >= a->triangles.count || !a->triangles.elements[index])
    CkptRecover(IKXM_E_FAILED);
  Vertex **t = (Vertex **)a->triangles.elements[index];
  *Out(pa) = (KxPointID)t[0];
  *Out(pb) = (KxPointID)t[1];
  *Out(pc) = (KxPointID)t[2];
  IKXM_END(IKXM_OK)
}

KxResult DropTriangles(XObject self) {
  IKXM_BEGIN()
  PolyAccess *a = AccessOf(self);
  FreeTriangles(a);
  IKxMesh_LiveForget(&a->live);
  IKXM_END(IKXM_OK)
}

/* A polygon of a visited octree node: after a failure the rest of the walk is passed over. */
int32_t VisitNodePolygon(void *data, Polygon *polygon) {
  Walk *w = (Walk *)data;
  // The result is tested before the marks so that no visitor runs after a failure, even if the
  // octree keeps calling.
  if (w->a->result < 0 || !MarksPass(polygon->hdr.marks, w->mode))
    return 1;
  // The return value has the opposite sense to the enumeration callbacks: 1 after a visit that
  // went well or a polygon passed over, 0 for the visit that fails.
  return !VisitOne(w, polygon);
}
/* The same for the box walk and the ray and line walks, whose data holds the walk as its user word. */
int32_t VisitBoxPolygon(void *data, Polygon *polygon) {
  return VisitNodePolygon(((OTBoxVisit *)data)->user, polygon);
}
int32_t VisitShapePolygon(void *data, Polygon *polygon) {
  return VisitNodePolygon(((OTShape *)data)->user, polygon);
}

/* The walk context of an octree region; raises 0x80000000 without a mesh or an octree. */
MeshOT *StartRegion(XObject self, uint32_t mode, XObject visitor, Walk *w) {
  PolyAccess *a = AccessOf(self);
  if (!a->mesh)
    CkptRecover(IKXM_E_FAILED);
  *w = {a, Held(Out(visitor), gIKxMeshIIDs.visitor), mode, 0, NULL};
  MeshOT *tree = Octree(a);
  if (!tree)
    CkptRecover(IKXM_E_FAILED);
  // Clears what an earlier walk left behind; an old negative code would make VisitNodePolygon skip
  // everything.
  a->result = 0;
  return tree;
}

KxResult VisitInBox(XObject self, uint32_t mode, XObject visitor, const double *minimum,
                    const double *maximum) {
  IKXM_BEGIN()
  if (!minimum || !maximum)
    CkptRecover(IKXM_E_BADARG);
  Walk w;
  MeshOT *tree = StartRegion(self, mode, visitor, &w);
  BBox box;
  memset(&box, 0, sizeof box);
  for (int i = 0; i < 3; i++) {
    // The corners may come in any order, since each axis is sorted on its own: (3, 0, 5) and (1,
    // 2, 5) give the box from (1, 0, 5) to (3, 2, 5).
    box.minimum[i] = minimum[i] < maximum[i] ? minimum[i] : maximum[i];
    box.maximum[i] = minimum[i] < maximum[i] ? maximum[i] : minimum[i];
  }
  BBoxSetExtent(&box);
  MeshOTEnumerateBBox(tree, 15, &box, VisitBoxPolygon, &w);
  IKXM_END((KxResult)w.a->result)
}

KxResult VisitAlong(XObject self, uint32_t mode, XObject visitor, const double *origin,
                    const double *direction, int32_t line) {
  IKXM_BEGIN()
  if (!origin || !direction)
    CkptRecover(IKXM_E_BADARG);
  Walk w;
  MeshOT *tree = StartRegion(self, mode, visitor, &w);
  Vector o = {origin[0], origin[1], origin[2]}, d = {direction[0], direction[1], direction[2]};
  if (line)
    MeshOTEnumerateLine(tree, 15, &o, &d, NULL, VisitShapePolygon, &w);
  else
    MeshOTEnumerateRay(tree, 15, &o, &d, NULL, VisitShapePolygon, &w);
  IKXM_END((KxResult)w.a->result)
}
KxResult VisitAlongRay(XObject self, uint32_t mode, XObject visitor, const double *origin,
                       const double *direction) {
  return VisitAlong(self, mode, visitor, origin, direction, 0);
}
KxResult VisitAlongLine(XObject self, uint32_t mode, XObject visitor, const double *origin,
                        const double *direction) {
  return VisitAlong(self, mode, visitor, origin, direction, 1);
}

KxResult VisitInBin(XObject self, uint32_t mode, XObject visitor, XObject key) {
  IKXM_BEGIN()
  Walk w;
  MeshOT *tree = StartRegion(self, mode, visitor, &w);
  MeshBin *bin = MeshBinLookupObj(IMeshGetItem(w.a->mesh, NULL), key);
  if (!bin)
    CkptRecover(IKXM_E_FAILED);
  // This walk hands the Walk directly to VisitNodePolygon, so it needs no unwrapping callback like
  // the box, ray and line walks.
  MeshOTEnumerateMBin(tree, 15, bin, VisitNodePolygon, &w);
  IKXM_END((KxResult)w.a->result)
}

KxResult FillCurves(XObject self, const KxPolyID *curves, int32_t count, KxPolyID *polygon) {
  IKXM_BEGIN()
  PolyAccess *a = Maker(AccessOf(self));
  if (!curves || count < 1)
    CkptRecover(IKXM_E_BADARG);
  Polygon *p = CrvFilCreateFromPols(a->mesh, count, (Polygon *const *)curves);
  if (!p)
    CkptRecover(IKXM_E_FAILED);
  // This polygon does not come from MakePolygon, so it has to be marked as new here.
  p->hdr.marks |= IKXMESH_MARK_NEW;
  if (polygon)
    *polygon = (KxPolyID)p;
  IKXM_END(IKXM_OK)
}

// Without a counterpart the out argument is set to null and the call returns 0x80000000.
KxResult Symmetric(XObject self, KxPolyID *polygon) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  Polygon *p = SymPolygon(a->mesh, a->current);
  *Out(polygon) = (KxPolyID)p;
  IKXM_END(p ? IKXM_OK : IKXM_E_FAILED)
}

KxResult FindAtUV(XObject self, const char *map, const double *uv, double *position, double *normal,
                  double *du, double *dv) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  if (!map || !uv || !position)
    CkptRecover(IKXM_E_BADARG);
  // The lookup's own code is returned. Only the map name, the UV pair and the position are
  // required here.
  KxResult r = PolyUVLookup(a->mesh, a->current, map, uv, position, normal, du, dv);
  IKXM_END(r)
}

void FreeListArm(void *ord) { OrdFree((Ord *)ord); }

KxResult VisitAtUV(XObject self, uint32_t mode, const char *map, int32_t search, const double *uv,
                   XObject visitor) {
  IKXM_BEGIN()
  PolyAccess *a = AccessOf(self);
  if (!map || !uv)
    CkptRecover(IKXM_E_BADARG);
  Walk w = {a, Held(Out(visitor), gIKxMeshIIDs.visitor), mode, 0, NULL};
  Ord found;
  OrdInit(&found);
  // Nothing below frees the list explicitly, so it depends on this arm, which also covers a
  // failure raised during the walk. OrdInit has to come first, so that the arm never meets an
  // uninitialised list.
  CkptArm1(1, FreeListArm, &found);
  a->result = (int32_t)MeshUVto3DPolygons(a->mesh, map, uv, search, &found);
  // Any nonzero code from the lookup, negative or not, skips the visits and is returned. The
  // polygons are collected before the first visitor runs.
  for (uint32_t i = 0; a->result == 0 && i < found.count; i++) {
    Polygon *p = (Polygon *)found.elements[i];
    if (MarksPass(p->hdr.marks, mode) && VisitOne(&w, p))
      break;
  }
  IKXM_END((KxResult)a->result)
}

KxResult MeshObject(XObject self, XObject *mesh) {
  IKXM_BEGIN()
  *Out(mesh) = NULL;
  PolyAccess *a = AccessOf(self);
  *mesh = MeshToExportNEW(a->mesh, 0);
  IKXM_END(*mesh ? IKXM_OK : IKXM_E_FAILED)
}

int32_t VisitTagged(Polygon *polygon, void *data1, void *) {
  Walk *w = (Walk *)data1;
  const char *text = PTagGet(polygon, w->tagType);
  // A polygon without a tag of this type is matched as an empty text, so PTagMatch never receives
  // null. Returning 0 passes over the polygon and goes on.
  if (!PTagMatch(text ? text : "", w->tag))
    return 0;
  return VisitOne(w, polygon);
}

// Puts the selection back when the walk is left by a raised failure. The argument is a pair: the
// polygon, then the accessor stored as a polygon pointer so that both fit in one array.
void RestoreArm(void *data) {
  Polygon **saved = (Polygon **)data;
  ((PolyAccess *)saved[1])->current = saved[0];
}

/* The polygons whose tag of the type holds the name; the current polygon is restored after. */
KxResult VisitByTag(XObject self, uint32_t mode, uint32_t type, const char *tag, XObject visitor) {
  IKXM_BEGIN()
  PolyAccess *a = AccessOf(self);
  if (!a->mesh || !visitor || !tag || !*tag)
    CkptRecover(IKXM_E_FAILED);
  Walk w = {a, Held(visitor, gIKxMeshIIDs.visitor), mode, type, tag};
  Polygon *saved[2] = {a->current, (Polygon *)a};
  int32_t savedIndex = a->index;
  CkptArm1(1, RestoreArm, saved);
  a->result = 0;
  MeshEnumeratePols(a->mesh, mode, NULL, VisitTagged, &w, NULL, NULL);
  a->index = saved[0] == a->current ? a->index : savedIndex;
  // The normal way out restores the polygon together with its index, which VisitOne had replaced
  // by -1.
  SetCurrent(a, saved[0], savedIndex);
  IKXM_END((KxResult)a->result)
}

// Uses the same validated index structure as the Index method. A negative part number becomes
// 0x80000000 and the out argument is not written.
KxResult Part(XObject self, int32_t *part) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  Out(part);
  int32_t n = MeshPolygonPart(MeshIndexValidate(a->mesh), a->current);
  if (n < 0)
    CkptRecover(IKXM_E_FAILED);
  *part = n;
  IKXM_END(IKXM_OK)
}

KxResult UVIsland(XObject self, KxMapID map, int32_t *part) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  VMap *m = MapArg(map);
  Out(part);
  MeshUVParts *parts = MeshUVPartValidate(a->mesh, m);
  if (!parts)
    CkptRecover(IKXM_E_FAILED);
  *part = (int32_t)MeshPolygonUVPart(parts, a->current);
  IKXM_END(IKXM_OK)
}

/* ---- IKxTags of the current polygon ---- */

KxResult TagGet(XObject self, uint32_t type, const char **text) {
  IKXM_BEGIN()
  PolyAccess *a = WithCurrent(self);
  const char *t = PTagGet(a->current, type);
  *Out(text) = t;
  IKXM_END(t ? IKXM_OK : IKXM_E_NOTFOUND)
}

KxResult TagSet(XObject self, uint32_t type, const char *text) {
  IKXM_BEGIN()
  PolyAccess *a = EditCurrent(self);
  // Like SetVertexList, this writes to the polygon MeshEditPolygon returns and not directly to the
  // selected one.
  KxResult r = PTagSet(MeshEditPolygon(a->mesh, a->current), type, text);
  IKXM_END(r)
}

KxResult TagCount(XObject self, int32_t *count) {
  IKXM_BEGIN()
  *Out(count) = (int32_t)PTagCount(WithCurrent(self)->current);
  IKXM_END(IKXM_OK)
}

KxResult TagByIndex(XObject self, int32_t index, uint32_t *type, const char **text) {
  IKXM_BEGIN()
  Polygon *p = WithCurrent(self)->current;
  Out(type);
  Out(text);
  if (index < 0 || (uint32_t)index >= PTagCount(p))
    CkptRecover(IKXM_E_BADARG);
  *text = PTagGetByIndex(p, index, type);
  IKXM_END(IKXM_OK)
}

}  // namespace

// Each entry of the method list puts the function of the same name into its slot, so renaming a
// function above means renaming it in the list. The cast accepts any signature, so the compiler
// does not report a mismatch between list and function.
void IKxMesh_FillPolygon2(XCOMMethod *table) {
#define PUT(s, n, R, p, a) table[s] = (XCOMMethod)(IKxPolygon2_##n##Func)n;
  IKXPOLYGON2_METHODS(PUT)
#undef PUT
}

void IKxMesh_FillTags(XCOMMethod *table) {
#define PUT(s, n, R, p, a) table[s] = (XCOMMethod)(IKxTags_##n##Func)n;
  IKXTAGS_METHODS(PUT)
#undef PUT
}

// Frees the record only when first is zero; with a nonzero value it does nothing.
void IKxMesh_PolyAccessRef(void *data, int32_t first) {
  if (!first && data)
    FreePolyAccess((PolyAccess *)data);
}

// Gives the address of the field, so the caller can replace the mesh as well as read it. The
// address is valid only while the accessor lives. AccessOf may raise, and no frame is set up here,
// so the caller needs one.
Mesh **IKxMesh_PolyAccessMesh(XObject accessor) { return &AccessOf(accessor)->mesh; }

// Null is accepted and clears the selection. Write permission is not needed.
void IKxMesh_PolyAccessSet(XObject accessor, Polygon *polygon) { SetCurrent(AccessOf(accessor), polygon, -1); }

/* PolyAccessAlloc: see ikxmesh.h. */
XObject PolyAccessAlloc(Mesh *mesh, int32_t writable) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PolyAccess *a = (PolyAccess *)StdAlloc(sizeof *a);
  // Zeroing gives no selection, result 0 and an empty state; the index needs its own line below,
  // because 0 would be a valid index.
  memset(a, 0, sizeof *a);
  a->mesh = mesh;
  // Only bit 0 counts: 1 and 3 give a writable accessor, 2 a read-only one.
  a->flags = (uint8_t)(writable & 1);
  a->index = -1;
  EdgeInitList(&a->edges);
  OrdInit(&a->triangles);
  OrdInit(&a->live.elements);
  // From here on the object owns the record, and the function passed along frees it with
  // everything it holds.
  XObject object = IKxMesh_WrapRecord("acc.polygon", gIKxMeshIIDs.polygon2, a,
                                      [](void *r) { FreePolyAccess((PolyAccess *)r); });
  CkptEnd();
  return object;
}
