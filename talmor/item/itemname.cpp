/*
** Item idents, user names, unique names and tags, and the lookups of items
** by ident, unique name, legacy text and name.
**
** The ident table and the unique-name table key their entries by the
** items' own strings: an ident or unique name leaves its table before its
** string is freed or replaced.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/heap.h>

#include "item/itemint.h"

static int32_t gUniqueLock;

#define TAG_UIHIDDEN 0x55494844u /* 'UIHD' */

static int32_t IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static int32_t IsDigit(int c) { return c >= '0' && c <= '9'; }

/* ---- Idents ------------------------------------------------------------------------------------- */

static int32_t IdentTaken(Cinema *scene, const char *text) {
  return StrHashLookup(scene->idents, text) || StrHashLookup(scene->uniqueNames, text);
}

/*
** Name_MakeIdent: the item's new ident (the old one, if any, stays the
** caller's): a reference item's "<scene reference>:<target>"; an item
** without a user name its type's name and the scene's counter ("%s%03u");
** a named item a base of its name's letters, digits and "_" (a first
** character that is no letter mapped to a letter), numbered "%s%d" from 1
** when taken.  Raises 0x80000002.
*/
char *Name_MakeIdent(CineItem *item) {
  Cinema *scene = item->slot->scene;
  char text[160];
  if (item->refTarget && item->xref) {
    const char *a = item->xref->ident ? item->xref->ident : "";
    const char *b = item->refTarget->ident ? item->refTarget->ident : "";
    size_t n = strlen(a) + strlen(b) + 2;
    char *ident = (char *)StdAlloc(n);
    snprintf(ident, n, "%s:%s", a, b);
    return ident;
  }
  const char *name = item->userName;
  if (!name || !*name) {
    const char *base = item->slot->type ? item->slot->type->name : "item";
    do {
      scene->identCounter++;
      snprintf(text, sizeof text, "%.120s%03u", base, scene->identCounter);
    } while (IdentTaken(scene, text));
    return StringCopy(text);
  }
  char base[121];
  size_t n = 0;
  signed char first = (signed char)name[0];
  base[n++] = IsAlpha(first) ? (char)first : (char)('A' + (((int)first + 131) % 26 + 26) % 26);
  for (const char *p = name + 1; *p && n < 120; p++)
    if (IsAlpha(*p) || IsDigit(*p) || *p == '_')
      base[n++] = *p;
  base[n] = 0;
  if (!IdentTaken(scene, base))
    return StringCopy(base);
  for (uint32_t i = 1;; i++) {
    snprintf(text, sizeof text, "%s%u", base, i);
    if (!IdentTaken(scene, text))
      return StringCopy(text);
  }
}

/*
** Name_RepairLoaded: the end of a load: every loaded item of the scene whose
** ident is missing or taken by another item gets a fresh one (the old is
** freed), and enters the ident table.  Raises 0x80000002.
*/
void Name_RepairLoaded(Cinema *scene) {
  for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
    for (uint32_t i = 0; slot && i < slot->items.count; i++) {
      CineItem *item = (CineItem *)slot->items.elements[i];
      if (!(item->flags & CINE_ITEM_LOADED))
        continue;
      CineItem *holder = item->ident ? (CineItem *)StrHashLookup(scene->idents, item->ident) : NULL;
      if (holder == item)
        continue;
      if (!item->ident || holder) {
        char *fresh = Name_MakeIdent(item);
        StringFree(item->ident);
        item->ident = fresh;
        item->identHash = 0;
      }
      if (StrHashAdd(scene->idents, item->ident, item, 0) != 1)
        CkptRecover(KXe_OUTOFMEMORY);
    }
  }
}

uint32_t CineItemIdentHash(CineItem *item) {
  if (!item || !item->ident)
    return 0;
  if (!item->identHash)
    item->identHash = HashStringIndex(item->ident);
  return item->identHash;
}

CineItem *CineLookupItemIdent(Cinema *scene, const char *ident) {
  if (!scene || !ident)
    return NULL;
  return (CineItem *)StrHashLookup(scene->idents, ident);
}

/*
** CineItemSetIdentString: the ident in force afterwards.  While importing
** the text only becomes a key of the import map (null is returned); a
** reference item keeps its ident.  Otherwise the text's letters, digits,
** "." and "_" become the ident unless another item has it (or nothing is
** left), which prints a line and keeps the old one.  An item in the scene
** is re-keyed in the ident table: found under the new ident only.  Raises
** 0x80000002 (nothing changed).
*/
const char *CineItemSetIdentString(CineItem *item, const char *ident) {
  CINE_THREAD("CineItemSetIdentString");
  if (!item || !ident)
    return item ? item->ident : NULL;
  Cinema *scene = item->slot->scene;
  if (scene->loading == 2) {
    if (scene->importMap && StrHashAdd(scene->importMap, ident, item, 1) == 0)
      CkptRecover(KXe_OUTOFMEMORY);
    return NULL;
  }
  if (item->refTarget) {
    DBprintf("attempt to set reference ident %s ignored\n", ident);
    return ident;
  }
  size_t n = strlen(ident);
  char *text = (char *)StdAlloc(n + 1);
  size_t k = 0;
  for (size_t i = 0; i < n; i++)
    if (IsAlpha(ident[i]) || IsDigit(ident[i]) || ident[i] == '.' || ident[i] == '_')
      text[k++] = ident[i];
  text[k] = 0;
  if (item->ident && strcmp(item->ident, text) == 0) {
    FreeHeap(text, n + 1);
    return item->ident;
  }
  if (!k || StrHashLookup(scene->idents, text)) {
    DBLprintf(1, "Attempt to set duplicate ident ignored: %s\n", text);
    FreeHeap(text, n + 1);
    return item->ident;
  }
  char *copy = NULL;
  if (CKPT_BEGIN()) {
    FreeHeap(text, n + 1);
    CkptPropagate();
    return NULL;
  }
  copy = StringCopy(text);
  CkptEnd();
  FreeHeap(text, n + 1);
  int32_t registered = item->ident && StrHashLookup(scene->idents, item->ident) == item;
  if (registered) {
    if (StrHashAdd(scene->idents, copy, item, 0) != 1) {
      StringFree(copy);
      CkptRecover(KXe_OUTOFMEMORY);
    }
    StrHashRemove(scene->idents, item->ident);
  }
  StringFree(item->ident);
  item->ident = copy;
  item->identHash = 0;
  return copy;
}

/* ---- Unique names ----------------------------------------------------------------------------- */

/* Name_Forget: the item's cached unique name leaves the table and is freed. */
void Name_Forget(Cinema *scene, CineItem *item) {
  if (!item->uniqueName)
    return;
  if (StrHashLookup(scene->uniqueNames, item->uniqueName) == item)
    StrHashRemove(scene->uniqueNames, item->uniqueName);
  StringFree(item->uniqueName);
  item->uniqueName = NULL;
}

/* Drops the cached unique name (unless locked), clears the scene's flags. */
static void DropName(Cinema *scene, CineItem *item) {
  if (gUniqueLock)
    return;
  Name_Forget(scene, item);
  scene->uniqueComplete = 0;
  scene->nextIndexesValid = 0;
}

static void InvalidateRefs(CineItem *item);

/* Drops a nameless, indexed item's unique name (0x12008), then those of
** the reference items standing for it. */
static void Invalidate(CineItem *item) {
  if (item->userName || item->uniqueIndex == -1)
    return;
  Cinema *scene = item->slot->scene;
  DropName(scene, item);
  item->uniqueIndex = -1;
  Cinema_OutEvent(scene, CINE_EV_ITEM_NAME, item);
  InvalidateRefs(item);
}

static void InvalidateOne(CineItem *ref, void *data) {
  (void)data;
  Invalidate(ref);
}

static void InvalidateRefs(CineItem *item) { Item_EachReference(item, InvalidateOne, NULL); }

void Name_Invalidate(CineItem *item) { Invalidate(item); }

void CineItemInvalidateName(CineItem *item) {
  if (item)
    Invalidate(item);
}

void CineItemLockUniqueName(int32_t flag) { gUniqueLock = flag; }
int32_t CineItemUniqueIndex(CineItem *item) { return item ? item->uniqueIndex : -1; }
void CineItemSetUniqueIndex(CineItem *item, int32_t index) {
  if (item)
    item->uniqueIndex = index;
}

/* The text a unique name is built from, into ds.  Raises. */
static void BaseName(CineItem *item, DString *ds, int32_t top) {
  if (item->userName && *item->userName) {
    DStringSet(ds, item->userName);
    return;
  }
  if (item->refTarget) {
    DStringSet(ds, CineItemUniqueName(item->refTarget));
  } else {
    CineItem *source = CineItemSource(item);
    if (source) {
      BaseName(source, ds, 0);
    } else {
      char buffer[256];
      buffer[0] = 0;
      CinePackageInst *own = item->data ? item->data->ownInst : NULL;
      KxResult code = KXe_NOTIMPL;
      if (own && own->ifc)
        code = ((CinePackageInstMethods *)own->ifc->methods)->SynthName(own->ifc, buffer,
                                                                       (int32_t)sizeof buffer);
      if (KX_SUCCEEDED(code)) {
        DStringSet(ds, buffer);
      } else if (gCine.defaultSynthName) {
        DStringClear(ds);
        if (KX_FAILED(gCine.defaultSynthName(item, ds)))
          DStringSet(ds, item->slot->type ? item->slot->type->name : "");
      } else {
        DStringSet(ds, item->slot->type ? item->slot->type->name : "");
      }
    }
  }
  if (top && item->refTarget) {
    Cinema *target = item->refTarget->slot->scene;
    if (target->rootType != 2) {
      const char *file = CinemaFriendlyFilename(target, 2);
      char *copy = StringCopy(DStringString(ds));
      DSprintf(ds, "%s (%s)", copy, file ? file : "");
      StringFree(copy);
    }
  }
  const char *plain = StringStripRichText(DStringString(ds), 0);
  if (plain && plain != DStringString(ds)) {
    char *copy = StringCopy(plain);
    DStringSet(ds, copy);
    StringFree(copy);
  }
}

/* Tries candidates from index on: the first free one. */
static int32_t FreeIndex(Cinema *scene, const char *base, int32_t index, DString *out) {
  for (;; index++)
    if (!StrHashLookup(scene->uniqueNames, CinemaAppendIndexDS(out, base, index)))
      return index;
}

/*
** CineItemUniqueName: the cached unique name, else (while loading,
** importing, in a batch or remodeling: the ident, uncached) the base name
** with the first free index of the scene's style, cached in the table
** (0x12023).  "*BAD-NULL*" for a null item.  Raises 0x80000002.
*/
const char *CineItemUniqueName(CineItem *item) {
  if (!item)
    return "*BAD-NULL*";
  if (item->uniqueName)
    return item->uniqueName;
  Cinema *scene = item->slot->scene;
  if (scene->loading || scene->batchDepth || scene->remodeling)
    return item->ident;
  DString base, name;
  DStringInit(&base);
  DStringInit(&name);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &base);
  CkptArm1(1, DStringFreeArm, &name);
  BaseName(item, &base, 1);
  const char *b = DStringString(&base);
  if (!b)
    b = "";
  int32_t index = -1;
  if (item->uniqueIndex > 0 &&
      !StrHashLookup(scene->uniqueNames, CinemaAppendIndexDS(&name, b, item->uniqueIndex)))
    index = item->uniqueIndex;
  if (index < 0) {
    if (!scene->nextIndexesValid) {
      StrHash *fresh = StrHashCreate(1);
      if (!fresh)
        CkptRecover(KXe_OUTOFMEMORY);
      StrHashDestroy(scene->nextIndexes);
      scene->nextIndexes = fresh;
      scene->nextIndexesValid = 1;
    }
    intptr_t start = (intptr_t)StrHashLookup(scene->nextIndexes, b);
    index = FreeIndex(scene, b, start > 0 ? (int32_t)start : 1, &name);
    if (StrHashAdd(scene->nextIndexes, b, (void *)(intptr_t)(index + 1), 1) == 0)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  char *copy = StringCopy(DStringString(&name));
  CkptArm1(0, StringFreeArm, copy); /* the table may fail to take it */
  if (StrHashAdd(scene->uniqueNames, copy, item, 1) == 0)
    CkptRecover(KXe_OUTOFMEMORY);
  item->uniqueName = copy;
  item->uniqueIndex = index;
  CkptEnd();
  Cinema_OutEvent(scene, CINE_EV_UNIQUE_NAME, item);
  return item->uniqueName;
}

/* Computes every missing unique name of the scene, in slot order. */
static void CompleteNames(Cinema *scene) {
  if (scene->uniqueComplete)
    return;
  for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
    for (uint32_t i = 0; slot && i < slot->items.count; i++) {
      CineItem *item = (CineItem *)slot->items.elements[i];
      if (!item->uniqueName)
        CineItemUniqueName(item);
    }
  }
  scene->uniqueComplete = 1;
}

CineItem *CineLookupItemUniqueName(Cinema *scene, const char *name) {
  if (!scene || !name)
    return NULL;
  CompleteNames(scene);
  return (CineItem *)StrHashLookup(scene->uniqueNames, name);
}

/* ---- User names ------------------------------------------------------------------------------- */

namespace {
typedef struct NameStep {
  CineItem *item;
  char *other;
} NameStep;
}  // namespace

static void InvalidateInstances(CineItem *item) {
  HyGraph *hg = item->slot->scene->sourceHyGraph;
  int32_t n = hg ? HyGraphRevCount(hg, item) : 0;
  for (int32_t k = 0; k < n; k++)
    Invalidate((CineItem *)HyGraphRevByIndex(hg, item, k));
}

static void NameApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  NameStep *step = (NameStep *)data;
  CineItem *item = step->item;
  Cinema *scene = item->slot->scene;
  Cinema_OutEvent(scene, CINE_EV_ITEM_RENAMING, item);
  char *name = item->userName;
  item->userName = step->other;
  step->other = name;
  DropName(scene, item);
  item->uniqueIndex = -1;
  UndoNewCode(code ? 0 : 1);
  Cinema_OutEvent(scene, CINE_EV_ITEM_NAME, item);
  InvalidateRefs(item);
  InvalidateInstances(item);
}

static void NameFree(void *data, int32_t code) {
  (void)code;
  NameStep *step = (NameStep *)data;
  StringFree(step->other);
  FreeHeap(step, sizeof(NameStep));
}

static void NameUnwind(void *data) { NameFree(data, 0); }

const char *CineItemName(CineItem *item) { return item ? item->userName : NULL; }

/*
** CineItemSetName: sets the user name (empty counts as null), undoably:
** 0x12024, the swap, the unique name dropped (unless locked), 0x12008,
** the names derived from it dropped; the scene marked changed.  Raises
** 0x80000009 when the scene-reference manager refuses, 0x80000002.
*/
void CineItemSetName(CineItem *item, const char *name) {
  CINE_THREAD("CineItemSetName");
  if (!item)
    return;
  Item_ManagerCheck(item, offsetof(CineXRefManager, allowName));
  NameStep *step = (NameStep *)StdAlloc(sizeof(NameStep));
  step->item = item;
  if (name && *name) {
    if (CKPT_BEGIN()) {
      FreeHeap(step, sizeof(NameStep));
      CkptPropagate();
      return;
    }
    step->other = StringCopy(name);
    CkptEnd();
  }
  Cine_ApplyOwned(0, NameApply, step, NameFree, NameUnwind);
  CinemaChanged(item->slot->scene, 1);
}

/* ---- Lookups ----------------------------------------------------------------------------------- */

int32_t CineLookupType(const char *name) {
  CinePackage *package = CinePackageFind(name);
  int32_t code = package ? CinePackageItemType(package) : -1;
  return code > 0 ? code : -1;
}

CineItem *CineItemLookupByNameType(Cinema *scene, const char *name) {
  if (!scene || !name)
    return NULL;
  for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
    for (uint32_t i = 0; slot && i < slot->items.count; i++) {
      CineItem *item = (CineItem *)slot->items.elements[i];
      if (item->userName && strcmp(item->userName, name) == 0)
        return item;
    }
  }
  return NULL;
}

static int32_t IsHex(const char *text) {
  if (!*text)
    return 0;
  for (; *text; text++)
    if (!IsDigit(*text) && !((*text >= 'a' && *text <= 'f') || (*text >= 'A' && *text <= 'F')))
      return 0;
  return 1;
}

/*
** CineLookupItem: by ident, then by unique name, then the legacy
** "type[index]" form; a hexadecimal text prints a failed check and finds
** nothing.  Raises 0x80000002.
*/
CineItem *CineLookupItem(Cinema *scene, const char *text) {
  if (!scene || !text)
    return NULL;
  CineItem *item = CineLookupItemIdent(scene, text);
  if (!item)
    item = CineLookupItemUniqueName(scene, text);
  if (item)
    return item;
  if (IsHex(text)) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ITEM_UNIT, (int)__LINE__,
              "legacy numeric item code ignored:", text);
    return NULL;
  }
  size_t n = strcspn(text, "[/{_.: \t");
  if (text[n] != '[' || n == 0 || n >= 128 || !IsDigit(text[n + 1]))
    return NULL;
  char type[128];
  memcpy(type, text, n);
  type[n] = 0;
  int32_t code = CineLookupType(type);
  if (code <= 0)
    return NULL;
  long index = strtol(text + n + 1, NULL, 10);
  if (index < 0 || index > 0x7FFFFFFFL)
    return NULL;
  return CineItemByIndex(scene, code, (int32_t)index);
}

/* ---- Tags -------------------------------------------------------------------------------------- */

/* The index of the own entry for code, or -(insertion point) - 1. */
static int32_t FindTag(const Ord *tags, uint32_t code) {
  int32_t lo = 0, hi = (int32_t)tags->count;
  while (lo < hi) {
    int32_t mid = (lo + hi) / 2;
    uint32_t c = ((const CineItemTag *)tags->elements[mid])->code;
    if (c == code)
      return mid;
    if (c < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -lo - 1;
}

static CineItemTag *OwnTag(CineItem *item, uint32_t code) {
  if (!item || !item->data)
    return NULL;
  int32_t at = FindTag(&item->data->tags, code);
  return at >= 0 ? (CineItemTag *)item->data->tags.elements[at] : NULL;
}

const char *CineItemGetTag(CineItem *item, uint32_t code) {
  for (; item; item = item->refTarget) {
    CineItemTag *tag = OwnTag(item, code);
    if (tag)
      return tag->value;
  }
  return NULL;
}

int32_t CineItemTestTag(CineItem *item, uint32_t code, const char *value) {
  const char *now = CineItemGetTag(item, code);
  if (!value)
    return now == NULL;
  return now && strcmp(now, value) == 0;
}

static void FreeTagEntry(CineItemTag *tag) {
  if (!tag)
    return;
  StringFree(tag->value);
  FreeHeap(tag, sizeof(CineItemTag));
}

/* The step swaps the item's own entry for the code with the one it holds
** (either may be absent); the events tell what the swap did. */
static void TagApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  CineTagStep *step = (CineTagStep *)data;
  CineItem *item = step->item;
  Ord *tags = &item->data->tags;
  int32_t at = FindTag(tags, step->code);
  CineItemTag *held = step->entry;
  if (held)
    OrdInsertX(tags, held, at >= 0 ? at : -at - 1); /* raises before anything changed */
  CineItemTag *was = NULL;
  if (at >= 0)
    was = (CineItemTag *)OrdRemove(tags, NULL, held ? at + 1 : at);
  step->entry = was;
  UndoNewCode(code ? 0 : 1);
  uint32_t event = was && held ? CINE_EV_TAG_CHANGED : held ? CINE_EV_TAG_ADDED : CINE_EV_TAG_REMOVED;
  Cinema_OutEvent(item->slot->scene, event, item);
}

static void TagFree(void *data, int32_t code) {
  (void)code;
  CineTagStep *step = (CineTagStep *)data;
  FreeTagEntry(step->entry);
  FreeHeap(step, sizeof(CineTagStep));
}

static void TagUnwind(void *data) { TagFree(data, 0); }

/*
** CineItemSetTag: sets (a copy of value) or clears the item's tag,
** undoably (0x12013 added, 0x12014 removed, 0x12012 changed).  Clearing a
** reference item's tag that its target has sets an own null entry that
** hides it.  1; raises 0x80000009 when the manager refuses, 0x80000002.
*/
int32_t CineItemSetTag(CineItem *item, uint32_t code, const char *value) {
  CINE_THREAD("CineItemSetTag");
  if (!item || !item->data)
    return 0;
  Item_ManagerCheck(item, offsetof(CineXRefManager, allowTags));
  CineItemTag *own = OwnTag(item, code);
  int32_t hide = !value && item->refTarget && CineItemGetTag(item->refTarget, code);
  if (!value && !hide && !own)
    return 1;
  if (!value && hide && own && !own->value)
    return 1;
  if (value && own && own->value && strcmp(own->value, value) == 0)
    return 1;
  CineTagStep *step = (CineTagStep *)StdAlloc(sizeof(CineTagStep));
  step->item = item;
  step->code = code;
  if (value || hide) {
    if (CKPT_BEGIN()) {
      TagFree(step, 0);
      CkptPropagate();
      return 0;
    }
    step->entry = (CineItemTag *)StdAlloc(sizeof(CineItemTag));
    step->entry->code = code;
    if (value)
      step->entry->value = StringCopy(value);
    CkptEnd();
  }
  Cine_ApplyOwned(0, TagApply, step, TagFree, TagUnwind);
  return 1;
}

int32_t CineItemLocalNumTags(CineItem *item) {
  return item && item->data ? (int32_t)item->data->tags.count : 0;
}

uint32_t CineItemLocalTagByIndex(CineItem *item, int32_t index, const char **value) {
  if (value)
    *value = NULL;
  if (!item || !item->data || index < 0 || (uint32_t)index >= item->data->tags.count)
    return 0;
  CineItemTag *tag = (CineItemTag *)item->data->tags.elements[index];
  if (value)
    *value = tag->value;
  return tag->code;
}

/* The effective tags: the own list; for a reference item its own valued
** entries, then the target's effective tags without an own entry.  Walks
** them, stopping when fn returns non-zero; the number walked. */
typedef int32_t (*TagVisit)(void *data, uint32_t code, const char *value);

static int32_t EachTag(CineItem *item, TagVisit fn, void *data, CineItem *top) {
  int32_t n = 0;
  const Ord *tags = &item->data->tags;
  for (uint32_t i = 0; i < tags->count; i++) {
    const CineItemTag *tag = (const CineItemTag *)tags->elements[i];
    if (item->refTarget && !tag->value)
      continue;
    int32_t hidden = 0;
    for (CineItem *x = top; x != item && !hidden; x = x->refTarget)
      hidden = OwnTag(x, tag->code) != NULL;
    if (hidden)
      continue;
    n++;
    if (fn(data, tag->code, tag->value))
      return -n;
  }
  if (item->refTarget) {
    int32_t more = EachTag(item->refTarget, fn, data, top);
    if (more < 0)
      return more - n;
    n += more;
  }
  return n;
}

static int32_t CountTag(void *, uint32_t, const char *) { return 0; }

typedef struct TagAt {
  int32_t index;
  uint32_t code;
  const char *value;
} TagAt;

static int32_t PickTag(void *data, uint32_t code, const char *value) {
  TagAt *at = (TagAt *)data;
  if (at->index-- != 0)
    return 0;
  at->code = code;
  at->value = value;
  return 1;
}

int32_t CineItemNumTags(CineItem *item) {
  return item && item->data ? EachTag(item, CountTag, NULL, item) : 0;
}

uint32_t CineItemTagByIndex(CineItem *item, int32_t index, const char **value) {
  if (value)
    *value = NULL;
  if (!item || !item->data || index < 0)
    return 0;
  TagAt at = {index, 0, NULL};
  if (EachTag(item, PickTag, &at, item) >= 0)
    return 0;
  if (value)
    *value = at.value;
  return at.code;
}

/* CineItemSetUIHidden: tag 'UIHD' set to "" / cleared, each change
** announced with 0x12026.  Raises as CineItemSetTag. */
void CineItemSetUIHidden(CineItem *item, int32_t hidden) {
  if (!item)
    return;
  int32_t now = CineItemGetTag(item, TAG_UIHIDDEN) != NULL;
  if (!hidden == !now)
    return;
  CineItemSetTag(item, TAG_UIHIDDEN, hidden ? "" : NULL);
  Cinema_OutEvent(item->slot->scene, CINE_EV_ITEM_UIHIDDEN, item);
}

int32_t CineItemUIHidden(CineItem *item) {
  return item && CineItemGetTag(item, TAG_UIHIDDEN) != NULL;
}
