/*
** Texture locators' links: the "shadeLoc" graph in which layers link to
** their locators and a locator to the camera or light it projects from,
** the reverse questions (which locators, and which layers, project from a
** camera), the locator's channels and the per-sample channel links.
*/
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/shade.h"
#include "talmor/txtr.h"
#include "txtrint.h"

/* Item type codes: lights, cameras. */
#define TXTR_TYPE_LIGHT  5
#define TXTR_TYPE_CAMERA 6
/* The locator's own channels. */
#define TXTR_CHAN_FIRST 29
#define TXTR_CHAN_LAST  69
#define TXTR_FRONT      5

/* TxtrLocHyGraph: see txtr.h. */
HyGraph *TxtrLocHyGraph(Cinema *scene) { return TextureLayerHyGraph(scene); }

static HyGraph *GraphOf(CineItem *item) { return item ? TxtrLocHyGraph(CineItemContext(item)) : NULL; }

static int32_t IsProjector(CineItem *item) {
  return item && (CineItemTestType(item, TXTR_TYPE_CAMERA) || CineItemTestType(item, TXTR_TYPE_LIGHT));
}

/* TxtrLocCamera: see txtr.h. */
CineItem *TxtrLocCamera(CineItem *locator) {
  HyGraph *graph = GraphOf(locator);
  const int32_t n = graph ? HyGraphFwdCount(graph, locator) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *target = (CineItem *)HyGraphFwdByIndex(graph, locator, i);
    if (IsProjector(target))
      return target;
  }
  return NULL;
}

/* TxtrLocSetCamera: see txtr.h. */
void TxtrLocSetCamera(CineItem *locator, CineItem *camera) {
  HyGraph *graph = GraphOf(locator);
  if (!graph)
    return;
  CineItem *old = TxtrLocCamera(locator);
  if (old)
    HyGraphDeleteLink(graph, locator, old, NULL);
  if (camera)
    HyGraphAddLink(graph, locator, camera);
}

/* CameraToTxtrLoc: see txtr.h. */
int32_t CameraToTxtrLoc(CineItem *camera, Ord *list) {
  HyGraph *graph = GraphOf(camera);
  const int32_t n = graph ? HyGraphRevCount(graph, camera) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *source = (CineItem *)HyGraphRevByIndex(graph, camera, i);
    if (source && CineItemTestType(source, TXTR_TYPE_LOCATOR))
      OrdAppend(list, source);
  }
  return list ? (int32_t)list->count : 0;
}

static void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }

static int32_t Listed(const Ord *list, const void *item) {
  for (uint32_t i = 0; i < list->count; i++)
    if (list->elements[i] == item)
      return 1;
  return 0;
}

/* CameraToTxtr: see txtr.h. */
int32_t CameraToTxtr(CineItem *camera, Ord *list, int32_t type) {
  HyGraph *graph = GraphOf(camera);
  if (!graph || !list)
    return list ? (int32_t)list->count : 0;
  CineAction *setup = CineActionGetDefault(CineItemContext(camera), CINE_ACTION_SETUP);
  Ord layers;
  OrdInit(&layers);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return (int32_t)list->count;
  }
  CkptArm1(1, FreeOrdArm, &layers);
  const int32_t n = HyGraphRevCount(graph, camera);
  for (int32_t i = 0; i < n; i++) {
    CineItem *locator = (CineItem *)HyGraphRevByIndex(graph, camera, i);
    if (!locator) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "txtr", 3401, "Null TxtrLocator", "CameraToTxtr");
      continue;
    }
    if (!CineItemTestType(locator, TXTR_TYPE_LOCATOR) || !setup ||
        CineActionValueInt(setup, locator, TXTR_CHAN_PROJTYPE, 0.0) != TXTR_FRONT)
      continue;
    layers.count = 0;
    TLocToLayers(locator, &layers);
    for (uint32_t k = 0; k < layers.count; k++) {
      CineItem *layer = (CineItem *)layers.elements[k];
      CineItem *root = TLayerRootItem(layer);
      if (!root || (type != 0 && !CineItemTestType(root, type)) || Listed(list, layer))
        continue;
      OrdAppend(list, layer);
    }
  }
  CkptEnd();
  return (int32_t)list->count;
}

/* The sample-channel service's link of an item channel (after its three system slots). */
typedef int32_t (*ServiceAddFunc)(XObject self, XObject eval, XObject item, int32_t channel, int32_t *map,
                                  uint32_t flags);
#define SERVICE_SLOT_ADD 3

static void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}

/* TxtrLocatorLinkSampleChans: see txtr.h. */
KxResult TxtrLocatorLinkSampleChans(CineItem *locator, XObject context, int32_t *map) {
  XObject service = TxtrChannelService();
  if (!locator || !service)
    return 0;
  int32_t linked = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  XObject item = CineItemToExport(locator);
  CkptArm1(1, ReleaseArm, item);
  for (int32_t channel = TXTR_CHAN_FIRST; channel <= TXTR_CHAN_LAST; channel++)
    if (XCOM_METHOD(service, SERVICE_SLOT_ADD, ServiceAddFunc)(service, context, item, channel, map,
                                                                0x40000001u) != -1)
      linked = 1;
  CkptEnd();
  return linked;
}

/* TxtrLocProjectionMode, TxtrLocProjectionAxis, TLocEvalStackChannel: see txtr.h. */
int32_t TxtrLocProjectionMode(CineEval *eval, CineItem *item) {
  return item ? CineEvalChannelInt(eval, item, TXTR_CHAN_PROJTYPE) : 0;
}
int32_t TxtrLocProjectionAxis(CineEval *eval, CineItem *item) {
  return item ? CineEvalChannelInt(eval, item, TXTR_CHAN_PROJAXIS) : 0;
}
void *TLocEvalStackChannel(CineEval *eval, CineItem *item) {
  return item ? CineEvalChannelVal(eval, item, TXTR_CHAN_STACK) : NULL;
}
