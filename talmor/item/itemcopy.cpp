/*
** Item copies and batch creation.
**
** Copies made while a copy scope of the scene is open are collected in the
** scope's copy map (entries in the order they were made) and committed by
** the outermost CinemaCopyEnd in one batch, so that links between items
** copied together are rebuilt between the copies.  Until the commit a copy
** is a record outside every scene owned by its entry.  Commits may nest (a
** package's NewItem may copy again); the maps whose commit runs are kept on
** a stack of any depth.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/hygraph.h>

#include "item/itemint.h"

#define COPY_INSTANCE    1u
#define COPY_KEEPPARENT  2u
#define COPY_REPLACEMENT 4u
#define COPY_NAME        8u
#define COPY_UNCOMMITTED 16u

#define DUPE_TAG 0x44555045u /* 'DUPE' */

typedef struct CineCopyEntry {
  CineItem *from;
  CineItem *copy;
  uint8_t flags;
} CineCopyEntry;

typedef struct CopyMap {
  PMap *index;                /* copied item -> entry */
  Ord entries;                /* CineCopyEntry *, in the order made */
  Cinema *target;             /* null: the scope's own scene */
} CopyMap;

typedef struct CineCopyLinkFix {
  HyGraph *graph;
  CineItem *target;           /* the linked-to item */
  CineItem *source;           /* the linking item */
  int32_t revIndex;
  int32_t fwdIndex;
} CineCopyLinkFix;

/* The scene's copy scope (Cinema.copyState[0]). */
typedef struct CopyScope {
  CopyMap *map;
  int32_t depth;
  Ord commits;                /* CopyMap *, innermost last: a growable stack */
} CopyScope;

static CopyScope *ScopeOf(Cinema *scene, int32_t make) {
  CopyScope *scope = (CopyScope *)scene->copyState[0];
  if (!scope && make) {
    scope = (CopyScope *)StdAlloc(sizeof *scope);
    scene->copyState[0] = scope;
  }
  return scope;
}

static void MapFree(CopyMap *map) {
  for (uint32_t i = 0; i < map->entries.count; i++) {
    CineCopyEntry *e = (CineCopyEntry *)map->entries.elements[i];
    if (e->flags & COPY_UNCOMMITTED)
      Item_Free(e->copy);
    FreeHeap(e, sizeof *e);
  }
  OrdFree(&map->entries);
  PMapDestroy(map->index);
  FreeHeap(map, sizeof *map);
}

static void MapFreeArm(void *map) { MapFree((CopyMap *)map); }

/* The scene's scope record goes when nothing is open. */
static void ScopeTidy(Cinema *scene) {
  CopyScope *scope = ScopeOf(scene, 0);
  if (scope && !scope->map && !scope->depth && !scope->commits.count) {
    OrdFree(&scope->commits);
    FreeHeap(scope, sizeof *scope);
    scene->copyState[0] = NULL;
  }
}

/* A new copy map of the target (null for the scene itself).  Raises. */
static CopyMap *NewMap(Cinema *scene, Cinema *target) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CopyMap *map = (CopyMap *)StdAlloc(sizeof *map);
  CkptArm1(0, MapFreeArm, map);
  map->index = PMapCreate();
  if (!map->index)
    CkptRecover(KXe_OUTOFMEMORY);
  map->target = target && target != scene ? target : NULL;
  CkptEnd();
  return map;
}

static void TidyArm(void *scene) { ScopeTidy((Cinema *)scene); }

/* CinemaCopyBegin: opens a copy scope or nests in the open one (the
** outermost call sets the target; null: the scene itself).  Raises. */
void CinemaCopyBegin(Cinema *scene, Cinema *target) {
  CINE_THREAD("CinemaCopyBegin");
  if (!scene)
    return;
  CopyScope *scope = ScopeOf(scene, 1);
  if (scope->depth == 0) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(0, TidyArm, scene);
    ScopeOf(scene, 0)->map = NewMap(scene, target);
    CkptEnd();
  }
  ScopeOf(scene, 0)->depth++;
}

/* Closes one level of the scene's scope: the map of the outermost level,
** taken from the scope; null while levels stay open (or none was). */
static CopyMap *CloseLevel(Cinema *scene) {
  CopyScope *scope = scene ? ScopeOf(scene, 0) : NULL;
  if (!scope || scope->depth <= 0 || --scope->depth > 0)
    return NULL;
  CopyMap *map = scope->map;
  scope->map = NULL;
  if (!map)
    ScopeTidy(scene);
  return map;
}

/* CinemaCopyAbort: closes one level; the outermost frees every copy not
** committed.  Nothing without an open scope. */
void CinemaCopyAbort(Cinema *scene) {
  CopyMap *map = CloseLevel(scene);
  if (map) {
    MapFree(map);
    ScopeTidy(scene);
  }
}

static CineItem *MapLookup(CopyMap *map, CineItem *item) {
  void *e = NULL;
  return map && PMapGet(map->index, item, &e) && e ? ((CineCopyEntry *)e)->copy : NULL;
}

/* ---- Link copies --------------------------------------------------------------------------- */

typedef CineItem *(*CopyMapFn)(void *data, CineItem *item);

static CineItem *MapNone(void *, CineItem *) { return NULL; }
static CineItem *MapCopies(void *data, CineItem *item) { return MapLookup((CopyMap *)data, item); }

static void AddFix(Ord *fixes, HyGraph *graph, CineItem *target, CineItem *source, int32_t rev,
                   int32_t fwd) {
  if (!fixes)
    return;
  CineCopyLinkFix *f = (CineCopyLinkFix *)StdAlloc(sizeof *f);
  f->graph = graph;
  f->target = target;
  f->source = source;
  f->revIndex = rev;
  f->fwdIndex = fwd;
  OrdAppend(fixes, f);
}

/* Links of src in the scene's item graphs, made for dest (Algorithms of the
** link copy: copied items map to their copies). */
static void CopyLinks(CineItem *dest, CineItem *src, int32_t flags, CopyMapFn map, void *data,
                      Ord *fixes) {
  Cinema *scene = src->slot->scene;
  Cinema *destScene = dest->slot->scene;
  for (uint32_t g = 0; g < scene->graphs.count; g++) {
    CinemaGraph *graph = (CinemaGraph *)scene->graphs.elements[g];
    if (!(graph->type & CINE_GRAPH_ITEMS) || (graph->type & CINE_GRAPH_NOCOPY))
      continue;
    int32_t parent = strcmp(graph->name, "parent") == 0;
    if ((parent && (flags & 1)) || (strcmp(graph->name, "source") == 0 && (flags & 2)))
      continue;
    CinemaGraph *other = CinemaGraphLookup(destScene, graph->name);
    if (!other)
      continue;
    HyGraph *hs = graph->graph, *hd = other->graph;
    int32_t outer = !(graph->type & CINE_GRAPH_NOOUTER) && scene == destScene;
    int32_t outerRev = outer && (!(flags & 4) || !(graph->type & CINE_GRAPH_TREE));
    if (HyGraphRevCount(hd, dest) == 0) {
      int32_t n = HyGraphRevCount(hs, src);
      for (int32_t i = 0; i < n; i++) {
        CineItem *r = (CineItem *)HyGraphRevByIndex(hs, src, i);
        CineItem *c = map(data, r);
        if (c) {
          HyGraphAddLink(hd, c, dest);
          if (!parent && (n > 1 || HyGraphFwdCount(hs, r) > 1))
            AddFix(fixes, hd, dest, c, i, HyGraphFwdTest(hs, r, src));
        } else if (outerRev) {
          HyGraphSetLink(hd, r, HyGraphFwdTest(hs, r, src) + 1, dest, -1);
        }
      }
    }
    if (HyGraphFwdCount(hd, dest) == 0) {
      int32_t n = HyGraphFwdCount(hs, src);
      for (int32_t i = 0; i < n; i++) {
        CineItem *f = (CineItem *)HyGraphFwdByIndex(hs, src, i);
        CineItem *c = map(data, f);
        if (c) {
          HyGraphAddLink(hd, dest, c);
          if (!parent && (n > 1 || HyGraphRevCount(hs, f) > 1))
            AddFix(fixes, hd, c, dest, HyGraphRevTest(hs, f, src), i);
        } else if (outer) {
          HyGraphSetLink(hd, dest, -1, f, HyGraphRevTest(hs, f, src) + 1);
        }
      }
    }
  }
}

static int CompareRev(const void *a, const void *b) {
  const CineCopyLinkFix *x = (const CineCopyLinkFix *)a, *y = (const CineCopyLinkFix *)b;
  if (x->graph != y->graph)
    return x->graph < y->graph ? -1 : 1;
  if (x->target != y->target)
    return x->target < y->target ? -1 : 1;
  return x->revIndex < y->revIndex ? -1 : x->revIndex > y->revIndex;
}

static int CompareFwd(const void *a, const void *b) {
  const CineCopyLinkFix *x = (const CineCopyLinkFix *)a, *y = (const CineCopyLinkFix *)b;
  if (x->graph != y->graph)
    return x->graph < y->graph ? -1 : 1;
  if (x->source != y->source)
    return x->source < y->source ? -1 : 1;
  return x->fwdIndex < y->fwdIndex ? -1 : x->fwdIndex > y->fwdIndex;
}

/* The links between copies take the order the links between the copied
** items had. */
static void ApplyFixes(Ord *fixes) {
  OrdSort(fixes, CompareRev);
  for (uint32_t i = 0, k = 0; i < fixes->count; i++) {
    CineCopyLinkFix *f = (CineCopyLinkFix *)fixes->elements[i];
    CineCopyLinkFix *p = i ? (CineCopyLinkFix *)fixes->elements[i - 1] : NULL;
    k = p && p->graph == f->graph && p->target == f->target ? k + 1 : 0;
    if (HyGraphRevTest(f->graph, f->target, f->source) != (int32_t)k)
      HyGraphSetLink(f->graph, f->source, -1, f->target, (int32_t)k);
  }
  OrdSort(fixes, CompareFwd);
  for (uint32_t i = 0, k = 0; i < fixes->count; i++) {
    CineCopyLinkFix *f = (CineCopyLinkFix *)fixes->elements[i];
    CineCopyLinkFix *p = i ? (CineCopyLinkFix *)fixes->elements[i - 1] : NULL;
    k = p && p->graph == f->graph && p->source == f->source ? k + 1 : 0;
    if (HyGraphFwdTest(f->graph, f->source, f->target) != (int32_t)k)
      HyGraphSetLink(f->graph, f->source, (int32_t)k, f->target, -1);
  }
}

static void FixesFreeArm(void *p) {
  Ord *fixes = (Ord *)p;
  for (uint32_t i = 0; i < fixes->count; i++)
    FreeHeap(fixes->elements[i], sizeof(CineCopyLinkFix));
  OrdFree(fixes);
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* CineItemCopyRefs: src's item-graph links made for dest, to the same items. */
void CineItemCopyRefs(CineItem *dest, CineItem *src, int32_t flags) {
  CINE_THREAD("CineItemCopyRefs");
  if (!dest || !src)
    return;
  CopyLinks(dest, src, flags, MapNone, NULL, NULL);
}

/* ---- Commit -------------------------------------------------------------------------------- */

/* The base name of an item: its user name, else the name it is shown by
** without the index. */
static void SetBaseName(CineItem *copy, CineItem *from) {
  if (from->userName && *from->userName) {
    CineItemSetName(copy, from->userName);
    return;
  }
  const char *unique = CineItemUniqueName(from);
  if (!unique)
    return;
  char *base = StringCopy(unique);
  CinemaRemoveIndex(base);
  CineItemSetName(copy, base);
  StringFree(base);
}

typedef struct Commit {
  CopyMap *map;
  Ord fixes;
} Commit;

/* Between the notification and the bracket end: what each copy takes over. */
static void Finish(void *data) {
  Commit *c = (Commit *)data;
  CopyMap *map = c->map;
  for (uint32_t i = 0; i < map->entries.count; i++) {
    CineCopyEntry *e = (CineCopyEntry *)map->entries.elements[i];
    CineItem *from = e->from, *copy = e->copy;
    Item_CopyAdded(copy, from);
    int32_t flags = ((e->flags & COPY_INSTANCE) ? 2 : 0) | ((e->flags & COPY_KEEPPARENT) ? 0 : 1) |
                    ((e->flags & COPY_REPLACEMENT) ? 0 : 4);
    if (e->flags & COPY_INSTANCE) {
      CineItem *source = CineItemSource(from);
      CineItemSetSource(copy, source ? source : from);
    }
    CopyLinks(copy, from, flags, MapCopies, map, &c->fixes);
    if (!(e->flags & COPY_INSTANCE))
      CineActionCopyItemAll(copy, from);
    if (e->flags & COPY_NAME)
      SetBaseName(copy, from);
    for (int32_t t = 0; t < CineItemNumTags(from); t++) {
      const char *value = NULL;
      uint32_t code = CineItemTagByIndex(from, t, &value);
      CineItemSetTag(copy, code, value);
    }
  }
  ApplyFixes(&c->fixes);
}

static void PopCommit(void *scene) {
  CopyScope *scope = ScopeOf((Cinema *)scene, 0);
  if (scope && scope->commits.count)
    OrdPop(&scope->commits);
  ScopeTidy((Cinema *)scene);
}

static void CommitMap(Cinema *scene, CopyMap *map) {
  Commit c;
  memset(&c, 0, sizeof c);
  c.map = map;
  Ord items, from, replaced;
  OrdInit(&items);
  OrdInit(&from);
  OrdInit(&replaced);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, MapFreeArm, map);
  OrdAppend(&ScopeOf(scene, 0)->commits, map);
  CkptArm1(1, PopCommit, scene);
  CkptArm1(1, FixesFreeArm, &c.fixes);
  CkptArm1(1, OrdFreeArm, &items);
  CkptArm1(1, OrdFreeArm, &from);
  CkptArm1(1, OrdFreeArm, &replaced);
  uint32_t replacement = 0;
  for (uint32_t i = 0; i < map->entries.count; i++) {
    CineCopyEntry *e = (CineCopyEntry *)map->entries.elements[i];
    if (e->flags & COPY_REPLACEMENT)
      OrdAppend(&replaced, e->from);
    OrdAppend(&items, e->copy);
    OrdAppend(&from, e->from);
    replacement = (e->flags & COPY_REPLACEMENT) != 0;
  }
  /* The batch owns the copies from here on. */
  for (uint32_t i = 0; i < map->entries.count; i++)
    ((CineCopyEntry *)map->entries.elements[i])->flags &= (uint8_t)~COPY_UNCOMMITTED;
  if (items.count)
    Item_AddCopies(map->target ? map->target : scene, &items, &from, replacement, Finish, &c);
  if (replaced.count)
    Cinema_OutEvent(scene, CINE_EV_COPY_ENDED, &replaced);
  CkptEnd();
}

/* CinemaCopyEnd: closes one level; the outermost commits the scope.  Raises. */
void CinemaCopyEnd(Cinema *scene) {
  CINE_THREAD("CinemaCopyEnd");
  CopyMap *map = CloseLevel(scene);
  if (map)
    CommitMap(scene, map);
}

/* CineItemRedirectCopy: during a commit, the item's copy in it; else the item. */
CineItem *CineItemRedirectCopy(CineItem *item) {
  CopyScope *scope = item ? ScopeOf(item->slot->scene, 0) : NULL;
  if (!scope || !scope->commits.count)
    return item;
  CineItem *copy = MapLookup((CopyMap *)scope->commits.elements[scope->commits.count - 1], item);
  return copy ? copy : item;
}

/* ---- Making copies ------------------------------------------------------------------------- */

static void AbortArm(void *scene) { CinemaCopyAbort((Cinema *)scene); }

/* The entry flags of a copy of item into dest (copy-name worked out). */
static uint32_t CopyFlags(CineItem *item, CineType *type, uint32_t flags, CopyMap *map) {
  Cinema *scene = item->slot->scene;
  Cinema *dest = map->target ? map->target : scene;
  int32_t named = item->userName && *item->userName;
  if (flags & COPY_INSTANCE)
    ;
  else if (flags & COPY_REPLACEMENT)
    flags |= (item->refTarget || named) ? COPY_NAME : 0;
  else if (dest == scene && type == item->slot->type && named)
    flags |= COPY_NAME;
  if (map->target) {
    flags |= COPY_NAME;
    flags &= ~COPY_INSTANCE;
  }
  return flags;
}

/* The entry of the item in the map, made when missing, with its flags. */
static CineItem *Enter(Cinema *scene, CopyMap *map, CineItem *item, CineType *type,
                       const uint32_t *flagsIn) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, AbortArm, scene);
  void *found = NULL;
  CineCopyEntry *e = PMapGet(map->index, item, &found) ? (CineCopyEntry *)found : NULL;
  if (!e) {
    e = (CineCopyEntry *)StdAlloc(sizeof *e);
    e->from = item;
    OrdSetMax(&map->entries, map->entries.count + 1);
    e->copy = Item_Build(map->target ? map->target : scene, type);
    e->flags = COPY_UNCOMMITTED;
    OrdAppend(&map->entries, e);
    if (PMapSet(map->index, item, e) < 0)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  e->flags = (uint8_t)((e->flags & COPY_UNCOMMITTED) | (*flagsIn & 15u));
  CkptEnd();
  return e->copy;
}

static CineItem *MakeCopy(CineItem *item, CineType *type, uint32_t how) {
  Cinema *scene = item->slot->scene;
  CinemaCopyBegin(scene, NULL);
  CopyMap *map = ScopeOf(scene, 0)->map;
  uint32_t flags = CopyFlags(item, type, how, map);
  CineItem *copy = Enter(scene, map, item, type, &flags);
  CinemaCopyEnd(scene);
  return copy;
}

/* CineItemCopy: a copy of the same type.  Raises. */
CineItem *CineItemCopy(CineItem *item, int32_t keepParent) {
  CINE_THREAD("CineItemCopy");
  if (!item)
    return NULL;
  return MakeCopy(item, item->slot->type, keepParent ? COPY_KEEPPARENT : 0);
}

/* CineItemDuplicate: an instance (linked to the item's source, or to the
** item), of the type the item's own-type instance names, else its own. */
CineItem *CineItemDuplicate(CineItem *item, int32_t keepParent) {
  CINE_THREAD("CineItemDuplicate");
  if (!item)
    return NULL;
  int32_t code = item->data->ownInst ? Inst_DuplicateType(item->data->ownInst) : 0;
  CineType *type = code ? Type_ByCode(code) : NULL;
  return MakeCopy(item, type ? type : item->slot->type,
                  COPY_INSTANCE | (keepParent ? COPY_KEEPPARENT : 0));
}

/* CineItemReplace: a copy of the type that keeps the parent link and takes
** over the item's links; the item stays.  0x80000017 for an unknown type. */
CineItem *CineItemReplace(CineItem *item, int32_t typeCode) {
  CINE_THREAD("CineItemReplace");
  if (!item)
    return NULL;
  CineType *type = Type_ByCode(typeCode);
  if (!type)
    CkptRecover(KXe_NOTFOUND);
  return MakeCopy(item, type, COPY_REPLACEMENT | COPY_KEEPPARENT);
}

/* CineItemAllowCopy: false when the 'DUPE' tag forbids this kind of copy. */
int32_t CineItemAllowCopy(CineItem *item, int32_t instance) {
  const char *value = item ? CineItemGetTag(item, DUPE_TAG) : NULL;
  if (!value)
    return 1;
  if (strcmp(value, "denied") == 0)
    return 0;
  if (strcmp(value, instance ? "noInst" : "noCopy") == 0)
    return 0;
  return 1;
}

/* CineItemIsRefed: the item graphs (not "parent", not "meshInst") in which
** the item has incoming links. */
int32_t CineItemIsRefed(CineItem *item) {
  if (!item)
    return 0;
  Cinema *scene = item->slot->scene;
  int32_t n = 0;
  for (uint32_t g = 0; g < scene->graphs.count; g++) {
    CinemaGraph *graph = (CinemaGraph *)scene->graphs.elements[g];
    if (!(graph->type & CINE_GRAPH_ITEMS) || strcmp(graph->name, "parent") == 0 ||
        strcmp(graph->name, "meshInst") == 0)
      continue;
    if (HyGraphRevCount(graph->graph, item) > 0)
      n++;
  }
  return n;
}

/* Copy_Free: what a scene being freed still holds of copies and batch
** creation. */
void Copy_Free(Cinema *scene) {
  CopyScope *scope = ScopeOf(scene, 0);
  if (scope) {
    if (scope->map)
      MapFree(scope->map);
    OrdFree(&scope->commits);
    FreeHeap(scope, sizeof *scope);
    scene->copyState[0] = NULL;
  }
  CinemaBatchCreateAbort(scene);
}

/* CineItemGetReferences: the reference items standing directly for the
** item through the references of scene (null: of every scene referencing
** the item's scene).  The list is emptied first. */
void CineItemGetReferences(CineItem *item, Cinema *scene, Ord *array) {
  if (!array)
    return;
  array->count = 0;
  if (!item)
    return;
  Cinema *home = item->slot->scene;
  for (uint32_t r = 0; r < home->parentRegs.count; r++) {
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)home->parentRegs.elements[r];
    if (scene && reg->parent != scene)
      continue;
    for (uint32_t x = 0; x < reg->xrefs.count; x++) {
      CineItem *ref = CineXRefReferenceItem((CineXRef *)reg->xrefs.elements[x], item);
      if (ref)
        OrdAppend(array, ref);
    }
  }
}

/* CineItemHasReferences: some reference item stands for the item in scene
** (null: in any referencing scene). */
int32_t CineItemHasReferences(CineItem *item, Cinema *scene) {
  if (!item)
    return 0;
  Cinema *home = item->slot->scene;
  for (uint32_t r = 0; r < home->parentRegs.count; r++) {
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)home->parentRegs.elements[r];
    if (scene && reg->parent != scene)
      continue;
    for (uint32_t x = 0; x < reg->xrefs.count; x++)
      if (CineXRefReferenceItem((CineXRef *)reg->xrefs.elements[x], item))
        return 1;
  }
  return 0;
}

/* ---- Batch creation ------------------------------------------------------------------------ */

void CinemaBatchCreateBegin(Cinema *scene) {
  if (!scene || scene->batchCreate)
    return;
  scene->batchCreate = StdAlloc(sizeof(Ord));
}

void CinemaBatchCreateAbort(Cinema *scene) {
  if (!scene || !scene->batchCreate)
    return;
  Ord *list = (Ord *)scene->batchCreate;
  scene->batchCreate = NULL;
  OrdFree(list);
  FreeHeap(list, sizeof(Ord));
}

static void ListFreeArm(void *list) {
  OrdFree((Ord *)list);
  FreeHeap(list, sizeof(Ord));
}

/* CinemaBatchCreateEnd: BatchEnd for every item created meanwhile, in
** creation order, each item's instances from the last to the first.  Raises
** (the list is freed). */
void CinemaBatchCreateEnd(Cinema *scene) {
  if (!scene || !scene->batchCreate)
    return;
  Ord *list = (Ord *)scene->batchCreate;
  scene->batchCreate = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ListFreeArm, list);
  for (uint32_t i = 0; i < list->count; i++) {
    CineItem *item = (CineItem *)list->elements[i];
    for (ENode *n = item->data->insts.tailPred; n->pred; n = n->pred)
      Inst_Notify((CinePackageInst *)n, INST_BATCHEND);
  }
  CkptEnd();
}

/* Copy_PendingSource: while a commit notifies its copies, the source an
** instance copy is about to be given (the copied item's source, else the
** copied item); null for any other item.  The source link itself is made
** after the notification. */
CineItem *Copy_PendingSource(CineItem *copy) {
  CopyScope *scope = copy && copy->slot ? ScopeOf(copy->slot->scene, 0) : NULL;
  for (uint32_t k = scope ? scope->commits.count : 0; k-- > 0;) {
    CopyMap *map = (CopyMap *)scope->commits.elements[k];
    for (uint32_t i = 0; i < map->entries.count; i++) {
      CineCopyEntry *e = (CineCopyEntry *)map->entries.elements[i];
      if (e->copy != copy)
        continue;
      if (!(e->flags & COPY_INSTANCE))
        return NULL;
      CineItem *source = CineItemSource(e->from);
      return source ? source : e->from;
    }
  }
  return NULL;
}
