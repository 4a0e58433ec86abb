/*
** Vertex-map infos: the vertex maps of given types that a scene's surfaces
** offer, listed for the front end (a choice of UV maps, say).
**
** The surface bins of every surface item are scanned; each bin's Tableau
** surface reports its vertex maps by type and index.  The scan runs in one
** checkpoint frame; a failure passes to the caller with the infos made so
** far left in the list, which the caller frees with ShadeVMapInfoFree.
*/
#include <string.h>

#include <brevik/heap.h>
#include <parlo/compare.h>

#include "talmor/imesh.h"
#include "talmor/mbin.h"
#include "talmor/mesh.h"
#include "talmor/tblx.h"

#include "shade/shadeint.h"

typedef struct VMapCollect {
  Ord *list;
  const uint32_t *types;
  int32_t unique;
  CineItem *item; /* the item whose surface is scanned */
} VMapCollect;

static void FreeInfo(void *p) {
  ShadeVMapInfo *info = (ShadeVMapInfo *)p;
  if (!info)
    return;
  StringFree(info->name);
  FreeHeap(info, sizeof *info);
}

/* ShadeVMapInfoFree: see shade.h. */
void ShadeVMapInfoFree(Ord *list) {
  if (list)
    OrdFreeAll(list, FreeInfo);
}

/* Names first by the language's collation, then, for equal names, by type. */
static int ByName(const void *a, const void *b) {
  const ShadeVMapInfo *x = (const ShadeVMapInfo *)a, *y = (const ShadeVMapInfo *)b;
  int32_t order = ParloCompare(x->name, y->name);
  if (order)
    return order < 0 ? -1 : 1;
  return x->type < y->type ? -1 : x->type > y->type;
}

/* A new info for the name of type on the current item.  Raises (nothing kept). */
static ShadeVMapInfo *NewInfo(const VMapCollect *c, uint32_t type, const char *name) {
  ShadeVMapInfo *info = (ShadeVMapInfo *)StdAlloc(sizeof *info);
  memset(info, 0, sizeof *info);
  CkptArm1(0, FreeInfo, info);
  info->name = StringCopy(name);
  info->type = type;
  info->dimension = VMapTypeDimension(type);
  Mesh *mesh = Shade_IsType(c->item, SHADE_T_MESH) ? IMeshAutoMesh(c->item) : NULL;
  info->vmap = mesh ? VMapFindPublic(mesh, type, name, 0) : NULL;
  return info;
}

/* Adds the info of one name found (once per type and name when unique).  Raises. */
static void Found(VMapCollect *c, uint32_t type, const char *name) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!c->unique) {
    OrdAppend(c->list, NewInfo(c, type, name));
  } else {
    ShadeVMapInfo key = {NULL, type, (char *)name, 0};
    int at = OrdSearch(c->list, &key, ByName);
    if (at < 0)
      OrdInsertX(c->list, NewInfo(c, type, name), ~at);
  }
  CkptEnd();
}

/* The bin visitor: the names of each wanted type its Tableau surface reports. */
static void Collect(void *data, XObject surface, XObject bin, XObject tags, XObject tableau) {
  (void)surface;
  (void)bin;
  (void)tags;
  VMapCollect *c = (VMapCollect *)data;
  if (!tableau || !c->types)
    return;
  for (const uint32_t *type = c->types; *type; type++) {
    int32_t n = TBX_CALL(TBXKIND, TbxKind, tableau, FeatureCount)(tableau, *type);
    for (int32_t i = 0; i < n; i++) {
      const char *name = NULL;
      if (!KX_FAILED(TBX_CALL(TBXKIND, TbxKind, tableau, FeatureByIndex)(tableau, *type, i, &name)) && name)
        Found(c, *type, name);
    }
  }
}

static int32_t TakeItem(void *data, CineItem *item) {
  ((VMapCollect *)data)->item = item;
  return 1;
}

/* ShadeAllVMapInfos: see shade.h. */
int32_t ShadeAllVMapInfos(Cinema *scene, CineEval *eval, Ord *list, const uint32_t *types,
                          int32_t unique) {
  if (!list)
    return 0;
  /* A list used before keeps its storage; its infos go (the list owns them). */
  for (uint32_t i = 0; i < list->count; i++)
    FreeInfo(list->elements[i]);
  list->count = 0;
  VMapCollect c = {list, types, unique, NULL};
  KxResult code = CineScanTestSurfaceBins(scene, eval, Collect, &c, TakeItem, 0, 1);
  if (KX_FAILED(code))
    CkptRecover(code);
  return (int32_t)list->count;
}
