/*
** Volume item elements: the element objects "tblx.itemVolume",
** "tblx.itemSprite", "tblx.itemBoolean" and "tblx.itemBlob" with their
** tableauVolume and tags interfaces, the Tableau callbacks that build an
** element for a volume item and prepare its shading values and particle
** primitives, and the change tracking that keeps elements current.
**
** Ownership: an element object holds its VolumeElt as instance data and
** frees it once, at its last release (the Tableau's); the volume map owns
** nothing and forgets an element when the element goes.  Until the object
** exists a failed add frees the element directly.
**
** Threads: building, preparing, updating and freeing run on the thread
** that updates the texture context, between frames; render workers call
** the tableauVolume methods and only read the element (slot 8 runs on the
** render driver's thread before the workers start).
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/matrix.h>
#include <brevik/polytest.h>
#include <brevik/port.h>
#include <brevik/prim.h>
#include <talmor/iloc.h>
#include <talmor/ikxitem.h>
#include <talmor/mbin.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shade.h>
#include <talmor/svpacket.h>

#include "rvolume/rvolumeint.h"

namespace {

const int32_t kTransformType = 18, kLightType = 5;
const char *const kObjectNames[4] = {"tblx.itemVolume", "tblx.itemSprite", "tblx.itemBoolean",
                                     "tblx.itemBlob"};
const uint32_t kTagMATR = 0x4D415452u, kTagPART = 0x50415254u, kTagPICK = 0x5049434Bu;

/* The per-Tableau listener record of the volume map. */
struct VolumeListener {
  Tableau *tableau;
};

VolumeElt *Elt(XObject self) { return (VolumeElt *)XObjectCastTrans(self); }

int32_t IsVolumeItem(CineItem *item) { return item && CineItemTestType(item, VOLUME_BASE_TYPE); }

/* The reference callback: the last release frees the element and drops its map entry. */
void EltRef(void *data, int32_t first) {
  VolumeElt *e = (VolumeElt *)data;
  if (first || !e)
    return;
  if (gVolumeMap && e->tableau && TableauMapFind(gVolumeMap, e->tableau, e->item) == e)
    TableauMapRemove(gVolumeMap, e->tableau, e->item);
  VolumeEltFree(e);
}

} // namespace

/*
** VolumeRayIgnored: 1 when a flag of the ray asks for a visibility the
** element's visibility word denies (shadow, camera, indirect, reflection,
** refraction and occlusion rays), or when a shadow ray belongs to the
** element's own item (the light whose shadow the worker traces, or the
** volume whose own shadow ray it is); else 0.  A missing ray is seen.
*/
int32_t VolumeRayIgnored(const VolumeElt *elt, const SVPktRay *ray, const Bucket *bucket) {
  static const uint32_t table[][2] = {{0x20000u, 0x10u},      {0x40000u, 0x400u},
                                      {0x80000u, 0x800u},     {0x100000u, 0x200u},
                                      {0x2000000u, 0x2000u},  {0x10000u, 0x100u}};
  if (!elt || !ray)
    return 0;
  const uint32_t word = elt->surfFlags.surfFlagBits;
  for (const auto &row : table)
    if ((ray->rayFlags & row[0]) && !(word & row[1]))
      return 1;
  if ((ray->rayFlags & 0x20000u) && elt->item) {
    if (VolumeShadowOwner() == elt->item)
      return 1;
    CineItem *light = NULL, *group = NULL;
    int32_t mode = 0;
    if (bucket && bucket->shadowLight) {
      LgtSourceLinks(bucket->shadowLight, &light, &group, &mode);
      if (light == elt->item)
        return 1;
    }
  }
  return 0;
}

static void FreeHitListArm(void *list) { VolumeHitListFree((VolumeHitList *)list); }

/*
** VolumeBooleanAmount: a boolean element's point query.  The amount is 1.0
** inside and 0 outside when the ray's flags let the element see it or it
** has a surface item (otherwise it is left as it was).  Inside a surface
** item: the point lies within an interval of the matched surfaces' hits
** along the sample's ray, not beyond the exit of an earlier interval that
** holds the clip packet's distance.  Without one: inside the main
** primitive.  Result 0; a failure to grow the hit list propagates with the
** list freed.
*/
KxResult VolumeBooleanAmount(VolumeElt *e, GV *vector, const double point[3], double *value) {
  const SVPktRay *ray = vector ? SVRayPacket(vector) : NULL;
  if (VolumeRayIgnored(e, ray, vector ? SVGetBucket(vector) : NULL) && !e->surfaceItem)
    return 0;
  VolumePrim *prim = e->mainPrim;
  int32_t inside = 0;
  if (prim && prim->solid && !e->surfaceItem) {
    const Vector p = {point[0], point[1], point[2]};
    inside = InsidePrimObj(prim->solid, &p);
  } else if (prim && e->matched && ray) {
    const float o[3] = {(float)ray->origin[0], (float)ray->origin[1], (float)ray->origin[2]};
    const float *d = ray->direction;
    VolumeHitList list;
    memset(&list, 0, sizeof list);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return 0;
    }
    CkptArm1(1, FreeHitListArm, &list);
    VolumeHitSurface(e->matched, vector, SVGetBucket(vector), &list, NULL, 0.0f, o, d, 0);
    if (list.surfHitCount > 1) {
      VolumeIntervals iv;
      VolumeHitIntervals(&list, &iv, d);
      const double dx = point[0] - ray->origin[0], dy = point[1] - ray->origin[1],
                   dz = point[2] - ray->origin[2];
      const double f = sqrt(dx * dx + dy * dy + dz * dz);
      const SVPktClip *clip = SVClipPacket(vector);
      const double clipDist = clip ? clip->clipDist : 0.0;
      double limit = -1.0;  /* unset */
      for (int32_t i = 0; i < iv.surfIntervalCount && !inside; i++) {
        const VolumeSurfInterval *v = &iv.surfIntervals[i];
        if (f > v->entry && f < v->exit && (limit < 0.0 || f <= limit))
          inside = 1;
        else if (clipDist > v->entry && clipDist < v->exit)
          limit = v->exit;
      }
    }
    CkptEnd();
  }
  *value = inside ? 1.0 : 0.0;
  return 0;
}

/*
** VolumeBooleanClipHit: a boolean element's surface query.  With a surface
** item: the exit through its matched surfaces met by a ray that starts
** inside them, past the clip packet's distance, that hit's normals in the
** surface normal packet (0 otherwise).  Without one: the distance along
** the sample's ray to the far side of its main primitive (the exit when the
** ray starts inside, its first record then being the origin) with that
** crossing's normal in the surface normal packet; 0 when the ray misses or
** the element is hidden.  Either way its localShader value is the
** own-surface flag (left unwritten when a boolean without a surface item is
** hidden from the ray or useSrf is on).  A failure to grow the hit list
** propagates with the list freed.
*/
void VolumeBooleanClipHit(VolumeElt *e, GV *vector, double *distance, int32_t *own) {
  if (e->surfaceItem) {
    if (e->matched) {
      const SVPktClip *clip = SVClipPacket(vector);
      VolumeHitList list;
      memset(&list, 0, sizeof list);
      if (CKPT_BEGIN()) {
        CkptPropagate();
        return;
      }
      CkptArm1(1, FreeHitListArm, &list);
      *distance = VolumeHitSurface(e->matched, vector, SVGetBucket(vector), &list,
                                   SVSurfNormalPacket(vector), clip ? clip->clipDist : 0.0f,
                                   NULL, NULL, 0);
      CkptEnd();
    }
    if (own)
      *own = e->localShader;
    return;
  }
  const SVPktRay *ray = SVRayPacket(vector);
  if (!ray || VolumeRayIgnored(e, ray, SVGetBucket(vector)) || e->useSrf)
    return;
  if (e->mainPrim && e->mainPrim->solid) {
    const Bucket *b = SVGetBucket(vector);
    const Vector o = {ray->origin[0], ray->origin[1], ray->origin[2]},
                 d = {ray->direction[0], ray->direction[1], ray->direction[2]};
    PrimHit hits[3];
    const int32_t n = PrimObjIntersectM(e->mainPrim->solid, &o, &d, b ? b->time : 0.0f, hits, 0);
    const PrimHit *far = NULL;
    if (n >= 2 && hits[0].kind == PRIM_HIT_INSIDE)
      far = hits[1].t > 0.0 ? &hits[1] : NULL;
    else if (n >= 2)
      far = hits[1].t >= hits[0].t ? &hits[1] : &hits[0];
    else if (n == 1)
      far = &hits[0];
    if (far && far->t != 0.0) {
      *distance = far->t;
      SVPktSurfNormal *normal = SVSurfNormalPacket(vector);
      if (normal)
        normal->wNorm[0] = (float)far->worldNormal.x, normal->wNorm[1] = (float)far->worldNormal.y,
        normal->wNorm[2] = (float)far->worldNormal.z;
    }
  }
  if (own)
    *own = e->localShader;
}

namespace {

/* ---- tableauVolume ------------------------------------------------------------------------- */

KxResult V_Bound(XObject self, float box[6]) {
  VolumeElt *e = Elt(self);
  if (e && box)
    memcpy(box, e->bound, sizeof e->bound);
  return 0;
}

int32_t V_FeatureCount(XObject self, uint32_t type) {
  VolumeElt *e = Elt(self);
  int32_t sum = 0;
  for (uint32_t i = 0; e && e->surfaces && i < e->surfaces->count; i++) {
    XObject s = (XObject)e->surfaces->elements[i];
    sum += TBX_CALL(TBXKIND, TbxKind, s, FeatureCount)(s, type);
  }
  return sum;
}

KxResult V_FeatureByIndex(XObject self, uint32_t type, int32_t index, const char **name) {
  VolumeElt *e = Elt(self);
  for (uint32_t i = 0; e && e->surfaces && i < e->surfaces->count && index >= 0; i++) {
    XObject s = (XObject)e->surfaces->elements[i];
    const int32_t n = TBX_CALL(TBXKIND, TbxKind, s, FeatureCount)(s, type);
    if (index < n)
      return TBX_CALL(TBXKIND, TbxKind, s, FeatureByIndex)(s, type, index, name);
    index -= n;
  }
  return TBXe_RANGE;
}

KxResult V_SetVertex(XObject, XObject) { return 0; }

uint32_t V_Roles(XObject self) {
  VolumeElt *e = Elt(self);
  if (!e)
    return 0;
  switch (e->kind) {
    case VOLKIND_BLOB:
      return 4;
    case VOLKIND_BOOLEAN:
      return (e->useSrf ? e->surfaceItem != NULL : e->mainPrim != NULL) ? 2 : 0;
    default:
      return 1;
  }
}

KxResult V_RenderInit(XObject self, GV *sample) { return VolumeMatchSurfaces(Elt(self), sample); }

/* The march: the element's samples along the sample's ray (VolumeEltMarch). */
KxResult V_March(XObject self, XObject density, XObject volume, XObject sample, XObject, XObject) {
  return VolumeEltMarch(Elt(self), density, volume, sample ? (GV *)XObjectCastTrans(sample) : NULL);
}
/* The surface query: a boolean's clipping surface or a blob's iso-surface; 0 for others. */
KxResult VolumeEltClipHit(XObject self, XObject caller, XObject sample, XObject, double *distance,
                         int32_t *own) {
  if (distance)
    *distance = 0.0;
  VolumeElt *e = Elt(self);
  GV *vector = sample ? (GV *)XObjectCastTrans(sample) : NULL;
  if (!e || !distance || !vector)
    return 0;
  if (e->kind == VOLKIND_BLOB)
    VolumeBlobClipHit(e, vector, caller, distance, own);
  else if (e->kind == VOLKIND_BOOLEAN)
    VolumeBooleanClipHit(e, vector, distance, own);
  return 0;
}
/*
** The point query.  A boolean element answers whether the point is inside
** (VolumeBooleanAmount).  Other elements answer their primitive's profile
** at the point (moved into the primitive's frame, in units of its size,
** when it is given in world space), soft width 0.
*/
KxResult VolumeEltClipTest(XObject self, XObject, XObject sample, XObject, const double *point,
                  int32_t world, double *value) {
  VolumeElt *e = Elt(self);
  if (!e || !point || !value)
    return 0;
  VolumePrim *prim = e->mainPrim;
  if (e->kind == VOLKIND_BOOLEAN)
    return VolumeBooleanAmount(e, sample ? (GV *)XObjectCastTrans(sample) : NULL, point, value);
  float local[3] = {(float)point[0], (float)point[1], (float)point[2]};
  if (world && prim && prim->solid) {
    Vector centre;
    PrimObjPos(prim->solid, &centre);
    Vector d = {point[0] - centre.x, point[1] - centre.y, point[2] - centre.z}, l = d;
    if (PrimObjRotated(prim->solid))
      MatrixMultiply(&l, PrimObjIXfrm(prim->solid), &d);
    const double size = prim->size != 0.0f ? prim->size : 1.0;
    local[0] = (float)(l.x / size), local[1] = (float)(l.y / size), local[2] = (float)(l.z / size);
  }
  *value = prim ? VolumePrimFalloff(e, prim, prim->solid, local, 0.0f) : 0.0;
  return 0;
}

XCOMMethod gVolumeMethods[TABLEAUVOLUME_SLOTS] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)V_Bound,
    (XCOMMethod)V_FeatureCount,
    (XCOMMethod)V_FeatureByIndex,
    (XCOMMethod)V_SetVertex,
    (XCOMMethod)V_Roles,
    (XCOMMethod)V_RenderInit,
    (XCOMMethod)V_March,
    (XCOMMethod)VolumeEltClipHit,
    (XCOMMethod)VolumeEltClipTest,
};

/* ---- Tags: an item with empty material, part and selection tags ------------------------------- */

KxResult T_Get(XObject, uint32_t code, const char **text) {
  if (code != kTagMATR && code != kTagPART && code != kTagPICK)
    return (KxResult)0x80000017;
  if (text)
    *text = NULL;
  return 0;
}
KxResult T_Set(XObject, uint32_t, const char *) { return 0; }
KxResult T_Count(XObject, int32_t *count) {
  if (count)
    *count = 3;
  return 0;
}
KxResult T_ByIndex(XObject, int32_t index, uint32_t *code, const char **text) {
  static const uint32_t kCodes[3] = {kTagMATR, kTagPART, kTagPICK};
  if (index < 0 || index > 2)
    return TBXe_RANGE;
  if (code)
    *code = kCodes[index];
  if (text)
    *text = NULL;
  return 0;
}

XCOMMethod gTagMethods[4][IKXTAGS_SLOTS];

void TagTable(XCOMMethod *m) {
  m[3] = (XCOMMethod)T_Get, m[4] = (XCOMMethod)T_Set, m[5] = (XCOMMethod)T_Count;
  m[6] = (XCOMMethod)T_ByIndex;
}

/* ---- Preparation ---------------------------------------------------------------------------- */

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

XObject Slice(XObject shader, const char *packet) {
  if (!shader)
    return NULL;
  XObject type = VTypeAllocate("sample");
  if (!type)
    return NULL;
  VTypeAddPacket(type, packet, VTYPE_READ | VTYPE_WRITE);
  XObject slice = NULL;
  const KxResult rc = TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, NULL, &slice);
  XObjectRelease(type);
  if (rc < 0) {
    XObjectRelease(slice);
    return NULL;
  }
  return slice;
}

void DropPreparation(VolumeElt *e) {
  XObject *objects[] = {&e->particleSlice, &e->dissolveSlice, &e->fogSlice, &e->flagsSlice,
                        &e->layeredShader, &e->sceneShader,   &e->vectorObject};
  for (XObject *o : objects) {
    if (*o)
      XObjectRelease(*o);
    *o = NULL;
  }
  if (e->vector)
    GVDestroy(e->vector);
  e->vector = NULL;
}
void DropPreparationArm(void *e) { DropPreparation((VolumeElt *)e); }

void Evaluate(XObject slice, GV *vector) {
  if (slice)
    TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, vector);
}

CineItem *ShadingItem(const VolumeElt *e) { return e->surfaceItem ? e->surfaceItem : e->item; }

/* ---- Updates and listeners ------------------------------------------------------------------ */

void Reshade(Tableau *tableau, VolumeElt *e) {
  if (e->prims)
    BoxTreeInvalidate(e->prims);
  VolumeEltBindShaders(e);
  if (e->element)
    TableauEltSetShader(e->element, e->layeredShader);
  VolumeEltPrepare(e, 0);
  if (e->element)
    TableauEltEvent(tableau, e->element, 14);
}

/* The mesh-bin rules for one element; 1 when the Tableau is to be updated whole. */
int32_t BinChange(Tableau *tableau, VolumeElt *e, uint32_t code) {
  uint32_t set = 0;
  int32_t whole = 0;
  if (code == MBINe_CREATE || code == MBINe_DESTROY) {
    whole = 1;
  } else if (code == MBINe_REBIN || code == MBINe_LAYER) {
    set = VOLu_REBIND | VOLu_RESHADE;
  } else if (code & MBINe_UPDATE_SHADING) {
    set = VOLu_RESHADE;
    whole = (code & MBINe_UPDATE_VERX) != 0;
  } else {
    whole = (code & MBINe_UPDATE_VERX) != 0;
  }
  if (set) {
    e->updateFlags |= set;
    if (!(e->updateFlags & VOLu_QUEUED)) {
      if (e->element && e->context)
        TxConReleaseShader(e->context, TableauEltShader(e->element));
      VolumeEltQueueUpdate(tableau, e);
    }
  }
  return whole;
}

void TableauEvent(void *key, void *, uint32_t code, uint64_t data) {
  VolumeListener *l = (VolumeListener *)key;
  if (code == TABLEAUe_KIND) {
    const int32_t *kind = (const int32_t *)(uintptr_t)data;
    if (kind && *kind == TABLEAU_VOLUME)
      TableauMapClear(gVolumeMap, l->tableau);
    return;
  }
  if (code != TABLEAUe_CHANNEL)
    return;
  const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
  if (!rec || !rec->object)
    return;
  CineItem *item = (CineItem *)rec->object;
  if (CineItemTestType(item, kTransformType) && rec->code >= 0 && rec->code <= 11) {
    if (IsVolumeItem(XfrmRootItem(item)))
      TableauUpdateAll(l->tableau);
    return;
  }
  if (IsVolumeItem(item) && rec->code >= 0)
    TableauUpdateAll(l->tableau);
}

void BinEvent(void *key, void *, uint32_t code, uint64_t data) {
  VolumeListener *l = (VolumeListener *)key;
  if ((int32_t)code < 0 || (code >= 4 && (code & 0xFFFFu) == 0))
    return;
  MeshBin *bin = (MeshBin *)(uintptr_t)data;
  CineItem *item = bin ? MeshBinGetItem(bin) : NULL;
  if (!item)
    return;
  int32_t whole = 0;
  if (IsVolumeItem(item)) {
    VolumeElt *e = (VolumeElt *)TableauMapFind(gVolumeMap, l->tableau, item);
    if (!e)
      return;
    whole = BinChange(l->tableau, e, code);
  } else {
    XObject surface = CineItemInterface(item, GUIDLookup(SURFACEITEM_IID_TEXT));
    if (!surface)
      return;
    XObjectRelease(surface);
    CinemaGraph *g = CinemaGraphLookup(CineItemContext(item), "volumeSurf");
    HyGraph *hg = g ? CinemaGraphHyGraph(g) : NULL;
    for (int32_t i = 0, n = hg ? HyGraphRevCount(hg, item) : 0; i < n; i++) {
      CineItem *volume = (CineItem *)HyGraphRevByIndex(hg, item, i);
      VolumeElt *e =
          IsVolumeItem(volume) ? (VolumeElt *)TableauMapFind(gVolumeMap, l->tableau, volume) : NULL;
      if (e && BinChange(l->tableau, e, code))
        whole = 1;
    }
  }
  if (whole)
    TableauUpdateAll(l->tableau);
}

void SceneEvent(void *key, void *, uint32_t code, uint64_t data) {
  VolumeListener *l = (VolumeListener *)key;
  if (code >= 73741 && code <= 73743) {
    const CinemaGraphLinkEvent *ev = (const CinemaGraphLinkEvent *)(uintptr_t)data;
    CineItem *any = ev ? (ev->source ? ev->source : ev->target) : NULL;
    Cinema *scene = any ? CineItemContext(any) : NULL;
    if (!scene || !ev->graph)
      return;
    static const char *const kGraphs[3] = {"volumeSurf", "volumeLight", "volumeVoxel"};
    for (const char *name : kGraphs)
      if (CinemaGraphLookup(scene, name) == ev->graph) {
        TableauUpdateAll(l->tableau);
        return;
      }
  } else if (code == 73730 || code == 73731) {
    CineItem *item = (CineItem *)(uintptr_t)data;
    if (item && CineItemTestType(item, kLightType))
      TableauUpdateAll(l->tableau);
  }
}

void PortDetachArm(void *port, void *key) { PortDetach((Port *)port, key); }
void BinDetachArm(void *key) { GlobalPortDetach("mbinPort", key); }

}  // namespace

/* VolumeObjectsDefine: the four element objects, once per process. */
void VolumeObjectsDefine(void) {
  const GUID *volumeIID = GUIDLookup(TABLEAUVOLUME_IID_TEXT);
  const GUID *tagsIID = GUIDLookup(IKXTAGS_IID_TEXT);
  for (int k = 0; k < 4; k++) {
    if (XCOMObjectDefined(kObjectNames[k]))
      continue;
    TagTable(gTagMethods[k]);
    XCOMDefineObject(kObjectNames[k], EltRef);
    XCOMAddInterface(kObjectNames[k], volumeIID, gVolumeMethods);
    XCOMAddInterface(kObjectNames[k], tagsIID, gTagMethods[k]);
  }
}

/* VolumeItemEmptyShader: source callback 3, a layered "sample" shader without layers. */
void *VolumeItemEmptyShader(void *, CineItem *, TxCon *) {
  XObject shader = LShaderAllocate("sample", NULL, NULL, NULL);
  if (!shader)
    CkptRecover(KXe_OUTOFMEMORY);
  return shader;
}

/* VolumeEltObjectAllocate: the object of the element's kind (one reference); raises. */
XObject VolumeEltObjectAllocate(VolumeElt *e) {
  int32_t k = 0;
  if (e->kindFlags & VOLf_SPRITE)
    k = 1;
  else if (e->kindFlags & VOLf_BOOLEAN)
    k = 2;
  else if (e->kindFlags & VOLf_BLOB)
    k = 3;
  XObject object = XObjectAllocate(kObjectNames[k], e, GUIDLookup(TABLEAUVOLUME_IID_TEXT));
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  return object;
}

/* VolumeEltBindMeshBin: the tags interface and the shading item's mesh bin. */
void VolumeEltBindMeshBin(VolumeElt *e, XObject object) {
  XObject tags = XObjectQuery(object, GUIDLookup(IKXTAGS_IID_TEXT));
  if (tags)
    XObjectRelease(tags); /* the object outlives the element's use of it */
  e->tags = tags;
  e->meshBin = MeshBinLookup(ShadingItem(e), tags);
}

/* VolumeEltBindShaders: the cached layered shader (a reference) and the scene shader. */
void VolumeEltBindShaders(VolumeElt *e) {
  if (e->layeredShader)
    XObjectRelease(e->layeredShader);
  if (e->sceneShader)
    XObjectRelease(e->sceneShader);
  e->layeredShader = e->sceneShader = NULL;
  XObject shader = TxConLookupShader(e->context, ShadingItem(e), e->meshBin, 1, 0, 0.0);
  e->layeredShader = shader ? XObjectAddRef(shader) : NULL;
  CineEval *start = TxConGetEvalStart(e->context);
  Cinema *scene = CineItemContext(e->item);
  CineItem *sceneItem = SceneItem(scene);
  int32_t index = sceneItem ? CineItemLookupChannel(sceneItem, "stack") : -1;
  if (index < 0) {
    sceneItem = CineRenderItem(scene);
    index = sceneItem ? CineItemLookupChannel(sceneItem, "stack") : -1;
  }
  EvalStack *stack = index >= 0 ? (EvalStack *)CineEvalChannelVal(start, sceneItem, index) : NULL;
  if (stack)
    e->sceneShader = TableauShaderCreate(start, TxConGetNodalEvaluator(e->context), stack, NULL,
                                         e->item, NULL);
}

/* VolumeEltPrepare: the static packets and, when full, the particle primitives; raises. */
void VolumeEltPrepare(VolumeElt *e, int32_t full) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DropPreparationArm, e);
  if (e->element)
    TableauEltVertex(e->element);
  e->particleSlice = Slice(e->sceneShader, "particleSample");
  e->dissolveSlice = Slice(e->sceneShader, "sample.dissolve");
  e->fogSlice = Slice(e->layeredShader, "shadeFog");
  e->flagsSlice = Slice(e->layeredShader, "surfFlags");
  e->vector = GVCreate("sample", RenderSampleVType(), 0);
  if (full && e->particleSource && e->particleObject) {
    e->primCount = 0;
    ParticleObjectSample(e->particleObject, 0, 1234, 1, 1, NULL, VolumeEltAddParticle, e);
  }
  if (e->prims)
    BoxTreeValidate(e->prims);
  if (e->fogSlice && e->vector) {
    Evaluate(e->fogSlice, e->vector);
    SVPktShadeFog *fog = SVShadeFog(e->vector);
    if (fog)
      memcpy(e->fog, fog, sizeof e->fog);
  }
  if (e->flagsSlice && e->vector) {
    Evaluate(e->flagsSlice, e->vector);
    SVPktSurfFlags *flags = SVShadeFlags(e->vector);
    if (flags)
      e->surfFlags = *flags;
  }
  CkptEnd();
}

/* VolumeEltQueueUpdate: the element's update, queued once. */
void VolumeEltQueueUpdate(Tableau *tableau, VolumeElt *e) {
  if (e->updateFlags & VOLu_QUEUED)
    return;
  TableauUpdateElements(tableau, VolumeEltUpdate, VolumeEltUpdateDone, e, 0);
  e->updateFlags |= VOLu_QUEUED;
}

/* VolumeEltUpdate: the queued re-bind and re-shade of an element. */
void VolumeEltUpdate(Tableau *tableau, void *data) {
  VolumeElt *e = (VolumeElt *)data;
  if (e->updateFlags & VOLu_REBIND) {
    e->meshBin = MeshBinLookup(ShadingItem(e), e->tags);
    MeshBinPreviewStateValidate(e->item, e->meshBin);
  }
  if (e->updateFlags & VOLu_RESHADE)
    Reshade(tableau, e);
}

void VolumeEltUpdateDone(void *data) { ((VolumeElt *)data)->updateFlags = 0; }

/* VolumeListenersCreate: the listener record of a Tableau; raises (nothing kept). */
void *VolumeListenersCreate(Tableau *tableau) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VolumeListener *l = (VolumeListener *)StdAlloc(sizeof *l);
  CkptArm2PS(0, StdFreeArm, l, sizeof *l);
  l->tableau = tableau;
  PortAttach(TableauEventPort(tableau), l, TableauEvent);
  CkptArm2(0, PortDetachArm, TableauEventPort(tableau), l);
  if (!GlobalPortAttach("mbinPort", l, BinEvent))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, BinDetachArm, l);
  if (!GlobalPortAttach("cinema-db", l, SceneEvent))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return l;
}

void VolumeListenersDestroy(void *data) {
  VolumeListener *l = (VolumeListener *)data;
  PortDetach(TableauEventPort(l->tableau), l);
  GlobalPortDetach("mbinPort", l);
  GlobalPortDetach("cinema-db", l);
  FreeHeap(l, sizeof *l);
}

namespace {
void EltFreeArm(void *e) { VolumeEltFree((VolumeElt *)e); }
}  // namespace

/* VolumeAddElements: Tableau callbacks 0 and 1; raises (the element freed once). */
void VolumeAddElements(void *, CineItem *item, TxCon *context) {
  Tableau *tableau = TxConGetTableau(context);
  CineEval *start = TxConGetEvalStart(context), *end = TxConGetEvalEnd(context);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  VolumeElt *e = VolumeEltBuild(start, end ? end : start, item);
  e->context = context;
  e->tableau = tableau;
  CkptArm1(0, EltFreeArm, e);
  XObject object = VolumeEltObjectAllocate(e);
  CkptEnd();
  /* The object owns the element from here: its release frees it. */
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseArm, object);
  VolumeEltBindMeshBin(e, object);
  VolumeEltBindShaders(e);
  e->element = TableauAddElement(tableau, object, e->layeredShader);
  VolumeEltPrepare(e, 1);
  TableauMapStore(gVolumeMap, tableau, item, e);
  CkptEnd();
}
