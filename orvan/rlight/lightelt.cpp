/*
** The render light element: one LightElement per light item and Tableau,
** wrapped in a "tblx.light" object offering the Tableau's tableauLight
** interface, kept in the light element map under (Tableau, item), with
** the "light source" layer that runs the kind's illumination, and the
** change tracking that keeps the element in step with the scene.
**
** Ownership: the map owns nothing; an element is freed once, at the last
** release of its object (the Tableau's), and leaves the map then.  The
** light flush flag lives in the per-Tableau listener record, so two
** texture contexts never suppress each other's updates.
**
** Threads: creation and change tracking run on the thread that updates the
** Tableau; the tableauLight methods 7 and 9 and the layer evaluation run on
** render workers and only read the element.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/port.h>
#include <talmor/iloc.h>
#include <talmor/rndjob.h>

#include "rlight/rlightint.h"

/* Armed clean-ups in the exact type of their actions. */
static void PortDetachArm(void *port, void *key) { PortDetach((Port *)port, key); }

// Each entry maps (Tableau, item) to a LightElement, and each Tableau's own data is its
// LightListener. It is NULL before LightObjectsStartup and after DestroyMapArm, so code that may
// run outside that span tests it first.
TableauMap *gLightElementMap;

#define LIGHT_TYPE "tblx.light"
#define LIGHT_FEATURE_VRT 0x20767274u /* 'vrt ' */

namespace {

const int32_t kLightType = 5, kTransformType = 18, kGroupType = 1;
// A channel of the render item, read as two bits: 1 sets misDiffuse, 2 forces visibleReflection,
// so the value 3 does both.
const int32_t kRenderDirectMIS = 62;

/* The per-Tableau listener record, made by the map's attach callback. */
struct LightListener {
  Tableau *tableau;
  TxCon *flushContext; /* the context whose light elements the queued flush renews */
  int32_t flushing;    /* a light flush is queued: element updates wait for it */
};

// Gives the record ListenerAttach returned for this Tableau; the update code allows for NULL.
LightListener *ListenerOf(Tableau *tableau) {
  return (LightListener *)TableauMapData(gLightElementMap, tableau);
}

/* ---- Records --------------------------------------------------------------------------------- */

void ElementFree(LightElement *e) {
  // LightElementNew arms this right after the allocation, so it can meet an element that is only
  // partly filled. NULL is accepted.
  if (!e)
    return;
  // The kind's hook goes first because it reaches into e->priv: PhotometryFree, for instance,
  // releases the image and MIP map that are held there.
  if (e->handlers && e->handlers->freePrivate)
    e->handlers->freePrivate(e);
  // The heap wants the size back, so this must be the same privateSize that LightElementNew
  // allocated with; handlers therefore must not change during an element's life.
  if (e->priv)
    FreeHeap(e->priv, (size_t)e->handlers->privateSize);
  if (e->shadowMap)
    DSMapDestroy(e->shadowMap, 0);
  FreeHeap(e, sizeof *e);
}
void ElementFreeArm(void *e) { ElementFree((LightElement *)e); }

/* The destroy callback of "tblx.light": the last release frees the element
** and takes it out of the map when the map still names it. */
void LightRef(void *data, int32_t first) {
  LightElement *e = (LightElement *)data;
  if (first || !e)
    return;
  // The map may have been cleared by a TABLEAUe_KIND event, or may already name a newer element
  // for the same item. Only an entry that still points to this element is removed, so a successor
  // keeps its own.
  if (gLightElementMap && e->tableau &&
      TableauMapFind(gLightElementMap, e->tableau, e->item) == e)
    TableauMapRemove(gLightElementMap, e->tableau, e->item);
  // Freed last, since the lookup above reads e->tableau and e->item and the map must not be left
  // naming freed memory.
  ElementFree(e);
}

LightElement *Elt(XObject self) { return (LightElement *)XObjectCastTrans(self); }

// Turns (x, y, z) by the matrix's columns and scales the result to length 1; a zero result stays
// zero instead of dividing by 0. With (0, 0, -1) it gives the negated third column.
void Normalised(const Matrix *m, double x, double y, double z, float out[3]) {
  double v[3];
  for (int r = 0; r < 3; r++)
    v[r] = m->m[r][0] * x + m->m[r][1] * y + m->m[r][2] * z;
  const double len = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int r = 0; r < 3; r++)
    out[r] = (float)(len > 0 ? v[r] / len : v[r]);
}

/* LightElementTransform: the world matrix and position at the shutter's ends. */
void LightElementTransform(CineItem *item, CineEval *start, CineEval *end, LightElement *e) {
  // Only the position is taken at both ends of the shutter; the orientation is that of the start,
  // so m1 is dropped. A light going from x = 2 to x = 5 gets position 2 and motion 3, and Centre
  // puts it at 3.5 for time 0.5.
  Matrix m0, m1;
  Vector p0, p1;
  XfrmWorldTransform3Off(end, item, &m1, &p1);
  XfrmWorldTransform3Off(start, item, &m0, &p0);
  (void)m1;
  e->position[0] = (float)p0.x, e->position[1] = (float)p0.y, e->position[2] = (float)p0.z;
  e->motion[0] = (float)(p1.x - p0.x), e->motion[1] = (float)(p1.y - p0.y);
  e->motion[2] = (float)(p1.z - p0.z);
  e->world = m0;
  // A matrix without an inverse, such as one with a zero scale, gets the identity, so that
  // worldInverse holds usable numbers for the photometric lookup.
  if (!MatrixInvert(&e->worldInverse, &m0))
    MatrixIdent(&e->worldInverse);
  // The scale is taken out of this copy only. world keeps it, because ColumnLength reads the
  // light's size from there.
  e->rotation = m0;
  MatrixNormalize(&e->rotation);
  // A light shines along its own -Z. So axisX, axisY and direction are not a right-handed set, and
  // a local +Z offset has to be subtracted along direction, as MeshLightEmit does.
  Normalised(&m0, 0, 0, -1, e->direction);
  Normalised(&m0, 0, 1, 0, e->axisY);
  Normalised(&m0, 1, 0, 0, e->axisX);
}

// The light type codes are variables; one that is zero or negative matches no item.
int32_t IsType(CineItem *item, int32_t code) { return code > 0 && CineItemTestType(item, code); }

/* LightShadowMapCreate: the deep shadow map of a spot, sun, point or photometric light. */
void LightShadowMapCreate(LightElement *e, CineEval *start) {
  // Position, axes, resolution, samples and spot are read from the element, so the transform and
  // the shadow channels must be filled before this call.
  int32_t kind;
  float size;
  if (IsType(e->item, gSpotLightType)) {
    // A spot passes half of its cone channel, a sun its map size, and the point kinds 0.
    kind = 0, size = (float)(0.5 * CineEvalChannel(start, e->item, SPOT_CONE));
  } else if (IsType(e->item, gSunLightType)) {
    kind = 1, size = (float)CineEvalChannel(start, e->item, SUN_MAPSIZE);
  } else if (IsType(e->item, gPointLightType) || IsType(e->item, gPhotometryLightType)) {
    kind = 2, size = 0.0f;
  } else {
    // The other kinds have no deep map: shadowType 2 becomes 1 and no map is made. A fresh element
    // read from the same item falls back alike, so LightElementMerge sees no difference.
    e->shadowType = 1;
    return;
  }
  DSMap *map = DSMapCreate(e->item, e->shadowResolution, 0, kind);
  e->shadowMap = map;
  DSMapSetTransform(map, e->position, e->axisX, e->axisY, e->direction, size);
  DSMapSetQuality(map, e->shadowSamples, e->shadowSpot);
  // The map has taken the channel's sample count by now. From here a mapped light counts one
  // sample, so this line must stay after DSMapSetQuality.
  e->shadowSamples = 1;
}

/* LightElementReadChannels: the common light channels at the shutter's start. */
void LightElementReadChannels(CineItem *item, CineEval *start, LightElement *e) {
  CineItem *render = CineRenderItem(CineItemContext(item));
  double radiance = CineEvalChannel(start, item, LCH_RADIANCE);
  e->falloff = CineEvalChannelInt(start, item, LCH_FALLTYPE);
  // The render item's bits are read only for falloff type 2, the inverse-square one in Falloff;
  // otherwise, or without a render item, both are 0.
  const int32_t mis =
      e->falloff == 2 && render ? CineEvalChannelInt(start, render, kRenderDirectMIS) : 0;
  e->range = CineEvalChannel(start, item, LCH_RANGE);
  e->shadowType = CineEvalChannelInt(start, item, LCH_SHADTYPE);
  e->shadowResolution = CineEvalChannelInt(start, item, LCH_SHADRES);
  e->shadowSpot = (float)CineEvalChannel(start, item, LCH_SHADSPOT);
  e->shadowSamples = CineEvalChannelInt(start, item, LCH_SAMPLES);
  e->importance = (float)CineEvalChannel(start, item, LCH_IMPORTANCE);
  e->visibleCamera = CineEvalChannelInt(start, item, LCH_VISCAM);
  e->misDiffuse = mis & 1;
  // Reduced to exactly 0 or 1, because PortalIlluminate uses it as the specular factor.
  e->visibleReflection = CineEvalChannelInt(start, item, LCH_VISREFL) || (mis & 2) ? 1 : 0;
  e->visibleRefraction = CineEvalChannelInt(start, item, LCH_VISREFR);
  const double dissolve = CineEvalChannel(start, item, LCH_DISSOLVE);
  e->dissolve = (float)dissolve;
  // Only the factor is held to 0..1; e->dissolve keeps the raw value. Radiance 10 with dissolve
  // 0.25 gives 7.5, and dissolve 1.5 gives 0, which Lit treats as dark.
  const double d = dissolve < 0 ? 0 : dissolve > 1 ? 1 : dissolve;
  e->radiance = (float)(radiance * (1.0 - d));
  // Overwritten without a free, so the caller must pass an element that holds no map: a new one or
  // the temporary of LightElementRefresh.
  e->shadowMap = NULL;
  if (e->shadowType == 2)
    LightShadowMapCreate(e, start);
  if (CineEvalChannelInt(start, item, LCH_LINKENABLE)) {
    CineItem *group = LightLinkGroup(item);
    // An item that is not a group counts as no group at all.
    e->linkGroup = group && CineItemTestType(group, kGroupType) ? group : NULL;
    e->linkMode = CineEvalChannelInt(start, item, LCH_LINKMODE);
  } else {
    // With linking off the pair is always NULL and 1, so edits to the unused link channels make no
    // difference in LightElementMerge.
    e->linkGroup = NULL;
    e->linkMode = 1;
  }
  // Found by name, because not every light need have it; a missing channel means no volume.
  const int32_t vol = CineItemLookupChannel(item, "volumetrics");
  e->volumetrics = vol >= 0 ? CineEvalChannelInt(start, item, vol) : 0;
}

/* LightElementNew: a filled element; raises (nothing kept). */
LightElement *LightElementNew(TxCon *context, CineItem *item, const LightTypeHandlers *handlers) {
  CineEval *start = TxConGetEvalStart(context), *end = TxConGetEvalEnd(context);
  // Without an evaluation for the shutter's end the start serves for both, which makes the motion
  // zero.
  if (!end)
    end = start;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LightElement *e = (LightElement *)StdAlloc(sizeof *e);
  // Armed before anything else can raise. An arm with first argument 0 runs only on a raise, as
  // the element outlives this block; one with 1 also runs at CkptEnd.
  CkptArm1(0, ElementFreeArm, e);
  // Set before the private record is allocated, since ElementFree needs it to give that record
  // back.
  e->handlers = handlers;
  if (handlers->privateSize)
    e->priv = StdAlloc((size_t)handlers->privateSize);
  e->item = item;
  e->context = context;
  e->tableau = TxConGetTableau(context);
  // The order counts: the shadow map is built from the transform, and the kind's own reading uses
  // world, radiance and shadowMap. The init hook sees a fully read element.
  LightElementTransform(item, start, end, e);
  LightElementReadChannels(item, start, e);
  e->userValue = 0;
  if (handlers->readChannels)
    handlers->readChannels(e, item, start);
  if (handlers->init)
    handlers->init(e, context);
  CkptEnd();
  return e;
}

/* ---- tableauLight methods -------------------------------------------------------------------- */

KxResult M_Bound(XObject, float *) { return TBX_UNBOUNDED; }
// Must agree with the names in M_FeatureByIndex, where index 2 is the last one.
int32_t M_FeatureCount(XObject, uint32_t type) { return type == LIGHT_FEATURE_VRT ? 3 : 0; }
KxResult M_FeatureByIndex(XObject, uint32_t type, int32_t index, const char **name) {
  static const char *const kNames[3] = {"pos", "opos", "vel"};
  if (type != LIGHT_FEATURE_VRT || index < 0 || index > 2)
    return TBXe_RANGE;
  if (name)
    *name = kNames[index];
  return 0;
}
KxResult M_SetVertex(XObject, XObject) { return 0; }
// The hook takes the time first, unlike this method. Hooks differ in what they write; SpotSample,
// for one, never sets normal, which then keeps the caller's values. A kind without the hook writes
// nothing.
KxResult M_Sample(XObject self, float u, float v, const float *pass, float point[3], float local[3],
                  float normal[3], float time) {
  LightElement *e = Elt(self);
  if (e && e->handlers->samplePoint)
    e->handlers->samplePoint(e, time, u, v, pass, point, local, normal);
  return 0;
}
KxResult M_Surface(XObject self, void *collect) {
  LightElement *e = Elt(self);
  if (e && e->handlers->lightSurface)
    e->handlers->lightSurface(e, collect);
  return 0;
}
KxResult M_Photons(XObject self, int32_t count, int32_t worker, XObject source, GV *sample) {
  LightElement *e = Elt(self);
  if (!e || !e->handlers->emitPhotons)
    return 0;
  Bucket *bucket = SVGetBucket(sample);
  if (!bucket)
    return 0;
  const RenderSettings *s = bucket->settings;
  // With animated noise each frame has its own offset: frame 10 gives 530. Otherwise, or without
  // settings, it is 0 for all frames.
  bucket->randomOffset = s && s->animatedNoise ? 53 * s->frame : 0;
  e->handlers->emitPhotons(e, count, worker, bucket, source, sample);
  return 0;
}
// The map is lent, not handed over: the element still owns it and may drop it in a later refresh.
// NULL means that the light has none.
KxResult M_ShadowMap(XObject self, void **map) {
  LightElement *e = Elt(self);
  if (map)
    *map = e ? e->shadowMap : NULL;
  return 0;
}

// The place in the array is the slot number, so M_Sample is slot 7 and M_Photons slot 9. The order
// is part of the interface.
XCOMMethod gLightMethods[TABLEAULIGHT_SLOTS] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)M_Bound,
    (XCOMMethod)M_FeatureCount,
    (XCOMMethod)M_FeatureByIndex,
    (XCOMMethod)M_SetVertex,
    (XCOMMethod)M_Sample,
    (XCOMMethod)M_Surface,
    (XCOMMethod)M_Photons,
    (XCOMMethod)M_ShadowMap,
};

/* ---- The "light source" layer ---------------------------------------------------------------- */

/* LightShaderLayers: 1 with the layer added, 0 when the item has no element. */
int32_t LightShaderLayers(TxCon *context, CineItem *item, XObject shader) {
  // The element is found only through the map, so it must be stored there before a shader for its
  // item is built.
  LightElement *e = gLightElementMap ? (LightElement *)TableauMapFind(
                                           gLightElementMap, TxConGetTableau(context), item)
                                     : NULL;
  if (!e)
    return 0;
  // The layer's data is the element itself; IlluminateLayer casts it back on the render workers.
  LShaderAddLayer(shader, -100, e->handlers->illuminate, "light source",
                  LightKindPlaced(e->handlers) ? LSHADERf_PLACED : 0, e);
  LShaderAddPacket(shader, "light.source", VTYPE_READ);
  LShaderAddPacket(shader, "light.color", VTYPE_WRITE);
  // Kept in the element so that the illumination can fetch its packets by offset instead of
  // looking up names for every sample.
  e->sourceOffset = VPacketOffset("sample", "light.source");
  e->colorOffset = VPacketOffset("sample", "light.color");
  // The quality block is a snapshot of the element at this moment. That is why a lighting change
  // sets shaderChanged: only a newly built shader carries the new values.
  if (e->handlers->quality)
    e->handlers->quality(e, shader, e->userValue);
  return 1;
}

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* LightItemShader: source callback 3, the item's own layered shader (one reference). */
void *LightItemShader(void *, CineItem *item, TxCon *context) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject shader = LShaderAllocate("sample", NULL, NULL, NULL);
  if (!shader)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, ReleaseArm, shader);
  // The result is not needed: an item without an element still gets a shader, only without the
  // light layer.
  LightShaderLayers(context, item, shader);
  CkptEnd();
  return shader;
}

/* ---- Adding elements ------------------------------------------------------------------------- */

void UnmapArm(void *e) {
  // Reads the element, so it has to run before the release of the object frees it.
  LightElement *l = (LightElement *)e;
  TableauMapRemove(gLightElementMap, l->tableau, l->item);
}

/* LightElementAdd: the element of the item in the context's Tableau. */
void LightElementAdd(TxCon *context, CineItem *item, const LightTypeHandlers *handlers) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LightElement *e = LightElementNew(context, item, handlers);
  CkptArm1(0, ElementFreeArm, e);
  XObject object = XObjectAllocate(LIGHT_TYPE, e, GUIDLookup(TABLEAULIGHT_IID_TEXT));
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  /* The object owns the element from here: releasing it frees the element. */
  CkptEnd();
  // A second block, because the first one's arm frees the element directly. Were that arm still
  // set once the object exists, a raise would free the element twice.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // This also runs at CkptEnd: the local reference is dropped and the Tableau's remains, so the
  // last release there frees the element.
  CkptArm1(1, ReleaseArm, object);
  // Stored before the lookup, since LightShaderLayers finds the element through the map; stored
  // later, a shader built by the lookup would lack the light layer.
  TableauMapStore(gLightElementMap, e->tableau, item, e);
  CkptArm1(0, UnmapArm, e);
  XObject shader = TxConLookupShader(context, item, NULL, 1, 0, 0.0);
  e->element = TxConAddElement(context, object, shader);
  if (e->volumetrics) {
    // The volume is a second Tableau element that shares the light's shader. A NULL volume is
    // accepted and leaves the light without one.
    void *volume = LightVolumeCreate(context, item, e);
    if (volume) {
      XObject wrapped = LightVolumeWrap(volume);
      CkptArm1(1, ReleaseArm, wrapped);
      LightVolumeSetElement(volume, TableauAddElement(e->tableau, wrapped, shader));
      e->volume = volume;
    }
  }
  CkptEnd();
}

// data is the handler table that LightSourcePackage registered, which is how one source serves
// every kind.
void AddElements(void *data, CineItem *item, TxCon *context) {
  LightElementAdd(context, item, (const LightTypeHandlers *)data);
}

const TableauItemFuncs kLightSource = {AddElements, AddElements, NULL, LightItemShader,
                                       NULL,        NULL,        NULL};

/* ---- Change tracking ------------------------------------------------------------------------- */

void LightElementRefresh(Tableau *tableau, LightElement *e);

/* LightElementUpdate: the queued update of one element. */
void LightElementUpdate(Tableau *tableau, void *data) {
  LightElement *e = (LightElement *)data;
  LightListener *l = ListenerOf(tableau);
  // The flush will renew the elements, so work on this one would be lost.
  if (l && l->flushing)
    return;
  // Done whichever flag is set, because a change to the kind's own channels need not set
  // channelsChanged, the only flag for which LightElementRefresh rereads them.
  if (e->handlers->readChannels)
    e->handlers->readChannels(e, e->item, TxConGetEvalStart(e->context));
  if (e->transformChanged || e->channelsChanged)
    LightElementRefresh(tableau, e);
  // Without a Tableau element there is nothing to send events to or to give a shader.
  if (!e->element)
    return;
  if (e->eventPending)
    TableauEltEvent(tableau, e->element, 15);
  if (e->shaderChanged) {
    // The old shader is given back first; the new one carries a fresh quality block. Its event
    // goes out only after the element holds it.
    TxConReleaseShader(e->context, TableauEltShader(e->element));
    XObject shader = TxConLookupShader(e->context, e->item, NULL, 1, 0, 0.0);
    TableauEltSetShader(e->element, shader);
    TableauEltEvent(tableau, e->element, 9);
  }
  if (e->mapRebuild)
    TableauEltEvent(tableau, e->element, 9);
}

void LightElementUpdateDone(void *data) {
  LightElement *e = (LightElement *)data;
  LightListener *l = ListenerOf(e->tableau);
  // While a flush waits, the flags stay as they are, just as LightElementUpdate did no work.
  if (l && l->flushing)
    return;
  if (e->transformChanged || e->channelsChanged)
    e->transformChanged = e->channelsChanged = 0;
  // updateQueued must fall here, or LightItemChanged would never queue this element again.
  e->shaderChanged = e->mapRebuild = e->eventPending = e->updateQueued = 0;
}

// Exact on purpose of use: the slightest move counts as a change, and a NaN never compares equal.
int32_t SameF3(const float a[3], const float b[3]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Covers just the fields LightElementTransform writes; a field added there has to be added here.
void CopyTransform(LightElement *to, const LightElement *from) {
  to->world = from->world;
  to->worldInverse = from->worldInverse;
  to->rotation = from->rotation;
  memcpy(to->position, from->position, sizeof to->position);
  memcpy(to->motion, from->motion, sizeof to->motion);
  memcpy(to->direction, from->direction, sizeof to->direction);
  memcpy(to->axisX, from->axisX, sizeof to->axisX);
  memcpy(to->axisY, from->axisY, sizeof to->axisY);
}

// Clearing the pointer lets the end of LightElementRefresh see that a map is missing and build a
// new one.
void DropMap(LightElement *e) {
  if (e->shadowMap)
    DSMapDestroy(e->shadowMap, 0);
  e->shadowMap = NULL;
}

/* LightElementMerge: takes the fresh element's lighting and shadow groups where they differ. */
void LightElementMerge(LightElement *e, LightElement *fresh) {
  // Differences are sorted into a lighting group, which needs a new shader, and a shadow group,
  // which may need a new map.
  int32_t lighting = e->radiance != fresh->radiance || e->dissolve != fresh->dissolve ||
                     e->falloff != fresh->falloff || e->shadowSamples != fresh->shadowSamples ||
                     e->importance != fresh->importance;
  int32_t shadow = e->shadowResolution != fresh->shadowResolution ||
                   e->shadowSpot != fresh->shadowSpot || e->shadowType != fresh->shadowType;
  // The link and the shadow type belong to both groups, so a change there copies both.
  if (e->linkMode != fresh->linkMode || e->linkGroup != fresh->linkGroup)
    lighting = shadow = 1;
  if (e->shadowType != fresh->shadowType)
    lighting = shadow = 1;
  if (lighting) {
    e->radiance = fresh->radiance, e->dissolve = fresh->dissolve, e->falloff = fresh->falloff;
    e->range = fresh->range, e->shadowSamples = fresh->shadowSamples;
    e->importance = fresh->importance;
    e->linkMode = fresh->linkMode, e->linkGroup = fresh->linkGroup;
    e->visibleCamera = fresh->visibleCamera, e->visibleReflection = fresh->visibleReflection;
    e->visibleRefraction = fresh->visibleRefraction, e->misDiffuse = fresh->misDiffuse;
    // LightElementUpdate tests this after the refresh, so the new shader is made in the same pass.
    e->shaderChanged = 1;
  }
  if (!shadow)
    return;
  e->shadowType = fresh->shadowType, e->shadowResolution = fresh->shadowResolution;
  e->shadowSpot = fresh->shadowSpot;
  if (e->shadowType != 2) {
    // A light that leaves type 2 reports a rebuild only if it really had a map to lose.
    if (e->shadowMap) {
      DropMap(e);
      e->mapRebuild = 1;
    }
  } else {
    // The old map goes first, or it would be lost when the pointer is overwritten.
    DropMap(e);
    e->shadowMap = fresh->shadowMap;
    fresh->shadowMap = NULL; /* taken over: the temporary's pointer is cleared */
    e->mapRebuild = 1;
  }
}

void TempFreeArm(void *t) {
  // Frees only the map and the record. ElementFree would not do: the temporary carries a handler
  // table but never gets a private record for freePrivate to work on.
  LightElement *temp = (LightElement *)t;
  if (temp->shadowMap)
    DSMapDestroy(temp->shadowMap, 0);
  FreeHeap(temp, sizeof *temp);
}

void LightElementRefresh(Tableau *tableau, LightElement *e) {
  // Values are read into a temporary and compared, so the live element keeps its address for the
  // Tableau, map and shader layer, and events follow only from real differences.
  CineEval *start = TxConGetEvalStart(e->context), *end = TxConGetEvalEnd(e->context);
  if (!end)
    end = start;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LightElement *temp = (LightElement *)StdAlloc(sizeof *temp);
  CkptArm1(1, TempFreeArm, temp);
  temp->handlers = e->handlers;
  temp->item = e->item;
  temp->context = e->context;
  temp->tableau = e->tableau;
  if (e->mapRebuild && e->shadowMap)
    DropMap(e);
  int32_t transformed = 0;
  if (e->transformChanged) {
    LightElementTransform(e->item, start, end, temp);
    transformed = 1;
    if (!SameF3(temp->position, e->position) || !SameF3(temp->motion, e->motion) ||
        !SameF3(temp->direction, e->direction) || !SameF3(temp->axisX, e->axisX) ||
        !SameF3(temp->axisY, e->axisY) || !MatrixEqual(&temp->world, &e->world, NULL)) {
      // The event and the loss of the map happen only if the light truly moved; a map drawn from
      // the old place is useless then.
      CopyTransform(e, temp);
      if (e->element)
        TableauEltEvent(tableau, e->element, 8);
      DropMap(e);
    }
  }
  if (e->channelsChanged) {
    // Reading the channels may build a shadow map from the temporary's position and axes, so these
    // are needed even when no move was reported.
    if (!transformed)
      LightElementTransform(e->item, start, end, temp);
    CopyTransform(e, temp);
    LightElementReadChannels(e->item, start, temp);
    LightElementMerge(e, temp);
    // After the merge, because the kind's values depend on the element's new radiance and shadow
    // map.
    if (e->handlers->readChannels)
      e->handlers->readChannels(e, e->item, start);
  }
  // Reached when a move dropped the map and the merge did not bring the fresh one.
  if (e->shadowType == 2 && !e->shadowMap) {
    LightShadowMapCreate(e, start);
    e->mapRebuild = 1;
  }
  CkptEnd();
}

struct ScanRec {
  int32_t volumetrics, meshLights;
};

void ScanVisit(void *data, void *, void *value) {
  // Collects facts about all lights of the Tableau; the flags only ever go up, so the caller
  // starts them at 0.
  ScanRec *s = (ScanRec *)data;
  LightElement *e = (LightElement *)value;
  if (e->volumetrics)
    s->volumetrics = 1;
  if (IsType(e->item, gMeshLightType) && e->priv)
    s->meshLights = 1;
}

/* The flush renews the light elements, so it is queued with the listener
** record, never with an element it frees. */
void FlushVisit(Tableau *, void *data) {
  LightListener *l = (LightListener *)data;
  TxConFlushElements(l->flushContext, 0, 2);
}
// Until this runs, LightElementUpdate and its done callback return without touching their
// elements.
void FlushDone(void *data) { ((LightListener *)data)->flushing = 0; }

/* LightItemChanged: classifies a channel change of a light and queues its update. */
void LightItemChanged(Tableau *tableau, CineItem *item, int32_t index) {
  // A change on a transform item is passed to the item at its root and becomes index -1, which
  // counts as a move below. Channel 3 of a light's transform thus marks the light as moved; index
  // 12 and up is dropped.
  while (item && CineItemTestType(item, kTransformType)) {
    if (index >= 12)
      return;
    item = XfrmRootItem(item);
    index = -1;
  }
  if (!item || !CineItemTestType(item, kLightType) || index == LCH_GLSTATE)
    return;
  LightElement *e = (LightElement *)TableauMapFind(gLightElementMap, tableau, item);
  if (!e)
    return;
  int32_t changed = 0, flush = 0, full = 0;
  // The first match wins, so the order of these tests matters: narrow ranges stand before the wide
  // index < 42 case, and the kinds' own channels, from 47 on, come last.
  if (index < 12 && !e->transformChanged) {
    e->transformChanged = e->eventPending = 1;
    changed = 1;
  } else if (index >= 29 && index <= 36) {
    e->channelsChanged = e->eventPending = 1;
    changed = 1;
  } else if (index >= 37 && index <= 39) {
    flush = 1;
  } else if (index == LCH_STACK) {
    e->shaderChanged = 1;
    flush = changed = 1;
  } else if (index < 42 && !e->channelsChanged) {
    e->channelsChanged = 1;
    changed = 1;
    if (index == LCH_VISIBLE)
      flush = 1;
  } else if (index >= 42 && index <= 46) {
    full = 1;
  } else if (index >= 42) {
    // The kind answers by setting flags on the element, and the next line gathers them.
    if (e->handlers->channelChanged)
      e->handlers->channelChanged(e, index);
    changed = e->eventPending || e->shaderChanged || e->transformChanged || e->channelsChanged;
  }
  ScanRec scan = {0, 0};
  // One volumetric or mesh light anywhere in the Tableau is enough to turn a change of any light
  // into a full update.
  TableauMapEnumerate(gLightElementMap, tableau, ScanVisit, &scan);
  if (IsType(item, gMeshLightType) || scan.meshLights)
    full = 1;
  LightListener *l = ListenerOf(tableau);
  // The widest action wins: full update, then flush, then an update of this one element. A spot's
  // channel 47 sets eventPending and so flushes; a sun's place or time sets no event and takes the
  // single update.
  if (e->volumetrics || scan.volumetrics || full) {
    TableauUpdateAll(tableau);
  } else if (flush || e->eventPending) {
    // One queued request per element; flushing also holds back the single updates of all other
    // lights in this Tableau.
    if (!e->updateQueued && l) {
      e->updateQueued = 1;
      l->flushing = 1;
      l->flushContext = e->context;
      TableauUpdateElements(tableau, FlushVisit, FlushDone, l, 0);
    }
  } else if (changed && !e->updateQueued && !(l && l->flushing)) {
    e->updateQueued = 1;
    TableauUpdateElements(tableau, LightElementUpdate, LightElementUpdateDone, e, 0);
  }
}

struct RebuildRec {
  Tableau *tableau;
};

void RebuildVisit(void *data, void *, void *value) {
  LightElement *e = (LightElement *)value;
  if (!e->shadowMap)
    return;
  // Set even when an update is already queued, since that update will then see it.
  e->mapRebuild = 1;
  if (!e->updateQueued) {
    e->updateQueued = 1;
    TableauUpdateElements(((RebuildRec *)data)->tableau, LightElementUpdate,
                          LightElementUpdateDone, e, 0);
  }
}

/* LightTableauEvent: the listener on a Tableau's port. */
void LightTableauEvent(void *key, void *, uint32_t code, uint64_t data) {
  LightListener *l = (LightListener *)key;
  Tableau *t = l->tableau;
  if (code == TABLEAUe_KIND) {
    const int32_t *kind = (const int32_t *)(uintptr_t)data;
    if (kind && *kind == TABLEAU_LIGHT)
      TableauMapClear(gLightElementMap, t);
    return;
  }
  if (code == TABLEAUe_CHANNEL) {
    const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
    if (!rec || !rec->object)
      return;
    CineItem *item = (CineItem *)rec->object;
    if (CineItemTestType(item, kTransformType)) {
      if (rec->code < 12)
        LightItemChanged(t, XfrmRootItem(item), -1);
    } else {
      LightItemChanged(t, item, rec->code);
    }
    return;
  }
  // Outside an update, and for element codes 5 to 7, the shadow maps are left alone; other element
  // and instance changes mark every mapped light for a rebuild.
  if (!TableauIsUpdating(t) || (code != TABLEAUe_ELEMENT && code != TABLEAUe_INSTANCE))
    return;
  const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
  if (code == TABLEAUe_ELEMENT && rec && rec->code >= 5 && rec->code <= 7)
    return;
  RebuildRec r = {t};
  TableauMapEnumerate(gLightElementMap, t, RebuildVisit, &r);
}

/* LightLinkEvent: a link of the scene's shader-tree link graph rebuilds the Tableau. */
void LightLinkEvent(void *key, void *, uint32_t code, uint64_t data) {
  if (code < CINE_EV_LINK_ADDED || code > CINE_EV_LINK_MOVED)
    return;
  LightListener *l = (LightListener *)key;
  const CinemaGraphLinkEvent *ev = (const CinemaGraphLinkEvent *)(uintptr_t)data;
  if (!ev || !ev->graph)
    return;
  // Either end of the link can name the scene; an event with neither end is ignored.
  CineItem *any = ev->source ? ev->source : ev->target;
  Cinema *scene = any ? CineItemContext(any) : NULL;
  if (scene && CinemaGraphLookup(scene, "shadeLoc") == ev->graph)
    TableauUpdateAll(l->tableau);
}

/* The map's attach callback: a listener record per Tableau. */
void *ListenerAttach(Tableau *tableau) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LightListener *l = (LightListener *)StdAlloc(sizeof *l);
  CkptArm2PS(0, StdFreeArm, l, sizeof *l);
  l->tableau = tableau;
  // The record is the key on both ports, so that the same pointer undoes both attachments.
  PortAttach(TableauEventPort(tableau), l, LightTableauEvent);
  CkptArm2(0, PortDetachArm, TableauEventPort(tableau), l);
  // This call reports failure by its result, so it is turned into a raise, and the arms then
  // detach the first port and free the record.
  if (!GlobalPortAttach("cinema-db", l, LightLinkEvent))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return l;
}

void ListenerDetach(void *data) {
  LightListener *l = (LightListener *)data;
  // Both ports are left before the record is freed, or a late event would reach freed memory.
  PortDetach(TableauEventPort(l->tableau), l);
  GlobalPortDetach("cinema-db", l);
  FreeHeap(l, sizeof *l);
}

void DestroyMapArm(void) {
  TableauMapDestroy(gLightElementMap);
  // LightRef and LightShaderLayers test for NULL, so an object released after this point still
  // frees its element.
  gLightElementMap = NULL;
}

}  // namespace

/* LightSourcePackage: the Tableau source of a light package. */
void LightSourcePackage(const char *packageName, const LightTypeHandlers *handlers) {
  // The const is cast away only to fit the argument; AddElements restores it. The table must last
  // as long as the package, as the constant ones do.
  TableauItemPackage(packageName, &kLightSource, (void *)handlers);
}

/* LightObjectsStartup: the two object types (once per process) and the light element map. */
void LightObjectsStartup(void) {
  // Shutdown destroys the map but not the types, so a second startup in one process must not
  // define them again.
  if (!XCOMObjectDefined(LIGHT_TYPE)) {
    XCOMDefineObject(LIGHT_TYPE, LightRef);
    XCOMAddInterface(LIGHT_TYPE, GUIDLookup(TABLEAULIGHT_IID_TEXT), gLightMethods);
  }
  LightVolumeObjectsDefine();
  gLightElementMap = TableauMapCreate(ListenerAttach, ListenerDetach, NULL);
  // No block is opened here: the arm belongs to the caller's, so a later startup step that raises
  // also takes the map down.
  CkptArm0(0, DestroyMapArm);
}

void LightObjectsShutdown(void) { DestroyMapArm(); }
