/*
** Channel-modifier types: the registry of types other libraries define
** with ChannelModDefineType, the exported queries over channel-modify
** items and their operations, and the front end's hooks.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/tempbuf.h>

#include "chanmod/chanmodint.h"

static int CompareTypes(const void *a, const void *b) {
  int32_t x = ((const ChannelModType *)a)->typeCode, y = ((const ChannelModType *)b)->typeCode;
  return x < y ? -1 : x > y;
}

ChannelModType *ChanMod_FindType(int32_t typeCode) {
  if (!gChanMod.types.count)
    return NULL;
  for (uint32_t i = 0; i < gChanMod.types.count; i++) {
    ChannelModType *t = (ChannelModType *)gChanMod.types.elements[i];
    if (t->typeCode == typeCode)
      return t;
    if (t->typeCode > typeCode)
      break;
  }
  return NULL;
}

static void FreeType(ChannelModType *type) {
  if (type->name)
    FreeHeap(type->name, strlen(type->name) + 1);
  FreeHeap(type, sizeof(ChannelModType));
}

void ChanMod_FreeTypes(void) {
  for (uint32_t i = 0; i < gChanMod.types.count; i++)
    FreeType((ChannelModType *)gChanMod.types.elements[i]);
  OrdFree(&gChanMod.types);
  OrdInit(&gChanMod.types);
}

static void FreeTypeArm(void *type) { FreeType((ChannelModType *)type); }

/*
** ChannelModDefineType: registers the type code with the caller's
** callback table (kept by pointer) and a copy of name, in type-code order;
** the channel-modify type list is rebuilt on its next use.  A second
** registration of a code adds a second record.  Raises 0x80000002.
*/
void ChannelModDefineType(int32_t typeCode, const ChannelModCallbacks *callbacks, const char *name) {
  if (gChanMod.typeList)
    CineTypeListInvalidate(gChanMod.typeList);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ChannelModType *type = (ChannelModType *)StdAlloc(sizeof(ChannelModType));
  CkptArm1(0, FreeTypeArm, type);
  type->name = StringCopy(name);
  type->callbacks = callbacks;
  type->typeCode = typeCode;
  OrdInsert(&gChanMod.types, type, CompareTypes);
  CkptEnd();
}

/* ---- Operations ------------------------------------------------------------------------------ */

/* The "operation" hints of the package named like the type, or null. */
static const TextHint *OperationHints(int32_t typeCode) {
  const char *name = CineTypeName(typeCode);
  CinePackage *package = name ? CinePackageFind(name) : NULL;
  return package ? CineItemPackageChannelHints(package, "operation") : NULL;
}

static int32_t HintCount(const TextHint *hints) {
  int32_t n = 0;
  while (hints && hints[n].name)
    n++;
  return n;
}

static int32_t IsModifyItem(CineItem *item) { return item && CineItemTestType(item, CHANMOD_TYPE_MODIFY); }

/*
** ChannelModCreate: a new item of the type in the current scene, its
** created callback called and the named operation (a hint text of the
** type's "operation" channel) stored in the setup action; null when there
** is no current scene, which is always so in this deliverable.  Raises the
** creation's failures.
*/
CineItem *ChannelModCreate(int32_t typeCode, const char *operation) {
  Cinema *scene = FrameCurrentCinema();
  if (!scene)
    return NULL;
  ChannelModType *type = ChanMod_FindType(typeCode);
  int32_t index = -1;
  if (operation) {
    const TextHint *hints = OperationHints(typeCode);
    for (int32_t i = 0; hints && hints[i].name && index < 0; i++) {
      const char *user = ArgTypeOptionUserName(hints[i].name);
      if (strcmp(hints[i].name, operation) == 0 || (user && strcmp(user, operation) == 0))
        index = i;
    }
  }
  CineItem *item = CineItemCreate(scene, typeCode);
  if (item && type && type->callbacks && type->callbacks->created)
    type->callbacks->created(item, index);
  int32_t channel = item ? CineItemLookupChannel(item, "operation") : -1;
  if (index != -1 && channel >= 0)
    CineActionSetValueInt(CineActionGetDefault(scene, CINE_ACTION_SETUP), item, channel, index, 0.0,
                          0x100);
  return item;
}

/* ChannelModTypeCount: over the sub-types of type 54, one entry per
** operation hint, or one for a type without operations. */
int32_t ChannelModTypeCount(void) {
  int32_t total = 0, n = CineSubTypeCount(CHANMOD_TYPE_MODIFY);
  for (int32_t i = 0; i < n; i++) {
    const char *name = CineSubTypeName(CHANMOD_TYPE_MODIFY, i);
    int32_t ops = name ? HintCount(OperationHints(CineLookupType(name))) : 0;
    total += ops ? ops : 1;
  }
  return total;
}

/* ChannelModTypeNameByIndex: the index-th entry of ChannelModTypeCount's
** order: "type:operation" (in a rolling buffer) or the type name; null past
** the end.  No user names exist here, so userNames changes nothing. */
const char *ChannelModTypeNameByIndex(int32_t index, int32_t userNames) {
  (void)userNames;
  int32_t n = CineSubTypeCount(CHANMOD_TYPE_MODIFY);
  for (int32_t i = 0; i < n && index >= 0; i++) {
    const char *name = CineSubTypeName(CHANMOD_TYPE_MODIFY, i);
    const TextHint *hints = name ? OperationHints(CineLookupType(name)) : NULL;
    int32_t ops = HintCount(hints);
    if (!ops) {
      if (index == 0)
        return name;
      index--;
      continue;
    }
    if (index < ops) {
      char *out = (char *)RollBuf(256);
      if (!out)
        return NULL;
      snprintf(out, 256, "%s:%s", name, hints[index].name);
      return out;
    }
    index -= ops;
  }
  return NULL;
}

/* ChannelModOpCount: the number of "operation" hints; 0 when the type has
** no name, package or hints. */
int32_t ChannelModOpCount(int32_t typeCode) { return HintCount(OperationHints(typeCode)); }

/* ChannelModOpByIndex, ChannelModOpHintByIndex: the index-th hint text
** (no option user names exist here); "error" when missing. */
const char *ChannelModOpHintByIndex(int32_t typeCode, int32_t index) {
  const TextHint *hints = OperationHints(typeCode);
  if (!hints || index < 0 || index >= HintCount(hints))
    return "error";
  return hints[index].name;
}

const char *ChannelModOpByIndex(int32_t typeCode, int32_t index) {
  const char *text = ChannelModOpHintByIndex(typeCode, index);
  const char *user = strcmp(text, "error") != 0 ? ArgTypeOptionUserName(text) : NULL;
  return user ? user : text;
}

/* ChannelModOpHintUserName: the option user name, else fallback (always
** fallback here). */
const char *ChannelModOpHintUserName(const char *typeName, const char *fallback) {
  const char *user = ArgTypeOptionUserName(typeName);
  return user ? user : fallback;
}

/* ChannelModOp: the item's operation in the current action at time 0; -1
** for other items or without a current scene (always so here). */
int32_t ChannelModOp(CineItem *item) {
  Cinema *scene = FrameCurrentCinema();
  if (!IsModifyItem(item) || !scene)
    return -1;
  int32_t channel = CineItemLookupChannel(item, "operation");
  if (channel < 0)
    return -1;
  return CineActionValueInt(CineActionGetDefault(scene, CINE_ACTION_EDIT), item, channel, 0.0);
}

/* ChannelModName, ChannelModID: the type name / code of a channel-modify
** item; null / -1 for other items. */
const char *ChannelModName(CineItem *item) { return IsModifyItem(item) ? CineTypeName(CineItemType(item)) : NULL; }

int32_t ChannelModID(CineItem *item) { return IsModifyItem(item) ? CineItemType(item) : -1; }

/* ---- The front end's hooks --------------------------------------------------------------------- */

/* ChanModDraw: the type's draw callback when a view draws (never here). */
void ChanModDraw(void *view, CineItem *item, int32_t flags) {
  if (!gChanMod.types.count || !FrameCurrentCinema() || !View3DItemDraw())
    return;
  ChannelModType *type = ChanMod_FindType(CineItemType(item));
  if (type && type->callbacks && type->callbacks->draw)
    type->callbacks->draw(NULL, view, item, flags);
}

static XObject EmptyModel(void) { return NULL; }

/* ChanModVModel: the type's view model, else the default one (null here);
** null with an empty registry. */
XObject ChanModVModel(CineItem *item, int32_t mode) {
  if (!gChanMod.types.count)
    return NULL;
  ChannelModType *type = item ? ChanMod_FindType(CineItemType(item)) : NULL;
  XObject model = type && type->callbacks && type->callbacks->viewModel
                      ? type->callbacks->viewModel(NULL, item, mode)
                      : NULL;
  return model ? model : VModelCreate(NULL, mode, (void *)EmptyModel, NULL);
}

/* ChanModLoad: the type's load callback. */
void ChanModLoad(CineItem *item) {
  if (!gChanMod.types.count || !item)
    return;
  ChannelModType *type = ChanMod_FindType(CineItemType(item));
  if (type && type->callbacks && type->callbacks->load)
    type->callbacks->load(item);
}
