/*
** IKxMesh3 on the mesh objects ("mesh.ro", "mesh.rw", one method table for
** both; its methods in ikxmobj.cpp) and the accessor object classes
** "acc.point" (IKxPoint, ikxpoint.cpp), "acc.polygon" (IKxPolygon2 and
** IKxTags, ikxpoly.cpp), "acc.edge" (IKxEdge, ikxedge.cpp) and "acc.vmap"
** (IKxMeshMap, ikxvmap.cpp).
*/
#include "ikxmesh/ikxmeshint.h"
#include "mesh/meshint.h"

namespace {

XCOMMethod gMesh3[IKXMESH3_SLOTS], gPoint[IKXPOINT_SLOTS], gPolygon2[IKXPOLYGON2_SLOTS];
XCOMMethod gTags[IKXTAGS_SLOTS], gEdge[IKXEDGE_SLOTS], gMap[IKXMESHMAP_SLOTS];

void DefineAccessor(const char *name, const GUID *iid, XCOMMethod *methods, XCOMRefFunc ref) {
  XCOMDefineObject(name, ref);
  XCOMAddInterface(name, iid, methods);
}

}  // namespace

// RegisterAll fills gIKxMeshIIDs before it calls this, since the identifiers are read here as they
// stand.
void IKxMesh_DefineObjects(void) {
  const IKxMeshIIDs &g = gIKxMeshIIDs;
  IKxMesh_FillMesh3(gMesh3);
  IKxMesh_FillPoint(gPoint);
  IKxMesh_FillPolygon2(gPolygon2);
  IKxMesh_FillTags(gTags);
  IKxMesh_FillEdge(gEdge);
  IKxMesh_FillMap(gMap);
  XCOMAddInterface("mesh.ro", g.mesh3, gMesh3);
  XCOMAddInterface("mesh.rw", g.mesh3, gMesh3);
  DefineAccessor("acc.point", g.point, gPoint, IKxMesh_PointAccessRef);
  DefineAccessor("acc.polygon", g.polygon2, gPolygon2, IKxMesh_PolyAccessRef);
  // The polygon accessor carries a second interface, added after DefineAccessor has defined the
  // type.
  XCOMAddInterface("acc.polygon", g.tags, gTags);
  DefineAccessor("acc.edge", g.edge, gEdge, IKxMesh_EdgeAccessRef);
  DefineAccessor("acc.vmap", g.map, gMap, IKxMesh_MapAccessRef);
}

static void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}

// Null stays null, but an object without the interface raises 0x80000003. The queried reference is
// armed for release on the checkpoint, so callers such as Enumerate use it without releasing it.
XObject IKxMesh_Held(XObject object, const GUID *iid) {
  if (!object)
    return NULL;
  XObject held = XObjectQuery(object, iid);
  if (!held)
    CkptRecover(IKXM_E_BADARG);
  CkptArm1(1, ReleaseArm, held);
  return held;
}

XObject IKxMesh_WrapRecord(const char *type, const GUID *iid, void *record, void (*freeRecord)(void *)) {
  // Volatile because the value changes after CKPT_BEGIN and is read again when a raise returns
  // there.
  void *volatile owned = record;
  // If XObjectAllocate raises, the record has no owner yet, so it is freed here before the raise
  // goes on to the caller.
  if (CKPT_BEGIN()) {
    if (owned)
      freeRecord(owned);
    CkptPropagate();
    return NULL;
  }
  XObject object = XObjectAllocate(type, record, iid);
  owned = NULL; /* the object owns the record now */
  CkptEnd();
  return object;
}

static int32_t AppendPoint(Vertex *point, void *data1, void *) {
  OrdAppend((Ord *)data1, point);
  return 0;
}
static int32_t AppendPolygon(Polygon *polygon, void *data1, void *) {
  OrdAppend((Ord *)data1, polygon);
  return 0;
}

// Any kind other than MESH_KIND_POINT is taken as polygons. The list records neither mesh nor
// kind, so each list must serve one pair of them.
void *IKxMesh_LiveByIndex(IKxLiveList *list, Mesh *mesh, int32_t kind, uint32_t index) {
  int32_t points = kind == MESH_KIND_POINT;
  if ((points ? MeshNumDeadVrts(mesh) : MeshNumDeadPols(mesh)) < 1) {
    // A larger index would turn negative in the cast below.
    if (index > INT32_MAX)
      return NULL;
    return points ? (void *)MeshVrtByIndex(mesh, (int32_t)index) : (void *)MeshPolByIndex(mesh, (int32_t)index);
  }
  uint64_t epoch = MeshDeletionEpoch();
  uint32_t n = points ? MeshNumVrts(mesh) : MeshNumPols(mesh);
  // The epoch shows deletions, the count shows additions, and the length of the list itself shows
  // a build that stopped part-way.
  if (list->builtEpoch != epoch || list->builtCount != n || list->elements.count != n) {
    IKxMesh_LiveForget(list);
    OrdSetMax(&list->elements, n);
    if (points)
      MeshEnumerateVrts(mesh, 0, AppendPoint, &list->elements, NULL, NULL);
    else
      MeshEnumeratePols(mesh, 0, NULL, AppendPolygon, &list->elements, NULL, NULL);
    // Stamped only after the walk, so a raise during it does not mark the list as current.
    list->builtEpoch = epoch;
    list->builtCount = n;
  }
  // With n at 4, index 3 gives the last entry and index 4 gives null.
  return index < list->elements.count ? list->elements.elements[index] : NULL;
}
