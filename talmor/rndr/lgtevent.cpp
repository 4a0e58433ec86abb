/*
** The Tableau event listener of a light cache attached with tracking: a
** light element that is added gets a source, one that is removed loses
** it, a move re-reads the light's position and places its light surface
** there, a shader change re-reads the shading, a rebuild makes the source
** again at the end of the list.  Whenever a light surface comes, goes or
** moves, the geometry cache's cache-level hierarchy is dropped so that the
** next ray builds it again.
**
** The element's source is found through the cache's 'TBLE' slot; every
** removal clears that slot at once, so that no later event reaches a freed
** source.  Events come between frames, on the thread that changes the
** Tableau, while no bucket reads the sources.  Failures travel by
** checkpoints to the code that posted the event.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/matrix.h>
#include <brevik/xcom.h>
#include <brevik/xtra.h>

#include "talmor/rndr.h"
#include "talmor/svec.h"
#include "talmor/tblx.h"

#include "rndr/geocache_private.h"

#define LGT_LIGHT_REMOVED  (TBXe_LIGHT_ADDED + 1)
#define LGT_LIGHT_XFRM     (TBXe_LIGHT_ADDED + 3)
#define LGT_LIGHT_SHADERS  (TBXe_LIGHT_ADDED + 4)
#define LGT_LIGHT_REBUILD  15

static int32_t AtLeastOne(int32_t samples) { return samples > 0 ? samples : 1; }

static LgtSource *SourceOf(LgtCache *cache, TableauElt *elt) {
  return cache->eltXtra ? (LgtSource *)XtraOptGetDB((Xtra *)cache->eltXtra, elt) : NULL;
}

/* The source out of the cache and freed, its element's slot cleared first. */
static void Remove(LgtSource *src) {
  LgtCache *cache = src->cache;
  if (cache && cache->eltXtra && src->elt)
    XtraSet((Xtra *)cache->eltXtra, src->elt, NULL);
  LgtSourceRemove(src);
}

/*
** LgtCacheAddElement (cache, element): the collection of one light: its
** shader's type merged into the cache's (the other lights' packets stay,
** so their colour slices still find them), the source made and appended
** at the end of the list, and with a light surface the surface's bounds
** refreshed and the cache-level hierarchy dropped.  A light whose shader
** gives no quality or colour slice gets no source.  Raises what the
** light's shader or geometry raises, the working objects released.
*/
void LgtCacheAddElement(LgtCache *cache, TableauElt *elt) {
  GeoCache *geo = cache->geoCache;
  if (!geo)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LgtScan scan;
  memset(&scan, 0, sizeof scan);
  scan.cache = cache;
  scan.collect.frame = geo->frame;
  scan.collect.cache = geo;
  if (!cache->vtype) {
    cache->vtype = VTypeAllocate("sample");
    if (!cache->vtype)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  LgtCacheMergeShaderType(cache, elt);
  LgtCacheAddFixedPackets(cache);
  if (!LgtScanPrepare(&scan)) {
    CkptEnd();
    return;
  }
  const int32_t before = geo->nSrfs;
  const int32_t made = LgtSourceMake(&scan, elt);
  cache->nLightSurfaces += geo->nSrfs - before;
  if (made && scan.last && scan.last->surface) {
    GeoSurfaceRefreshBounds(scan.last->surface);
    GeoCacheDeoptimize(geo);
  }
  CkptEnd();
}

/*
** LgtSourceMove (source): pos and motion read again from the light, the
** light surface placed at them (its transforms, scales and world box) and
** the cache-level hierarchy dropped.  Without a light surface the
** failed-check line "Light Surface has no GeoSurface" and nothing else.
** The radius and power are not derived again.  Raises.
*/
void LgtSourceMove(LgtSource *src) {
  LgtSourceUpdatePosition(src);
  GeoSurface *s = src->surface;
  if (!s) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "rndr", (int)__LINE__, "",
              "Light Surface has no GeoSurface");
    return;
  }
  for (int k = 0; k < 3; k++) {
    s->pos0[k] = src->pos[k];
    s->pos1[k] = src->pos[k] + src->motion[k];
  }
  int32_t still = MatrixIsIdent(&s->xfrm0) && MatrixIsIdent(&s->xfrm1);
  for (int k = 0; k < 3 && still; k++)
    still = s->pos0[k] == 0.0f && s->pos1[k] == 0.0f; /* a NaN is not 0 */
  if (!still || s->master)
    s->flags0 |= GEOf0_HAS_XFRM;
  else
    s->flags0 &= (uint8_t)~GEOf0_HAS_XFRM;
  GeoSurfaceSetupScales(s);
  GeoSurfaceWorldBox(s);
  if (src->cache && src->cache->geoCache)
    GeoCacheDeoptimize(src->cache->geoCache);
}

/*
** LgtSourceRefreshShading (source): the colour slice released and the
** shading read again over the cache's present vtype (which is not rebuilt
** for the new shader), the sample count adjusted.  A source whose shader
** now gives no quality or colour slice is removed: shading evaluates every
** source's colour slice.  1 when the source is kept.  Raises.
*/
int32_t LgtSourceRefreshShading(LgtSource *src) {
  LgtCache *cache = src->cache;
  if (!cache || !cache->vtype || VTypeSize(cache->vtype) == 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  LgtSourceReleaseColor(src);
  LgtScan scan;
  memset(&scan, 0, sizeof scan);
  scan.cache = cache;
  const int32_t before = AtLeastOne(src->samples);
  if (!LgtScanPrepare(&scan) || !LgtSourceReadShading(&scan, src)) {
    CkptEnd();
    Remove(src); /* its count is what it was: the old samples are taken off */
    return 0;
  }
  cache->nSamples += AtLeastOne(src->samples) - before;
  CkptEnd();
  return 1;
}

/*
** LgtCacheListener (cache, owner data, event, data): the cache's reaction
** to one Tableau event.  A flush of the light list drops the geometry
** cache's hierarchy; element events 5 (added), 6 and the Tableau's own
** removal 1 (removed), 8 (moved), 9 (shader changed) and 15 (rebuild) act
** on the element's source; every other event and code, and any event for
** an element without a source, is ignored.
*/
void LgtCacheListener(void *key, void *owner, uint32_t event, uint64_t data) {
  (void)owner;
  LgtCache *cache = (LgtCache *)key;
  if (event == TABLEAUe_KIND) {
    const int32_t *kind = (const int32_t *)(uintptr_t)data;
    if (kind && *kind == TABLEAU_LIGHT && cache->geoCache)
      GeoCacheDeoptimize(cache->geoCache);
    return;
  }
  const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
  if (event != TABLEAUe_ELEMENT || !rec || !rec->object)
    return;
  TableauElt *elt = (TableauElt *)rec->object;
  if (rec->code == TBXe_LIGHT_ADDED) {
    if (!SourceOf(cache, elt)) /* a second "added" would leave a source no slot names */
      LgtCacheAddElement(cache, elt);
    return;
  }
  LgtSource *src = SourceOf(cache, elt);
  if (!src)
    return;
  switch (rec->code) {
    case TBXe_REMOVED:
    case LGT_LIGHT_REMOVED: {
      GeoCache *geo = cache->geoCache;
      Remove(src);
      if (geo)
        GeoCacheDeoptimize(geo);
      break;
    }
    case LGT_LIGHT_XFRM:
      LgtSourceMove(src);
      break;
    case LGT_LIGHT_SHADERS:
      LgtSourceRefreshShading(src);
      break;
    case LGT_LIGHT_REBUILD: {
      LgtCache *owner_cache = src->cache;
      Remove(src);
      if (owner_cache)
        LgtCacheAddElement(owner_cache, elt);
      break;
    }
    default:
      break;
  }
}
