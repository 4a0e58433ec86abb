/*
** Item channels: the channel table of an item and its index arithmetic,
** lookups by name, the queries on one channel and the user channels.
**
** The index space of an item runs over the root super type's channels,
** each package down to the own type, the added packages (oldest first) and
** the user channels; -1 is no channel.  A type's table is shared (counted)
** by the items that carry nothing beyond the type; any other item has a
** private table.  Tables are dropped when packages or user channels change
** and rebuilt on the next query.
**
** The edits of user channels beyond adding, removing and renaming, the
** channel shifts, references, resolution and the flat numbering of a
** scene are in chanedit.cpp.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/heap.h>

#include "item/itemint.h"

/* ---- Tables --------------------------------------------------------------------------------------- */

void Chan_ReleaseTable(void *p) {
  CineChanTable *table = (CineChanTable *)p;
  if (!table || --table->refs > 0)
    return;
  OrdFree(&table->defs);
  FreeHeap(table, sizeof(CineChanTable));
}

static void TableFreeArm(void *table) {
  CineChanTable *t = (CineChanTable *)table;
  OrdFree(&t->defs);
  FreeHeap(t, sizeof(CineChanTable));
}

static CineChanTable *NewTable(void) {
  CineChanTable *table = (CineChanTable *)StdAlloc(sizeof(CineChanTable));
  table->refs = 1;
  return table;
}

static void AppendAll(Ord *to, const Ord *from) {
  for (uint32_t i = 0; i < from->count; i++)
    OrdAppend(to, from->elements[i]);
}

/* The type table of a type package: its super type's, then its own
** channels.  A package that cannot be initialised raises 0x80000017. */
static CineChanTable *TypeTable(CinePackage *type) {
  if (type->typeChanTable)
    return (CineChanTable *)type->typeChanTable;
  if (!Package_Init(type))
    DB_CHECK_FAILED(ITEM_UNIT, KXe_NOTFOUND, "", "");
  CineChanTable *super = type->super ? TypeTable(type->super) : NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineChanTable *table = NewTable();
  CkptArm1(0, TableFreeArm, table);
  if (super)
    AppendAll(&table->defs, &super->defs);
  AppendAll(&table->defs, &type->channels);
  CkptEnd();
  type->typeChanTable = table;
  return table;
}

/* Chan_Table: the item's table, built on first use.  Raises 0x80000017
** for a type that failed, 0x80000002. */
static CineChanTable *Chan_Table(CineItem *item) {
  CineItemData *data = item->data;
  if (data->chanTable)
    return (CineChanTable *)data->chanTable;
  CineChanTable *base = TypeTable(item->slot->type);
  int32_t added = data->ownInst && data->insts.head != &data->ownInst->node;
  if (!added && !data->userChannels.count) {
    base->refs++;
    data->chanTable = base;
    return base;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineChanTable *table = NewTable();
  CkptArm1(0, TableFreeArm, table);
  AppendAll(&table->defs, &base->defs);
  /* The added packages, oldest (next to the own type's instance) first. */
  if (data->ownInst)
    for (ENode *n = data->ownInst->node.pred; n->pred; n = n->pred)
      AppendAll(&table->defs, &((CinePackageInst *)n)->package->channels);
  AppendAll(&table->defs, &data->userChannels);
  CkptEnd();
  data->chanTable = table;
  return table;
}

/* The table, or null when it cannot be built (the failure is absorbed). */
static CineChanTable *TableOrNull(CineItem *item) {
  if (!item || !item->data || !item->slot || !item->slot->type)
    return NULL;
  if (item->data->chanTable)
    return (CineChanTable *)item->data->chanTable;
  CineChanTable *table = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  table = Chan_Table(item);
  CkptEnd();
  return table;
}

int32_t CineChannelCount(CineItem *item) {
  CineChanTable *table = TableOrNull(item);
  return table ? (int32_t)table->defs.count : 0;
}

CineChannelDef *Item_Chan(CineItem *item, int32_t index) {
  CineChanTable *table = TableOrNull(item);
  if (!table || index < 0 || (uint32_t)index >= table->defs.count)
    return NULL;
  return (CineChannelDef *)table->defs.elements[index];
}

int32_t CineUserChannelCount(CineItem *item) {
  return item && item->data ? (int32_t)item->data->userChannels.count : 0;
}

/* The user-channel position of index, or -1 for a package channel. */
int32_t Chan_UserPosition(CineItem *item, int32_t index) {
  int32_t count = CineChannelCount(item);
  int32_t users = CineUserChannelCount(item);
  if (index < count - users || index >= count)
    return -1;
  return index - (count - users);
}

/* ---- Queries ------------------------------------------------------------------------------------ */

const char *CineChannelName(CineItem *item, int32_t index) {
  CineChannelDef *def = Item_Chan(item, index);
  return def ? def->name : NULL;
}

int32_t CineChannelType(CineItem *item, int32_t index) {
  CineChannelDef *def = Item_Chan(item, index);
  return def ? def->kind : 0;
}

int32_t CineChannelIsInternal(CineItem *item, int32_t index) {
  CineChannelDef *def = Item_Chan(item, index);
  return def ? def->internal : 0;
}

/* The package whose channels hold the index, null for user channels. */
CinePackage *CineChannelPackage(CineItem *item, int32_t index) {
  CineChannelDef *def = Item_Chan(item, index);
  return def ? def->package : NULL;
}

int32_t CineChannelVectorSize(int32_t mode) {
  static const int32_t kSizes[7] = {1, 2, 3, 3, 4, 2, 3};
  return mode >= 0 && mode < 7 ? kSizes[mode] : 0;
}

/* The vector mode; *position: the channel's place within its vector. */
int32_t CineChannelVectorMode(CineItem *item, int32_t index, int32_t *position) {
  CineChannelDef *def = Item_Chan(item, index);
  if (position)
    *position = 0;
  if (!def)
    return 0;
  if (position && def->vectorMode) {
    /* The first component is the nearest one before with the same base. */
    int32_t first = index;
    while (first > 0) {
      CineChannelDef *prev = Item_Chan(item, first - 1);
      if (!prev || prev->package != def->package || prev->vectorBase != def->vectorBase ||
          prev->vectorMode != def->vectorMode)
        break;
      first--;
    }
    *position = index - first;
  }
  return def->vectorMode;
}

/* Mode 2: all channels; mode 0 on a vector: its first component and size;
** otherwise the index alone. */
int32_t Item_ChanRange(CineItem *item, int32_t index, int32_t mode, int32_t *count) {
  if (mode == 2) {
    if (count)
      *count = CineChannelCount(item);
    return 0;
  }
  if (count)
    *count = 1;
  int32_t position = 0;
  int32_t vector = CineChannelVectorMode(item, index, &position);
  if (mode == 0 && vector) {
    if (count)
      *count = CineChannelVectorSize(vector);
    return index - position;
  }
  return index;
}

/* The index of the package's first channel, -1 when the item lacks it. */
int32_t CineItemPackageStartIndex(CineItem *item, CinePackage *package) {
  if (!item || !item->data || !package)
    return -1;
  int32_t start = 0;
  /* Index order: the type chain from its tail, then the added packages
  ** from the oldest. */
  EList *insts = &item->data->insts;
  for (ENode *n = insts->tailPred; n->pred; n = n->pred) {
    CinePackageInst *inst = (CinePackageInst *)n;
    if (inst->package == package)
      return start;
    start += (int32_t)inst->package->channels.count;
  }
  return -1;
}

double CineChannelGetDefault(CineItem *item, int32_t index) {
  CineChannelDef *def = Item_Chan(item, index);
  if (!def)
    return 0.0;
  return def->kind == 2 ? def->defDouble : (double)def->defInt;
}

const TextHint *CineChannelIntHintBase(CineItem *item, int32_t index) {
  CineChannelDef *def = Item_Chan(item, index);
  return def ? def->intHints : NULL;
}

const TextHint *CineChannelIntHintUser(CineItem *item, int32_t index) {
  CineChannelDef *def = Item_Chan(item, index);
  return def ? def->userHints : NULL;
}

/* ---- Types, information and hints ----------------------------------------------------------------- */

/* The storage type of integer and floating channels, the second type of
** value-object channels, null for gradients and others. */
ExoType *CineChannelStorageType(CineItem *item, int32_t index) {
  CineChannelDef *def = Item_Chan(item, index);
  if (!def)
    return NULL;
  if (!def->second) {
    int32_t s = ChannelDef_StorageClass(def->type);
    return s == EXO_STORE_INT || s == EXO_STORE_FLOAT ? def->type : NULL;
  }
  return def->kind == CINE_KIND_GRADIENT ? NULL : def->second;
}

/* The value type a channel evaluates to: "gradstack" for gradients, else
** the storage type. */
ExoType *CineChannelEvalType(CineItem *item, int32_t index) {
  CineChannelDef *def = Item_Chan(item, index);
  if (!def)
    return NULL;
  return def->kind == CINE_KIND_GRADIENT ? ExoTypeLookup(0, "gradstack") : def->type;
}

/* 1 for a gradient, with the input (second type) and output (storage
** type) codes; else 0. */
int32_t CineChannelGradient(CineItem *item, int32_t index, int32_t *input, int32_t *output) {
  CineChannelDef *def = Item_Chan(item, index);
  if (!def || def->kind != CINE_KIND_GRADIENT || !def->second || !def->type)
    return 0;
  if (input)
    *input = def->second->code;
  if (output)
    *output = def->type->code;
  return 1;
}

/* The scene-owned hint tables: entries behind a hidden head entry whose
** value is the allocation's entry count; the texts are owned. */
TextHint *Chan_SceneHints(Cinema *scene, int32_t list, int32_t entries) {
  OrdIncrementMax(&scene->hintTables[list], 1);
  TextHint *block = (TextHint *)StdAlloc(sizeof(TextHint) * (size_t)(entries + 1));
  memset(block, 0, sizeof(TextHint) * (size_t)(entries + 1));
  block[0].value = entries + 1;
  OrdAppend(&scene->hintTables[list], block + 1);
  return block + 1;
}

void Chan_FreeSceneHints(Cinema *scene) {
  for (int32_t h = 0; h < 3; h++) {
    Ord *list = &scene->hintTables[h];
    for (uint32_t i = 0; i < list->count; i++) {
      TextHint *table = (TextHint *)list->elements[i];
      for (int32_t e = 0; e < table[-1].value - 1 && table[e].name; e++)
        StringFree((char *)table[e].name);
      FreeHeap(table - 1, sizeof(TextHint) * (size_t)table[-1].value);
    }
    OrdFree(list);
  }
}

static int32_t HintCount(const TextHint *table) {
  int32_t n = 0;
  while (table && table[n].name)
    n++;
  return n;
}

static void CopyHints(TextHint *to, const TextHint *from, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    to[i].value = from[i].value;
    to[i].name = StringCopy(from[i].name);
  }
}

/* The integer hints without user hints; else the merged table (integer
** hints, then user hints, ended by {-1, null}), built once and cached in
** the channel.  A user channel's table belongs to its scene, a package
** channel's to its record.  Null when it cannot be built. */
static TextHint *BuildMerged(CineItem *item, CineChannelDef *def) {
  int32_t a = HintCount(def->intHints), b = HintCount(def->userHints);
  TextHint *table;
  if (def->package) {
    table = (TextHint *)StdAlloc(sizeof(TextHint) * (size_t)(a + b + 2)) + 1;
    memset(table - 1, 0, sizeof(TextHint) * (size_t)(a + b + 2));
    table[-1].value = a + b + 2;
    def->mergedOwned = 1;
  } else {
    table = Chan_SceneHints(item->slot->scene, CINE_HINTS_MERGED, a + b + 1);
  }
  def->mergedHints = table;
  CopyHints(table, def->intHints, a);
  CopyHints(table + a, def->userHints, b);
  table[a + b].value = -1;
  table[a + b].name = NULL;
  return table;
}

const TextHint *CineChannelIntHintRaw(CineItem *item, int32_t index) {
  CineChannelDef *def = Item_Chan(item, index);
  if (!def)
    return NULL;
  if (!def->userHints)
    return def->intHints;
  if (def->mergedHints)
    return def->mergedHints;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return def->mergedHints;
  }
  BuildMerged(item, def);
  CkptEnd();
  return def->mergedHints;
}

/* Frees a merged table a package channel's record owns. */
void Chan_FreeOwnedHints(CineChannelDef *def) {
  if (!def->mergedOwned || !def->mergedHints)
    return;
  TextHint *table = def->mergedHints;
  for (int32_t e = 0; table[e].name; e++)
    StringFree((char *)table[e].name);
  FreeHeap(table - 1, sizeof(TextHint) * (size_t)table[-1].value);
  def->mergedHints = NULL;
  def->mergedOwned = 0;
}

/* The information record of a channel: 1, or 0 (record zeroed) without one. */
int32_t CineChannelGetInfo(CineItem *item, int32_t index, CineChannelInfo *info) {
  if (!info)
    return 0;
  memset(info, 0, sizeof *info);
  CineChannelDef *def = Item_Chan(item, index);
  if (!def)
    return 0;
  info->item = item;
  info->index = index;
  info->name = def->name;
  info->kind = def->kind;
  info->vectorMode = CineChannelVectorMode(item, index, &info->position);
  info->evalType = CineChannelEvalType(item, index);
  switch (def->kind) {
    case CINE_KIND_INT:
      info->valueType = def->type;
      info->hints = CineChannelIntHintRaw(item, index);
      info->defInt = def->defInt;
      break;
    case CINE_KIND_FLOAT:
      info->valueType = def->type;
      info->hints = CineChannelIntHintRaw(item, index);
      info->defFloat = (float)def->defDouble;
      break;
    case CINE_KIND_GRADIENT:
      CineChannelGradient(item, index, &info->gradInput, &info->gradOutput);
      info->defFloat = (float)def->defDouble;
      break;
    case CINE_KIND_OBJECT:
      info->valueType = def->second;
      break;
    default:
      break;
  }
  return 1;
}

/* ---- Channels shared by two items ----------------------------------------------------------------- */

/* The previous instance in index order (from the tail), or null. */
static CinePackageInst *NextInOrder(ENode *n) {
  return n && n->pred && n->pred->pred ? (CinePackageInst *)n->pred : NULL;
}

static CinePackageInst *FirstInOrder(CineItem *item) {
  EList *insts = &item->data->insts;
  return insts->tailPred->pred ? (CinePackageInst *)insts->tailPred : NULL;
}

/* The channel count of the leading packages both items carry in the same
** index order. */
int32_t CineItemCommonChannels(CineItem *item, CineItem *other) {
  if (!item || !other || !item->data || !other->data)
    return 0;
  int32_t n = 0;
  CinePackageInst *a = FirstInOrder(item), *b = FirstInOrder(other);
  for (; a && b && a->package == b->package; a = NextInOrder(&a->node), b = NextInOrder(&b->node))
    n += (int32_t)a->package->channels.count;
  return n;
}

/* 1 when the channel is the same on both items: inside their common
** leading packages, or a user channel the other item has at the same index
** with the same storage type code and name. */
int32_t CineChannelIsCommon(CineItem *item, int32_t index, CineItem *other) {
  CineChannelDef *def = Item_Chan(item, index);
  if (!def || !other)
    return 0;
  if (index < CineItemCommonChannels(item, other))
    return 1;
  if (Chan_UserPosition(item, index) < 0 || Chan_UserPosition(other, index) < 0)
    return 0;
  CineChannelDef *o = Item_Chan(other, index);
  return o && o->type && def->type && o->type->code == def->type->code &&
         strcmp(o->name, def->name) == 0;
}

/* The index of the same channel on the other item: a type channel keeps its
** index between items of one type; a package channel is found at the other
** item's start of that package; a user channel by name; -1 when the other
** item lacks it. */
int32_t CineItemMatchChannelIndex(CineItem *item, int32_t index, CineItem *other) {
  CineChannelDef *def = Item_Chan(item, index);
  if (!def || !other || !other->data)
    return -1;
  if (item->slot->type == other->slot->type) {
    CineChanTable *type = (CineChanTable *)item->slot->type->typeChanTable;
    if (type && (uint32_t)index < type->defs.count)
      return index;
  }
  if (def->package) {
    int32_t start = CineItemPackageStartIndex(item, def->package);
    int32_t there = CineItemPackageStartIndex(other, def->package);
    return start < 0 || there < 0 ? -1 : there + index - start;
  }
  return CineItemLookupUserChannel(other, def->name);
}

/* ---- Lookups by name ------------------------------------------------------------------------------ */

static int32_t gTraceLookups;

int32_t PerformanceKillerCineLookupChannel(int32_t on) {
  int32_t old = gTraceLookups;
  gTraceLookups = on;
  return old;
}

static void Trace(const char *where) {
  if (gTraceLookups)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ITEM_UNIT, (int)__LINE__, "SLOW:", where);
}

int32_t CineItemLookupChannel(CineItem *item, const char *name) {
  Trace("CineItemLookupChannel");
  CineChanTable *table = TableOrNull(item);
  if (!table || !name)
    return -1;
  for (uint32_t i = 0; i < table->defs.count; i++)
    if (strcmp(((CineChannelDef *)table->defs.elements[i])->name, name) == 0)
      return (int32_t)i;
  return -1;
}

int32_t CineItemLookupUserChannel(CineItem *item, const char *name) {
  Trace("CineItemLookupUserChannel");
  if (!item || !item->data || !name)
    return -1;
  const Ord *users = &item->data->userChannels;
  for (uint32_t u = 0; u < users->count; u++)
    if (strcmp(((CineChannelDef *)users->elements[u])->name, name) == 0)
      return CineChannelCount(item) - (int32_t)users->count + (int32_t)u;
  return -1;
}

/*
** CineChannelUniqueNameDS: 0 when no channel of the item has the name (ds
** untouched); else ds becomes the name followed by the first of 1, 2, 3
** ... that no channel has, and 1.  Raises 0x80000002.
*/
int32_t CineChannelUniqueNameDS(CineItem *item, const char *name, DString *ds) {
  if (!name || CineItemLookupChannel(item, name) < 0)
    return 0;
  for (uint32_t i = 1;; i++) {
    DSprintf(ds, "%s%u", name, i);
    if (CineItemLookupChannel(item, DStringString(ds)) < 0)
      return 1;
  }
}

/* CineChannelUniqueNameN: as the DS form into a buffer of size bytes; a
** name that does not fit gives 0x8000001e and an empty buffer.  1, 0 or
** the failure. */
int32_t CineChannelUniqueNameN(CineItem *item, const char *name, char *buffer, int32_t size) {
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  int32_t found = CineChannelUniqueNameDS(item, name, &ds);
  int32_t result = found;
  if (found) {
    KxResult code = buffer ? DStringGetRC(&ds, buffer, size) : KXe_BADARG;
    if (KX_FAILED(code)) {
      if (buffer && size > 0)
        buffer[0] = 0;
      result = code;
    }
  }
  CkptEnd();
  return result;
}

/* CineChannelUniqueName: the form without a size; the buffer is taken to
** hold the name and 11 more bytes. */
int32_t CineChannelUniqueName(CineItem *item, const char *name, char *buffer) {
  if (!name)
    return 0;
  return CineChannelUniqueNameN(item, name, buffer, (int32_t)strlen(name) + 12);
}

static int32_t NameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_';
}

/* CineChannelNameVerifyDS: ds holds the name's letters, digits, "." and
** "_" (a multi-byte character is dropped whole); 1 when nothing was
** dropped.  Raises 0x80000002. */
int32_t CineChannelNameVerifyDS(const char *name, DString *ds) {
  DStringClear(ds);
  int32_t kept = 1, at = 0; /* the length kept, so a long name costs linear time */
  for (const unsigned char *p = (const unsigned char *)(name ? name : ""); *p; p++) {
    if (NameChar(*p))
      DStringSetChar(ds, at++, *p);
    else
      kept = 0;
  }
  DStringSetChar(ds, at, 0);
  return kept;
}

/* CineChannelNameVerifyN: the same into a buffer of size bytes (cut to
** fit; 0 when cut). */
int32_t CineChannelNameVerifyN(const char *name, char *buffer, int32_t size) {
  if (!buffer || size <= 0)
    return 0;
  int32_t n = 0, kept = 1;
  for (const unsigned char *p = (const unsigned char *)(name ? name : ""); *p; p++) {
    if (!NameChar(*p)) {
      kept = 0;
    } else if (n < size - 1) {
      buffer[n++] = (char)*p;
    } else {
      kept = 0;
    }
  }
  buffer[n] = 0;
  return kept;
}

/* CineChannelNameVerify: the form without a size writes at most as many
** bytes as the name has, plus the terminator. */
int32_t CineChannelNameVerify(const char *name, char *buffer) {
  return CineChannelNameVerifyN(name, buffer, (int32_t)strlen(name ? name : "") + 1);
}

/* ---- User channels -------------------------------------------------------------------------------- */

/* Vector bases of the user channels, in one pass. */
void Chan_RecomputeBases(Ord *users) {
  int32_t base = 0, left = 0;
  for (uint32_t u = 0; u < users->count; u++) {
    CineChannelDef *def = (CineChannelDef *)users->elements[u];
    if (!def->vectorMode) {
      def->vectorBase = (int32_t)u;
      left = 0;
      continue;
    }
    if (left == 0) {
      base = (int32_t)u;
      left = CineChannelVectorSize(def->vectorMode);
    }
    def->vectorBase = base;
    left--;
  }
}

static void UserApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  CineUserChanStep *step = (CineUserChanStep *)data;
  CineItem *item = step->item;
  Cinema *scene = item->slot->scene;
  Ord *users = &item->data->userChannels;
  int32_t in = step->removal ? code == 1 : code == 0;
  Cinema_OutEvent(scene, CINE_EV_BATCH_BEGIN, scene);
  if (in) {
    for (uint32_t i = 0; i < step->records.count; i++)
      OrdInsertX(users, step->records.elements[i], step->at + (int32_t)i);
    step->records.count = 0;
  } else {
    /* The step's array has room for count records (reserved). */
    uint32_t n = 0;
    while (n < (uint32_t)step->count && (uint32_t)step->at < users->count)
      step->records.elements[n++] = OrdRemove(users, NULL, step->at);
    step->records.count = n;
  }
  Chan_RecomputeBases(users);
  Item_DropChannelTable(item);
  UndoNewCode(code ? 0 : 1);
  Cinema_OutEvent(scene, in ? CINE_EV_CHANNELS_ADDED : CINE_EV_CHANNELS_REMOVED, item);
  Cinema_OutEvent(scene, CINE_EV_BATCH_END, scene);
}

static void FreeRecords(Ord *records) {
  for (uint32_t i = 0; i < records->count; i++)
    ChannelDef_Free((CineChannelDef *)records->elements[i]);
  OrdFree(records);
}

static void UserFree(void *data, int32_t code) {
  (void)code;
  CineUserChanStep *step = (CineUserChanStep *)data;
  FreeRecords(&step->records); /* empty while the records are the item's */
  FreeHeap(step, sizeof(CineUserChanStep));
}

static void UserUnwind(void *data) { UserFree(data, 0); }

static void UserDropArm(void *step) {
  if (step)
    UserFree(step, 0);
}

static void RecordsFreeArm(void *records) { FreeRecords((Ord *)records); }

/* Adds copies of the records as user channels of one item, undoably. */
void Chan_AddRecords(CineItem *item, const Ord *records) {
  CineUserChanStep *step = (CineUserChanStep *)StdAlloc(sizeof(CineUserChanStep));
  if (CKPT_BEGIN()) {
    FreeHeap(step, sizeof(CineUserChanStep));
    CkptPropagate();
    return;
  }
  CkptArm1(0, RecordsFreeArm, &step->records);
  OrdSetMax(&step->records, records->count); /* so that no copy is made without its place */
  for (uint32_t i = 0; i < records->count; i++)
    OrdAppend(&step->records, ChannelDef_Copy((const CineChannelDef *)records->elements[i], NULL));
  /* Room for the records in the item's list, so that the apply cannot fail
  ** half-way. */
  for (uint32_t i = 0; i < records->count; i++)
    OrdAppend(&item->data->userChannels, NULL);
  item->data->userChannels.count -= records->count;
  step->item = item;
  step->at = (int32_t)item->data->userChannels.count;
  step->count = (int32_t)records->count;
  CkptEnd();
  Cine_ApplyOwned(0, UserApply, step, UserFree, UserUnwind);
  CinemaChanged(item->slot->scene, 1);
}

/* Chan_OverGroup: see itemint.h. */
void Chan_OverGroup(CineItem *item, ChanGroupFn fn, const void *arg) {
  Ord group;
  OrdInit(&group);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Cine_OrdFreeArm, &group);
  Item_InstanceGroup(item, &group);
  for (uint32_t i = 0; i < group.count; i++)
    fn((CineItem *)group.elements[i], arg);
  CkptEnd();
}

static void AddEach(CineItem *one, const void *records) { Chan_AddRecords(one, (const Ord *)records); }

/*
** CineItemAddChannel: user channels from the tag list (as for
** CinePackageAddChannel), appended on every item of the instance group,
** undoably (0x12000, 0x12006, 0x12011; 0x12015 on undo).  1, or 0 when the
** list failed or an item of the group failed (its failure is raised).
*/
int32_t CineItemAddChannel(CineItem *item, int tag, ...) {
  CINE_THREAD("CineItemAddChannel");
  if (!item || !item->data)
    return 0;
  Ord parsed;
  OrdInit(&parsed);
  va_list args;
  va_start(args, tag);
  int32_t ok = Package_ParseChannelsV(&parsed, tag, args);
  va_end(args);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, RecordsFreeArm, &parsed);
  if (ok && parsed.count)
    Chan_OverGroup(item, AddEach, &parsed);
  CkptEnd();
  return ok;
}

/* Takes count user channels from position at out of one item, undoably:
** their stored values purged, their channel-graph nodes deleted, the
** following channels shifted down with their links. */
static void RemoveRecords(CineItem *item, int32_t at, int32_t count) {
  int32_t users = CineUserChannelCount(item);
  if (at < 0 || count <= 0 || at + count > users)
    return;
  int32_t first = CineChannelCount(item) - users + at;
  int32_t following = users - at - count;
  Ord saved;
  OrdInit(&saved);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Chan_FreeLinksArm, &saved);
  for (int32_t c = 0; c < count; c++)
    CineActionPurgeChannel(item, first + c);
  Chan_DeleteNodes(item, first, first + count);
  if (following)
    Chan_ShiftSave(item, first + count, first + count + following, -count, &saved);
  CineUserChanStep *step = (CineUserChanStep *)StdAlloc(sizeof(CineUserChanStep));
  CineUserChanStep *owned = step;
  CkptArm2(0, CkptFreeAndClearPtr, &owned, (void *)UserDropArm);
  for (int32_t c = 0; c < count; c++)
    OrdAppend(&step->records, NULL);
  step->records.count = 0;
  step->item = item;
  step->at = at;
  step->removal = 1;
  step->count = count;
  owned = NULL; /* the step owns itself from here on */
  Cine_ApplyOwned(0, UserApply, step, UserFree, UserUnwind);
  if (following)
    Chan_ShiftRestore(item, first + count, first + count + following, -count, &saved);
  CkptEnd();
  CinemaChanged(item->slot->scene, 1);
}

static void RemoveEach(CineItem *one, const void *arg) {
  const int32_t *range = (const int32_t *)arg;
  RemoveRecords(one, range[0], range[1]);
}

/*
** CineItemRemChannel: removes the user channel with its whole vector from
** every item of the instance group, undoably.  1; 0 for package channels
** and indexes without a channel.  Raises 0x80000002.
*/
int32_t CineItemRemChannel(CineItem *item, int32_t index) {
  CINE_THREAD("CineItemRemChannel");
  int32_t u = Chan_UserPosition(item, index);
  if (u < 0)
    return 0;
  int32_t count = 1;
  int32_t first = Item_ChanRange(item, index, 0, &count);
  int32_t range[2] = {u - (index - first), count};
  Chan_OverGroup(item, RemoveEach, range);
  return 1;
}

typedef struct ChanNameStep {
  CineItem *item;
  int32_t at;                 /* user-channel position */
  char *other;
} ChanNameStep;

static void ChanNameApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  ChanNameStep *step = (ChanNameStep *)data;
  Ord *users = &step->item->data->userChannels;
  CineChannelDef *def = (CineChannelDef *)users->elements[step->at];
  char *name = def->name;
  def->name = step->other;
  step->other = name;
  UndoNewCode(code ? 0 : 1);
  CineChannelRef ref;
  memset(&ref, 0, sizeof ref);
  ref.item = step->item;
  ref.channel = CineChannelCount(step->item) - (int32_t)users->count + step->at;
  Cinema_OutEvent(step->item->slot->scene, CINE_EV_CHANNEL_RENAMED, &ref);
}

static void ChanNameFree(void *data, int32_t code) {
  (void)code;
  ChanNameStep *step = (ChanNameStep *)data;
  StringFree(step->other);
  FreeHeap(step, sizeof(ChanNameStep));
}

static void ChanNameUnwind(void *data) { ChanNameFree(data, 0); }

static void RenameOne(CineItem *item, int32_t u, const char *name) {
  if (u >= CineUserChannelCount(item))
    return;
  ChanNameStep *step = (ChanNameStep *)StdAlloc(sizeof(ChanNameStep));
  step->item = item;
  step->at = u;
  if (CKPT_BEGIN()) {
    FreeHeap(step, sizeof(ChanNameStep));
    CkptPropagate();
    return;
  }
  step->other = StringCopy(name);
  CkptEnd();
  Cine_ApplyOwned(0, ChanNameApply, step, ChanNameFree, ChanNameUnwind);
  CinemaChanged(item->slot->scene, 1);
}

typedef struct ChanRename {
  int32_t u;
  const char *name;
} ChanRename;

static void RenameEach(CineItem *one, const void *arg) {
  const ChanRename *r = (const ChanRename *)arg;
  RenameOne(one, r->u, r->name);
}

/*
** CineChannelSetName: renames the user channel on every item of the group,
** undoably (0x12019).  1; 0 for package channels or a null name.  Raises
** 0x80000002.
*/
int32_t CineChannelSetName(CineItem *item, int32_t index, const char *name) {
  CINE_THREAD("CineChannelSetName");
  int32_t u = Chan_UserPosition(item, index);
  if (u < 0 || !name || !*name)
    return 0;
  ChanRename rename = {u, name};
  Chan_OverGroup(item, RenameEach, &rename);
  return 1;
}
