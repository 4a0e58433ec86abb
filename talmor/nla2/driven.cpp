/*
** Driven actions: clips of an actor group played by their percent user
** channels (drivers) through the "$actionDrivenMOD" modifier, one instance
** per actor group holding a driven clip.
*/
#include <string.h>

#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/umath.h>

#include "../item/itemint.h"
#include "nla2int.h"

// Marks clips as driven with a package and plays them through a modifier whose outputs are the
// integer and float channels stored in the clips' actions. Test accepts an actor group, Alloc
// records its driven clips, their drivers and a sorted list of outputs, and Evaluate writes one
// value to each output. StillValid walks the group again and compares it with what Alloc stored,
// so both must select clips, drivers and values by the same helpers. The records live in one
// instance that FreeInstance releases, also when Alloc fails halfway. During a scan, gAlloc
// carries that instance to the callback.
#define DRIVEN_PACKAGE "actionDrivenPKG"
#define DRIVEN_CHANNEL "DrivenActions"
#define PERCENT_CODE 4
// One unit inside NLA2_TIME_FAR on both sides, so a linked driver covers practically the whole
// time line.
#define LINKED_SPAN 33599999.0

/* Per-evaluation scratch: each driver's value and each clip's state read first. */
typedef struct DriverValue {
  // Must stay the first member: the instance's lists are described as holding DriverEntry and
  // DrivenClip pointers, and the address of the wrapper is also the address of its first member.
  DriverEntry entry;
  double value;
} DriverValue;
typedef struct ClipState {
  DrivenClip clip;
  // Refreshed by Evaluate before it chooses clips; it means nothing between evaluations.
  int32_t state;
} ClipState;

// Looked up by name on each call; a null result makes the three functions below answer 0.
static CinePackage *DrivenPackage(void) { return CinePackageFind(DRIVEN_PACKAGE); }

/* ActionClipIsDriven: see nla2.h. */
int32_t ActionClipIsDriven(CineItem *clip) {
  CinePackage *package = clip ? DrivenPackage() : NULL;
  return package && CineItemTestPackage(clip, package) ? 1 : 0;
}

/* ActionClipSetDriven: see nla2.h. */
int32_t ActionClipSetDriven(CineItem *clip) {
  CinePackage *package = clip ? DrivenPackage() : NULL;
  if (!package || CineItemTestPackage(clip, package))
    return 0;
  return CineItemAddPackage(clip, package);
}

/* ActionClipClearDriven: see nla2.h. */
int32_t ActionClipClearDriven(CineItem *clip) {
  CinePackage *package = clip ? DrivenPackage() : NULL;
  if (!package || !CineItemTestPackage(clip, package))
    return 0;
  return CineItemRemPackage(clip, package);
}

/* The "state" value in the edit action at time 0, or -1 when it cannot be read. */
static int32_t StateValue(CineItem *clip) {
  // The "state" channel comes with the package, so a clip without the package has no value to
  // read.
  if (!ActionClipIsDriven(clip))
    return -1;
  int32_t channel = CineItemLookupChannel(clip, "state");
  CineAction *edit = channel >= 0 ? CineActionGetDefault(CineItemContext(clip), CINE_ACTION_EDIT) : NULL;
  return edit ? CineActionValueInt(edit, clip, channel, 0.0) : -1;
}

/* ActionClipDrivenEnabled: see nla2.h. */
int32_t ActionClipDrivenEnabled(CineItem *clip) {
  int32_t state = StateValue(clip);
  // The -1 must be caught first, since -1 & 1 is 1 and an unreadable state would count as enabled.
  return state < 0 ? 0 : state & 1;
}

/* ActionClipAllDisabled: see nla2.h. */
int32_t ActionClipAllDisabled(CineItem *group) {
  if (!group)
    return 0;
  for (int32_t i = 0, n = GroupMemberItemTypeCount(group, NLA2_TYPE_CLIP, 0, -1, 0); i < n; i++) {
    int32_t state = StateValue(GroupMemberItemTypeByIndex(group, NLA2_TYPE_CLIP, 0, -1, 0, i));
    // Bit 2 on a single clip is enough to answer for the whole group. As above, -1 has this bit
    // set too, so the sign test must stay.
    if (state >= 0 && (state & 2))
      return 1;
  }
  return 0;
}

/* ---- The modifier --------------------------------------------------------------------------- */

static HyGraph *ChanLinks(Cinema *scene) {
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, "chanLinks") : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

static int32_t IsLinked(HyGraph *links, CineItem *clip, int32_t channel) {
  CineChanKey key;
  // Clears the whole key, padding and unset fields included, so the lookup never sees leftover
  // stack bytes.
  memset(&key, 0, sizeof key);
  key.item = clip;
  key.channel = channel;
  return links && HyGraphRevCount(links, &key) > 0;
}

/* The driver channels of a clip: its user channels of percent storage. */
static int32_t IsDriver(CineItem *clip, int32_t channel) {
  ExoType *type = CineChannelStorageType(clip, channel);
  return type && type->code == PERCENT_CODE;
}

static int32_t DriverCount(CineItem *clip) {
  int32_t n = 0, count = CineChannelCount(clip);
  // User channels take the last indexes: with 10 channels of which 3 are user channels, 7, 8 and 9
  // are tested. Alloc walks the same indexes, and StillValid compares this count with the drivers
  // stored there.
  for (int32_t c = count - CineUserChannelCount(clip); c < count; c++)
    n += c >= 0 && IsDriver(clip, c);
  return n;
}

// Takes type 16 alone, so clips of a sub-type such as "actionpose" get no record in the instance.
static int32_t DrivenMember(CineItem *item) { return NLA2_IsExactClip(item) && ActionClipIsDriven(item); }

/* The driven clips of the group, in member order. */
static int32_t DrivenCount(CineItem *group) {
  int32_t n = 0;
  for (int32_t i = 0, m = GroupMemberItemTypeCount(group, NLA2_TYPE_CLIP, 0, -1, 0); i < m; i++)
    n += DrivenMember(GroupMemberItemTypeByIndex(group, NLA2_TYPE_CLIP, 0, -1, 0, i));
  return n;
}
static CineItem *DrivenByIndex(CineItem *group, int32_t index) {
  for (int32_t i = 0, m = GroupMemberItemTypeCount(group, NLA2_TYPE_CLIP, 0, -1, 0); i < m; i++) {
    CineItem *clip = GroupMemberItemTypeByIndex(group, NLA2_TYPE_CLIP, 0, -1, 0, i);
    // The index drops only for driven members, because && skips the decrement for the others. With
    // members driven, plain, driven, index 1 gives the third member.
    if (DrivenMember(clip) && index-- == 0)
      return clip;
  }
  return NULL;
}

/* A stored value the modifier drives: an integer or float channel of an item that is no
   clip, held as a constant or an envelope. */
static int32_t Drives(CineAction *action, CineItem *item, int32_t channel) {
  int32_t type = CineChannelType(item, channel);
  int32_t state = CineActionState(action, item, channel);
  // Channels of clips are left out because a clip's state and drivers are inputs of this modifier.
  // Constant and animated count alike, so a value turning from one into the other leaves the count
  // in StillValid unchanged.
  return !NLA2_IsClip(item) && (type == CINE_KIND_INT || type == CINE_KIND_FLOAT) &&
         (state == ACT_STATE_CONSTANT || state == ACT_STATE_ANIMATED);
}

static int Order(const DrivenChannel *a, CineItem *item, int32_t channel) {
  int c = strcmp(CineItemIdentString(a->item), CineItemIdentString(item));
  // Comparing twice instead of subtracting the channel numbers gives -1, 0 or 1 without overflow.
  return c ? c : (a->channel > channel) - (a->channel < channel);
}

/* The channel's place in the sorted list; *found when it is there. */
static uint32_t FindChannel(const DrivenActionsInstance *inst, CineItem *item, int32_t channel, int32_t *found) {
  // The half-open range lo to hi shrinks to the insertion point. In a list of a/1, a/3, b/0, a
  // search for a/2 tries index 1, then 0, and returns 1 with *found 0, which is where AddStored
  // inserts.
  uint32_t lo = 0, hi = inst->channels.count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    int c = Order((const DrivenChannel *)inst->channels.elements[mid], item, channel);
    if (c == 0) {
      *found = 1;
      return mid;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *found = 0;
  return lo;
}

// Set by Alloc just around each scan and then put back, on failure too, because AddStored gets no
// instance through its data argument.
static DrivenActionsInstance *gAlloc; /* the instance being allocated (scene thread) */

static int32_t AddStored(void *, CineAction *action, CineItem *item, int32_t channel) {
  DrivenActionsInstance *inst = gAlloc;
  if (!Drives(action, item, channel))
    return 0;
  // Counted before the duplicate test, so this is the number of stored values over all driven
  // clips, not of outputs. Two clips that both store one channel give valueCount 2 but a single
  // entry in channels; CountStored counts the same way.
  inst->valueCount++;
  int32_t found = 0;
  uint32_t at = FindChannel(inst, item, channel, &found);
  if (found) {
    DBLSprintf(DB_NORMAL, DRIVEN_CHANNEL, "Channel Found and Skipped: %s - %d\n", CineItemIdentString(item), channel);
    return 0;
  }
  DrivenChannel *out = (DrivenChannel *)StdAlloc(sizeof *out);
  out->item = item;
  out->channel = channel;
  // Listed before the attribute is requested, so that FreeInstance finds the record if that
  // request raises.
  OrdInsertX(&inst->channels, out, (int)at);
  out->attribute = CineEval2AddChannel(inst->eval, item, channel, CINE_MODCHAN_OUTPUT);
  DBLSprintf(DB_NORMAL, DRIVEN_CHANNEL, "Channel Added: %s - %d\n", CineItemIdentString(item), channel);
  return 0;
}

// Also runs on an instance that Alloc left half built. The sizes are those of the wrappers,
// ClipState and DriverValue, as allocated; the items and clips pointed to belong to the scene and
// are left alone.
static void FreeInstance(void *, void *data) {
  DrivenActionsInstance *inst = (DrivenActionsInstance *)data;
  if (!inst)
    return;
  for (uint32_t i = 0; i < inst->clips.count; i++) {
    ClipState *c = (ClipState *)inst->clips.elements[i];
    for (uint32_t k = 0; k < c->clip.drivers.count; k++)
      FreeHeap(c->clip.drivers.elements[k], sizeof(DriverValue));
    OrdFree(&c->clip.drivers);
    FreeHeap(c, sizeof *c);
  }
  OrdFree(&inst->clips);
  for (uint32_t i = 0; i < inst->channels.count; i++)
    FreeHeap(inst->channels.elements[i], sizeof(DrivenChannel));
  OrdFree(&inst->channels);
  FreeHeap(inst, sizeof *inst);
}

// Gives FreeInstance the one-argument form that CkptArm1 takes.
static void FreeArm(void *inst) { FreeInstance(NULL, inst); }

static int32_t Test(void *, CineItem *item) {
  if (!item || CineItemType(item) != 1 || GroupType(item) != GROUP_TYPE_ACTOR)
    return 0;
  CinePackage *package = DrivenPackage();
  // Without the package the loop does not start and the group is refused. The first driven clip
  // found settles the answer, as one instance serves the whole group.
  for (int32_t i = 0, n = GroupMemberCount(item, 0); package && i < n; i++) {
    CineItem *member = GroupMemberByIndex(item, 0, i, NULL);
    if (NLA2_IsClip(member) && CineItemTestPackage(member, package)) {
      DBLSprintf(DB_NORMAL, DRIVEN_CHANNEL, "Modifier Include : %s\n", CineItemUniqueName(item));
      return 1;
    }
  }
  return 0;
}

static void *Alloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  HyGraph *links = ChanLinks(CineItemContext(item));
  if (!links)
    return NULL;
  DBLSprintf(DB_NORMAL, DRIVEN_CHANNEL, "Modifier Alloc\n");
  // No start values are set for the lists and counters, so the code counts on StdAlloc handing
  // back zeroed memory.
  DrivenActionsInstance *inst = (DrivenActionsInstance *)StdAlloc(sizeof *inst);
  inst->group = item;
  inst->eval = eval;
  DrivenActionsInstance *saved = gAlloc;
  // A raise in the steps below arrives here: gAlloc is put back before the failure is passed on,
  // so it cannot keep pointing at the freed instance.
  if (CKPT_BEGIN()) {
    gAlloc = saved;
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeArm, inst);
  inst->timeAttribute = CineEval2AddTime(eval);
  for (int32_t i = 0, n = DrivenCount(item); i < n; i++) {
    CineItem *clip = DrivenByIndex(item, i);
    ClipState *c = (ClipState *)StdAlloc(sizeof *c);
    // Appended before it is filled, so a raise further down still lets FreeInstance release it
    // with its drivers.
    OrdAppend(&inst->clips, c);
    c->clip.clip = clip;
    c->clip.stateAttribute = CineEval2AddChannel(eval, clip, CineItemLookupChannel(clip, "state"), CINE_MODCHAN_INPUT);
    int32_t count = CineChannelCount(clip);
    for (int32_t ch = count - CineUserChannelCount(clip); ch < count; ch++) {
      if (ch < 0 || !IsDriver(clip, ch))
        continue;
      DriverValue *d = (DriverValue *)StdAlloc(sizeof *d);
      OrdAppend(&c->clip.drivers, d);
      d->entry.channel = ch;
      d->entry.attribute = CineEval2AddChannel(eval, clip, ch, CINE_MODCHAN_INPUT);
      // A snapshot: DriverRange uses it in place of a graph lookup during evaluation, and
      // StillValid reports the instance invalid once the link state differs.
      d->entry.linked = IsLinked(links, clip, ch);
    }
    ActionClipAnimationRange(clip, &c->clip.start, &c->clip.end);
    gAlloc = inst;
    ActionClipScan(clip, AddStored, NULL);
    gAlloc = saved;
  }
  CkptEnd();
  return inst;
}

static int32_t CountStored(void *data, CineAction *action, CineItem *item, int32_t channel) {
  if (Drives(action, item, channel))
    ++*(int32_t *)data;
  return 0;
}

static int32_t Invalid(const char *message) {
  DBLSprintf(DB_NORMAL, DRIVEN_CHANNEL, "%s", message);
  return 0;
}

static int32_t StillValid(void *, void *data, CineItem *item, void *) {
  DrivenActionsInstance *inst = (DrivenActionsInstance *)data;
  DBLSprintf(DB_NORMAL, DRIVEN_CHANNEL, "Modifier Test\n");
  if (!inst)
    return 0;
  // The counter is a running total over the scans below and must start at 0 for each check.
  inst->counter = 0;
  int32_t n = DrivenCount(item);
  for (int32_t i = 0; i < n; i++) {
    CineItem *clip = DrivenByIndex(item, i);
    if ((uint32_t)i >= inst->clips.count)
      return Invalid("Modifier Invalid - New Driven Action Added\n");
    if (((ClipState *)inst->clips.elements[i])->clip.clip != clip)
      return Invalid("Modifier Invalid - Action Order Changed\n");
    ActionClipScan(clip, CountStored, &inst->counter);
  }
  // Catches clips lost from the end of the list: with A, B, C stored and A, B left, the loop finds
  // both in place and only the count differs.
  if ((uint32_t)n != inst->clips.count)
    return Invalid("Modifier Invalid - Action Count Changed\n");
  if (inst->counter != inst->valueCount)
    return Invalid("Modifier Invalid - Channel Count Changed\n");
  HyGraph *links = ChanLinks(CineItemContext(item));
  for (uint32_t i = 0; links && i < inst->clips.count; i++) {
    const DrivenClip *c = &((ClipState *)inst->clips.elements[i])->clip;
    if ((uint32_t)DriverCount(c->clip) != c->drivers.count)
      return Invalid("Modifier Invalid - Driver Count Changed\n");
    for (uint32_t k = 0; k < c->drivers.count; k++) {
      const DriverEntry *d = &((DriverValue *)c->drivers.elements[k])->entry;
      if (IsLinked(links, c->clip, d->channel) != d->linked)
        return 0;
    }
    double start = 0, end = 0;
    if (ActionClipAnimationRange(c->clip, &start, &end) != c->end - c->start)
      return Invalid("Modifier Invalid - Action Animation Range Changed\n");
  }
  return 1;
}

/* The active range of a driver: 1 and the range, 0 when it has none. */
static int32_t DriverRange(CineAction *edit, CineItem *clip, const DriverEntry *d, double *start, double *end) {
  // A linked driver gets its value from elsewhere, so its own keys say nothing about when it is
  // active.
  if (d->linked) {
    *start = -LINKED_SPAN;
    *end = LINKED_SPAN;
    return 1;
  }
  Env *env = edit ? CineActionValueEnv(edit, clip, d->channel) : NULL;
  if (!env || !EnvFirstKey(env))
    return 0;
  EnvBoundsTime(env, start, end);
  // An envelope with a single key starts and ends at the same time and so counts as having no
  // range.
  return *start != *end;
}

static void Write(CineModAttrs *attrs, const DrivenChannel *out, CineAction *action, double time) {
  // Drives admits only integer and float channels, so whatever is not float here is an integer.
  if (CineChannelType(out->item, out->channel) == CINE_KIND_FLOAT)
    CineEval2AttrSetFloat(attrs, out->attribute, CineActionValue(action, out->item, out->channel, time));
  else
    CineEval2AttrSetInt(attrs, out->attribute, CineActionValueInt(action, out->item, out->channel, time));
}

static void Evaluate(void *, void *data, CineModAttrs *attrs, void *) {
  DrivenActionsInstance *inst = (DrivenActionsInstance *)data;
  if (!inst)
    return;
  const double t = CineEval2AttrGetFloat(attrs, inst->timeAttribute);
  Cinema *scene = CineEval2AttrContext(attrs);
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  // In setup the outputs take their setup action values, and clips and drivers play no part.
  if (CineEval2IsSetup(attrs)) {
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    for (uint32_t i = 0; i < inst->channels.count; i++)
      Write(attrs, (const DrivenChannel *)inst->channels.elements[i], setup, t);
    return;
  }
  // Inputs are read once here and kept in the instance, since the loop below may consult the same
  // clip and driver for many outputs.
  for (uint32_t i = 0; i < inst->clips.count; i++) {
    ClipState *c = (ClipState *)inst->clips.elements[i];
    c->state = CineEval2AttrGetInt(attrs, c->clip.stateAttribute);
    for (uint32_t k = 0; k < c->clip.drivers.count; k++) {
      DriverValue *d = (DriverValue *)c->clip.drivers.elements[k];
      d->value = CineEval2AttrGetFloat(attrs, d->entry.attribute);
    }
  }
  for (uint32_t i = 0; i < inst->channels.count; i++) {
    const DrivenChannel *out = (const DrivenChannel *)inst->channels.elements[i];
    const ClipState *pick[3] = {NULL, NULL, NULL}; /* inside, before, after */
    const DriverValue *by[3] = {NULL, NULL, NULL};
    double before = NLA2_TIME_FAR, after = NLA2_TIME_FAR;
    // Stops at the first driver whose range holds t, so where ranges overlap the earlier clip in
    // member order wins, and within a clip the earlier driver.
    for (uint32_t k = 0; k < inst->clips.count && !pick[0]; k++) {
      const ClipState *c = (const ClipState *)inst->clips.elements[k];
      CineAction *action = ActionClipAction(c->clip.clip);
      // The low two bits must be exactly 1: enabled, with bit 2 clear. State 3 is passed over like
      // state 0.
      if ((c->state & 3) != 1 || !action)
        continue;
      // A clip competes only for channels stored in its own action, so different outputs may
      // follow different clips at the same time.
      int32_t state = CineActionState(action, out->item, out->channel);
      if (state != ACT_STATE_CONSTANT && state != ACT_STATE_ANIMATED)
        continue;
      for (uint32_t j = 0; j < c->clip.drivers.count; j++) {
        const DriverValue *d = (const DriverValue *)c->clip.drivers.elements[j];
        double start = 0, end = 0;
        if (!DriverRange(edit, c->clip.clip, &d->entry, &start, &end))
          continue;
        if (DCompare(t, start) >= 0 && DCompare(t, end) <= 0) {
          pick[0] = c;
          by[0] = d;
          break;
        }
        // The strict comparison keeps the driver found first when two ended equally long ago.
        if (end < t && t - end < before) {
          before = t - end;
          pick[1] = c;
          by[1] = d;
        } else if (start > t && start - t < after) {
          after = start - t;
          pick[2] = c;
          by[2] = d;
        }
      }
    }
    // A driver that has ended beats one still to come, whatever the distance. At t 5, with one
    // range ending at 1 and another starting at 6, the ended one is chosen, so its clip holds its
    // pose across the gap.
    int32_t w = pick[0] ? 0 : pick[1] ? 1 : pick[2] ? 2 : -1;
    if (w < 0) {
      // With no usable driver the channel shows its edit action value, as if no clip were driving
      // it.
      Write(attrs, out, edit, t);
      continue;
    }
    const DrivenClip *c = &pick[w]->clip;
    // Clamped so the clip is never sampled outside its range: a driver at 1.5 counts as 1.
    double d = by[w]->value < 0 ? 0 : by[w]->value > 1 ? 1 : by[w]->value;
    double length = c->end - c->start;
    // The driver's value is a fraction of the clip's range: for a range of 2 to 6 and a value of
    // 0.25, the action is read at 2 + 0.25 * 4 = 3. A clip of zero length has nothing to map onto
    // and is read at the current time.
    Write(attrs, out, ActionClipAction(c->clip), length != 0 ? c->start + d * length : t);
  }
}

/* gDrivenCallbacks: see nla2int.h. */
const CineMod2Callbacks gDrivenCallbacks = {Test, Alloc, Evaluate, StillValid, FreeInstance,
                                            NULL, NULL, NULL, NULL, NULL, NULL, NULL};
