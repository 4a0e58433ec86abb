/*
** Deformer group items: the item-side object "dgroup.inst" that lists the
** targets of a group's members (as IKxDeformer and IKxItemInfluence), and
** the "$dfrmgroup" modifier that builds the group's blend object into its
** "deformObj" channel from the members' influences and the group settings.
**
** A group's members are its children in "deformTree" in link order, with
** folders entered in place; every child whose type has a deformer channel
** is a member, nested groups included.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/port.h>

#include "eval/evalint.h"
#include "dfrmint.h"

/* Group channels. */
#define GROUP_CHAN_OBJ        0
#define GROUP_CHAN_INTERP     2
#define GROUP_CHAN_LIMITON    3
#define GROUP_CHAN_LIMITMAX   4
#define GROUP_CHAN_THRESHOLD  5
#define GROUP_CHAN_SHARPNESS  6

// The data pointer is the GroupInst that DeformGroupInstCreate hands to XObjectAllocate; each
// interface method below starts from it.
static void *DataOf(XObject self) { return ((XCOMInstance *)self->instance)->data; }

// Flattens folders recursively: children A, folder (B, C), D give A, B, C, D. The folder test
// comes first, so a folder is never a member itself, while a nested group is appended without
// being entered. A null tree yields no members, and the depth limit ends the recursion should
// folders link in a circle.
static void CollectMembers(HyGraph *tree, CineItem *node, Ord *members, uint32_t depth) {
  const int32_t n = tree && depth < 4096 ? HyGraphRevCount(tree, node) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *child = (CineItem *)HyGraphRevByIndex(tree, node, i);
    if (CineItemTestType(child, DFRM_TYPE_FOLDER))
      CollectMembers(tree, child, members, depth + 1);
    else if (DeformerItemChannel(child) >= 0)
      OrdAppend(members, child);
  }
}

/* DeformGroupMembers: see dfrmint.h. */
void DeformGroupMembers(CineItem *group, Ord *members) { CollectMembers(Dfrm_TreeGraph(group), group, members, 0); }

/* ---- "dgroup.inst" --------------------------------------------------------------------------- */

typedef struct GroupInst {
  CineItem *group;
  // Kept in link order; both entry lists are built from it.
  Ord members;
  // These own allocated entries, so they are emptied through FreeEntryList and not by resetting
  // the count as with members.
  Ord meshEntries, itemEntries;
  // Index into itemEntries while GIEnumerate is calling its visitor, -1 at other times.
  int32_t currentItem;
  // Stale marks for the two stages of InstBuild. Rebuilding the members also forces the entries to
  // be rebuilt.
  uint32_t membersBuilt, entriesBuilt;
  // Null when there is no port or attaching failed; InstRef detaches only from a port stored here.
  Port *port;
} GroupInst;

/* The entries' targets are their first field. */
static CineItem *EntryTarget(const Ord *entries, uint32_t i) { return *(CineItem **)entries->elements[i]; }

static void FreeEntryList(Ord *entries);

// Builds lazily in two stages, so a change in "deformers" alone costs no new walk of the tree.
// Each flag is set only after its stage has finished: if a stage raises an error, the flag stays
// clear and the next call does that stage again.
static void InstBuild(GroupInst *g) {
  if (!g->membersBuilt) {
    g->members.count = 0;
    DeformGroupMembers(g->group, &g->members);
    g->membersBuilt = 1;
    // The entries were derived from the previous members and can't outlive them.
    g->entriesBuilt = 0;
  }
  if (!g->entriesBuilt) {
    // Also clears whatever a build that raised halfway left behind.
    FreeEntryList(&g->meshEntries);
    FreeEntryList(&g->itemEntries);
    DeformGroupBuildEntries((CineItem *const *)g->members.elements, NULL, g->members.count, &g->meshEntries,
                            &g->itemEntries, NULL);
    g->entriesBuilt = 1;
  }
}

// Turns an error raised during the build into a result code, so that the interface methods can
// return it to their caller. Zero means that the lists are current.
static KxResult InstReady(GroupInst *g) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  InstBuild(g);
  CkptEnd();
  return 0;
}

// A failed build reads as zero meshes, as this method has no result code to return.
static uint32_t GIMeshCount(XObject self) {
  GroupInst *g = (GroupInst *)DataOf(self);
  return InstReady(g) == 0 ? g->meshEntries.count : 0;
}
static KxResult GIMeshItem(XObject self, uint32_t index, XObject *item) {
  GroupInst *g = (GroupInst *)DataOf(self);
  *item = NULL;
  const KxResult rc = InstReady(g);
  if (rc)
    return rc;
  // Valid indices run from 0 to count - 1, so an empty list rejects every index.
  if (index >= g->meshEntries.count)
    return (KxResult)0x80000015u;
  *item = CineItemToExport(EntryTarget(&g->meshEntries, index));
  return 0;
}
// Partition 0 goes to the influenced items when there are any, and the meshes follow. Mesh 2 is
// partition 3 in a group that also influences items, and partition 2 in one that influences meshes
// only.
static uint32_t GIPartition(XObject self, uint32_t index) {
  GroupInst *g = (GroupInst *)DataOf(self);
  InstReady(g);
  return index + (g->itemEntries.count ? 1u : 0u);
}
// The answer reads inversely to a truth value: 0 means that there are influenced items, 1 that
// there are none.
static KxResult GINoItems(XObject self) {
  GroupInst *g = (GroupInst *)DataOf(self);
  InstReady(g);
  return g->itemEntries.count ? 0 : 1;
}
// The visitor gets no argument for the item. It calls back into GICurrentItem, which reads the
// index stored here before each visit. The first nonzero result from a visitor ends the loop and
// is returned.
static KxResult GIEnumerate(XObject self, XObject visitor) {
  GroupInst *g = (GroupInst *)DataOf(self);
  const KxResult ready = InstReady(g);
  if (ready)
    return ready;
  KxResult rc = 0;
  for (uint32_t i = 0; i < g->itemEntries.count && !rc; i++) {
    g->currentItem = (int32_t)i;
    rc = ((const IKxInfluenceVisitorMethods *)visitor->methods)->Visit(visitor);
  }
  // Reset also after an early stop, so that GICurrentItem fails outside an enumeration.
  g->currentItem = -1;
  return rc;
}
static KxResult GICurrentItem(XObject self, XObject *item) {
  GroupInst *g = (GroupInst *)DataOf(self);
  *item = NULL;
  // InstReady is not called here: a rebuild in the middle of GIEnumerate would replace the list
  // that its index refers to.
  if (g->currentItem < 0 || (uint32_t)g->currentItem >= g->itemEntries.count)
    return (KxResult)0x80000015u;
  *item = CineItemToExport(EntryTarget(&g->itemEntries, (uint32_t)g->currentItem));
  return 0;
}

typedef KxResult (*GIBindFn)(XObject, uint32_t, XObject, XObject);
typedef KxResult (*GIXformFn)(XObject, uint32_t, const Matrix4 *);
typedef KxResult (*GIInvalFn)(XObject, uint32_t, uint32_t);
typedef KxResult (*GIFlagsFn)(XObject, uint32_t, uint32_t *);
// Callers reach methods by slot, so the order here has to match the interface. Binding, transform
// and invalidation calls are answered as not implemented.
static XCOMMethod gInstDM[9] = {NULL,
                                NULL,
                                NULL,
                                (XCOMMethod)GIMeshCount,
                                (XCOMMethod)GIMeshItem,
                                (XCOMMethod)GIPartition,
                                XCOM_NOTIMPL(GIBindFn),
                                XCOM_NOTIMPL(GIXformFn),
                                XCOM_NOTIMPL(GIInvalFn)};
static XCOMMethod gInstIM[7] = {NULL, NULL, NULL, (XCOMMethod)GINoItems, (XCOMMethod)GIEnumerate,
                                (XCOMMethod)GICurrentItem, XCOM_NOTIMPL(GIFlagsFn)};

/* Link changes: "deformTree" drops both lists, "deformers" the entries. */
static void InstListener(void *key, void *, uint32_t event, uint64_t data) {
  // Only flags are cleared and the lists stay allocated until the next InstBuild, so a link change
  // made by a visitor doesn't free entries that GIEnumerate is still walking. The event isn't
  // matched against this group: a change anywhere in either graph marks the lists stale.
  GroupInst *g = (GroupInst *)key;
  if ((event != 0x1200Du && event != 0x1200Eu) || !(g->membersBuilt || g->entriesBuilt) || !data)
    return;
  const CinemaGraphLinkEvent *e = (const CinemaGraphLinkEvent *)(uintptr_t)data;
  const char *name = CinemaGraphName(e->graph);
  if (!name)
    return;
  if (!strcmp(name, "deformTree") && g->membersBuilt)
    g->membersBuilt = g->entriesBuilt = 0;
  else if (!strcmp(name, "deformers") || !strcmp(name, "deformTree"))
    g->entriesBuilt = 0;
}

// Does nothing when first is nonzero; otherwise it tears the instance down. DeformGroupInstCreate
// also calls it directly for an instance that never got its object.
static void InstRef(void *data, int32_t first) {
  if (first || !data)
    return;
  GroupInst *g = (GroupInst *)data;
  // Detach before freeing, or a later link event would reach InstListener with a dangling key.
  if (g->port)
    PortDetach(g->port, g);
  FreeEntryList(&g->meshEntries);
  FreeEntryList(&g->itemEntries);
  OrdFree(&g->members);
  FreeHeap(g, sizeof *g);
}

/* DeformGroupInstCreate: see dfrmint.h. */
XObject DeformGroupInstCreate(CineItem *group) {
  GroupInst *g = (GroupInst *)StdAlloc(sizeof *g);
  // Zeroed flags make the first interface call build the lists.
  memset(g, 0, sizeof *g);
  g->group = group;
  g->currentItem = -1;
  g->port = CinemaPort(CineItemContext(group));
  // Forgetting the port keeps InstRef from detaching a listener that was never attached.
  if (g->port && !PortAttach(g->port, g, InstListener))
    g->port = NULL;
  // If allocating the object raises, nothing owns g yet, so it is freed here before the error
  // travels on.
  if (CKPT_BEGIN()) {
    InstRef(g, 0);
    CkptPropagate();
    return NULL;
  }
  // From here on the object owns g, and InstRef frees it.
  XObject o = XObjectAllocate("dgroup.inst", g, gDfrm.deformerIID);
  CkptEnd();
  return o;
}

/* The package's interface test: a group item offers both target interfaces. */
int32_t DeformGroupInstTest(const GUID *iid) {
  return iid && (!GUIDCompare(iid, gDfrm.deformerIID) || !GUIDCompare(iid, gDfrm.itemInfluenceIID));
}

/* ---- "$dfrmgroup" ---------------------------------------------------------------------------- */

typedef struct GroupMemberInputs {
  // Inputs of one member: the enable channels that decide whether it counts, and the attribute
  // index of its deformer channel.
  DeformEnableRecord enable;
  int32_t deformer;
} GroupMemberInputs;

// Snapshot of the group taken by GroupAlloc. GroupStillValid compares it with the current scene,
// and a difference there makes the instance invalid.
typedef struct DeformGroupInstance {
  CineItem *group;
  Ord members;
  Ord meshEntries, itemEntries;
  // Parallel to members, one record each; null for a group without members.
  GroupMemberInputs *inputs;
  // Attribute indices in the order limit on, limit maximum, threshold, sharpness, interpolation.
  // Interpolation comes last here although its channel number is the lowest of the five.
  int32_t settings[5];
  // Change codes merged by GroupChanged and not yet taken over by GroupEvaluate.
  uint32_t pending;
} DeformGroupInstance;

// Cached between evaluations, so that the blend object can be updated in place. The state holds
// the changes that the object hasn't absorbed yet.
typedef struct GroupResult {
  XObject object;
  uint32_t state;
} GroupResult;

// Steps back from the embedded source field to the CineModInst around it. That is valid only for
// attributes whose ops report an instance; others give null, and the evaluation then works without
// a cache.
static CineModInst *InstanceOfAttrs(CineModAttrs *attrs) {
  return attrs && attrs->ops->isInstance ? (CineModInst *)(void *)((char *)attrs - offsetof(CineModInst, source))
                                         : NULL;
}

static int32_t GroupTest(void *, CineItem *item) { return CineItemTestType(item, DFRM_TYPE_GROUP); }

// Also accepts an instance that GroupAlloc left half built: a null inputs array is skipped, and
// zeroed enable records free nothing. The members go after the inputs, because their count gives
// the length and byte size of that array.
static void FreeGroupInstance(DeformGroupInstance *d) {
  for (uint32_t i = 0; d->inputs && i < d->members.count; i++)
    DeformEnableRecordFree(&d->inputs[i].enable);
  if (d->inputs)
    FreeHeap(d->inputs, sizeof(GroupMemberInputs) * d->members.count);
  FreeEntryList(&d->meshEntries);
  FreeEntryList(&d->itemEntries);
  OrdFree(&d->members);
  FreeHeap(d, sizeof *d);
}
static void FreeGroupInstanceArm(void *d) { FreeGroupInstance((DeformGroupInstance *)d); }

static void *GroupAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  DeformGroupInstance *d = (DeformGroupInstance *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // The 0 arms the cleanup for a raised error only. On CkptEnd the instance survives and is
  // returned.
  CkptArm1(0, FreeGroupInstanceArm, d);
  d->group = item;
  d->pending = DFRM_CHANGE_NONE;
  DeformGroupMembers(item, &d->members);
  DeformGroupBuildEntries((CineItem *const *)d->members.elements, NULL, d->members.count, &d->meshEntries,
                          &d->itemEntries, NULL);
  // Must stay the first channel added: GroupEvaluate writes its object to the fixed attribute 0,
  // while the inputs are read through the indices returned here.
  CineEval2AddChannel(eval, item, GROUP_CHAN_OBJ, CINE_MODCHAN_OUTPUT);
  // This order defines the meaning of settings[0] to settings[4], which GroupEvaluate passes on by
  // position.
  const int32_t channels[5] = {GROUP_CHAN_LIMITON, GROUP_CHAN_LIMITMAX, GROUP_CHAN_THRESHOLD, GROUP_CHAN_SHARPNESS,
                               GROUP_CHAN_INTERP};
  for (int32_t k = 0; k < 5; k++)
    d->settings[k] = CineEval2AddChannel(eval, item, channels[k], CINE_MODCHAN_INPUT);
  if (d->members.count) {
    d->inputs = (GroupMemberInputs *)StdAlloc(sizeof(GroupMemberInputs) * d->members.count);
    // Zeroed before the loop, so that an error while filling one record leaves the later ones in a
    // state that FreeGroupInstance can release.
    memset(d->inputs, 0, sizeof(GroupMemberInputs) * d->members.count);
  }
  for (uint32_t i = 0; i < d->members.count; i++) {
    CineItem *m = (CineItem *)d->members.elements[i];
    DeformEnableRecordInit(&d->inputs[i].enable, m, eval);
    d->inputs[i].deformer = CineEval2AddChannel(eval, m, DeformerItemChannel(m), CINE_MODCHAN_INPUT);
  }
  CkptEnd();
  return d;
}

static void ReleaseResult(GroupResult *r) {
  if (r->object)
    XObjectRelease(r->object);
  FreeHeap(r, sizeof *r);
}
static void ReleaseResultArm(void *r) { ReleaseResult((GroupResult *)r); }

// Returns the cached result, or a new zeroed one that is stored in the cache when there is an
// instance. Without an instance the new result belongs to the caller, which has to release it.
static GroupResult *Result(CineModAttrs *attrs) {
  CineModInst *inst = InstanceOfAttrs(attrs);
  GroupResult *r = inst ? (GroupResult *)Mod_CacheData(inst) : NULL;
  if (r)
    return r;
  r = (GroupResult *)StdAlloc(sizeof *r);
  memset(r, 0, sizeof *r);
  if (inst && !Dfrm_SetCacheData(inst, r, sizeof *r))
    return NULL;
  return r;
}

/* DeformGroupReadSettings: see dfrmint.h. */
void DeformGroupReadSettings(int32_t limitOn, int32_t limitMax, double threshold, double sharpness,
                             int32_t interpolation, DeformGroupSettings *s) {
  // Zero stands for no limit, so an active limit is raised to at least 1: on with a maximum of -3
  // or 0 gives 1, on with 4 gives 4, off gives 0.
  s->limit = limitOn ? (uint32_t)(limitMax > 1 ? limitMax : 1) : 0u;
  s->threshold = threshold;
  // Maps the signed setting to a positive exponent: sharpness 0 gives 1, 1 gives 2 and -1 gives
  // 0.5.
  s->exponent = pow(2.0, sharpness);
  // Values outside the range from DFRM_BLEND_LOCAL to DFRM_BLEND_DQS fall back to local blending.
  s->interpolation = interpolation >= DFRM_BLEND_LOCAL && interpolation <= DFRM_BLEND_DQS ? (uint32_t)interpolation
                                                                                         : DFRM_BLEND_LOCAL;
}

static void GroupEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  DeformGroupInstance *d = (DeformGroupInstance *)instance;
  GroupResult *const r = Result(attrs);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // An uncached result lives for this evaluation only; the 1 releases it at CkptEnd as well as on
  // an error.
  if (!InstanceOfAttrs(attrs))
    CkptArm1(1, ReleaseResultArm, r);
  // The pending changes move into the result and are cleared there only after the object has been
  // updated. If something below raises, a cached result still carries them into the next
  // evaluation.
  r->state = ChangeCodeMerge(r->state, d->pending);
  d->pending = DFRM_CHANGE_NONE;
  DeformGroupSettings s;
  DeformGroupReadSettings(CineEval2AttrGetInt(attrs, d->settings[0]), CineEval2AttrGetInt(attrs, d->settings[1]),
                          CineEval2AttrGetFloat(attrs, d->settings[2]), CineEval2AttrGetFloat(attrs, d->settings[3]),
                          CineEval2AttrGetInt(attrs, d->settings[4]), &s);
  const uint32_t n = d->members.count;
  XObject *objects = n ? (XObject *)StdAlloc(sizeof(XObject) * n) : NULL;
  if (n)
    CkptArm2PS(1, StdFreeArm, objects, sizeof(XObject) * n);
  // A disabled member keeps its slot with a null object, so that objects stays parallel to
  // members.
  for (uint32_t i = 0; i < n; i++)
    objects[i] = DeformEnableRecordTest(&d->inputs[i].enable, attrs) ? Dfrm_ReadObject(attrs, d->inputs[i].deformer)
                                                                      : NULL;
  // A fresh object is built whole and needs no change code; an existing one is told through the
  // state what has changed.
  if (!r->object)
    r->object = DeformGroupBlendCreate((CineItem *const *)d->members.elements, objects, n, &s);
  else
    DeformGroupBlendUpdate(r->object, (CineItem *const *)d->members.elements, objects, &s, r->state);
  CineEval2AttrWriteObjRef(attrs, 0, r->object);
  r->state = DFRM_CHANGE_NONE;
  CkptEnd();
}

static int32_t SameEntries(const Ord *a, const Ord *b);

// Gathers members, enable chains and entries anew and compares them with the snapshot, cheapest
// first: entries are built only once the members and chains agree. Order matters, so members A, B
// no longer match after being relinked as B, A.
static int32_t GroupStillValid(void *, void *instance, CineItem *item, void *) {
  DeformGroupInstance *d = (DeformGroupInstance *)instance;
  if (item != d->group)
    return 0;
  Ord members, meshes, items;
  // Initialized ahead of the checkpoint and freed after it, so the same cleanup serves a finished
  // comparison and one cut short by an error.
  OrdInit(&members), OrdInit(&meshes), OrdInit(&items);
  int32_t same = 0;
  if (!CKPT_BEGIN()) {
    DeformGroupMembers(item, &members);
    same = members.count == d->members.count &&
           (!members.count || !memcmp(members.elements, d->members.elements, sizeof(void *) * members.count));
    for (uint32_t i = 0; same && i < members.count; i++)
      same = DeformEnableRecordSame(&d->inputs[i].enable, (CineItem *)members.elements[i]);
    if (same) {
      DeformGroupBuildEntries((CineItem *const *)members.elements, NULL, members.count, &meshes, &items, NULL);
      same = SameEntries(&meshes, &d->meshEntries) && SameEntries(&items, &d->itemEntries);
    }
    CkptEnd();
  }
  FreeEntryList(&meshes);
  FreeEntryList(&items);
  OrdFree(&members);
  return same;
}

static void GroupFree(void *, void *instance) { FreeGroupInstance((DeformGroupInstance *)instance); }
static void GroupReleaseCache(void *, void *, void *data) { ReleaseResult((GroupResult *)data); }
// May run several times between evaluations; the codes accumulate until GroupEvaluate takes them.
static void GroupChanged(void *, void *instance, CineItem *, int32_t, int32_t code) {
  DeformGroupInstance *d = (DeformGroupInstance *)instance;
  if ((uint32_t)code != DFRM_CHANGE_NONE)
    d->pending = ChangeCodeMerge(d->pending, (uint32_t)code);
}

static const CineMod2Callbacks kGroup = {GroupTest, GroupAlloc, GroupEvaluate, GroupStillValid, GroupFree, NULL,
                                         NULL,      NULL,       GroupReleaseCache, GroupChanged, NULL, NULL};

/* ---- Entry lists ----------------------------------------------------------------------------- */

static void FreeEntryList(Ord *entries) { DeformGroupFreeEntries(entries); }

static int32_t SameEntries(const Ord *a, const Ord *b) { return DeformGroupEntriesEqual(a, b); }

/* Dfrm_RegisterGroupItems: see dfrmint.h. */
void Dfrm_RegisterGroupItems(void) {
  // Both guards make a repeated registration harmless.
  if (!XCOMObjectDefined("dgroup.inst")) {
    XCOMDefineObject("dgroup.inst", InstRef);
    XCOMAddInterface("dgroup.inst", gDfrm.deformerIID, gInstDM);
    XCOMAddInterface("dgroup.inst", gDfrm.itemInfluenceIID, gInstIM);
  }
  // The graphs named here are the two that InstListener watches on the item side.
  if (!Mod_IsDefined("$dfrmgroup"))
    CineMod2Define("$dfrmgroup", "deformGroup", "deformers deformTree", &kGroup, NULL, 127);
}
