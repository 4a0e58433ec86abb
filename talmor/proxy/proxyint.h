/*
** The proxy unit's internal declarations.
*/
#ifndef TALMOR_PROXY_PROXYINT_H
#define TALMOR_PROXY_PROXYINT_H

#include <stdint.h>

#include <brevik/bbox.h>
#include <brevik/db.h>
#include <brevik/xcom.h>

#include "talmor/item.h"
#include "talmor/proxy.h"
#include "talmor/tblx.h"

/* The object class of scene contents lists. */
#define SCENECONTENTS_TYPE "sceneContents"

/* Channel indices of proxy items (after the locator type's 29). */
#define PROXY_CHAN_DISSOLVE      21
#define PROXY_CHAN_SCENE         29
#define PROXY_CHAN_ITEMRENDER    30
#define PROXY_CHAN_ITEMPREVIEW   31
#define PROXY_CHAN_PREVIEWRENDER 32
#define PROXY_CHAN_REPLACESHADER 33

/* Pending clean-up codes (the low byte counts) and the unload bit. */
#define IPROXYc_SCENE   29
#define IPROXYc_RENDER  30
#define IPROXYc_PREVIEW 31
#define IPROXYc_UNLOAD  0x1000u

/* The per-item record of a proxy item (the package's local data). */
typedef struct ProxyLocal {
  BBox box;            /* stands for the proxy while nothing is loaded */
  Cinema *scene;       /* the proxy scene, or null (one share in the table) */
  CineItem *render;    /* the item of the proxy scene that is rendered */
  CineItem *preview;   /* the item previews show */
  XObject evaluation;  /* evaluation object on the proxy scene, held */
  XObject previewSurf; /* the preview item's surfaceItem interface, held */
  XObject renderQuery; /* the render item's Tableau query, held */
  XObject previewQuery;
  XObject texture; /* texture-context object on the proxy scene, held */
  CineItem *item;  /* the proxy item itself */
  uint32_t pending;
  uint32_t lock; /* while set the item's listener ignores every event */
  uint32_t previewMode;
  XObject prep;    /* evaluation-preparation object, held */
  XObject element; /* the item's "proxy.tableauProxy" element, held */
  double time;
  XObject contents;      /* scene contents of the file, held */
  const char *boxSource; /* the itemRender text the box was last set from (by address) */
  uint32_t instanced;
  uint32_t loading;
  uint32_t failed;
  uint32_t expanding; /* set while the item's elements or values are being asked for */
} ProxyLocal;

/* A line on the debug channel "proxy". */
void Proxy_Trace(const char *format, ...) DB_PRINTF_LIKE(1, 2);

/* Defines the "sceneContents" class with its interface (once per process);
** raises on failure. */
void Proxy_DefineSceneContents(void);

/* Defines "proxy.surfaceItem" and "proxy.surface" (once per process);
** raises on failure. */
void Proxy_DefineRenderObjects(void);
/* A new "proxy.surfaceItem" object for the proxy item (package attach). */
XObject Proxy_SurfaceItemAttach(CineItem *item);
/* 1 for the surfaceItem interface identifier. */
int32_t Proxy_SurfaceItemTest(void *unused, const GUID *iid);

/* Defines the "proxy" package and item type (once per process), attaches
** the unit's "cinema-db" listener and makes the scene table; raises. */
void Proxy_DefineItemType(void);
/* Undoes Proxy_DefineItemType's listener and table. */
void Proxy_StopItemType(void);

/* The item's record, or null for any item that is not a proxy item. */
ProxyLocal *Proxy_Local(CineItem *item);

/* Calls fn on the records of the proxy items of the record's host scene other than the record,
** in item order, until fn answers true; true when one did. */
template <typename Fn>
bool Proxy_ForOthers(ProxyLocal *self, Fn fn) {
  Cinema *host = self && self->item ? CineItemContext(self->item) : NULL;
  const int32_t type = ProxyItemType();
  if (!host || type <= 0)
    return false;
  const int32_t n = CineItemCount(host, type);
  for (int32_t i = 0; i < n; i++) {
    ProxyLocal *other = Proxy_Local(CineItemByIndex(host, type, i));
    if (other && other != self && fn(other))
      return true;
  }
  return false;
}
/* The item's scene-event listener on "cinema-db" (keyed by its record). */
void Proxy_ItemEvent(void *key, void *clientData, uint32_t event, uint64_t data);

/* The scene table: a share more (an entry {scene, 1} when new), a share
** less (never below 0; a scene not in the table is left alone), the
** purge of scenes no item holds, and the share count (-1 when absent). */
void ProxySceneRetain(Cinema *scene);
void ProxySceneRelease(Cinema *scene);
void ProxyScenePurge(void);
int32_t Proxy_SceneShares(Cinema *scene);

/* The table's entries in the order first retained: their count, and the scene of one with its
** share count. */
int32_t Proxy_SceneCount(void);
Cinema *Proxy_SceneByIndex(int32_t index, int32_t *shares);

/* The unit's global lock flag (ProxyItemLockEventGlobal). */
uint32_t Proxy_GlobalLock(void);

/* Runs the record's pending clean-up and resets it to 0. */
void ProxyLocal_Cleanup(ProxyLocal *local);

/* Releases a held texture-context object; the context itself is destroyed when only its own
** reference is left. */
void Proxy_DropTexture(XObject *slot);

/* ---- Loading (proxyload.cpp) ---------------------------------------------------------------- */

/* The item's record after its pending clean-up, with what can be found of its scene, items,
** queries, surface item and texture context; null for other items.  Raises. */
ProxyLocal *ProxyItemResolve(CineItem *item);
/* The first locator-like item of the scene with a surface item and a Tableau source whose ident
** equals name (bytes) or whose unique name does (language order); null for a null name. */
CineItem *ProxyFindShownItem(Cinema *scene, const char *name);
/* The root's sub-scene, else the table's scene, whose file is path (bytes after the aliases). */
Cinema *ProxyFindLoadedScene(const char *path);
/* The first existing file of: path, its name in the host file's folder, in the "project"
** folder, the bare name; into buffer (1024 bytes).  0, 0x8000001e too long, 0x80000000. */
KxResult ProxyResolveScenePath(Cinema *host, const char *path, char *buffer);
/* Shares the item's preview with the proxies naming the same file and preview.  Raises. */
void ProxyItemSharePreview(CineItem *item);
/* Makes sure of the preview surface item and the evaluation at the record's time.  Raises. */
void ProxyItemPrepareEval(CineItem *item);
/* The scene item's "fps" set to fps in the setup action (undo suspended) when it differs. */
void ProxySetSceneFPS(Cinema *scene, double fps);
/* The shown item's bound (time 0, its scene's edit action) into the record's box. */
void ProxyItemBoxFromSurface(CineItem *shown, ProxyLocal *local);
/* The text of a channel of the item ("scene", "itemRender", "itemPreview") in its scene's setup
** action, or null. */
const char *Proxy_Text(CineItem *item, int32_t channel);

/* ---- Render (proxyrender.cpp) --------------------------------------------------------------- */

/* Defines "proxy.tableauProxy" (once per process); raises. */
void Proxy_DefineElementObject(void);
/* The package's Tableau source callbacks (the package must exist); raises. */
void Proxy_DefineTableauSource(void);
/* Makes and destroys the unit's Tableau map; clears it for every Tableau. */
void Proxy_MapStart(void);
void Proxy_MapStop(void);
void Proxy_MapClear(void);
TableauMap *Proxy_Map(void);

#endif
