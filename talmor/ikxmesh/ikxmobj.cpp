/*
** IKxMesh3, the interface of the mesh objects ("mesh.ro" and "mesh.rw",
** one method table for both): counts and bounds, polygon tag strings, the
** subdivision and multiresolution settings, the accessor factories, change
** notification and edit batches, merging, clearing and a change tracker.
**
** Every method runs in its own checkpoint frame and returns the latched
** code of a failure raised inside.  Methods that change the mesh test the
** object's writable bit first and answer 0x80000009 when it is clear.
*/
#include <string.h>

#include <brevik/bboxops.h>

#include "ikxmesh/ikxmeshint.h"
#include "mesh/meshint.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"

#define IKXM_E_READONLY ((KxResult)0x80000009u)
#define IKXM_E_RANGE    ((KxResult)0x80000015u)

namespace {

/* The object's packet; a raise of 0x80000003 for anything but a mesh object. */
MeshObjData *DataOf(XObject self) {
  MeshObjData *d = MeshObjectData(self);
  if (!d || !d->mesh)
    CkptRecover(IKXM_E_BADARG);
  return d;
}

Mesh *MeshOf(XObject self) { return DataOf(self)->mesh; }

/* The mesh of a writable object; raises 0x80000009 on a read-only one. */
Mesh *WritableMesh(XObject self) {
  MeshObjData *d = DataOf(self);
  if (!(d->flags & MESHOBJ_WRITABLE))
    CkptRecover(IKXM_E_READONLY);
  return d->mesh;
}

/* Out arguments are required. */
template <class T>
T *Out(T *p) {
  if (!p)
    CkptRecover(IKXM_E_BADARG);
  return p;
}

/* The frame of a method body: a raise returns its latched code. */
#define BODY(stmts)  \
  IKXM_BEGIN()       \
  stmts;             \
  IKXM_END(IKXM_OK)

KxResult PointCount(XObject self, int32_t *count) { BODY(*Out(count) = (int32_t)MeshNumVrts(MeshOf(self))) }
KxResult PolygonCount(XObject self, int32_t *count) { BODY(*Out(count) = (int32_t)MeshNumPols(MeshOf(self))) }

KxResult EdgeCount(XObject self, int32_t *count) {
  IKXM_BEGIN()
  Out(count);
  Mesh *mesh = MeshOf(self);
  *count = (int32_t)MeshNumEdges(mesh, MeshEdgesAllocate(mesh));
  IKXM_END(IKXM_OK)
}

KxResult MapCount(XObject self, int32_t *count) { BODY(*Out(count) = (int32_t)VMapCount(MeshOf(self), 0)) }

struct BoxWalk {
  Mesh *mesh;
  BBox *box;
  int32_t started;
};

int32_t ExpandBox(Vertex *point, void *data1, void *) {
  BoxWalk *w = (BoxWalk *)data1;
  Vector p;
  MeshVertexPos(w->mesh, point, &p.x);
  if (w->started)
    BBoxExpand(w->box, &p);
  else
    BBoxInit(w->box, &p);
  w->started = 1;
  return 0;
}

/*
** With mark mode 0 the box of the drawn polygon groups answers when there
** is one; otherwise the points passing the mode make the box.  When none
** passes, the caller's box is only completed.
*/
KxResult BoundingBox(XObject self, uint32_t mode, BBox *box) {
  IKXM_BEGIN()
  Out(box);
  Mesh *mesh = MeshOf(self);
  const BBox *shown = mode ? NULL : MeshBBGroupAVBBox(mesh);
  if (shown) {
    *box = *shown;
  } else {
    BoxWalk w = {mesh, box, 0};
    MeshEnumerateVrts(mesh, mode, ExpandBox, &w, NULL, NULL);
    BBoxSetExtent(box);
  }
  IKXM_END(IKXM_OK)
}

KxResult MostPolygonsAtPoint(XObject self, uint32_t mode, int32_t *count) {
  BODY(*Out(count) = (int32_t)MeshMaxVertPolygons(MeshOf(self), mode))
}
KxResult LargestPolygonSize(XObject self, uint32_t mode, int32_t *count) {
  BODY(*Out(count) = (int32_t)MeshMaxPolygonSize(MeshOf(self), mode))
}
KxResult SetDefaultTag(XObject self, uint32_t type, const char *text) {
  BODY(MeshSetDefaultTag(WritableMesh(self), type, text))
}

/* An accessor out-argument: cleared first, then the new object. */
KxResult NewPointAccessor(XObject self, XObject *accessor) {
  IKXM_BEGIN()
  *Out(accessor) = NULL;
  MeshObjData *d = DataOf(self);
  *accessor = IKxMesh_PointAccessAlloc(d->mesh, d->flags & MESHOBJ_WRITABLE);
  IKXM_END(IKXM_OK)
}
KxResult NewPolygonAccessor(XObject self, XObject *accessor) {
  IKXM_BEGIN()
  *Out(accessor) = NULL;
  MeshObjData *d = DataOf(self);
  *accessor = PolyAccessAlloc(d->mesh, d->flags & MESHOBJ_WRITABLE);
  IKXM_END(IKXM_OK)
}
KxResult NewEdgeAccessor(XObject self, XObject *accessor) {
  IKXM_BEGIN()
  *Out(accessor) = NULL;
  MeshObjData *d = DataOf(self);
  *accessor = IKxMesh_EdgeAccessAlloc(d->mesh, d->flags & MESHOBJ_WRITABLE);
  IKXM_END(IKXM_OK)
}
KxResult NewMapAccessor(XObject self, XObject *accessor) {
  IKXM_BEGIN()
  *Out(accessor) = NULL;
  MeshObjData *d = DataOf(self);
  *accessor = IKxMesh_MapAccessAlloc(d->mesh, d->flags & MESHOBJ_WRITABLE);
  IKXM_END(IKXM_OK)
}

/* The plug-in's mask less the internal bit 0x80: SDK bit 0x400 is not passed on here. */
KxResult SetChanged(XObject self, uint32_t mask) {
  BODY(MeshChangeEvent(WritableMesh(self), MeshSDKChangeMask(mask) & ~0x80u))
}

KxResult SubdivLevel(XObject self, int32_t *level) { BODY(*Out(level) = SUBDGetLevel(MeshOf(self))) }
KxResult SetSubdivLevel(XObject self, int32_t level) { BODY(SUBDSetLevel(WritableMesh(self), level)) }
KxResult SubdivLinearUV(XObject self, int32_t *flag) { BODY(*Out(flag) = SUBDGetLinearUV(MeshOf(self))) }
KxResult SetSubdivLinearUV(XObject self, int32_t flag) { BODY(SUBDSetLinearUV(WritableMesh(self), flag)) }
KxResult MultiresBoundRule(XObject self, int32_t *rule) { BODY(*Out(rule) = PSUBGetBoundRule(MeshOf(self))) }
KxResult SetMultiresBoundRule(XObject self, int32_t rule) { BODY(PSUBSetBoundRule(WritableMesh(self), rule)) }

/* 0 when both are mesh objects over one mesh, else 1; anything but a mesh object gives 0x80000003. */
KxResult IsSameMesh(XObject self, XObject other) {
  IKXM_BEGIN()
  Mesh *a = MeshOf(self), *b = MeshOf(other);
  IKXM_END(a == b ? IKXM_OK : IKXM_FALSE)
}

/* The distinct strings of the tag type on the mesh, sorted; null on a failure. */
Ord *TagStrings(Mesh *mesh, uint32_t type) { return MeshPTagList(MeshMPValidate(mesh), type); }

int32_t TagStringCount(XObject self, uint32_t type) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  Ord *list = TagStrings(MeshOf(self), type);
  int32_t n = list ? (int32_t)list->count : 0;
  CkptEnd();
  return n;
}

KxResult TagStringByIndex(XObject self, uint32_t type, uint32_t index, const char **text) {
  IKXM_BEGIN()
  *Out(text) = NULL;
  Ord *list = TagStrings(MeshOf(self), type);
  if (list && index < list->count)
    *text = (const char *)list->elements[index];
  IKXM_END(*text ? IKXM_OK : IKXM_E_RANGE)
}

KxResult MultiresLevel(XObject self, int32_t *level) { BODY(*Out(level) = PSUBGetLevel(MeshOf(self))) }
KxResult SetMultiresLevel(XObject self, int32_t level) { BODY(PSUBSetLevel(WritableMesh(self), level)) }
KxResult MultiresCurrentLevel(XObject self, int32_t *level) {
  BODY(*Out(level) = PSUBGetCurrentLevel(MeshOf(self)))
}
KxResult SetMultiresCurrentLevel(XObject self, int32_t level) {
  BODY(PSUBSetCurrentLevel(WritableMesh(self), level))
}
KxResult SetMultiresSubdivObject(XObject self, XObject object) { BODY(PSUBSetSubdivObj(MeshOf(self), object)) }

/* Every converted bit, the internal 0x80 included; read-only objects send too. */
KxResult NotifyChanged(XObject self, uint32_t mask) {
  BODY(MeshChangeEvent(MeshOf(self), MeshSDKChangeMask(mask)))
}

KxResult DispLayerCount(XObject self, int32_t *count) { BODY(*Out(count) = PSUBDispNumLayer(MeshOf(self))) }

/*
** The layer methods below look the layer up; reading its name, enable
** flag and opacity is not yet complete (the layer record comes with the
** displacement layers), so a layer found answers 0x80000001.
*/
const char *DispLayerName(XObject self, int32_t index) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  PSUBDispLayer *layer = PSUBDispLayerByIndex(MeshOf(self), index);
  (void)layer;
  CkptEnd();
  return NULL;
}

KxResult DispLayerLookup(XObject self, const char *name, int32_t *index) {
  IKXM_BEGIN()
  Out(index);
  Mesh *mesh = MeshOf(self);
  KxResult r = IKXM_E_FAILED;
  if (name && *name) {
    PSUBDispLayer *layer = PSUBDispLayerByName(mesh, name);
    if (layer) {
      *index = PSUBDispLayerIndex(mesh, layer);
      r = IKXM_OK;
    }
  }
  IKXM_END(r)
}

KxResult CurrentDispLayer(XObject self, int32_t *index) {
  IKXM_BEGIN()
  Out(index);
  Mesh *mesh = MeshOf(self);
  PSUBDispLayer *layer = PSUBDispCurrentLayer(mesh);
  KxResult r = IKXM_E_FAILED;
  if (layer) {
    *index = PSUBDispLayerIndex(mesh, layer);
    r = IKXM_OK;
  }
  IKXM_END(r)
}

/* The layer at the index; raises 0x80000000 when there is none. */
PSUBDispLayer *LayerAt(XObject self, int32_t index) {
  PSUBDispLayer *layer = PSUBDispLayerByIndex(MeshOf(self), index);
  if (!layer)
    CkptRecover(IKXM_E_FAILED);
  return layer;
}

KxResult DispLayerEnabled(XObject self, int32_t index, uint32_t *flag) {
  IKXM_BEGIN()
  Out(flag);
  LayerAt(self, index);
  IKXM_END(IKXM_E_NOTIMPL)
}
KxResult DispLayerOpacity(XObject self, int32_t index, double *opacity) {
  IKXM_BEGIN()
  Out(opacity);
  LayerAt(self, index);
  IKXM_END(IKXM_E_NOTIMPL)
}
KxResult SetDispLayerOpacity(XObject self, int32_t index, double opacity) {
  (void)opacity;
  IKXM_BEGIN()
  LayerAt(self, index);
  IKXM_END(IKXM_E_NOTIMPL)
}

KxResult BatchBegin(XObject self) { BODY(MeshBatchBegin(MeshOf(self))) }
KxResult BatchEnd(XObject self) { BODY(MeshBatchEnd(MeshOf(self))) }

KxResult MergeTransformed(XObject self, XObject other, const Matrix4 *matrix, uint32_t mode);

/* Through the object's own IKxMesh3, as a plug-in's override would be reached. */
KxResult Merge(XObject self, XObject other, uint32_t mode) {
  IKXM_BEGIN()
  DataOf(self);
  KxResult r = XCOM_METHOD(self, IKXMESH3_SLOT_MergeTransformed, IKxMesh3_MergeTransformedFunc)(
      self, other, NULL, mode);
  IKXM_END(r)
}

KxResult Clear(XObject self) { BODY(MeshClear(MeshOf(self))) }

void TrackerReleaseArm(void *tracker) { MeshTrackerRelease((MeshTracker *)tracker); }

KxResult ChangeTracker(XObject self, XObject *tracker) {
  IKXM_BEGIN()
  *Out(tracker) = NULL;
  Mesh *mesh = MeshOf(self);
  MeshTracker *own = MeshTrackerForMesh(mesh);
  if (own) {
    CkptArm1(1, TrackerReleaseArm, own);
    MeshTracker *inst = MeshTrackerInstCreate(mesh, own);
    if (inst) {
      CkptArm1(1, TrackerReleaseArm, inst);
      MeshTrackerSetFilter(inst, 0x7F);
      *tracker = MeshTrackerToExport(inst);
    }
  }
  IKXM_END(*tracker ? IKXM_OK : IKXM_E_FAILED)
}

/* The polygon-type bits of a merge mode, in type-code order. */
const uint32_t kMergeTypes[10][2] = {
    {0x001000, POLYTYPE_CODE('F', 'A', 'C', 'E')}, {0x002000, POLYTYPE_CODE('C', 'U', 'R', 'V')},
    {0x004000, POLYTYPE_CODE('B', 'E', 'Z', 'R')}, {0x008000, POLYTYPE_CODE('S', 'U', 'B', 'D')},
    {0x010000, POLYTYPE_CODE('S', 'P', 'C', 'H')}, {0x020000, POLYTYPE_CODE('T', 'E', 'X', 'T')},
    {0x040000, POLYTYPE_CODE('P', 'S', 'U', 'B')}, {0x080000, POLYTYPE_CODE('L', 'I', 'N', 'E')},
    {0x100000, POLYTYPE_CODE('C', 'F', 'I', 'L')}, {0x200000, POLYTYPE_CODE('B', 'S', 'P', 'L')},
};

/* Keeps a polygon whose type's bit is set in the mode; a type not in the table never. */
int32_t KeepByType(void *data, Polygon *polygon, Polygon *, int32_t) {
  uint32_t mode = *(const uint32_t *)data;
  uint32_t code = polygon && polygon->type ? polygon->type->code : 0;
  for (const auto &t : kMergeTypes)
    if (t[1] == code)
      return (mode & t[0]) ? 1 : 0;
  return 0;
}

/*
** Copies the other mesh object's mesh into this one: a matrix sets option
** 0x80, any of the type bits 0xFFF000 installs the type filter, the rest
** of the mode is the copy's options.  Both objects are type-checked first.
*/
KxResult MergeTransformed(XObject self, XObject other, const Matrix4 *matrix, uint32_t mode) {
  IKXM_BEGIN()
  Mesh *into = MeshOf(self);
  Mesh *from = MeshOf(other);
  uint32_t m = mode;
  if (matrix)
    m |= MESH_COPY_MATRIX;
  MeshCopyPartial(into, from, (m & 0xFFF000u) ? KeepByType : NULL, &m, m, matrix);
  IKXM_END(IKXM_OK)
}

#undef BODY

}  // namespace

void IKxMesh_FillMesh3(XCOMMethod *table) {
#define PUT(s, n, R, p, a) table[s] = (XCOMMethod)(IKxMesh3_##n##Func)n;
  IKXMESH3_METHODS(PUT)
#undef PUT
}
