/*
** Triangle-surface items: the "triSurf" item type and package, the
** conversion of a source item into a new item's group, and the objects
** through which the rest of the system reads an item's surface: the
** item's "surfaceItem" object ("triSurf.item"), the evaluated "surface"
** ("surface.triSurf") and one "surfaceBin" per triangle surface
** ("surfBin.triSurf").
**
** Every method runs in a checkpoint frame of its own and answers a failure
** as its KxResult; out objects carry one reference.
*/
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>

#include "talmor/eval.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/tblx.h"
#include "tsurf/tsurfint.h"

namespace {

// SurfChannel raises this for an item without a "surf" channel, and SV_FrontBounds answers it for
// a group without a bound, so a caller can tell "nothing there" from the general failure below.
const KxResult kAbsent = (KxResult)0x80000017u;
const KxResult kFailed = (KxResult)0x80000000u;
const int32_t kLocatorType = 3, kMeshType = 4, kInstanceType = 7;

// Filled by TriSurf_DefineItemObjects before the objects are defined. The first three and the
// channel, evaluation and attribute ids must resolve or the start fails; tableauSurface may stay
// null, and BinContainer checks for that.
struct Ids {
  const GUID *view, *viewBin, *viewItem, *tags, *chanRead, *evaluation, *attributes,
      *tableauSurface;
} gIds;

// Written as the last step of TriSurf_DefineItemType, so a definition that fails part way does not
// change it. Newborn tests it for a positive value before using it as a type.
int32_t gType; /* the "triSurf" type code, 0 while undefined */

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* The "surf" channel of the item; raises 0x80000017 without one. */
int32_t SurfChannel(CineItem *item) {
  // A null item takes the same path as a missing channel. The throw needs a frame set up by the
  // caller, which SI_SurfaceFromChannels, SI_AddEvaluationInputs and Newborn each have.
  const int32_t c = item ? CineItemLookupChannel(item, "surf") : -1;
  if (c < 0)
    CkptThrow(kAbsent);
  return c;
}

// Turns a failing result of a called interface into a raise, so that the arms of the surrounding
// frame run. Success codes pass through.
void Raise(KxResult r) {
  if (KX_FAILED(r))
    CkptThrow(r);
}

/* ---- "surface.triSurf" ---------------------------------------------------------------------- */

struct SurfaceRec {
  XObject itemObject;  /* the item's interface object, one reference (null without an item) */
  XObject groupObject; /* the "trigroup" object, one reference */
  // A plain pointer; the reference in itemObject stands for it. Null when the surface was made
  // without an item, in which case ray hits carry no bin.
  CineItem *item;
  TriGroup *group;
  Ord tags; /* tag texts collected by the tags-of-type method */
};

// Called with first set when there is nothing to tear down yet; otherwise it gives back both
// references, the tag list and the record. The list's strings are not freed, since it holds bare
// pointers to them.
void SurfaceRecRef(void *data, int32_t first) {
  if (first)
    return;
  SurfaceRec *r = (SurfaceRec *)data;
  XObjectRelease(r->groupObject);
  XObjectRelease(r->itemObject);
  OrdFree(&r->tags);
  FreeHeap(r, sizeof *r);
}

SurfaceRec *SurfaceOf(XObject self) { return (SurfaceRec *)XObjectCastTrans(self); }

/* A new "surface.triSurf" object over the group of a value object.  Raises. */
XObject NewSurface(CineItem *item, XObject value) {
  // The group is looked up before anything is allocated, so a value that is not a group, or is
  // null, raises with nothing to undo.
  TriGroup *group = TriGroupFromExport(value);
  if (!group)
    CkptThrow(KXe_NOINTERFACE);
  SurfaceRec *r = (SurfaceRec *)StdAlloc(sizeof *r);
  memset((void *)r, 0, sizeof *r);
  // Armed with 0: the record is freed when the frame fails but kept when it ends normally, because
  // by then the surface object owns it.
  CkptArm2PS(0, FreeHeap, r, sizeof *r);
  r->item = item;
  r->group = group;
  XObject surface = XObjectAllocate("surface.triSurf", r, gIds.view);
  if (!surface)
    CkptRecover(KXe_OUTOFMEMORY);
  // The references are taken after the object exists. The failure arm frees the bare record and
  // releases nothing, so a reference taken before a failed allocation would leak. With its own
  // reference on the group, the surface outlives the value object that the callers release.
  r->groupObject = XObjectAddRef(group->object);
  r->itemObject = item ? XObjectAddRef(CineItemAsXObject(item)) : NULL;
  return surface;
}

/* The positions of the triangles lying wholly on the positive side of the plane grow box (the
** first kept position sets it when fresh); 1 when a triangle was kept. */
int32_t FrontPositions(TriSurf *s, const double *p, const double *n, BBox *box, int32_t fresh) {
  // Vector 0 is the position, three floats per vertex. A surface without positions or triangles
  // skips the loop and returns 0.
  const float *pos = TriSurfVectorData(s, 0);
  const uint32_t *t = TriSurfTriangleData(s);
  int32_t kept = 0;
  for (uint32_t k = 0; pos && t && k < TriSurfNumTris(s); k++) {
    int32_t front = 1;
    for (int c = 0; c < 3 && front; c++) {
      const float *v = pos + 3 * t[3 * k + c];
      // Signed distance from the plane through p, scaled by the length of n; a vertex exactly on
      // the plane counts as in front. With p = (0,0,2) and n = (0,0,1), a triangle with z values
      // 2, 3 and 5 gives 0, 1 and 3 and is kept, while 1, 3 and 5 gives -1 at the first corner and
      // is dropped whole.
      front = (v[0] - p[0]) * n[0] + (v[1] - p[1]) * n[1] + (v[2] - p[2]) * n[2] >= 0.0;
    }
    if (!front)
      continue;
    for (int c = 0; c < 3; c++) {
      const float *v = pos + 3 * t[3 * k + c];
      const Vector w = {v[0], v[1], v[2]};
      // Only the first corner of the first kept triangle starts the box, so a fresh box may come
      // in uninitialised. If no triangle is kept the box is never written, and callers must test
      // the result before reading it.
      if (fresh && !kept && c == 0)
        BBoxInit(box, &w);
      else
        BBoxExpand(box, &w);
    }
    kept = 1;
  }
  return kept;
}

KxResult SV_Bounds(XObject self, BBox *box) {
  if (!box)
    return KXe_BADARG;
  TriGroupBound(SurfaceOf(self)->group, box);
  return 0;
}

KxResult SV_FrontBounds(XObject self, const double *p, const double *n, BBox *out) {
  if (!p || !n || !out)
    return KXe_BADARG;
  TriGroup *g = SurfaceOf(self)->group;
  BBox b;
  // A group with no bound to give ends here with the absent code, leaving the caller's box
  // untouched.
  if (!TriGroupBound(g, &b))
    return kAbsent;
  double lo = 0, hi = 0;
  for (int a = 0; a < 3; a++) {
    lo += (b.minimum[a] - p[a]) * n[a];
    hi += (b.maximum[a] - p[a]) * n[a];
  }
  if (lo > 0 && hi > 0) {
    *out = b;
    return 0;
  }
  /* Each surface's kept positions grow the box by their minimum and maximum; the box is not
  ** reset first. */
  for (int32_t i = 0; i < TriGroupCount(g); i++) {
    BBox kept;
    // A surface with no kept triangle leaves its local box unset, so it must be skipped before the
    // corners are read.
    if (!FrontPositions(TriGroupByIndex(g, i), p, n, &kept, 1))
      continue;
    const Vector lo3 = {kept.minimum[0], kept.minimum[1], kept.minimum[2]};
    const Vector hi3 = {kept.maximum[0], kept.maximum[1], kept.maximum[2]};
    BBoxExpand(out, &lo3);
    BBoxExpand(out, &hi3);
  }
  BBoxSetExtent(out);
  return 0;
}

KxResult SV_CastRay(XObject self, const SurfaceRay *ray, SurfaceHit *hit) {
  if (!ray || !hit)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  SurfaceRec *r = SurfaceOf(self);
  TriSurf *surface = NULL;
  double distance = 0, u = 0, v = 0, normal[3] = {0, 0, 0};
  // A miss also answers 0 and leaves the hit record as it came in, so the result code alone does
  // not tell a hit from a miss.
  if (TriGroupHitTestByRay(r->group, ray->oneSided, ray->forwardOnly, ray->origin,
                           ray->direction, &surface, NULL, &distance, &u, &v, normal)) {
    for (int a = 0; a < 3; a++) {
      // The distance counts in lengths of the direction vector: direction (0,0,2) with distance 3
      // moves the position by 6 along z. The step is rounded to float before it is added to the
      // origin.
      const float step = (float)(ray->direction[a] * distance);
      hit->position[a] = ray->origin[a] + step;
      hit->normal[a] = normal[a];
    }
    hit->uv[0] = u;
    hit->uv[1] = v;
    hit->uv[2] = 0;
    hit->distance = distance;
    hit->polygon = NULL;
    // The bin is found through the surface's object and the item; without either, the hit is still
    // reported, with a null bin.
    hit->bin = r->item && surface ? MeshBinLookupObj(r->item, surface->object) : NULL;
  }
  CkptEnd();
  return 0;
}

// One bin per triangle surface, so the count is also the range of indices for SV_BinByIndex.
KxResult SV_BinCount(XObject self, int32_t *count) {
  if (!count)
    return KXe_BADARG;
  *count = TriGroupCount(SurfaceOf(self)->group);
  return 0;
}

/* ---- "surfBin.triSurf" ---------------------------------------------------------------------- */

struct BinRec {
  TriGroup *group;
  TriSurf *surface;
  // The lock is set in SV_BinByIndex and taken off by BinRecRef when the object goes; the two must
  // stay paired.
  MeshBin *bin; /* locked while the record lives */
};

void BinRecRef(void *data, int32_t first) {
  if (first)
    return;
  BinRec *b = (BinRec *)data;
  if (b->bin)
    MeshBinSetLock(b->bin, 0);
  FreeHeap(b, sizeof *b);
}

BinRec *BinOf(XObject self) { return (BinRec *)XObjectCastTrans(self); }

void UnlockArm(void *bin) { MeshBinSetLock((MeshBin *)bin, 0); }

KxResult SV_BinByIndex(XObject self, int32_t index, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  SurfaceRec *r = SurfaceOf(self);
  TriSurf *s = TriGroupByIndex(r->group, index);
  // Whatever is raised inside, the caller sees the one general failure code; the original code is
  // taken up and dropped.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return kFailed;
  }
  // An index that yields no surface gives a null bin and so ends in the same failure as a surface
  // whose bin is not found.
  MeshBin *bin = s ? TriSurfMeshBin(s, r->item) : NULL;
  if (!bin)
    CkptThrow(kFailed);
  BinRec *b = (BinRec *)StdAlloc(sizeof *b);
  CkptArm2PS(0, FreeHeap, b, sizeof *b);
  // Locked after the record is allocated, so a failed allocation leaves the bin as it was. The
  // unlock is armed at once to cover a failure to create the object; on success the lock passes to
  // the record.
  MeshBinSetLock(bin, 1);
  CkptArm1(0, UnlockArm, bin);
  b->group = r->group;
  b->surface = s;
  b->bin = bin;
  *out = XObjectAllocate("surfBin.triSurf", b, gIds.viewBin);
  if (!*out)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return 0;
}

KxResult SV_TagCount(XObject self, uint32_t type, int32_t *count) {
  if (!count)
    return KXe_BADARG;
  SurfaceRec *r = SurfaceOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The list is shared by all calls on this surface object and refilled each time, so a count for
  // another type replaces what SV_TagByIndex reads.
  r->tags.count = 0;
  for (int32_t i = 0; i < TriGroupCount(r->group); i++) {
    TriSurf *s = TriGroupByIndex(r->group, i);
    for (uint32_t k = 0, n = TriSurfTagCount(s); k < n; k++) {
      uint32_t code = 0;
      const char *text = TriSurfTagByIndex(s, k, &code);
      // Stores the pointer, not a copy, and keeps duplicates: two surfaces that both carry the
      // text "Skin" under the asked type give a count of 2.
      if (code == type)
        OrdAppend(&r->tags, (void *)text);
    }
  }
  *count = (int32_t)r->tags.count;
  CkptEnd();
  return 0;
}

/* The type is not used and the index not checked: callers ask within the count just taken. */
KxResult SV_TagByIndex(XObject self, uint32_t, int32_t index, const char **value) {
  if (!value)
    return KXe_BADARG;
  *value = (const char *)SurfaceOf(self)->tags.elements[index];
  return 0;
}

KxResult SV_DisplayPolygonCount(XObject self, int32_t *count) {
  if (!count)
    return KXe_BADARG;
  TriGroup *g = SurfaceOf(self)->group;
  // Polygons here are triangles, summed over the group's surfaces; an empty group gives 0.
  uint32_t total = 0;
  for (int32_t i = 0; i < TriGroupCount(g); i++)
    total += TriSurfNumTris(TriGroupByIndex(g, i));
  *count = (int32_t)total;
  return 0;
}

#define SV_ENTRY_(s, n, r, p) (XCOMMethod)SV_##n,
// The first three slots are left null and the methods follow in the order of the interface's list.
// Each name in that list needs an SV_ function of the same name, and the list's order fixes the
// slot numbers.
XCOMMethod gSurfaceMethods[IMESHSURFACE_SLOTS] = {NULL, NULL, NULL,
                                                  IMESHSURFACE_METHODS(SV_ENTRY_)};
#undef SV_ENTRY_

KxResult SB_Bounds(XObject self, BBox *box) {
  if (!box)
    return KXe_BADARG;
  const BBox *b = TriSurfBound(BinOf(self)->surface);
  // A surface without a bound leaves the box unwritten and still answers 0.
  if (b)
    *box = *b;
  return 0;
}

KxResult SB_FrontBounds(XObject self, const double *p, const double *n, BBox *out) {
  if (!p || !n || !out)
    return KXe_BADARG;
  BBox kept;
  // Unlike SV_FrontBounds, this replaces the caller's box instead of growing it, and leaves it
  // alone when no triangle lies wholly in front.
  if (FrontPositions(BinOf(self)->surface, p, n, &kept, 1)) {
    BBoxSetExtent(&kept);
    *out = kept;
  }
  return 0;
}

#define SB_ENTRY_(s, n, r, p) (XCOMMethod)SB_##n,
XCOMMethod gBinMethods[IMESHSURFBIN_SLOTS] = {NULL, NULL, NULL, IMESHSURFBIN_METHODS(SB_ENTRY_)};
#undef SB_ENTRY_

/* The bin's tags object (IKxTags), or a new "tsurf.surfElement" over its one surface for
** tableauSurface, each with the bin object as its master; null for any other interface. */
XObject BinContainer(void *data, const GUID *iid, XObject self) {
  BinRec *b = (BinRec *)data;
  if (!b || !iid)
    return NULL;
  // The null test covers a start where the Tableau interface was not registered; such a request
  // then falls through to the tags test.
  if (gIds.tableauSurface && GUIDCompare(iid, gIds.tableauSurface) == 0) {
    XObject element = TriSurf_BinElement(b->surface, b->bin);
    if (element)
      XObjectSetMaster(element, self);
    return element;
  }
  if (GUIDCompare(iid, gIds.tags) != 0)
    return NULL;
  XObject volatile out = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  XObject object = MeshBinAcquireTags(b->bin);
  if (object) {
    // Armed with 1, so the acquired object is released at the normal end of the frame too. The
    // queried interface in out is what the caller receives.
    CkptArm1(1, ReleaseArm, object);
    out = XObjectQuery(object, gIds.tags);
  }
  if (out)
    XObjectSetMaster(out, self);
  CkptEnd();
  return out;
}

/* ---- "triSurf.item" ------------------------------------------------------------------------- */

CineItem *ItemOf(XObject self) { return (CineItem *)XObjectCastTrans(self); }

KxResult SI_SurfaceFromChannels(XObject self, XObject channels, int32_t, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineItem *item = ItemOf(self);
  XObject reader = XObjectMorph(channels, gIds.chanRead);
  // Armed with 1: the reader is released on success as well as on failure, which is why no
  // explicit release follows.
  CkptArm1(1, ReleaseArm, reader);
  XObject value = NULL;
  const KxResult r = XCOM_METHOD(reader, CHANREAD_SLOT_VALUE, ChanReadObjFunc)(
      reader, CineItemAsXObject(item), SurfChannel(item), &value);
  // Armed before the result is checked, so that a value delivered together with a failing code is
  // still released.
  if (value)
    CkptArm1(1, ReleaseArm, value);
  Raise(r);
  *out = NewSurface(item, value);
  CkptEnd();
  return 0;
}

typedef KxResult (*EvalAddFn)(XObject self, XObject item, int32_t channel, int32_t flags,
                              int32_t *index);

KxResult SI_AddEvaluationInputs(XObject self, XObject evaluation, int32_t *index) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineItem *item = ItemOf(self);
  XObject e = XObjectMorph(evaluation, gIds.evaluation);
  CkptArm1(1, ReleaseArm, e);
  int32_t at = -1;
  Raise(XCOM_METHOD(e, EVALUATION_SLOT_ADDCHANNEL, EvalAddFn)(e, CineItemAsXObject(item),
                                                              SurfChannel(item), 1, &at));
  if (index)
    *index = at;
  CkptEnd();
  return 0;
}

KxResult SI_SurfaceFromAttributes(XObject self, XObject attributes, int32_t index, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject a = XObjectMorph(attributes, gIds.attributes);
  CkptArm1(1, ReleaseArm, a);
  // The same order as in SI_SurfaceFromChannels: arm the value, then check the result, then build
  // a surface that holds its own reference on the group.
  XObject value = NULL;
  const KxResult r = XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, index, &value, 0);
  if (value)
    CkptArm1(1, ReleaseArm, value);
  Raise(r);
  *out = NewSurface(ItemOf(self), value);
  CkptEnd();
  return 0;
}

#define SI_ENTRY_(s, n, r, p) (XCOMMethod)SI_##n,
XCOMMethod gItemMethods[IMESHSURFITEM_SLOTS] = {NULL, NULL, NULL,
                                                IMESHSURFITEM_METHODS(SI_ENTRY_)};
#undef SI_ENTRY_

// The item itself is the object's user data. There is no record to free, which is why
// "triSurf.item" is defined without a teardown callback.
XObject ItemAttach(CineItem *item) { return XObjectAllocate("triSurf.item", item, gIds.viewItem); }

// Answers yes for the surfaceItem interface alone; a null id on either side gives no.
int32_t ItemTest(void *, const GUID *iid) {
  return iid && gIds.viewItem && GUIDCompare(iid, gIds.viewItem) == 0;
}

/* ---- The package ---------------------------------------------------------------------------- */

/* The new item's group, filled from its source (the item it replaces).  Failures stay inside:
** the new item keeps what was made. */
KxResult Newborn(CineItem *item, void *, CineItem *source, int32_t flags) {
  // An item that replaces nothing starts with the default value of its channel.
  if (!source || !item)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  InstSourceNewborn(item, source, flags);
  Cinema *scene = CineItemContext(item);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  if (setup) {
    const int32_t channel = SurfChannel(item);
    // For an instance, the branches below look at the item it instances. An instance of a mesh
    // therefore has its triangles taken from that mesh.
    CineItem *from = source;
    if (CineItemTestType(source, kInstanceType) && IInstGetSource(source))
      from = IInstGetSource(source);
    // If the instanced item is itself an instance, the second test keeps it away from the mesh
    // call and the surface path below handles it.
    if (CineItemTestType(from, kMeshType) && !CineItemTestType(from, kInstanceType)) {
      Mesh *mesh = IMeshAutoMesh(from);
      TriGroup *group = TriGroupExoExtract(CineActionWriteCustom2(setup, item, channel));
      if (mesh && group)
        TriGroupFromMesh(group, mesh);
    } else if (from != source && gType > 0 && CineItemTestType(from, gType)) {
      // Reached when the source is an instance of a "triSurf" item: the channel is copied from
      // that item within the setup action. A source that is itself a "triSurf" has from equal to
      // source and takes the last branch instead.
      CineActionCopyChannel(setup, setup, item, from, "surf", 1);
    } else {
      CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
      // Asks the source, not the item it instances, for its surface, read in the edit action while
      // the result is written to setup. A source with no surface leaves the new group unfilled.
      XObject surface = edit ? CineItemGetActionSurface(source, edit, 0.0) : NULL;
      if (surface) {
        CkptArm1(1, ReleaseArm, surface);
        TriGroup *group = TriGroupExoExtract(CineActionWriteCustom2(setup, item, channel));
        if (group)
          Raise(TriGroupFromSurf(source, surface, group));
      }
    }
  }
  CkptEnd();
  return 0;
}

/* The item callback: 7 for question 3, 0 for any other. */
KxResult ItemMessage(CineItem *, void *, int32_t code, void *) { return code == 3 ? 7 : 0; }

// The entries are positional; Newborn must stay in the fifth.
const CinePackageFuncs kPackageFuncs = {NULL, NULL, NULL, NULL, Newborn,
                                        NULL, NULL, NULL, NULL, NULL};

}  // namespace

/* TriSurf_DefineItemObjects: "triSurf.item", "surface.triSurf" and "surfBin.triSurf", once per
** object-model start.  Raises. */
void TriSurf_DefineItemObjects(void) {
  GUIDSetAlias("surface", SURFACE_IID_TEXT);
  GUIDSetAlias("surfaceItem", SURFACEITEM_IID_TEXT);
  GUIDSetAlias("surfaceBin", SURFACEBIN_IID_TEXT);
  const char *texts[] = {SURFACE_IID_TEXT,       SURFACEBIN_IID_TEXT,     SURFACEITEM_IID_TEXT,
                         CINE_CHANREAD_IID_TEXT, CINE_EVALUATION_IID_TEXT,
                         ATTRIBUTES_IID_TEXT};
  // Pairs with the texts above by position, so an entry added to one array needs its partner at
  // the same place in the other.
  const GUID **into[] = {&gIds.view,       &gIds.viewBin,    &gIds.viewItem,
                         &gIds.chanRead,   &gIds.evaluation, &gIds.attributes};
  for (size_t i = 0; i < sizeof texts / sizeof *texts; i++)
    if (!(*into[i] = GUIDLookup(texts[i])))
      CkptRecover(KXe_FAILED);
  // Copied as it stands, so gTriTagsIID must be set before this runs; TriSurfStartup calls
  // TriSurf_DefineObjects earlier.
  gIds.tags = gTriTagsIID;
  // Not checked for null, unlike the six above: without this interface the bins merely refuse the
  // request for it.
  gIds.tableauSurface = GUIDLookup(TABLEAUSURFACE_IID_TEXT);
  // The ids are looked up again on each start, before this test, while the objects and their
  // method tables are defined once.
  if (XCOMObjectDefined("triSurf.item"))
    return;
  XCOMDefineObject("triSurf.item", NULL);
  XCOMAddInterface("triSurf.item", gIds.viewItem, gItemMethods);
  XCOMDefineObject("surface.triSurf", SurfaceRecRef);
  XCOMAddInterface("surface.triSurf", gIds.view, gSurfaceMethods);
  XCOMDefineObject("surfBin.triSurf", BinRecRef);
  XCOMAddInterface("surfBin.triSurf", gIds.viewBin, gBinMethods);
  XCOMSetContainer2("surfBin.triSurf", BinContainer);
}

/* TriSurf_DefineItemType: the "triSurf" package and item type, once per process (a later start
** finds them and takes the same code).  Raises. */
void TriSurf_DefineItemType(void) {
  const int32_t known = CineLookupType("triSurf");
  if (known > 0) {
    gType = known;
    return;
  }
  // Kept apart from the type definition below: if an earlier attempt defined the package but not
  // the type, the package setup is skipped and the type is still tried.
  if (CinePackageDefineOnce("triSurf")) {
    CinePackageSetLocal("triSurf", ItemMessage, NULL, 0);
    CinePackageSetFuncs("triSurf", &kPackageFuncs);
    if (!CinePackageAddChannel("triSurf", CINE_CHANNEL("surf", 0, "tgroup"),
                               CINE_VALUETYPE(0, "tgroup"), CINE_CHANNEL_END))
      CkptRecover(KXe_FAILED);
    CinePackageAttachFunc("triSurf", ItemAttach, ItemTest);
  }
  const int32_t code = CineDefineType(0, kLocatorType, "triSurf");
  if (code <= 0)
    CkptRecover(KXe_FAILED);
  CineTypeAddTag(code, "isMaskItem", ".");
  CineTypeAddTag(code, "pkg.createCmd", "-");
  CineTypeAddTag(code, "pkg.convertCmd", "-");
  CineTypeAddTag(code, "allowNonEvalRead", "1");
  gType = code;
}

/* TriGroupItemType: see tsurf.h. */
int32_t TriGroupItemType(void) { return gType; }

/* TriGroupFromItem: see tsurf.h. */
TriGroup *TriGroupFromItem(CineItem *item, CineAction *action) {
  // Null arguments or a missing channel give null here instead of a raise, so no frame is needed
  // for that case. The returned group is not given a reference of its own.
  const int32_t c = item && action ? CineItemLookupChannel(item, "surf") : -1;
  return c < 0 ? NULL : TriGroupExoExtract(CineActionValueCust(action, item, c));
}

/* TriGroupFromEval: see tsurf.h. */
TriGroup *TriGroupFromEval(CineItem *item, CineEval *evaluation) {
  const int32_t c = item && evaluation ? CineItemLookupChannel(item, "surf") : -1;
  // The evaluated value is taken as the group itself, not as a cell, so it does not go through
  // TriGroupExoExtract; the "tgroup" type answers its group for EXO_I_RAWPTR.
  return c < 0 ? NULL : (TriGroup *)CineEvalChannelVal(evaluation, item, c);
}
