/*
** The render volume cache: the frame's volume elements as volume records
** with their shader slices, a box tree over them, the surfaces made for
** clipping and surface volumes (held in the cache's own geometry cache),
** and the vector type of the packets their shaders need.
**
** The render driver runs, per frame and on its own thread: VolCacheClear,
** VolCacheAttachTableau, VolCacheGetAllObjects, VolCacheInit and
** VolCacheRenderInit; the buckets then only read the cache (the clipping
** queries are in volclip.cpp).
*/
#include <string.h>

#include <brevik/boxtree.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/xtra.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "geocache_private.h"

#define VOL_KEY_TBLE 0x54424C45 /* 'TBLE' */

/* The two "sample" types of the slices, shared by every volume cache while
** the render system runs (its last stop releases them). */
static XObject gDensityType, gVolumeType;

/* The collection context of one scan. */
typedef struct VolCollect {
  VolCache *cache;
  VolObject *tail;
  RenderSettings *frame;
  int32_t sawClipping;
} VolCollect;

static void GrowBox(float box[6], const float add[6]) {
  for (int k = 0; k < 3; k++) {
    if (add[k] < box[k])
      box[k] = add[k];
    if (add[k + 3] > box[k + 3])
      box[k + 3] = add[k + 3];
  }
}

static void EmptyBox(float box[6]) {
  for (int k = 0; k < 3; k++) {
    box[k] = GEO_EMPTY_MIN;
    box[k + 3] = GEO_EMPTY_MAX;
  }
}

static float *RecordBounds(void *client, const void *element, float scratch[6]) {
  (void)client;
  (void)scratch;
  return ((VolObject *)element)->box;
}

static void ReleaseObjectArm(void *object) { XObjectRelease((XObject)object); }

/* ---- Shader slices and vector types ------------------------------------------------------- */

/* Makes the two shared slice types; a failure leaves neither half-made. */
static void MakeSliceTypes(void) {
  if (gDensityType && gVolumeType)
    return;
  /* Made also outside a render life: released at the latest with the vector unit's life. */
  if (!SVecOnLastStop(VolCacheReleaseSliceTypes))
    CkptRecover(KXe_FAILED);
  XObject d = VTypeAllocate("sample");
  if (!d)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, ReleaseObjectArm, d);
  XObject v = VTypeAllocate("sample");
  if (!v)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, ReleaseObjectArm, v);
  VTypeAddPacket(d, "sample.density", VTYPE_WRITE);
  VTypeAddPacket(v, "sample.volume", VTYPE_WRITE);
  gDensityType = d;
  gVolumeType = v;
}

void VolCacheReleaseSliceTypes(void) {
  XObjectRelease(gDensityType);
  XObjectRelease(gVolumeType);
  gDensityType = gVolumeType = NULL;
}

static void ReleaseSlices(VolObject *o) {
  if (o->densitySlice)
    XObjectRelease(o->densitySlice);
  if (o->volumeSlice)
    XObjectRelease(o->volumeSlice);
  o->densitySlice = o->volumeSlice = NULL;
}

/* A slice of the shader for type, or null when the shader offers none. */
static XObject SliceFor(XObject shader, XObject type, XObject vertex) {
  XObject slice = NULL;
  KxResult r = TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, vertex, &slice);
  if (KX_FAILED(r)) {
    if (slice)
      XObjectRelease(slice);
    return NULL;
  }
  return slice;
}

/* VolCacheQueryShaderPackets: see geocache_private.h. */
int32_t VolCacheQueryShaderPackets(VolObject *o) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  MakeSliceTypes();
  CkptEnd();
  ReleaseSlices(o);
  XObject shader = TableauEltShader(o->element);
  if (!shader)
    return 0;
  XObject vertex = TableauEltVertex(o->element);
  o->densitySlice = SliceFor(shader, gDensityType, vertex);
  if (!o->densitySlice)
    return 0;
  o->volumeSlice = SliceFor(shader, gVolumeType, vertex);
  return o->volumeSlice != NULL;
}

/* A value of its own: a registry pointer would go with the object model. */
static const GUID *VectorTypeIID(void) {
  static GUID iid;
  static const GUID *known = GUIDDecode(&iid, VTYPE_IID_TEXT);
  return known;
}

/* TableauEltMergeShaderVType: see geocache_private.h. */
void TableauEltMergeShaderVType(void *type, TableauElt *element) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject shader = TableauEltShader(element);
  if (shader) {
    XObject vt = XObjectMorph(shader, VectorTypeIID());
    CkptArm1(1, ReleaseObjectArm, vt);
    VTypeMerge((XObject)type, vt);
  }
  CkptEnd();
}

static void MergeVisit(void *data, TableauElt *element) {
  TableauEltMergeShaderVType(data, element);
}

/* ---- Records -------------------------------------------------------------------------------- */

static void FreeRecord(VolObject *o) {
  ReleaseSlices(o);
  FreeHeap(o, sizeof *o);
}

static void FreeRecordArm(void *o) { FreeRecord((VolObject *)o); }

static XObject VolumeInterface(TableauElt *element) { return TableauEltInterface(element); }

/*
** A surface of the cache's geometry cache for the element (noFeatures), or
** null.  A ray that ends on the volume's boundary reports it: its hits
** carry their own normal (the boundary's), no vertex of it is read.
*/
static GeoSurface *MakeSurface(VolCollect *c, TableauElt *element) {
  GeoCollect g;
  memset(&g, 0, sizeof g);
  g.frame = c->frame;
  g.cache = &c->cache->geo;
  g.noFeatures = 1;
  GeoSurface *s = GeoCollectElementSurface(&g, element);
  if (s)
    s->flags4 |= GEOf4_OWN_NORMAL;
  return s;
}

/*
** One volume record for the element, linked at the tail; an element whose
** shader gives no slices is skipped.  Raises with the record freed.
*/
static void AddRecord(VolCollect *c, TableauElt *element) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  VolCache *cache = c->cache;
  VolObject *o = (VolObject *)StdAlloc(sizeof *o);
  if (!o)
    CkptRecover(KXe_OUTOFMEMORY);
  memset(o, 0, sizeof *o);
  CkptArm1(0, FreeRecordArm, o);
  o->element = element;
  o->cache = cache;
  XObject ifc = VolumeInterface(element);
  KxResult r = ifc ? TBX_CALL(TBXVOLUME, TbxVolume, ifc, Bound)(ifc, o->box) : KXe_BADARG;
  GrowBox(cache->bounds, o->box);
  if (r == VOL_UNBOUNDED_RESULT) {
    o->flags |= VOLf_UNBOUNDED;
    cache->hasUnbounded = 1;
  }
  const uint32_t roles = ifc ? TBX_CALL(TBXVOLUME, TbxVolume, ifc, Roles)(ifc) : 0;
  /* A clipping surface volume gets one surface: the second would be orphaned in geo. */
  if (roles & 2) {
    o->flags |= VOLf_CLIPS;
    c->sawClipping = 1;
    o->surface = MakeSurface(c, element);
  }
  if (roles & 4) {
    o->flags |= VOLf_SURFACE_VOLUME;
    if (!o->surface)
      o->surface = MakeSurface(c, element);
    GrowBox(cache->surfaceBounds, o->box);
  }
  if (roles & 1)
    o->flags |= VOLf_MARCHED;
  if (roles & 5)
    o->flags |= VOLf_RENDERED;
  if (!VolCacheQueryShaderPackets(o)) {
    CkptEnd();
    FreeRecord(o);
    return;
  }
  XObject shader = TableauEltShader(element);
  o->meshBin = shader ? SurfaceShaderToMeshBin(shader) : NULL;
  if (cache->eltMap)
    XtraSet((Xtra *)cache->eltMap, element, o);
  CkptEnd();
  /* Linked last: nothing below can fail, so a failure above never leaves a freed record listed. */
  if (cache->boxTree)
    BoxTreeAddElement(cache->boxTree, o);
  if (c->tail)
    c->tail->next = o;
  else
    cache->objects = o;
  c->tail = o;
  cache->objectCount++;
}

static void AddVisit(void *data, TableauElt *element) { AddRecord((VolCollect *)data, element); }

/* ---- The listener ------------------------------------------------------------------------- */

static VolObject *Tail(VolCache *cache) {
  VolObject *o = cache->objects;
  while (o && o->next)
    o = o->next;
  return o;
}

static void UpdateShaders(VolCache *cache, VolObject *o) {
  ReleaseSlices(o);
  VolCacheQueryShaderPackets(o);
  if (o->surface) {
    GeoSurfaceUpdateShaders(o->surface);
  } else if (!(o->flags & VOLf_RENDERED)) {
    for (GeoSurface *s = cache->geo.firstSurface; s; s = s->next)
      GeoSurfaceUpdateShaders(s);
  }
}

/* Element events of the Tableau followed; every other event is ignored. */
static void Listener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  VolCache *cache = (VolCache *)key;
  const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
  if (event != 5 || !rec || !rec->object)
    return;
  TableauElt *element = (TableauElt *)rec->object;
  if (rec->code == TBXe_VOLUME_ADDED) {
    if (cache->vtype)
      TableauEltMergeShaderVType(cache->vtype, element);
    VolCollect c = {cache, Tail(cache), cache->frame, 0};
    /* The tree keeps the earlier records: the new one is added beside them. */
    AddRecord(&c, element);
  } else if (rec->code == TBXe_VOLUME_ADDED + 4) {
    VolObject *o = cache->eltMap ? (VolObject *)XtraOptGetDB((Xtra *)cache->eltMap, element) : NULL;
    if (o)
      UpdateShaders(cache, o);
  } else if (rec->code == TBXe_VOLUME_ADDED + 1 ||
             (rec->code == 1 && cache->eltMap && XtraOptGetDB((Xtra *)cache->eltMap, element))) {
    /* The Tableau's own removal sends code 1 whatever the kind: a record of
       ours then names a freed element, so that asks for the full update too. */
    if (cache->tableau)
      TableauUpdateAll(cache->tableau);
  }
}

/* ---- The frame ---------------------------------------------------------------------------- */

/* Releases old (may be null) and answers a new empty "sample" type.  Raises 0x80000002. */
static XObject NewType(XObject old) {
  if (old)
    XObjectRelease(old);
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  return type;
}

/*
** VolCacheAttachTableau (cache, Tableau, track): the Tableau to collect
** from; with track, an element map on it ('TBLE') that the cache owns, so
** that VolCacheInit attaches the listener.  Raises as XtraAlloc.
*/
void VolCacheAttachTableau(VolCache *cache, Tableau *tableau, int32_t track) {
  cache->tableau = tableau;
  if (track && tableau && !cache->eltMap) {
    cache->eltMap = XtraAlloc(VOL_KEY_TBLE, tableau, 0, NULL, NULL);
    cache->ownsEltMap = cache->eltMap != NULL;
  }
}

/*
** VolCacheGetAllObjects (cache, frame): every volume element of the
** Tableau whose shaders need packets becomes a record, in scan order.  A
** clipping volume turns the frame's two per-hit test switches on.  The
** cache must have been cleared.  Raises (records made so far stay listed
** and go with the next clear).
*/
void VolCacheGetAllObjects(VolCache *cache, RenderSettings *frame) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  cache->frame = frame;
  /* A tree left from an earlier collection still lists its records: a fresh one. */
  if (cache->boxTree)
    BoxTreeDestroy(cache->boxTree);
  cache->boxTree = NULL;
  cache->boxTree = BoxTreeCreate(cache, RecordBounds);
  if (!cache->boxTree)
    CkptRecover(KXe_OUTOFMEMORY);
  GeoFrameBegin(&cache->geo, frame);
  cache->geo.tableau = cache->tableau;
  XObject old = cache->vtype;
  cache->vtype = NULL;
  cache->vtype = NewType(old);
  if (!cache->tableau) {
    CkptEnd();
    return;
  }
  TableauScan(cache->tableau, TABLEAU_VOLUME, NULL, NULL, MergeVisit, cache->vtype);
  if (VTypeSize(cache->vtype) == 0) {
    CkptEnd();
    return;
  }
  EmptyBox(cache->bounds);
  EmptyBox(cache->surfaceBounds);
  VolCollect c = {cache, NULL, frame, 0};
  TableauScan(cache->tableau, TABLEAU_VOLUME, NULL, NULL, AddVisit, &c);
  if (c.sawClipping && frame)
    frame->clipSeen = frame->clipUsed = 1;
  CkptEnd();
}

/*
** VolCacheInit (cache): a fresh vector type of the records' shaders (slices
** made again while they succeed) and of the volume surfaces; the listener
** attached when the cache tracks events; hasClipping.  Raises with the new
** type released.
*/
void VolCacheInit(VolCache *cache) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject old = cache->vtype;
  cache->vtype = NULL;
  XObject type = NewType(old);
  CkptArm1(0, ReleaseObjectArm, type);
  int32_t ok = 1;
  for (VolObject *o = cache->objects; o && ok; o = o->next) {
    ok = VolCacheQueryShaderPackets(o);
    TableauEltMergeShaderVType(type, o->element);
  }
  for (GeoSurface *s = cache->geo.firstSurface; s; s = s->next)
    if (s->vtype)
      VTypeMerge(type, s->vtype);
  if (cache->ownsEltMap && !cache->listening && cache->tableau) {
    PortAttach(TableauEventPort(cache->tableau), cache, Listener);
    cache->listening = 1;
  }
  cache->hasClipping = 0;
  for (VolObject *o = cache->objects; o; o = o->next)
    if (o->flags & VOLf_CLIPS)
      cache->hasClipping = 1;
  CkptEnd();
  cache->vtype = type;
}

/* VolCacheRenderInit (cache, sample): each record's element's render initialisation, in order. */
void VolCacheRenderInit(VolCache *cache, GV *sample) {
  for (VolObject *o = cache->objects; o; o = o->next) {
    XObject ifc = VolumeInterface(o->element);
    if (ifc)
      TBX_CALL(TBXVOLUME, TbxVolume, ifc, RenderInit)(ifc, sample);
  }
}

/* VolCacheMemoryUsage: see geocache_private.h. */
int64_t VolCacheMemoryUsage(const VolCache *cache) {
  return (int64_t)cache->objectCount * (int64_t)sizeof(VolObject);
}

/*
** VolCacheClear (cache): the records with their slices, every surface of
** the cache's geometry cache (which is cleared and zeroed), the box tree,
** the vector type, the element map and the listener.  The Tableau, frame
** and boxes are kept.
*/
void VolCacheClear(VolCache *cache) {
  for (VolObject *o = cache->objects; o;) {
    VolObject *next = o->next;
    FreeRecord(o);
    o = next;
  }
  cache->objects = NULL;
  cache->objectCount = 0;
  /* The geometry cache's own clear: its surfaces, slots and lists, which zeroing alone would leak. */
  GeoCacheClear(&cache->geo);
  memset(&cache->geo, 0, sizeof cache->geo);
  BoxTreeDestroy(cache->boxTree);
  cache->boxTree = NULL;
  if (cache->vtype)
    XObjectRelease(cache->vtype);
  cache->vtype = NULL;
  if (cache->ownsEltMap) {
    XtraFree((Xtra *)cache->eltMap);
    if (cache->listening && cache->tableau)
      PortDetach(TableauEventPort(cache->tableau), cache);
  }
  cache->ownsEltMap = cache->listening = 0;
  cache->eltMap = NULL;
}
