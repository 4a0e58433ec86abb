/*
** Action clips: the clip's action, claims of the group members' channels,
** activation, enabling, clip type, interpolation, parenting and value
** transfer.
*/
#include <string.h>

#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/undo.h>

#include "talmor/iloc.h"
#include "nla2int.h"

/* NLA2_IsClip, NLA2_IsExactClip: see nla2int.h. */
int32_t NLA2_IsClip(CineItem *item) { return item && CineItemTestType(item, NLA2_TYPE_CLIP); }
// Compares the type itself, so an item that merely tests as a clip passes NLA2_IsClip but fails
// here. Adding claims and ActionClipFromAction insist on this stricter test.
int32_t NLA2_IsExactClip(CineItem *item) { return item && CineItemType(item) == NLA2_TYPE_CLIP; }

/* NLA2_Local: see nla2int.h. */
ActionClipLocal *NLA2_Local(CineItem *clip) {
  // Before start-up, or without the package, every clip looks as if it had no local data.
  // ActionClipAction then gives NULL, and the functions built on it answer their failure values.
  if (!gNLA2.starts || !gNLA2.clipPackage || !NLA2_IsClip(clip))
    return NULL;
  return (ActionClipLocal *)CineItemPackageLocal(clip, gNLA2.clipPackage);
}

/* NLA2_Refused: see nla2int.h. */
int32_t NLA2_Refused(void) { return (UndoSysState() & NLA2_UNDO_REFUSED) != 0; }

/* ActionClipAction: see nla2.h. */
CineAction *ActionClipAction(CineItem *clip) {
  ActionClipLocal *local = NLA2_Local(clip);
  return local ? local->action : NULL;
}

/* ---- Claims ------------------------------------------------------------------------------ */

static int32_t Claimable(CineItem *item, int32_t channel) {
  // Only positive channel types other than these three kinds can be claimed; a type of 0 or below
  // is turned down as well.
  int32_t type = CineChannelType(item, channel);
  return type != CINE_KIND_GRADIENT && type != CINE_KIND_OBJECT && type != CINE_KIND_OTHER &&
         type > 0;
}

// Raises the base state from 0 to 1 and leaves any other state alone, so claiming a channel twice
// changes nothing the second time.
static void Claim(CineAction *action, CineItem *item, int32_t channel) {
  if (Claimable(item, channel) && CineActionBaseActionState(action, item, channel) == 0)
    CineActionSetBaseActionState(action, item, channel, 1, 0.0);
}

// With a group given, a channel that the group also lists on its own keeps its claim. For example,
// when an item leaves but its channel 3 is still a channel member, the other claimed channels drop
// to 0 and channel 3 stays claimed.
static void Release(CineAction *action, CineItem *group, CineItem *item, int32_t channel) {
  if (!Claimable(item, channel) || (group && GroupMemberChannel(group, item, channel) >= 0))
    return;
  if (CineActionBaseActionState(action, item, channel) > 0)
    CineActionSetBaseActionState(action, item, channel, 0, 0.0);
}

/* Calls fn for the item and, for a transform-core item, each of its transforms (clips
   skipped).  Raises; the list is freed by an armed action. */
typedef void (*ItemFn)(CineAction *action, CineItem *group, CineItem *item);

// Adapter giving OrdFree the untyped parameter that an armed action takes.
static void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }

static void WithTransforms(CineAction *action, CineItem *group, CineItem *item, ItemFn fn) {
  // A clip is skipped with all its transforms, so clips never claim each other's channels.
  if (NLA2_IsClip(item))
    return;
  // The item itself comes first and needs no list; only transform-core items go on to the part
  // below.
  fn(action, group, item);
  if (!CineItemTestType(item, NLA2_TYPE_XFRMCORE))
    return;
  Ord list;
  // The list must be initialised before the checkpoint, since the armed action frees it whatever
  // the transform query has or hasn't put in it.
  OrdInit(&list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // This armed call is the only one that frees the list; without it a raise from fn would leak the
  // elements.
  CkptArm1(1, FreeOrdArm, &list);
  XfrmGetTransformArray(item, &list);
  for (uint32_t i = 0; i < list.count; i++)
    if (!NLA2_IsClip((CineItem *)list.elements[i]))
      fn(action, group, (CineItem *)list.elements[i]);
  CkptEnd();
}

static void ClaimAll(CineAction *action, CineItem *, CineItem *item) {
  for (int32_t c = 0, n = CineChannelCount(item); c < n; c++)
    Claim(action, item, c);
}

// Hands the group on to Release, which is what spares channels listed there separately. ClaimAll
// has no such exception and ignores its group.
static void ReleaseAll(CineAction *action, CineItem *group, CineItem *item) {
  for (int32_t c = 0, n = CineChannelCount(item); c < n; c++)
    Release(action, group, item, c);
}

/* ActionClipAddItem: see nla2.h. */
void ActionClipAddItem(CineItem *clip, CineItem *, CineItem *item) {
  CineAction *action = ActionClipAction(clip);
  // Claims are added only for an exact clip, whereas ActionClipRemoveItem releases for anything
  // that passes NLA2_IsClip.
  if (action && item && NLA2_IsExactClip(clip))
    WithTransforms(action, NULL, item, ClaimAll);
}

/* ActionClipRemoveItem: see nla2.h. */
void ActionClipRemoveItem(CineItem *clip, CineItem *group, CineItem *item) {
  CineAction *action = ActionClipAction(clip);
  if (action && item)
    WithTransforms(action, group, item, ReleaseAll);
}

/* ActionClipAddChannel: see nla2.h. */
void ActionClipAddChannel(CineItem *clip, CineItem *, CineItem *item, int32_t channel) {
  CineAction *action = ActionClipAction(clip);
  // WithTransforms isn't involved for a single channel, so the test that keeps clips from being
  // claimed is repeated here.
  if (action && item && NLA2_IsExactClip(clip) && !NLA2_IsClip(item))
    Claim(action, item, channel);
}

/* ActionClipRemoveChannel: see nla2.h. */
void ActionClipRemoveChannel(CineItem *clip, CineItem *, CineItem *item, int32_t channel) {
  CineAction *action = ActionClipAction(clip);
  // NULL in place of the group skips the membership test in Release, so the claim goes even if the
  // group still lists the channel at this moment.
  if (action && item && !NLA2_IsClip(item))
    Release(action, NULL, item, channel);
}

/* ActionClipVerify: see nla2.h. */
int32_t ActionClipVerify(CineItem *clip) {
  // Rebuilds the claims from the clip's group, first for whole items, then for single channels. It
  // can be run at any time because Claim passes over channels already claimed. It only adds: stale
  // claims are not released. The result 1 says that a group was found, not that a claim changed.
  CineItem *group = clip ? GroupGet(clip, -1, 0) : NULL;
  if (!group)
    return 0;
  for (int32_t i = 0, n = GroupMemberCount(group, 0); i < n; i++)
    ActionClipAddItem(clip, group, GroupMemberByIndex(group, 0, i, NULL));
  for (int32_t i = 0, n = GroupMemberCount(group, 1); i < n; i++) {
    int32_t channel = -1;
    CineItem *item = GroupMemberByIndex(group, 1, i, &channel);
    ActionClipAddChannel(clip, group, item, channel);
  }
  return 1;
}

/* ---- Interpolation and range ---------------------------------------------------------------- */

#define CLIP_CHANNEL_INTERP 1

/* ActionClipSetInterpolation: see nla2.h. */
int32_t ActionClipSetInterpolation(CineItem *clip, int32_t mode) {
  CineAction *action = ActionClipAction(clip);
  // The unsigned cast checks both ends at once: -1 becomes 4294967295 and fails, so only 0, 1 and
  // 2 pass.
  if ((uint32_t)mode > 2 || !action)
    return 0;
  // The mode is stored as a constant on the clip's own channel, inside the clip's own action;
  // ActionClipInterpolation reads it back from there.
  CineActionSetConstantInt(action, clip, CLIP_CHANNEL_INTERP, mode);
  return 1;
}

/* ActionClipInterpolation: see nla2.h. */
int32_t ActionClipInterpolation(CineItem *clip) {
  CineAction *action = ActionClipAction(clip);
  return action ? CineActionValueInt(action, clip, CLIP_CHANNEL_INTERP, 0.0) : -1;
}

// The widest span met so far in a scan. It starts inverted, with start far above end, so the first
// usable envelope replaces both ends.
typedef struct RangeScan {
  double start, end;
} RangeScan;

// Scan callback that widens the RangeScan by one channel. Channels that aren't animated, or whose
// envelope has no key, contribute nothing.
static int32_t WidenRange(void *data, CineAction *action, CineItem *item, int32_t channel) {
  RangeScan *r = (RangeScan *)data;
  Env *env = CineActionState(action, item, channel) == ACT_STATE_ANIMATED
                 ? CineActionEnv(action, item, channel)
                 : NULL;
  if (!env || !EnvFirstKey(env))
    return 0;
  double first = 0, last = 0;
  EnvBoundsTime(env, &first, &last);
  // A single key at 2.0 spans 2.0 to 2.0, which has no length, so it doesn't move the range.
  if (first == last)
    return 0;
  if (first < r->start)
    r->start = first;
  if (last > r->end)
    r->end = last;
  return 0;
}

/* NLA2_ActionRange: see nla2int.h. */
double NLA2_ActionRange(CineAction *action, double *start, double *end) {
  RangeScan r = {NLA2_TIME_FAR, -NLA2_TIME_FAR};
  if (action)
    CineActionScan(action, WidenRange, &r);
  // Still inverted means that nothing widened it, or that action was null; the far values are
  // replaced by 0 to 0 so that they never reach the caller. Envelopes over 0 to 2 and 1 to 5, by
  // contrast, give 0 to 5 and a result of 5.
  if (r.start >= r.end) {
    r.start = 0;
    r.end = 0;
  }
  // Either output may be null when the caller wants only the length.
  if (start)
    *start = r.start;
  if (end)
    *end = r.end;
  return r.end - r.start;
}

/* ActionClipAnimationRange: see nla2.h. */
double ActionClipAnimationRange(CineItem *clip, double *start, double *end) {
  return NLA2_ActionRange(ActionClipAction(clip), start, end);
}

/* ActionClipScan: see nla2.h. */
int32_t ActionClipScan(CineItem *clip, CineActionScanFunc callback, void *data) {
  CineAction *action = ActionClipAction(clip);
  return action && callback ? CineActionScan(action, callback, data) : 0;
}

/* ---- Enabling -------------------------------------------------------------------------------- */

/* ActionClipIsEnabled: see nla2.h.  Read from the type, so that it answers before (and
   without) the unit's start-up. */
int32_t ActionClipIsEnabled(CineItem *clip) {
  if (!NLA2_IsClip(clip))
    return 0;
  // The tag marks the disabled state, so a clip that never had it counts as enabled.
  return CineItemGetTag(clip, ACTIONCLIP_TAG_DISABLED) ? 0 : 1;
}

/* The enabling step {clip, value}: value 1 enables and keeps 0 for the way back, value 0
   disables and keeps 1.  The tag is written directly: the step is the undo record. */
namespace {
typedef struct EnableStep {
  CineItem *clip;
  int32_t value;
} EnableStep;
}  // namespace

// Ends the suspension that EnableApply begins; it is armed so that a raise can't leave undo
// suspended on the thread.
static void UnsuspendArm(void) { UndoSuspendInThreadEnd(); }

static void EnableApply(void *data, int32_t, void *) {
  EnableStep *step = (EnableStep *)data;
  // Suspending keeps the tag write from recording an undo step of its own beside this one.
  UndoSuspendInThreadBegin();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm0(1, UnsuspendArm);
  CineItemSetTag(step->clip, ACTIONCLIP_TAG_DISABLED, step->value ? NULL : "disabled");
  CkptEnd();
  // Flipped only after the write succeeded. A step with value 0 sets the tag and then holds 1;
  // applied again, it removes the tag and holds 0, so the same function serves both directions.
  step->value = !step->value;
}

// The size given here has to match the allocation in ActionClipSetEnabled.
static void EnableFree(void *data, int32_t) { FreeHeap(data, sizeof(EnableStep)); }

/* ActionClipSetEnabled: see nla2.h. */
void ActionClipSetEnabled(CineItem *clip, int32_t state) {
  if (!NLA2_IsClip(clip) || !CineItemContext(clip))
    return;
  int32_t current = ActionClipIsEnabled(clip);
  // -1 asks for the opposite of the present state.
  if (state == -1)
    state = !current;
  // Other values, and a state the clip already has, leave before any step is made, so they add
  // nothing to the undo history.
  if ((state != 0 && state != 1) || state == current)
    return;
  EnableStep *step = (EnableStep *)StdAlloc(sizeof *step);
  step->clip = clip;
  step->value = state;
  if (CKPT_BEGIN()) {
    EnableFree(step, 0);
    CkptPropagate();
    return;
  }
  // Nothing in this function writes the tag itself: the change is made by EnableApply, and
  // EnableFree is passed along to dispose of the step later.
  UndoApplyPending(0, EnableApply, step, EnableFree);
  CkptEnd();
}

/* ---- Types and parenting ------------------------------------------------------------------------ */

/* ActionClipSetType: see nla2.h. */
int32_t ActionClipSetType(CineItem *clip, int32_t type) {
  CineAction *action = ActionClipAction(clip);
  if (!action)
    return 0;
  // 0 asks for a scene action and 1 for a setup action. Any other type gives -1, which changes
  // nothing, yet the function still returns 1 because the clip has an action.
  int32_t want = type == 0 ? CINE_ACTION_SCENE : type == 1 ? CINE_ACTION_SETUP : -1;
  if (want >= 0 && CineActionType(action) != want)
    CineActionSetType(action, want);
  return 1;
}

/* ActionClipType: see nla2.h. */
int32_t ActionClipType(CineItem *clip) {
  CineAction *action = ActionClipAction(clip);
  if (!action)
    return -1;
  int32_t type = CineActionType(action);
  // The reverse of the mapping in ActionClipSetType. An action of another type answers -1, just as
  // a missing one does.
  return type == CINE_ACTION_SCENE ? 0 : type == CINE_ACTION_SETUP ? 1 : -1;
}

/* ActionClipParentAction: see nla2.h. */
void ActionClipParentAction(CineItem *clip, CineAction *parent, CineAction *child) {
  CineAction *action = ActionClipAction(clip);
  if (!action)
    return;
  // Puts the clip's action between the two: child gets it as parent, and it gets parent as its
  // own. The child is optional.
  if (child)
    CineActionSetParent(child, action);
  CineActionSetParent(action, parent);
}

/* ActionClipSetParenting: see nla2.h. */
int32_t ActionClipSetParenting(CineItem *clip, int32_t flag) {
  CineAction *action = ActionClipAction(clip);
  // A flag of 0 doesn't undo the parenting; it returns 0 and leaves the action as it was.
  if (!flag || !action)
    return 0;
  CineAction *scene = CineActionGetDefault(CineItemContext(clip), CINE_ACTION_SCENE);
  if (!scene) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "nla2", (int)__LINE__, "ActionClipSetParenting: ",
              "Unable to find Anim action");
    return 0;
  }
  CineActionSetParent(action, scene);
  return 1;
}

/* ---- Activation ---------------------------------------------------------------------------------- */

/* ActionClipIsActive: see nla2.h. */
int32_t ActionClipIsActive(CineItem *clip) {
  CineAction *action = ActionClipAction(clip);
  Cinema *scene = clip ? CineItemContext(clip) : NULL;
  if (!action || !scene)
    return 0;
  // Being active isn't stored anywhere: it holds as long as some action of the scene, not
  // necessarily the edit action, has the clip's action among its parents.
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a))
    if (CineActionIsParent(a, action))
      return 1;
  return 0;
}

/* Takes the action out of the parents of every action of the scene. */
static void Unparent(Cinema *scene, CineAction *action) {
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a))
    if (CineActionIsParent(a, action))
      CineActionRemoveParent(a, action);
}

/* ActionClipSetActive: see nla2.h. */
void ActionClipSetActive(CineItem *clip, CineItem *group, int32_t mode) {
  CineAction *action = ActionClipAction(clip);
  Cinema *scene = clip ? CineItemContext(clip) : NULL;
  if (!action || !scene)
    return;
  int32_t activate;
  // Mode 1 only activates and mode 0 only deactivates; each returns early when there is nothing to
  // do. Any other mode toggles, so -1 on an active clip gives activate 0.
  if (ActionClipIsActive(clip)) {
    if (mode == 1)
      return;
    activate = 0;
  } else {
    if (mode == 0)
      return;
    activate = 1;
  }
  // Runs for deactivation too, so switching one clip off also detaches the actions of the other
  // clips in the group. On activation it keeps a previously active clip from staying in force
  // beside the new one.
  for (int32_t i = 0, n = group ? GroupMemberCount(group, 0) : 0; i < n; i++) {
    CineAction *other = ActionClipAction(GroupMemberByIndex(group, 0, i, NULL));
    if (other)
      Unparent(scene, other);
  }
  Unparent(scene, action); /* also when the clip is outside the group */
  if (!activate)
    return;
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  // The old parents are already gone by now, so a missing edit action leaves the group without an
  // active clip.
  if (!edit) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "nla2", (int)__LINE__, "ActionClipSetActive: ",
              "Unable to find Edit action");
    return;
  }
  CineActionAddParent(edit, action, 1);
}

/* ActionClipGetActive: see nla2.h. */
CineItem *ActionClipGetActive(CineItem *group) {
  if (!group)
    return NULL;
  // The count and the lookup must use the same filter arguments, or the indices would not match.
  // The first active clip wins.
  for (int32_t i = 0, n = GroupMemberItemTypeCount(group, NLA2_TYPE_CLIP, 0, -1, 0); i < n; i++) {
    CineItem *clip = GroupMemberItemTypeByIndex(group, NLA2_TYPE_CLIP, 0, -1, 0, i);
    if (ActionClipIsActive(clip))
      return clip;
  }
  return NULL;
}

/* ActionClipGetCurrent: see nla2.h. */
CineItem *ActionClipGetCurrent(Cinema *scene, int32_t groupType) {
  CineItem *group = scene ? GroupCurrentOfType(scene, groupType) : NULL;
  return group ? ActionClipGetActive(group) : NULL;
}

/* ActionClipFromAction: see nla2.h. */
CineItem *ActionClipFromAction(CineAction *action) {
  if (!action)
    return NULL;
  // Clips are looked up by the action they hold, so a layer is first exchanged for its owner.
  if (CineActionIsLayer(action) == 1 && CineActionLayerOwner(action))
    action = CineActionLayerOwner(action);
  Cinema *scene = CineActionContext(action);
  for (int32_t i = 0, n = scene ? CineItemCount(scene, NLA2_TYPE_CLIP) : 0; i < n; i++) {
    CineItem *clip = CineItemByIndex(scene, NLA2_TYPE_CLIP, i);
    // The first exact clip holding this action is returned. The search calls ActionClipAction for
    // each candidate, so before start-up it finds none.
    if (NLA2_IsExactClip(clip) && ActionClipAction(clip) == action)
      return clip;
  }
  return NULL;
}

/* ---- Transfer ---------------------------------------------------------------------------------- */

typedef struct TransferData {
  CineAction *to, *from;
  // Nonzero empties each copied channel in the source.
  int32_t move;
} TransferData;

static void TransferChannel(const TransferData *t, CineItem *item, int32_t channel) {
  int32_t state = CineActionState(t->from, item, channel);
  // Only constant and animated channels carry a value to transfer; any other state leaves the
  // target's channel untouched.
  if (state != ACT_STATE_CONSTANT && state != ACT_STATE_ANIMATED)
    return;
  // The copy has to come before the source is cleared, since it reads from there.
  CineActionCopyChannel(t->to, t->from, item, item, CineChannelName(item, channel), 1);
  if (t->move)
    CineActionSetState(t->from, item, channel, ACT_STATE_NONE, 0.0);
}

static TransferData gTransfer; /* the transfer under way (scene thread only) */

// Takes both actions from gTransfer and ignores its own action and group parameters, so gTransfer
// must be filled before the call.
static void TransferItem(CineAction *, CineItem *, CineItem *item) {
  for (int32_t c = 0, n = CineChannelCount(item); c < n; c++)
    TransferChannel(&gTransfer, item, c);
}

/* ActionClipTransfer: see nla2.h. */
void ActionClipTransfer(CineItem *clip, CineItem *group, CineAction *source, int32_t move) {
  CineAction *action = ActionClipAction(clip);
  if (!action || !group || !source)
    return;
  // Saved before the checkpoint and put back on both ways out, so a transfer started during
  // another one returns the outer one's actions.
  TransferData saved = gTransfer;
  Ord list;
  OrdInit(&list);
  gTransfer.to = action;
  gTransfer.from = source;
  gTransfer.move = move;
  if (CKPT_BEGIN()) {
    gTransfer = saved;
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdArm, &list);
  for (int32_t i = 0, n = GroupMemberCount(group, 0); i < n; i++) {
    CineItem *item = GroupMemberByIndex(group, 0, i, NULL);
    if (!item)
      continue;
    /* Clips among the members are copied too: only claims skip them. */
    TransferItem(action, group, item);
    if (CineItemTestType(item, NLA2_TYPE_XFRMCORE)) {
      // Emptied for each core item, so that transforms gathered for an earlier member can't be
      // carried over.
      list.count = 0;
      XfrmGetTransformArray(item, &list);
      for (uint32_t k = 0; k < list.count; k++)
        TransferItem(action, group, (CineItem *)list.elements[k]);
    }
  }
  // A channel may already have been handled through its item. When moving, its source state is
  // ACT_STATE_NONE by then and TransferChannel skips it; when copying, the same source is copied
  // again.
  for (int32_t i = 0, n = GroupMemberCount(group, 1); i < n; i++) {
    int32_t channel = -1;
    CineItem *item = GroupMemberByIndex(group, 1, i, &channel);
    if (item && channel >= 0)
      TransferChannel(&gTransfer, item, channel);
  }
  CkptEnd();
  gTransfer = saved;
}
