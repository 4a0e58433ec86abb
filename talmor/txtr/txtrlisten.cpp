/*
** The texture-locator unit's scene listeners and its package's collect
** pass: locators follow the renames and removals of the UV and vector maps
** they name, their modifiers are checked again when a surface generator's
** links change, and a collection of texture layers takes the locators that
** only its layers use.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/hygraph.h>
#include <brevik/port.h>

#include "talmor/eval.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mesh.h"
#include "talmor/psys.h"
#include "txtrint.h"

/* Texture layers, by type code. */
#define TXTR_TYPE_LAYER 12

/* One per open scene: the key of the scene's "vmaps" listener. */
typedef struct TxtrSceneRec {
  Cinema *scene; /* set while the listener is attached */
} TxtrSceneRec;

/* ---- Map renames and removals ------------------------------------------------------------------------ */

static void MapListener(void *key, void *, uint32_t event, uint64_t data) {
  const TxtrSceneRec *rec = (const TxtrSceneRec *)key;
  const MeshVMapEvent *ev = (const MeshVMapEvent *)(uintptr_t)data;
  static const char *const kUVMap[] = {"uvMap", NULL}, *const kVectorMap[] = {"vectorMap", NULL};
  if (rec && IMeshMapEventApplies(event, ev, rec->scene) && (ev->type == VMAP_TXUV || ev->type == VMAP_VECT))
    IMeshFollowMapEvent(rec->scene, event, ev, TXTR_TYPE_LOCATOR, ev->type == VMAP_TXUV ? kUVMap : kVectorMap);
}

/* ---- Scenes ---------------------------------------------------------------------------------------------- */

static void SceneOpened(Cinema *scene) {
  TxtrSceneRec *rec = gTxtr.sceneData && scene ? (TxtrSceneRec *)XtraGetAlloc(gTxtr.sceneData, scene) : NULL;
  if (!rec || rec->scene)
    return;
  rec->scene = scene;
  if (!GlobalPortAttach("vmaps", rec, MapListener))
    rec->scene = NULL;
}

static void SceneClosed(Cinema *scene) {
  TxtrSceneRec *rec = gTxtr.sceneData && scene ? (TxtrSceneRec *)XtraOptGetDB(gTxtr.sceneData, scene) : NULL;
  if (!rec || !rec->scene)
    return;
  GlobalPortDetach("vmaps", rec);
  rec->scene = NULL;
}

static int32_t IsGenerator(CineItem *item) {
  const int32_t generator = SurfGenIType(), locator = SurfGenLocIType();
  return item && ((generator > 0 && CineItemTestType(item, generator)) ||
                  (locator > 0 && CineItemTestType(item, locator)));
}

static void SceneEvent(void *, void *, uint32_t event, uint64_t data) {
  if (!gTxtr.starts)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (event == CINE_EV_SCENE_CREATED) {
    SceneOpened((Cinema *)(uintptr_t)data);
  } else if (event == CINE_EV_SCENE_DESTROYED) {
    SceneClosed((Cinema *)(uintptr_t)data);
  } else if (event >= CINE_EV_LINK_ADDED && event <= CINE_EV_LINK_MOVED) {
    const CinemaGraphLinkEvent *link = (const CinemaGraphLinkEvent *)(uintptr_t)data;
    if (link && link->graph && (IsGenerator(link->source) || IsGenerator(link->target)))
      CineMod2Invalidate(CinemaGraphContext(link->graph), "$tloc");
  }
  CkptEnd();
}

/* Txtr_AttachListeners: the scene slot, the "cinema-db" listener, and a "vmaps" listener for
   every scene open already.  Raises; Txtr_DetachListeners undoes what was done. */
void Txtr_AttachListeners(void) {
  gTxtr.sceneData = CinemaAllocXtra(NULL, (int32_t)sizeof(TxtrSceneRec));
  if (!GlobalPortAttach(CINE_DB_PORT, &gTxtr.dbListening, SceneEvent))
    CkptRecover(KXe_OUTOFMEMORY);
  gTxtr.dbListening = 1;
  GlobalPortSetFilter(CINE_DB_PORT, &gTxtr.dbListening, 0x13000u, 0);
  for (uint32_t i = 0; i < CinemaCount(); i++)
    SceneOpened(CinemaByIndex(i));
}

void Txtr_DetachListeners(void) {
  if (gTxtr.dbListening)
    GlobalPortDetach(CINE_DB_PORT, &gTxtr.dbListening);
  gTxtr.dbListening = 0;
  for (uint32_t i = 0; gTxtr.sceneData && i < CinemaCount(); i++)
    SceneClosed(CinemaByIndex(i));
  if (gTxtr.sceneData)
    XtraFree(gTxtr.sceneData);
  gTxtr.sceneData = NULL;
}

/* ---- Collecting -------------------------------------------------------------------------------------------- */

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
static void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }

static int32_t Holds(const Ord *list, const void *element) {
  for (uint32_t i = 0; i < list->count; i++)
    if (list->elements[i] == element)
      return 1;
  return 0;
}

/* The number of layers linking to the locator, and in *members those of them in the collection. */
static int32_t LinkingLayers(const CineItemCollMethods *m, XObject coll, HyGraph *hg, CineItem *locator,
                             int32_t *members) {
  const int32_t n = HyGraphRevCount(hg, locator);
  *members = 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *layer = (CineItem *)HyGraphRevByIndex(hg, locator, i);
    *members += layer && m->Test(coll, CineItemAsXObject(layer)) == 0;
  }
  return n;
}

/* Txtr_CollectLocators: the package's collect pass (see txtrint.h).  Mode 0 takes a locator
   that any member layer uses, modes 1 and 2 one that only member layers use. */
void Txtr_CollectLocators(XObject collection, int32_t mode) {
  if (mode < 0 || mode > 2 || !collection)
    return;
  XObject coll = XObjectQuery(collection, GUIDLookup(CINE_ITEMCOLL_IID_TEXT));
  if (!coll)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseArm, coll);
  const CineItemCollMethods *m = (const CineItemCollMethods *)coll->methods;
  Ord locators;
  OrdInit(&locators);
  CkptArm1(1, FreeOrdArm, &locators);
  int32_t layers = 0;
  m->Count(coll, TXTR_TYPE_LAYER, &layers);
  HyGraph *hg = NULL;
  for (int32_t i = 0; i < layers; i++) {
    XObject object = NULL;
    if (m->ByIndex(coll, TXTR_TYPE_LAYER, i, &object) != 0 || !object)
      continue;
    CineItem *layer = (CineItem *)XObjectCastTrans(object);
    XObjectRelease(object);
    hg = hg ? hg : TextureLayerHyGraph(CineItemContext(layer));
    const int32_t links = hg ? HyGraphFwdCount(hg, layer) : 0;
    for (int32_t k = 0; k < links; k++) {
      CineItem *target = (CineItem *)HyGraphFwdByIndex(hg, layer, k);
      if (target && CineItemTestType(target, TXTR_TYPE_LOCATOR) && !Holds(&locators, target))
        OrdAppend(&locators, target);
    }
  }
  for (uint32_t i = 0; i < locators.count; i++) {
    CineItem *locator = (CineItem *)locators.elements[i];
    int32_t members = 0;
    const int32_t linking = LinkingLayers(m, coll, hg, locator, &members);
    if (members != 0 && (mode == 0 || members == linking))
      m->Add(coll, CineItemAsXObject(locator));
  }
  CkptEnd();
}
