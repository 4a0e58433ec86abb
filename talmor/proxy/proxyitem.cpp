/*
** Proxy items: the "proxy" item type and package, the per-item record and
** its life cycle, the pending clean-ups that drop what an item holds of its
** proxy scene, the process-wide table of shared proxy scenes with its
** purge, the unit's "cinema-db" listener, the debug dump and the small
** per-item operations and unit switches.
**
** Every record that holds a proxy scene holds exactly one share of it in
** the table; forgetting the scene (a scene clean-up with or without the
** unload bit, the item's removal) returns that share, so a purge frees a
** scene as soon as no item holds it.  Counts never go below 0.
**
** Nothing here takes a lock: callers serialise scene edits, Tableau updates
** and the loads they trigger.
*/
#include <assert.h>
#include <stdarg.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/port.h>

#include "talmor/eval.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/proxy.h"
#include "talmor/shade.h"
#include "talmor/tblx.h"
#include "proxy/proxyint.h"

namespace {

const int32_t kLocatorType = 3, kInstanceType = 7;
const uint32_t kItemEvents = 0x1b000u, kUnitEvents = 0x11000u;

struct SceneEntry {
  Cinema *scene;
  int32_t shares;
};

struct Unit {
  int32_t type;         /* the "proxy" type code, 0 while undefined */
  CinePackage *package; /* the "proxy" package */
  Ord table;            /* SceneEntry records, in the order first retained */
  uint32_t lockGlobal;
  uint32_t previewRendering;
  int32_t listening; /* the unit's "cinema-db" listener is attached */
} gUnit;

char gUnitKey; /* the unit's listener key */

void Drop(XObject *slot) {
  XObject object = *slot;
  *slot = NULL;
  if (object)
    XObjectRelease(object);
}

void DropPreview(ProxyLocal *l) {
  Drop(&l->previewSurf);
  Drop(&l->prep);
}

void DropRender(ProxyLocal *l) {
  Drop(&l->renderQuery);
  Proxy_DropTexture(&l->texture);
  Drop(&l->element);
}

/* Everything held of the scene (not the scene's share). */
void DropScene(ProxyLocal *l) {
  Drop(&l->previewSurf);
  Proxy_DropTexture(&l->texture);
  Drop(&l->renderQuery);
  Drop(&l->previewQuery);
  Drop(&l->evaluation);
  Drop(&l->prep);
  Drop(&l->element);
  Drop(&l->contents);
  l->render = l->preview = NULL;
}

void ForgetScene(ProxyLocal *l) {
  if (l->scene)
    ProxySceneRelease(l->scene);
  l->scene = NULL;
  l->boxSource = NULL;
}

SceneEntry *EntryOf(Cinema *scene) {
  for (uint32_t i = 0; scene && i < gUnit.table.count; i++) {
    SceneEntry *e = (SceneEntry *)gUnit.table.elements[i];
    if (e->scene == scene)
      return e;
  }
  return NULL;
}

/* ---- The package ---------------------------------------------------------------------------- */

KxResult FirstLocal(CineItem *, void *, int32_t, void *) { return 0; }

void DetachArm(void *key) { GlobalPortDetach(CINE_DB_PORT, key); }

void NewRecord(CineItem *item, ProxyLocal *l) {
  memset((void *)l, 0, sizeof *l);
  const Vector lo = {-0.5, -0.5, -0.5}, hi = {0.5, 0.5, 0.5};
  BBoxInit(&l->box, &lo);
  BBoxExpand(&l->box, &hi);
  BBoxSetExtent(&l->box);
  l->item = item;
  l->pending = IPROXYc_PREVIEW;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (!GlobalPortAttach(CINE_DB_PORT, l, Proxy_ItemEvent))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, DetachArm, l);
  GlobalPortSetFilter(CINE_DB_PORT, l, kItemEvents, 0);
  CkptEnd();
}

void ReleaseRecord(ProxyLocal *l) {
  GlobalPortDetach(CINE_DB_PORT, l);
  Drop(&l->previewSurf);
  Drop(&l->renderQuery);
  Drop(&l->previewQuery);
  Drop(&l->prep);
  Drop(&l->contents);
  Drop(&l->evaluation);
  Drop(&l->element);
  Proxy_DropTexture(&l->texture);
  ForgetScene(l);
  l->render = l->preview = NULL;
}

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
void UnlockArm(void *l) { ((ProxyLocal *)l)->lock = 0; }

typedef KxResult (*SurfaceBoundFn)(XObject self, BBox *box);

/* The new item is made from another: a mesh (or its instance's source) or any item with a
** surface shows itself through the host scene's file; a proxy shares what its source holds. */
CineItem *SourceOf(CineItem *other) {
  CineItem *source = CineItemTestType(other, kInstanceType) ? IInstGetSource(other) : NULL;
  return source ? source : other;
}

void FromOther(CineItem *item, ProxyLocal *l, CineItem *const source) {
  ProxyLocal *from = Proxy_Local(source);
  Cinema *host = CineItemContext(item);
  CineAction *edit = host ? CineActionGetDefault(host, CINE_ACTION_EDIT) : NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    l->pending = l->failed = 0;
    return;
  }
  XObject surface = edit ? CineItemGetActionSurface(source, edit, 0.0) : NULL;
  if (surface) {
    CkptArm1(1, ReleaseArm, surface);
    if (!from) {
      CineAction *setup = CineActionGetDefault(host, CINE_ACTION_SETUP);
      const char *file = CinemaFilename(host);
      const char *name = CineItemUniqueName(source);
      l->lock = 1;
      CkptArm1(1, UnlockArm, l);
      if (setup && file)
        CineActionSetString(setup, item, PROXY_CHAN_SCENE, file);
      if (setup && name)
        CineActionSetString(setup, item, PROXY_CHAN_ITEMRENDER, name);
    }
    BBox box;
    if (KX_SUCCEEDED(XCOM_METHOD(surface, 3, SurfaceBoundFn)(surface, &box)))
      l->box = box;
  }
  CkptEnd();
  if (from) {
    l->scene = from->scene;
    l->render = from->render;
    l->preview = from->preview;
    l->evaluation = XObjectAddRef(from->evaluation);
    l->previewSurf = XObjectAddRef(from->previewSurf);
    l->box = from->box;
    if (l->scene)
      ProxySceneRetain(l->scene);
  }
  l->pending = l->failed = 0;
}

/* The life-cycle callback: 0 new item, 1 the item goes away, 4 made from another item. */
KxResult LifeCycle(CineItem *item, void *local, int32_t mode, void *argument) {
  ProxyLocal *l = (ProxyLocal *)local;
  if (!l)
    return 0;
  switch (mode) {
  case CINE_MSG_ATTACH:
    NewRecord(item, l);
    return 1;
  case CINE_MSG_DETACH:
    ReleaseRecord(l);
    return 1;
  case CINE_MSG_NEWITEM:
    if (!argument)
      return 0;
    FromOther(item, l, SourceOf((CineItem *)argument));
    return 1;
  default:
    return 0;
  }
}

const TextHint kPreviewHints[] = {{0, "none"}, {1, "preview"}, {2, "render"}, {0, NULL}};
const TextHint kSceneHints[] = {{0, "@scene"}, {0, NULL}};

/* Calls fn on the records of the proxy items of the root's sub-scenes other than scene that show
** scene, until fn answers non-zero; that answer, or 0. */
template <typename Fn>
int32_t ShowingScene(Cinema *root, Cinema *scene, Fn fn) {
  const int32_t scenes = CineSubCinemaCount(root, -1);
  for (int32_t s = 0; s < scenes; s++) {
    Cinema *host = CineSubCinemaByIndex(root, -1, s);
    if (!host || host == scene)
      continue;
    const int32_t n = CineItemCount(host, gUnit.type);
    for (int32_t i = 0; i < n; i++) {
      ProxyLocal *l = Proxy_Local(CineItemByIndex(host, gUnit.type, i));
      if (l && l->scene == scene && fn(l))
        return 1;
    }
  }
  return 0;
}

/* A scene goes away: proxies of the other sub-scenes of the root that show it drop it. */
void UnitEvent(void *, void *, uint32_t event, uint64_t data) {
  Cinema *gone = (Cinema *)(uintptr_t)data;
  Cinema *root = CinemaGetRoot();
  if (event != CINE_EV_SCENE_DESTROYED || !gone || !root || CinemaIsIndependent(gone) ||
      gUnit.type <= 0)
    return;
  ShowingScene(root, gone, [](ProxyLocal *l) {
    l->lock = 1;
    l->pending = IPROXYc_SCENE | IPROXYc_UNLOAD;
    ProxyLocal_Cleanup(l);
    l->lock = 0;
    return 0;
  });
}

void FreeTable(void) { OrdFreeAll(&gUnit.table, [](void *e) { FreeHeap(e, sizeof(SceneEntry)); }); }
void UnitDetach(void) {
  GlobalPortDetach(CINE_DB_PORT, &gUnitKey);
  gUnit.listening = 0;
}

}  // namespace

void Proxy_Trace(const char *format, ...) {
  va_list args;
  va_start(args, format);
  DBVprintf("proxy", format, args);
  va_end(args);
}

void Proxy_DropTexture(XObject *slot) {
  XObject object = *slot;
  *slot = NULL;
  if (!object)
    return;
  TxCon *context = (TxCon *)XObjectCastTrans(object);
  if (XObjectRelease(object) == 1 && context)
    TxConDestroy(context);
}

int32_t Proxy_SceneCount(void) { return (int32_t)gUnit.table.count; }

Cinema *Proxy_SceneByIndex(int32_t index, int32_t *shares) {
  if (index < 0 || (uint32_t)index >= gUnit.table.count)
    return NULL;
  const SceneEntry *e = (const SceneEntry *)gUnit.table.elements[index];
  if (shares)
    *shares = e->shares;
  return e->scene;
}

/* Proxy_DefineItemType: the "proxy" package and type (once per process: a later start finds
** them and keeps the code), the unit's listener and its switches.  Raises. */
void Proxy_DefineItemType(void) {
  const int32_t known = CineLookupType("proxy");
  if (known > 0) {
    gUnit.type = known;
  } else {
    if (CinePackageDefineOnce("proxy")) {
      CinePackageSetLocal("proxy", FirstLocal, LifeCycle, (int32_t)sizeof(ProxyLocal));
      if (!CinePackageAddChannel(
              "proxy", CINE_CHANNEL("scene", 0, "filepath"), CINE_USERHINTS(kSceneHints, 0),
              CINE_CHANNEL("itemRender", 0, "string"), CINE_CHANNEL("itemPreview", 0, "string"),
              CINE_CHANNEL("previewRender", 0, "integer"), CINE_DEFINT(1),
              CINE_INTHINTS(kPreviewHints, 0), CINE_CHANNEL("replaceShader", 0, "boolean"),
              CINE_DEFINT(0), CINE_CHANNEL_END))
        CkptRecover(KXe_FAILED);
      CinePackageAttachFunc("proxy", Proxy_SurfaceItemAttach, Proxy_SurfaceItemTest);
    }
    const int32_t code = CineDefineType(0, kLocatorType, "proxy");
    if (code <= 0)
      CkptRecover(KXe_FAILED);
    CineTypeAddTag(code, "isMaskItem", ".");
    CineTypeAddTag(code, "pkg.convertCmd", "-");
    gUnit.type = code;
  }
  gUnit.package = CinePackageFind("proxy");
  Proxy_DefineTableauSource();
  if (!GlobalPortAttach(CINE_DB_PORT, &gUnitKey, UnitEvent))
    CkptRecover(KXe_OUTOFMEMORY);
  gUnit.listening = 1;
  CkptArm0(0, UnitDetach);
  GlobalPortSetFilter(CINE_DB_PORT, &gUnitKey, kUnitEvents, 0);
  gUnit.previewRendering = 1;
  gUnit.lockGlobal = 0;
  CkptArm0(0, FreeTable);
  Proxy_MapStart();
  CkptArm0(0, Proxy_MapStop);
}

/* Proxy_StopItemType: the listener detached; scenes left in the table are purged whatever
** their shares (independent ones destroyed) and the table freed. */
void Proxy_StopItemType(void) {
  for (uint32_t i = 0; i < gUnit.table.count; i++)
    ((SceneEntry *)gUnit.table.elements[i])->shares = 0;
  if (gUnit.table.count)
    ProxyScenePurge();
  FreeTable();
  Proxy_MapStop();
  if (gUnit.listening)
    UnitDetach();
}

ProxyLocal *Proxy_Local(CineItem *item) {
  if (!item || gUnit.type <= 0 || !gUnit.package || !CineItemTestType(item, gUnit.type))
    return NULL;
  return (ProxyLocal *)CineItemPackageLocal(item, gUnit.package);
}

void ProxySceneRetain(Cinema *scene) {
  if (!scene)
    return;
  SceneEntry *e = EntryOf(scene);
  if (e) {
    e->shares++;
    return;
  }
  e = (SceneEntry *)StdAlloc(sizeof *e);
  e->scene = scene;
  e->shares = 1;
  if (CKPT_BEGIN()) {
    FreeHeap(e, sizeof *e);
    CkptPropagate();
    return;
  }
  OrdAppend(&gUnit.table, e);
  CkptEnd();
}

void ProxySceneRelease(Cinema *scene) {
  SceneEntry *e = EntryOf(scene);
  if (!e)
    return;
  assert(e->shares > 0);
  if (e->shares > 0)
    e->shares--;
}

int32_t Proxy_SceneShares(Cinema *scene) {
  SceneEntry *e = EntryOf(scene);
  return e ? e->shares : -1;
}

void ProxyScenePurge(void) {
  ShadeBatchBegin();
  for (uint32_t i = gUnit.table.count; i-- > 0;) {
    SceneEntry *e = (SceneEntry *)gUnit.table.elements[i];
    const char *file = CinemaFilename(e->scene);
    Proxy_Trace("-- free cinema %p (%s) ref = %d\n", (void *)e->scene, file ? file : "", e->shares);
    if (e->shares >= 1)
      continue;
    OrdRemove(&gUnit.table, NULL, (int)i);
    if (CinemaIsIndependent(e->scene))
      CinemaIndependentDestroy(e->scene);
    FreeHeap(e, sizeof *e);
  }
  if (!gUnit.table.count) {
    OrdFree(&gUnit.table);
    Proxy_MapClear();
  }
  ShadeBatchEnd();
  Proxy_Trace("** free unused cinema: %d\n", (int)gUnit.table.count);
}

void ProxyLocal_Cleanup(ProxyLocal *l) {
  if (!l)
    return;
  const uint32_t code = l->pending & 0xFF;
  const int32_t unload = (l->pending & IPROXYc_UNLOAD) != 0;
  const int32_t independent = l->scene && CinemaIsIndependent(l->scene);
  if (code == IPROXYc_PREVIEW) {
    Proxy_Trace("[ProxyLocal_Cleanup] IPROXYc_PREVIEW\n");
    DropPreview(l);
    if (l->preview && unload) {
      CineItem *shown = l->preview;
      Proxy_ForOthers(l, [shown](ProxyLocal *o) {
        if (o->preview == shown) {
          DropPreview(o);
          o->preview = NULL;
        }
        return false;
      });
      if (!independent)
        CineItemDestroy(shown);
    }
    Drop(&l->previewQuery);
    l->preview = NULL;
  } else if (code == IPROXYc_RENDER) {
    Proxy_Trace("[ProxyLocal_Cleanup] IPROXYc_RENDER\n");
    DropRender(l);
    if (l->render && unload) {
      CineItem *shown = l->render;
      Proxy_ForOthers(l, [shown](ProxyLocal *o) {
        if (o->render == shown) {
          DropRender(o);
          o->render = NULL;
          o->boxSource = NULL;
        }
        return false;
      });
      if (!independent)
        CineItemDestroy(shown);
    }
    l->render = NULL;
    l->boxSource = NULL;
  } else if (code == IPROXYc_SCENE) {
    Proxy_Trace("[ProxyLocal_Cleanup] IPROXYc_SCENE\n");
    DropScene(l);
    if (l->scene && unload) {
      Cinema *scene = l->scene;
      Proxy_ForOthers(l, [scene](ProxyLocal *o) {
        if (o->scene == scene) {
          DropScene(o);
          ForgetScene(o);
        }
        return false;
      });
    }
    ForgetScene(l);
  }
  l->pending = 0;
}

/* ProxyItemType: see proxy.h. */
int32_t ProxyItemType(void) { return gUnit.type; }

/* ProxyItemSetBBox: see proxy.h. */
void ProxyItemSetBBox(CineItem *item, const BBox *box) {
  ProxyLocal *l = Proxy_Local(item);
  if (l && box)
    l->box = *box;
}

/* ProxyItemBBox: see proxy.h. */
BBox *ProxyItemBBox(CineItem *item) {
  ProxyLocal *l = Proxy_Local(item);
  return l ? &l->box : NULL;
}

/* ProxyItemRender: see proxy.h. */
CineItem *ProxyItemRender(CineItem *item) {
  ProxyLocal *l = Proxy_Local(item);
  return l ? l->render : NULL;
}

/* ProxyItemPreview: see proxy.h. */
CineItem *ProxyItemPreview(CineItem *item) {
  ProxyLocal *l = Proxy_Local(item);
  return l ? l->preview : NULL;
}

/* ProxyItemInstanceObject: see proxy.h. */
XObject ProxyItemInstanceObject(CineItem *item) {
  ProxyLocal *l = Proxy_Local(item);
  return l ? l->element : NULL;
}

/* ProxyItemReplaceShader: see proxy.h. */
int32_t ProxyItemReplaceShader(CineItem *item) {
  ProxyLocal *l = Proxy_Local(item);
  Cinema *host = l ? CineItemContext(item) : NULL;
  CineAction *edit = host ? CineActionGetDefault(host, CINE_ACTION_EDIT) : NULL;
  return edit ? CineActionValueInt(edit, item, PROXY_CHAN_REPLACESHADER, l->time) : 0;
}

/* ProxyItemLockEvent: see proxy.h. */
void ProxyItemLockEvent(CineItem *item, uint32_t flag) {
  ProxyLocal *l = Proxy_Local(item);
  if (l)
    l->lock = flag;
}

/* ProxyItemLockEventGlobal, ProxyItemSetPreviewRendering, ProxyItemPreviewRendering: see
** proxy.h. */
void ProxyItemLockEventGlobal(uint32_t flag) { gUnit.lockGlobal = flag; }
uint32_t Proxy_GlobalLock(void) { return gUnit.lockGlobal; }
void ProxyItemSetPreviewRendering(uint32_t flag) { gUnit.previewRendering = flag; }
uint32_t ProxyItemPreviewRendering(void) { return gUnit.previewRendering; }

/* ProxyCinemaTableau: see proxy.h. */
XObject ProxyCinemaTableau(Cinema *scene) {
  const int32_t n = scene && gUnit.type > 0 ? CineItemCount(scene, gUnit.type) : 0;
  for (int32_t i = 0; i < n; i++) {
    ProxyLocal *l = Proxy_Local(CineItemByIndex(scene, gUnit.type, i));
    if (l && l->texture)
      return l->texture;
  }
  return NULL;
}

/* ProxyCinemaIsProxy: see proxy.h. */
int32_t ProxyCinemaIsProxy(Cinema *scene) {
  Cinema *root = CinemaGetRoot();
  if (!scene || !root || gUnit.type <= 0)
    return 0;
  return ShowingScene(root, scene, [](ProxyLocal *) { return 1; });
}

/* ProxyDump: see proxy.h. */
void ProxyDump(Cinema *scene) {
  const int32_t n = scene && gUnit.type > 0 ? CineItemCount(scene, gUnit.type) : 0;
  const char *file = scene ? CinemaFilename(scene) : NULL;
  DBprintf("Proxy Items = %d Cinema (%s) %p\n", (int)n, file ? file : "", (void *)scene);
  for (int32_t i = 0; i < n; i++) {
    CineItem *item = CineItemByIndex(scene, gUnit.type, i);
    ProxyLocal *l = Proxy_Local(item);
    if (!l)
      continue;
    const char *name = CineItemUniqueName(item);
    DBprintf("[%d] %s render %p preview %p instRender %d cine %p box %f %f %f - %f %f %f\n",
             (int)i, name ? name : "", (void *)l->render, (void *)l->preview, (int)l->instanced,
             (void *)l->scene, l->box.minimum[0], l->box.minimum[1], l->box.minimum[2],
             l->box.maximum[0], l->box.maximum[1], l->box.maximum[2]);
  }
  DBprintf("Proxy Cinemas = %d proxyMap %p\n", (int)gUnit.table.count, (void *)Proxy_Map());
  for (uint32_t i = 0; i < gUnit.table.count; i++) {
    const SceneEntry *e = (const SceneEntry *)gUnit.table.elements[i];
    const char *name = CinemaFilename(e->scene);
    DBprintf("[%d] proxy cinema %p (%s) ref = %d\n", (int)i, (void *)e->scene, name ? name : "",
             (int)e->shares);
  }
}
