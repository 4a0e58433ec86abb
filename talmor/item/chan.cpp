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
** Not yet complete: the channel shifts' saving of channel-graph links,
** channel references and resolution (they need the scene graphs), user
** channel moves, duplicates, retyping, defaults and hints, and the flat
** channel numbering of a scene.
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
static int32_t UserPosition(CineItem *item, int32_t index) {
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
  int32_t kept = 1;
  for (const unsigned char *p = (const unsigned char *)(name ? name : ""); *p; p++) {
    if (NameChar(*p))
      DStringAppendN(ds, p, 1);
    else
      kept = 0;
  }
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
static void RecomputeBases(Ord *users) {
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
  RecomputeBases(users);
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

static void RecordsFreeArm(void *records) { FreeRecords((Ord *)records); }

/* Adds copies of the records as user channels of one item, undoably. */
static void AddRecords(CineItem *item, const Ord *records) {
  CineUserChanStep *step = (CineUserChanStep *)StdAlloc(sizeof(CineUserChanStep));
  if (CKPT_BEGIN()) {
    FreeHeap(step, sizeof(CineUserChanStep));
    CkptPropagate();
    return;
  }
  CkptArm1(0, RecordsFreeArm, &step->records);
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
  Ord parsed, group;
  OrdInit(&parsed);
  OrdInit(&group);
  va_list args;
  va_start(args, tag);
  int32_t ok = Package_ParseChannelsV(&parsed, tag, args);
  va_end(args);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, RecordsFreeArm, &parsed);
  CkptArm1(1, Cine_OrdFreeArm, &group);
  if (ok && parsed.count) {
    Item_InstanceGroup(item, &group);
    for (uint32_t i = 0; i < group.count; i++)
      AddRecords((CineItem *)group.elements[i], &parsed);
  }
  CkptEnd();
  return ok;
}

/* Takes count user channels from position at out of one item, undoably:
** their stored values purged, the following channels shifted down. */
static void RemoveRecords(CineItem *item, int32_t at, int32_t count) {
  int32_t users = CineUserChannelCount(item);
  if (at < 0 || count <= 0 || at + count > users)
    return;
  int32_t first = CineChannelCount(item) - users + at;
  for (int32_t c = 0; c < count; c++)
    CineActionPurgeChannel(item, first + c);
  /* Not yet complete: the nodes of these channels leave every channel
  ** graph with the scene graphs. */
  CineUserChanStep *step = (CineUserChanStep *)StdAlloc(sizeof(CineUserChanStep));
  if (CKPT_BEGIN()) {
    FreeHeap(step, sizeof(CineUserChanStep));
    CkptPropagate();
    return;
  }
  for (int32_t c = 0; c < count; c++)
    OrdAppend(&step->records, NULL);
  step->records.count = 0;
  CkptEnd();
  step->item = item;
  step->at = at;
  step->removal = 1;
  step->count = count;
  Cine_ApplyOwned(0, UserApply, step, UserFree, UserUnwind);
  int32_t following = users - at - count;
  if (following)
    CineActionShiftChannels(item, first + count, first + count + following, -count);
  CinemaChanged(item->slot->scene, 1);
}

/*
** CineItemRemChannel: removes the user channel with its whole vector from
** every item of the instance group, undoably.  1; 0 for package channels
** and indexes without a channel.  Raises 0x80000002.
*/
int32_t CineItemRemChannel(CineItem *item, int32_t index) {
  CINE_THREAD("CineItemRemChannel");
  int32_t u = UserPosition(item, index);
  if (u < 0)
    return 0;
  int32_t count = 1;
  int32_t first = Item_ChanRange(item, index, 0, &count);
  int32_t at = u - (index - first);
  Ord group;
  OrdInit(&group);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Cine_OrdFreeArm, &group);
  Item_InstanceGroup(item, &group);
  for (uint32_t i = 0; i < group.count; i++)
    RemoveRecords((CineItem *)group.elements[i], at, count);
  CkptEnd();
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

/*
** CineChannelSetName: renames the user channel on every item of the group,
** undoably (0x12019).  1; 0 for package channels or a null name.  Raises
** 0x80000002.
*/
int32_t CineChannelSetName(CineItem *item, int32_t index, const char *name) {
  CINE_THREAD("CineChannelSetName");
  int32_t u = UserPosition(item, index);
  if (u < 0 || !name || !*name)
    return 0;
  Ord group;
  OrdInit(&group);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Cine_OrdFreeArm, &group);
  Item_InstanceGroup(item, &group);
  for (uint32_t i = 0; i < group.count; i++)
    RenameOne((CineItem *)group.elements[i], u, name);
  CkptEnd();
  return 1;
}
