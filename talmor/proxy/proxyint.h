/*
** The proxy unit's internal declarations.
*/
#ifndef TALMOR_PROXY_PROXYINT_H
#define TALMOR_PROXY_PROXYINT_H

#include <stdint.h>

#include <brevik/bbox.h>
#include <brevik/xcom.h>

#include "talmor/item.h"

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
} ProxyLocal;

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
/* The item's scene-event listener on "cinema-db" (keyed by its record). */
void Proxy_ItemEvent(void *key, void *clientData, uint32_t event, uint64_t data);

/* The scene table: a share more (an entry {scene, 1} when new), a share
** less (never below 0; a scene not in the table is left alone), the
** purge of scenes no item holds, and the share count (-1 when absent). */
void ProxySceneRetain(Cinema *scene);
void ProxySceneRelease(Cinema *scene);
void ProxyScenePurge(void);
int32_t Proxy_SceneShares(Cinema *scene);

/* The unit's global lock flag (ProxyItemLockEventGlobal). */
uint32_t Proxy_GlobalLock(void);

/* Runs the record's pending clean-up and resets it to 0. */
void ProxyLocal_Cleanup(ProxyLocal *local);

#endif
