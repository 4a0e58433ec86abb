/*
** The Tableau event listener of a geometry cache attached with tracking:
** surface elements and instances that are added get surfaces, those that
** are removed lose them, geometry, transform and shader changes refresh
** the surfaces concerned, and a move of the render camera schedules a
** geometry update of the surfaces whose fur the view culled.  Every change
** of the surface set or of a transform drops the cache-level hierarchy, so
** that the next ray builds it again.
**
** An element's surface is found through the cache's 'TBLE' slot and an
** instance's through 'TBLI'.  A removal clears the slot at once and takes
** the element's instance surfaces with it; surfaces that borrowed the
** removed surface's shading slice their own, and the cache's shading memo
** forgets it, so that no later event or ray reaches the freed record.
**
** Events arrive on the thread that changes the Tableau, inside the posting
** call, between frames: no bucket traces the cache meanwhile.  Releasing
** records and dropping the hierarchy take the cache lock (re-entrant).
** Failures travel by checkpoints to the code that posted the event.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/ord.h>
#include <brevik/xtra.h>

#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/rndr.h"
#include "talmor/tblx.h"

#include "rndr/geocache_private.h"

#define GEO_ITEM_XFRM 18 /* the transform item type */

static GeoSurface *EltSurface(GeoCache *cache, TableauElt *elt) {
  return cache->eltXtra ? (GeoSurface *)XtraOptGetDB((Xtra *)cache->eltXtra, elt) : NULL;
}

static GeoSurface *InstSurface(GeoCache *cache, TableauInst *inst) {
  return cache->instXtra ? (GeoSurface *)XtraOptGetDB((Xtra *)cache->instXtra, inst) : NULL;
}

/* ---- Adding ------------------------------------------------------------------------------------ */

/* A new surface counted and bounded as initialising the cache would, with its twins. */
static void InitNew(GeoSurface *s) {
  GeoSurfaceRefreshBounds(s);
  if (s->coarseTwin)
    GeoSurfaceRefreshBounds(s->coarseTwin);
  if (s->bakeTwin)
    GeoSurfaceRefreshBounds(s->bakeTwin);
}

static void AddElement(GeoCache *cache, TableauElt *elt) {
  if (EltSurface(cache, elt))
    return; /* a second "added": the slot already names its surface */
  if (TableauEltParent(elt))
    return; /* a proxy's sub-element: its group surface collects it when validated */
  GeoCollect c;
  memset(&c, 0, sizeof c);
  c.frame = cache->frame;
  c.cache = cache;
  const int32_t n = GeoElementExtraFeatures(elt);
  if (c.frame && n > c.frame->extraVertexFeatures)
    c.frame->extraVertexFeatures = n;
  GeoSurface *s = GeoCollectElementSurface(&c, elt);
  if (c.pending)
    GeoSegmentWeld(c.pending);
  if (s)
    InitNew(s);
  GeoCacheDeoptimize(cache);
}

static void AddInstance(GeoCache *cache, TableauInst *inst) {
  if (InstSurface(cache, inst))
    return;
  TableauElt *elt = TableauInstElt(inst);
  GeoSurface *master = elt ? EltSurface(cache, elt) : NULL;
  if (!master)
    return;
  GeoCollect c;
  memset(&c, 0, sizeof c);
  c.frame = cache->frame;
  c.cache = cache;
  GeoCollectInstanceSurface(&c, master, TableauInstIndex(inst));
  GeoSurface *s = InstSurface(cache, inst);
  if (s)
    InitNew(s);
  GeoCacheDeoptimize(cache);
}

/* ---- Removing ---------------------------------------------------------------------------------- */

/* Out of its group's children: the group's list, the cache's table and count. */
static void UnlinkChild(GeoCache *cache, GeoSurface *s) {
  GeoSurface *group = s->proxyParent;
  if (s->prev)
    s->prev->next = s->next;
  else if (group->segments == s)
    group->segments = s->next;
  if (s->next)
    s->next->prev = s->prev;
  else if (group->lastChild == s)
    group->lastChild = s->prev;
  s->next = s->prev = NULL;
  OrdRemoveElt(&cache->surfaces, s);
  cache->nSrfs--;
}

/*
** Its slot cleared, the memo forgetting it, a group's children first, the
** surface unlinked, uncounted and destroyed.
*/
static void Discard(GeoCache *cache, GeoSurface *s) {
  if (s->master) {
    TableauInst *ti = s->elt && s->instIndex >= 0 ? TableauInstByIndex(s->elt, s->instIndex) : NULL;
    if (ti && cache->instXtra && InstSurface(cache, ti) == s)
      XtraSet((Xtra *)cache->instXtra, ti, NULL);
  } else if (s->elt && cache->eltXtra && EltSurface(cache, s->elt) == s) {
    XtraSet((Xtra *)cache->eltXtra, s->elt, NULL);
  }
  if (cache->memoSurface == s) {
    cache->memoSurface = NULL;
    cache->memoShader = NULL;
  }
  /* A group's children go with it: none may stay in the slots or the table. */
  if (GeoFlags5(s) & GEOf5_GROUP)
    while (s->segments)
      Discard(cache, (GeoSurface *)s->segments);
  if (s->proxyParent)
    UnlinkChild(cache, s);
  else
    GeoCacheRemoveSurface(cache, s);
  GeoSurfaceDestroy(s);
}

/*
** The surface of a removed element or instance: for an element its
** instance surfaces first, then every surface borrowing its shading gets
** slices of its own, then the surface itself; the hierarchy dropped.
*/
static void RemoveSurface(GeoCache *cache, GeoSurface *s) {
  if (!s->master) {
    for (uint32_t i = cache->surfaces.count; i-- > 0;) {
      if (i >= cache->surfaces.count)
        continue;
      GeoSurface *t = (GeoSurface *)cache->surfaces.elements[i];
      if (t->master == s)
        Discard(cache, t);
    }
  }
  for (uint32_t i = 0; i < cache->surfaces.count; i++) {
    GeoSurface *t = (GeoSurface *)cache->surfaces.elements[i];
    if (t == s || t->shadingSource != s)
      continue;
    GeoSurfaceReleaseShading(t); /* a sharing surface owns none of the slices it holds */
    t->flags1 &= (uint8_t)~GEOf1_SHARES_SHADING;
    t->shadingSource = NULL;
    GeoSurfaceCopyShading(t, s);
    GeoSurfaceSliceShader(t);
  }
  Discard(cache, s);
  GeoCacheDeoptimize(cache);
}

/* ---- The camera --------------------------------------------------------------------------------- */

/* Before the update: a geometry event for every view-culled root surface with an element. */
static void ViewUpdate(Tableau *tableau, void *data) {
  GeoCache *cache = (GeoCache *)data;
  /* The events come back to the listener, which may change the table: walk a copy. */
  Ord culled;
  OrdInit(&culled);
  if (CKPT_BEGIN()) {
    OrdFree(&culled);
    CkptPropagate();
    return;
  }
  for (uint32_t i = 0; i < cache->surfaces.count; i++) {
    GeoSurface *s = (GeoSurface *)cache->surfaces.elements[i];
    if (!s->master && (s->flags1 & GEOf1_VIEW_CULLED) && s->elt)
      OrdAppend(&culled, s->elt);
  }
  for (uint32_t i = 0; i < culled.count; i++)
    TableauEltEvent(tableau, (TableauElt *)culled.elements[i], TBXe_GEOMETRY);
  CkptEnd();
  OrdFree(&culled);
}

static void ViewUpdateDone(void *data) { ((GeoCache *)data)->viewUpdatePending = 0; }

static void CameraChange(GeoCache *cache, CineItem *item) {
  if (item && CineItemTestType(item, GEO_ITEM_XFRM))
    item = XfrmRootItem(item);
  if (!item || !cache->frame || item != (CineItem *)cache->frame->cameraItem)
    return;
  if (!cache->viewDependent || cache->viewUpdatePending || !cache->tableau)
    return;
  cache->viewUpdatePending = 1;
  TableauUpdateElements(cache->tableau, ViewUpdate, ViewUpdateDone, cache, 0);
}

/* ---- Dispatch ----------------------------------------------------------------------------------- */

static void ShadersChanged(GeoSurface *s) {
  GeoSurfaceUpdateShaders(s);
  if (!DBtest("geocache"))
    return;
  CineItem *item = s->elt ? TableauEltItem(s->elt) : NULL;
  const char *name = item ? CineItemUniqueName(item) : NULL;
  const char *bin = s->meshBin ? MeshBinSynthName(s->meshBin) : NULL;
  DBprintf("UpdateShaders() item:%s mbin:%s\n", name ? name : "(null)", bin ? bin : "(null)");
}

/*
** GeoCacheListener (cache, owner data, event, data): the cache's reaction
** to one Tableau event: element events 0 to 4 and instance events 0 to 2
** on the surfaces concerned, channel changes of the render camera; every
** other event, and events for elements or instances without a surface,
** ignored.  Raises what surface creation and shading raise.
*/
void GeoCacheListener(void *key, void *owner, uint32_t event, uint64_t data) {
  (void)owner;
  GeoCache *cache = (GeoCache *)key;
  const TableauEventRec *rec = (const TableauEventRec *)(uintptr_t)data;
  if (!rec || !rec->object)
    return;
  if (event == TABLEAUe_CHANNEL) {
    CameraChange(cache, (CineItem *)rec->object);
    return;
  }
  if (event == TABLEAUe_ELEMENT) {
    TableauElt *elt = (TableauElt *)rec->object;
    if (rec->code == TBXe_SURF_ADDED) {
      AddElement(cache, elt);
      return;
    }
    if (rec->code > TBXe_SHADERS)
      return; /* lights and volumes have caches of their own */
    GeoSurface *s = EltSurface(cache, elt);
    if (!s)
      return;
    if (rec->code == TBXe_REMOVED)
      RemoveSurface(cache, s);
    else if (rec->code == TBXe_GEOMETRY)
      GeoSurfaceUpdateGeometry(s);
    else if (rec->code == TBXe_XFRM)
      GeoCacheUpdateSurfaceXfrm(s);
    else
      ShadersChanged(s);
    return;
  }
  if (event == TABLEAUe_INSTANCE) {
    TableauInst *inst = (TableauInst *)rec->object;
    if (rec->code == TBXe_INST_ADDED) {
      AddInstance(cache, inst);
      return;
    }
    GeoSurface *s = InstSurface(cache, inst);
    if (!s)
      return;
    if (rec->code == TBXe_INST_REMOVED)
      RemoveSurface(cache, s);
    else if (rec->code == TBXe_INST_XFRM)
      GeoCacheUpdateSurfaceXfrm(s);
  }
}
