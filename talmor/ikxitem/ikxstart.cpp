/*
** The scene interface unit's start-up and shut-down, the process-wide hooks
** and the helpers every method of the unit uses.
**
** IKxItemStartup starts the scene core, then adds the interfaces in a fixed
** order: the scene interfaces, the item interfaces, the two scene services
** with their script query objects, the graph object types, then the asset
** and reference object types.
*/
#include <string.h>

#include "ikxitem/ikxitemint.h"

IKxGlobals gIKx;

/* ---- Helpers ------------------------------------------------------------------------- */

void *IKx_ObjectData(XObject object) {
  if (!object || !object->instance)
    return NULL;
  return ((XCOMInstance *)object->instance)->data;
}

/* The data of an object of the given type; a raise of 0x80000003 otherwise. */
static void *DataOfType(XObject object, const char *type) {
  const char *actual = object ? XObjectType(object) : NULL;
  void *data = actual && strcmp(actual, type) == 0 ? IKx_ObjectData(object) : NULL;
  if (!data)
    DB_CHECK_FAILED("ikxitem", IKX_E_BADARG, type, "object expected");
  return data;
}

Cinema *IKx_SceneOf(XObject object) { return (Cinema *)DataOfType(object, "scene"); }

CineItem *IKx_ItemOf(XObject object) { return (CineItem *)DataOfType(object, "item"); }

CineItem *IKx_ItemOrNull(XObject object) { return object ? IKx_ItemOf(object) : NULL; }

CinemaGraph *IKx_GraphOf(XObject object) {
  const char *actual = object ? XObjectType(object) : NULL;
  void *data = actual && (strcmp(actual, "scene.itemgraph") == 0 ||
                          strcmp(actual, "scene.changraph") == 0)
                   ? IKx_ObjectData(object)
                   : NULL;
  if (!data)
    DB_CHECK_FAILED("ikxitem", IKX_E_BADARG, "graph", "object expected");
  return (CinemaGraph *)data;
}

void IKx_HandOut(XObject object, XObject *out) {
  if (out)
    *out = object;
  else if (object)
    XObjectRelease(object);
}

KxResult IKx_ItemOut(CineItem *item, XObject *out, KxResult none) {
  *out = CineItemToExport(item);
  return *out ? IKX_OK : none;
}

KxResult IKx_CopyText(const char *text, char *buffer, int32_t size) {
  if (!text || !buffer || size < 0)
    return IKX_E_BADARG;
  size_t n = strlen(text);
  if (n >= (size_t)size)
    return IKX_E_SHORTBUF;
  memcpy(buffer, text, n + 1);
  return IKX_OK;
}

/* ---- Hooks --------------------------------------------------------------------------- */

/* IKxItemSetListCache, IKxItemXRefSetPath, ImportSetCleanupFunc: see ikxitem.h. */
void IKxItemSetListCache(IKxListCacheFunc hook) { gIKx.listCache = hook; }
void IKxItemXRefSetPath(IKxXRefSetPathFunc hook) { gIKx.xrefSetPath = hook; }
void ImportSetCleanupFunc(ImportCleanupFunc hook) { gIKx.importCleanup = hook; }

/* ---- Start-up and shut-down ---------------------------------------------------------- */

/* IKxItemStartup: see ikxitem.h. */
int32_t IKxItemStartup(void) {
  if (gIKx.starts++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    gIKx.starts--;
    CkptPropagate();
    return 0;
  }
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  IKx_DefineSceneObjects();
  IKx_DefineItemObjects();
  IKx_DefineServiceObjects();
  IKx_DefineGraphObjects();
  IKx_DefineAssetObjects();
  CkptEnd();
  return 1;
}

/* IKxItemShutdown: see ikxitem.h. */
void IKxItemShutdown(void) {
  if (gIKx.starts <= 0 || --gIKx.starts > 0)
    return;
  CinemaShutdown();
}
