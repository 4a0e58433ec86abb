/*
** Item channels, continued: channel shifts that keep channel-graph links
** on their channels, the user-channel edits beyond adding, removing and
** renaming (types, defaults, hints, moves, duplicates, the export
** builder), channel references, resolution and the flat channel numbering
** of a scene.
**
** Every edit of a user channel is an undo step per item of the instance
** group.  A moved channel's neighbour is remembered by its record, never by
** its name: names need not be unique, so a name could find the wrong one.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/heap.h>

#include "item/itemint.h"

/* ---- Channel shifts -------------------------------------------------------------------------------- */

typedef struct SavedLink {
  CinemaGraph *graph;
  CineChanKey from;
  CineChanKey to;
} SavedLink;

void Chan_FreeLinksArm(void *p) {
  Ord *saved = (Ord *)p;
  for (uint32_t i = 0; i < saved->count; i++)
    FreeHeap(saved->elements[i], sizeof(SavedLink));
  OrdFree(saved);
}

static void ChanKey(CineChanKey *key, CineItem *item, int32_t channel) {
  memset(key, 0, sizeof *key);
  key->item = item;
  key->channel = channel;
}

/* The mark steps around a shift: each sends its code when done or redone
** and the other one when undone, so that listeners always see 0x12016
** first. */
typedef struct ShiftMark {
  Cinema *scene;
  CineChannelShift shift;
  uint32_t doCode;
  uint32_t undoCode;
} ShiftMark;

static void MarkApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  ShiftMark *mark = (ShiftMark *)data;
  UndoNewCode(code ? 0 : 1);
  Cinema_OutEvent(mark->scene, code ? mark->undoCode : mark->doCode, &mark->shift);
}

static void MarkFree(void *data, int32_t code) {
  (void)code;
  FreeHeap(data, sizeof(ShiftMark));
}

static void MarkUnwind(void *data) { FreeHeap(data, sizeof(ShiftMark)); }

static void ShiftMarkStep(CineItem *item, int32_t first, int32_t end, int32_t delta, int32_t begin) {
  ShiftMark *mark = (ShiftMark *)StdAlloc(sizeof(ShiftMark));
  mark->scene = item->slot->scene;
  mark->shift.item = item;
  mark->shift.first = first;
  mark->shift.count = end - first;
  mark->shift.delta = delta;
  mark->doCode = begin ? CINE_EV_SHIFT_BEGIN : CINE_EV_SHIFT_END;
  mark->undoCode = begin ? CINE_EV_SHIFT_END : CINE_EV_SHIFT_BEGIN;
  Cine_ApplyOwned(0, MarkApply, mark, MarkFree, MarkUnwind);
}

static void Shifted(CineChanKey *key, CineItem *item, int32_t first, int32_t end, int32_t delta) {
  if (key->item == item && key->channel >= first && key->channel < end)
    key->channel += delta;
}

/* Chan_ShiftSave: see itemint.h. */
void Chan_ShiftSave(CineItem *item, int32_t first, int32_t end, int32_t delta, Ord *saved) {
  Cinema *scene = item->slot->scene;
  ShiftMarkStep(item, first, end, delta, 1);
  for (uint32_t g = 0; g < scene->graphs.count; g++) {
    CinemaGraph *graph = (CinemaGraph *)scene->graphs.elements[g];
    if (!Graph_IsChannels(graph))
      continue;
    HyGraph *hg = graph->graph;
    for (int32_t i = first; i < end; i++) {
      CineChanKey node;
      ChanKey(&node, item, i);
      for (int32_t forward = 0; forward < 2; forward++) {
        int32_t n = forward ? HyGraphFwdCount(hg, &node) : HyGraphRevCount(hg, &node);
        for (int32_t k = 0; k < n; k++) {
          const CineChanKey *other = (const CineChanKey *)(forward ? HyGraphFwdByIndex(hg, &node, k)
                                                                   : HyGraphRevByIndex(hg, &node, k));
          if (!other)
            continue;
          OrdIncrementMax(saved, 1);
          SavedLink *link = (SavedLink *)StdAlloc(sizeof(SavedLink));
          link->graph = graph;
          ChanKey(&link->from, forward ? item : other->item, forward ? i : other->channel);
          ChanKey(&link->to, forward ? other->item : item, forward ? other->channel : i);
          Shifted(&link->from, item, first, end, delta);
          Shifted(&link->to, item, first, end, delta);
          OrdAppend(saved, link);
        }
      }
      HyGraphDeleteNode(hg, &node);
    }
  }
}

/* Chan_ShiftRestore: see itemint.h.  A link that cannot be added again
** raises its code (1 as 0x80000000): the undo block then restores the
** state before the shift. */
void Chan_ShiftRestore(CineItem *item, int32_t first, int32_t end, int32_t delta, Ord *saved) {
  CineActionShiftChannels(item, first, end, delta);
  for (uint32_t i = 0; i < saved->count; i++) {
    SavedLink *link = (SavedLink *)saved->elements[i];
    Graph_AddLinkOrRaise(link->graph->graph, &link->from, &link->to);
  }
  ShiftMarkStep(item, first, end, delta, 0);
}

void Chan_DeleteNodes(CineItem *item, int32_t first, int32_t end) {
  Cinema *scene = item->slot->scene;
  for (uint32_t g = 0; g < scene->graphs.count; g++) {
    CinemaGraph *graph = (CinemaGraph *)scene->graphs.elements[g];
    if (!Graph_IsChannels(graph))
      continue;
    for (int32_t i = first; i < end; i++) {
      CineChanKey node;
      ChanKey(&node, item, i);
      HyGraphDeleteNode(graph->graph, &node);
    }
  }
}

/* ---- Hint blocks ------------------------------------------------------------------------------------ */

#define USER_HINTS 3 /* entries of a user-hint block */

static int32_t HintCount(const TextHint *table) {
  int32_t n = 0;
  while (table && table[n].name)
    n++;
  return n;
}

static int32_t IsKey(const char *text, const char *const *keys) {
  for (; *keys; keys++)
    if (strcasecmp(text, *keys) == 0)
      return 1;
  return 0;
}

static const char *const kMinKeys[] = {"%minDegrees", "&min", "%min", NULL};
static const char *const kMaxKeys[] = {"%maxDegrees", "&max", "%max", NULL};

/* Chan_OwnerHints: see itemint.h. */
void Chan_OwnerHints(CineItem *owner, CineChannelDef *rec, const TextHint *intHints,
                     const TextHint *userHints) {
  Cinema *scene = owner->slot->scene;
  int32_t users = HintCount(userHints), ints = HintCount(intHints);
  int32_t picked[USER_HINTS] = {-1, -1, -1}; /* min, max, user name */
  for (int32_t i = 0; i < users; i++) {
    const char *text = userHints[i].name;
    int32_t slot = IsKey(text, kMinKeys) ? 0 : IsKey(text, kMaxKeys) ? 1 : text[0] == '#' ? 2 : -1;
    if (slot >= 0 && picked[slot] < 0)
      picked[slot] = i;
  }
  int32_t kept = 0;
  for (int32_t s = 0; s < USER_HINTS; s++)
    kept += picked[s] >= 0;
  if (kept) {
    TextHint *block = Chan_SceneHints(scene, CINE_HINTS_USER, USER_HINTS + 1);
    int32_t n = 0;
    for (int32_t s = 0; s < USER_HINTS; s++)
      if (picked[s] >= 0) {
        block[n].value = userHints[picked[s]].value;
        block[n++].name = StringCopy(userHints[picked[s]].name);
      }
    rec->userHints = block;
  }
  int32_t others = ints + users - kept;
  if (others > 0) {
    TextHint *table = Chan_SceneHints(scene, CINE_HINTS_INT, others + 1);
    int32_t n = 0;
    for (int32_t i = 0; i < ints; i++) {
      table[n].value = intHints[i].value;
      table[n++].name = StringCopy(intHints[i].name);
    }
    for (int32_t i = 0; i < users; i++)
      if (i != picked[0] && i != picked[1] && i != picked[2]) {
        table[n].value = userHints[i].value;
        table[n++].name = StringCopy(userHints[i].name);
      }
    table[n].value = -1;
    rec->intHints = table;
  }
  Item_DropChannelTable(owner);
}

/* An entry matches a key when both begin with "#" or the texts are equal. */
static int32_t HintMatches(const char *text, const char *key) {
  return (text[0] == '#' && key[0] == '#') || strcmp(text, key) == 0;
}

/* A changed copy of a user-hint block (old may be null): the entry of key
** set to value (appended when new and there is room) or, with remove,
** deleted; an entry matching drop is deleted as well.  Raises. */
static TextHint *EditedHints(Cinema *scene, const TextHint *old, const char *key, int32_t value,
                             int32_t remove, const char *drop) {
  TextHint *block = Chan_SceneHints(scene, CINE_HINTS_USER, USER_HINTS + 1);
  int32_t n = 0, found = 0;
  for (int32_t i = 0; old && i < USER_HINTS && old[i].name; i++) {
    const char *text = old[i].name;
    if (drop && HintMatches(text, drop))
      continue;
    if (HintMatches(text, key)) {
      found = 1;
      if (remove)
        continue;
      block[n].value = value;
      block[n++].name = StringCopy(key);
      continue;
    }
    block[n].value = old[i].value;
    block[n++].name = StringCopy(text);
  }
  if (!found && !remove && n < USER_HINTS) {
    block[n].value = value;
    block[n].name = StringCopy(key);
  }
  return block;
}

/* ---- Field edits ------------------------------------------------------------------------------------ */

/* An undoable change of a user channel's type, default or user hints: the
** step holds the other values and swaps them with the record's. */
typedef struct FieldStep {
  CineItem *item;
  int32_t at;                 /* user-channel position */
  uint32_t event;
  ExoType *type;
  int32_t kind;
  double defDouble;
  int32_t defInt;
  const TextHint *userHints;
  TextHint *merged;
} FieldStep;

#define SWAP(T, a, b) \
  do {                \
    T t_ = (a);       \
    (a) = (b);        \
    (b) = t_;         \
  } while (0)

static void FieldApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  FieldStep *step = (FieldStep *)data;
  Ord *users = &step->item->data->userChannels;
  CineChannelDef *def = (CineChannelDef *)users->elements[step->at];
  SWAP(ExoType *, def->type, step->type);
  SWAP(int32_t, def->kind, step->kind);
  SWAP(double, def->defDouble, step->defDouble);
  SWAP(int32_t, def->defInt, step->defInt);
  SWAP(const TextHint *, def->userHints, step->userHints);
  SWAP(TextHint *, def->mergedHints, step->merged);
  UndoNewCode(code ? 0 : 1);
  CineChannelRef ref;
  memset(&ref, 0, sizeof ref);
  ref.item = step->item;
  ref.channel = CineChannelCount(step->item) - (int32_t)users->count + step->at;
  Cinema_OutEvent(step->item->slot->scene, step->event, &ref);
}

static void FieldFree(void *data, int32_t code) {
  (void)code;
  FreeHeap(data, sizeof(FieldStep));
}

static void FieldUnwind(void *data) { FreeHeap(data, sizeof(FieldStep)); }

/* What a field edit computes for one item's record. */
typedef void (*FieldFn)(CineItem *item, CineChannelDef *def, FieldStep *next, const void *arg);

/* Applies fn's new fields to the user channel at position u of one item,
** undoably.  Raises. */
static void FieldOne(CineItem *one, int32_t u, uint32_t event, FieldFn fn, const void *arg) {
  CineChannelDef *def = (CineChannelDef *)one->data->userChannels.elements[u];
  FieldStep *step = (FieldStep *)StdAlloc(sizeof(FieldStep));
  step->item = one;
  step->at = u;
  step->event = event;
  step->type = def->type;
  step->kind = def->kind;
  step->defDouble = def->defDouble;
  step->defInt = def->defInt;
  step->userHints = def->userHints;
  step->merged = def->mergedHints;
  if (CKPT_BEGIN()) {
    FreeHeap(step, sizeof(FieldStep));
    CkptPropagate();
    return;
  }
  fn(one, def, step, arg);
  CkptEnd();
  Cine_ApplyOwned(0, FieldApply, step, FieldFree, FieldUnwind);
  CinemaChanged(one->slot->scene, 1);
}

typedef struct FieldEdit {
  int32_t u;
  uint32_t event;
  FieldFn fn;
  const void *arg;
} FieldEdit;

static void FieldEach(CineItem *one, const void *arg) {
  const FieldEdit *e = (const FieldEdit *)arg;
  if (e->u < CineUserChannelCount(one))
    FieldOne(one, e->u, e->event, e->fn, e->arg);
}

/* Runs FieldOne over the user channel at position u of every item of the
** group.  Raises. */
static void OverGroupFields(CineItem *item, int32_t u, uint32_t event, FieldFn fn, const void *arg) {
  FieldEdit edit = {u, event, fn, arg};
  Chan_OverGroup(item, FieldEach, &edit);
}

static const char *const kTypeNames[15] = {
    "float", "distance", "angle",        "percent", "integer",     "light",  "time",    "speed",
    "force", "mass",     "acceleration", "pixel",   "fpixel",      "focallength", "boolean"};

static void TypeFn(CineItem *item, CineChannelDef *def, FieldStep *next, const void *arg) {
  ExoType *type = (ExoType *)arg;
  (void)def;
  CineActionPurgeChannel(item, CineChannelCount(item) - CineUserChannelCount(item) + next->at);
  next->type = type;
  next->kind = ChannelDef_StorageClass(type) == EXO_STORE_INT ? CINE_KIND_INT : CINE_KIND_FLOAT;
}

/*
** CineChannelSetType: gives the user channel the storage type of the type
** index (0 "float" ... 14 "boolean") on every item of the group, undoably:
** its stored values purged, event 0x1201C, the "$channelLink" modifier
** invalidated.  1; 0 for package channels, channels with a second type
** (gradients, value objects), an unknown index or the type it has.
** Raises 0x80000002.
*/
int32_t CineChannelSetType(CineItem *item, int32_t index, int32_t typeIndex) {
  CINE_THREAD("CineChannelSetType");
  int32_t u = Chan_UserPosition(item, index);
  if (u < 0 || typeIndex < 0 || typeIndex > 14)
    return 0;
  CineChannelDef *def = Item_Chan(item, index);
  ExoType *type = ExoTypeLookup(0, kTypeNames[typeIndex]);
  int32_t s = ChannelDef_StorageClass(type);
  if (!def || def->second || !type || type == def->type || (s != EXO_STORE_INT && s != EXO_STORE_FLOAT))
    return 0;
  OverGroupFields(item, u, CINE_EV_CHANNEL_TYPE, TypeFn, type);
  CineMod2Invalidate(item->slot->scene, "$channelLink");
  return 1;
}

/* The type index of a user channel's storage type, -1 for package channels
** and other types. */
int32_t CineChannelGetType(CineItem *item, int32_t index) {
  if (Chan_UserPosition(item, index) < 0)
    return -1;
  CineChannelDef *def = Item_Chan(item, index);
  if (!def || !def->type)
    return -1;
  for (int32_t i = 0; i < 15; i++) {
    ExoType *type = ExoTypeLookup(0, kTypeNames[i]);
    if (type && type->code == def->type->code)
      return i;
  }
  return -1;
}

/* A double truncated into the 32-bit range (NaN gives 0). */
static int32_t Truncated(double v) {
  if (!(v == v))
    return 0;
  if (v >= 2147483647.0)
    return INT32_MAX;
  if (v <= -2147483648.0)
    return INT32_MIN;
  return (int32_t)v;
}

static void DefaultFn(CineItem *item, CineChannelDef *def, FieldStep *next, const void *arg) {
  (void)item;
  double value = *(const double *)arg;
  if (ChannelDef_StorageClass(def->type) == EXO_STORE_FLOAT) {
    next->defDouble = value;
  } else {
    next->defInt = Truncated(value);
    next->defDouble = (double)next->defInt;
  }
}

/* CineChannelSetDefault: the user channel's default (floating, or the value
** truncated for integer storage), undoably; event 0x1201B.  1, or 0 for
** package channels.  Raises 0x80000002. */
int32_t CineChannelSetDefault(CineItem *item, int32_t index, double value) {
  CINE_THREAD("CineChannelSetDefault");
  int32_t u = Chan_UserPosition(item, index);
  if (u < 0)
    return 0;
  OverGroupFields(item, u, CINE_EV_CHANNEL_DEFAULT, DefaultFn, &value);
  return 1;
}

typedef struct HintEdit {
  const char *key;
  const char *drop;
  int32_t value;
  int32_t remove;
} HintEdit;

static void HintFn(CineItem *item, CineChannelDef *def, FieldStep *next, const void *arg) {
  const HintEdit *edit = (const HintEdit *)arg;
  next->userHints = EditedHints(item->slot->scene, def->userHints, edit->key, edit->value,
                                edit->remove, edit->drop);
  next->merged = NULL; /* rebuilt from the new block on request */
}

/* The limit keys of a channel: degrees for angle storage (code 5). */
static void LimitKeys(CineChannelDef *def, int32_t isMax, HintEdit *edit, int32_t *degrees) {
  *degrees = def->type && def->type->code == EXO_ANGLE;
  const char *plain = isMax ? "%max" : "%min";
  const char *deg = isMax ? "%maxDegrees" : "%minDegrees";
  edit->key = *degrees ? deg : plain;
  edit->drop = *degrees ? plain : deg;
}

/*
** CineChannelSetMinMaxHint: the user channel's limit hint, undoably (event
** 0x1201A): "%min"/"%max" with value x 10000, or for angle storage
** "%minDegrees"/"%maxDegrees" with the value in degrees x 10000 (truncated;
** the other key of the pair is removed).  "$channelLink" is invalidated.
** CineChannelRemoveMinMaxHint removes the key.  1, or 0 for package
** channels.  Raise 0x80000002.
*/
static int32_t LimitHint(CineItem *item, int32_t index, int32_t isMax, double value, int32_t remove) {
  int32_t u = Chan_UserPosition(item, index);
  if (u < 0)
    return 0;
  HintEdit edit;
  int32_t degrees;
  LimitKeys(Item_Chan(item, index), isMax, &edit, &degrees);
  edit.value = Truncated(degrees ? value * 57.29577951308232 * 10000.0 : value * 10000.0);
  edit.remove = remove;
  if (remove)
    edit.drop = NULL;
  OverGroupFields(item, u, CINE_EV_CHANNEL_HINTS, HintFn, &edit);
  CineMod2Invalidate(item->slot->scene, "$channelLink");
  return 1;
}

int32_t CineChannelSetMinMaxHint(CineItem *item, int32_t index, int32_t isMax, double value) {
  CINE_THREAD("CineChannelSetMinMaxHint");
  return LimitHint(item, index, isMax, value, 0);
}

int32_t CineChannelRemoveMinMaxHint(CineItem *item, int32_t index, int32_t isMax) {
  CINE_THREAD("CineChannelRemoveMinMaxHint");
  return LimitHint(item, index, isMax, 0.0, 1);
}

/* CineChannelSetUsernameHint: the user-hint entry "#" + name (empty or null
** removes it), undoably; event 0x12022.  1, or 0 for package channels.
** Raises 0x80000002. */
int32_t CineChannelSetUsernameHint(CineItem *item, int32_t index, const char *name) {
  CINE_THREAD("CineChannelSetUsernameHint");
  int32_t u = Chan_UserPosition(item, index);
  if (u < 0)
    return 0;
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  DStringSet(&ds, "#");
  if (name)
    DStringAppend(&ds, name);
  HintEdit edit;
  edit.key = DStringString(&ds);
  edit.drop = NULL;
  edit.value = 0;
  edit.remove = !name || !*name;
  OverGroupFields(item, u, CINE_EV_CHANNEL_USERNAME, HintFn, &edit);
  CkptEnd();
  return 1;
}

/* ---- Moves ------------------------------------------------------------------------------------------ */

/* An undoable move of user-channel records: the block of records goes
** after the record `after` (null: to the front); each run remembers the
** record that preceded the block, so the next run takes it back. */
namespace {
typedef struct MoveStep {
  CineItem *item;
  Ord records;
  CineChannelDef *after;
} MoveStep;
}  // namespace

static void MoveApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  MoveStep *step = (MoveStep *)data;
  CineItem *item = step->item;
  Cinema *scene = item->slot->scene;
  Ord *users = &item->data->userChannels;
  Cinema_OutEvent(scene, CINE_EV_BATCH_BEGIN, scene);
  int32_t at = OrdLookup(users, step->records.elements[0], NULL);
  CineChannelDef *before = at > 0 ? (CineChannelDef *)users->elements[at - 1] : NULL;
  for (uint32_t i = 0; i < step->records.count; i++)
    OrdRemove(users, NULL, at);
  int32_t to = step->after ? OrdLookup(users, step->after, NULL) + 1 : 0;
  for (uint32_t i = 0; i < step->records.count; i++)
    OrdInsertX(users, step->records.elements[i], to + (int32_t)i);
  step->after = before;
  Chan_RecomputeBases(users);
  Item_DropChannelTable(item);
  UndoNewCode(code ? 0 : 1);
  Cinema_OutEvent(scene, CINE_EV_BATCH_END, scene);
}

static void MoveFree(void *data, int32_t code) {
  (void)code;
  MoveStep *step = (MoveStep *)data;
  OrdFree(&step->records);
  FreeHeap(step, sizeof(MoveStep));
}

static void MoveUnwind(void *data) { MoveFree(data, 0); }

static void MoveDropArm(void *step) {
  if (step)
    MoveFree(step, 0);
}

/* Moves count user channels at position from to before position to (both
** positions in the user list before the move) on one item.  Raises. */
static void MoveOne(CineItem *item, int32_t from, int32_t count, int32_t to) {
  int32_t users = CineUserChannelCount(item);
  if (from + count > users || to > users)
    return;
  int32_t base = CineChannelCount(item) - users;
  CineChannelMove move;
  memset(&move, 0, sizeof move);
  move.item = item;
  move.count = (uint32_t)count;
  move.aFirst = base + from;
  move.aLast = base + from + count - 1;
  if (to < from) {
    move.bFirst = base + to;
    move.bLast = base + from - 1;
    move.aDistance = to - from;
    move.bDistance = count;
  } else {
    move.bFirst = base + from + count;
    move.bLast = base + to - 1;
    move.aDistance = to - from - count;
    move.bDistance = -count;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MoveStep *step = (MoveStep *)StdAlloc(sizeof(MoveStep));
  MoveStep *owned = step;
  CkptArm2(0, CkptFreeAndClearPtr, &owned, (void *)MoveDropArm);
  step->item = item;
  for (int32_t i = 0; i < count; i++)
    OrdAppend(&step->records, item->data->userChannels.elements[from + i]);
  step->after = to > 0 ? (CineChannelDef *)item->data->userChannels.elements[to - 1] : NULL;
  Cinema *scene = item->slot->scene;
  Cinema_UndoableEvent(1, scene, CINE_EV_MOVE_BEGIN, item);
  /* The stored values and channel links move (the dispatcher's part). */
  Cinema_OutEvent(scene, CINE_EV_CHANNEL_MOVE, &move);
  owned = NULL;
  Cine_ApplyOwned(0, MoveApply, step, MoveFree, MoveUnwind);
  Cinema_UndoableEvent(1, scene, CINE_EV_MOVE_END, item);
  CkptEnd();
  CinemaChanged(scene, 1);
}

/*
** CineItemMoveChannel: moves the user channel's whole vector so that it
** goes before the channel now at index to (the channel count: to the end);
** a destination inside a vector goes past that vector.  Every item of the
** group, undoably: 0x1201E, 0x1201D (stored values and channel links
** follow), the records moved, 0x1201F.  1; also when nothing moves; 0 for
** package channels or a destination outside the user channels.  Raises.
*/
typedef struct MoveEdit {
  int32_t from, count, to;
} MoveEdit;

static void MoveEach(CineItem *one, const void *arg) {
  const MoveEdit *m = (const MoveEdit *)arg;
  MoveOne(one, m->from, m->count, m->to);
}

int32_t CineItemMoveChannel(CineItem *item, int32_t from, int32_t to) {
  CINE_THREAD("CineItemMoveChannel");
  int32_t u = Chan_UserPosition(item, from);
  int32_t count = CineChannelCount(item);
  int32_t base = count - CineUserChannelCount(item);
  if (u < 0 || to < base || to > count)
    return 0;
  int32_t size = 1;
  int32_t first = Item_ChanRange(item, from, 0, &size);
  if (to < count) {
    int32_t vectorSize = 1;
    int32_t start = Item_ChanRange(item, to, 0, &vectorSize);
    if (start != to)
      to = start + vectorSize;
  }
  if (to >= first && to <= first + size)
    return 1;
  MoveEdit edit = {first - base, size, to - base};
  Chan_OverGroup(item, MoveEach, &edit);
  return 1;
}

/* ---- Duplicates and the export builder -------------------------------------------------------------- */

/* Links (item, index) to (source, sourceIndex) in the scene's "chanRefs". */
static void RefLink(Cinema *scene, CineItem *item, int32_t index, CineItem *source,
                    int32_t sourceIndex) {
  CinemaGraph *refs = CinemaGraphById(scene, 5);
  if (!refs || index < 0)
    return;
  CineChanKey a, b;
  ChanKey(&a, item, index);
  ChanKey(&b, source, sourceIndex);
  Graph_AddLinkOrRaise(refs->graph, &a, &b);
}

static void RecordsFreeArm(void *p) {
  Ord *records = (Ord *)p;
  for (uint32_t i = 0; i < records->count; i++)
    ChannelDef_Free((CineChannelDef *)records->elements[i]);
  OrdFree(records);
}

static void AddEach(CineItem *one, const void *records) { Chan_AddRecords(one, (const Ord *)records); }

/*
** CineItemDuplicateChannel: copies the source item's channel as a user
** channel of the item (every item of its group) and links the copy to the
** source channel in the scene's "chanRefs" (copy to source).  With
** wholeVector on a vector channel: a floating vector of the same mode named
** after the channel without its component suffix, each component linked
** to the source's.  Otherwise one scalar channel (renamed with a number
** when the name is taken; tag-7 functions dropped for sources of type 4).
** The new channel's name (of the last component), or null.  Raises.
*/
const char *CineItemDuplicateChannel(Cinema *scene, CineItem *item, CineItem *source, int32_t index,
                                     int32_t wholeVector) {
  CINE_THREAD("CineItemDuplicateChannel");
  CineChannelDef *def = Item_Chan(source, index);
  if (!scene || !item || !item->data || !def || item->slot->scene != scene)
    return NULL;
  const char *result = NULL;
  DString ds;
  DStringInit(&ds);
  Ord records;
  OrdInit(&records);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  CkptArm1(1, RecordsFreeArm, &records);
  if (wholeVector && def->vectorMode) {
    int32_t size = 1;
    int32_t first = Item_ChanRange(source, index, 0, &size);
    size_t length = strlen(def->name);
    DStringClear(&ds);
    DStringAppendN(&ds, def->name, (int32_t)(length > 2 ? length - 2 : length));
    int32_t mode = def->vectorMode;
    const char *type = mode == CINE_VEC_RGB || mode == CINE_VEC_RGBA ? "color1" : "float";
    int32_t before = CineUserChannelCount(item);
    if (!CineItemAddChannel(item, CINE_CHANNEL(DStringString(&ds), 0, type), CINE_VECTOR(mode),
                            CINE_DEFAULT(0.0), CINE_CHANNEL_END))
      CkptRecover(KXe_FAILED);
    int32_t start = CineChannelCount(item) - CineUserChannelCount(item) + before;
    for (int32_t c = 0; c < size; c++)
      RefLink(scene, item, start + c, source, first + c);
    result = CineChannelName(item, start + size - 1);
  } else {
    OrdIncrementMax(&records, 1);
    CineChannelDef *copy = ChannelDef_Copy(def, NULL);
    OrdAppend(&records, copy);
    if (CineItemTestType(source, 4))
      copy->fn[0] = copy->fn[1] = NULL;
    copy->vectorMode = 0;
    copy->vectorBase = 0;
    if (CineChannelUniqueNameDS(item, def->name, &ds)) {
      StringFree(copy->name);
      copy->name = NULL;
      copy->name = StringCopy(DStringString(&ds));
    }
    Chan_OverGroup(item, AddEach, &records);
    int32_t at = CineChannelCount(item) - 1;
    RefLink(scene, item, at, source, index);
    result = CineChannelName(item, at);
  }
  CkptEnd();
  return result;
}


/* CineItemAddChannelToExport: see item.h.  Raises 0x80000002. */
XObject CineItemAddChannelToExport(CineItem *item) {
  if (!item || !item->data || item->refTarget)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  AddChan *builder = AddChan_Create(item, NULL, &item->data->userChannels);
  if (!builder)
    CkptRecover(KXe_OUTOFMEMORY);
  XObject object = AddChan_Object(builder);
  CkptEnd();
  return object;
}

/* ---- Resolution and references ------------------------------------------------------------------------- */

/* The first link of (item, index) in the graph with an item and an index of
** 0 or more: 1 and it, else 0. */
static int32_t FirstLink(CinemaGraph *graph, CineItem *item, int32_t index, int32_t forward,
                         CineItem **outItem, int32_t *outIndex) {
  if (!graph)
    return 0;
  CineChanKey key;
  ChanKey(&key, item, index);
  int32_t n = forward ? HyGraphFwdCount(graph->graph, &key) : HyGraphRevCount(graph->graph, &key);
  for (int32_t k = 0; k < n; k++) {
    const CineChanKey *other = (const CineChanKey *)(forward ? HyGraphFwdByIndex(graph->graph, &key, k)
                                                             : HyGraphRevByIndex(graph->graph, &key, k));
    if (other && other->item && other->channel >= 0) {
      if (outItem)
        *outItem = other->item;
      if (outIndex)
        *outIndex = other->channel;
      return 1;
    }
  }
  return 0;
}

/* CineChannelResolve: its "chanRefs" link, else its root source's, else
** for a user channel its "assemblyChans" forward link or failing that its
** reverse link.  1 and the channel, else 0. */
int32_t CineChannelResolve(CineItem *item, int32_t index, CineItem **outItem, int32_t *outIndex) {
  if (!item || !item->slot || index < 0)
    return 0;
  Cinema *scene = item->slot->scene;
  CinemaGraph *refs = CinemaGraphById(scene, 5);
  if (FirstLink(refs, item, index, 1, outItem, outIndex))
    return 1;
  CineItem *root = CineItemRootSource(item);
  if (root && root != item && FirstLink(refs, root, index, 1, outItem, outIndex))
    return 1;
  if (Chan_UserPosition(item, index) < 0)
    return 0;
  CinemaGraph *assembly = CinemaGraphById(scene, 9);
  return FirstLink(assembly, item, index, 1, outItem, outIndex) ||
         FirstLink(assembly, item, index, 0, outItem, outIndex);
}

/* CineChannelResolveLookup: see item.h. */
KxResult CineChannelResolveLookup(CineItem **item, const char **name, int32_t *index) {
  if (!item || !*item)
    return KXe_BADARG;
  int32_t i = index ? *index : -1;
  if (i < 0) {
    i = name ? CineItemLookupChannel(*item, *name) : -1;
    if (i < 0)
      return KXe_NOTFOUND;
  }
  CineItem *to = *item;
  int32_t at = i;
  if (CineChannelResolve(*item, i, &to, &at)) {
    *item = to;
    i = at;
  }
  const char *found = CineChannelName(*item, i);
  if (!found)
    return CINE_E_RANGE;
  if (name)
    *name = found;
  if (index)
    *index = i;
  return 0;
}

/* CineChannelIntHint: the raw hints of the channel an alias channel stands
** for (its "aliasChans" source), after resolution. */
const TextHint *CineChannelIntHint(CineItem *item, int32_t index) {
  if (!item || !item->slot)
    return NULL;
  CineItem *at = item;
  int32_t i = index;
  FirstLink(CinemaGraphLookup(item->slot->scene, "aliasChans"), item, index, 0, &at, &i);
  CineItem *to = at;
  int32_t j = i;
  if (CineChannelResolve(at, i, &to, &j)) {
    at = to;
    i = j;
  }
  return CineChannelIntHintRaw(at, i);
}

static int32_t RefKeys(CinemaGraph *graph, CineItem *owner, CineChanKey *a, CineItem *item,
                       int32_t index, CineChanKey *b) {
  if (!graph || !owner || !Graph_IsChannels(graph))
    return 0;
  ChanKey(a, owner, -1);
  if (b)
    ChanKey(b, item, index);
  return 1;
}

/* CineChannelRefAdd: links the owner's node to the channel; 1 when the
** link graph took it, 0 for an index without a channel or a refusal. */
int32_t CineChannelRefAdd(CinemaGraph *graph, CineItem *owner, CineItem *item, int32_t index) {
  CineChanKey a, b;
  if (!RefKeys(graph, owner, &a, item, index, &b) || !Item_Chan(item, index))
    return 0;
  return HyGraphAddLink(graph->graph, &a, &b) == 0;
}

int32_t CineChannelRefRemove(CinemaGraph *graph, CineItem *owner, CineItem *item, int32_t index) {
  CineChanKey a, b;
  if (!RefKeys(graph, owner, &a, item, index, &b))
    return 0;
  return HyGraphDeleteLink(graph->graph, &a, &b, NULL) == 0;
}

int32_t CineChannelRefCount(CinemaGraph *graph, CineItem *owner) {
  CineChanKey a;
  if (!RefKeys(graph, owner, &a, NULL, 0, NULL))
    return 0;
  return HyGraphFwdCount(graph->graph, &a);
}

const CineChannelRef *CineChannelRefByIndex(CinemaGraph *graph, CineItem *owner, int32_t n) {
  CineChanKey a;
  if (!RefKeys(graph, owner, &a, NULL, 0, NULL))
    return NULL;
  return (const CineChannelRef *)HyGraphFwdByIndex(graph->graph, &a, n);
}

const CineChannelRef *CineChannelRefLookup(CinemaGraph *graph, CineItem *owner, CineItem *item,
                                           int32_t index) {
  CineChanKey a, b;
  if (!RefKeys(graph, owner, &a, item, index, &b))
    return NULL;
  int32_t at = HyGraphFwdTest(graph->graph, &a, &b);
  return at < 0 ? NULL : (const CineChannelRef *)HyGraphFwdByIndex(graph->graph, &a, at);
}

/* ---- The flat numbering of a scene ------------------------------------------------------------------- */

/* Cinema_ChanCount: the scene's channel total, rebuilt when invalid: the
** items of the base cursor's filter in enumeration order, each given its
** offset. */
int32_t Cinema_ChanCount(Cinema *scene) {
  if (!scene)
    return 0;
  if (scene->channelCount >= 0)
    return scene->channelCount;
  CineItemEnum e;
  memset(&e, 0, sizeof e);
  e.type = scene->cursors[0].type;
  e.iface = scene->cursors[0].iface;
  int32_t total = 0;
  for (CineItem *item = CineItemEnumCinemaFirst(scene, &e); item; item = CineItemEnumNext(&e)) {
    item->chanOffset = total;
    total += CineChannelCount(item);
  }
  scene->channelCount = total;
  return total;
}

/* Item_ChanOffset: the item's first channel in the flat numbering; an item
** of another scene raises 0x85100002 ("common"/"cineIncompatible"). */
int32_t Item_ChanOffset(Cinema *scene, CineItem *item) {
  if (!item || !item->slot)
    return -1;
  CinemaVerifySame(scene, item->slot->scene);
  Cinema_ChanCount(scene);
  return item->chanOffset;
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef SWAP
