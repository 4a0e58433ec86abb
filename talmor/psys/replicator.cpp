/*
** Replicators: the type queries, the links of the "particle" graph (the
** particle source of a replicator is its first reverse link, its
** prototypes are its forward links) and the rules for which items may
** serve as particle sources and as prototypes.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/hygraph.h>
#include <brevik/ord.h>
#include <brevik/texthint.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/psys.h"
#include "psysint.h"

#define LIST_END 9999999
#define GROUP_TYPE 1

/* PSys_Graph: see psysint.h. */
HyGraph *PSys_Graph(CineItem *item) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  CinemaGraph *graph = scene ? CinemaGraphById(scene, 21) : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

static int32_t SameScene(CineItem *a, CineItem *b) { return a && b && CineItemContext(a) == CineItemContext(b); }

static int32_t IsReplicator(CineItem *item) {
  return item && gPSys.replicatorType > 0 && CineItemTestType(item, gPSys.replicatorType);
}

/* ReplicatorItemType: see psys.h. */
int32_t ReplicatorItemType(void) { return gPSys.replicatorType; }

/* ParticleItemTypes: see psys.h. */
CineTypeList *ParticleItemTypes(void) { return gPSys.particleItems; }

/* ReplicatorTestParticle, ItemTestParticle: see psys.h. */
int32_t ReplicatorTestParticle(int32_t type) {
  return gPSys.particleItems && type > 0 ? CineTypeListTest(gPSys.particleItems, type) != 0 : 0;
}
int32_t ItemTestParticle(CineItem *item) { return item ? ReplicatorTestParticle(CineItemType(item)) : 0; }

/* ---- Particle sources -------------------------------------------------------------------- */

/* ReplicatorParticle: see psys.h. */
CineItem *ReplicatorParticle(CineItem *item) {
  HyGraph *g = PSys_Graph(item);
  return g ? (CineItem *)HyGraphRevByIndex(g, item, 0) : NULL;
}

/* ReplicatorSetParticle: see psys.h. */
void ReplicatorSetParticle(CineItem *replicator, CineItem *item) {
  HyGraph *g = PSys_Graph(replicator);
  if (!g || (item && !SameScene(replicator, item)))
    return;
  for (int32_t n = HyGraphRevCount(g, replicator); n > 0; n--)
    HyGraphDeleteLink(g, HyGraphRevByIndex(g, replicator, n - 1), replicator, NULL);
  if (item && ItemTestParticle(item))
    HyGraphAddLink(g, item, replicator);
}

/* ReplicatorAddParticleIndex, ReplicatorAddParticle: see psys.h. */
void ReplicatorAddParticleIndex(CineItem *replicator, CineItem *item, int32_t index) {
  HyGraph *g = PSys_Graph(replicator);
  if (g && SameScene(replicator, item) && ItemTestParticle(item))
    HyGraphSetLink(g, item, -1, replicator, index);
}
void ReplicatorAddParticle(CineItem *replicator, CineItem *item) {
  ReplicatorAddParticleIndex(replicator, item, LIST_END);
}

/* ReplicatorRemoveParticle: see psys.h. */
void ReplicatorRemoveParticle(CineItem *replicator, CineItem *item) {
  HyGraph *g = PSys_Graph(replicator);
  if (g && SameScene(replicator, item) && ItemTestParticle(item))
    HyGraphDeleteLink(g, item, replicator, NULL);
}

/* ReplicatorParticleCount, ReplicatorParticleByIndex: see psys.h. */
int32_t ReplicatorParticleCount(CineItem *replicator) {
  HyGraph *g = PSys_Graph(replicator);
  return g ? HyGraphRevCount(g, replicator) : 0;
}
CineItem *ReplicatorParticleByIndex(CineItem *replicator, int32_t index) {
  HyGraph *g = PSys_Graph(replicator);
  return g && index >= 0 && index < HyGraphRevCount(g, replicator)
             ? (CineItem *)HyGraphRevByIndex(g, replicator, index)
             : NULL;
}

/* ReplicatorSetFaceCam: see psys.h. */
void ReplicatorSetFaceCam(CineItem *replicator, int32_t planar) {
  CineItem *source = ReplicatorParticle(replicator);
  const int32_t type = CineLookupType("pMod.lookat");
  if (!source || type <= 0)
    return;
  Cinema *scene = CineItemContext(replicator);
  CineItem *lookAt = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  lookAt = CineItemCreate(scene, type);
  CkptEnd();
  if (!lookAt)
    return;
  const int32_t target = CineItemLookupChannel(lookAt, "target");
  const int32_t flat = CineItemLookupChannel(lookAt, "planar");
  const int32_t camera = target >= 0 ? TextHintDecode("camera", CineChannelIntHint(lookAt, target)) : 0;
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a)) {
    if (target >= 0)
      CineActionSetConstantInt(a, lookAt, target, camera);
    if (flat >= 0)
      CineActionSetConstantInt(a, lookAt, flat, planar);
  }
  HyGraph *g = PSys_Graph(replicator);
  if (g)
    HyGraphAddLink(g, source, lookAt);
  ReplicatorSetParticle(replicator, lookAt);
}

/* ---- Replicators of an item ---------------------------------------------------------------- */

/* ParticleReplicator: see psys.h. */
CineItem *ParticleReplicator(CineItem *item) {
  HyGraph *g = PSys_Graph(item);
  CineItem *target = g ? (CineItem *)HyGraphFwdByIndex(g, item, 0) : NULL;
  const char *tag = target ? CineTypeGetTag(CineItemType(target), "pkg.replicator", 1) : NULL;
  return tag && !strcmp(tag, "-") ? target : NULL;
}

/* ParticleReplicatorWithType: see psys.h. */
CineItem *ParticleReplicatorWithType(CineItem *item, int32_t type) {
  HyGraph *g = PSys_Graph(item);
  CineItem *target = g ? (CineItem *)HyGraphFwdByIndex(g, item, 0) : NULL;
  return target && CineItemTestType(target, type) ? target : NULL;
}

/* ReplicatorFromSource: see psys.h. */
CineItem *ReplicatorFromSource(CineItem *item, int32_t index) {
  HyGraph *g = PSys_Graph(item);
  return g && index >= 0 && index < HyGraphRevCount(g, item) ? (CineItem *)HyGraphRevByIndex(g, item, index)
                                                             : NULL;
}

/* ---- Prototype sources --------------------------------------------------------------------- */

static int32_t SourceEditAllowed(CineItem *replicator, CineItem *source) {
  return source != replicator && SameScene(replicator, source);
}

/* ReplicatorAddSourceIndex, ReplicatorAddSource: see psys.h. */
void ReplicatorAddSourceIndex(CineItem *replicator, CineItem *source, int32_t index) {
  HyGraph *g = PSys_Graph(replicator);
  if (g && SourceEditAllowed(replicator, source))
    HyGraphSetLink(g, replicator, index, source, -1);
}
void ReplicatorAddSource(CineItem *replicator, CineItem *source) {
  ReplicatorAddSourceIndex(replicator, source, LIST_END);
}

/* ReplicatorRemoveSource: see psys.h. */
void ReplicatorRemoveSource(CineItem *replicator, CineItem *source) {
  HyGraph *g = PSys_Graph(replicator);
  if (g && SourceEditAllowed(replicator, source))
    HyGraphDeleteLink(g, replicator, source, NULL);
}

/* ReplicatorClearSource: see psys.h. */
void ReplicatorClearSource(CineItem *replicator) {
  HyGraph *g = PSys_Graph(replicator);
  for (int32_t n = g ? HyGraphFwdCount(g, replicator) : 0; n > 0; n = HyGraphFwdCount(g, replicator))
    if (HyGraphDeleteLink(g, replicator, HyGraphFwdByIndex(g, replicator, n - 1), NULL) != 0)
      break; /* refused: stop rather than spin */
}

/* ReplicatorSourceCount, ReplicatorSourceByIndex: see psys.h. */
int32_t ReplicatorSourceCount(CineItem *replicator) {
  HyGraph *g = PSys_Graph(replicator);
  return g ? HyGraphFwdCount(g, replicator) : 0;
}
CineItem *ReplicatorSourceByIndex(CineItem *replicator, int32_t index) {
  HyGraph *g = PSys_Graph(replicator);
  return g && index >= 0 && index < HyGraphFwdCount(g, replicator)
             ? (CineItem *)HyGraphFwdByIndex(g, replicator, index)
             : NULL;
}

/* ReplicatorSourceTypeOK: see psys.h. */
int32_t ReplicatorSourceTypeOK(int32_t type) {
  if (type <= 0)
    return 0;
  if (type == GROUP_TYPE || (gPSys.replicatorType > 0 && CineTypeTest(type, gPSys.replicatorType)) ||
      CineTypeGetTag(type, "inst.channel", 1))
    return 1;
  return CineTypeSupportIfc(type, GUIDLookup(PSYS_ITEMQUERY_IID_TEXT)) &&
         CineTypeSupportIfc(type, GUIDLookup(PSYS_SURFACEITEM_IID_TEXT));
}

/*
** Whether target is reachable from item through replicator sources,
** depth first in source order.  A scene may already hold a cycle of
** sources (one stored before the rule or made by a file): the visited set
** ends the walk there.
*/
static int32_t ReachesThroughReplicators(HyGraph *g, CineItem *item, CineItem *target, Ord *visited) {
  if (OrdSearch(visited, item, NULL) >= 0)
    return 0;
  OrdInsertUnique(visited, item, NULL);
  const int32_t n = HyGraphFwdCount(g, item);
  for (int32_t i = 0; i < n; i++) {
    CineItem *source = (CineItem *)HyGraphFwdByIndex(g, item, i);
    if (!IsReplicator(source))
      continue;
    if (source == target || ReachesThroughReplicators(g, source, target, visited))
      return 1;
  }
  return 0;
}

static void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }

/* ReplicatorSourceOK: see psys.h. */
int32_t ReplicatorSourceOK(CineItem *item, CineItem *replicator) {
  if (!item)
    return 0;
  if (replicator && IsReplicator(item) && IsReplicator(replicator)) {
    HyGraph *g = PSys_Graph(item);
    if (g) {
      Ord visited;
      OrdInit(&visited);
      int32_t reaches = 0;
      if (CKPT_BEGIN()) {
        CkptSuckCode(NULL);
        return 0; /* out of memory: refuse rather than risk a cycle */
      }
      CkptArm1(1, FreeOrdArm, &visited);
      reaches = ReachesThroughReplicators(g, item, replicator, &visited);
      CkptEnd();
      if (reaches)
        return 0;
    }
  }
  return ReplicatorSourceTypeOK(CineItemType(item));
}
