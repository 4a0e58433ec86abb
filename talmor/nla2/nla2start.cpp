/*
** The action clip unit's start and stop, the clip's local data and
** listeners, the scene-batch listener and the clean-up of a new scene's
** stray actions.
*/
#include <string.h>

#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/undo.h>

#include "../eval/evalint.h"
#include "nla2int.h"

NLA2Globals gNLA2;

#define NLA2_CHANNEL "actionclip"
#define NLA2_SCENE_FILTER 0x1b000u
#define NLA2_DB_FILTER 0x12000u

/* Action port events the clip listens to. */
#define ACT_EV_VALUE_ADDED   260
#define ACT_EV_VALUE_CHANGED 262
#define ACT_EV_ENV_ATTACHED  513 /* a value became animated */

/* ---- Names ------------------------------------------------------------------------------------ */

/* NLA2_SyncName: see nla2int.h. */
void NLA2_SyncName(ActionClipLocal *local) {
  if (!local || !local->action || !local->clip)
    return;
  const char *name = CineItemUniqueName(local->clip);
  if (!name || !*name)
    return;
  CineActionSetName(local->action, name);
  CineItemSetTag(local->clip, ACTIONCLIP_TAG_ACTION, CineActionName(local->action));
}

/* ---- Listeners ------------------------------------------------------------------------------------ */

typedef struct EnvScan {
  int32_t mode;
} EnvScan;

static int32_t MatchInterpolation(void *data, CineAction *action, CineItem *item, int32_t channel) {
  int32_t mode = ((EnvScan *)data)->mode;
  if (CineActionState(action, item, channel) != ACT_STATE_ANIMATED)
    return 0;
  Env *env = CineActionEnv(action, item, channel);
  if (env && EnvInterpolation(env) != mode)
    EnvSetInterpolation(env, mode);
  return 0;
}

/* Failures inside a listener end the event's handling only. */
static void ActionListener(void *key, void *, uint32_t event, uint64_t data) {
  ActionClipLocal *local = (ActionClipLocal *)key;
  const CineActionEvent *ev = (const CineActionEvent *)(uintptr_t)data;
  if (!local || !local->action || !ev ||
      (event != ACT_EV_VALUE_ADDED && event != ACT_EV_VALUE_CHANGED && event != ACT_EV_ENV_ATTACHED))
    return;
  int32_t own = ev->item == local->clip && ev->channel == 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  /* A key set on a channel without a value adds the record as a constant and only then gives
     it its envelope: the envelope takes the clip's interpolation when it is attached.  Undo and
     redo put back envelopes as they were. */
  if (!own && (event == ACT_EV_VALUE_ADDED || (event == ACT_EV_ENV_ATTACHED && !NLA2_Refused()))) {
    int32_t mode = ActionClipInterpolation(local->clip);
    Env *env = CineActionState(local->action, ev->item, ev->channel) == ACT_STATE_ANIMATED
                   ? CineActionEnv(local->action, ev->item, ev->channel)
                   : NULL;
    if (env && mode >= 0 && EnvInterpolation(env) != mode)
      EnvSetInterpolation(env, mode);
  } else if (event == ACT_EV_VALUE_CHANGED && own && !NLA2_Refused()) {
    EnvScan scan = {ActionClipInterpolation(local->clip)};
    if (scan.mode >= 0)
      CineActionScan(local->action, MatchInterpolation, &scan);
  }
  CkptEnd();
}

static int32_t GroupHoldsClip(CineItem *group, CineItem *clip) {
  int32_t type = GroupType(group);
  return (type == GROUP_TYPE_ACTOR || type == GROUP_TYPE_RENDER) && GroupMemberItem(group, clip) >= 0;
}

static int32_t ClaimGroup(CineItem *group) {
  int32_t type = GroupType(group);
  return type == GROUP_TYPE_ACTOR || type == GROUP_TYPE_RENDER;
}

/* A new member (or transform of one) of the clip's group: claimed by a clip of exactly type 16. */
static void AddMember(CineItem *clip, CineItem *group, CineItem *member) {
  if (!NLA2_IsExactClip(clip) || NLA2_IsClip(member))
    return;
  DBLSprintf(DB_NORMAL, NLA2_CHANNEL, "Adding Item to Action Clip: %s to %s\n", CineItemUniqueName(member),
             CineItemUniqueName(clip));
  ActionClipAddItem(clip, group, member);
}

static void LinkAdded(ActionClipLocal *local, const CinemaGraphLinkEvent *ev) {
  const char *graph = CinemaGraphName(ev->graph);
  CineItem *clip = local->clip;
  if (!graph)
    return;
  if (!strcmp(graph, "itemGroups")) {
    CineItem *group = ev->source, *member = ev->target;
    if (!ClaimGroup(group))
      return;
    if (member == clip) {
      ActionClipVerify(clip);
    } else if (GroupMemberItem(group, clip) >= 0) {
      AddMember(clip, group, member);
    }
  } else if (!strcmp(graph, "chanGroups")) {
    CineItem *group = ev->source, *item = ev->target;
    if (GroupHoldsClip(group, clip) && GroupMemberItem(group, item) < 0)
      ActionClipAddChannel(clip, group, item, ev->targetChannel);
  } else if (!strcmp(graph, "xfrmCore")) {
    CineItem *xfrm = ev->source, *item = ev->target;
    CineItem *group = GroupGet(clip, -1, 0);
    if (group && GroupMemberItem(group, item) >= 0)
      AddMember(clip, group, xfrm);
  }
}

static void LinkRemoving(ActionClipLocal *local, const CinemaGraphLinkEvent *ev) {
  const char *graph = CinemaGraphName(ev->graph);
  CineItem *clip = local->clip;
  if (!graph)
    return;
  if (!strcmp(graph, "itemGroups")) {
    CineItem *group = ev->source, *member = ev->target;
    if (member != clip && GroupHoldsClip(group, clip) && !NLA2_IsClip(member)) {
      DBLSprintf(DB_NORMAL, NLA2_CHANNEL, "Removing Item from Action Clip: %s from %s\n",
                 CineItemUniqueName(member), CineItemUniqueName(clip));
      ActionClipRemoveItem(clip, group, member);
    }
  } else if (!strcmp(graph, "chanGroups")) {
    CineItem *group = ev->source, *item = ev->target;
    if (GroupHoldsClip(group, clip) && GroupMemberItem(group, item) < 0)
      ActionClipRemoveChannel(clip, group, item, ev->targetChannel);
  } else if (!strcmp(graph, "xfrmCore")) {
    CineItem *group = GroupGet(clip, -1, 0);
    if (group && GroupMemberItem(group, ev->target) >= 0)
      ActionClipRemoveItem(clip, group, ev->source);
  }
}

static void DestroyClipsOf(CineItem *group, CineItem *self) {
  /* Every clip member of a removed group goes with it (each clip's own listener hears
     the same event: only the clip itself acts, so each is destroyed once). */
  if (GroupMemberItem(group, self) >= 0)
    CineItemDestroy(self);
}

static void SceneListener(void *key, void *, uint32_t event, uint64_t data) {
  ActionClipLocal *local = (ActionClipLocal *)key;
  if (!local || !local->clip)
    return;
  if (event == CINE_EV_SCENE_DESTROYED) {
    local->action = NULL;
    return;
  }
  if (NLA2_Refused())
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  void *p = (void *)(uintptr_t)data;
  switch (event) {
    case CINE_EV_ITEM_NAME:
      if (p == local->clip)
        NLA2_SyncName(local);
      break;
    case CINE_EV_ITEM_REMOVED:
      if (p && p != local->clip && CineItemTestType((CineItem *)p, 1))
        DestroyClipsOf((CineItem *)p, local->clip);
      break;
    case CINE_EV_LINK_ADDED:
      if (p && local->action)
        LinkAdded(local, (const CinemaGraphLinkEvent *)p);
      break;
    case CINE_EV_LINK_REMOVING:
      if (p && local->action)
        LinkRemoving(local, (const CinemaGraphLinkEvent *)p);
      break;
    default:
      break;
  }
  CkptEnd();
}

/* NLA2_AttachListeners: see nla2int.h.  Attaching again replaces the listener. */
void NLA2_AttachListeners(ActionClipLocal *local) {
  Cinema *scene = local && local->clip ? CineItemContext(local->clip) : NULL;
  if (!scene || !local->action)
    return;
  Port *port = CinemaPort(scene);
  PortAttach(port, local, SceneListener);
  PortSetFilter(port, local, NLA2_SCENE_FILTER, 0);
  PortAttach(CineActionPort(local->action), local, ActionListener);
}

/* NLA2_DetachListeners: see nla2int.h. */
void NLA2_DetachListeners(ActionClipLocal *local) {
  Cinema *scene = local && local->clip ? CineItemContext(local->clip) : NULL;
  if (local && local->action)
    PortDetach(CineActionPort(local->action), local);
  if (scene)
    PortDetach(CinemaPort(scene), local);
}

/* ---- The clip's local data ---------------------------------------------------------------------- */

/* A clip entering its scene (or made in it): its name is synchronised at the end of the
   outermost batch, or now outside one. */
static void Entered(ActionClipLocal *local) {
  if (gNLA2.batchDepth > 0) {
    if (OrdLookup(&gNLA2.pendingRenames, local->clip, NULL) < 0)
      OrdAppend(&gNLA2.pendingRenames, local->clip);
  } else if (!NLA2_Refused()) {
    NLA2_SyncName(local);
  }
  NLA2_AttachListeners(local);
}

static CineAction *FindAction(CineItem *clip) {
  Cinema *scene = CineItemContext(clip);
  const char *name = CineItemGetTag(clip, ACTIONCLIP_TAG_ACTION);
  CineAction *action = name ? CineActionLookup(scene, name) : NULL;
  return action ? action : CineActionLookup(scene, CineItemUniqueName(clip));
}

static void Created(CineItem *item, ActionClipLocal *local, CineItem *from) {
  Cinema *scene = CineItemContext(item);
  local->clip = item;
  CineAction *action = scene ? CineActionCreate(scene, NULL) : NULL;
  if (!action) {
    DBLSprintf(DB_NORMAL, NLA2_CHANNEL, "Unable to create action for ActionClip: %s\n", CineItemUniqueName(item));
    return;
  }
  local->action = action;
  CineActionSetType(action, CINE_ACTION_SCENE);
  ActionClipLocal *source = from ? NLA2_Local(from) : NULL;
  if (from) {
    if (source && source->action)
      CineActionCopy(action, source->action, 1);
  } else {
    ActionClipSetInterpolation(item, EnvGetDefaultInterpolation());
  }
  Entered(local);
}

static void Loaded(CineItem *item, ActionClipLocal *local) {
  local->clip = item;
  CineAction *action = FindAction(item);
  if (action) {
    int32_t tagged = CineItemGetTag(item, ACTIONCLIP_TAG_ACTION) != NULL;
    local->action = action;
    if (!tagged)
      NLA2_SyncName(local);
    NLA2_AttachListeners(local);
    ActionClipVerify(item);
    return;
  }
  CineItem *target = CineItemReference(item);
  if (!target) {
    DBLSprintf(DB_NORMAL, NLA2_CHANNEL, "Action not found for ActionClip: %s\n", CineItemUniqueName(item));
    return;
  }
  CineAction *copy = FindAction(target) ? CineActionCreate(CineItemContext(item), NULL) : NULL;
  if (!copy) {
    DBLSprintf(DB_NORMAL, NLA2_CHANNEL, "Failed to copy action for referenced ActionClip: %s\n",
               CineItemUniqueName(item));
    return;
  }
  local->action = copy;
  NLA2_SyncName(local);
  CineActionSetType(copy, CINE_ACTION_SCENE);
  NLA2_AttachListeners(local);
}

static void Removed(ActionClipLocal *local) {
  if (local->action)
    PortDetach(CineActionPort(local->action), local);
  if (local->action && !NLA2_Refused())
    CineActionDestroy(local->action);
  Cinema *scene = local->clip ? CineItemContext(local->clip) : NULL;
  if (scene)
    PortDetach(CinemaPort(scene), local);
  OrdRemoveElt(&gNLA2.pendingRenames, local->clip);
}

/* NLA2_ClipEvent: see nla2int.h.  A failure inside a step ends it and answers 0. */
KxResult NLA2_ClipEvent(CineItem *item, void *data, int32_t code, void *argument) {
  ActionClipLocal *local = (ActionClipLocal *)data;
  if (code == CINE_MSG_ATTACH) {
    if (local)
      memset(local, 0, sizeof *local);
    return 1;
  }
  if (code == CINE_MSG_QUERY7)
    return 0;
  if (!local || !item || (code != CINE_MSG_NEWITEM && code != CINE_MSG_BATCHEND && code != CINE_MSG_ADDED &&
                          code != CINE_MSG_REMOVED))
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  switch (code) {
    case CINE_MSG_NEWITEM:
      Created(item, local, (CineItem *)argument);
      break;
    case CINE_MSG_BATCHEND:
      Loaded(item, local);
      break;
    case CINE_MSG_ADDED:
      local->clip = item;
      if (local->action)
        Entered(local);
      break;
    case CINE_MSG_REMOVED:
      Removed(local);
      break;
  }
  CkptEnd();
  return 1;
}

/* The "actionpose" item callback: a new pose clip's action is a setup action, emptied
   unless the clip is a copy. */
static KxResult PoseEvent(CineItem *item, void *, int32_t code, void *argument) {
  if (code != CINE_MSG_NEWITEM || !item)
    return 0;
  CineAction *action = ActionClipAction(item);
  if (!action)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CineActionSetType(action, CINE_ACTION_SETUP);
  if (!argument)
    CineActionClear(action);
  CkptEnd();
  return 1;
}

static KxResult NoQuery(CineItem *, void *, int32_t, void *) { return 0; }

/* ---- The scene-batch listener ------------------------------------------------------------------- */

static void RunRenames(void) {
  GlobalPortDisable(CINE_DB_PORT, &gNLA2);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    for (uint32_t i = 0; i < gNLA2.pendingRenames.count; i++)
      NLA2_SyncName(NLA2_Local((CineItem *)gNLA2.pendingRenames.elements[i]));
    CkptEnd();
  }
  OrdFree(&gNLA2.pendingRenames);
  GlobalPortEnable(CINE_DB_PORT, &gNLA2);
}

/* A clip's user channels changed: its scene's driven-action instances are checked again. */
static Cinema *gInvalidScene; /* the scene of the event (scene thread) */

static void InvalidateScene(void) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CineMod2Invalidate(gInvalidScene, "$actionDrivenMOD");
  CkptEnd();
}

static void InvalidateDriven(CineItem *item, Cinema *portScene) {
  if (!NLA2_IsExactClip(item))
    return;
  gInvalidScene = CineItemContext(item) ? CineItemContext(item) : portScene;
  if (gInvalidScene)
    InvalidateScene();
  gInvalidScene = NULL;
}

/*
** Every batch begin and end is counted, also while the undo system refuses changes, so
** that a batch begun while undoing and ended after it leaves the count balanced; only the
** renames wait for a time that accepts changes.
*/
static void DbListener(void *, void *clientData, uint32_t event, uint64_t data) {
  switch (event) {
    case CINE_EV_BATCH_BEGIN:
      if (gNLA2.batchDepth++ == 0)
        OrdInit(&gNLA2.pendingRenames);
      break;
    case CINE_EV_BATCH_END:
      if (gNLA2.batchDepth > 0 && --gNLA2.batchDepth == 0) {
        if (NLA2_Refused())
          OrdFree(&gNLA2.pendingRenames);
        else
          RunRenames();
      }
      break;
    case CINE_EV_CHANNELS_ADDED:
    case CINE_EV_CHANNELS_REMOVED:
      InvalidateDriven((CineItem *)(uintptr_t)data, (Cinema *)clientData);
      break;
    default:
      break;
  }
}

/* ---- Start and stop ------------------------------------------------------------------------------ */

/* The limits of a driven clip's "state". */
static const TextHint kStateLimits[] = {{0, "&min"}, {1, "&max"}, {0, NULL}};

static void DefinePackages(void) {
  if (CinePackageDefineOnce("actionclip")) {
    CinePackageAddChannel("actionclip", CINE_CHANNEL("mode", 0, "integer"), CINE_DEFINT(1), CINE_INTERNAL,
                          CINE_CHANNEL("interp", 0, "integer"), CINE_DEFINT(0), CINE_INTERNAL, CINE_CHANNEL_END);
    CinePackageAddQueryFunc("actionclip", NLA2_ClipQuery, NULL, GUIDLookup(ACTIONCLIP_IID_TEXT));
  }
  CinePackageSetLocal("actionclip", NoQuery, NLA2_ClipEvent, (int32_t)sizeof(ActionClipLocal));
  if (CineDefineType(NLA2_TYPE_CLIP, 0, "actionclip") <= 0)
    CkptRecover(KXe_FAILED);
  if (CinePackageDefineOnce("actionpose"))
    CinePackageAddChannel("actionpose", CINE_CHANNEL("modeP", 0, "integer"), CINE_DEFINT(1), CINE_INTERNAL,
                          CINE_CHANNEL_END);
  CinePackageSetLocal("actionpose", NoQuery, PoseEvent, (int32_t)sizeof(ActionClipLocal));
  gNLA2.poseType = CineLookupType("actionpose");
  if (gNLA2.poseType <= 0)
    gNLA2.poseType = CineDefineType(0, NLA2_TYPE_CLIP, "actionpose");
  if (gNLA2.poseType <= 0)
    CkptRecover(KXe_FAILED);
  if (CinePackageDefineOnce("actionDrivenPKG"))
    CinePackageAddChannel("actionDrivenPKG", CINE_CHANNEL("state", 0, "boolean"), CINE_DEFINT(1),
                          CINE_USERHINTS(kStateLimits, 0), CINE_CHANNEL_END);
}

/* The modifier, unless a start that failed after defining it left it behind: the
   definitions last until the action unit stops, not for the process. */
static void DefineModifier(void) {
  if (Mod_IsDefined("$actionDrivenMOD"))
    return;
  CineMod2Define("$actionDrivenMOD", "group", "itemGroups chanLinks", &gDrivenCallbacks, NULL, 127);
  CineMod2DefineRequired("$actionDrivenMOD", "group");
}

static void StopUnit(void) {
  GlobalPortDetach(CINE_DB_PORT, &gNLA2);
  OrdFree(&gNLA2.pendingRenames);
  gNLA2.batchDepth = 0;
  gNLA2.clipPackage = NULL;
  gNLA2.poseType = 0;
}

/* NLA2Startup: see nla2.h. */
int32_t NLA2Startup(void) {
  if (++gNLA2.starts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gNLA2.starts, 0);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptArm0(0, StopUnit);
  DefinePackages();
  DefineModifier();
  NLA2_DefineClipObject();
  gNLA2.clipPackage = CinePackageFind("actionclip");
  if (!gNLA2.clipPackage)
    CkptRecover(KXe_FAILED);
  OrdInit(&gNLA2.pendingRenames);
  gNLA2.batchDepth = 0;
  if (!GlobalPortAttach(CINE_DB_PORT, &gNLA2, DbListener))
    CkptRecover(KXe_FAILED);
  GlobalPortSetFilter(CINE_DB_PORT, &gNLA2, NLA2_DB_FILTER, 0);
  CkptEnd();
  return 1;
}

/* NLA2Shutdown: see nla2.h. */
void NLA2Shutdown(void) {
  if (gNLA2.starts <= 0 || --gNLA2.starts != 0)
    return;
  StopUnit();
  CinemaShutdown();
}

/* NLARefireNotify: see nla2.h. */
void NLARefireNotify(int32_t flag) { gNLA2.refire = flag; }

/* ---- Stray actions of a new scene ----------------------------------------------------------------- */

static int32_t OwnedByClip(Cinema *scene, CineAction *action) {
  for (int32_t i = 0, n = CineItemCount(scene, NLA2_TYPE_CLIP); i < n; i++)
    if (ActionClipAction(CineItemByIndex(scene, NLA2_TYPE_CLIP, i)) == action)
      return 1;
  return 0;
}

/* NLANewSceneNotify: see nla2.h.  Clips of every sub-type count: a pose clip owns its
   action as much as an animation clip does. */
void NLANewSceneNotify(Cinema *scene) {
  if (!scene)
    return;
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  CineAction *anim = CineActionGetDefault(scene, CINE_ACTION_SCENE);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  Ord doomed;
  OrdInit(&doomed);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, (CkptFn1)OrdFree, &doomed);
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a)) {
    if (a == edit || a == anim || a == setup)
      continue;
    CineAction *owner = CineActionIsLayer(a) == 1 && CineActionLayerOwner(a) ? CineActionLayerOwner(a) : a;
    if (owner == edit || owner == anim || owner == setup || OwnedByClip(scene, owner))
      continue;
    DBLprintf(DB_ERROR, "INVALID ACTION: %s\n", CineActionName(a) ? CineActionName(a) : "");
    if (owner == a) /* a stray layer goes with its stray owner */
      OrdAppend(&doomed, a);
  }
  for (uint32_t i = 0; i < doomed.count; i++)
    CineActionDestroy((CineAction *)doomed.elements[i]);
  CkptEnd();
}
