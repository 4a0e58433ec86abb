/*
** What the sources of the scene interface unit share: the records behind
** its objects, the process-wide hooks, the helpers every method uses to
** reach the scene, item or graph behind an object, and the definitions the
** unit's start-up (IKxItemStartup) calls in its order.
**
** Objects and their data:
**   "scene"            the scene core's scene object; data is the Cinema.
**   "item"             the scene core's item object; data is the CineItem.
**   "scene.itemgraph"  data is the CinemaGraph itself (no destroy callback).
**   "scene.changraph"  data is the CinemaGraph itself (no destroy callback).
**   "scene.assets"     data is an IKxAssetsRec (freed by its destroy callback).
**   "iass.xref"        data is an IKxXRefRec (freed by its destroy callback).
**   "sceneservice3.sq", "sceneservice2.sq"  a 4-byte IKxScriptQueryRec.
**
** Every method runs in its own checkpoint frame (IKX_BEGIN) and returns
** the latched code; an object out-argument is cleared first, so it is null
** whenever the method fails.
*/
#ifndef TALMOR_IKXITEMINT_H
#define TALMOR_IKXITEMINT_H

#include <stdint.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/xcom.h>

#include "talmor/ikxitem.h"
#include "talmor/item.h"

/* ---- Result codes -------------------------------------------------------------------- */

#define IKX_OK          ((KxResult)0)
#define IKX_FALSE       ((KxResult)1)
#define IKX_E_FAILED    ((KxResult)0x80000000u)
#define IKX_E_NOTIMPL   ((KxResult)0x80000001u)
#define IKX_E_BADARG    ((KxResult)0x80000003u)
#define IKX_E_STATE     ((KxResult)0x80000009u)
#define IKX_E_RANGE     ((KxResult)0x80000015u)
#define IKX_E_NOTFOUND  ((KxResult)0x80000017u)
#define IKX_E_NOTMADE   ((KxResult)0x8000001Cu)
#define IKX_E_SHORTBUF  ((KxResult)0x8000001Eu)
#define IKX_S_ELSEWHERE ((KxResult)0x06000002u)

/* A failed argument check: prints the "#[fail]" line and raises 0x80000003. */
#define IKX_CHECK(cond, what)                                  \
  do {                                                         \
    if (!(cond))                                               \
      DB_CHECK_FAILED("ikxitem", IKX_E_BADARG, what, "failed"); \
  } while (0)

/* The frame of a method: a raise inside returns its code. */
#define IKX_BEGIN()   \
  if (CKPT_BEGIN())   \
    return CkptLatchCode();
#define IKX_END(r) \
  CkptEnd();       \
  return (r);

/* ---- Records -------------------------------------------------------------------------- */

/* A script query object's record (its methods are all not implemented). */
typedef struct IKxScriptQueryRec {
  int32_t unused;
} IKxScriptQueryRec;

/* The records of "scene.assets" and "iass.xref"; defined where those
** objects are built (ikxasset.cpp). */
typedef struct IKxAssetsRec IKxAssetsRec;
typedef struct IKxXRefRec IKxXRefRec;

/* ---- Process-wide state and hooks ---------------------------------------------------- */

typedef struct IKxGlobals {
  int32_t starts;                 /* IKxItemStartup's count */
  IKxListCacheFunc listCache;     /* IKxItemSetListCache */
  IKxXRefSetPathFunc xrefSetPath; /* IKxItemXRefSetPath */
  ImportCleanupFunc importCleanup; /* ImportSetCleanupFunc */
} IKxGlobals;

extern IKxGlobals gIKx;

/* ---- Helpers (they raise 0x80000003 for a missing or foreign object) ----------------- */

/* The data of a system-made object, or null. */
void *IKx_ObjectData(XObject object);
/* The scene behind a "scene" object (any of its interfaces). */
Cinema *IKx_SceneOf(XObject object);
/* The item behind an "item" object (any of its interfaces). */
CineItem *IKx_ItemOf(XObject object);
/* The item behind an item object, or null for a null object. */
CineItem *IKx_ItemOrNull(XObject object);
/* The graph behind a "scene.itemgraph" or "scene.changraph" object. */
CinemaGraph *IKx_GraphOf(XObject object);
/* A graph object of graph into *out (one reference): 0; a null graph gives
** a null object and 0x80000015.  Out of memory raises. */
KxResult IKx_GraphToExport(CinemaGraph *graph, XObject *out);
/* Stores an object for the caller: *out = object, when out is given;
** otherwise the reference is given back. */
void IKx_HandOut(XObject object, XObject *out);
/* An item object for the caller in *out: 0; none (a null item) leaves *out
** null and gives code. */
KxResult IKx_ItemOut(CineItem *item, XObject *out, KxResult none);
/* Copies text and its terminator into a caller's buffer: 0; 0x8000001E when
** they do not fit (nothing written); 0x80000003 for a null buffer or text. */
KxResult IKx_CopyText(const char *text, char *buffer, int32_t size);

/* ---- The definitions IKxItemStartup calls, in its order ------------------------------ */

/* IKxScene1, IKxScene2 and IKxTags on "scene", with the aliases "scene2",
** "scene1" and their class (ikxscene.cpp). */
void IKx_DefineSceneObjects(void);
/* IKxItem1, IKxItem and IKxTags on "item", with the alias "item" (ikxitem.cpp). */
void IKx_DefineItemObjects(void);
/* The two scene services on "global" and their script query objects (ikxserv.cpp). */
void IKx_DefineServiceObjects(void);
/* The graph aliases, "scene.itemgraph" and "scene.changraph" (ikxgraph.cpp). */
void IKx_DefineGraphObjects(void);
/* "scene.assets" and "iass.xref" (ikxasset.cpp). */
void IKx_DefineAssetObjects(void);

/* Image loading shared by service-3 slot 23 and IKxScene1 slot 16 (ikxserv.cpp):
** (scene, file name, &mode, monitor) -> result, clip item object. */
KxResult IKx_LoadImage(Cinema *scene, const char *fileName, int32_t *mode, XObject monitor,
                       XObject *out);

/* ---- Scene assets and references (ikxasset.cpp) --------------------------------------- */

/* A new "scene.assets" object over scene (IKxScene2 slot 50), unscanned, as
** IKxSceneAssets with one reference.  No edit action: the check failure and
** 0x80000000 raise; so does allocation. */
XObject IKx_AssetsCreate(Cinema *scene);
/* A new "iass.xref" object over the references of scene, as IKxSceneXRef
** with one reference.  Allocation failures raise. */
XObject IKx_XRefCreate(Cinema *scene);

#endif
