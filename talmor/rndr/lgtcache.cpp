/*
** The light cache: one source per light element of a Tableau, holding what
** shading needs of the light without running its shader for every sample
** (position and motion, direction, cone, radiance, power, sampling and
** link values, the colour slice, the shadow map), and the light surfaces
** the light appended to the geometry cache.
**
** Ownership: the cache owns its sources, their colour slices and its
** vector type.  A light surface belongs to the geometry cache (it is in its
** list and counted there), but its source takes it out and destroys it when
** the source goes.  When the geometry cache destroys or releases a light
** surface first, it drops the source's reference (LgtSourceForgetSurface),
** so either cache may be cleared first.
**
** The cache takes no lock of its own: it is built and cleared on the render
** driver's thread while no bucket renders.  Destroying a light surface takes
** the geometry cache's lock.  Failures travel by checkpoints.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <brevik/xtra.h>

#include "talmor/item.h"
#include "talmor/rndr.h"
#include "talmor/svec.h"
#include "talmor/tblx.h"

#include "rndr/geocache_private.h"

#define LGT_KEY_TBLE 0x54424C45 /* 'TBLE' */

/* The packets every light vector type holds beside its shaders' own. */
static const char *const kFixedPackets[9] = {
    "sample.position", "sample.ray",      "sample.mask", "texture.input", "texture.locator",
    "particleSample",  "sample.bump",     "groupLayer",  "geometry"};

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
static void DestroyVectorArm(void *vector) { GVDestroy((GV *)vector); }
static void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }
static void UnlockArm(void) { GeoCacheUnlock(); }

static int32_t AtLeastOne(int32_t samples) { return samples > 0 ? samples : 1; }

/* A new "sample" type holding only packet (written); armed to be released when the frame closes. */
static XObject OnePacketType(const char *packet) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseArm, type);
  VTypeAddPacket(type, packet, VTYPE_WRITE);
  return type;
}

/*
** A slice of the shader for type into *slice; 1 with one, 0 when the
** shader has none (no layer writes the type's packets).  Any other failure
** is raised.
*/
static int32_t SliceFor(XObject shader, XObject type, XObject *slice) {
  *slice = NULL;
  const KxResult rc = TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, NULL, slice);
  if (KX_FAILED(rc)) {
    if (*slice)
      XObjectRelease(*slice);
    *slice = NULL;
    if (rc == KXe_NOTFOUND)
      return 0;
    CkptRecover(rc);
  }
  return *slice != NULL;
}

/* ---- Attaching ------------------------------------------------------------------------------- */

void LgtCacheAttachTableau(LgtCache *cache, Tableau *tableau, int32_t track) {
  cache->tableau = tableau;
  if (!track || !tableau)
    return;
  if (!cache->eltXtra)
    cache->eltXtra = XtraAlloc(LGT_KEY_TBLE, tableau, 0, NULL, NULL);
  cache->trackEvents = 1;
}

/* ---- Reading a light ------------------------------------------------------------------------- */

/*
** LgtSourceUpdatePosition: the light's point at (0.5, 0.5) seen from
** (0, -1, 0) at shutter open into pos, at shutter close minus pos into
** motion.  Nothing without the light's interface.
*/
void LgtSourceUpdatePosition(LgtSource *src) {
  XObject iface = src->iface;
  if (!iface)
    return;
  const float reference[3] = {0.0f, -1.0f, 0.0f};
  float open[3] = {0, 0, 0}, close[3] = {0, 0, 0}, b[3], c[3];
  TbxLightSampleFunc sample = TBX_CALL(TBXLIGHT, TbxLight, iface, Sample);
  sample(iface, 0.5f, 0.5f, reference, open, b, c, 0.0f);
  sample(iface, 0.5f, 0.5f, reference, close, b, c, 1.0f);
  for (int k = 0; k < 3; k++) {
    src->pos[k] = open[k];
    src->motion[k] = close[k] - open[k];
  }
}

/*
** LgtSourceReadShading: the light's values from its quality slice, run
** once on the scan's sample vector, and its colour slice.  0 (nothing kept)
** when the element has no shader or the shader gives no quality or no
** colour slice: shading evaluates the colour slice of every source.
*/
int32_t LgtSourceReadShading(LgtScan *scan, LgtSource *src) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  XObject shader = TableauEltShader(src->elt);
  XObject quality = NULL;
  if (!shader || !SliceFor(shader, scan->qualityType, &quality)) {
    CkptEnd();
    return 0;
  }
  CkptArm1(1, ReleaseArm, quality);
  /* What the slice answers is not used: the packet holds what it wrote. */
  TBX_CALL(TBXSLICE, TbxSlice, quality, Evaluate)(quality, scan->sample);
  if (!SliceFor(shader, scan->colorType, &src->colorSlice)) {
    CkptEnd();
    return 0;
  }
  src->placed = LShaderSlicePlaced(src->colorSlice);
  ShadeLightRunMake(src->colorSlice, &src->colorRun);
  const LightQualityPacket *q = scan->quality;
  src->samples = q->samples;
  memcpy(src->dir, q->direction, sizeof src->dir);
  src->radius = q->radius;
  src->coneCos = q->coneCos;
  src->radiance = q->radiance;
  src->power = q->power;
  src->importance = q->importance;
  src->directional = q->directional;
  src->portal = q->portal;
  src->fallType = q->fallType;
  src->shadType = q->shadType;
  src->item = q->item;
  LgtSourceSetLinks(src, q->linkGroup, q->linkMode);
  /* Without the type the item cannot be one: the item is not read then. */
  const int32_t photometry = CineLookupType("photometryLight");
  src->photometric = src->item && photometry > 0 && CineItemType(src->item) == photometry;
  src->iface = TableauEltInterface(src->elt);
  LgtSourceUpdatePosition(src);
  if (src->shadType == 2 && src->iface)
    TBX_CALL(TBXLIGHT, TbxLight, src->iface, ShadowMap)(src->iface, &src->shadowMap);
  CkptEnd();
  return 1;
}

/* ---- Making a source ------------------------------------------------------------------------- */

/* LgtSourceReleaseColor: the colour slice released and cleared. */
void LgtSourceReleaseColor(LgtSource *src) {
  if (src->colorSlice)
    XObjectRelease(src->colorSlice);
  src->colorSlice = NULL;
  src->placed = 0;
  memset(&src->colorRun, 0, sizeof src->colorRun);
}

static void FreeSource(LgtSource *src) {
  LgtSourceReleaseColor(src);
  OrdFree(&src->surfaces);
  FreeHeap(src, sizeof *src);
}

static void FreeSourceArm(void *src) { FreeSource((LgtSource *)src); }

/* A new source of the element with its shading read, or null when the light gives none. */
static LgtSource *NewSource(LgtScan *scan, TableauElt *elt) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LgtSource *src = (LgtSource *)StdAlloc(sizeof *src);
  CkptArm1(0, FreeSourceArm, src);
  src->elt = elt;
  src->cache = scan->cache;
  if (!LgtSourceReadShading(scan, src)) {
    CkptEnd();
    FreeSource(src);
    return NULL;
  }
  CkptEnd();
  return src;
}

/* Appends after the scan's last source when it is still the end, else after a walk. */
static void Append(LgtScan *scan, LgtSource *src) {
  LgtCache *cache = scan->cache;
  LgtSource *tail = scan->last && !scan->last->next ? scan->last : cache->firstSource;
  while (tail && tail->next)
    tail = tail->next;
  if (tail)
    tail->next = src;
  else
    cache->firstSource = src;
  scan->last = src;
  cache->nSources++;
  cache->nSamples += AtLeastOne(src->samples);
}

static int32_t NonZero(const float p[3]) { return !(p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f); }

/*
** The distance from p to each corner of box, kept in *radius when larger
** (the differences and squares in single precision, the root in double).
*/
static void GrowRadius(float *radius, const float p[3], const float box[6]) {
  for (int c = 0; c < 8; c++) {
    float d2 = 0.0f;
    for (int k = 0; k < 3; k++) {
      const float d = ((c >> k) & 1 ? box[k + 3] : box[k]) - p[k];
      d2 += d * d;
    }
    const float r = (float)sqrt((double)d2);
    if (r > *radius)
      *radius = r;
  }
}

/*
** One appended surface of the light joins the source: linked both ways,
** placed at the light (or the light at it, when the power is derived) and,
** when deriving, the source's radiance, power and radius taken from it:
** the radiance is the light's own times the surface's area (its lightParm;
** its lightScale holds that same radiance, as every light surface's does,
** so a product with it would square the radiance and lose its sign), the
** power pi times its magnitude, as an area light's.
*/
static void LinkSurface(LgtSource *src, GeoSurface *s, int32_t derive, float r0) {
  OrdAppend(&src->surfaces, s); /* first: a raise here leaves nothing linked */
  s->lightRef = src;
  src->surface = s;
  if (derive) {
    for (int k = 0; k < 3; k++) {
      src->pos[k] = s->pos0[k];
      src->motion[k] = s->pos1[k] - s->pos0[k];
    }
  } else {
    for (int k = 0; k < 3; k++) {
      s->pos0[k] = src->pos[k];
      s->pos1[k] = src->pos[k] + src->motion[k];
    }
  }
  const int32_t still = MatrixIsIdent(&s->xfrm0) && MatrixIsIdent(&s->xfrm1) && !NonZero(s->pos0) &&
                        !NonZero(s->pos1);
  if (!still || s->master)
    s->flags0 |= GEOf0_HAS_XFRM;
  else
    s->flags0 &= (uint8_t)~GEOf0_HAS_XFRM;
  GeoSurfaceSetupScales(s);
  GeoSurfaceWorldBox(s);
  if (!derive)
    return;
  src->radiance = s->lightParm * r0;
  src->power = (float)(fabs((double)src->radiance) * M_PI);
  s->lightScale *= 0.25f;
  /* A surface without a master (the light items make none) measures its own box. */
  GrowRadius(&src->radius, s->pos0, s->master ? s->master->localBox : s->localBox);
}

/*
** LgtSourceMake (scan, element): the element's source, appended to the
** cache's list; then the light adds its geometry, every surface it appends
** for its item joining the source.  A failure after the source joined the
** list leaves it there (the next clear removes it); the geometry cache's
** watch list is restored either way.
*/
int32_t LgtSourceMake(LgtScan *scan, TableauElt *elt) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  LgtSource *src = NewSource(scan, elt);
  if (!src) {
    CkptEnd();
    return 0;
  }
  Append(scan, src);
  GeoCache *geo = scan->cache->geoCache;
  Ord added; /* every surface the light appends, in order */
  OrdInit(&added);
  CkptArm1(1, FreeOrdArm, &added);
  CkptArm2(1, CkptAssignPtr, &geo->watchList, geo->watchList);
  geo->watchList = &added;
  if (src->iface)
    CkptMethod(TBX_CALL(TBXLIGHT, TbxLight, src->iface, AddGeometry)(src->iface, &scan->collect));
  const int32_t derive = src->power < 0.0f;
  const float r0 = src->radiance;
  for (uint32_t i = 0; i < added.count; i++) {
    GeoSurface *s = (GeoSurface *)added.elements[i];
    if (s->light == (void *)src->item)
      LinkSurface(src, s, derive, r0);
  }
  if (src->power < 0.0f)
    src->radiance = 0.0f;
  if (scan->cache->eltXtra)
    XtraSet((Xtra *)scan->cache->eltXtra, elt, src);
  CkptEnd();
  return 1;
}

/* ---- Collecting ------------------------------------------------------------------------------ */

/* The element's shader type merged into the cache's; a shader without one raises 0x80000004. */
static void MergeVisit(void *data, TableauElt *elt) {
  LgtCache *cache = (LgtCache *)data;
  XObject shader = TableauEltShader(elt);
  if (!shader)
    return; /* no shader, no source */
  XObject own = XObjectQuery(shader, GUIDLookup(VTYPE_IID_TEXT));
  if (!own)
    CkptRecover(KXe_NOINTERFACE);
  VTypeMerge(cache->vtype, own);
  XObjectRelease(own);
}

static void MakeVisit(void *data, TableauElt *elt) { LgtSourceMake((LgtScan *)data, elt); }

void LgtCacheMergeShaderType(LgtCache *cache, TableauElt *elt) { MergeVisit(cache, elt); }

void LgtCacheAddFixedPackets(LgtCache *cache) {
  for (const char *name : kFixedPackets)
    VTypeAddPacket(cache->vtype, name, VTYPE_WRITE);
}

int32_t LgtScanPrepare(LgtScan *scan) {
  LgtCache *cache = scan->cache;
  if (!cache->vtype || VTypeSize(cache->vtype) == 0)
    return 0;
  scan->qualityType = OnePacketType("light.quality");
  scan->colorType = OnePacketType("light.color");
  scan->sample = GVCreate("sample", cache->vtype, 0);
  if (!scan->sample)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyVectorArm, scan->sample);
  scan->quality = (const LightQualityPacket *)GVPacket(
      scan->sample, VPacketOffset("sample", "light.quality"), GV_READ);
  return scan->quality != NULL;
}

void LgtCacheGetAllSources(LgtCache *cache, GeoCache *geo, RenderSettings *frame) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!cache->tableau || !geo)
    CkptRecover(KXe_BADARG);
  cache->geoCache = geo;
  LgtScan scan;
  memset(&scan, 0, sizeof scan);
  scan.cache = cache;
  scan.collect.frame = frame;
  scan.collect.cache = geo;
  if (cache->vtype)
    XObjectRelease(cache->vtype);
  cache->vtype = NULL;
  cache->vtype = VTypeAllocate("sample");
  if (!cache->vtype)
    CkptRecover(KXe_OUTOFMEMORY);
  TableauScan(cache->tableau, TABLEAU_LIGHT, NULL, NULL, MergeVisit, cache);
  LgtCacheAddFixedPackets(cache);
  if (!LgtScanPrepare(&scan)) {
    CkptEnd(); /* an empty type, or no light shader writes the quality packet */
    return;
  }
  const int32_t before = geo->nSrfs;
  TableauScan(cache->tableau, TABLEAU_LIGHT, NULL, NULL, MakeVisit, &scan);
  cache->nLightSurfaces = geo->nSrfs - before;
  CkptEnd();
}

/* ---- Initialising ---------------------------------------------------------------------------- */

void LgtCacheInit(LgtCache *cache) {
  if (cache->trackEvents && !cache->listening && cache->tableau) {
    PortAttach(TableauEventPort(cache->tableau), cache, LgtCacheListener);
    cache->listening = 1;
  }
  GeoCache *geo = cache->geoCache;
  if (!geo)
    return;
  for (uint32_t i = 0; i < geo->surfaces.count; i++) {
    GeoSurface *s = (GeoSurface *)geo->surfaces.elements[i];
    if (s->lightRef)
      GeoSurfaceRefreshBounds(s);
  }
}

/* ---- Removing and clearing ------------------------------------------------------------------- */

/*
** The source's light surfaces out of the geometry cache and destroyed,
** under the cache lock; the cache-level hierarchy, which may hold them, is
** dropped.  The number destroyed.
*/
static int32_t DestroySurfaces(LgtSource *src) {
  if (!src->surfaces.count)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  GeoCacheLock();
  CkptArm0(1, UnlockArm);
  GeoCache *geo = src->cache ? src->cache->geoCache : NULL;
  int32_t n = 0;
  while (src->surfaces.count) {
    GeoSurface *s = (GeoSurface *)OrdPop(&src->surfaces);
    if (geo)
      GeoCacheRemoveSurface(geo, s);
    GeoSurfaceDestroy(s); /* drops src->surface through the back reference */
    n++;
  }
  if (geo && (geo->rootNode || geo->packedNodes || geo->packedSurfaces))
    GeoCacheDeoptimize(geo);
  src->surface = NULL;
  CkptEnd();
  return n;
}

/*
** LgtSourceRemove: the source's surfaces destroyed; a source in its
** cache's list is unlinked and uncounted; the record freed with its slice.
*/
void LgtSourceRemove(LgtSource *src) {
  LgtCache *cache = src->cache;
  LgtSource *prev = NULL, *at = cache ? cache->firstSource : NULL;
  while (at && at != src) {
    prev = at;
    at = at->next;
  }
  const int32_t destroyed = DestroySurfaces(src);
  if (at) {
    if (destroyed && cache->nLightSurfaces > 0)
      cache->nLightSurfaces--;
    if (prev)
      prev->next = src->next;
    else
      cache->firstSource = src->next;
    cache->nSamples -= AtLeastOne(src->samples);
    cache->nSources--;
  }
  FreeSource(src);
}

void LgtCacheClear(LgtCache *cache) {
  LgtSource *src = cache->firstSource;
  while (src) {
    LgtSource *next = src->next;
    LgtSourceRemove(src); /* the head each time: found at once */
    src = next;
  }
  cache->firstSource = NULL;
  if (cache->vtype)
    XObjectRelease(cache->vtype);
  cache->vtype = NULL;
  if (cache->trackEvents) {
    XtraFree((Xtra *)cache->eltXtra);
    if (cache->listening && cache->tableau)
      PortDetach(TableauEventPort(cache->tableau), cache);
  }
  cache->trackEvents = cache->listening = 0;
  cache->eltXtra = NULL;
  cache->nLightSurfaces = cache->nSamples = cache->nSources = 0;
}

uint64_t LgtCacheMemoryUsage(const LgtCache *cache) {
  return (uint64_t)((int64_t)cache->nSources * LGT_SOURCE_BYTES);
}

/* ---- The geometry cache's side --------------------------------------------------------------- */

void LgtSourceForgetSurface(void *source, GeoSurface *surface) {
  LgtSource *src = (LgtSource *)source;
  if (!src)
    return;
  OrdRemoveElt(&src->surfaces, surface);
  if (src->surface == surface)
    src->surface = NULL;
}
