/*
** Groups: items of type 1 that gather items and channels (selection sets,
** assemblies, render sets, key sets, presets).
**
** Everything lives in per-scene graphs declared at start-up: "groups"
** (the scene item links to every top-level group), "itemGroups" (a group
** links to its member items, in member order), "chanGroups" (the node
** (group, -1) links to its member channel nodes, in member order),
** "currentGroups" (the scene item links to the current group of each group
** type) and "annotation".  A group's type is the text of its 'GTYP' tag,
** read on the item at the end of its reference chain.
**
** The upkeep listener on "cinema-db" keeps the top-level groups under the
** scene item: a new group is linked there, a group parented to a group
** leaves it, a group parented to anything else loses that parent.  A new
** reference to an assembly starts without members.
**
** A scene without these graphs (the unit not started) has no groups:
** lookups answer 0, -1 or null.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>

#include "item/itemint.h"

#define GROUP_TYPE      1
#define SCENE_ITEM_TYPE 48
#define GTYP_TAG        0x47545950u /* 'GTYP' */
#define GROUP_ASSEMBLY  1


static const char *const kGroupItemType = "group.item";
static const char *const kGroupEnumType = "group.enum";

/* Process-wide upkeep state. */
static struct {
  int32_t startCount;
  int32_t batchDepth;    /* nesting of item-change batches */
  Ord removed;           /* groups removed during the current batch */
  int32_t haveRemoved;   /* removed holds a list */
  CinePackage *uistate;  /* the state package, found at start-up */
  int32_t listening;
} gGroups;

/* ---- Graphs ------------------------------------------------------------------------------ */

static HyGraph *StdGraph(Cinema *scene, uint32_t number) {
  CinemaGraph *graph = scene ? CinemaGraphById(scene, number) : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

/* GroupGraph, GroupItemGraph, GroupChanGraph, GroupCurrentGraph: the link
** graph of the scene's "groups", "itemGroups", "chanGroups" or
** "currentGroups", or null when the scene has none. */
HyGraph *GroupGraph(Cinema *scene) { return StdGraph(scene, 14); }
HyGraph *GroupItemGraph(Cinema *scene) { return StdGraph(scene, 15); }
HyGraph *GroupChanGraph(Cinema *scene) { return StdGraph(scene, 16); }
HyGraph *GroupCurrentGraph(Cinema *scene) { return StdGraph(scene, 28); }

static int32_t GraphNamed(CinemaGraph *graph, const char *name) {
  const char *own = graph ? CinemaGraphName(graph) : NULL;
  return own && strcmp(own, name) == 0;
}

/* GraphIsGroupItemGraph / GraphIsGroupChanGraph: 1 for the scene graph
** named "itemGroups" / "chanGroups", else 0. */
int32_t GraphIsGroupItemGraph(CinemaGraph *graph) { return GraphNamed(graph, "itemGroups"); }
int32_t GraphIsGroupChanGraph(CinemaGraph *graph) { return GraphNamed(graph, "chanGroups"); }

static HyGraph *ItemGroups(CineItem *item) {
  return item ? GroupItemGraph(CineItemContext(item)) : NULL;
}

static CinemaGraph *ChanGroups(CineItem *item) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  return scene ? CinemaGraphById(scene, 16) : NULL;
}

static void ChanNode(CineChanKey *key, CineItem *item, int32_t channel) {
  memset(key, 0, sizeof *key);
  key->item = item;
  key->channel = channel;
}

/* ---- Membership -------------------------------------------------------------------------- */

/* GroupAddItem: appends the item to the group's members; 1, or 0 when the
** item is the group itself, already a member, or there are no groups.
** Undoable; raises when the link graph refuses. */
int32_t GroupAddItem(CineItem *group, CineItem *item) {
  HyGraph *hg = ItemGroups(group);
  if (!hg || !item || item == group || HyGraphFwdTest(hg, group, item) >= 0)
    return 0;
  Graph_AddLinkOrRaise(hg, group, item);
  return 1;
}

/* GroupSetItem: inserts the item at position among the members; 1, or 0
** when it is a member already.  Raises when the link graph fails. */
int32_t GroupSetItem(CineItem *group, CineItem *item, int32_t position) {
  HyGraph *hg = ItemGroups(group);
  if (!hg || !item || HyGraphFwdTest(hg, group, item) >= 0)
    return 0;
  if (HyGraphSetLink(hg, group, position, item, -1) != 0)
    CkptRecover(KXe_FAILED);
  return 1;
}

/* GroupRemItem: a null group takes the item out of every group (its node
** in "itemGroups" goes) and gives 1; else 1 after removing the member, 0
** when it was none. */
int32_t GroupRemItem(CineItem *group, CineItem *item) {
  if (!group) {
    HyGraph *hg = ItemGroups(item);
    if (hg)
      HyGraphDeleteNode(hg, item);
    return 1;
  }
  HyGraph *hg = ItemGroups(group);
  if (!hg || !item || HyGraphFwdTest(hg, group, item) < 0)
    return 0;
  return HyGraphDeleteLink(hg, group, item, NULL) == 0;
}

/* GroupAddChannel / GroupRemChannel: the same for the channel node (item,
** channel) among the group's member channels. */
int32_t GroupAddChannel(CineItem *group, CineItem *item, int32_t channel) {
  CinemaGraph *graph = ChanGroups(group);
  if (!graph || !item || CineChannelRefLookup(graph, group, item, channel))
    return 0;
  return CineChannelRefAdd(graph, group, item, channel);
}

int32_t GroupRemChannel(CineItem *group, CineItem *item, int32_t channel) {
  CinemaGraph *graph = ChanGroups(group);
  if (!graph || !item || !CineChannelRefLookup(graph, group, item, channel))
    return 0;
  return CineChannelRefRemove(graph, group, item, channel);
}

/* GroupSetItemPosition / GroupSetChannelPosition: move the member's link
** to position; 1. */
int32_t GroupSetItemPosition(CineItem *group, CineItem *item, int32_t position) {
  HyGraph *hg = ItemGroups(group);
  if (hg && item)
    HyGraphSetLink(hg, group, position, item, -1);
  return 1;
}

int32_t GroupSetChannelPosition(CineItem *group, CineItem *item, int32_t channel,
                                int32_t position) {
  CinemaGraph *graph = ChanGroups(group);
  if (graph && item) {
    CineChanKey a, b;
    ChanNode(&a, group, -1);
    ChanNode(&b, item, channel);
    HyGraphSetLink(CinemaGraphHyGraph(graph), &a, position, &b, -1);
  }
  return 1;
}

/* ---- Queries ----------------------------------------------------------------------------- */

/* GroupMemberCount: kind 0 the member items, other kinds the member channels. */
int32_t GroupMemberCount(CineItem *group, int32_t kind) {
  if (kind == 0) {
    HyGraph *hg = ItemGroups(group);
    return hg ? HyGraphFwdCount(hg, group) : 0;
  }
  CinemaGraph *graph = ChanGroups(group);
  return graph ? CineChannelRefCount(graph, group) : 0;
}

/* GroupMemberItem: the item's position among the group's members, or -1. */
int32_t GroupMemberItem(CineItem *group, CineItem *item) {
  HyGraph *hg = ItemGroups(group);
  if (!hg || !item)
    return -1;
  return HyGraphFwdTest(hg, group, item);
}

/* GroupMemberChannel: the channel's position among the member channels, or -1. */
int32_t GroupMemberChannel(CineItem *group, CineItem *item, int32_t channel) {
  CinemaGraph *graph = ChanGroups(group);
  if (!graph || !item)
    return -1;
  CineChanKey a, b;
  ChanNode(&a, group, -1);
  ChanNode(&b, item, channel);
  return HyGraphFwdTest(CinemaGraphHyGraph(graph), &a, &b);
}

/* GroupMemberByIndex: kind 0 the member item at index; kind 1 the item of
** the member channel at index, its channel into outChannel (when given);
** null outside the members or for another kind. */
CineItem *GroupMemberByIndex(CineItem *group, int32_t kind, int32_t index, int32_t *outChannel) {
  if (index < 0)
    return NULL;
  if (kind == 0) {
    HyGraph *hg = ItemGroups(group);
    return hg ? (CineItem *)HyGraphFwdByIndex(hg, group, index) : NULL;
  }
  if (kind != 1)
    return NULL;
  CinemaGraph *graph = ChanGroups(group);
  const CineChannelRef *ref = graph ? CineChannelRefByIndex(graph, group, index) : NULL;
  if (!ref)
    return NULL;
  if (outChannel)
    *outChannel = ref->channel;
  return ref->item;
}

static int32_t PassesType(CineItem *item, int32_t type, int32_t withSub, int32_t notType,
                          int32_t notWithSub) {
  if (type != -1 && !(withSub ? CineItemTestType(item, type) : CineItemType(item) == type))
    return 0;
  if (notType != -1 && (notWithSub ? CineItemTestType(item, notType) : CineItemType(item) == notType))
    return 0;
  return 1;
}

/* GroupMemberItemTypeCount / GroupMemberItemTypeByIndex: the member items
** passing the type filter (type -1: any; notType -1: none excluded; the
** flags take subtypes too): their number / the index-th, or null. */
int32_t GroupMemberItemTypeCount(CineItem *group, int32_t type, int32_t typeWithSubtypes,
                                 int32_t notType, int32_t notWithSubtypes) {
  int32_t n = GroupMemberCount(group, 0), count = 0;
  for (int32_t i = 0; i < n; i++)
    if (PassesType(GroupMemberByIndex(group, 0, i, NULL), type, typeWithSubtypes, notType,
                   notWithSubtypes))
      count++;
  return count;
}

CineItem *GroupMemberItemTypeByIndex(CineItem *group, int32_t type, int32_t typeWithSubtypes,
                                     int32_t notType, int32_t notWithSubtypes, int32_t index) {
  int32_t n = GroupMemberCount(group, 0);
  for (int32_t i = 0; i < n && index >= 0; i++) {
    CineItem *m = GroupMemberByIndex(group, 0, i, NULL);
    if (PassesType(m, type, typeWithSubtypes, notType, notWithSubtypes) && index-- == 0)
      return m;
  }
  return NULL;
}

/* GroupCountForItem / GroupByIndexForItem: the groups holding the item,
** in the order of its reverse links; null outside. */
int32_t GroupCountForItem(CineItem *item) {
  HyGraph *hg = ItemGroups(item);
  return hg ? HyGraphRevCount(hg, item) : 0;
}

CineItem *GroupByIndexForItem(CineItem *item, int32_t index) {
  HyGraph *hg = ItemGroups(item);
  if (!hg || index < 0 || index >= HyGraphRevCount(hg, item))
    return NULL;
  return (CineItem *)HyGraphRevByIndex(hg, item, index);
}

/* The groups holding the channel node (item, channel): their number and
** the index-th. */
static int32_t ChannelGroupCount(CineItem *item, int32_t channel) {
  CinemaGraph *graph = ChanGroups(item);
  if (!graph)
    return 0;
  CineChanKey b;
  ChanNode(&b, item, channel);
  return HyGraphRevCount(CinemaGraphHyGraph(graph), &b);
}

static CineItem *ChannelGroupByIndex(CineItem *item, int32_t channel, int32_t index) {
  CinemaGraph *graph = ChanGroups(item);
  if (!graph)
    return NULL;
  CineChanKey b;
  ChanNode(&b, item, channel);
  const CineChanKey *a = (const CineChanKey *)HyGraphRevByIndex(CinemaGraphHyGraph(graph), &b, index);
  return a ? a->item : NULL;
}

/* GroupGet: kind 0 the first group holding the item, kind 1 the first
** holding the channel (item, channel); null for none or another kind. */
CineItem *GroupGet(CineItem *item, int32_t channel, int32_t kind) {
  if (!item)
    return NULL;
  if (kind == 0)
    return GroupByIndexForItem(item, 0);
  if (kind == 1)
    return ChannelGroupByIndex(item, channel, 0);
  return NULL;
}

/* ---- Hierarchy ------------------------------------------------------------------------------ */

/* Appends the descendants of item, depth first, each sub-item followed by
** its own.  Raises. */
static void AppendDescendants(Cinema *scene, CineItem *item, Ord *list) {
  int32_t n = CineSubItemCount(scene, item);
  for (int32_t i = 0; i < n; i++) {
    CineItem *sub = CineSubItemByIndex(scene, item, i);
    if (!sub)
      continue;
    OrdAppend(list, sub);
    AppendDescendants(scene, sub, list);
  }
}

/* The ancestor of modes 2 and 3: climbing from the group's parent, the
** first with more than one sub-item, else the topmost; null without a parent. */
static CineItem *BranchAncestor(Cinema *scene, CineItem *group) {
  CineItem *top = NULL;
  for (CineItem *p = CineItemParent(group); p; p = CineItemParent(p)) {
    top = p;
    if (CineSubItemCount(scene, p) > 1)
      return p;
  }
  return top;
}

/* GroupHierarchyArray: appends the groups the hierarchy mode selects from
** group to the caller's list (see item.h).  Raises. */
void GroupHierarchyArray(CineItem *group, int32_t mode, Ord *list) {
  if (!group || !list)
    return;
  Cinema *scene = CineItemContext(group);
  CineItem *top = group;
  int32_t withTop = 1;
  switch (mode) {
    case 0:
      OrdAppend(list, group);
      return;
    case 2: {
      CineItem *a = BranchAncestor(scene, group);
      if (a)
        top = a;
      break;
    }
    case 3: {
      CineItem *a = BranchAncestor(scene, group);
      CineItem *p = a ? CineItemParent(a) : NULL;
      if (p)
        top = p;
      withTop = 0;
      break;
    }
    case 5: {
      CineItem *root = CineItemRoot(group);
      if (root)
        top = root;
      break;
    }
    default:
      break;
  }
  if (withTop)
    OrdAppend(list, top);
  AppendDescendants(scene, top, list);
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* The walk of GroupScan and GroupScanRev. */
static int32_t Scan(CineItem *group, int32_t kind, GroupScanFunc callback, int32_t mode, void *data,
                    int32_t reverse) {
  if (!group || !callback || (kind != 0 && kind != 1))
    return 0;
  Ord groups;
  OrdInit(&groups);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &groups);
  GroupHierarchyArray(group, mode, &groups);
  int32_t result = 0;
  for (uint32_t g = 0; g < groups.count && !result; g++) {
    CineItem *grp = (CineItem *)groups.elements[g];
    int32_t n = GroupMemberCount(grp, kind);
    for (int32_t i = 0; i < n && !result; i++) {
      int32_t at = reverse ? n - 1 - i : i, channel = -1;
      CineItem *m = GroupMemberByIndex(grp, kind, at, &channel);
      if (m)
        result = callback(grp, data, m, kind == 0 ? -1 : channel);
    }
  }
  CkptEnd();
  return result;
}

/* GroupScan / GroupScanRev: see item.h. */
int32_t GroupScan(CineItem *group, int32_t kind, GroupScanFunc callback, int32_t mode, void *data) {
  return Scan(group, kind, callback, mode, data, 0);
}

int32_t GroupScanRev(CineItem *group, int32_t kind, GroupScanFunc callback, int32_t mode,
                     void *data) {
  return Scan(group, kind, callback, mode, data, 1);
}

/* ---- Group types ------------------------------------------------------------------------- */

static const char *const kTypeTags[8] = {NULL,      "assembly", "actor",  "render",
                                         "keyset",  "chanset",  "preset", "shader"};

int32_t GroupVerifyType(int32_t type) { return type >= 0 && type <= 7; }

const char *GroupTypeTag(int32_t type) { return type >= 1 && type <= 7 ? kTypeTags[type] : NULL; }

int32_t GroupTagType(const char *text) {
  for (int32_t t = 1; t <= 7; t++)
    if (strcmp(text, kTypeTags[t]) == 0)
      return t;
  return -1;
}

/* The item at the end of the reference chain. */
static CineItem *RefEnd(CineItem *item) {
  for (CineItem *r = item ? CineItemReference(item) : NULL; r; r = CineItemReference(r))
    item = r;
  return item;
}

static const char *TypeTagOf(CineItem *item) { return CineItemGetTag(RefEnd(item), GTYP_TAG); }

/* GroupType: 0 to 7 from the 'GTYP' tag of the item at the end of the
** reference chain; 0 without a tag or for another text. */
int32_t GroupType(CineItem *item) {
  const char *tag = item ? TypeTagOf(item) : NULL;
  if (!tag)
    return 0;
  int32_t t = GroupTagType(tag);
  return t < 0 ? 0 : t;
}

/* GroupSetType: 0 when the group has a non-empty 'GTYP' tag (the type is
** set once); else sets the tag (types 1 to 7) or removes it, adds "uistate"
** for types 1 to 3 and for no type, rebuilds the name and gives 1.  Raises. */
int32_t GroupSetType(CineItem *group, int32_t type) {
  if (!group)
    return 0;
  const char *tag = CineItemGetTag(group, GTYP_TAG);
  if (tag && tag[0])
    return 0;
  const char *text = GroupTypeTag(type);
  CineItemSetTag(group, GTYP_TAG, text);
  if ((!text || type <= 3) && gGroups.uistate && !CineItemTestPackage(group, gGroups.uistate))
    CineItemAddPackage(group, gGroups.uistate);
  CineItemInvalidateName(group);
  return 1;
}

/* GroupIsAssembly: 1 for an item of type 1 whose group type is 1. */
int32_t GroupIsAssembly(CineItem *item) {
  return item && CineItemType(item) == GROUP_TYPE && GroupType(item) == GROUP_ASSEMBLY;
}

/* ---- Current groups ---------------------------------------------------------------------- */

/* The first current group of the type, and its scene item and graph. */
static CineItem *CurrentOfType(Cinema *scene, int32_t type, CineItem **sceneItem, HyGraph **graph) {
  CineItem *si = scene ? SceneItem(scene) : NULL;
  HyGraph *hg = si ? GroupCurrentGraph(scene) : NULL;
  if (sceneItem)
    *sceneItem = si;
  if (graph)
    *graph = hg;
  if (!hg)
    return NULL;
  int32_t n = HyGraphFwdCount(hg, si);
  for (int32_t i = 0; i < n; i++) {
    CineItem *g = (CineItem *)HyGraphFwdByIndex(hg, si, i);
    if (g && GroupType(g) == type)
      return g;
  }
  return NULL;
}

/* GroupSetCurrent: makes the group the current one of its group type (see
** item.h).  Raises. */
void GroupSetCurrent(CineItem *group) {
  if (!group || CineItemType(group) != GROUP_TYPE)
    return;
  CineItem *si;
  HyGraph *hg;
  CineItem *old = CurrentOfType(CineItemContext(group), GroupType(group), &si, &hg);
  if (!hg || old == group)
    return;
  if (old)
    HyGraphDeleteLink(hg, si, old, NULL);
  Graph_AddLinkOrRaise(hg, si, group);
}

void GroupClearCurrentOfType(Cinema *scene, int32_t type) {
  CineItem *si;
  HyGraph *hg;
  CineItem *old = CurrentOfType(scene, type, &si, &hg);
  if (old)
    HyGraphDeleteLink(hg, si, old, NULL);
}

CineItem *GroupCurrentOfType(Cinema *scene, int32_t type) {
  return CurrentOfType(scene, type, NULL, NULL);
}

/* GroupsOfType: the scene's groups (type 1 and below, in item order) of
** the group type, appended to list when given.  Raises. */
int32_t GroupsOfType(Cinema *scene, int32_t type, Ord *list) {
  if (!scene)
    return 0;
  int32_t n = CineItemCount(scene, GROUP_TYPE), count = 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *g = CineItemByIndex(scene, GROUP_TYPE, i);
    if (g && GroupType(g) == type) {
      count++;
      if (list)
        OrdAppend(list, g);
    }
  }
  return count;
}

/* ---- States ------------------------------------------------------------------------------ */

/* GroupState: the state channel's integer in the evaluation; 0 when the
** group lacks "uistate". */
int32_t GroupState(CineEval *eval, CineItem *group, int32_t state) {
  if (!eval || !group || !gGroups.uistate || !CineItemTestPackage(group, gGroups.uistate))
    return 0;
  return CineEvalChannelInt(eval, group,
                            CineItemPackageStartIndex(group, gGroups.uistate) + state);
}

/* The lookup shared by GroupFindState and GroupFindChannelState: over the
** groups holding the item (channel -1) or the channel node. */
static CineItem *FindState(CineEval *eval, CineItem *item, int32_t channel, int32_t byChannel,
                           int32_t state, int32_t *out) {
  if (!eval || !item)
    return NULL;
  Cinema *scene = CineItemContext(item);
  CineItem *si = SceneItem(scene);
  HyGraph *top = si ? GroupGraph(scene) : NULL;
  int32_t n = byChannel ? ChannelGroupCount(item, channel) : GroupCountForItem(item);
  CineItem *best = NULL;
  int32_t bestRank = 50000, bestValue = 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *g = byChannel ? ChannelGroupByIndex(item, channel, i) : GroupByIndexForItem(item, i);
    for (CineItem *h = g; h; h = CineItemParent(h)) {
      int32_t value = GroupState(eval, h, state);
      if (!value)
        continue;
      CineItem *root = CineItemRoot(h);
      if (!root)
        root = h;
      int32_t rank = top ? HyGraphFwdTest(top, si, root) : -1;
      if (rank < bestRank) {
        bestRank = rank;
        best = h;
        bestValue = value;
      }
      break;
    }
  }
  if (best && out)
    *out = bestValue;
  return best;
}

/* GroupFindState / GroupFindChannelState: the group giving the item's (the
** channel's) state, its value into out; null (out untouched) when none. */
CineItem *GroupFindState(CineEval *eval, CineItem *item, int32_t state, int32_t *out) {
  return FindState(eval, item, -1, 0, state, out);
}

CineItem *GroupFindChannelState(CineEval *eval, CineItem *item, int32_t channel, int32_t state,
                                int32_t *out) {
  return FindState(eval, item, channel, 1, state, out);
}

/* ---- Member enumeration objects ---------------------------------------------------------- */

typedef struct GroupEnumRecord {
  CineItem *group;
  CineItem *item;     /* the current member */
  XObject visitor;    /* kept for one enumerate call */
  int32_t channel;    /* the current channel index, -1 for an item */
  KxResult result;    /* the visitor's last result */
} GroupEnumRecord;

static const GUID *gEnumIID, *gItemIID, *gVisitIID;

static GroupEnumRecord *EnumOf(XObject self) {
  const char *type = self ? XObjectType(self) : NULL;
  return type && strcmp(type, kGroupEnumType) == 0 ? (GroupEnumRecord *)XObjectCastTrans(self)
                                                    : NULL;
}

static void EnumRef(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(GroupEnumRecord));
}

static int32_t VisitMember(CineItem *group, void *data, CineItem *item, int32_t channel) {
  (void)group;
  GroupEnumRecord *rec = (GroupEnumRecord *)data;
  rec->item = item;
  rec->channel = channel;
  KxResult r = ((GroupVisitorMethods *)rec->visitor->methods)->Evaluate(rec->visitor);
  if (r)
    rec->result = r;
  return r != 0;
}

static KxResult E_Enumerate(XObject self, XObject visitor, int32_t flags) {
  GroupEnumRecord *rec = EnumOf(self);
  if (!rec)
    return KXe_BADARG;
  XObject v = visitor ? XObjectQuery(visitor, gVisitIID) : NULL;
  if (!v)
    return KXe_NOINTERFACE;
  rec->visitor = v;
  rec->result = 0;
  if (CKPT_BEGIN()) {
    rec->visitor = NULL;
    XObjectRelease(v);
    return CkptLatchCode();
  }
  int32_t stopped = 0;
  if (flags & 1)
    stopped = GroupScan(rec->group, 0, VisitMember, 0, rec);
  if ((flags & 2) && !stopped)
    GroupScan(rec->group, 1, VisitMember, 0, rec);
  CkptEnd();
  rec->visitor = NULL;
  XObjectRelease(v);
  return 0;
}

static KxResult E_Type(XObject self) {
  GroupEnumRecord *rec = EnumOf(self);
  return rec && rec->channel != -1 ? 2 : 1;
}

static KxResult E_Item(XObject self, XObject *out) {
  GroupEnumRecord *rec = EnumOf(self);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (!rec || !rec->item)
    return KXe_FAILED;
  *out = CineItemToExport(rec->item);
  return *out ? 0 : KXe_FAILED;
}

static KxResult E_Channel(XObject self, XObject *outItem, int32_t *outIndex) {
  KxResult r = E_Item(self, outItem);
  GroupEnumRecord *rec = EnumOf(self);
  if (outIndex)
    *outIndex = rec ? rec->channel : -1;
  return r;
}

static XCOMMethod gEnumMethods[] = {NULL, NULL, NULL, (XCOMMethod)E_Enumerate, (XCOMMethod)E_Type,
                                    (XCOMMethod)E_Item, (XCOMMethod)E_Channel};

static void RecordFreeArm(void *rec) { FreeHeap(rec, sizeof(GroupEnumRecord)); }

/* "group.item" slot 3: a new "group.enum" object over the group. */
static KxResult G_Enumerator(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  CineItem *group = (CineItem *)XObjectCastTrans(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  GroupEnumRecord *rec = (GroupEnumRecord *)StdAlloc(sizeof(GroupEnumRecord));
  memset(rec, 0, sizeof *rec);
  CkptArm1(0, RecordFreeArm, rec);
  rec->group = group;
  rec->channel = -1;
  *out = XObjectAllocate(kGroupEnumType, rec, gEnumIID);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

static XCOMMethod gItemMethods[] = {NULL, NULL, NULL, (XCOMMethod)G_Enumerator};

/* The "group" package's answer for the "group.item" interface. */
static XObject GroupItemQuery(CineItem *item, void *data, const GUID *iid) {
  (void)data;
  return XObjectAllocate(kGroupItemType, item, iid ? iid : gItemIID);
}

static void DefineObjects(void) {
  gItemIID = GUIDSetAlias(kGroupItemType, GROUP_ITEM_IID_TEXT);
  gEnumIID = GUIDSetAlias(kGroupEnumType, GROUP_ENUM_IID_TEXT);
  gVisitIID = GUIDLookup(GROUP_VISIT_IID_TEXT);
  if (!gItemIID || !gEnumIID || !gVisitIID)
    CkptRecover(KXe_FAILED);
  if (GUIDClass(GROUP_ENUM_IID_TEXT))
    return; /* defined while the object model lives */
  XCOMDefineObject(kGroupItemType, NULL);
  XCOMAddInterface(kGroupItemType, gItemIID, gItemMethods);
  XCOMDefineObject(kGroupEnumType, EnumRef);
  XCOMAddInterface(kGroupEnumType, gEnumIID, gEnumMethods);
  GUIDSetClass(NULL, GROUP_ENUM_IID_TEXT);
}

/* ---- Upkeep of the "groups" graph -------------------------------------------------------- */

static int32_t UndoRefuses(void) { return (UndoSysState() & 0x200) != 0; }

/* The first scene item whose load state lacks bit 0x2, or null. */
static CineItem *UpkeepSceneItem(Cinema *scene) {
  int32_t n = CineItemCount(scene, SCENE_ITEM_TYPE);
  for (int32_t i = 0; i < n; i++) {
    CineItem *si = CineItemByIndex(scene, SCENE_ITEM_TYPE, i);
    if (si && !(CineItemWasLoaded(si) & 2))
      return si;
  }
  return NULL;
}

/* Links the group from the scene item in "groups" (when not linked yet).  Raises. */
static void LinkTopLevel(CineItem *group, CineItem *sceneItem) {
  HyGraph *hg = GroupGraph(CineItemContext(group));
  if (hg && sceneItem && HyGraphFwdTest(hg, sceneItem, group) < 0)
    Graph_AddLinkOrRaise(hg, sceneItem, group);
}

static int32_t IsGroup(CineItem *item) { return item && CineItemTestType(item, GROUP_TYPE); }

/* Item event of the "group" package: on a loaded scene (code 6), a
** top-level group not yet under a scene item goes under the first one. */
static KxResult GroupItemEvent(CineItem *item, void *local, int32_t code, void *arg) {
  (void)local;
  (void)arg;
  if (code != CINE_MSG_BATCHEND || !item)
    return 0;
  CineItem *parent = CineItemParent(item);
  if (parent && IsGroup(parent))
    return 0;
  Cinema *scene = CineItemContext(item);
  HyGraph *hg = GroupGraph(scene);
  if (!hg)
    return 0;
  CineItem *from = (CineItem *)HyGraphRevLink(hg, item);
  if (from && CineItemType(from) == SCENE_ITEM_TYPE)
    return 0;
  if (CineItemReference(item) && (CineItemWasLoaded(item) & 2))
    return 0;
  if (parent)
    CineItemSetParent(item, NULL, -1);
  LinkTopLevel(item, UpkeepSceneItem(scene));
  return 1;
}

/* A new reference to an assembly starts without members. */
static void ClearAssemblyMembers(CineItem *group) {
  HyGraph *hg = ItemGroups(group);
  while (hg && HyGraphFwdCount(hg, group) > 0) {
    CineItem *m = (CineItem *)HyGraphFwdByIndex(hg, group, 0);
    if (HyGraphDeleteLink(hg, group, m, NULL) != 0)
      break;
  }
  CinemaGraph *cg = ChanGroups(group);
  if (cg) {
    CineChanKey a;
    ChanNode(&a, group, -1);
    HyGraphClearNode(CinemaGraphHyGraph(cg), &a);
  }
}

static void OnAdded(CineItem *item) {
  if (!item || (CineItemWasLoaded(item) & 2) || !CineItemContext(item) || !IsGroup(item))
    return;
  if (!CineItemSource(item)) {
    if (!UndoRefuses() && !CineItemParent(item))
      LinkTopLevel(item, CinemaAnyItem(CineItemContext(item), SCENE_ITEM_TYPE));
    return;
  }
  const char *tag = TypeTagOf(item);
  if (tag && strcmp(tag, "assembly") == 0 && CineItemWasLoaded(item) == 0 && !UndoRefuses())
    ClearAssemblyMembers(item);
}

static void OnParentChanged(CineItem *group) {
  if (UndoRefuses() || !IsGroup(group))
    return;
  for (uint32_t i = 0; gGroups.haveRemoved && i < gGroups.removed.count; i++)
    if (gGroups.removed.elements[i] == group)
      return;
  Cinema *scene = CineItemContext(group);
  CineItem *parent = CineItemParent(group);
  if (parent && IsGroup(parent)) {
    HyGraph *hg = GroupGraph(scene);
    if (hg)
      HyGraphClearNode(hg, group);
  } else if (parent) {
    CineItemSetParent(group, NULL, -1);
  } else {
    LinkTopLevel(group, CinemaAnyItem(scene, SCENE_ITEM_TYPE));
  }
}

static void UpkeepEvent(uint32_t event, void *data) {
  switch (event) {
    case CINE_EV_BATCH_BEGIN:
      if (data && gGroups.batchDepth++ == 0) {
        OrdInit(&gGroups.removed);
        gGroups.haveRemoved = 1;
      }
      break;
    case CINE_EV_ITEM_ADDED:
      OnAdded((CineItem *)data);
      break;
    case CINE_EV_ITEM_REMOVED:
      if (data && gGroups.haveRemoved && IsGroup((CineItem *)data))
        OrdAppend(&gGroups.removed, data);
      break;
    case CINE_EV_ITEM_PARENT:
      if (data)
        OnParentChanged((CineItem *)data);
      break;
    case CINE_EV_BATCH_END:
      if (data && gGroups.batchDepth > 0 && --gGroups.batchDepth == 0 && gGroups.haveRemoved) {
        OrdFree(&gGroups.removed);
        gGroups.haveRemoved = 0;
      }
      break;
    default:
      break;
  }
}

static void UpkeepListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  if ((event & 0xFFFFF000u) != 0x12000u || !gGroups.startCount)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  UpkeepEvent(event, (void *)(uintptr_t)data);
  CkptEnd();
}

/* ---- Start-up ---------------------------------------------------------------------------- */

static const TextHint kMirrorHints[] = {{0, "x"},  {1, "y"},  {2, "z"},   {3, "xw"},
                                        {4, "yw"}, {5, "zw"}, {6, "off"}, {0, "=assembly-mirror"},
                                        {-1, NULL}};

static void StopListener(void) {
  if (gGroups.listening)
    GlobalPortDetach(CINE_DB_PORT, &gGroups);
  gGroups.listening = 0;
}

static void StopUnits(void) {
  ILocatorShutdown();
  HyGraphShutdown();
  PortsShutdown();
}

/*
** GroupStartup: counted; the first call starts the ports, the link graphs
** and the locator unit, defines the object types "group.item" and
** "group.enum", the package "group" (channel "mirror", its item event and
** the "group.item" query), the type 1 with "isMaskItem", finds "uistate",
** declares the graphs "groups", "itemGroups", "chanGroups",
** "currentGroups" and "annotation" and attaches the upkeep listener to
** "cinema-db".  1; a failure undoes the first call (the count goes back to
** 0, so a later call tries again) and passes on to the caller's frame, or
** 0 is returned when there is none.
*/
int32_t GroupStartup(void) {
  if (++gGroups.startCount != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gGroups.startCount, 0);
  CkptStartUnit(PortsStartup, PortsShutdown);
  CkptStartUnit(HyGraphStartup, HyGraphShutdown);
  CkptStartUnit(ILocatorStartup, ILocatorShutdown);
  DefineObjects();
  CinePackageDefine("group");
  CinePackageSetLocal("group", NULL, GroupItemEvent, 0);
  if (!CinePackageAddChannel("group", CINE_CHANNEL("mirror", 0, "integer"), CINE_DEFINT(6),
                             CINE_INTERNAL, CINE_INTHINTS(kMirrorHints, 0), CINE_CHANNEL_END))
    CkptRecover(KXe_FAILED);
  CinePackageAddQueryFunc("group", GroupItemQuery, NULL, gItemIID);
  CineDefineType(GROUP_TYPE, 0, "group");
  CineTypeAddTag(GROUP_TYPE, "isMaskItem", ".");
  gGroups.uistate = CinePackageFind("uistate");
  CinemaGraphDefault("groups", 1);
  CinemaGraphDefault("itemGroups", 1);
  CinemaGraphDefault("chanGroups", 2);
  CinemaGraphDefault("currentGroups", 17);
  CinemaGraphDefault("annotation", 17);
  if (!GlobalPortAttach(CINE_DB_PORT, &gGroups, UpkeepListener))
    CkptRecover(KXe_FAILED);
  gGroups.listening = 1;
  CkptArm0(0, StopListener);
  GlobalPortSetFilter(CINE_DB_PORT, &gGroups, 0x12000u, 0);
  CkptEnd();
  return 1;
}

/* GroupShutdown: counted; the last call detaches the listener, then stops
** the locator unit, the link graphs and the ports. */
void GroupShutdown(void) {
  if (gGroups.startCount <= 0 || --gGroups.startCount != 0)
    return;
  StopListener();
  if (gGroups.haveRemoved)
    OrdFree(&gGroups.removed);
  gGroups.haveRemoved = 0;
  gGroups.batchDepth = 0;
  gGroups.uistate = NULL;
  StopUnits();
}
